// A transmit queue: the common queue state, the LAN completion ring it
// reports to, and what hang detection keeps of the queue between two checks
// (read and written without a lock: only the hang check writes them, and
// the completion routine restarts the completion stopwatch). The queue-pair
// manager creates one per queue pair in its own zero-filled pool block; the
// transmit component (Transmit) allocates and frees its rings.
//
// The send path writes descriptors between head and tail under the queue's
// transmit lock (none with "EnableLocklessTx"), parks what finds no room in
// the pending queue, and keeps senders counted so that a stop can wait for
// them; completion releases the software packets from the head on.
#pragma once

#include <ndis.h>

#include "NbQueue.h"
#include "QueueData.h"
#include "SharedMemoryBlock.h"
#include "Stopwatch.h"
#include "SwPacket.h"
#include "TxQueueCounters.h"

class CompletionRing;
struct TransmitDataDescriptor;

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
          m_schedulerNodeId(kNoSchedulerNode), m_resetSource(0), m_vfNumber(0),
          m_completedCountAtStart(0), m_stopTime{}, m_startMark(0), m_lastCompletedCount(0),
          m_stallCountdown(kStallCountdown), m_traceCounters{}, m_vsiResetHwNumber(0), m_stoppedForVsiReset(FALSE),
          m_vector(0), m_descriptorRing(NULL), m_descriptorRingPhysical(0), m_descriptorHeadVirtual(0),
          m_descriptorTail(0), m_lastTailWritten(0), m_reportedTail(0), m_transmitLock(0), m_rsInterval(1),
          m_swPackets(NULL), m_pendingNbQueue(), m_pendingDrain(0), m_cleanIndex(0), m_coalesceConsumer(0),
          m_coalesceProducer(0), m_coalesceChunkCount(0), m_coalesceChunks(), m_coalesceChunkArea(NULL),
          m_coalesceSgBlock(), m_coalesceSgArea(NULL), m_stopFlag(0), m_inFlightSenders(0), m_counters{}
    {
        KeInitializeSpinLock(&m_transmitLock);
        m_progressWatch.Configure(0, 0, OsalUnitMilliseconds, Stopwatch::kDefaultFactor);
        m_completionWatch.Configure(0, 0, OsalUnitMilliseconds, Stopwatch::kDefaultFactor);
    }

    TxQ(const TxQ&) = delete;
    TxQ& operator=(const TxQ&) = delete;

    CompletionRing* m_completionRing;  // the LAN completion ring, null when none
    SharedMemoryBlock m_ring;          // the descriptor ring
    ULONG m_descriptorCount;
    ULONG m_schedulerNodeId;        // answered by the firmware when the queue was added
    UCHAR m_resetSource;            // for the disable command: 0 none, 1 VM, 2 VF reset
    USHORT m_vfNumber;              // the VM or VF of that reset
    ULONG m_completedCountAtStart;  // the transmit component's completed lists at start
    LARGE_INTEGER m_stopTime;       // system time of the last stop
    ULONG m_startMark;              // 2 once started; the send path reads it

    // ---- hang detection
    ULONG m_lastCompletedCount;   // completed-list count the last check saw
    LONG m_stallCountdown;        // checks without progress left before a verdict
    Stopwatch m_progressWatch;    // since the hang check last saw progress
    Stopwatch m_completionWatch;  // since completion processing last ran
    ULONG64 m_traceCounters[2];   // cleared by a check with verbose hang tracing

    // ---- VSI reset: set while the queue is stopped for the reset of its
    // VSI, with that VSI's hardware number
    ULONG m_vsiResetHwNumber;
    BOOLEAN m_stoppedForVsiReset;

    // ---- the send path (queue number m_queueIndex, hardware queue number
    // m_hwQueueIndex, state, owning VSI and vector in QueueData)
    ULONG m_vector;                            // m_queueVectorActive as a plain number, for the moderation counters
    TransmitDataDescriptor* m_descriptorRing;  // the aligned start of m_ring
    ULONG64 m_descriptorRingPhysical;          // its device address
    volatile LONG m_descriptorHeadVirtual;     // first descriptor not yet completed
    volatile LONG m_descriptorTail;            // next descriptor to fill
    ULONG m_lastTailWritten;                   // the tail last written to the device, masked
    LONG m_reportedTail;                       // the tail after the newest packet that asked for a report
    KSPIN_LOCK m_transmitLock;                 // taken at DISPATCH_LEVEL unless "EnableLocklessTx"
    ULONG m_rsInterval;                        // "RsInterval"
    SwPacket* m_swPackets;                     // one per descriptor
    NbQueue m_pendingNbQueue;                  // net buffers waiting for descriptors
    volatile LONG m_pendingDrain;              // 1 while one processor drains the pending queue
    ULONG m_cleanIndex;                        // head after the last completion pass

    // ---- coalescing: a ring of 2048-byte chunks and their lists
    ULONG m_coalesceConsumer;
    ULONG m_coalesceProducer;
    ULONG m_coalesceChunkCount;
    SharedMemoryBlock m_coalesceChunks;   // the chunk area as allocated
    PUCHAR m_coalesceChunkArea;           // its aligned start
    SharedMemoryBlock m_coalesceSgBlock;  // the lists' area as allocated
    PUCHAR m_coalesceSgArea;              // its aligned start

    // ---- senders and stop
    volatile LONG m_stopFlag;         // set while a stop keeps senders out
    volatile LONG m_inFlightSenders;  // senders between queue choice and the end of their send

    TxQueueCounters m_counters;
};
