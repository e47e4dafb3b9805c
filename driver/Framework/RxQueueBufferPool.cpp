#include "RxQueueBufferPool.h"

#include "AdapterContext.h"
#include "ReceiveData.h"
#include "ReceiveSideScalingConfiguration.h"
#include "RxBuffer.h"
#include "Trace.h"
#include "VmqConfiguration.h"

namespace {

// Chunks a single carving may allocate before it gives up: a fresh chunk
// that cannot hold one buffer will not be followed by one that can.
constexpr ULONG kMaxFreshChunksPerBuffer = 2;

}  // namespace

ULONG RxQueueBufferPool::FragmentCount(const SharedMemoryBlock* chunk)
{
    if (chunk == NULL) {
        return 0;
    }
    const PSCATTER_GATHER_LIST list = chunk->m_sgListBuffer;
    if (list == NULL) {
        return 1;
    }
    // The list was sized for one element per page of the chunk, plus one.
    const ULONG capacity = (chunk->GetSize() >> 12) + 1;
    return list->NumberOfElements < capacity ? list->NumberOfElements : capacity;
}

void RxQueueBufferPool::GetFragment(const SharedMemoryBlock* chunk, ULONG fragment, ULONG64* address, ULONG* length)
{
    const PSCATTER_GATHER_LIST list = chunk->m_sgListBuffer;
    if (list == NULL) {
        *address = chunk->GetPhysicalAddress();
        *length = chunk->GetSize();
        return;
    }
    *address = static_cast<ULONG64>(list->Elements[fragment].Address.QuadPart);
    *length = list->Elements[fragment].Length;
}

ULONG RxQueueBufferPool::ComputeChunkSize(const ReceiveData* queue, ULONG count) const
{
    ULONG pad = 0;
    const ULONG span = queue->m_bufferConfig.GetBufferSpan(queue, &pad);
    const ULONG stride = (span + kAlignment - 1) & ~(kAlignment - 1);
    const ULONG64 wide = static_cast<ULONG64>(pad) + kAlignment + static_cast<ULONG64>(stride) * count;
    ULONG size = wide < 0xFFFFFFFFull ? static_cast<ULONG>(wide) : 0xFFFFFFFFu;
    if (queue->IsHeaderDataSplitEnabled() && stride != 0) {
        // Header areas are kept off page boundaries: allow one pad per run of
        // pages after which the stride lines up with a page again.
        for (ULONG k = 1; static_cast<ULONG64>(k) * kPageBytes <= size; ++k) {
            if ((static_cast<ULONG64>(k) * kPageBytes) % stride == 0) {
                if (static_cast<ULONG64>(k) * kPageBytes < size) {
                    const ULONG pages = (size + kPageBytes - 1) / kPageBytes;
                    size += (pages / k + 1) * pad;
                }
                break;
            }
        }
    }
    return size;
}

NDIS_STATUS RxQueueBufferPool::AllocateChunk(ReceiveData* queue, ULONG count, ULONG attempt, SharedMemoryBlock** chunk)
{
    *chunk = NULL;
    AdapterContext* adapter = queue->GetAdapter();
    SharedMemoryBlock* record = static_cast<SharedMemoryBlock*>(OsalAllocatePool(
        sizeof(SharedMemoryBlock), ReceiveBufferDataPool::kChunkTag, NormalPoolPriority, NonPagedPoolNx));
    if (record == NULL) {
        return NDIS_STATUS_RESOURCES;
    }
    const ULONG size = ComputeChunkSize(queue, count);
    SharedMemoryRequest request;
    RtlZeroMemory(&request, sizeof(request));
    request.queueId = queue->GetMemoryQueueId();
    request.length = size;
    request.kind = SharedMemoryRequest::KindReceiveData;
    request.queueSpecific = adapter->VmqConfiguration != NULL && adapter->VmqConfiguration->IsVmqActiveLegacy();
    request.split = queue->IsHeaderDataSplitEnabled();
    request.scatterGather = 1;
    request.numaNode = adapter->RssConfiguration != NULL ? adapter->RssConfiguration->GetNumaNodeId() : 0;
    request.vPortId = queue->GetMemoryVPortId();
    if (OsalAllocateSharedMemory(adapter->m_miniportAdapterHandle, &request, record) != STATUS_SUCCESS) {
        KORVU_TRACE_TAGGED(adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "receive queue %u: no data chunk for %u buffers (%u bytes, attempt %u)", queue->m_queueIndex,
                           count, size, attempt);
        OsalFreePool(record);
        return STATUS_UNSUCCESSFUL;
    }
    *chunk = record;
    return NDIS_STATUS_SUCCESS;
}

