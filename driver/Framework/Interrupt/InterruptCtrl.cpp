#include "InterruptCtrl.h"

#include <new>

#include "AdapterContext.h"
#include "DataCenterBridging.h"
#include "DeviceResourceContext.h"
#include "Interrupt.h"
#include "InterruptQueueMap.h"
#include "OsalMemory.h"
#include "QueueData.h"
#include "QueuePairMgmt.h"
#include "ReceiveData.h"
#include "ReceiveSideScalingConfiguration.h"
#include "Trace.h"

namespace {

constexpr ULONG kQueuePurpose = 2;
constexpr ULONG kTrafficClasses = 8;

}  // namespace

InterruptCtrl::InterruptCtrl()
    : m_interruptEnabled(FALSE),
      m_enableEiam(),
      m_numInterruptVectors(0),
      m_numLineDcbVectors(0),
      m_pendingLineDpcs(0),
      m_latchedCauses(0),
      m_otherCauseEnableMask(0),
      m_msixAffinityManagement(),
      m_adaptiveModeration(),
      m_vectorLocks(NULL),
      m_vectorStates(NULL),
      m_vectorStateCount(0),
      m_adapter(NULL),
      m_transmitSideScalingInUse(FALSE)
{
}

ULONG InterruptCtrl::PlannedMessages() const
{
    const DeviceResourceContext* device = m_adapter != NULL ? m_adapter->m_deviceResourceContext : NULL;
    const ULONG planned = device != NULL ? device->GetInterruptRanges().GetTotalMsixMessages() : 0;
    return planned != 0 ? planned : 1;
}

BOOLEAN InterruptCtrl::AllocateVectorStates()
{
    if (m_vectorStates != NULL) {
        return TRUE;
    }
    const ULONG count = PlannedMessages();
    m_vectorStates = static_cast<PULONG>(
        OsalAllocatePool(static_cast<SIZE_T>(count) * sizeof(ULONG), kVectorStateTag, NormalPoolPriority,
                         NonPagedPoolNx));
    if (m_vectorStates == NULL) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "no memory for the enable states of %u vectors", count);
        return FALSE;
    }
    m_vectorStateCount = count;
    return TRUE;
}

BOOLEAN InterruptCtrl::AllocateVectorLocks()
{
    if (m_vectorLocks != NULL) {
        return TRUE;
    }
    const ULONG count = PlannedMessages();
    const SIZE_T size = FIELD_OFFSET(VectorLocks, locks) + static_cast<SIZE_T>(count) * sizeof(SpinLock);
    auto* block = static_cast<VectorLocks*>(OsalAllocatePool(size, kVectorLockTag, NormalPoolPriority,
                                                             NonPagedPoolNx));
    if (block == NULL) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "no memory for the locks of %u vectors", count);
        return FALSE;
    }
    block->count = count;
    for (ULONG i = 0; i < count; ++i) {
        ::new (&block->locks[i]) SpinLock();
    }
    m_vectorLocks = block;
    return TRUE;
}

void InterruptCtrl::FreeVectorStates()
{
    OsalFreePool(m_vectorStates);
    m_vectorStates = NULL;
    m_vectorStateCount = 0;
}

void InterruptCtrl::FreeVectorLocks()
{
    if (m_vectorLocks == NULL) {
        return;
    }
    for (ULONG64 i = 0; i < m_vectorLocks->count; ++i) {
        m_vectorLocks->locks[i].~SpinLock();
    }
    OsalFreePool(m_vectorLocks);
    m_vectorLocks = NULL;
}

SpinLock* InterruptCtrl::GetVectorLock(ULONG vectorIndex)
{
    if (m_vectorLocks == NULL) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "no vector locks (vector %u)", vectorIndex);
        return NULL;
    }
    if (m_numInterruptVectors == 1) {
        return &m_vectorLocks->locks[0];
    }
    if (!QEL_CHECK(vectorIndex < m_vectorLocks->count)) {
        return NULL;
    }
    return &m_vectorLocks->locks[vectorIndex];
}

PULONG InterruptCtrl::GetVectorState(ULONG vectorIndex)
{
    if (m_vectorStates == NULL || vectorIndex >= m_vectorStateCount) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "no enable state for vector %u (%u planned)", vectorIndex, m_vectorStateCount);
        return NULL;
    }
    return &m_vectorStates[vectorIndex];
}

InterruptQueueMap* InterruptCtrl::GetQueueMap(ULONG vectorIndex)
{
    DeviceResourceContext* device = m_adapter != NULL ? m_adapter->m_deviceResourceContext : NULL;
    if (device == NULL) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "no device record (vector %u)", vectorIndex);
        return NULL;
    }
    InterruptQueueMap* map = device->GetQueueMap(vectorIndex);
    if (map != NULL && map->GetVectorIndex() != vectorIndex) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "vector %u: its queue map is numbered %u", vectorIndex,
                  map->GetVectorIndex());
    }
    return map;
}

