#include "VirtualStationInterfaceQueues.h"

#include "AdapterContext.h"
#include "CompletionRing.h"
#include "Interrupt/Interrupt.h"
#include "OsalTime.h"
#include "QueuePairMgmt.h"
#include "QueuePairRecord.h"
#include "Transmit.h"
#include "TransmitConfiguration.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VsiTrafficClassMap.h"

namespace {

// Trace ids of the stop stopwatches.
constexpr ULONG64 kStopQueuesWatchId = 150;
constexpr ULONG64 kStopPairWatchId = 151;

}  // namespace

VirtualStationInterfaceQueues::VirtualStationInterfaceQueues(AdapterContext* adapter)
    : m_adapter(adapter),
      m_vsi(NULL),
      m_requestedQueuePairs(0),
      m_maxQueuePairs(0),
      m_numQueuePairs(0),
      m_firstRxQueue(NULL),
      m_firstTxQueue(NULL),
      m_deviceQueueNumbers{},
      m_tcQueueOffset{},
      m_tcQueueCount{},
      m_tcFirstRxQueue{},
      m_tcFirstTxQueue{},
      m_suspended(FALSE),
      m_processorAffinity{}
{
}

void VirtualStationInterfaceQueues::Clear()
{
    m_requestedQueuePairs = 0;
    m_maxQueuePairs = 0;
    m_numQueuePairs = 0;
    RtlZeroMemory(m_deviceQueueNumbers, sizeof(m_deviceQueueNumbers));
    RtlZeroMemory(m_tcQueueOffset, sizeof(m_tcQueueOffset));
    RtlZeroMemory(m_tcQueueCount, sizeof(m_tcQueueCount));
    m_firstRxQueue = NULL;
    m_firstTxQueue = NULL;
    RtlZeroMemory(m_tcFirstRxQueue, sizeof(m_tcFirstRxQueue));
    RtlZeroMemory(m_tcFirstTxQueue, sizeof(m_tcFirstTxQueue));
    m_suspended = FALSE;
    RtlZeroMemory(&m_processorAffinity, sizeof(m_processorAffinity));
}

// ---------------------------------------------------------------- helpers

void VirtualStationInterfaceQueues::SetVsiState(ULONG state)
{
    if (m_vsi != NULL && m_adapter != NULL && m_adapter->VsiMgmt != NULL) {
        m_adapter->VsiMgmt->SetVsiState(m_vsi->GetIndex(), static_cast<VsiState>(state));
    }
}

ULONG VirtualStationInterfaceQueues::GetVsiState() const
{
    return m_vsi != NULL ? static_cast<ULONG>(m_vsi->GetVsiState()) : static_cast<ULONG>(VsiState::Free);
}

BOOLEAN VirtualStationInterfaceQueues::IsVfVsi() const
{
    return m_vsi != NULL && m_vsi->GetType() == VsiType::Vf ? TRUE : FALSE;
}

ULONG VirtualStationInterfaceQueues::ExchangeQueueState(QueueData* queue, ULONG state)
{
    return static_cast<ULONG>(
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&queue->m_queueState), static_cast<LONG>(state)));
}

BOOLEAN VirtualStationInterfaceQueues::WaitWhileInProcess(QueueData* queue)
{
    for (ULONG step = 0; step < kInProcessWaitSteps; ++step) {
        if (InterlockedCompareExchange(&queue->m_queueInProcess, 0, 0) == 0) {
            return TRUE;
        }
        OsalDelayUs(kInProcessWaitUs, FALSE);
    }
    return InterlockedCompareExchange(&queue->m_queueInProcess, 0, 0) == 0 ? TRUE : FALSE;
}

ULONG VirtualStationInterfaceQueues::GetDeviceQueueNumber(ULONG n) const
{
    if (n >= kMaxDeviceQueueNumbers) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VSI queues: no device queue number %u (16 are kept)", n);
        return 0;
    }
    return m_deviceQueueNumbers[n];
}

ReceiveData* VirtualStationInterfaceQueues::GetRxQueueAt(ULONG n) const
{
    ReceiveData* rx = m_firstRxQueue;
    for (ULONG i = 0; rx != NULL && i < n && i < kMaxQueuePairsPerAdapter; ++i) {
        rx = GetNextRxQueue(rx);
    }
    return n < kMaxQueuePairsPerAdapter ? rx : NULL;
}