BOOLEAN RxQueueBufferPool::ChunkFits(const SharedMemoryBlock* chunk, ULONG span) const
{
    const ULONG fragments = FragmentCount(chunk);
    for (ULONG i = 0; i < fragments; ++i) {
        ULONG64 address = 0;
        ULONG length = 0;
        GetFragment(chunk, i, &address, &length);
        if (length >= span) {
            return TRUE;
        }
    }
    return FALSE;
}

void RxQueueBufferPool::MoveToChunk(const SharedMemoryBlock* chunk)
{
    m_cursor.CopyFrom(chunk);
    m_currentChunk = const_cast<SharedMemoryBlock*>(chunk);
    m_fragmentIndex = 0;
    m_offset = 0;
    ULONG64 address = 0;
    ULONG length = 0;
    GetFragment(chunk, 0, &address, &length);
    m_cursor.m_physicalAddress = address;
    m_remaining = length;
}

NDIS_STATUS RxQueueBufferPool::AllocateChunks(ReceiveData* queue, ULONG count)
{
    AdapterContext* adapter = queue->GetAdapter();
    m_dataPool.Initialize(adapter->m_miniportAdapterHandle);
    ULONG pad = 0;
    const ULONG span = queue->m_bufferConfig.GetBufferSpan(queue, &pad);
    ULONG want = count;
    ULONG got = 0;
    ULONG attempts = 0;
    SharedMemoryBlock* first = NULL;
    while (want != 0) {
        SharedMemoryBlock* chunk = NULL;
        const NDIS_STATUS status = AllocateChunk(queue, want, attempts, &chunk);
        if (status == NDIS_STATUS_RESOURCES) {
            break;
        }
        if (status != NDIS_STATUS_SUCCESS) {
            ++attempts;
            want /= 2;
            continue;
        }
        if (!ChunkFits(chunk, span)) {
            KORVU_TRACE_TAGGED(adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                               "receive queue %u: no fragment of the chunk for %u buffers holds %u bytes",
                               queue->m_queueIndex, want, span);
            m_dataPool.FreeChunk(chunk);
            want /= 2;
            continue;
        }
        if (m_dataPool.Append(chunk) != NDIS_STATUS_SUCCESS) {
            break;
        }
        if (first == NULL) {
            first = chunk;
        }
        got += want;
        if (got >= count) {
            break;
        }
    }
    if (got == 0) {
        return NDIS_STATUS_RESOURCES;
    }
    m_dataPool.SetCurrentChunk(first);
    MoveToChunk(first);
    return NDIS_STATUS_SUCCESS;
}

ULONG64 RxQueueBufferPool::AlignBufferStart() const
{
    return (m_cursor.m_physicalAddress + kAlignment - 1) & ~static_cast<ULONG64>(kAlignment - 1);
}

void RxQueueBufferPool::AdvanceCursor(ULONG n)
{
    m_cursor.m_physicalAddress += n;
    m_cursor.m_virtualAddress = static_cast<PUCHAR>(m_cursor.m_virtualAddress) + n;
    m_offset += n;
    m_remaining = m_remaining > n ? m_remaining - n : 0;
}

