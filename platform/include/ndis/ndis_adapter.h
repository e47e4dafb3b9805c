// The adapter side of a miniport: the parameters of InitializeEx, Pause and
// Restart, device PnP events, the registration attributes that make the
// miniport's adapter context known to NDIS, status indications, send
// completion and the request to remove the miniport.
#pragma once

#include "ndis_types.h"
#include "ndis_nbl.h"
#include "ndis_pnp.h"
#include "ndis_attributes.h"

#ifndef RTL_SIZEOF_THROUGH_FIELD
// Guarded because km/rtl.h defines the same macro, so the two headers can be included in either
// order. The revision sizes below use it instead of sizeof, which would also count tail padding
// and would grow if a later revision appended fields.
#define RTL_SIZEOF_THROUGH_FIELD(type, field) (FIELD_OFFSET(type, field) + RTL_FIELD_SIZE(type, field))
#endif

// ---------------------------------------------------------------- interface identity
typedef ULONG NET_IFINDEX, *PNET_IFINDEX;
// Two views of one 64-bit value, whose bit fields add up to 24 + 24 + 16. With the low bits
// allocated first, as on Windows, IfType 6 and NetLuidIndex 1 give Value 0x0006000001000000.
typedef union _NET_LUID_LH {
    ULONG64 Value;
    struct {
        ULONG64 Reserved : 24;
        ULONG64 NetLuidIndex : 24;
        ULONG64 IfType : 16;
    } Info;
} NET_LUID_LH, *PNET_LUID_LH;
typedef NET_LUID_LH NET_LUID, *PNET_LUID;

// ---------------------------------------------------------------- InitializeEx, Pause, Restart
struct _NDIS_PORT_AUTHENTICATION_PARAMETERS;
struct _NDIS_PCI_DEVICE_CUSTOM_PROPERTIES;
struct _NDIS_RESTART_ATTRIBUTES;

// The order and width of these fields are a binary contract with NDIS, which fills the record
// before it calls InitializeEx. With 8-byte pointers, the header and Flags take 8 bytes and two
// pointers follow, which puts MiniportAddDeviceContext at 24, as asserted below.
typedef struct _NDIS_MINIPORT_INIT_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS
    ULONG Flags;
    PNDIS_RESOURCE_LIST AllocatedResources;
    NDIS_HANDLE IMDeviceInstanceContext;
    NDIS_HANDLE MiniportAddDeviceContext;  // what AddDevice registered
    NET_IFINDEX IfIndex;
    NET_LUID NetLuid;
    struct _NDIS_PORT_AUTHENTICATION_PARAMETERS* DefaultPortAuthStates;
    struct _NDIS_PCI_DEVICE_CUSTOM_PROPERTIES* PciDeviceCustomProperties;
} NDIS_MINIPORT_INIT_PARAMETERS, *PNDIS_MINIPORT_INIT_PARAMETERS;

#define NDIS_MINIPORT_INIT_PARAMETERS_REVISION_1 1
#define NDIS_SIZEOF_MINIPORT_INIT_PARAMETERS_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_MINIPORT_INIT_PARAMETERS, PciDeviceCustomProperties)

// Why NDIS pauses the miniport.
#define NDIS_PAUSE_NDIS_INTERNAL 0x00000001
#define NDIS_PAUSE_LOW_POWER 0x00000002
#define NDIS_PAUSE_BIND_PROTOCOL 0x00000004
#define NDIS_PAUSE_UNBIND_PROTOCOL 0x00000008
#define NDIS_PAUSE_MINIPORT_DEVICE_REMOVE 0x00000020

typedef struct _NDIS_MINIPORT_PAUSE_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    ULONG Flags;
    ULONG PauseReason;
} NDIS_MINIPORT_PAUSE_PARAMETERS, *PNDIS_MINIPORT_PAUSE_PARAMETERS;

#define NDIS_MINIPORT_PAUSE_PARAMETERS_REVISION_1 1
#define NDIS_SIZEOF_MINIPORT_PAUSE_PARAMETERS_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_MINIPORT_PAUSE_PARAMETERS, PauseReason)

