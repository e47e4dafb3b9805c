#include "ReceiveDescriptors.h"

#include "AdapterConfiguration.h"
#include "AdapterContext.h"
#include "DeviceResourceContext.h"
#include "EtwProvider.h"
#include "OsalMemory.h"
#include "ReceiveData.h"
#include "ReceiveSideScalingConfiguration.h"
#include "Trace.h"
#include "VmqConfiguration.h"

ULONG ReceiveDescriptors::GetHardwareDescriptorCount() const
{
    if (m_descriptorCount == 0) {
        return 0;
    }
    const ULONG count = (m_tail.index + m_descriptorCount - m_clean.index % m_descriptorCount) % m_descriptorCount;
    QEL_CHECK(count <= m_descriptorCount);
    return count;
}

void ReceiveDescriptors::ResetPositions()
{
    m_tail.size = m_descriptorCount;
    m_tail.index = 0;
    m_clean.size = m_descriptorCount;
    m_clean.index = 0;
}

NDIS_STATUS ReceiveDescriptors::AllocateRingMemory(ReceiveData* queue)
{
    AdapterContext* adapter = queue->GetAdapter();
    const ULONG length = m_descriptorBytes * m_descriptorCount + kRingAlignment;
    SharedMemoryRequest request;
    RtlZeroMemory(&request, sizeof(request));
    request.queueId = queue->GetMemoryQueueId();
    request.length = length;
    request.kind = SharedMemoryRequest::KindDefault;
    request.queueSpecific = adapter->VmqConfiguration != NULL && adapter->VmqConfiguration->IsVmqActiveLegacy();
    request.split = queue->IsHeaderDataSplitEnabled();
    request.scatterGather = 0;
    request.numaNode = adapter->RssConfiguration != NULL ? adapter->RssConfiguration->GetNumaNodeId() : 0;
    request.vPortId = queue->GetMemoryVPortId();
    const NTSTATUS status = OsalAllocateSharedMemory(adapter->m_miniportAdapterHandle, &request, &queue->m_ring);
    if (status != STATUS_SUCCESS) {
        queue->m_ring.Clear();
        return status == NDIS_STATUS_RESOURCES ? NDIS_STATUS_RESOURCES : status;
    }
    RtlZeroMemory(queue->m_ring.GetVirtualAddress(), length);
    queue->m_ringCursor.CopyFrom(&queue->m_ring);
    const ULONG64 physical = queue->m_ring.GetPhysicalAddress();
    const ULONG64 aligned = (physical + kRingAlignment - 1) & ~static_cast<ULONG64>(kRingAlignment - 1);
    queue->m_ringCursor.m_physicalAddress = aligned;
    queue->m_ringCursor.m_virtualAddress =
        static_cast<PUCHAR>(queue->m_ring.GetVirtualAddress()) + (aligned - physical);
    m_ring = static_cast<PUCHAR>(queue->m_ringCursor.m_virtualAddress);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ReceiveDescriptors::AllocateRing(ReceiveData* queue)
{
    AdapterContext* adapter = queue->GetAdapter();
    NDIS_STATUS status = NDIS_STATUS_RESOURCES;
    const ULONG requested = m_descriptorCount;
    while (m_descriptorCount >= kMinRingSize) {
        status = AllocateRingMemory(queue);
        if (status == NDIS_STATUS_SUCCESS) {
            break;
        }
        KORVU_TRACE_TAGGED(adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "receive queue %u: no ring memory for %u descriptors (0x%08X)", queue->m_queueIndex,
                           m_descriptorCount, static_cast<ULONG>(status));
        m_descriptorCount /= 2;
    }
    if (status == NDIS_STATUS_SUCCESS) {
        queue->m_packetConfig.SetCurrentAdaptiveSize(m_descriptorCount);
        ResetPositions();
    } else {
        KORVU_TRACE_TAGGED(adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "receive queue %u: no ring of %u descriptors or fewer", queue->m_queueIndex, requested);
        m_descriptorCount = 0;
        ResetPositions();
        status = NDIS_STATUS_RESOURCES;
    }
    if (EtwProviderEventEnabled(kEtwEventReceiveNumRxDescriptors)) {
        const BOOLEAN etw = adapter->AdapterConfiguration != NULL && adapter->AdapterConfiguration->IsEtwEnabled();
        const ULONG64 ordinal =
            adapter->m_deviceResourceContext != NULL ? adapter->m_deviceResourceContext->GetDeviceOrdinal() : 0;
        EtwWriteAdapterValueEvent(kEtwEventReceiveNumRxDescriptors, EtwAdapterIndex(etw, ordinal), m_descriptorCount);
    }
    return status;
}

void ReceiveDescriptors::FreeRing(ReceiveData* queue)
{
    if (queue->m_ring.IsAllocated()) {
        OsalFreeSharedMemory(queue->GetAdapter()->m_miniportAdapterHandle, &queue->m_ring);
    }
    queue->m_ring.Clear();
    m_ring = NULL;
}
