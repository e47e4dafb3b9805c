// The state every receive and transmit queue carries for the interrupt
// code: its type and index, its state, the vector serving it and the links
// that put it on that vector's list and chain it to the other queues of its
// queue pair.
#pragma once

#include <ndis.h>

#include "DefinedValue.h"

enum QueueType : ULONG {
    QueueTypeNone = 0,
    QueueTypeTransmit = 1,
    QueueTypeReceive = 2,
};

enum QueueState : ULONG {
    QueueStateFree = 0,
    QueueStateAssigned = 1,
    QueueStateStopped = 2,
    QueueStateStarted = 3,
    QueueStateRunning = 4,
    QueueStateMax = 5,
};

class QueueData {
public:
    // An index no queue has; lookups by it find nothing.
    static constexpr ULONG kNoQueueIndex = 2047;

    QueueData(ULONG type, ULONG index)
        : m_queueType(type),
          m_queueIndex(index),
          m_queueState(QueueStateFree),
          m_queueVectorActive(),
          m_nextOnVector(NULL),
          m_queuePair(0),
          m_nextInPair(NULL),
          m_targetProcessorIndex(0)
    {
    }

    ULONG m_queueType;
    ULONG m_queueIndex;
    ULONG m_queueState;
    DefinedValue<ULONG> m_queueVectorActive;  // the vector serving the queue
    QueueData* m_nextOnVector;                // the next queue on that vector's list
    ULONG m_queuePair;                        // the queue pair it belongs to
    QueueData* m_nextInPair;                  // the next queue of the same pair
    ULONG m_targetProcessorIndex;             // set by steering; 0 when none
};