// The 4-byte header is padded to 8 so that the pointer is aligned, and Flags then ends at byte 20.
// sizeof is 24 because of tail padding, so the revision macro and sizeof give different sizes
// here.
typedef struct _NDIS_MINIPORT_RESTART_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    struct _NDIS_RESTART_ATTRIBUTES* RestartAttributes;
    ULONG Flags;
} NDIS_MINIPORT_RESTART_PARAMETERS, *PNDIS_MINIPORT_RESTART_PARAMETERS;

#define NDIS_MINIPORT_RESTART_PARAMETERS_REVISION_1 1
#define NDIS_SIZEOF_MINIPORT_RESTART_PARAMETERS_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_MINIPORT_RESTART_PARAMETERS, Flags)

// ---------------------------------------------------------------- device PnP events
typedef enum _NDIS_DEVICE_PNP_EVENT {
    NdisDevicePnPEventQueryRemoved = 0,
    NdisDevicePnPEventRemoved = 1,
    NdisDevicePnPEventSurpriseRemoved = 2,
    NdisDevicePnPEventQueryStopped = 3,
    NdisDevicePnPEventStopped = 4,
    NdisDevicePnPEventPowerProfileChanged = 5,
    NdisDevicePnPEventFilterListChanged = 6,
    // Has the value 7, one past the last event. It serves as a bound for range checks or tables
    // and is not an event itself.
    NdisDevicePnPEventMaximum
} NDIS_DEVICE_PNP_EVENT, *PNDIS_DEVICE_PNP_EVENT;

// InformationBuffer and InformationBufferLength belong together, and what the buffer holds depends
// on DevicePnPEvent. The reserved bytes start at 28 and end at 44, which is the revision 1 size,
// while sizeof rounds up to 48.
typedef struct _NET_DEVICE_PNP_EVENT {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    NDIS_PORT_NUMBER PortNumber;
    NDIS_DEVICE_PNP_EVENT DevicePnPEvent;
    PVOID InformationBuffer;
    ULONG InformationBufferLength;
    UCHAR NdisReserved[2 * sizeof(PVOID)];
} NET_DEVICE_PNP_EVENT, *PNET_DEVICE_PNP_EVENT;

#define NET_DEVICE_PNP_EVENT_REVISION_1 1
#define NDIS_SIZEOF_NET_DEVICE_PNP_EVENT_REVISION_1 RTL_SIZEOF_THROUGH_FIELD(NET_DEVICE_PNP_EVENT, NdisReserved)

// ---------------------------------------------------------------- registration attributes
typedef INTERFACE_TYPE NDIS_INTERFACE_TYPE, *PNDIS_INTERFACE_TYPE;
#define NdisInterfacePci PCIBus

// These are single bits to be or-ed into AttributeFlags. A bus-mastering hardware device, for
// example, passes 0x00000001 | 0x00000040 = 0x00000041.
#define NDIS_MINIPORT_ATTRIBUTES_HARDWARE_DEVICE 0x00000001
#define NDIS_MINIPORT_ATTRIBUTES_NDIS_WDM 0x00000002
#define NDIS_MINIPORT_ATTRIBUTES_SURPRISE_REMOVE_OK 0x00000004
#define NDIS_MINIPORT_ATTRIBUTES_NOT_CO_NDIS 0x00000008
#define NDIS_MINIPORT_ATTRIBUTES_DO_NOT_BIND_TO_ALL_CO 0x00000010
#define NDIS_MINIPORT_ATTRIBUTES_NO_HALT_ON_SUSPEND 0x00000020
#define NDIS_MINIPORT_ATTRIBUTES_BUS_MASTER 0x00000040
#define NDIS_MINIPORT_ATTRIBUTES_CONTROLS_DEFAULT_PORT 0x00000080
#define NDIS_MINIPORT_ATTRIBUTES_NO_PAUSE_ON_SUSPEND 0x00000100

typedef struct _NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES
    // NDIS passes this value back to the miniport's later adapter callbacks, so what it points to
    // must stay valid until the adapter has been halted.
    NDIS_HANDLE MiniportAdapterContext;
    ULONG AttributeFlags;
    UINT CheckForHangTimeInSeconds;  // 0: the NDIS default
    NDIS_INTERFACE_TYPE InterfaceType;
} NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, *PNDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES;

