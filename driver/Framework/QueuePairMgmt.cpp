#include "QueuePairMgmt.h"

#include <new>

#include "AdapterContext.h"
#include "CompletionRing.h"
#include "DataCenterBridging.h"
#include "DataCenterBridgingConfiguration.h"
#include "DeviceResourceContext.h"
#include "DriverGlobals.h"
#include "HeaderDataSplitConfiguration.h"
#include "Products/CompletionRingFactoryQel.h"
#include "Products/CompletionRingQel.h"
#include "Products/ProductCapabilitiesQel.h"
#include "Products/ProductGeneralQel.h"
#include "ReceiveConfiguration.h"
#include "ReceiveData.h"
#include "ReceiveSideScalingConfiguration.h"
#include "Trace.h"
#include "Transmit.h"
#include "TransmitConfiguration.h"
#include "TxQ.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"

namespace {

template <class T>
T Smaller(T a, T b)
{
    return a < b ? a : b;
}

PVOID AllocateZeroed(SIZE_T size, ULONG tag) { return OsalAllocatePool(size, tag, HighPoolPriority, NonPagedPoolNx); }

bool IsPowerOfTwo(ULONG value) { return value != 0 && (value & (value - 1)) == 0; }

// The largest power of two not above `value`; 0 for 0.
ULONG PowerOfTwoAtMost(ULONG value)
{
    ULONG result = 0;
    for (ULONG bit = 1; bit != 0 && bit <= value; bit <<= 1) {
        result = bit;
    }
    return result;
}

}  // namespace

QueuePairMgmt::QueuePairMgmt(AdapterContext* adapter, CompletionRingFactoryQel* completionRingFactory,
                             ProductCapabilitiesQel* capabilities)
    : m_adapter(adapter), m_numQueuePairs(0), m_numUsedQueuePairs(0), m_fitWorkCount(0), m_mainVsiQueuePairs(0),
      m_rssQueues(0), m_queuesPerExtraTc(0), m_pfVirtualizationMode(PfVirtMode::Unknown), m_queuePairTable(NULL),
      m_rxQueues(NULL), m_txQueues(NULL), m_completionRings(NULL), m_miniportHandle(NULL),
      m_completionRingFactory(completionRingFactory), m_capabilities(capabilities), m_tableSize(0),
      m_qosSwitchedOff(FALSE)
{
}

// ---- lifecycle

NTSTATUS QueuePairMgmt::Initialize(NDIS_HANDLE miniportAdapterHandle)
{
    m_miniportHandle = miniportAdapterHandle;
    m_numQueuePairs = m_capabilities != NULL ? m_capabilities->GetMaxQueuePairs() : 0;
    const SIZE_T pairs = m_numQueuePairs;
    if (pairs != 0) {
        m_rxQueues = static_cast<ReceiveData**>(AllocateZeroed(pairs * sizeof(ReceiveData*), kRxQueueArrayTag));
        m_txQueues = static_cast<TxQ**>(AllocateZeroed(pairs * sizeof(TxQ*), kTxQueueArrayTag));
        m_queuePairTable =
            static_cast<QueuePairRecord*>(AllocateZeroed(pairs * sizeof(QueuePairRecord), kQueuePairTableTag));
        if (m_rxQueues == NULL || m_txQueues == NULL || m_queuePairTable == NULL) {
            // Uninitialize frees the arrays that were had, without walking them.
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                               "queue pairs: no memory for the tables of %u pairs", m_numQueuePairs);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        m_tableSize = m_numQueuePairs;
    }
    const bool completionQueues = m_adapter->TransmitConfiguration != NULL &&
                                  m_adapter->TransmitConfiguration->IsRegKeyEnableLanCompletionQueues() &&
                                  m_completionRingFactory != NULL;
    if (completionQueues) {
        m_completionRings = static_cast<CompletionRing**>(
            AllocateZeroed(kCompletionRings * sizeof(CompletionRing*), kCompletionRingArrayTag));
        if (m_completionRings == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }

    NTSTATUS status = CreateQueueObjects();
    if (NT_SUCCESS(status) && completionQueues) {
        status = CreateCompletionRings();
    }
    if (!NT_SUCCESS(status)) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                           "queue pairs: queue objects not created (0x%08X)", static_cast<unsigned>(status));
        return status;
    }

    m_numUsedQueuePairs = 0;
    m_fitWorkCount = 0;
    for (ULONG i = 0; i < m_numQueuePairs; ++i) {
        m_queuePairTable[i].assignState = QueuePairNeverLent;
    }

    if (m_adapter->RssConfiguration != NULL) {
        m_adapter->RssConfiguration->ComputeRssQueueCount(m_numQueuePairs);
    }
    ComputeQueueLimits();
    NumberQueues();
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_INIT,
                       "queue pairs: %u, main VSI reserve %u, RSS queues %u, %u per further traffic class%s",
                       m_numQueuePairs, m_mainVsiQueuePairs, m_rssQueues, m_queuesPerExtraTc,
                       completionQueues ? ", 16 completion rings" : "");
    return STATUS_SUCCESS;
}

