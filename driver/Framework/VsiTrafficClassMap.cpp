#include "VsiTrafficClassMap.h"

#include "AdapterContext.h"
#include "DataCenterBridging.h"
#include "Trace.h"

namespace {

// The lowest set bit of a non-zero bitmap.
UCHAR LowestBit(UCHAR bitmap) { return static_cast<UCHAR>(bitmap & (0u - bitmap)); }

UCHAR IndexOfBit(UCHAR bit)
{
    UCHAR index = 0;
    while (index < 7 && (bit & (1u << index)) == 0) {
        index++;
    }
    return index;
}

}  // namespace

VsiTrafficClassMap::VsiTrafficClassMap(AdapterContext* adapter)
    : m_adapter(adapter),
      m_vsi(NULL),
      m_reconfigState(kReconfigIdle),
      m_tcCount(0),
      m_tcBitmap(0),
      m_firstTc(0),
      m_tcEnabled{},
      m_upTable{},
      m_staging{}
{
    for (ULONG p = 0; p < kNumUserPriorities; ++p) {
        m_priorityOrder[p] = static_cast<UCHAR>(p);
    }
}

void VsiTrafficClassMap::SetTcBitmap(UCHAR bitmap)
{
    if (bitmap == 0) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "Traffic-class map: empty bitmap ignored");
        return;
    }
    USHORT count = 0;
    for (UCHAR rest = bitmap; rest != 0; rest = static_cast<UCHAR>(rest & (rest - 1))) {
        count++;
    }
    m_tcBitmap = bitmap;
    m_tcCount = count;
    m_firstTc = IndexOfBit(LowestBit(bitmap));
}

void VsiTrafficClassMap::SetSingleTc(UCHAR bitmap)
{
    RtlZeroMemory(m_upTable, sizeof(m_upTable));
    if (bitmap == 0) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "Traffic-class map: no traffic class to take");
        return;
    }
    const UCHAR single = LowestBit(bitmap);
    SetTcBitmap(single);
    UCHAR table[kNumUserPriorities];
    for (ULONG p = 0; p < kNumUserPriorities; ++p) {
        table[p] = m_firstTc;
    }
    UpdateUpTable(table);
}

void VsiTrafficClassMap::UpdateUpTable(const UCHAR* table)
{
    if (table == NULL) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "Traffic-class map: no user-priority table");
        return;
    }
    if (!m_lock.TryAcquire(kLockTimeoutMs)) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "Traffic-class map: lock not obtained in %u ms, user-priority table unchanged",
                  kLockTimeoutMs);
        return;
    }
    RtlCopyMemory(m_staging, table, sizeof(m_staging));
    for (ULONG p = 0; p < kNumUserPriorities; ++p) {
        UCHAR tc = m_staging[m_priorityOrder[p] % kNumUserPriorities];
        // The table may come from the link partner's DCB exchange: a class
        // beyond the eight goes to the map's first class.
        if (tc >= kNumTrafficClasses) {
            QEL_TRACE(TRACE_LEVEL_WARNING, "Traffic-class map: priority %u to class %u taken as class %u", p,
                      static_cast<ULONG>(tc), static_cast<ULONG>(m_firstTc));
            tc = m_firstTc;
        }
        m_upTable[p] = tc;
    }
    m_lock.Release();
}

void VsiTrafficClassMap::SetUpTc(ULONG priority, ULONG trafficClass)
{
    if (priority >= kNumUserPriorities || trafficClass >= kNumTrafficClasses) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "Traffic-class map: priority %u to class %u ignored", priority, trafficClass);
        return;
    }
    if (!m_lock.TryAcquire(kLockTimeoutMs)) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "Traffic-class map: lock not obtained in %u ms, priority %u unchanged",
                  kLockTimeoutMs, priority);
        return;
    }
    m_upTable[priority] = static_cast<UCHAR>(trafficClass);
    m_lock.Release();
}

void VsiTrafficClassMap::SetTcEnableWords()
{
    for (ULONG tc = 0; tc < kNumTrafficClasses; ++tc) {
        m_tcEnabled[tc] = (m_tcBitmap & (1u << tc)) != 0 ? 1 : 0;
    }
}

void VsiTrafficClassMap::Clear()
{
    m_reconfigState = kReconfigIdle;
    m_tcCount = 0;
    m_tcBitmap = 0;
    m_firstTc = 0;
    RtlZeroMemory(m_tcEnabled, sizeof(m_tcEnabled));
    RtlZeroMemory(m_upTable, sizeof(m_upTable));
}

ULONG VsiTrafficClassMap::AdvanceReconfigState()
{
    const ULONG old = m_reconfigState;
    if (old == kReconfigPending) {
        m_reconfigState = kReconfigApplying;
    } else if (old == kReconfigRestarted) {
        m_reconfigState = kReconfigIdle;
    }
    return old;
}

UCHAR VsiTrafficClassMap::GetDcbEnabledTcBitmap() const
{
    return m_adapter != NULL && m_adapter->Dcb != NULL ? m_adapter->Dcb->GetEnabledTcBitmap() : static_cast<UCHAR>(0);
}
