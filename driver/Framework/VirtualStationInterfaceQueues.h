// The queue pairs of one VSI: the counts the VSI may have, asked for and
// has, the device queue numbers of its pairs, their distribution over the
// traffic classes, the receive and transmit lists (one chain per kind, in
// class order, and one chain per class), and the generic sequencing that
// starts, stops, maps, switches header-data split on and off and gives the
// pairs back. The product (VirtualStationInterfaceQueuesQel) does the work
// on one queue in the device.
//
// Start and stop run at passive level; the callers serialise them per VSI.
// A queue's state is changed by an atomic exchange before the wait on its
// in-process flag, so that a DPC that already holds the queue finishes and a
// new one sees it stopped.
#pragma once

#include <ndis.h>

#include "QueueData.h"
#include "ReceiveData.h"
#include "Stopwatch.h"
#include "Trace.h"
#include "TxQ.h"

class AdapterContext;
class VirtualStationInterfaceData;
struct QueuePairRecord;

class VirtualStationInterfaceQueues {
public:
    static constexpr ULONG kMaxDeviceQueueNumbers = 16;
    static constexpr ULONG kNumTrafficClasses = 8;
    // More queue pairs than any adapter has.
    static constexpr ULONG kMaxQueuePairsPerAdapter = 2048;
    // A wait on a queue's in-process flag: 50 microseconds a step, and at
    // most this many steps (100 ms) before the stop gives up.
    static constexpr ULONG kInProcessWaitUs = 50;
    static constexpr ULONG kInProcessWaitSteps = 2000;
    // Stopwatch thresholds of a whole stop and of one pair, in microseconds.
    static constexpr LONG kStopQueuesThresholdUs = 10000;
    static constexpr LONG kStopPairThresholdUs = 500;
    // Steering modes of AssignQueueVectors.
    static constexpr ULONG kSteerShared = 1;
    static constexpr ULONG kSteerDedicated = 3;
    static constexpr ULONG kSteerMainVsi = 4;

    explicit VirtualStationInterfaceQueues(AdapterContext* adapter);
    virtual ~VirtualStationInterfaceQueues() = default;

    VirtualStationInterfaceQueues(const VirtualStationInterfaceQueues&) = delete;
    VirtualStationInterfaceQueues& operator=(const VirtualStationInterfaceQueues&) = delete;

    // ---- virtual operations, in slot order
    // Starts every queue pair of the VSI: nothing for a VF VSI (its queues
    // start through the VF mailbox) or a VSI whose queues run. The walk
    // ends at the first pair without its receive packets; the VSI's queues
    // count as started after the walk.
    virtual void StartQueues() { StartPairs(); }
    // The pair may be put on the VSI's lists; the product asks the
    // queue-pair manager.
    virtual BOOLEAN IsQueueUsable(ULONG queueIndex) { return FALSE; }
    // One queue of pair `queueIndex` in the device; the product's.
    virtual NTSTATUS StartTxQueue(ULONG queueIndex) { return NotOverridden(); }
    virtual NTSTATUS StartRxQueue(ULONG queueIndex) { return NotOverridden(); }
    virtual NTSTATUS StopTxQueue(ULONG queueIndex) { return NotOverridden(); }
    virtual NTSTATUS StopRxQueue(ULONG queueIndex) { return NotOverridden(); }
    // Stop the receive queue, set or clear its header-data split, start it
    // again; the product's.
    virtual NTSTATUS EnableQueueHeaderSplit(ULONG queueIndex) { return NotOverridden(); }
    virtual NTSTATUS DisableQueueHeaderSplit(ULONG queueIndex) { return NotOverridden(); }
    // Stops every queue pair of a VSI whose queues run; with keepFirst the
    // main VSI's first pair keeps running.
    virtual void StopQueues(BOOLEAN keepFirst) { StopPairs(keepFirst); }

    void SetOwner(VirtualStationInterfaceData* vsi) { m_vsi = vsi; }
    VirtualStationInterfaceData* GetOwner() const { return m_vsi; }