NTSTATUS QueuePairMgmt::CreateQueueObjects()
{
    for (ULONG i = 0; i < m_numQueuePairs; ++i) {
        PVOID txMemory = AllocateZeroed(sizeof(TxQ), kTxQueueTag);
        if (txMemory == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        m_txQueues[i] = ::new (txMemory) TxQ(i);
        PVOID rxMemory = OsalAllocateObject(sizeof(ReceiveData), NULL, OsalObjectFromPool);
        if (rxMemory == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        m_rxQueues[i] = ::new (rxMemory) ReceiveData(m_adapter, QType::Receive, i);
    }
    return STATUS_SUCCESS;
}

NTSTATUS QueuePairMgmt::CreateCompletionRings()
{
    for (ULONG j = 0; j < kCompletionRings; ++j) {
        CompletionRing* ring = m_completionRingFactory->Create(m_miniportHandle);
        if (ring == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ring->SetIndex(j);
        m_completionRings[j] = ring;
    }
    return STATUS_SUCCESS;
}

void QueuePairMgmt::ForgetCompletionRingContexts()
{
    for (ULONG j = 0; j < kCompletionRings; ++j) {
        CompletionRing* ring = GetCompletionRing(j);
        if (ring != NULL) {
            ring->ForgetContext();
        }
    }
}

void QueuePairMgmt::Uninitialize()
{
    for (ULONG i = 0; i < m_tableSize; ++i) {
        ReceiveData* rx = m_rxQueues[i];
        TxQ* tx = m_txQueues[i];
        // Rings a VSI did not give back are freed with their queues.
        FreeQueueResources(rx, tx);
        if (tx != NULL) {
            tx->~TxQ();
            OsalFreePool(tx);
            m_txQueues[i] = NULL;
        }
        if (rx != NULL) {
            rx->~ReceiveData();
            OsalFreePool(rx);
            m_rxQueues[i] = NULL;
        }
    }
    m_tableSize = 0;
    if (m_completionRings != NULL) {
        for (ULONG j = 0; j < kCompletionRings; ++j) {
            CompletionRing* ring = m_completionRings[j];
            if (ring != NULL) {
                ring->~CompletionRing();
                OsalFreePool(ring);
                m_completionRings[j] = NULL;
            }
        }
        OsalFreePool(m_completionRings);
        m_completionRings = NULL;
    }
    if (m_rxQueues != NULL) {
        OsalFreePool(m_rxQueues);
        m_rxQueues = NULL;
    }
    if (m_txQueues != NULL) {
        OsalFreePool(m_txQueues);
        m_txQueues = NULL;
    }
    if (m_queuePairTable != NULL) {
        OsalFreePool(m_queuePairTable);
        m_queuePairTable = NULL;
    }
    m_numQueuePairs = 0;
    m_numUsedQueuePairs = 0;
}

void QueuePairMgmt::NumberAllQueues()
{
    for (ULONG i = 0; i < m_numQueuePairs && i < m_tableSize; ++i) {
        m_queuePairTable[i].hwIndex = static_cast<USHORT>(i);
        m_txQueues[i]->m_queueIndex = i;
        m_txQueues[i]->m_hwQueueIndex = i;
        m_rxQueues[i]->m_queueIndex = i;
        m_rxQueues[i]->m_hwQueueIndex = i;
    }
}

// ---- the queue plan

void QueuePairMgmt::ComputeQueueLimits()
{
    const ULONG rssQueues = m_adapter->RssConfiguration != NULL ? m_adapter->RssConfiguration->GetRssQueueCount() : 1;
    const ULONG maxTcs = m_adapter->Dcb != NULL ? m_adapter->Dcb->GetMaxTrafficClasses() : 1;
    m_rssQueues = static_cast<USHORT>(Smaller<ULONG>(rssQueues, m_numQueuePairs));
    m_queuesPerExtraTc = static_cast<USHORT>(Smaller<ULONG>(rssQueues, maxTcs));
    m_mainVsiQueuePairs = m_rssQueues;
    m_qosSwitchedOff = FALSE;
    if (m_adapter->Dcb == NULL || !m_adapter->Dcb->IsDcbEnabled()) {
        return;
    }
    const ULONG withDcb = (kMaxTrafficClasses - 1) * m_queuesPerExtraTc + m_rssQueues;
    if (withDcb > m_numQueuePairs) {
        if (m_adapter->DcbConfiguration != NULL) {
            m_adapter->DcbConfiguration->SetQos(0);
        }
        m_qosSwitchedOff = TRUE;
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_INIT,
                           "queue pairs: DCB needs %u pairs for the main VSI and %u exist: QoS switched off, "
                           "the main VSI keeps %u",
                           static_cast<unsigned>(withDcb), m_numQueuePairs, m_rssQueues);
        return;
    }
    m_mainVsiQueuePairs = static_cast<USHORT>(withDcb);
}

USHORT QueuePairMgmt::GetVsiQueueCount(USHORT requested, VsiType type, ULONG tcs)
{
    switch (type) {
    case VsiType::Main: {
        const ULONG base = requested != 0 ? requested : m_rssQueues;
        const ULONG perClass = requested != 0 ? Smaller<ULONG>(m_queuesPerExtraTc, requested) : m_queuesPerExtraTc;
        const ULONG count = tcs > 1 ? base + (tcs - 1) * perClass : base;
        return static_cast<USHORT>(Smaller<ULONG>(count, 0xFFFF));
    }
    case VsiType::Vf: return requested;
    case VsiType::VPort: {
        ULONG q = Smaller<ULONG>(requested, GetMaxQueuesPerVsi(FALSE));
        if (!IsPowerOfTwo(q)) {
            q = q == 0 ? 2 : PowerOfTwoAtMost(q) << 1;
        }
        ULONG count = tcs * q;
        if (DriverNdisVersion() >= kNdisVersion650 && count > kMaxVPortQueues650) {
            count = kMaxVPortQueues650;
        }
        return static_cast<USHORT>(Smaller<ULONG>(count, 0xFFFF));
    }
    default: return 0;
    }
}

USHORT QueuePairMgmt::GetMaxQueuesPerVsi(BOOLEAN defaultVPort)
{
    const ReceiveSideScalingConfiguration* rss = m_adapter->RssConfiguration;
    if (rss == NULL) {
        return 1;
    }
    if (defaultVPort) {
        return static_cast<USHORT>(Smaller<ULONG>(rss->GetRssQueueCount(), 0xFFFF));
    }
    if (rss->IsRssOnHostVPorts()) {
        return static_cast<USHORT>(Smaller<ULONG>(rss->GetMaxNumRssQueuesPerVPort(), 0xFFFF));
    }
    return 1;
}

ULONG QueuePairMgmt::GetAvailableQueuePairs(USHORT vsiIndex) const
{
    ULONG available = 0;
    for (ULONG i = m_mainVsiQueuePairs; i < m_numQueuePairs; ++i) {
        const QueuePairRecord& r = m_queuePairTable[i];
        const bool lent = r.assignState == QueuePairLent;
        if (lent ? r.ownerVsi == vsiIndex : (!r.reserved || r.reservedFor == vsiIndex)) {
            ++available;
        }
    }
    return available;
}

bool QueuePairMgmt::FitVsiQueueCount(VirtualStationInterfaceData* vsi, ULONG tcs, USHORT requested, USHORT* fitted)
{
    if (!QEL_CHECK(vsi != NULL && fitted != NULL)) {
        return false;
    }
    const VsiType type = vsi->GetType();
    if (type == VsiType::Main) {
        return true;
    }
    if (type != VsiType::Vf && type != VsiType::VPort) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "queue pairs: no fit for VSI %u of type %u", vsi->GetIndex(), static_cast<unsigned>(type));
        return false;
    }
    const USHORT current = vsi->GetQueues() != NULL ? vsi->GetQueues()->GetNumQueuePairs() : 0;
    const ULONG available = GetAvailableQueuePairs(vsi->GetIndex());
    const USHORT result =
        type == VsiType::Vf ? FitVfQueueCount(requested, available) : FitVPortQueueCount(tcs, requested, available);
    AccountFit(current, result);
    *fitted = result;
    return true;
}

