#include "InterruptQueueMap.h"

#include "QueueData.h"
#include "Trace.h"

namespace {

constexpr USHORT kNoCompletionEventQueue = 2047;
constexpr LONG kIsrLatencyThresholdMs = 200;
constexpr LONG kDpcIntervalThresholdMs = 1000;
constexpr ULONG kMicroseconds = 1;

}  // namespace

InterruptQueueMap::InterruptQueueMap()
    : m_abortQueueWalk(FALSE),
      m_levelToApply(0),
      m_appliedLevel(0),
      m_itrValue(0),
      m_itrPending(FALSE),
      m_vectorIndex(0),
      m_cpuNumber(0),
      m_numQsActive(0),
      m_firstQueue(NULL),
      m_rdmaUsage{},
      m_rxBytes(0),
      m_txBytes(0),
      m_rxPackets(0),
      m_txPackets(0),
      m_lastTxLevel(0),
      m_lastRxLevel(0),
      m_dpcPasses(0),
      m_queuesAdded(0),
      m_queuesRemoved(0),
      m_dumpRequested(FALSE)
{
    m_rdmaUsage.completionEventQueue = kNoCompletionEventQueue;
}

void InterruptQueueMap::AddQueue(QueueData* queue)
{
    if (!QEL_CHECK(queue != NULL)) {
        return;
    }
    if ((m_numQsActive == 0) != (m_firstQueue == NULL)) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "vector %u: %u queues but head %p; queue %u not added", m_vectorIndex,
                  m_numQsActive, m_firstQueue, queue->m_queueIndex);
        return;
    }
    QueueData* last = NULL;
    for (QueueData* q = m_firstQueue; q != NULL; q = q->m_nextOnVector) {
        if (q == queue) {
            QEL_TRACE(TRACE_LEVEL_WARNING, "vector %u: queue %u (type %u) is on the list already", m_vectorIndex,
                      queue->m_queueIndex, queue->m_queueType);
            return;
        }
        last = q;
    }
    queue->m_nextOnVector = NULL;
    if (last == NULL) {
        m_firstQueue = queue;
    } else {
        last->m_nextOnVector = queue;
    }
    m_numQsActive++;
    m_queuesAdded++;
    if (!queue->m_queueVectorActive.Defined() || queue->m_queueVectorActive.Value() != m_vectorIndex) {
        QEL_TRACE(TRACE_LEVEL_INFORMATION, "vector %u: queue %u added while another vector serves it",
                  m_vectorIndex, queue->m_queueIndex);
    }
}

void InterruptQueueMap::RemoveQueue(QueueData* queue)
{
    if (!QEL_CHECK(queue != NULL)) {
        return;
    }
    QueueData* previous = NULL;
    QueueData* q = m_firstQueue;
    while (q != NULL && q != queue) {
        previous = q;
        q = q->m_nextOnVector;
    }
    if (!QEL_CHECK(q == queue)) {
        return;
    }
    if (previous == NULL) {
        m_firstQueue = queue->m_nextOnVector;
    } else {
        previous->m_nextOnVector = queue->m_nextOnVector;
    }
    queue->m_nextOnVector = NULL;
    if (m_numQsActive > 0) {
        m_numQsActive--;
    }
    m_queuesRemoved++;
}

QueueData* InterruptQueueMap::FindQueue(ULONG type, ULONG index) const
{
    if (index == QueueData::kNoQueueIndex) {
        return NULL;
    }
    if (type == QueueTypeNone) {
        type = QueueTypeReceive;
    }
    for (QueueData* q = m_firstQueue; q != NULL; q = q->m_nextOnVector) {
        if (q->m_queueType == type && q->m_queueIndex == index) {
            return q;
        }
    }
    return NULL;
}

BOOLEAN InterruptQueueMap::IsQueueOfPair(const QueueData* pair, const QueueData* queue)
{
    ULONG n = 0;
    for (const QueueData* q = pair; q != NULL && n < kMaxQueuesPerPair; q = q->m_nextInPair, ++n) {
        if (q == queue) {
            return TRUE;
        }
    }
    return FALSE;
}

BOOLEAN InterruptQueueMap::IsExclusiveTo(const QueueData* pair) const
{
    USHORT walked = 0;
    for (const QueueData* q = m_firstQueue; q != NULL && walked < m_numQsActive; q = q->m_nextOnVector, ++walked) {
        if (!IsQueueOfPair(pair, q) && q->m_targetProcessorIndex != 0) {
            return FALSE;
        }
    }
    return TRUE;
}

void InterruptQueueMap::TraceQueues(ULONG level) const
{
    ULONG countQSharing = 0;
    for (QueueData* q = m_firstQueue; q != NULL; q = q->m_nextOnVector) {
        QEL_TRACE(level, "vector %u: queue %u type %u state %u pair %u", m_vectorIndex, q->m_queueIndex,
                  q->m_queueType, q->m_queueState, q->m_queuePair);
        countQSharing++;
    }
    QEL_CHECK(countQSharing == m_numQsActive);
}

void InterruptQueueMap::OnDpcStart()
{
    if (m_dumpRequested) {
        m_dumpRequested = FALSE;
        TraceQueues(TRACE_LEVEL_INFORMATION);
    }
    if (m_dpcPasses == 0) {
        m_isrLatencyWatch.Configure(m_vectorIndex, kIsrLatencyThresholdMs * 1000, kMicroseconds, 2);
        m_dpcIntervalWatch.Configure(m_vectorIndex, kDpcIntervalThresholdMs * 1000, kMicroseconds, 2);
    }
    m_dpcPasses++;
    m_dpcIntervalWatch.Restart(m_vectorIndex);
}

void InterruptQueueMap::SetRdmaUsage(UCHAR usage, USHORT ceqIndex)
{
    ResetRdmaUsage();
    m_rdmaUsage.completionEventQueue = ceqIndex;
    m_rdmaUsage.usage = usage;
    InterlockedExchange(&m_rdmaUsage.rdmaUsed, 1);
}

void InterruptQueueMap::ResetRdmaUsage()
{
    InterlockedExchange(&m_rdmaUsage.rdmaUsed, 0);
    InterlockedExchange(&m_rdmaUsage.releaseRequested, 0);
    InterlockedExchange(&m_rdmaUsage.acknowledgements, 0);
    m_rdmaUsage.remapRequested = 0;
    m_rdmaUsage.moderationApplied = FALSE;
    m_rdmaUsage.usage = RdmaVectorUsageNone;
    m_rdmaUsage.completionEventQueue = kNoCompletionEventQueue;
}

void InterruptQueueMap::AddAimBytes(ULONG direction, ULONG bytes)
{
    (direction == AimDirectionReceive ? m_rxBytes : m_txBytes) += bytes;
}

void InterruptQueueMap::AddAimPackets(ULONG direction, ULONG packets)
{
    (direction == AimDirectionReceive ? m_rxPackets : m_txPackets) += packets;
}

void InterruptQueueMap::ClearAimCounters()
{
    m_rxBytes = 0;
    m_txBytes = 0;
    m_rxPackets = 0;
    m_txPackets = 0;
}
