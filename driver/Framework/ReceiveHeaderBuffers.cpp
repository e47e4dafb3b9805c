#include "ReceiveHeaderBuffers.h"

#include "AdapterContext.h"
#include "HeaderDataSplitConfiguration.h"
#include "KorvuMessages.h"
#include "Message.h"
#include "ReceiveData.h"
#include "ReceiveSideScalingConfiguration.h"
#include "SharedMemoryRequest.h"
#include "Trace.h"
#include "VmqConfiguration.h"

BOOLEAN ReceiveHeaderBuffers::IsLegacyVmq() const
{
    return m_adapter != NULL && m_adapter->VmqConfiguration != NULL && m_adapter->VmqConfiguration->IsVmqActiveLegacy()
               ? TRUE
               : FALSE;
}

BOOLEAN ReceiveHeaderBuffers::IsVmqEnabled() const
{
    return m_adapter != NULL && m_adapter->VmqConfiguration != NULL && m_adapter->VmqConfiguration->IsVmqEnabled()
               ? TRUE
               : FALSE;
}

ULONG ReceiveHeaderBuffers::GetBufferSize() const
{
    if (IsLegacyVmq() && m_enabled) {
        return m_vmqHeaderSize;
    }
    const HeaderDataSplitConfiguration* split = m_adapter != NULL ? m_adapter->HeaderSplitConfiguration : NULL;
    return split != NULL && split->GetHeaderDataSplit() != 0 ? split->GetHeaderBufferSize() : 0;
}

ULONG ReceiveHeaderBuffers::GetHeaderAreaSize() const
{
    if (IsLegacyVmq()) {
        return m_enabled ? m_vmqHeaderSize : 0;
    }
    HeaderDataSplitConfiguration* split = m_adapter != NULL ? m_adapter->HeaderSplitConfiguration : NULL;
    return m_enabled && split != NULL ? split->GetMaxHeaderArea() : 0;
}

void ReceiveHeaderBuffers::LogEvent() const
{
    if (m_adapter != NULL && m_adapter->Message != NULL) {
        m_adapter->Message->LogEvent(static_cast<ULONG>(EVENT_RESOURCE_POOL_FAILED));
    }
}

void ReceiveHeaderBuffers::FreeArrays()
{
    if (m_physicalAddresses != NULL) {
        OsalFreePool(m_physicalAddresses);
        m_physicalAddresses = NULL;
    }
    if (m_mdls != NULL) {
        OsalFreePool(m_mdls);
        m_mdls = NULL;
    }
}

NDIS_STATUS ReceiveHeaderBuffers::Allocate(ReceiveData* queue)
{
    if (!QEL_CHECK(queue != NULL && m_adapter != NULL) || !QEL_CHECK(m_slots == 0)) {
        return NDIS_STATUS_FAILURE;
    }
    const ULONG count = m_bufferCount;
    const ULONG size = GetBufferSize();
    if (count == 0) {
        return NDIS_STATUS_SUCCESS;
    }
    if (size == 0 || size > kMaxBufferSize) {
        // The queue context describes header buffers of 64-byte units in 5
        // bits: a size it cannot hold would let the device write past a
        // slot into the next one.
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "receive queue %u: header buffers of %u bytes cannot be described (1 to %u)",
                           queue->m_queueIndex, size, kMaxBufferSize);
        LogEvent();
        return NDIS_STATUS_RESOURCES;
    }
    m_mdls = static_cast<PMDL*>(OsalAllocatePool(sizeof(PMDL) * count, kTag, NormalPoolPriority, NonPagedPoolNx));
    if (m_mdls == NULL) {
        LogEvent();
        return NDIS_STATUS_RESOURCES;
    }
    RtlZeroMemory(m_mdls, sizeof(PMDL) * count);
    m_physicalAddresses =
        static_cast<ULONG64*>(OsalAllocatePool(sizeof(ULONG64) * count, kTag, NormalPoolPriority, NonPagedPoolNx));
    if (m_physicalAddresses == NULL) {
        LogEvent();
        FreeArrays();
        return NDIS_STATUS_RESOURCES;
    }
    RtlZeroMemory(m_physicalAddresses, sizeof(ULONG64) * count);

    const BOOLEAN vmqSplit = IsVmqEnabled() && m_enabled ? TRUE : FALSE;
    HeaderDataSplitConfiguration* split = m_adapter->HeaderSplitConfiguration;
    if (!vmqSplit && split != NULL && split->CheckHeaderSize() != STATUS_SUCCESS) {
        // CheckHeaderSize logged the event.
        FreeArrays();
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG pad = split != NULL ? split->GetRegKeyBufferPad() : 0;
    SharedMemoryRequest request;
    RtlZeroMemory(&request, sizeof(request));
    request.queueId = queue->GetMemoryQueueId();
    request.length = pad + size * count + RECEIVE_BUFFER_ALIGN_SIZE;
    request.kind = SharedMemoryRequest::KindReceiveHeader;
    request.queueSpecific = IsLegacyVmq();
    request.split = m_enabled;
    request.scatterGather = 0;
    request.numaNode = m_adapter->RssConfiguration != NULL ? m_adapter->RssConfiguration->GetNumaNodeId() : 0;
    request.vPortId = queue->GetMemoryVPortId();
    if (OsalAllocateSharedMemory(m_adapter->m_miniportAdapterHandle, &request, &m_memory.UnalignedBuffers) !=
        STATUS_SUCCESS) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "receive queue %u: no header buffer memory (%u bytes)", queue->m_queueIndex, request.length);
        LogEvent();
        m_memory.UnalignedBuffers.Clear();
        FreeArrays();
        return NDIS_STATUS_RESOURCES;
    }
    m_memory.AlignedHBuffers.CopyFrom(&m_memory.UnalignedBuffers);
    const ULONG64 raw = m_memory.UnalignedBuffers.m_physicalAddress;
    ULONG64 aligned = (raw + RECEIVE_BUFFER_ALIGN_SIZE - 1) & ~static_cast<ULONG64>(RECEIVE_BUFFER_ALIGN_SIZE - 1);
    if (!vmqSplit) {
        aligned += pad;
    }
    const ULONG skip = static_cast<ULONG>(aligned - raw);
    m_memory.AlignedHBuffers.m_physicalAddress = aligned;
    m_memory.AlignedHBuffers.m_virtualAddress = static_cast<PUCHAR>(m_memory.UnalignedBuffers.m_virtualAddress) + skip;

    m_slotSize = size;
    for (ULONG i = 0; i < count; ++i) {
        PUCHAR va = static_cast<PUCHAR>(m_memory.AlignedHBuffers.m_virtualAddress) + static_cast<SIZE_T>(i) * size;
        PMDL mdl = NdisAllocateMdl(m_adapter->m_miniportAdapterHandle, va, size);
        if (mdl == NULL) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "receive queue %u: no MDL for header buffer %u", queue->m_queueIndex, i);
            LogEvent();
            m_slots = i;
            Free();
            return NDIS_STATUS_RESOURCES;
        }
        m_mdls[i] = mdl;
        m_physicalAddresses[i] = aligned + static_cast<ULONG64>(i) * size;
    }
    m_slots = count;
    return NDIS_STATUS_SUCCESS;
}

