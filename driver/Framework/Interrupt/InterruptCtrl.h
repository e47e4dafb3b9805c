// The adapter's interrupt-control block, embedded in the adapter: what every
// interrupt path shares. The number of vectors in use, the line-interrupt
// bookkeeping, the cause word latched by the last interrupt, the
// moderation settings, the MSI-X affinity manager, and one vLock and one
// enable state per planned message. The vLock of a vector is the lock under
// which its DPC does all queue work and under which its queue list changes.
// With a single vector every index resolves to lock 0.
#pragma once

#include <ndis.h>

#include "AdaptiveModerationSettings.h"
#include "MsixAffinityMgmt.h"
#include "OsalMemory.h"
#include "RdmaVectorUsage.h"
#include "RegKeyValue.h"
#include "SpinLock.h"

class AdapterContext;
class InterruptQueueMap;
class QueueData;

// Pool tags of the per-vector arrays.
constexpr ULONG kVectorLockTag = OsalMakeTag('K', 'v', 'V', 'l');
constexpr ULONG kVectorStateTag = OsalMakeTag('K', 'v', 'V', 's');

// Enable states of a vector.
constexpr ULONG kVectorMasked = 0;
constexpr ULONG kVectorEnabled = 1;

class InterruptCtrl {
public:
    // Leaves the block cleared.
    InterruptCtrl();

    InterruptCtrl(const InterruptCtrl&) = delete;
    InterruptCtrl& operator=(const InterruptCtrl&) = delete;

    void SetAdapter(AdapterContext* adapter) { m_adapter = adapter; }
    AdapterContext* GetAdapter() const { return m_adapter; }

    // One enable state (one lock) per planned message of the device's plan,
    // at least one; nothing to do when the array exists. FALSE, and no
    // array, when the allocation fails.
    BOOLEAN AllocateVectorStates();
    BOOLEAN AllocateVectorLocks();
    void FreeVectorStates();
    void FreeVectorLocks();

    // The planned message count the arrays were sized by (0 before).
    ULONG GetPlannedMessageCount() const { return m_vectorLocks != NULL ? m_vectorLocks->count : 0; }
    // With one vector in use, lock 0 for every index; otherwise the index's
    // lock. An index at or beyond the planned count is a failed check and
    // gives none.
    SpinLock* GetVectorLock(ULONG vectorIndex);
    // The vector's enable state; none (traced) at or beyond the planned count.
    PULONG GetVectorState(ULONG vectorIndex);
    // The vector's queue map from the device record; map 0 for an index
    // beyond the maps; none without maps.
    InterruptQueueMap* GetQueueMap(ULONG vectorIndex);
    // First table entry of a purpose range of the device's plan.
    ULONG GetFirstTableEntry(ULONG purpose) const;
    // The queue list of every vector to the trace.
    void TraceAllQueueMaps();
    // Traces every vector on whose list the queue of that type and index is;
    // the number of such vectors.
    ULONG FindQueueEntry(ULONG type, ULONG index);

    // ---- queue pairs and their vectors
    // The default queues (traffic class 0), then those of classes 1 to 7
    // while DCB is on, each pair onto its queue vector under its vLock:
    // folded over the queue entries that have a message.
    void AssignQueuesToVectors();
    // The number of queue entries a message serves; `nth` (when given) the
    // n-th of them, undefined when there are not that many.
    ULONG ServedQueueEntries(ULONG n, DefinedValue<ULONG>* nth) const;
    // The first vector, in index order, whose list holds the pair's first
    // queue (same type and index); undefined when none.
    DefinedValue<ULONG> FindVectorOfQueuePair(const QueueData* pair);
    // That vector, else the first queue table entry (a failed check when
    // `report` is set).
    DefinedValue<ULONG> GetVectorOfQueuePair(const QueueData* pair, BOOLEAN report);
    // The first queue vector whose list holds only the pair's queues or
    // queues without a target processor; undefined when none.
    DefinedValue<ULONG> FindFreeQueueVector(const QueueData* pair);
    // Every queue vector's message and processor, and with `withQueues` its
    // queues, to the trace.
    void TraceQueueVectors(BOOLEAN withQueues);
    // Takes every queue off every vector's list (the adapter's queues go
    // away); the number taken off.
    ULONG DetachAllQueues();

    // The RDMA usage record of an MSI-X table entry (of its queue map).
    RdmaVectorUsage* GetRdmaUsage(ULONG tableEntry);

    // Set by the RSS queue plan when transmit-side scaling is in use.
    void MarkTransmitSideScalingInUse() { m_transmitSideScalingInUse = TRUE; }
    BOOLEAN IsTransmitSideScalingInUse() const { return m_transmitSideScalingInUse; }

    // ---- members, in their order
    BOOLEAN m_interruptEnabled;  // the line or single-vector interrupt is enabled
    RegKeyValueU8 m_enableEiam;  // "EnableEIAM": 1, the hardware masks a vector when it fires
    ULONG m_numInterruptVectors;
    ULONG m_numLineDcbVectors;
    volatile LONG m_pendingLineDpcs;
    ULONG m_latchedCauses;
    ULONG m_otherCauseEnableMask;
    MsixAffinityMgmt m_msixAffinityManagement;
    AdaptiveModerationSettings m_adaptiveModeration;
    ULONG m_rssTableCount = 0;  // RSS parameter sets that brought a new indirection table

private:
    // The locks, preceded by their count.
    struct VectorLocks {
        ULONG64 count;
        SpinLock locks[1];
    };
    ULONG PlannedMessages() const;

    VectorLocks* m_vectorLocks;
    PULONG m_vectorStates;
    ULONG m_vectorStateCount;
    AdapterContext* m_adapter;
    BOOLEAN m_transmitSideScalingInUse;
};