TxQ* VirtualStationInterfaceQueues::GetTxQueueAt(ULONG n) const
{
    TxQ* tx = m_firstTxQueue;
    for (ULONG i = 0; tx != NULL && i < n && i < kMaxQueuePairsPerAdapter; ++i) {
        tx = GetNextTxQueue(tx);
    }
    return n < kMaxQueuePairsPerAdapter ? tx : NULL;
}

// ---------------------------------------------------------------- the lists

void VirtualStationInterfaceQueues::RecordQueueNumbers(const QueuePairRecord* list)
{
    const BOOLEAN mainVsi = m_vsi != NULL && m_vsi->IsMainVsi();
    USHORT count = 0;
    // A list is never longer than the adapter's pairs; 2048 bounds a
    // corrupted one.
    for (const QueuePairRecord* record = list; record != NULL && count < kMaxQueuePairsPerAdapter;
         record = record->next, ++count) {
        if (mainVsi) {
            if (record->hwIndex != record->listIndex) {
                QEL_TRACE(TRACE_LEVEL_WARNING, "Main VSI: queue pair %u has device queue %u",
                          static_cast<ULONG>(record->listIndex), static_cast<ULONG>(record->hwIndex));
            }
        } else if (count < kMaxDeviceQueueNumbers) {
            m_deviceQueueNumbers[count] = record->hwIndex;
        }
    }
    m_numQueuePairs = count;
}

void VirtualStationInterfaceQueues::DistributePairs(ULONG pairs, UCHAR bitmap, UCHAR defaultTc, ULONG perClassLimit,
                                                    USHORT counts[kNumTrafficClasses])
{
    for (ULONG tc = 0; tc < kNumTrafficClasses; ++tc) {
        counts[tc] = 0;
    }
    ULONG total = 0;
    // The increment doubles from round 2 on, so the rounds end once it
    // passes the pair count.
    for (ULONG round = 0; round < 32; ++round) {
        const ULONG increment = round < 2 ? 1 : 1ul << (round - 1);
        for (ULONG tc = 0; tc < kNumTrafficClasses; ++tc) {
            if ((bitmap & (1u << tc)) == 0) {
                continue;
            }
            if (total + increment > pairs) {
                return;
            }
            if (perClassLimit != 0 && tc != defaultTc && counts[tc] + increment > perClassLimit) {
                continue;
            }
            counts[tc] = static_cast<USHORT>(counts[tc] + increment);
            total += increment;
        }
    }
}

void VirtualStationInterfaceQueues::ConfigureTrafficClassQueues(QueuePairRecord* list)
{
    ::QueuePairMgmt* pairs = m_adapter != NULL ? m_adapter->QueuePairMgmt : NULL;
    VsiTrafficClassMap* map = m_vsi != NULL ? m_vsi->GetTcMap() : NULL;
    if (pairs == NULL || m_vsi == NULL) {
        QEL_CHECK(pairs != NULL && m_vsi != NULL);
        return;
    }
    const UCHAR defaultTc = map != NULL ? map->GetFirstTc() : 0;
    const UCHAR bitmap = map != NULL && map->GetTcBitmap() != 0 ? map->GetTcBitmap() : static_cast<UCHAR>(1u << defaultTc);
    RtlZeroMemory(m_tcQueueCount, sizeof(m_tcQueueCount));
    RtlZeroMemory(m_tcQueueOffset, sizeof(m_tcQueueOffset));

    if (m_vsi->GetType() == VsiType::Vf) {
        m_tcQueueCount[defaultTc] = m_numQueuePairs;
        for (QueuePairRecord* r = list; r != NULL; r = r->next) {
            pairs->SetQueueTrafficClass(r->hwIndex, defaultTc);
        }
    } else {
        const ULONG limit = m_vsi->IsMainVsi() ? pairs->GetQueuesPerExtraTc() : 0;
        DistributePairs(m_numQueuePairs, bitmap, defaultTc, limit, m_tcQueueCount);
        USHORT offset = 0;
        for (ULONG tc = 0; tc < kNumTrafficClasses; ++tc) {
            m_tcQueueOffset[tc] = m_tcQueueCount[tc] != 0 ? offset : 0;
            offset = static_cast<USHORT>(offset + m_tcQueueCount[tc]);
        }
        // A record keeps the class it had while that class has room; the
        // others are given to the classes still short, lowest first.
        USHORT kept[kNumTrafficClasses] = {};
        for (QueuePairRecord* r = list; r != NULL; r = r->next) {
            const UCHAR tc = r->trafficClass;
            if (r->usable != 0 && tc < kNumTrafficClasses && kept[tc] < m_tcQueueCount[tc]) {
                kept[tc]++;
            } else {
                r->usable = 0;
            }
        }
        for (QueuePairRecord* r = list; r != NULL; r = r->next) {
            if (r->usable != 0) {
                continue;
            }
            for (ULONG tc = 0; tc < kNumTrafficClasses; ++tc) {
                if (kept[tc] < m_tcQueueCount[tc]) {
                    kept[tc]++;
                    pairs->SetQueueTrafficClass(r->hwIndex, static_cast<UCHAR>(tc));
                    break;
                }
            }
        }
    }
    for (QueuePairRecord* r = list; r != NULL; r = r->next) {
        r->reserved = 0;
        r->reservedFor = 0;
        r->reservedRank = 0;
    }
    QEL_TRACE(TRACE_LEVEL_INFORMATION, "VSI %u: %u pairs over classes 0x%02X: %u %u %u %u %u %u %u %u",
              static_cast<ULONG>(m_vsi->GetIndex()), static_cast<ULONG>(m_numQueuePairs), static_cast<ULONG>(bitmap),
              m_tcQueueCount[0], m_tcQueueCount[1], m_tcQueueCount[2], m_tcQueueCount[3], m_tcQueueCount[4],
              m_tcQueueCount[5], m_tcQueueCount[6], m_tcQueueCount[7]);
    BuildQueueLists(list);
}

