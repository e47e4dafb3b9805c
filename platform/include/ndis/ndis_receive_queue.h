// NDIS receive queues (VM queues): the parameters a queue is created with and
// the state a miniport reports for a queue.
#pragma once

#include "ndis_types.h"
#include "ndis_memory.h"
#include "../km/ke.h"

// Two records describe a receive queue in memory shared between NDIS and a miniport: one holds the
// settings a queue is created with or changed to, the other the running state of the queue its
// QueueId names. Both begin with an object header that carries a revision and a size, which tell
// the reader how far the record is filled. Later revisions therefore only append fields, and a
// size macro per revision measures up to its last field. The checks at the end stop the build if a
// type or packing change moves that layout.
typedef enum _NDIS_RECEIVE_QUEUE_TYPE {
    NdisReceiveQueueTypeUnspecified = 0,
    NdisReceiveQueueTypeVMQueue = 1,
    NdisReceiveQueueTypeMax = 2
} NDIS_RECEIVE_QUEUE_TYPE, *PNDIS_RECEIVE_QUEUE_TYPE;

typedef ULONG NDIS_RECEIVE_QUEUE_GROUP_ID;
typedef NDIS_IF_COUNTED_STRING NDIS_VM_NAME, *PNDIS_VM_NAME;
typedef NDIS_IF_COUNTED_STRING NDIS_VM_FRIENDLYNAME, *PNDIS_VM_FRIENDLYNAME;

// Flags of the receive-queue parameters.
#define NDIS_RECEIVE_QUEUE_PARAMETERS_PER_QUEUE_RECEIVE_INDICATION 0x00000001
#define NDIS_RECEIVE_QUEUE_PARAMETERS_LOOKAHEAD_SPLIT_REQUIRED 0x00000002

// Flags that name what a queue-parameters set changes.
#define NDIS_RECEIVE_QUEUE_PARAMETERS_FLAGS_CHANGED 0x00010000
// The change bits start at bit 16 and share one ULONG with the low option bits, so they combine by
// OR: a new affinity and a new name together give 0x000A0000.
#define NDIS_RECEIVE_QUEUE_PARAMETERS_PROCESSOR_AFFINITY_CHANGED 0x00020000
#define NDIS_RECEIVE_QUEUE_PARAMETERS_SUGGESTED_RECV_BUFFER_NUMBERS_CHANGED 0x00040000
#define NDIS_RECEIVE_QUEUE_PARAMETERS_NAME_CHANGED 0x00080000
#define NDIS_RECEIVE_QUEUE_PARAMETERS_QOS_SQ_ID_CHANGED 0x00200000

#define NDIS_RECEIVE_QUEUE_PARAMETERS_REVISION_1 1
#define NDIS_RECEIVE_QUEUE_PARAMETERS_REVISION_2 2
#define NDIS_RECEIVE_QUEUE_PARAMETERS_REVISION_3 3

typedef struct _NDIS_RECEIVE_QUEUE_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    ULONG Flags;
    NDIS_RECEIVE_QUEUE_TYPE QueueType;
    NDIS_RECEIVE_QUEUE_ID QueueId;
    NDIS_RECEIVE_QUEUE_GROUP_ID QueueGroupId;
    // The 8-byte mask inside needs 8-byte alignment. The five 4-byte fields before it end at 20,
    // so four bytes of padding put it at 24.
    GROUP_AFFINITY ProcessorAffinity;
    ULONG NumSuggestedReceiveBuffers;
    ULONG MSIXTableEntry;
    ULONG LookaheadSize;
    // Both names are stored inside the record, not pointed to, and make up most of its size: 516
    // bytes each, from 52 to 1084.
    NDIS_VM_NAME VmName;
    NDIS_VM_FRIENDLYNAME VmFriendlyName;
    // Revision 2.
    ULONG InterruptCoalescingDomainId;
    ULONG NumVPortQueuePairs;
    // Revision 3: the hardware QoS scheduler queue of the queue.
    ULONG QosSqId;
} NDIS_RECEIVE_QUEUE_PARAMETERS, *PNDIS_RECEIVE_QUEUE_PARAMETERS;

