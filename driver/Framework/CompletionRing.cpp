/*
 * Obtains and gives back the shared memory behind a completion ring. Allocation retries with
 * smaller sizes until a block is granted, then derives an aligned view of it for the ring itself,
 * while m_memory keeps the block as allocated for the later free. The index and starting size must
 * be set first, since the request is built from them.
 */
#include "CompletionRing.h"

#include "AdapterContext.h"
#include "KorvuMessages.h"
#include "Message.h"
#include "OsalMemory.h"
#include "ReceiveSideScalingConfiguration.h"
#include "Trace.h"

CompletionRing::~CompletionRing() { FreeRingMemory(); }

NTSTATUS CompletionRing::AllocateRingMemory()
{
    if (!QEL_CHECK(m_adapter != NULL)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (m_memory.IsAllocated()) {
        return STATUS_SUCCESS;
    }
    const CHAR* name = m_adapter->GetTraceName();
    // Returned unchanged when the starting size is already below 128 and the loop never runs.
    NTSTATUS status = NDIS_STATUS_RESOURCES;
    while (GetSizeInBytes() >= kMinSizeInBytes) {
        const ULONG size = GetSizeInBytes();
        SharedMemoryRequest request;
        RtlZeroMemory(&request, sizeof(request));
        request.queueId = m_index;
        // The extra 4096 bytes leave room to move the start up to a boundary: size 128 asks for
        // 768 + 4096 = 4864 bytes.
        request.length = 6 * size + kRingAlignment;
        request.kind = kMemoryKind;
        request.numaNode = m_adapter->RssConfiguration != NULL ? m_adapter->RssConfiguration->GetNumaNodeId() : 0;
        SharedMemoryBlock block;
        status = OsalAllocateSharedMemory(m_adapter->m_miniportAdapterHandle, &request, &block);
        if (NT_SUCCESS(status)) {
            RtlZeroMemory(block.GetVirtualAddress(), block.GetSize());
            m_memory.CopyFrom(&block);
            m_aligned.CopyFrom(&block);
            const ULONG64 physical = block.GetPhysicalAddress();
            // Rounds up: physical 0x10000100 gives 0x10001000, and the virtual start moves by the
            // same 0xF00, so both still name one byte.
            const ULONG64 aligned = (physical + kRingAlignment - 1) & ~static_cast<ULONG64>(kRingAlignment - 1);
            m_aligned.m_physicalAddress = aligned;
            m_aligned.m_virtualAddress = static_cast<PUCHAR>(block.GetVirtualAddress()) + (aligned - physical);
            SetBaseAddress(m_aligned.GetVirtualAddress());
            KORVU_TRACE_TAGGED(name, TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_INIT,
                               "completion ring %u: %u bytes (%u entries)", m_index, size, size / kSizeBytesPerEntry);
            return STATUS_SUCCESS;
        }
        KORVU_TRACE_TAGGED(name, TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_INIT,
                           "completion ring %u: no memory for %u bytes (0x%08X)", m_index, size,
                           static_cast<unsigned>(status));
        // 512 is retried as 256, then 128; 64 ends the loop.
        SetSizeInBytes(size / 2);
    }
    SetSizeInBytes(0);
    KORVU_TRACE_TAGGED(name, TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT, "completion ring %u: no memory at any size",
                       m_index);
    if (m_adapter->Message != NULL) {
        m_adapter->Message->LogEvent(static_cast<ULONG>(EVENT_SHARED_MEMORY_FAILED));
    }
    return status;
}

void CompletionRing::FreeRingMemory()
{
    if (m_memory.IsAllocated() && m_adapter != NULL) {
        OsalFreeSharedMemory(m_adapter->m_miniportAdapterHandle, &m_memory);
    }
    m_memory.Clear();
    m_aligned.Clear();
}
