#include "MsixAffinityMgmt.h"

#include "OsalMemory.h"

void MsixAffinityMgmt::FreeTables()
{
    OsalFreePool(m_processorTable);
    OsalFreePool(m_messageTable);
    m_processorTable = NULL;
    m_messageTable = NULL;
    m_processorCount = 0;
    m_messageCount = 0;
}
