// The product's transmit descriptors. Not in the driver yet: a stand-in that
// writes nothing and refuses every packet (NDIS_STATUS_FAILURE).
#include "TransmitQel.h"

#include "AdapterContext.h"

NDIS_STATUS TransmitQel::WriteDescriptors(TxSendContext* sendContext)
{
    m_adapter->TraceStandIn("TransmitQel::BuildDataDescriptors");
    return NDIS_STATUS_FAILURE;
}

BOOLEAN TransmitQel::CheckCoalescing(PNET_BUFFER netBuffer, struct _SCATTER_GATHER_LIST* sgList) { return FALSE; }

NDIS_STATUS TransmitQel::SendNetBuffer(PNET_BUFFER netBuffer, TxQ* txQ)
{
    m_adapter->TraceStandIn("TransmitQel::Send");
    return NDIS_STATUS_FAILURE;
}