USHORT QueuePairMgmt::FitVfQueueCount(USHORT requested, ULONG available)
{
    if (requested <= available) {
        return requested;
    }
    // No pair free gives 0, which the callers refuse.
    return static_cast<USHORT>(PowerOfTwoAtMost(available));
}

USHORT QueuePairMgmt::FitVPortQueueCount(ULONG tcs, USHORT requested, ULONG available)
{
    ULONG total = 0;
    for (ULONG round = 0; round <= kLastVPortFitRound; ++round) {
        const ULONG gain = round < 2 ? 1 : 1u << (round - 1);
        for (ULONG tc = 0; tc < tcs; ++tc) {
            if (total + gain > requested || total + gain > available) {
                return static_cast<USHORT>(total);
            }
            total += gain;
        }
    }
    return static_cast<USHORT>(total);
}

void QueuePairMgmt::AccountFit(USHORT current, USHORT result)
{
    m_fitWorkCount = static_cast<USHORT>(m_fitWorkCount + result - current);
}

// ---- lending and taking back

bool QueuePairMgmt::AssignRunToMainVsi(VirtualStationInterfaceData* vsi, USHORT count, QueuePairRecord** list)
{
    if (count == 0 || !QEL_CHECK(vsi != NULL && list != NULL)) {
        return false;
    }
    ULONG runStart = 0;
    ULONG runLength = 0;
    for (ULONG i = 0; i < m_numQueuePairs && runLength < count; ++i) {
        if (m_queuePairTable[i].assignState == QueuePairLent) {
            runLength = 0;
            runStart = i + 1;
        } else {
            ++runLength;
        }
    }
    if (runLength < count) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "queue pairs: no run of %u free pairs for VSI %u", count, vsi->GetIndex());
        return false;
    }
    QueuePairRecord* previous = NULL;
    for (ULONG i = runStart; i < runStart + count; ++i) {
        QueuePairRecord& r = m_queuePairTable[i];
        r.ownerVsi = vsi->GetIndex();
        r.listIndex = static_cast<USHORT>(i);
        r.assignState = QueuePairLent;
        r.next = NULL;
        if (previous != NULL) {
            previous->next = &r;
        }
        previous = &r;
    }
    *list = &m_queuePairTable[runStart];
    m_numUsedQueuePairs = static_cast<USHORT>(m_numUsedQueuePairs + count);
    return true;
}