void ReceiveHeaderBuffers::Free()
{
    if (m_mdls != NULL) {
        for (ULONG i = 0; i < m_slots; ++i) {
            if (m_mdls[i] != NULL) {
                NdisAdjustMdlLength(m_mdls[i], m_slotSize);
                NdisFreeMdl(m_mdls[i]);
                m_mdls[i] = NULL;
            }
        }
    }
    if (m_memory.UnalignedBuffers.IsAllocated() && m_adapter != NULL) {
        OsalFreeSharedMemory(m_adapter->m_miniportAdapterHandle, &m_memory.UnalignedBuffers);
    }
    m_memory.UnalignedBuffers.Clear();
    m_memory.AlignedHBuffers.Clear();
    FreeArrays();
    m_slots = 0;
    m_slotSize = 0;
}

ULONG64 ReceiveHeaderBuffers::GetBufferAddress(ULONG index) const
{
    return index < m_slots ? m_physicalAddresses[index] : 0;
}

PMDL ReceiveHeaderBuffers::GetMdl(ULONG index) const { return index < m_slots ? m_mdls[index] : NULL; }

PUCHAR ReceiveHeaderBuffers::GetVirtualAddress(ULONG index) const
{
    return index < m_slots ? static_cast<PUCHAR>(m_memory.AlignedHBuffers.m_virtualAddress) +
                                 static_cast<SIZE_T>(index) * m_slotSize
                           : NULL;
}

void ReceiveHeaderBuffers::DescribeSharedMemory(ULONG index, PNET_BUFFER_SHARED_MEMORY record) const
{
    if (!QEL_CHECK(record != NULL) || !QEL_CHECK(index < m_slots)) {
        return;
    }
    const SharedMemoryBlock& raw = m_memory.UnalignedBuffers;
    const SharedMemoryBlock& aligned = m_memory.AlignedHBuffers;
    const HeaderDataSplitConfiguration* split = m_adapter != NULL ? m_adapter->HeaderSplitConfiguration : NULL;
    const ULONG pad = split != NULL ? split->GetRegKeyBufferPad() : 0;
    const PUCHAR rawVa = static_cast<PUCHAR>(raw.m_virtualAddress);
    const PUCHAR alignedVa = static_cast<PUCHAR>(aligned.m_virtualAddress);
    QEL_CHECK(aligned.m_allocationHandle == raw.m_allocationHandle && aligned.m_memSize == raw.m_memSize);
    QEL_CHECK(alignedVa >= rawVa && alignedVa <= rawVa + RECEIVE_BUFFER_ALIGN_SIZE + pad);
    record->NextSharedMemorySegment = NULL;
    record->SharedMemoryFlags = 0;
    record->SharedMemoryHandle = raw.m_sharedMemoryHandle;
    record->SharedMemoryOffset = static_cast<ULONG>(alignedVa - rawVa) + index * m_slotSize;
    record->SharedMemoryLength = m_slotSize;
}