    // ---- counts
    USHORT GetNumQueuePairs() const { return m_numQueuePairs; }
    USHORT GetMaxQueuePairs() const { return m_maxQueuePairs; }
    void SetMaxQueuePairs(USHORT count) { m_maxQueuePairs = count; }
    USHORT GetRequestedQueuePairs() const { return m_requestedQueuePairs; }
    void SetRequestedQueuePairs(USHORT count) { m_requestedQueuePairs = count; }
    USHORT GetTcQueueCount(ULONG trafficClass) const
    {
        return trafficClass < kNumTrafficClasses ? m_tcQueueCount[trafficClass] : static_cast<USHORT>(0);
    }
    USHORT GetTcQueueOffset(ULONG trafficClass) const
    {
        return trafficClass < kNumTrafficClasses ? m_tcQueueOffset[trafficClass] : static_cast<USHORT>(0);
    }
    // The device queue number of the VSI's n-th pair (VSIs other than the
    // main VSI); n from 16 on is traced and answers 0.
    ULONG GetDeviceQueueNumber(ULONG n) const;
    // While set, transmit queue selection falls back to the main VSI.
    BOOLEAN IsSuspended() const { return m_suspended; }
    void SetSuspended(BOOLEAN suspended) { m_suspended = suspended ? TRUE : FALSE; }

    // ---- the pairs lent by the queue-pair manager
    // Records the device queue numbers of the list (up to 16, for a VSI
    // other than the main VSI; the main VSI's pairs must carry their own
    // index) and takes the list's length as the pair count.
    void RecordQueueNumbers(const QueuePairRecord* list);
    // Distributes the pairs of the list over the VSI's traffic classes and
    // builds the receive and transmit lists in class order.
    void ConfigureTrafficClassQueues(QueuePairRecord* list);
    // For a VSI other than the main VSI: the queue-pair manager's per-queue
    // VSI index, rank within the class and assigned flag, from the lists.
    void RecordTrafficClassRanks();
    // Resets every queue pair of the adapter (main VSI creation).
    void ResetAllQueuePairs();
    // Ring resources of the VSI's pairs (a VSI whose queues do not run);
    // the VSI's queues are then stopped. The first failure is returned.
    NTSTATUS AllocateQueueResources();
    // The main VSI at creation: the completion rings' memory (with LAN
    // completion queues), then every pair of the adapter gets this VSI and
    // its ring resources. The first failure is returned.
    NTSTATUS AllocateAllQueueResources();
    // Every pair whose queues are Free or Assigned is reset and configured
    // from the VSI's receive queue parameters.
    void ApplyQueueParameters(ULONG suggestedReceiveBuffers);
    // Maps each receive queue to an interrupt vector; with onlyStarted the
    // queues below Stopped are skipped. STATUS_RETRY when a queue's move
    // needs PASSIVE_LEVEL (asked above it), else STATUS_UNSUCCESSFUL when
    // none was mapped.
    NTSTATUS AssignQueueVectors(BOOLEAN onlyStarted, BOOLEAN shared);
    // A VM queue's processors: the affinity's lowest processor becomes the
    // VSI's processor, then the vectors follow (their status).
    NTSTATUS SetProcessorAffinity(const GROUP_AFFINITY* affinity, BOOLEAN shared);
    // Stops the transmit queue of pair `queueIndex` and disables it.
    NTSTATUS StopTxAndWait(ULONG queueIndex);
    // Stops the VSI's pairs that still run and gives them back.
    void ReleaseQueues();
    // At adapter release: every pair of the adapter is stopped when it is
    // one of this VSI's and given back.
    void ReleaseAllQueuePairs();
    // The header-split-active flag of every receive queue of the VSI.
    void ActivateHeaderSplit() { SetHeaderSplitActive(TRUE); }
    void DeactivateHeaderSplit() { SetHeaderSplitActive(FALSE); }
    // Forgets the pairs, counts and lists (the VSI's slot is released).
    void Clear();

