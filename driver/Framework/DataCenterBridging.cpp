/*
 * Answers priority and traffic-class questions from the DCB state; the class count goes through
 * the virtual bitmap, so a product override decides it.
 */
#include "DataCenterBridging.h"

DataCenterBridging::DataCenterBridging(AdapterContext* adapter, ProductCapabilitiesQel* capabilities)
    : m_adapter(adapter),
      m_capabilities(capabilities),
      m_reconfigurationInProgress(FALSE),
      m_trafficTagged(FALSE),
      m_restartPending(FALSE),
      m_pfcEnabledMask(0),
      m_priorityToTc{}
{
}

BOOLEAN DataCenterBridging::IsPfcEnabledForPriority(ULONG priority, ULONG trafficClass) const
{
    // Bounds both the shift and the table index below.
    if (priority >= kMaxUserPriorities) {
        return FALSE;
    }
    return (m_pfcEnabledMask & (1u << priority)) != 0 && m_priorityToTc[priority] == trafficClass ? TRUE : FALSE;
}

UCHAR DataCenterBridging::GetNumEnabledTcs()
{
    UCHAR bitmap = GetEnabledTcBitmap();
    UCHAR count = 0;
    // Each pass clears the lowest set bit: 0x0B becomes 0x0A, 0x08, then 0, counting 3.
    for (; bitmap != 0; bitmap = static_cast<UCHAR>(bitmap & (bitmap - 1))) {
        count++;
    }
    return count;
}