// Counted through the last field of the revision, because sizeof covers the newest revision and
// would claim fields that a revision 1 record does not have.
#define NDIS_SIZEOF_RECEIVE_QUEUE_PARAMETERS_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_RECEIVE_QUEUE_PARAMETERS, VmFriendlyName)
#define NDIS_SIZEOF_RECEIVE_QUEUE_PARAMETERS_REVISION_2 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_RECEIVE_QUEUE_PARAMETERS, NumVPortQueuePairs)
#define NDIS_SIZEOF_RECEIVE_QUEUE_PARAMETERS_REVISION_3 RTL_SIZEOF_THROUGH_FIELD(NDIS_RECEIVE_QUEUE_PARAMETERS, QosSqId)

// The state of a receive queue the miniport reports with
// NDIS_STATUS_RECEIVE_QUEUE_STATE.
typedef enum _NDIS_RECEIVE_QUEUE_OPERATIONAL_STATE {
    NdisReceiveQueueOperationalStateUndefined = 0,
    NdisReceiveQueueOperationalStateRunning = 1,
    NdisReceiveQueueOperationalStatePaused = 2,
    NdisReceiveQueueOperationalStateDmaStopped = 3,
    NdisReceiveQueueOperationalStateMax = 4
} NDIS_RECEIVE_QUEUE_OPERATIONAL_STATE, *PNDIS_RECEIVE_QUEUE_OPERATIONAL_STATE;

#define NDIS_RECEIVE_QUEUE_STATE_REVISION_1 1

typedef struct _NDIS_RECEIVE_QUEUE_STATE {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    ULONG Flags;
    NDIS_RECEIVE_QUEUE_ID QueueId;
    NDIS_RECEIVE_QUEUE_OPERATIONAL_STATE QueueState;
} NDIS_RECEIVE_QUEUE_STATE, *PNDIS_RECEIVE_QUEUE_STATE;

#define NDIS_SIZEOF_NDIS_RECEIVE_QUEUE_STATE_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_RECEIVE_QUEUE_STATE, QueueState)

// The severity bits are 01 (informational), so the value stays positive as a signed status and
// does not read as a failure.
#define NDIS_STATUS_RECEIVE_QUEUE_STATE ((NDIS_STATUS)0x4002000DL)

#ifdef __cplusplus
static_assert(NDIS_SIZEOF_RECEIVE_QUEUE_PARAMETERS_REVISION_1 == 1084, "receive queue parameters, revision 1");
static_assert(NDIS_SIZEOF_RECEIVE_QUEUE_PARAMETERS_REVISION_3 == 1096, "receive queue parameters, revision 3");
static_assert(FIELD_OFFSET(NDIS_RECEIVE_QUEUE_PARAMETERS, LookaheadSize) == 48, "lookahead size at 48");
// Revision 1 ends at 1084 and the two ULONGs of revision 2 take it to 1092, where this field
// starts; its own four bytes give 1096.
static_assert(FIELD_OFFSET(NDIS_RECEIVE_QUEUE_PARAMETERS, QosSqId) == 1092, "scheduler queue at 1092");
static_assert(NDIS_SIZEOF_NDIS_RECEIVE_QUEUE_STATE_REVISION_1 == 16, "receive queue state, revision 1");
#else
// C builds check the sizes only; the two field offsets are checked in C++ builds.
_Static_assert(NDIS_SIZEOF_RECEIVE_QUEUE_PARAMETERS_REVISION_1 == 1084, "receive queue parameters, revision 1");
_Static_assert(NDIS_SIZEOF_RECEIVE_QUEUE_PARAMETERS_REVISION_3 == 1096, "receive queue parameters, revision 3");
_Static_assert(NDIS_SIZEOF_NDIS_RECEIVE_QUEUE_STATE_REVISION_1 == 16, "receive queue state, revision 1");
#endif