    // ---- the list walks; none at the end, and none from a queue of the
    // other kind
    ReceiveData* GetFirstRxQueue() const { return m_firstRxQueue; }
    TxQ* GetFirstTxQueue() const { return m_firstTxQueue; }
    ReceiveData* GetNextRxQueue(const QueueData* queue) const
    {
        return queue != NULL && queue->m_queueType == QType::Receive ? static_cast<ReceiveData*>(queue->m_nextInVsi)
                                                                     : NULL;
    }
    TxQ* GetNextTxQueue(const QueueData* queue) const
    {
        return queue != NULL && queue->m_queueType == QType::Transmit ? static_cast<TxQ*>(queue->m_nextInVsi)
                                                                      : NULL;
    }
    TxQ* GetNextTcTxQueue(const QueueData* queue) const
    {
        return queue != NULL && queue->m_queueType == QType::Transmit ? static_cast<TxQ*>(queue->m_nextInTc) : NULL;
    }
    ReceiveData* GetTcFirstRxQueue(ULONG trafficClass) const
    {
        return QEL_CHECK(trafficClass < kNumTrafficClasses) ? m_tcFirstRxQueue[trafficClass] : NULL;
    }
    TxQ* GetTcFirstTxQueue(ULONG trafficClass) const
    {
        return QEL_CHECK(trafficClass < kNumTrafficClasses) ? m_tcFirstTxQueue[trafficClass] : NULL;
    }
    // The n-th queue of the list; none past its end.
    ReceiveData* GetRxQueueAt(ULONG n) const;
    TxQ* GetTxQueueAt(ULONG n) const;
    // The index of the first queue; -1 when none.
    LONG GetFirstRxQueueIndex() const { return m_firstRxQueue != NULL ? static_cast<LONG>(m_firstRxQueue->m_queueIndex) : -1; }
    LONG GetFirstTxQueueIndex() const { return m_firstTxQueue != NULL ? static_cast<LONG>(m_firstTxQueue->m_queueIndex) : -1; }
    const GROUP_AFFINITY& GetProcessorAffinity() const { return m_processorAffinity; }

    // The pair counts of the classes enabled in `bitmap` for `pairs` pairs:
    // rounds over the classes gaining 1, 1, 2, 4, 8 ... each, while the
    // total stays within the pairs; with a limit, classes other than the
    // default one stop at it.
    static void DistributePairs(ULONG pairs, UCHAR bitmap, UCHAR defaultTc, ULONG perClassLimit,
                                USHORT counts[kNumTrafficClasses]);
    // Waits while the queue's in-process flag is set, 50 microseconds a
    // step; FALSE when it is still set after the last step.
    static BOOLEAN WaitWhileInProcess(QueueData* queue);
    // The queue's state by an atomic exchange; the state it had.
    static ULONG ExchangeQueueState(QueueData* queue, ULONG state);

    // The owner, the counts and the lists (read and, in tests, laid out
    // directly).
    AdapterContext* m_adapter;
    VirtualStationInterfaceData* m_vsi;
    USHORT m_requestedQueuePairs;
    USHORT m_maxQueuePairs;
    USHORT m_numQueuePairs;
    ReceiveData* m_firstRxQueue;
    TxQ* m_firstTxQueue;

protected:
    // The bodies of StartQueues and StopQueues.
    void StartPairs();
    void StopPairs(BOOLEAN keepFirst);
    // Puts the records of the list on the VSI's lists, class by class.
    void BuildQueueLists(QueuePairRecord* list);
    // Stops one pair of the VSI (StopQueues).
    void StopQueuePair(ReceiveData* rx, TxQ* tx);
    void SetHeaderSplitActive(BOOLEAN active);
    // Tells NDIS that a VM queue's receive queue stopped its DMA.
    void IndicateQueueStopped();
    // The VSI's state in the table.
    void SetVsiState(ULONG state);
    ULONG GetVsiState() const;
    BOOLEAN IsVfVsi() const;

    static NTSTATUS NotOverridden()
    {
        QEL_CHECK(FALSE);
        return STATUS_NOT_SUPPORTED;
    }

    ULONG m_deviceQueueNumbers[kMaxDeviceQueueNumbers];
    USHORT m_tcQueueOffset[kNumTrafficClasses];
    USHORT m_tcQueueCount[kNumTrafficClasses];
    ReceiveData* m_tcFirstRxQueue[kNumTrafficClasses];
    TxQ* m_tcFirstTxQueue[kNumTrafficClasses];
    BOOLEAN m_suspended;
    GROUP_AFFINITY m_processorAffinity;
};
