// The record of one planned MSI-X message: the vector it stands for, the
// queues whose work that vector's DPC does, the vector's RDMA use and its
// moderation counters. One per planned message, built by
// DeviceResourceContext::AllocateQueueMaps in one array and numbered with
// its index there.
#pragma once

#include <ndis.h>

#include "RdmaVectorUsage.h"
#include "Stopwatch.h"

class QueueData;

// Directions of the moderation counters.
enum AimDirection : ULONG {
    AimDirectionReceive = 0,
    AimDirectionTransmit = 1,
};

class InterruptQueueMap {
public:
    InterruptQueueMap();
    virtual ~InterruptQueueMap() = default;

    InterruptQueueMap(const InterruptQueueMap&) = delete;
    InterruptQueueMap& operator=(const InterruptQueueMap&) = delete;

    // The most queues a pair's chain is walked for (a receive queue and its
    // transmit queue; the bound keeps a broken chain from looping).
    static constexpr ULONG kMaxQueuesPerPair = 4;
    // The queue is on the pair's chain.
    static BOOLEAN IsQueueOfPair(const QueueData* pair, const QueueData* queue);

    ULONG GetVectorIndex() const { return m_vectorIndex; }
    void SetVectorIndex(ULONG index) { m_vectorIndex = index; }
    ULONG GetCpuNumber() const { return m_cpuNumber; }
    void SetCpuNumber(ULONG cpu) { m_cpuNumber = cpu; }
    USHORT GetNumQsActive() const { return m_numQsActive; }
    QueueData* GetFirstQueue() const { return m_firstQueue; }

    // Appends the queue at the tail; a queue already on the list, or a list
    // whose count and head disagree, is left as it is (traced).
    void AddQueue(QueueData* queue);
    // Unlinks the queue; one not on the list is a failed check.
    void RemoveQueue(QueueData* queue);
    // The first queue of the type (0 searches receive queues) and index;
    // none for index 2047.
    QueueData* FindQueue(ULONG type, ULONG index) const;
    // TRUE when every queue of the list belongs to the pair or has no target
    // processor: the vector can be moved for the pair alone.
    BOOLEAN IsExclusiveTo(const QueueData* pair) const;
    // Traces every queue of the list; a count that differs from the list is
    // a failed check.
    void TraceQueues(ULONG level) const;
    // The next DPC traces the list.
    void RequestDump() { m_dumpRequested = TRUE; }
    // Start of a DPC pass: the requested dump, the pass count.
    void OnDpcStart();

    RdmaVectorUsage* GetRdmaUsage() { return &m_rdmaUsage; }
    // Attached, with the completion event queue and the usage.
    void SetRdmaUsage(UCHAR usage, USHORT ceqIndex);
    // Nothing attached, no requests, completion event queue 2047, no
    // acknowledgements.
    void ResetRdmaUsage();

    // ---- adaptive moderation of the current DPC pass
    void AddAimBytes(ULONG direction, ULONG bytes);
    void AddAimPackets(ULONG direction, ULONG packets);
    void ClearAimCounters();
    ULONG GetAimBytes(ULONG direction) const { return direction == AimDirectionReceive ? m_rxBytes : m_txBytes; }
    ULONG GetAimPackets(ULONG direction) const
    {
        return direction == AimDirectionReceive ? m_rxPackets : m_txPackets;
    }
    ULONG GetLastAimLevel(ULONG direction) const
    {
        return direction == AimDirectionReceive ? m_lastRxLevel : m_lastTxLevel;
    }
    void SetLastAimLevel(ULONG direction, ULONG level)
    {
        (direction == AimDirectionReceive ? m_lastRxLevel : m_lastTxLevel) = level;
    }

    BOOLEAN m_abortQueueWalk;  // the list changed: a walking DPC stops after its queue

    ULONG m_levelToApply;  // the level of the pending ITR value
    ULONG m_appliedLevel;  // the level whose ITR value was last chosen
    ULONG m_itrValue;      // the value the next enable writes
    BOOLEAN m_itrPending;

private:
    ULONG m_vectorIndex;
    ULONG m_cpuNumber;  // the processor of line-interrupt receive hashing
    USHORT m_numQsActive;
    QueueData* m_firstQueue;
    RdmaVectorUsage m_rdmaUsage;
    ULONG m_rxBytes;
    ULONG m_txBytes;
    ULONG m_rxPackets;
    ULONG m_txPackets;
    ULONG m_lastTxLevel;
    ULONG m_lastRxLevel;
    Stopwatch m_isrLatencyWatch;
    Stopwatch m_dpcIntervalWatch;
    ULONG64 m_dpcPasses;
    ULONG64 m_queuesAdded;
    ULONG64 m_queuesRemoved;
    BOOLEAN m_dumpRequested;

public:
    ULONG64 GetDpcPasses() const { return m_dpcPasses; }
    ULONG64 GetQueuesAdded() const { return m_queuesAdded; }
    ULONG64 GetQueuesRemoved() const { return m_queuesRemoved; }
};