bool QueuePairMgmt::AssignSetToVsi(VirtualStationInterfaceData* vsi, USHORT count, QueuePairRecord** list)
{
    if (count == 0 || !QEL_CHECK(vsi != NULL && list != NULL)) {
        return false;
    }
    const USHORT index = vsi->GetIndex();
    ULONG held = 0;

    // The pairs reserved for the VSI, by traffic class and rank.
    QueuePairRecord* reservedList = NULL;
    for (ULONG i = m_numQueuePairs; i-- > m_mainVsiQueuePairs && held < count;) {
        QueuePairRecord* r = &m_queuePairTable[i];
        if (r->assignState == QueuePairLent || !r->reserved || r->reservedFor != index) {
            continue;
        }
        r->listIndex = static_cast<USHORT>(i);
        QueuePairRecord** at = &reservedList;
        while (*at != NULL && ((*at)->trafficClass < r->trafficClass ||
                               ((*at)->trafficClass == r->trafficClass && (*at)->reservedRank < r->reservedRank))) {
            at = &(*at)->next;
        }
        r->next = *at;
        *at = r;
        ++held;
    }

    // Then free pairs, kept in ascending index order.
    QueuePairRecord* freeList = NULL;
    for (ULONG i = m_numQueuePairs; i-- > m_mainVsiQueuePairs && held < count;) {
        QueuePairRecord* r = &m_queuePairTable[i];
        if (r->assignState == QueuePairLent || r->reserved) {
            continue;
        }
        r->listIndex = static_cast<USHORT>(i);
        r->next = freeList;
        freeList = r;
        ++held;
    }

    QueuePairRecord* head = freeList;
    if (reservedList != NULL) {
        QueuePairRecord* last = reservedList;
        while (last->next != NULL) {
            last = last->next;
        }
        last->next = freeList;
        head = reservedList;
    }

    if (held < count) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "queue pairs: VSI %u asked for %u pairs, %u can be had", index, count,
                           static_cast<unsigned>(held));
        for (QueuePairRecord* r = head; r != NULL;) {
            QueuePairRecord* next = r->next;
            r->reserved = 0;
            r->reservedFor = 0;
            r->reservedRank = 0;
            r->next = NULL;
            r = next;
        }
        return false;
    }
    for (QueuePairRecord* r = head; r != NULL; r = r->next) {
        r->ownerVsi = index;
        r->assignState = QueuePairLent;
    }
    m_numUsedQueuePairs = static_cast<USHORT>(m_numUsedQueuePairs + count);
    *list = head;
    return true;
}