NDIS_STATUS RxQueueBufferPool::AdvanceChunk(ULONG index, ReceiveData* queue)
{
    const SharedMemoryBlock* next = m_dataPool.NextChunk();
    if (next == NULL) {
        const ULONG left = m_bufferCount > index ? m_bufferCount - index : 1;
        if (AllocateChunks(queue, left) != NDIS_STATUS_SUCCESS) {
            return NDIS_STATUS_RESOURCES;
        }
        next = m_dataPool.GetCurrentChunk();
        if (!QEL_CHECK(next != NULL)) {
            return NDIS_STATUS_RESOURCES;
        }
        return NDIS_STATUS_SUCCESS;
    }
    MoveToChunk(next);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS RxQueueBufferPool::CarveBuffer(ULONG index, ReceiveData* queue, RxBuffer* buffer)
{
    ULONG pad = 0;
    const ULONG span = queue->m_bufferConfig.GetBufferSpan(queue, &pad);
    const BOOLEAN split = queue->IsHeaderDataSplitEnabled();
    if (m_currentChunk == NULL) {
        if (AdvanceChunk(index, queue) != NDIS_STATUS_SUCCESS) {
            return NDIS_STATUS_RESOURCES;
        }
    }
    ULONG freshChunks = 0;
    ULONG64 aligned = 0;
    ULONG need = 0;
    for (;;) {
        aligned = AlignBufferStart();
        if (split) {
            const ULONG64 boundary =
                (m_cursor.m_physicalAddress + kPageBytes - 1) & ~static_cast<ULONG64>(kPageBytes - 1);
            if (aligned < boundary && aligned + pad > boundary) {
                aligned = boundary;
            }
        }
        const ULONG64 wideNeed = static_cast<ULONG64>(span) + (aligned - m_cursor.m_physicalAddress);
        need = wideNeed < 0xFFFFFFFFull ? static_cast<ULONG>(wideNeed) : 0xFFFFFFFFu;
        if (need <= m_remaining) {
            break;
        }
        if (m_fragmentIndex + 1 < FragmentCount(m_currentChunk)) {
            const ULONG skipped = m_remaining;
            AdvanceCursor(skipped);
            ++m_fragmentIndex;
            ULONG64 address = 0;
            ULONG length = 0;
            GetFragment(m_currentChunk, m_fragmentIndex, &address, &length);
            m_cursor.m_physicalAddress = address;
            m_remaining = length;
            continue;
        }
        const SharedMemoryBlock* before = m_dataPool.GetLastChunk();
        if (AdvanceChunk(index, queue) != NDIS_STATUS_SUCCESS) {
            return NDIS_STATUS_RESOURCES;
        }
        if (m_dataPool.GetLastChunk() != before && ++freshChunks > kMaxFreshChunksPerBuffer) {
            return NDIS_STATUS_RESOURCES;
        }
    }
    const ULONG skip = static_cast<ULONG>(aligned - m_cursor.m_physicalAddress);
    buffer->RawMemory.PhysicalAddress = m_cursor.m_physicalAddress;
    buffer->RawMemory.VirtualAddress = m_cursor.m_virtualAddress;
    buffer->RawMemory.Length = need;
    buffer->RawMemory.Offset = m_offset;
    buffer->RawMemory.AllocationHandle = m_cursor.m_allocationHandle;
    buffer->RawMemory.SharedMemoryHandle = m_cursor.m_sharedMemoryHandle;
    buffer->DataMemory.PhysicalAddress = aligned + pad;
    buffer->DataMemory.VirtualAddress = static_cast<PUCHAR>(m_cursor.m_virtualAddress) + skip + pad;
    buffer->DataMemory.Length = queue->m_bufferConfig.GetBufferSize();
    buffer->DataMemory.Offset = m_offset + skip + pad;
    buffer->DataMemory.AllocationHandle = m_cursor.m_allocationHandle;
    buffer->DataMemory.SharedMemoryHandle = m_cursor.m_sharedMemoryHandle;
    AdvanceCursor(need);
    m_totalCarved += need;
    return NDIS_STATUS_SUCCESS;
}

void RxQueueBufferPool::Release()
{
    m_dataPool.Release();
    m_cursor.Clear();
    m_currentChunk = NULL;
    m_fragmentIndex = 0;
    m_offset = 0;
    m_remaining = 0;
    m_totalCarved = 0;
}
