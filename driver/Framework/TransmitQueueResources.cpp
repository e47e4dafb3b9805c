// The transmit queues' resources, start, stop, flush and counts.
//
// Of the queue's resources only the descriptor ring is made here yet (a
// stand-in, traced as such); software packets, the pending queue and the
// coalesce chunks, the stop's waits and the flush come with the queue
// resources' own code.
#include "Transmit.h"

#include "AdapterContext.h"
#include "OsalMemory.h"
#include "Trace.h"
#include "TxQ.h"

NTSTATUS Transmit::AllocateQueueResources(TxQ* queue) { return AllocateRing(queue); }

void Transmit::FreeQueueResources(TxQ* queue) { FreeRing(queue); }

NTSTATUS Transmit::StartTxQueue(TxQ* queue, ULONG flags, PVOID context) { return MarkStarted(queue); }

void Transmit::StopTxQueue(TxQ* queue) { MarkStopped(queue); }

void Transmit::FlushVsiQueues(VirtualStationInterfaceData* vsi, BOOLEAN restart) {}

BOOLEAN Transmit::IsNewestDescriptorDone(TxQ* queue) { return FALSE; }

NDIS_STATUS Transmit::AllocateDescriptorRing(TxQ* txQ) { return AllocateRing(txQ); }

NDIS_STATUS Transmit::AllocateSwPackets(TxQ* txQ)
{
    m_adapter->TraceStandIn("Transmit::AllocateSwPackets");
    return NDIS_STATUS_RESOURCES;
}

NDIS_STATUS Transmit::AllocateCoalesceBuffers(TxQ* txQ)
{
    m_adapter->TraceStandIn("Transmit::AllocateCoalesceBuffers");
    return NDIS_STATUS_RESOURCES;
}

void Transmit::ResetSwPackets(TxQ* txQ) {}

NDIS_STATUS Transmit::CoalesceNetBuffer(PNET_BUFFER netBuffer, TxQ* txQ)
{
    m_adapter->TraceStandIn("Transmit::CoalesceNetBuffer");
    return NDIS_STATUS_RESOURCES;
}

void Transmit::FreeCoalescedSgList(struct _SCATTER_GATHER_LIST* sgList, TxQ* txQ)
{
    m_adapter->TraceStandIn("Transmit::FreeCoalescedSgList");
}

void Transmit::FlushQueue(TxQ* txQ, VirtualStationInterfaceData* vsi, BOOLEAN restart) {}

void Transmit::FlushQueueLocked(TxQ* txQ, BOOLEAN restart) {}

void Transmit::FlushPendingQueue(TxQ* txQ) {}

ULONG Transmit::CountCompletedNbls(LONG queueIndex) { return 0; }

ULONG Transmit::CountDescriptorsInUse(LONG queueIndex) { return 0; }

ULONG Transmit::CountPendingNbs(LONG queueIndex) { return 0; }

ULONG Transmit::GetTotalDescriptorCount() { return 0; }

NTSTATUS Transmit::AllocateRing(TxQ* queue)
{
    if (!QEL_CHECK(queue != NULL && m_adapter != NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (queue->m_ring.IsAllocated()) {
        return STATUS_SUCCESS;
    }
    if (queue->m_descriptorCount == 0) {
        queue->m_descriptorCount = kDefaultTransmitDescriptors;
    }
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