void QueuePairMgmt::ReturnVsiQueuePairs(ULONG vsiIndex)
{
    VirtualStationInterfaceData* vsi =
        m_adapter->VsiMgmt != NULL && vsiIndex < VirtualStationInterfaceManagement::kMaxVsis
            ? m_adapter->VsiMgmt->GetVsiByIndex(vsiIndex)
            : NULL;
    if (vsi == NULL || vsi->GetQueues() == NULL) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "queue pairs: no VSI %u to take pairs back from", static_cast<unsigned>(vsiIndex));
        return;
    }
    const VirtualStationInterfaceQueues* queues = vsi->GetQueues();
    ReceiveData* rx = queues->GetFirstRxQueue();
    TxQ* tx = queues->GetFirstTxQueue();
    ULONG returned = 0;
    // A list can hold each pair only once; the walk never goes further.
    for (ULONG walked = 0; rx != NULL && tx != NULL && walked < m_numQueuePairs; ++walked) {
        QueuePairRecord* r = GetQueuePairRecord(rx->m_queueIndex);
        // Only a pair the VSI still holds comes back: a list walked a second
        // time, or a pair lent on to another VSI since, changes nothing.
        if (r != NULL && r->assignState == QueuePairLent && r->ownerVsi == vsiIndex) {
            r->ownerVsi = 0;
            r->assignState = QueuePairReturned;
            if (QEL_CHECK(m_numUsedQueuePairs > 0)) {
                --m_numUsedQueuePairs;
            }
            rx->m_queueState = QueueState::Free;
            tx->m_queueState = QueueState::Free;
            ++returned;
        }
        rx = queues->GetNextRxQueue(rx);
        tx = queues->GetNextTxQueue(tx);
    }
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL,
                       "queue pairs: %u given back by VSI %u, %u still lent", returned, static_cast<unsigned>(vsiIndex),
                       static_cast<unsigned>(m_numUsedQueuePairs));
}

void QueuePairMgmt::ReleaseVsiReservations(ULONG vsiIndex)
{
    for (ULONG i = 0; i < m_numQueuePairs; ++i) {
        QueuePairRecord& r = m_queuePairTable[i];
        if (r.reserved && r.reservedFor == vsiIndex) {
            r.reserved = 0;
            r.reservedFor = 0;
            r.reservedRank = 0;
        }
    }
}

