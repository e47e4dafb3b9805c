// The NIC switch and its vPorts as NDIS requests them of a miniport: the
// parameters of the create-switch, switch-parameters, create-vPort,
// vPort-parameters, delete-vPort and delete-switch requests, their flags,
// revisions and sizes, and the routine that enables SR-IOV virtualisation of
// the PCI function (from NDIS 6.30, looked up by name).
#pragma once

#include "ndis_types.h"
#include "ndis_memory.h"
#include "../km/ke.h"

#ifndef RTL_SIZEOF_THROUGH_FIELD
#define RTL_SIZEOF_THROUGH_FIELD(type, field) (FIELD_OFFSET(type, field) + RTL_FIELD_SIZE(type, field))
#endif

typedef ULONG NDIS_NIC_SWITCH_ID;
typedef ULONG NDIS_NIC_SWITCH_VPORT_ID;
typedef USHORT NDIS_SRIOV_FUNCTION_ID;
typedef NDIS_IF_COUNTED_STRING NDIS_VPORT_NAME, *PNDIS_VPORT_NAME;

// The one switch a miniport offers, the default vPort and the PF itself as
// the function a vPort is attached to.
#define NDIS_DEFAULT_SWITCH_ID 0
#ifndef NDIS_DEFAULT_VPORT_ID
#define NDIS_DEFAULT_VPORT_ID 0
#endif
#define NDIS_PF_FUNCTION_ID ((NDIS_SRIOV_FUNCTION_ID)0xFFFF)
#define NDIS_INVALID_VF_FUNCTION_ID ((NDIS_SRIOV_FUNCTION_ID)0xFFFF)

// The switch's parameters asked for a change that needs the miniport to be
// initialised again.
#define NDIS_STATUS_REINIT_REQUIRED ((NDIS_STATUS)0xC0230030L)

typedef enum _NDIS_NIC_SWITCH_TYPE : ULONG {
    NdisNicSwitchTypeUnspecified = 0,
    NdisNicSwitchTypeExternal = 1,
    NdisNicSwitchTypeMax = 2
} NDIS_NIC_SWITCH_TYPE,
    *PNDIS_NIC_SWITCH_TYPE;

typedef enum _NDIS_NIC_SWITCH_VPORT_STATE : ULONG {
    NdisNicSwitchVPortStateUndefined = 0,
    NdisNicSwitchVPortStateActivated = 1,
    NdisNicSwitchVPortStateDeactivated = 2,
    NdisNicSwitchVPortStateMaximum = 3
} NDIS_NIC_SWITCH_VPORT_STATE,
    *PNDIS_NIC_SWITCH_VPORT_STATE;

typedef enum _NDIS_NIC_SWITCH_VPORT_INTERRUPT_MODERATION : ULONG {
    NdisNicSwitchVPortInterruptModerationUndefined = 0,
    NdisNicSwitchVPortInterruptModerationAdaptive = 1,
    NdisNicSwitchVPortInterruptModerationOff = 2,
    NdisNicSwitchVPortInterruptModerationLow = 100,
    NdisNicSwitchVPortInterruptModerationMedium = 200,
    NdisNicSwitchVPortInterruptModerationHigh = 300
} NDIS_NIC_SWITCH_VPORT_INTERRUPT_MODERATION,
    *PNDIS_NIC_SWITCH_VPORT_INTERRUPT_MODERATION;

// ---------------------------------------------------------------- the switch
// OID_NIC_SWITCH_CREATE_SWITCH (method) and OID_NIC_SWITCH_PARAMETERS (set).
#define NDIS_NIC_SWITCH_PARAMETERS_REVISION_1 1
#define NDIS_NIC_SWITCH_PARAMETERS_REVISION_2 2  // NDIS 6.60: the default vPort's queue pairs

typedef struct _NDIS_NIC_SWITCH_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    ULONG Flags;
    NDIS_NIC_SWITCH_TYPE SwitchType;
    NDIS_NIC_SWITCH_ID SwitchId;
    NDIS_NIC_SWITCH_FRIENDLYNAME SwitchFriendlyName;
    ULONG NumVFs;
    ULONG NdisReserved1;
    ULONG NdisReserved2;
    ULONG NdisReserved3;
    ULONG NumQueuePairsForDefaultVPort;  // revision 2
} NDIS_NIC_SWITCH_PARAMETERS, *PNDIS_NIC_SWITCH_PARAMETERS;