void VirtualStationInterfaceQueues::BuildQueueLists(QueuePairRecord* list)
{
    ::QueuePairMgmt* pairs = m_adapter->QueuePairMgmt;
    m_firstRxQueue = NULL;
    m_firstTxQueue = NULL;
    RtlZeroMemory(m_tcFirstRxQueue, sizeof(m_tcFirstRxQueue));
    RtlZeroMemory(m_tcFirstTxQueue, sizeof(m_tcFirstTxQueue));
    ReceiveData* lastRx = NULL;
    TxQ* lastTx = NULL;
    for (ULONG tc = 0; tc < kNumTrafficClasses; ++tc) {
        ReceiveData* lastTcRx = NULL;
        TxQ* lastTcTx = NULL;
        USHORT taken = 0;
        for (QueuePairRecord* r = list; r != NULL && taken < m_tcQueueCount[tc]; r = r->next) {
            if (r->trafficClass != tc) {
                continue;
            }
            if (!IsQueueUsable(r->hwIndex)) {
                QEL_TRACE(TRACE_LEVEL_WARNING, "VSI %u: queue pair %u not usable, class %u ends at %u queues",
                          static_cast<ULONG>(m_vsi->GetIndex()), static_cast<ULONG>(r->hwIndex), tc,
                          static_cast<ULONG>(taken));
                break;
            }
            ReceiveData* rx = pairs->GetRxQueue(r->hwIndex);
            TxQ* tx = pairs->GetTxQueue(r->hwIndex);
            if (rx == NULL || tx == NULL) {
                QEL_CHECK(rx != NULL && tx != NULL);
                break;
            }
            rx->m_nextInVsi = NULL;
            tx->m_nextInVsi = NULL;
            rx->m_nextInTc = NULL;
            tx->m_nextInTc = NULL;
            if (lastRx == NULL) {
                m_firstRxQueue = rx;
                m_firstTxQueue = tx;
            } else {
                lastRx->m_nextInVsi = rx;
                lastTx->m_nextInVsi = tx;
            }
            if (lastTcRx == NULL) {
                m_tcFirstRxQueue[tc] = rx;
                m_tcFirstTxQueue[tc] = tx;
            } else {
                lastTcRx->m_nextInTc = rx;
                lastTcTx->m_nextInTc = tx;
            }
            rx->m_queueHandle = tx->m_queueHandle = taken;
            rx->m_trafficClass = tx->m_trafficClass = static_cast<UCHAR>(tc);
            lastRx = lastTcRx = rx;
            lastTx = lastTcTx = tx;
            taken++;
        }
    }
}