ULONG InterruptCtrl::GetFirstTableEntry(ULONG purpose) const
{
    const DeviceResourceContext* device = m_adapter != NULL ? m_adapter->m_deviceResourceContext : NULL;
    return device != NULL ? device->GetInterruptRanges().GetFirstTableEntry(purpose) : 0;
}

void InterruptCtrl::TraceAllQueueMaps()
{
    DeviceResourceContext* device = m_adapter != NULL ? m_adapter->m_deviceResourceContext : NULL;
    const ULONG maps = device != NULL ? device->GetQueueMapCount() : 0;
    for (ULONG v = 0; v < maps; ++v) {
        InterruptQueueMap* map = device->GetQueueMap(v);
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                           "vector %u: %u queues", v, map->GetNumQsActive());
        map->TraceQueues(TRACE_LEVEL_INFORMATION);
    }
}

ULONG InterruptCtrl::FindQueueEntry(ULONG type, ULONG index)
{
    DeviceResourceContext* device = m_adapter != NULL ? m_adapter->m_deviceResourceContext : NULL;
    const ULONG maps = device != NULL ? device->GetQueueMapCount() : 0;
    ULONG found = 0;
    for (ULONG v = 0; v < maps; ++v) {
        InterruptQueueMap* map = device->GetQueueMap(v);
        if (map->FindQueue(type, index) == NULL) {
            continue;
        }
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "queue %u (type %u) is on vector %u", index, type, v);
        found++;
    }
    return found;
}

RdmaVectorUsage* InterruptCtrl::GetRdmaUsage(ULONG tableEntry)
{
    InterruptQueueMap* map = GetQueueMap(tableEntry);
    return map != NULL ? map->GetRdmaUsage() : NULL;
}

// ---------------------------------------------------------------- queue pairs and their vectors

void InterruptCtrl::AssignQueuesToVectors()
{
    AdapterContext* a = m_adapter;
    QueuePairMgmt* pairs = a != NULL ? a->QueuePairMgmt : NULL;
    DeviceResourceContext* device = a != NULL ? a->m_deviceResourceContext : NULL;
    if (pairs == NULL || device == NULL || a->Interrupt == NULL) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "queue-to-vector assignment: no queue pairs, device record or interrupt");
        return;
    }
    const InterruptRanges& ranges = device->GetInterruptRanges();
    const BOOLEAN dcb = a->Dcb != NULL && a->Dcb->IsDcbEnabled();
    const BOOLEAN rss = a->RssConfiguration != NULL && a->RssConfiguration->IsRssEnabled();
    const ULONG total = pairs->GetNumQueuePairs();
    const ULONG base = pairs->GetRssQueues();
    const ULONG perClass = pairs->GetQueuesPerExtraTc();
    // The queue entries that have a message: a grant below the plan leaves
    // the others without one, and a pair there would never be served.
    const ULONG servedEntries = ServedQueueEntries(0, NULL);
    if (m_numInterruptVectors > 1 && servedEntries == 0) {
        KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                           "no queue entry has a message: queue pairs assigned by the plan");
    }
    ULONG attached = 0;
    for (ULONG tc = 0; tc < kTrafficClasses; ++tc) {
        if (tc > 0 && !dcb) {
            break;
        }
        const ULONG count = tc == 0 ? base : perClass;
        for (ULONG j = 0; j < count; ++j) {
            const ULONG index = tc == 0 ? j : base + (tc - 1) * perClass + j;
            ReceiveData* rx = index < total ? pairs->GetRxQueue(index) : NULL;
            if (rx == NULL) {
                continue;
            }
            ULONG vector;
            if (m_numInterruptVectors > 1) {
                DefinedValue<ULONG> served;
                ServedQueueEntries(servedEntries != 0 ? j % servedEntries : 0, &served);
                vector = served.Defined() ? served.Value() : ranges.GetQueueTableEntry(kQueuePurpose, j);
            } else {
                vector = rss ? j : 0;
            }
            SpinLock* vLock = GetVectorLock(vector);
            if (vLock == NULL) {
                continue;
            }
            vLock->Acquire();
            a->Interrupt->AttachQueuePairToVector(rx, DefinedValue<ULONG>(vector));
            vLock->Release();
            attached++;
        }
    }
    KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_INIT,
                       "%u queue pairs assigned to vectors (%u vectors, DCB %s, RSS %s)", attached,
                       m_numInterruptVectors, dcb ? "on" : "off", rss ? "on" : "off");
    TraceQueueVectors(TRUE);
}

ULONG InterruptCtrl::ServedQueueEntries(ULONG n, DefinedValue<ULONG>* nth) const
{
    const DeviceResourceContext* device = m_adapter != NULL ? m_adapter->m_deviceResourceContext : NULL;
    if (nth != NULL) {
        nth->Undefine();
    }
    if (device == NULL) {
        return 0;
    }
    const InterruptRanges& ranges = device->GetInterruptRanges();
    const ULONG first = ranges.GetFirstTableEntry(kQueuePurpose);
    const ULONG count = ranges.GetTableEntryCount(kQueuePurpose);
    ULONG served = 0;
    for (ULONG e = first; e - first < count && e < m_msixAffinityManagement.GetTableEntryCount(); ++e) {
        if (!m_msixAffinityManagement.GetMessageOfTableEntry(DefinedValue<ULONG>(e)).Defined()) {
            continue;
        }
        if (served++ == n && nth != NULL) {
            *nth = DefinedValue<ULONG>(e);
        }
    }
    return served;
}

