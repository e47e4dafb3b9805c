#include "Transmit.h"

#include <ndis/ndis_adapter.h>

#include "AdapterContext.h"
#include "OsalMemory.h"
#include "Trace.h"
#include "TxQ.h"

NTSTATUS Transmit::AllocateRing(TxQ* queue)
{
    if (!QEL_CHECK(queue != NULL && m_adapter != NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (queue->m_ring.IsAllocated()) {
        return STATUS_SUCCESS;
    }
    queue->m_descriptorCount = kDefaultTransmitDescriptors;
    const NTSTATUS status = OsalAllocateSharedMemoryBlock(m_adapter->m_miniportAdapterHandle, &queue->m_ring,
                                                          queue->m_descriptorCount * TxQ::kDescriptorBytes, 0);
    if (!NT_SUCCESS(status)) {
        queue->m_ring.Clear();
        return status;
    }
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL,
                       "transmit queue %u: ring of %u descriptors (pending lists and software packets not in the "
                       "driver yet)",
                       queue->m_queueIndex, queue->m_descriptorCount);
    return STATUS_SUCCESS;
}

void Transmit::FreeRing(TxQ* queue)
{
    if (queue == NULL) {
        return;
    }
    if (queue->m_ring.IsAllocated() && m_adapter != NULL) {
        OsalFreeSharedMemory(m_adapter->m_miniportAdapterHandle, &queue->m_ring);
    }
    queue->m_ring.Clear();
    queue->m_queueState = QueueState::Free;
}

NTSTATUS Transmit::MarkStarted(TxQ* queue)
{
    if (!QEL_CHECK(queue != NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    queue->m_queueState = QueueState::Started;
    return STATUS_SUCCESS;
}

void Transmit::MarkStopped(TxQ* queue)
{
    if (queue != NULL) {
        queue->m_queueState = QueueState::Stopped;
    }
}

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
