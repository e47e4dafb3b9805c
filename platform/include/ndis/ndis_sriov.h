// The SR-IOV requests NDIS makes of a physical function's miniport (VF
// allocation and release, VF reset, the VF's configuration space, its
// identity and BARs), the SR-IOV capabilities a miniport reports in its
// hardware-assist attributes, and the routines (from NDIS 6.30, looked up by
// name) that reach a VF's place on the bus, its configuration space and the
// PF's probed BARs.
#pragma once

#include "ndis_types.h"
#include "ndis_nic_switch.h"
#include "ndis_receive_queue.h"

typedef NDIS_IF_COUNTED_STRING NDIS_SWITCH_NIC_NAME, *PNDIS_SWITCH_NIC_NAME;

// ---------------------------------------------------------------- VFs
// OID_NIC_SWITCH_ALLOCATE_VF (method): NDIS asks with VFId
// NDIS_INVALID_VF_FUNCTION_ID and RequestorId 0xFFFFFFFF; the miniport
// answers both.
#define NDIS_MAX_PHYS_ADDRESS_LENGTH 32
typedef struct _NDIS_NIC_SWITCH_VF_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    NDIS_NIC_SWITCH_ID SwitchId;
    NDIS_VM_NAME VMName;
    NDIS_VM_FRIENDLYNAME VMFriendlyName;
    NDIS_SWITCH_NIC_NAME NicName;
    USHORT MacAddressLength;
    UCHAR PermanentMacAddress[NDIS_MAX_PHYS_ADDRESS_LENGTH];
    UCHAR CurrentMacAddress[NDIS_MAX_PHYS_ADDRESS_LENGTH];
    NDIS_SRIOV_FUNCTION_ID VFId;
    ULONG RequestorId;
} NDIS_NIC_SWITCH_VF_PARAMETERS, *PNDIS_NIC_SWITCH_VF_PARAMETERS;
#define NDIS_NIC_SWITCH_VF_PARAMETERS_REVISION_1 1
#define NDIS_SIZEOF_NIC_SWITCH_VF_PARAMETERS_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_NIC_SWITCH_VF_PARAMETERS, RequestorId)

// OID_NIC_SWITCH_FREE_VF (set).
typedef struct _NDIS_NIC_SWITCH_FREE_VF_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    NDIS_NIC_SWITCH_ID SwitchId;
    NDIS_SRIOV_FUNCTION_ID VFId;
} NDIS_NIC_SWITCH_FREE_VF_PARAMETERS, *PNDIS_NIC_SWITCH_FREE_VF_PARAMETERS;
#define NDIS_NIC_SWITCH_FREE_VF_PARAMETERS_REVISION_1 1
#define NDIS_SIZEOF_NIC_SWITCH_FREE_VF_PARAMETERS_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_NIC_SWITCH_FREE_VF_PARAMETERS, VFId)

// OID_SRIOV_RESET_VF (set).
typedef struct _NDIS_SRIOV_RESET_VF_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    NDIS_SRIOV_FUNCTION_ID VFId;
} NDIS_SRIOV_RESET_VF_PARAMETERS, *PNDIS_SRIOV_RESET_VF_PARAMETERS;
#define NDIS_SRIOV_RESET_VF_PARAMETERS_REVISION_1 1
#define NDIS_SIZEOF_SRIOV_RESET_VF_PARAMETERS_REVISION_1 RTL_SIZEOF_THROUGH_FIELD(NDIS_SRIOV_RESET_VF_PARAMETERS, VFId)

// OID_SRIOV_VF_VENDOR_DEVICE_ID (method).
typedef struct _NDIS_SRIOV_VF_VENDOR_DEVICE_ID_INFO {
    NDIS_OBJECT_HEADER Header;
    NDIS_SRIOV_FUNCTION_ID VFId;
    USHORT VendorId;
    USHORT DeviceId;
} NDIS_SRIOV_VF_VENDOR_DEVICE_ID_INFO, *PNDIS_SRIOV_VF_VENDOR_DEVICE_ID_INFO;
#define NDIS_SRIOV_VF_VENDOR_DEVICE_ID_INFO_REVISION_1 1
#define NDIS_SIZEOF_SRIOV_VF_VENDOR_DEVICE_ID_INFO_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_SRIOV_VF_VENDOR_DEVICE_ID_INFO, DeviceId)

// OID_SRIOV_PROBED_BARS (query): six ULONG BAR values at
// BaseRegisterValuesOffset from the start of the record.
#define PCI_TYPE0_BAR_COUNT 6
typedef struct _NDIS_SRIOV_PROBED_BARS_INFO {
    NDIS_OBJECT_HEADER Header;
    ULONG BaseRegisterValuesOffset;
} NDIS_SRIOV_PROBED_BARS_INFO, *PNDIS_SRIOV_PROBED_BARS_INFO;
#define NDIS_SRIOV_PROBED_BARS_INFO_REVISION_1 1
#define NDIS_SIZEOF_SRIOV_PROBED_BARS_INFO_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_SRIOV_PROBED_BARS_INFO, BaseRegisterValuesOffset)

// OID_SRIOV_BAR_RESOURCES (method): a CM_PARTIAL_RESOURCE_DESCRIPTOR at
// BarResourcesOffset from the start of the record.
typedef struct _NDIS_SRIOV_BAR_RESOURCES_INFO {
    NDIS_OBJECT_HEADER Header;
    NDIS_SRIOV_FUNCTION_ID VFId;
    USHORT BarIndex;
    ULONG BarResourcesOffset;
} NDIS_SRIOV_BAR_RESOURCES_INFO, *PNDIS_SRIOV_BAR_RESOURCES_INFO;
#define NDIS_SRIOV_BAR_RESOURCES_INFO_REVISION_1 1
#define NDIS_SIZEOF_SRIOV_BAR_RESOURCES_INFO_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_SRIOV_BAR_RESOURCES_INFO, BarResourcesOffset)