#define NDIS_SIZEOF_NIC_SWITCH_PARAMETERS_REVISION_1 RTL_SIZEOF_THROUGH_FIELD(NDIS_NIC_SWITCH_PARAMETERS, NdisReserved3)
#define NDIS_SIZEOF_NIC_SWITCH_PARAMETERS_REVISION_2 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_NIC_SWITCH_PARAMETERS, NumQueuePairsForDefaultVPort)

// OID_NIC_SWITCH_DELETE_SWITCH (set).
#define NDIS_NIC_SWITCH_DELETE_SWITCH_PARAMETERS_REVISION_1 1

typedef struct _NDIS_NIC_SWITCH_DELETE_SWITCH_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    ULONG Flags;
    NDIS_NIC_SWITCH_ID SwitchId;
} NDIS_NIC_SWITCH_DELETE_SWITCH_PARAMETERS, *PNDIS_NIC_SWITCH_DELETE_SWITCH_PARAMETERS;

#define NDIS_SIZEOF_NIC_SWITCH_DELETE_SWITCH_PARAMETERS_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_NIC_SWITCH_DELETE_SWITCH_PARAMETERS, SwitchId)

// ---------------------------------------------------------------- vPorts
// OID_NIC_SWITCH_CREATE_VPORT (method) and OID_NIC_SWITCH_VPORT_PARAMETERS (set).
#define NDIS_NIC_SWITCH_VPORT_PARAMETERS_REVISION_1 1
#define NDIS_NIC_SWITCH_VPORT_PARAMETERS_REVISION_2 2  // the QoS scheduler queue

// Flags of the vPort parameters: the lookahead split, and which fields a
// parameters request changes.
#define NDIS_NIC_SWITCH_VPORT_PARAMS_LOOKAHEAD_SPLIT_ENABLED 0x00000001
#define NDIS_NIC_SWITCH_VPORT_PARAMS_FLAGS_CHANGED 0x00010000
#define NDIS_NIC_SWITCH_VPORT_PARAMS_NAME_CHANGED 0x00020000
#define NDIS_NIC_SWITCH_VPORT_PARAMS_INT_MOD_CHANGED 0x00040000
#define NDIS_NIC_SWITCH_VPORT_PARAMS_STATE_CHANGED 0x00080000
#define NDIS_NIC_SWITCH_VPORT_PARAMS_PROCESSOR_AFFINITY_CHANGED 0x00100000
#define NDIS_NIC_SWITCH_VPORT_PARAMS_QOS_SQ_ID_CHANGED 0x00400000
#define NDIS_NIC_SWITCH_VPORT_PARAMS_NUM_QUEUE_PAIRS_CHANGED 0x00800000

typedef struct _NDIS_NIC_SWITCH_VPORT_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    ULONG Flags;
    NDIS_NIC_SWITCH_ID SwitchId;
    NDIS_NIC_SWITCH_VPORT_ID VPortId;
    NDIS_VPORT_NAME VPortName;
    NDIS_SRIOV_FUNCTION_ID AttachedFunctionId;  // NDIS_PF_FUNCTION_ID: the PF
    ULONG NumQueuePairs;
    NDIS_NIC_SWITCH_VPORT_INTERRUPT_MODERATION InterruptModeration;
    NDIS_NIC_SWITCH_VPORT_STATE VPortState;
    GROUP_AFFINITY ProcessorAffinity;
    ULONG LookaheadSize;
    ULONG NdisReserved1;
    UCHAR NdisReserved2[168];
    ULONG QosSqId;  // revision 2
} NDIS_NIC_SWITCH_VPORT_PARAMETERS, *PNDIS_NIC_SWITCH_VPORT_PARAMETERS;

#define NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_NIC_SWITCH_VPORT_PARAMETERS, NdisReserved1)
#define NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_2 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_NIC_SWITCH_VPORT_PARAMETERS, QosSqId)

// OID_NIC_SWITCH_DELETE_VPORT (set).
#define NDIS_NIC_SWITCH_DELETE_VPORT_PARAMETERS_REVISION_1 1

typedef struct _NDIS_NIC_SWITCH_DELETE_VPORT_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    ULONG Flags;
    NDIS_NIC_SWITCH_VPORT_ID VPortId;
} NDIS_NIC_SWITCH_DELETE_VPORT_PARAMETERS, *PNDIS_NIC_SWITCH_DELETE_VPORT_PARAMETERS;

