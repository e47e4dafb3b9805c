// A transmit queue: the common queue state, the LAN completion ring it
// reports to, and what hang detection keeps of the queue between two checks
// (read and written without a lock: only the hang check writes them, and
// the completion routine restarts the completion stopwatch). The queue-pair
// manager creates one per queue pair in its own zero-filled pool block; the
// transmit component (Transmit) allocates and frees its rings.
//
// The send path is not part of the driver yet: of the queue's resources only
// the descriptor ring exists; its pending lists and software packets come
// with it.
#pragma once

#include <ndis.h>

#include "QueueData.h"
#include "SharedMemoryBlock.h"
#include "Stopwatch.h"

class CompletionRing;

class TxQ : public QueueData {
public:
    // The checks without progress before a queue is examined for a stall.
    static constexpr LONG kStallCountdown = 2;
    // Bytes of one transmit descriptor.
    static constexpr ULONG kDescriptorBytes = 16;
    // The scheduler node id of a queue the firmware has not added.
    static constexpr ULONG kNoSchedulerNode = 0xFFFFFFFFu;

    explicit TxQ(ULONG index)
        : QueueData(QType::Transmit, index), m_completionRing(NULL), m_ring(), m_descriptorCount(0),
          m_schedulerNodeId(kNoSchedulerNode), m_resetSource(0), m_vfNumber(0), m_completedCountAtStart(0),
          m_stopTime{}, m_startMark(0), m_lastCompletedCount(0), m_stallCountdown(kStallCountdown),
          m_traceCounters{}, m_vsiResetHwNumber(0), m_stoppedForVsiReset(FALSE)
    {
        m_progressWatch.Configure(0, 0, OsalUnitMilliseconds, Stopwatch::kDefaultFactor);
        m_completionWatch.Configure(0, 0, OsalUnitMilliseconds, Stopwatch::kDefaultFactor);
    }

    TxQ(const TxQ&) = delete;
    TxQ& operator=(const TxQ&) = delete;

    CompletionRing* m_completionRing;  // the LAN completion ring, null when none
    SharedMemoryBlock m_ring;           // the descriptor ring
    ULONG m_descriptorCount;
    ULONG m_schedulerNodeId;            // answered by the firmware when the queue was added
    UCHAR m_resetSource;                // for the disable command: 0 none, 1 VM, 2 VF reset
    USHORT m_vfNumber;                  // the VM or VF of that reset
    ULONG m_completedCountAtStart;      // the transmit component's completed lists at start
    LARGE_INTEGER m_stopTime;           // system time of the last stop
    ULONG m_startMark;                  // 2 once started; the send path reads it

    // ---- hang detection
    ULONG m_lastCompletedCount;    // completed-list count the last check saw
    LONG m_stallCountdown;         // checks without progress left before a verdict
    Stopwatch m_progressWatch;     // since the hang check last saw progress
    Stopwatch m_completionWatch;   // since completion processing last ran
    ULONG64 m_traceCounters[2];    // cleared by a check with verbose hang tracing

    // ---- VSI reset: set while the queue is stopped for the reset of its
    // VSI, with that VSI's hardware number
    ULONG m_vsiResetHwNumber;
    BOOLEAN m_stoppedForVsiReset;
};
