#include "InterruptCtrl.h"

#include <new>

#include "AdapterContext.h"
#include "DeviceResourceContext.h"
#include "InterruptQueueMap.h"
#include "OsalMemory.h"
#include "QueueData.h"
#include "Trace.h"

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
