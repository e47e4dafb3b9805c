// The queue pairs of one VSI: its receive-queue and transmit-queue lists
// (one of each per pair, the pairs lent by the queue-pair manager) and its
// pair counts.
//
// Only the lists and counts are here yet; starting, stopping and the
// traffic-class distribution come with the VSI queues.
#pragma once

#include <ndis.h>

#include "QueueData.h"
#include "ReceiveData.h"
#include "TxQ.h"

class AdapterContext;
class VirtualStationInterfaceData;

class VirtualStationInterfaceQueues {
public:
    explicit VirtualStationInterfaceQueues(AdapterContext* adapter)
        : m_adapter(adapter),
          m_vsi(NULL),
          m_requestedQueuePairs(0),
          m_maxQueuePairs(0),
          m_numQueuePairs(0),
          m_firstRxQueue(NULL),
          m_firstTxQueue(NULL)
    {
    }
    virtual ~VirtualStationInterfaceQueues() = default;

    VirtualStationInterfaceQueues(const VirtualStationInterfaceQueues&) = delete;
    VirtualStationInterfaceQueues& operator=(const VirtualStationInterfaceQueues&) = delete;

    USHORT GetNumQueuePairs() const { return m_numQueuePairs; }
    USHORT GetRequestedQueuePairs() const { return m_requestedQueuePairs; }
    USHORT GetMaxQueuePairs() const { return m_maxQueuePairs; }
    void SetMaxQueuePairs(USHORT count) { m_maxQueuePairs = count; }
    void SetRequestedQueuePairs(USHORT count) { m_requestedQueuePairs = count; }

    // The list walks; none at the end, and none from a queue of the other
    // kind.
    ReceiveData* GetFirstRxQueue() const { return m_firstRxQueue; }
    TxQ* GetFirstTxQueue() const { return m_firstTxQueue; }
    ReceiveData* GetNextRxQueue(const QueueData* queue) const
    {
        return queue != NULL && queue->m_queueType == QType::Receive
                   ? static_cast<ReceiveData*>(queue->m_nextInVsi)
                   : NULL;
    }
    TxQ* GetNextTxQueue(const QueueData* queue) const
    {
        return queue != NULL && queue->m_queueType == QType::Transmit ? static_cast<TxQ*>(queue->m_nextInVsi)
                                                                      : NULL;
    }

    AdapterContext* m_adapter;
    VirtualStationInterfaceData* m_vsi;
    USHORT m_requestedQueuePairs;
    USHORT m_maxQueuePairs;
    USHORT m_numQueuePairs;
    ReceiveData* m_firstRxQueue;
    TxQ* m_firstTxQueue;
};