void VirtualStationInterfaceQueues::RecordTrafficClassRanks()
{
    ::QueuePairMgmt* pairs = m_adapter != NULL ? m_adapter->QueuePairMgmt : NULL;
    if (!QEL_CHECK(pairs != NULL && m_vsi != NULL) || m_vsi->IsMainVsi()) {
        return;
    }
    for (ULONG tc = 0; tc < kNumTrafficClasses; ++tc) {
        ULONG rank = 0;
        for (QueueData* rx = m_tcFirstRxQueue[tc]; rx != NULL && rank < kMaxQueuePairsPerAdapter;
             rx = rx->m_nextInTc, ++rank) {
            QueuePairRecord* record = pairs->GetQueuePairRecord(rx->m_queueIndex);
            if (record == NULL) {
                continue;
            }
            const bool inClass = rank < m_tcQueueCount[tc];
            record->reserved = inClass ? 1 : 0;
            record->reservedFor = inClass ? m_vsi->GetIndex() : 0;
            record->reservedRank = inClass ? static_cast<UCHAR>(rank) : 0;
        }
    }
}

// ---------------------------------------------------------------- start and stop

void VirtualStationInterfaceQueues::StartPairs()
{
    if (!QEL_CHECK(m_vsi != NULL) || IsVfVsi() || GetVsiState() == static_cast<ULONG>(VsiState::QueuesStarted)) {
        return;
    }
    const BOOLEAN mainVsi = m_vsi->IsMainVsi();
    ReceiveData* rx = m_firstRxQueue;
    TxQ* tx = m_firstTxQueue;
    for (ULONG n = 0; rx != NULL && tx != NULL && n < kMaxQueuePairsPerAdapter; ++n) {
        if (!rx->m_packets.IsAllocated()) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "VSI %u: queue pair %u has no receive packets: the start ends after %u pairs",
                               static_cast<ULONG>(m_vsi->GetIndex()), rx->m_queueIndex, n);
            break;
        }
        const bool keptRunning = mainVsi && n == 0 && rx->m_queueState == QueueState::Running &&
                                 tx->m_queueState == QueueState::Running;
        if (!keptRunning) {
            StartTxQueue(tx->m_queueIndex);
            StartRxQueue(rx->m_queueIndex);
        }
        rx = GetNextRxQueue(rx);
        tx = GetNextTxQueue(tx);
    }
    SetVsiState(static_cast<ULONG>(VsiState::QueuesStarted));
}

void VirtualStationInterfaceQueues::StopPairs(BOOLEAN keepFirst)
{
    if (!QEL_CHECK(m_vsi != NULL) || GetVsiState() != static_cast<ULONG>(VsiState::QueuesStarted)) {
        return;
    }
    Stopwatch watch;
    watch.Configure(kStopQueuesWatchId, kStopQueuesThresholdUs, OsalUnitMicroseconds, Stopwatch::kDefaultFactor);
    const BOOLEAN keep = keepFirst && m_vsi->IsMainVsi();
    ReceiveData* rx = m_firstRxQueue;
    TxQ* tx = m_firstTxQueue;
    ULONG stopped = 0;
    for (ULONG n = 0; rx != NULL && tx != NULL && n < kMaxQueuePairsPerAdapter; ++n) {
        if (!(keep && n == 0)) {
            StopQueuePair(rx, tx);
            ++stopped;
        }
        rx = GetNextRxQueue(rx);
        tx = GetNextTxQueue(tx);
    }
    SetVsiState(static_cast<ULONG>(VsiState::QueuesStopped));
    BOOLEAN exceeded = FALSE;
    const LONGLONG elapsed = watch.Measure(0, FALSE, &exceeded);
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), exceeded ? TRACE_LEVEL_WARNING : TRACE_LEVEL_INFORMATION,
                       KORVU_TRACE_FLAG_GENERAL, "VSI %u: %u queue pairs stopped%s in %lld us",
                       static_cast<ULONG>(m_vsi->GetIndex()), stopped, keep ? " (the first kept)" : "", elapsed);
}