NTSTATUS QueuePairMgmt::AllocateQueuePairResources(ULONG index)
{
    ReceiveData* rx = GetRxQueue(index);
    TxQ* tx = GetTxQueue(index);
    if (!QEL_CHECK(rx != NULL && tx != NULL) || !QEL_CHECK(m_adapter->Transmit != NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    bool txAllocated = false;
    if (tx->m_queueState == QueueState::Assigned) {
        const NTSTATUS status = m_adapter->Transmit->AllocateQueue(tx);
        if (!NT_SUCCESS(status)) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "queue pair %u: transmit rings not allocated (0x%08X)", static_cast<unsigned>(index),
                               static_cast<unsigned>(status));
            return status;
        }
        tx->m_queueState = QueueState::ResourceAllocated;
        txAllocated = true;
    }
    if (rx->m_queueState == QueueState::Assigned) {
        const NTSTATUS status = rx->Allocate();
        if (!NT_SUCCESS(status)) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "queue pair %u: receive rings not allocated (0x%08X)", static_cast<unsigned>(index),
                               static_cast<unsigned>(status));
            if (txAllocated) {
                // The pair is left as it was found: transmit rings freed, the
                // queue Assigned again for the next attempt.
                m_adapter->Transmit->FreeQueue(tx);
                tx->m_queueState = QueueState::Assigned;
            }
            return status;
        }
        rx->m_queueState = QueueState::ResourceAllocated;
    }
    return STATUS_SUCCESS;
}

void QueuePairMgmt::FreeQueuePairResources(ULONG index)
{
    ReceiveData* rx = GetRxQueue(index);
    TxQ* tx = GetTxQueue(index);
    if (QEL_CHECK(rx != NULL && tx != NULL)) {
        FreeQueueResources(rx, tx);
    }
}

void QueuePairMgmt::FreeQueueResources(ReceiveData* rx, TxQ* tx)
{
    // A pair given back is Free while it may still hold its rings: the rings
    // themselves say what is to be freed.
    if (rx != NULL &&
        (rx->m_queueState >= QueueState::ResourceAllocated || rx->IsRingAllocated() || rx->m_packets.IsAllocated())) {
        rx->Free();
        rx->ClearResourceBlock();
        rx->m_queueState = QueueState::Free;
    }
    if (tx != NULL && (tx->m_queueState >= QueueState::ResourceAllocated || tx->m_ring.IsAllocated()) &&
        m_adapter->Transmit != NULL) {
        m_adapter->Transmit->FreeQueue(tx);
        tx->m_queueState = QueueState::Free;
    }
}

void QueuePairMgmt::ResetQueuePair(ULONG index)
{
    ReceiveData* rx = GetRxQueue(index);
    TxQ* tx = GetTxQueue(index);
    if (!QEL_CHECK(rx != NULL && tx != NULL)) {
        return;
    }
    rx->Configure();
    const ULONG frame = m_adapter->ProductGeneral != NULL ? m_adapter->ProductGeneral->MaxFrameSize() : 0;
    m_queuePairTable[index].maxPacketSize = static_cast<USHORT>(Smaller<ULONG>(frame, 0xFFFF));
    // The transmit queue takes its ring size and report-status interval
    // from the transmit keywords; it is ready for its rings.
    const TransmitConfiguration* transmit = m_adapter->TransmitConfiguration;
    if (transmit != NULL) {
        tx->m_descriptorCount = transmit->GetTransmitBuffers();
        tx->m_rsInterval = transmit->GetRsInterval();
    }
    tx->m_queueState = QueueState::Assigned;
    if (rx->m_nextInPair == tx) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL,
                           "queue pair %u: already linked", static_cast<unsigned>(index));
        return;
    }
    QEL_CHECK(rx->m_nextInPair == NULL);
    rx->m_nextInPair = tx;
    tx->m_nextInPair = NULL;
}

void QueuePairMgmt::ForgetSchedulerNodes()
{
    for (ULONG i = 0; i < m_numQueuePairs; ++i) {
        TxQ* tx = GetTxQueue(i);
        if (tx != NULL) {
            tx->m_schedulerNodeId = TxQ::kNoSchedulerNode;
        }
    }
}

