#include "ReceiveNetBufferList.h"

#include "AdapterContext.h"
#include "KorvuMessages.h"
#include "Message.h"
#include "ReceiveData.h"
#include "Trace.h"

NDIS_STATUS ReceiveNetBufferList::CreatePool(ReceiveData* queue)
{
    AdapterContext* adapter = queue != NULL ? queue->m_adapter : NULL;
    if (adapter == NULL) {
        return NDIS_STATUS_RESOURCES;
    }
    m_miniportHandle = adapter->m_miniportAdapterHandle;

    NET_BUFFER_LIST_POOL_PARAMETERS parameters;
    RtlZeroMemory(&parameters, sizeof(parameters));
    parameters.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    parameters.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    parameters.Header.Size = NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    parameters.ProtocolId = NDIS_PROTOCOL_ID_DEFAULT;
    parameters.fAllocateNetBuffer = TRUE;
    parameters.ContextSize = 0;
    parameters.PoolTag = kPoolTag;
    parameters.DataSize = 0;
    m_pool = NdisAllocateNetBufferListPool(m_miniportHandle, &parameters);
    if (m_pool == NULL) {
        KORVU_TRACE_TAGGED(adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "receive queue %u: no net buffer list pool", queue->m_queueIndex);
        if (adapter->Message != NULL) {
            adapter->Message->LogEvent(static_cast<ULONG>(EVENT_RESOURCE_POOL_FAILED));
        }
        return NDIS_STATUS_RESOURCES;
    }
    return NDIS_STATUS_SUCCESS;
}

void ReceiveNetBufferList::FreePool()
{
    if (m_pool != NULL) {
        NdisFreeNetBufferListPool(m_pool);
        m_pool = NULL;
    }
}

NDIS_STATUS ReceiveNetBufferList::AllocateNbl(PMDL dataMdl, PNET_BUFFER_LIST* nbl)
{
    if (nbl == NULL) {
        return NDIS_STATUS_RESOURCES;
    }
    *nbl = m_pool != NULL ? NdisAllocateNetBufferAndNetBufferList(m_pool, 0, 0, dataMdl, 0, 0) : NULL;
    return *nbl != NULL ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
}

void ReceiveNetBufferList::FreeNbl(PNET_BUFFER_LIST nbl)
{
    if (nbl != NULL) {
        NdisFreeNetBufferList(nbl);
    }
}

void ReceiveNetBufferList::DescribeSharedMemory(PNET_BUFFER_LIST nbl, PNET_BUFFER_SHARED_MEMORY dataSharedMem,
                                                NDIS_HANDLE dataSharedMemoryHandle, ULONG dataOffset, ULONG bufferSize,
                                                PNET_BUFFER_SHARED_MEMORY headerSharedMem)
{
    QEL_CHECK(dataSharedMem != NULL);
    if (nbl == NULL || dataSharedMem == NULL || NET_BUFFER_LIST_FIRST_NB(nbl) == NULL) {
        return;
    }
    dataSharedMem->NextSharedMemorySegment = NULL;
    dataSharedMem->SharedMemoryFlags = 0;
    dataSharedMem->SharedMemoryHandle = dataSharedMemoryHandle;
    dataSharedMem->SharedMemoryOffset = dataOffset;
    dataSharedMem->SharedMemoryLength = bufferSize;
    PNET_BUFFER_SHARED_MEMORY first = dataSharedMem;
    if (headerSharedMem != NULL) {
        headerSharedMem->NextSharedMemorySegment = dataSharedMem;
        first = headerSharedMem;
    }
    NET_BUFFER_LIST_FIRST_NB(nbl)->SharedMemoryInfo = first;
}