DefinedValue<ULONG> InterruptCtrl::FindVectorOfQueuePair(const QueueData* pair)
{
    DeviceResourceContext* device = m_adapter != NULL ? m_adapter->m_deviceResourceContext : NULL;
    if (pair == NULL || device == NULL) {
        return DefinedValue<ULONG>();
    }
    const ULONG maps = device->GetQueueMapCount();
    for (ULONG v = 0; v < maps; ++v) {
        if (device->GetQueueMap(v)->FindQueue(pair->m_queueType, pair->m_queueIndex) != NULL) {
            return DefinedValue<ULONG>(v);
        }
    }
    return DefinedValue<ULONG>();
}

DefinedValue<ULONG> InterruptCtrl::GetVectorOfQueuePair(const QueueData* pair, BOOLEAN report)
{
    const DefinedValue<ULONG> vector = FindVectorOfQueuePair(pair);
    if (vector.Defined()) {
        return vector;
    }
    if (report) {
        QEL_CHECK(vector.Defined());
    }
    return DefinedValue<ULONG>(GetFirstTableEntry(kQueuePurpose));
}

DefinedValue<ULONG> InterruptCtrl::FindFreeQueueVector(const QueueData* pair)
{
    DeviceResourceContext* device = m_adapter != NULL ? m_adapter->m_deviceResourceContext : NULL;
    if (device == NULL) {
        return DefinedValue<ULONG>();
    }
    const ULONG maps = device->GetQueueMapCount();
    const ULONG entries = m_msixAffinityManagement.GetTableEntryCount();
    for (ULONG v = 0; v < maps && v < entries; ++v) {
        if (m_msixAffinityManagement.GetTableEntryType(DefinedValue<ULONG>(v)) != InterruptMappingType::Queues) {
            continue;
        }
        if (device->GetQueueMap(v)->IsExclusiveTo(pair)) {
            return DefinedValue<ULONG>(v);
        }
    }
    return DefinedValue<ULONG>();
}

void InterruptCtrl::TraceQueueVectors(BOOLEAN withQueues)
{
    DeviceResourceContext* device = m_adapter != NULL ? m_adapter->m_deviceResourceContext : NULL;
    if (device == NULL) {
        return;
    }
    const ULONG maps = device->GetQueueMapCount();
    const ULONG entries = m_msixAffinityManagement.GetTableEntryCount();
    for (ULONG v = 0; v < maps && v < entries; ++v) {
        const DefinedValue<ULONG> entry(v);
        if (m_msixAffinityManagement.GetTableEntryType(entry) != InterruptMappingType::Queues) {
            continue;
        }
        const DefinedValue<ULONG> message = m_msixAffinityManagement.GetMessageOfTableEntry(entry);
        const CpuNumber cpu = message.Defined() ? m_msixAffinityManagement.MessageIdToCpu(message) : CpuNumber();
        InterruptQueueMap* map = device->GetQueueMap(v);
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                           "queue vector %u: message %d, processor %d:%d, %u queues", v,
                           message.Defined() ? static_cast<int>(message.Value()) : -1,
                           cpu.Defined() ? static_cast<int>(cpu.Group()) : -1,
                           cpu.Defined() ? static_cast<int>(cpu.Number()) : -1, map->GetNumQsActive());
        if (withQueues) {
            map->TraceQueues(TRACE_LEVEL_INFORMATION);
        }
    }
}

ULONG InterruptCtrl::DetachAllQueues()
{
    DeviceResourceContext* device = m_adapter != NULL ? m_adapter->m_deviceResourceContext : NULL;
    const ULONG maps = device != NULL ? device->GetQueueMapCount() : 0;
    ULONG detached = 0;
    for (ULONG v = 0; v < maps; ++v) {
        InterruptQueueMap* map = device->GetQueueMap(v);
        SpinLock* vLock = GetVectorLock(v < GetPlannedMessageCount() ? v : 0);
        if (vLock != NULL) {
            vLock->Acquire();
        }
        USHORT bound = map->GetNumQsActive();
        while (map->GetFirstQueue() != NULL && bound-- > 0) {
            QueueData* q = map->GetFirstQueue();
            map->RemoveQueue(q);
            q->m_queueVectorActive.Undefine();
            detached++;
        }
        map->m_abortQueueWalk = TRUE;
        if (vLock != NULL) {
            vLock->Release();
        }
    }
    if (detached != 0 && m_adapter != NULL) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                           "%u queues taken off their vectors", detached);
    }
    return detached;
}