#define NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1 1
#define NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, InterfaceType)

// The records NdisMSetMiniportAttributes takes; each starts with its header.
union _NDIS_MINIPORT_ADAPTER_ATTRIBUTES {
    // The object type in the header tells which member is in use, so it can be read before the
    // record is known. The union is as large as its largest member, so the header's size must come
    // from the chosen record's own revision macro and not from sizeof the union.
    NDIS_OBJECT_HEADER Header;
    NDIS_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES AddDeviceRegistrationAttributes;
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES RegistrationAttributes;
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES GeneralAttributes;
    NDIS_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES OffloadAttributes;
    NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES HardwareAssistAttributes;
};

// ---------------------------------------------------------------- status indications
typedef struct _NDIS_STATUS_INDICATION {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_STATUS_INDICATION
    NDIS_HANDLE SourceHandle;   // the miniport adapter handle
    NDIS_PORT_NUMBER PortNumber;
    NDIS_STATUS StatusCode;
    ULONG Flags;
    NDIS_HANDLE DestinationHandle;
    PVOID RequestId;
    // StatusCode decides what this points to, and StatusBufferSize gives its length in bytes. For
    // NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG it is an NDIS_OFFLOAD record.
    PVOID StatusBuffer;
    ULONG StatusBufferSize;
    GUID Guid;
    PVOID NdisReserved[4];
} NDIS_STATUS_INDICATION, *PNDIS_STATUS_INDICATION;

#define NDIS_STATUS_INDICATION_REVISION_1 1
#define NDIS_SIZEOF_STATUS_INDICATION_REVISION_1 RTL_SIZEOF_THROUGH_FIELD(NDIS_STATUS_INDICATION, NdisReserved)

// ---------------------------------------------------------------- send and return flags
#define NDIS_SEND_FLAGS_DISPATCH_LEVEL 0x00000001
#define NDIS_SEND_FLAGS_CHECK_FOR_LOOPBACK 0x00000002
// The dispatch-level bit has the same value in the send, completion and return flags, but the sets
// are separate. Bit 0x2 of the send flags asks for a loopback check and has no counterpart here,
// so a send flags word should not be forwarded as completion flags.
#define NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL 0x00000001
#define NDIS_RETURN_FLAGS_DISPATCH_LEVEL 0x00000001

#ifdef __cplusplus
#define KORVU_NDIS_ADAPTER_ASSERT static_assert
#else
#define KORVU_NDIS_ADAPTER_ASSERT _Static_assert
#endif
// These checks stop the build if a changed field, packing or pointer size moves the layout. Here
// the context ends at 16, the two 4-byte fields at 24 and InterfaceType at 28; sizeof would be 32.
KORVU_NDIS_ADAPTER_ASSERT(NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1 == 28,
                          "registration attributes, revision 1");
KORVU_NDIS_ADAPTER_ASSERT(FIELD_OFFSET(NDIS_MINIPORT_INIT_PARAMETERS, MiniportAddDeviceContext) == 24,
                          "initialisation parameters");
KORVU_NDIS_ADAPTER_ASSERT(FIELD_OFFSET(NET_DEVICE_PNP_EVENT, DevicePnPEvent) == 8, "device PnP event");
#undef KORVU_NDIS_ADAPTER_ASSERT

KORVU_EXTERN_C_BEGIN

// Passes a status indication of the adapter to NDIS. IRQL <= DISPATCH_LEVEL.
VOID NdisMIndicateStatusEx(NDIS_HANDLE MiniportAdapterHandle, PNDIS_STATUS_INDICATION StatusIndication);
// Hands sent lists back to NDIS, each with its status; each list once.
// IRQL <= DISPATCH_LEVEL.
VOID NdisMSendNetBufferListsComplete(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferLists,
                                     ULONG SendCompleteFlags);
// Asks NDIS to remove the miniport (a device that is gone or failed for
// good). IRQL <= DISPATCH_LEVEL.
NDIS_STATUS NdisMRemoveMiniport(NDIS_HANDLE MiniportAdapterHandle);

KORVU_EXTERN_C_END
