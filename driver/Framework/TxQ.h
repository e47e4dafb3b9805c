// The transmit queue object: the common queue state and what hang detection
// keeps of the queue between two checks (read and written without a lock:
// only the hang check writes them, and the completion routine restarts the
// completion stopwatch).
//
// The send path is not part of the driver yet: the queue carries only these
// fields; its ring, pending lists and software packets come with it.
#pragma once

#include <ndis.h>

#include "QueueData.h"
#include "Stopwatch.h"

class TxQ : public QueueData {
public:
    // The checks without progress before a queue is examined for a stall.
    static constexpr LONG kStallCountdown = 2;

    explicit TxQ(ULONG index)
        : QueueData(QueueTypeTransmit, index), m_lastCompletedCount(0), m_stallCountdown(kStallCountdown),
          m_traceCounters{}
    {
        m_progressWatch.Configure(0, 0, OsalUnitMilliseconds, Stopwatch::kDefaultFactor);
        m_completionWatch.Configure(0, 0, OsalUnitMilliseconds, Stopwatch::kDefaultFactor);
    }

    // ---- hang detection
    ULONG m_lastCompletedCount;    // completed-list count the last check saw
    LONG m_stallCountdown;         // checks without progress left before a verdict
    Stopwatch m_progressWatch;     // since the hang check last saw progress
    Stopwatch m_completionWatch;   // since completion processing last ran
    ULONG64 m_traceCounters[2];    // cleared by a check with verbose hang tracing
};
