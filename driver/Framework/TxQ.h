// A transmit queue: the common queue state, the LAN completion ring it
// reports to, and what hang detection keeps of the queue between two checks
// (read and written without a lock: only the hang check writes them, and
// the completion routine restarts the completion stopwatch). The queue-pair
// manager creates one per queue pair in its own zero-filled pool block; the
// transmit component (Transmit) allocates and frees its rings.
//
// The send path is not part of the driver yet: the queue carries only these
// fields; its ring, pending lists and software packets come with it.
#pragma once

#include <ndis.h>

#include "QueueData.h"
#include "Stopwatch.h"

class CompletionRing;

class TxQ : public QueueData {
public:
    // The checks without progress before a queue is examined for a stall.
    static constexpr LONG kStallCountdown = 2;

    explicit TxQ(ULONG index)
        : QueueData(QType::Transmit, index), m_completionRing(NULL), m_lastCompletedCount(0),
          m_stallCountdown(kStallCountdown), m_traceCounters{}
    {
        m_progressWatch.Configure(0, 0, OsalUnitMilliseconds, Stopwatch::kDefaultFactor);
        m_completionWatch.Configure(0, 0, OsalUnitMilliseconds, Stopwatch::kDefaultFactor);
    }

    TxQ(const TxQ&) = delete;
    TxQ& operator=(const TxQ&) = delete;

    CompletionRing* m_completionRing;  // the LAN completion ring, null when none

    // ---- hang detection
    ULONG m_lastCompletedCount;    // completed-list count the last check saw
    LONG m_stallCountdown;         // checks without progress left before a verdict
    Stopwatch m_progressWatch;     // since the hang check last saw progress
    Stopwatch m_completionWatch;   // since completion processing last ran
    ULONG64 m_traceCounters[2];    // cleared by a check with verbose hang tracing
};