// OID_SRIOV_READ_VF_CONFIG_SPACE (method) and OID_SRIOV_WRITE_VF_CONFIG_SPACE
// (set): Length bytes at Offset of the VF's configuration space, the data at
// BufferOffset from the start of the record.
typedef struct _NDIS_SRIOV_READ_VF_CONFIG_SPACE_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    NDIS_SRIOV_FUNCTION_ID VFId;
    ULONG Offset;
    ULONG Length;
    ULONG BufferOffset;
} NDIS_SRIOV_READ_VF_CONFIG_SPACE_PARAMETERS, *PNDIS_SRIOV_READ_VF_CONFIG_SPACE_PARAMETERS,
    NDIS_SRIOV_WRITE_VF_CONFIG_SPACE_PARAMETERS, *PNDIS_SRIOV_WRITE_VF_CONFIG_SPACE_PARAMETERS;
#define NDIS_SRIOV_READ_VF_CONFIG_SPACE_PARAMETERS_REVISION_1 1
#define NDIS_SIZEOF_SRIOV_READ_VF_CONFIG_SPACE_PARAMETERS_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_SRIOV_READ_VF_CONFIG_SPACE_PARAMETERS, BufferOffset)
#define NDIS_SRIOV_WRITE_VF_CONFIG_SPACE_PARAMETERS_REVISION_1 1
#define NDIS_SIZEOF_SRIOV_WRITE_VF_CONFIG_SPACE_PARAMETERS_REVISION_1 \
    NDIS_SIZEOF_SRIOV_READ_VF_CONFIG_SPACE_PARAMETERS_REVISION_1

// ---------------------------------------------------------------- capabilities
#define NDIS_SRIOV_CAPS_SRIOV_SUPPORTED 0x00000001
#define NDIS_SRIOV_CAPS_PF_MINIPORT 0x00000002
#define NDIS_SRIOV_CAPS_VF_MINIPORT 0x00000004
typedef struct _NDIS_SRIOV_CAPABILITIES {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    ULONG Flags;
    ULONG SriovCapabilities;
} NDIS_SRIOV_CAPABILITIES, *PNDIS_SRIOV_CAPABILITIES;
#define NDIS_SRIOV_CAPABILITIES_REVISION_1 1
#define NDIS_SIZEOF_SRIOV_CAPABILITIES_REVISION_1 RTL_SIZEOF_THROUGH_FIELD(NDIS_SRIOV_CAPABILITIES, SriovCapabilities)

// ---------------------------------------------------------------- routines
#ifdef __cplusplus
extern "C" {
#endif
// The VF's place on the bus. PASSIVE_LEVEL.
NDIS_STATUS NdisMGetVirtualDeviceLocation(NDIS_HANDLE NdisMiniportHandle, USHORT VFId, PUSHORT SegmentNumber,
                                          PUCHAR BusNumber, PUCHAR DeviceNumber, PUCHAR FunctionNumber);
// The bytes of the VF's configuration space read or written; fewer than
// asked when the bus does not deliver them all, 0 for a VF that does not
// exist. PASSIVE_LEVEL.
ULONG NdisMGetVirtualFunctionBusData(NDIS_HANDLE NdisMiniportHandle, USHORT VFId, PVOID Buffer, ULONG Offset,
                                     ULONG Length);
ULONG NdisMSetVirtualFunctionBusData(NDIS_HANDLE NdisMiniportHandle, USHORT VFId, PVOID Buffer, ULONG Offset,
                                     ULONG Length);
// The six BAR registers of the PF as the bus driver probed them (the value
// read back after writing all ones). PASSIVE_LEVEL.
NDIS_STATUS NdisMQueryProbedBars(NDIS_HANDLE NdisMiniportHandle, PULONG BaseRegisterValues);
#ifdef __cplusplus
}
#endif

static_assert(sizeof(NDIS_NIC_SWITCH_VF_PARAMETERS) == 1632, "NDIS_NIC_SWITCH_VF_PARAMETERS");
static_assert(FIELD_OFFSET(NDIS_NIC_SWITCH_VF_PARAMETERS, MacAddressLength) == 1560, "MacAddressLength");
static_assert(FIELD_OFFSET(NDIS_NIC_SWITCH_VF_PARAMETERS, CurrentMacAddress) == 1594, "CurrentMacAddress");
static_assert(FIELD_OFFSET(NDIS_NIC_SWITCH_VF_PARAMETERS, VFId) == 1626, "VFId");
static_assert(FIELD_OFFSET(NDIS_NIC_SWITCH_FREE_VF_PARAMETERS, VFId) == 8, "free VFId");
static_assert(FIELD_OFFSET(NDIS_SRIOV_BAR_RESOURCES_INFO, BarResourcesOffset) == 8, "BarResourcesOffset");
static_assert(FIELD_OFFSET(NDIS_SRIOV_READ_VF_CONFIG_SPACE_PARAMETERS, BufferOffset) == 16, "BufferOffset");
static_assert(NDIS_SIZEOF_SRIOV_VF_VENDOR_DEVICE_ID_INFO_REVISION_1 == 10, "vendor and device id");
static_assert(sizeof(NDIS_SRIOV_CAPABILITIES) == 12, "NDIS_SRIOV_CAPABILITIES");
