#include "AdapterContext.h"
#include "Receive.h"

// Descriptor completion and packet preparation are not part of the driver
// yet: no descriptor is taken from the ring.
PNET_BUFFER_LIST Receive::GetNextPacket(ReceiveData* queue, BOOLEAN* ringDry)
{
    m_adapter->TraceStandIn("Receive::GetNextPacket");
    *ringDry = TRUE;
    return NULL;
}