void VirtualStationInterfaceQueues::StopQueuePair(ReceiveData* rx, TxQ* tx)
{
    Stopwatch watch;
    watch.Configure(kStopPairWatchId, kStopPairThresholdUs, OsalUnitMicroseconds, Stopwatch::kDefaultFactor);
    BOOLEAN exceeded = FALSE;
    const CHAR* name = m_adapter->GetTraceName();
    if (rx->m_queueState == QueueState::Running) {
        StopRxQueue(rx->m_queueIndex);
        const LONGLONG stop = watch.Measure(1, TRUE, &exceeded);
        ExchangeQueueState(rx, QueueState::Stopped);
        const BOOLEAN idle = WaitWhileInProcess(rx);
        const LONGLONG wait = watch.Measure(2, TRUE, &exceeded);
        if (!idle) {
            KORVU_TRACE_TAGGED(name, TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "receive queue %u: still in a DPC after %u us", rx->m_queueIndex,
                               kInProcessWaitUs * kInProcessWaitSteps);
        }
        rx->WaitForNdisReturns();
        const LONGLONG returns = watch.Measure(3, TRUE, &exceeded);
        KORVU_TRACE_TAGGED(name, exceeded ? TRACE_LEVEL_WARNING : TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL,
                           "receive queue %u stopped: device %lld us, DPC %lld us, returns %lld us", rx->m_queueIndex,
                           stop, wait, returns);
    }
    if (tx->m_queueState == QueueState::Running) {
        const ULONG previous = ExchangeQueueState(tx, QueueState::Stopped);
        const BOOLEAN idle = WaitWhileInProcess(tx);
        const LONGLONG wait = watch.Measure(4, TRUE, &exceeded);
        if (!idle) {
            // The DPC still holds the queue: it keeps running with its ring.
            ExchangeQueueState(tx, previous);
            KORVU_TRACE_TAGGED(name, TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "transmit queue %u: still in a DPC after %u us, not stopped", tx->m_queueIndex,
                               kInProcessWaitUs * kInProcessWaitSteps);
            return;
        }
        if (m_adapter->Transmit != NULL) {
            m_adapter->Transmit->StopQueue(tx);
        }
        const LONGLONG ring = watch.Measure(5, TRUE, &exceeded);
        KORVU_TRACE_TAGGED(name, exceeded ? TRACE_LEVEL_WARNING : TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL,
                           "transmit queue %u stopped: DPC %lld us, ring %lld us", tx->m_queueIndex, wait, ring);
    }
}