void QueuePairMgmt::ApplyQueuePairParameters(ULONG index, ULONG suggestedReceiveBuffers)
{
    ResetQueuePair(index);
    ReceiveData* rx = GetRxQueue(index);
    TxQ* tx = GetTxQueue(index);
    if (rx == NULL || tx == NULL) {
        return;
    }
    const DeviceResourceContext* device = m_adapter->m_deviceResourceContext;
    if (device != NULL) {
        const DefinedValue<ULONG> vector = device->GetInterruptRanges().GetMsixTableEntry(InterruptPurposeQueues, 0);
        rx->m_queueVectorActive = vector;
        tx->m_queueVectorActive = vector;
    }
    const ReceiveConfiguration* receive = m_adapter->ReceiveConfiguration;
    if (suggestedReceiveBuffers >= kMinSuggestedReceiveBuffers &&
        suggestedReceiveBuffers <= kMaxSuggestedReceiveBuffers && receive != NULL &&
        receive->IsReceiveBuffersOverride()) {
        const bool split = m_adapter->HeaderSplitConfiguration != NULL &&
                           m_adapter->HeaderSplitConfiguration->GetHeaderDataSplit() != 0;
        rx->SetQueueSize(suggestedReceiveBuffers, split ? TRUE : FALSE);
    }
}

// ---- virtualisation mode

NTSTATUS QueuePairMgmt::SetPfVirtualizationMode(PfVirtMode mode)
{
    if (m_pfVirtualizationMode == mode) {
        return STATUS_SUCCESS;
    }
    if (!QEL_CHECK(m_pfVirtualizationMode == PfVirtMode::Unknown)) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "queue pairs: the function runs %s, %s refused",
                           m_pfVirtualizationMode == PfVirtMode::Vmq ? "VM queues" : "SR-IOV",
                           mode == PfVirtMode::Vmq ? "VM queues" : "SR-IOV");
        return STATUS_UNSUCCESSFUL;
    }
    m_pfVirtualizationMode = mode;
    return STATUS_SUCCESS;
}

void QueuePairMgmt::LeavePfVirtualizationMode(PfVirtMode mode)
{
    if (m_pfVirtualizationMode != mode || mode == PfVirtMode::Unknown) {
        return;
    }
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                       "queue pairs: the function leaves %s", mode == PfVirtMode::Vmq ? "VM queues" : "SR-IOV");
    m_pfVirtualizationMode = PfVirtMode::Unknown;
}

// ---- the data path's walks

ReceiveData* QueuePairMgmt::GetNextActiveRxQueue(const ReceiveData* previous)
{
    for (ULONG i = previous != NULL ? previous->m_queueIndex + 1 : 0; i < m_numQueuePairs; ++i) {
        ReceiveData* nextRxQ = m_rxQueues[i];
        if (!QEL_CHECK(nextRxQ && nextRxQ->m_queueState < QueueState::Max)) {
            continue;
        }
        if (nextRxQ->m_queueState == QueueState::Running) {
            return nextRxQ;
        }
    }
    return NULL;
}

TxQ* QueuePairMgmt::GetNextActiveTxQueue(const TxQ* previous)
{
    for (ULONG i = previous != NULL ? previous->m_queueIndex + 1 : 0; i < m_numQueuePairs; ++i) {
        TxQ* queue = m_txQueues[i];
        if (IsTxQueueActive(queue)) {
            return queue;
        }
    }
    return NULL;
}

bool QueuePairMgmt::IsTxQueueActive(const TxQ* queue) const
{
    if (queue == NULL || queue->m_queueState != QueueState::Running || queue->m_owningVsi == NULL) {
        return false;
    }
    const VirtualStationInterfaceData* vsi = queue->m_owningVsi;
    const VsiType type = vsi->GetType();
    return vsi->GetVsiState() >= VsiState::Allocated && (type == VsiType::Main || type == VsiType::VPort);
}

// ---- accessors

USHORT QueuePairMgmt::GetHardwareQueueIndex(ULONG index) const
{
    const QueuePairRecord* r = GetQueuePairRecord(index);
    return r != NULL ? r->hwIndex : 0;
}

UCHAR QueuePairMgmt::GetQueueTrafficClass(ULONG index) const
{
    const QueuePairRecord* r = GetQueuePairRecord(index);
    return r != NULL ? r->trafficClass : 0;
}

bool QueuePairMgmt::IsQueueUsable(ULONG index) const
{
    const QueuePairRecord* r = GetQueuePairRecord(index);
    return r != NULL && r->usable != 0;
}

void QueuePairMgmt::SetQueueTrafficClass(ULONG index, UCHAR trafficClass)
{
    QueuePairRecord* r = GetQueuePairRecord(index);
    if (QEL_CHECK(r != NULL)) {
        r->trafficClass = trafficClass;
        r->usable = 1;
    }
}
