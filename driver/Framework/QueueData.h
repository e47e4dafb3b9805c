// The state every receive and transmit queue carries: its type and index,
// its device queue index, its state, the VSI that owns it, the vector
// serving it and the links that put it on that vector's list, on its VSI's
// and traffic class's lists, and chain it to the other queue of its pair.
// The receive queue (ReceiveData) and the transmit queue (TxQ) build on it.
#pragma once

#include <ndis.h>

#include "DefinedValue.h"
#include "Trace.h"

class VirtualStationInterfaceData;

// Queue kinds, as QType::Transmit.
struct QType {
    enum : ULONG {
        None = 0,
        Transmit = 1,
        Receive = 2,
    };
};

// Queue states, as QueueState::Running. A queue whose rings are allocated
// is Stopped until it is started.
struct QueueState {
    enum : ULONG {
        Free = 0,
        Assigned = 1,
        ResourceAllocated = 2,
        Stopped = 2,
        Started = 3,
        Running = 4,
        Max = 5,
    };
};

// The short names the interrupt code uses.
enum QueueType : ULONG {
    QueueTypeNone = QType::None,
    QueueTypeTransmit = QType::Transmit,
    QueueTypeReceive = QType::Receive,
};
constexpr ULONG QueueStateFree = QueueState::Free;
constexpr ULONG QueueStateAssigned = QueueState::Assigned;
constexpr ULONG QueueStateStopped = QueueState::Stopped;
constexpr ULONG QueueStateStarted = QueueState::Started;
constexpr ULONG QueueStateRunning = QueueState::Running;
constexpr ULONG QueueStateMax = QueueState::Max;

class QueueData {
public:
    // An index no queue has; lookups by it find nothing.
    static constexpr ULONG kNoQueueIndex = 2047;
    // m_queueInProcess while a DPC owns the queue.
    static constexpr LONG Q_BUSY = 1;

    QueueData(ULONG type, ULONG index)
        : m_queueType(type),
          m_queueIndex(index),
          m_queueState(QueueState::Free),
          m_queueVectorActive(),
          m_nextOnVector(NULL),
          m_queuePair(index),
          m_nextInPair(NULL),
          m_targetProcessorIndex(0),
          m_hwQueueIndex(index),
          m_owningVsi(NULL),
          m_nextInVsi(NULL),
          m_nextInTc(NULL),
          m_queueHandle(0),
          m_trafficClass(0),
          m_queueInProcess(0)
    {
    }

    // Takes the queue for this processor's processing: FALSE when another
    // processor has it or the queue is not Running (the flag is then left
    // free). Never waits.
    BOOLEAN TryLock();
    // Gives back what TryLock took.
    void Unlock();

    ULONG m_queueType;
    ULONG m_queueIndex;
    ULONG m_queueState;
    DefinedValue<ULONG> m_queueVectorActive;  // the vector serving the queue
    QueueData* m_nextOnVector;                // the next queue on that vector's list
    ULONG m_queuePair;                        // the queue pair it belongs to
    QueueData* m_nextInPair;                  // the pair's other queue (a receive queue's transmit queue)
    ULONG m_targetProcessorIndex;             // set by steering; 0 when none
    ULONG m_hwQueueIndex;                     // the device's queue number within the function
    VirtualStationInterfaceData* m_owningVsi; // the VSI the pair is lent to; null when none
    QueueData* m_nextInVsi;                   // the next queue of the same kind in that VSI
    QueueData* m_nextInTc;                    // the next queue of the same traffic class there
    USHORT m_queueHandle;                     // position within its traffic class
    UCHAR m_trafficClass;
    volatile LONG m_queueInProcess;  // Q_BUSY while a DPC works on the queue
};

inline BOOLEAN QueueData::TryLock()
{
    if (InterlockedCompareExchange(&m_queueInProcess, 0, 0) != 0) {
        return FALSE;
    }
    if (InterlockedExchange(&m_queueInProcess, Q_BUSY) == Q_BUSY) {
        return FALSE;
    }
    if (m_queueState == QueueState::Running) {
        return TRUE;
    }
    QEL_CHECK(m_queueInProcess == Q_BUSY);
    InterlockedExchange(&m_queueInProcess, 0);
    return FALSE;
}

inline void QueueData::Unlock()
{
    QEL_CHECK(m_queueInProcess == Q_BUSY);
    InterlockedExchange(&m_queueInProcess, 0);
}
