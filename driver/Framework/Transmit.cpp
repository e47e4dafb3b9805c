#include "Transmit.h"

#include <ndis/ndis_adapter.h>

#include "AdapterContext.h"

void Transmit::CompleteUnsent(PNET_BUFFER_LIST netBufferLists, ULONG sendFlags)
{
    if (netBufferLists == NULL) {
        return;
    }
    for (PNET_BUFFER_LIST nbl = netBufferLists; nbl != NULL; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
        NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_FAILURE;
    }
    const ULONG completeFlags =
        (sendFlags & NDIS_SEND_FLAGS_DISPATCH_LEVEL) != 0 ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0;
    NdisMSendNetBufferListsComplete(m_adapter->m_miniportAdapterHandle, netBufferLists, completeFlags);
}
