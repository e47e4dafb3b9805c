// The queue pairs of one VSI: the counts the VSI may have, asked for and
// has, the device queue numbers of its pairs, their distribution over the
// traffic classes, and the operations that start, stop and return them.
//
// The lists are built over the traffic classes when the pairs are lent;
// the queues' hardware work (start, stop, header split, ring resources) is
// not part of the driver yet: the operations that would touch a queue say
// so and do nothing.
#pragma once

#include <ndis.h>

#include "QueueData.h"
#include "ReceiveData.h"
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

    explicit VirtualStationInterfaceQueues(AdapterContext* adapter);
    virtual ~VirtualStationInterfaceQueues() = default;

    VirtualStationInterfaceQueues(const VirtualStationInterfaceQueues&) = delete;
    VirtualStationInterfaceQueues& operator=(const VirtualStationInterfaceQueues&) = delete;

    // ---- virtual operations
    // Starts every queue pair of the VSI.
    virtual void StartQueues() { NotBuilt("StartQueues"); }
    // Stops every queue pair of a VSI whose queues run; with keepFirst the
    // main VSI's first pair keeps running.
    virtual void StopQueues(BOOLEAN keepFirst) { NotBuilt("StopQueues"); }
    // The pair may be put on the VSI's lists; the product asks the
    // queue-pair manager.
    virtual BOOLEAN IsQueueUsable(ULONG queueIndex) { return FALSE; }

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
    // The device queue number of the VSI's n-th pair (VSIs other than the
    // main VSI); 0 beyond what was recorded.
    ULONG GetDeviceQueueNumber(ULONG n) const { return n < kMaxDeviceQueueNumbers ? m_deviceQueueNumbers[n] : 0; }

    // ---- the pairs lent by the queue-pair manager
    // Records the device queue numbers of the list (up to 16, for a VSI
    // other than the main VSI; the main VSI's pairs must carry their own
    // index) and takes the list's length as the pair count.
    void RecordQueueNumbers(const QueuePairRecord* list);
    // Distributes the pairs of the list over the VSI's traffic classes and
    // builds the receive and transmit lists in class order.
    void ConfigureTrafficClassQueues(QueuePairRecord* list);
    // Resets every queue pair of the adapter (main VSI creation).
    void ResetAllQueuePairs() { NotBuilt("ResetAllQueuePairs"); }
    // Ring resources of every pair of the adapter for the main VSI.
    NTSTATUS AllocateAllQueueResources() { return NotBuilt("AllocateAllQueueResources"); }
    // Stops the VSI's pairs and gives them back.
    void ReleaseQueues() { NotBuilt("ReleaseQueues"); }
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
    ReceiveData* GetTcFirstRxQueue(ULONG trafficClass) const
    {
        return QEL_CHECK(trafficClass < kNumTrafficClasses) ? m_tcFirstRxQueue[trafficClass] : NULL;
    }
    TxQ* GetTcFirstTxQueue(ULONG trafficClass) const
    {
        return QEL_CHECK(trafficClass < kNumTrafficClasses) ? m_tcFirstTxQueue[trafficClass] : NULL;
    }
    USHORT GetTcQueueOffset(ULONG trafficClass) const
    {
        return trafficClass < kNumTrafficClasses ? m_tcQueueOffset[trafficClass] : static_cast<USHORT>(0);
    }

    // The pair counts of the classes enabled in `bitmap` for `pairs` pairs:
    // rounds over the classes gaining 1, 1, 2, 4, 8 ... each, while the
    // total stays within the pairs; with a limit, classes other than the
    // default one stop at it.
    static void DistributePairs(ULONG pairs, UCHAR bitmap, UCHAR defaultTc, ULONG perClassLimit,
                                USHORT counts[kNumTrafficClasses]);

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
    // Puts the records of the list on the VSI's lists, class by class.
    void BuildQueueLists(QueuePairRecord* list);

    static NTSTATUS NotBuilt(const CHAR* operation)
    {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VSI queues: %s not done (the VSI queue lists are not in the driver yet)",
                  operation);
        return STATUS_NOT_SUPPORTED;
    }

    ULONG m_deviceQueueNumbers[kMaxDeviceQueueNumbers];
    USHORT m_tcQueueOffset[kNumTrafficClasses];
    USHORT m_tcQueueCount[kNumTrafficClasses];
    ReceiveData* m_tcFirstRxQueue[kNumTrafficClasses];
    TxQ* m_tcFirstTxQueue[kNumTrafficClasses];
    BOOLEAN m_suspended;
};
