#include "VirtualStationInterfaceQueuesQel.h"

#include "AdapterContext.h"
#include "QueuePairMgmt.h"

BOOLEAN VirtualStationInterfaceQueuesQel::IsQueueUsable(ULONG queueIndex)
{
    return m_adapter != NULL && m_adapter->QueuePairMgmt != NULL && m_adapter->QueuePairMgmt->IsQueueUsable(queueIndex)
               ? TRUE
               : FALSE;
}