#define NDIS_SIZEOF_NIC_SWITCH_DELETE_VPORT_PARAMETERS_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_NIC_SWITCH_DELETE_VPORT_PARAMETERS, VPortId)

#ifdef __cplusplus
#define KORVU_NDIS_NIC_SWITCH_ASSERT static_assert
#else
#define KORVU_NDIS_NIC_SWITCH_ASSERT _Static_assert
#endif
KORVU_NDIS_NIC_SWITCH_ASSERT(FIELD_OFFSET(NDIS_NIC_SWITCH_PARAMETERS, SwitchFriendlyName) == 16, "switch name");
KORVU_NDIS_NIC_SWITCH_ASSERT(FIELD_OFFSET(NDIS_NIC_SWITCH_PARAMETERS, NumVFs) == 532, "switch NumVFs");
KORVU_NDIS_NIC_SWITCH_ASSERT(FIELD_OFFSET(NDIS_NIC_SWITCH_PARAMETERS, NumQueuePairsForDefaultVPort) == 548,
                             "switch default vPort queue pairs");
KORVU_NDIS_NIC_SWITCH_ASSERT(NDIS_SIZEOF_NIC_SWITCH_PARAMETERS_REVISION_1 == 548, "switch parameters 1");
KORVU_NDIS_NIC_SWITCH_ASSERT(NDIS_SIZEOF_NIC_SWITCH_PARAMETERS_REVISION_2 == 552, "switch parameters 2");
KORVU_NDIS_NIC_SWITCH_ASSERT(FIELD_OFFSET(NDIS_NIC_SWITCH_VPORT_PARAMETERS, VPortName) == 16, "vPort name");
KORVU_NDIS_NIC_SWITCH_ASSERT(FIELD_OFFSET(NDIS_NIC_SWITCH_VPORT_PARAMETERS, AttachedFunctionId) == 532,
                             "vPort function");
KORVU_NDIS_NIC_SWITCH_ASSERT(FIELD_OFFSET(NDIS_NIC_SWITCH_VPORT_PARAMETERS, NumQueuePairs) == 536, "vPort pairs");
KORVU_NDIS_NIC_SWITCH_ASSERT(FIELD_OFFSET(NDIS_NIC_SWITCH_VPORT_PARAMETERS, VPortState) == 544, "vPort state");
KORVU_NDIS_NIC_SWITCH_ASSERT(FIELD_OFFSET(NDIS_NIC_SWITCH_VPORT_PARAMETERS, ProcessorAffinity) == 552,
                             "vPort affinity");
KORVU_NDIS_NIC_SWITCH_ASSERT(FIELD_OFFSET(NDIS_NIC_SWITCH_VPORT_PARAMETERS, LookaheadSize) == 568, "vPort lookahead");
KORVU_NDIS_NIC_SWITCH_ASSERT(FIELD_OFFSET(NDIS_NIC_SWITCH_VPORT_PARAMETERS, QosSqId) == 744, "vPort QoS queue");
KORVU_NDIS_NIC_SWITCH_ASSERT(NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_1 == 576, "vPort parameters 1");
KORVU_NDIS_NIC_SWITCH_ASSERT(NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_2 == 748, "vPort parameters 2");
KORVU_NDIS_NIC_SWITCH_ASSERT(NDIS_SIZEOF_NIC_SWITCH_DELETE_VPORT_PARAMETERS_REVISION_1 == 12, "delete vPort");
KORVU_NDIS_NIC_SWITCH_ASSERT(NDIS_SIZEOF_NIC_SWITCH_DELETE_SWITCH_PARAMETERS_REVISION_1 == 12, "delete switch");
#undef KORVU_NDIS_NIC_SWITCH_ASSERT

#ifdef __cplusplus
extern "C" {
#endif

// Sets the PCI function's SR-IOV capability: NumVFs and VF Enable (with VF
// memory space), or both cleared when virtualisation goes off. PASSIVE_LEVEL.
NDIS_STATUS NdisMEnableVirtualization(NDIS_HANDLE NdisMiniportHandle, USHORT NumVFs, BOOLEAN EnableVFMigration,
                                      BOOLEAN EnableMigrationInterrupt, BOOLEAN EnableVirtualization);

#ifdef __cplusplus
}
#endif
