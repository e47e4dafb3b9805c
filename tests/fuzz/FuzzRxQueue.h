// What the receive fuzz targets share: lists for the packets of a queue
// built without them, and a list given back to the target's own queue as
// single buffers, as the return handler gives it to the queue it belongs to
// (that handler finds a queue by its index among the adapter's queue pairs,
// and a target's queue is none of them).
#pragma once

#include <ndis.h>

#include "Receive.h"
#include "ReceiveData.h"

namespace fuzzsupport {

struct RxReturnSteps : Receive {
    using Receive::ReturnOneNetBufferList;
    using Receive::SplitPacketChain;
};

// Packets built before their queue makes lists get one of `pool` (made on
// first use); FALSE when a pool or list could not be had.
inline bool GiveListsToPackets(AdapterContext* adapter, ReceiveData* rx, NDIS_HANDLE* pool)
{
    NET_BUFFER_LIST_POOL_PARAMETERS params{};
    params.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    params.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    params.Header.Size = NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    params.fAllocateNetBuffer = TRUE;
    params.PoolTag = 0x7A7A7546;  // "Fuzz"
    for (RxPacket* p = rx->m_packetFreeList.PeekFront(); p != nullptr; p = p->Link) {
        if (p->NetBufferList != nullptr) continue;
        if (*pool == nullptr) *pool = NdisAllocateNetBufferListPool(adapter->m_miniportAdapterHandle, &params);
        if (*pool == nullptr) return false;
        p->NetBufferList = NdisAllocateNetBufferAndNetBufferList(*pool, 0, 0, p->Buffer->NdisMdl.Mdl, 0, 0);
        if (p->NetBufferList == nullptr) return false;
        NET_BUFFER_LIST_MINIPORT_RESERVED(p->NetBufferList)[0] = p;
    }
    return true;
}

// The list back to `rx` as single buffers; FALSE when its packet was not
// NDIS's to give back.
inline bool ReturnToQueue(AdapterContext* adapter, ReceiveData* rx, PNET_BUFFER_LIST nbl)
{
    RxPacket* packet = (adapter->Receive->*(&RxReturnSteps::ReturnOneNetBufferList))(nbl);
    if (packet == nullptr) return false;
    GenericQueue<RxPacket> singles(adapter);
    (adapter->Receive->*(&RxReturnSteps::SplitPacketChain))(packet, &singles);
    for (RxPacket* p = singles.PopFront(); p != nullptr; p = singles.PopFront()) {
        p->Link = nullptr;
        rx->ReturnPacket(p, ReceiveData::kReturnAtDispatch);
    }
    return true;
}

}  // namespace fuzzsupport