NTSTATUS VirtualStationInterfaceQueues::StopTxAndWait(ULONG queueIndex)
{
    TxQ* tx = m_adapter != NULL && m_adapter->QueuePairMgmt != NULL ? m_adapter->QueuePairMgmt->GetTxQueue(queueIndex)
                                                                     : NULL;
    if (!QEL_CHECK(tx != NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG previous = ExchangeQueueState(tx, QueueState::Stopped);
    if (!WaitWhileInProcess(tx)) {
        ExchangeQueueState(tx, previous);
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "transmit queue %u: still in a DPC after %u us, not stopped", queueIndex,
                           kInProcessWaitUs * kInProcessWaitSteps);
        return STATUS_IO_TIMEOUT;
    }
    return StopTxQueue(queueIndex);
}

// ---------------------------------------------------------------- resources

void VirtualStationInterfaceQueues::ResetAllQueuePairs()
{
    ::QueuePairMgmt* pairs = m_adapter != NULL ? m_adapter->QueuePairMgmt : NULL;
    if (!QEL_CHECK(pairs != NULL)) {
        return;
    }
    for (ULONG i = 0; i < pairs->GetNumQueuePairs(); ++i) {
        pairs->ResetQueuePair(i);
    }
}

NTSTATUS VirtualStationInterfaceQueues::AllocateQueueResources()
{
    ::QueuePairMgmt* pairs = m_adapter != NULL ? m_adapter->QueuePairMgmt : NULL;
    if (!QEL_CHECK(pairs != NULL && m_vsi != NULL)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (GetVsiState() >= static_cast<ULONG>(VsiState::QueuesStarted)) {
        return STATUS_SUCCESS;
    }
    ReceiveData* rx = m_firstRxQueue;
    TxQ* tx = m_firstTxQueue;
    for (ULONG n = 0; rx != NULL && tx != NULL && n < kMaxQueuePairsPerAdapter; ++n) {
        rx->m_owningVsi = m_vsi;
        tx->m_owningVsi = m_vsi;
        const NTSTATUS status = pairs->AllocateQueuePairResources(rx->m_queueIndex);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        rx = GetNextRxQueue(rx);
        tx = GetNextTxQueue(tx);
    }
    SetVsiState(static_cast<ULONG>(VsiState::QueuesStopped));
    return STATUS_SUCCESS;
}

NTSTATUS VirtualStationInterfaceQueues::AllocateAllQueueResources()
{
    ::QueuePairMgmt* pairs = m_adapter != NULL ? m_adapter->QueuePairMgmt : NULL;
    if (!QEL_CHECK(pairs != NULL && m_vsi != NULL)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    const CHAR* name = m_adapter->GetTraceName();
    if (m_adapter->TransmitConfiguration != NULL && m_adapter->TransmitConfiguration->IsRegKeyEnableLanCompletionQueues()) {
        for (ULONG j = 0; j < ::QueuePairMgmt::kCompletionRings; ++j) {
            CompletionRing* ring = pairs->GetCompletionRing(j);
            const NTSTATUS status = ring != NULL ? ring->AllocateRingMemory() : STATUS_INVALID_DEVICE_STATE;
            if (!NT_SUCCESS(status)) {
                KORVU_TRACE_TAGGED(name, TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                                   "main VSI: completion ring %u has no memory (0x%08X)", j,
                                   static_cast<unsigned>(status));
                return status;
            }
        }
    }
    for (ULONG i = 0; i < pairs->GetNumQueuePairs(); ++i) {
        ReceiveData* rx = pairs->GetRxQueue(i);
        TxQ* tx = pairs->GetTxQueue(i);
        if (!QEL_CHECK(rx != NULL && tx != NULL)) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        rx->m_owningVsi = m_vsi;
        tx->m_owningVsi = m_vsi;
        const NTSTATUS status = pairs->AllocateQueuePairResources(i);
        if (!NT_SUCCESS(status)) {
            KORVU_TRACE_TAGGED(name, TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                               "main VSI: queue pair %u has no rings (0x%08X)", i, static_cast<unsigned>(status));
            return status;
        }
    }
    SetVsiState(static_cast<ULONG>(VsiState::QueuesStopped));
    return STATUS_SUCCESS;
}

void VirtualStationInterfaceQueues::ApplyQueueParameters(ULONG suggestedReceiveBuffers)
{
    ::QueuePairMgmt* pairs = m_adapter != NULL ? m_adapter->QueuePairMgmt : NULL;
    if (!QEL_CHECK(pairs != NULL)) {
        return;
    }
    ReceiveData* rx = m_firstRxQueue;
    TxQ* tx = m_firstTxQueue;
    for (ULONG n = 0; rx != NULL && tx != NULL && n < kMaxQueuePairsPerAdapter; ++n) {
        if (rx->m_queueState <= QueueState::Assigned && tx->m_queueState <= QueueState::Assigned) {
            pairs->ApplyQueuePairParameters(rx->m_queueIndex, suggestedReceiveBuffers);
        }
        rx = GetNextRxQueue(rx);
        tx = GetNextTxQueue(tx);
    }
}

// ---------------------------------------------------------------- vectors

NTSTATUS VirtualStationInterfaceQueues::AssignQueueVectors(BOOLEAN onlyStarted, BOOLEAN shared)
{
    if (!QEL_CHECK(m_vsi != NULL && m_adapter != NULL && m_adapter->Interrupt != NULL)) {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG mode = m_vsi->IsMainVsi() ? kSteerMainVsi : (shared ? kSteerShared : kSteerDedicated);
    ULONG mapped = 0;
    ULONG deferred = 0;
    ReceiveData* rx = m_firstRxQueue;
    for (ULONG visited = 0; rx != NULL && visited < m_maxQueuePairs; ++visited, rx = GetNextRxQueue(rx)) {
        if (onlyStarted && rx->m_queueState < QueueState::Stopped) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                               "VSI %u: receive queue %u not started, no vector", static_cast<ULONG>(m_vsi->GetIndex()),
                               rx->m_queueIndex);
            continue;
        }
        const ULONG steered = m_adapter->Interrupt->SteerQueueToPreferredCpu(m_adapter, rx, mode);
        if (steered == SteerStatus::Done) {
            ++mapped;
        } else if (steered == SteerStatus::NeedsPassiveLevel) {
            ++deferred;
        }
    }
    if (deferred != 0) {
        // Asked above PASSIVE_LEVEL, a move that needs a table-entry move is
        // left to the caller's repeat at PASSIVE_LEVEL.
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                           "VSI %u: %u receive queues wait for PASSIVE_LEVEL to move (%u mapped)",
                           static_cast<ULONG>(m_vsi->GetIndex()), deferred, mapped);
        return STATUS_RETRY;
    }
    if (mapped == 0) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "VSI %u: no receive queue mapped to a vector", static_cast<ULONG>(m_vsi->GetIndex()));
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS VirtualStationInterfaceQueues::SetProcessorAffinity(const GROUP_AFFINITY* affinity, BOOLEAN shared)
{
    if (!QEL_CHECK(m_vsi != NULL && affinity != NULL)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (!QEL_CHECK(m_vsi->GetQueueParameters().QueueType == NdisReceiveQueueTypeVMQueue)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (affinity->Mask == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    m_processorAffinity = *affinity;
    UCHAR lowest = 0;
    while (lowest < sizeof(KAFFINITY) * 8 - 1 && (affinity->Mask & (static_cast<KAFFINITY>(1) << lowest)) == 0) {
        ++lowest;
    }
    const CpuNumber processor(affinity->Group, lowest);
    m_vsi->SetDefaultProcessor(processor);
    if (!shared) {
        m_vsi->SetRssDefaultProcessor(processor);
        m_vsi->SetRssProcessor(processor);
        m_vsi->SetQueueProcessor(0, processor);
    }
    return AssignQueueVectors(FALSE, shared);
}

// ---------------------------------------------------------------- release

void VirtualStationInterfaceQueues::ReleaseQueues()
{
    ::QueuePairMgmt* pairs = m_adapter != NULL ? m_adapter->QueuePairMgmt : NULL;
    if (!QEL_CHECK(pairs != NULL && m_vsi != NULL) || GetVsiState() < static_cast<ULONG>(VsiState::QueuesStopped)) {
        return;
    }
    ReceiveData* rx = m_firstRxQueue;
    TxQ* tx = m_firstTxQueue;
    for (ULONG n = 0; rx != NULL && tx != NULL && n < kMaxQueuePairsPerAdapter; ++n) {
        if (m_vsi->GetType() == VsiType::VPort) {
            IndicateQueueStopped();
        }
        if (m_adapter->Interrupt != NULL) {
            m_adapter->Interrupt->DetachQueuePair(&m_adapter->InterruptCtrl, rx);
        }
        const ULONG held = rx->GetPacketsHeldByNdis();
        if (held != 0) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "receive queue %u: %u packets still held at release", rx->m_queueIndex, held);
            QEL_CHECK(held == 0);
        }
        if (tx->m_queueState >= QueueState::Stopped) {
            StopTxAndWait(tx->m_queueIndex);
        }
        rx = GetNextRxQueue(rx);
        tx = GetNextTxQueue(tx);
    }
    pairs->ReturnVsiQueuePairs(m_vsi->GetIndex());
    m_numQueuePairs = 0;
}

void VirtualStationInterfaceQueues::ReleaseAllQueuePairs()
{
    ::QueuePairMgmt* pairs = m_adapter != NULL ? m_adapter->QueuePairMgmt : NULL;
    if (!QEL_CHECK(pairs != NULL && m_vsi != NULL)) {
        return;
    }
    for (ULONG i = 0; i < pairs->GetNumQueuePairs(); ++i) {
        TxQ* tx = pairs->GetTxQueue(i);
        if (i < m_numQueuePairs && tx != NULL && tx->m_queueState > QueueState::Assigned) {
            StopTxAndWait(i);
        }
    }
    pairs->ReturnVsiQueuePairs(m_vsi->GetIndex());
    m_numQueuePairs = 0;
}

void VirtualStationInterfaceQueues::IndicateQueueStopped()
{
    m_vsi->IndicateReceiveQueueState(m_vsi->GetQueueId(), NdisReceiveQueueOperationalStateDmaStopped);
}

// ---------------------------------------------------------------- header split

void VirtualStationInterfaceQueues::SetHeaderSplitActive(BOOLEAN active)
{
    ReceiveData* rx = m_firstRxQueue;
    for (ULONG n = 0; rx != NULL && n < kMaxQueuePairsPerAdapter; ++n, rx = GetNextRxQueue(rx)) {
        rx->m_headerBuffers.SetActive(active);
    }
}
