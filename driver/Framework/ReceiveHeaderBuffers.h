// The header buffers of one receive queue. With header-data split enabled
// for the queue the device writes each frame's headers into a small header
// buffer and the rest into the packet's data buffer; the header buffers are
// one contiguous block of shared memory cut into ring-size equal slots, each
// with its MDL and physical address. Header buffer i belongs to the packet
// created with index i for the queue's whole life.
//
// Two flags come from the VSI and its queues: enabled (the receive queue
// context and the read descriptors carry the header buffers) and active
// (packets are delivered split; otherwise the header is copied back in
// front of the data).
#pragma once

#include <ndis.h>

#include "OsalMemory.h"
#include "SharedMemoryBlock.h"

class AdapterContext;
class ReceiveData;

class ReceiveHeaderBuffers {
public:
    // The header buffers' block starts at this alignment (before the pad).
    static constexpr ULONG RECEIVE_BUFFER_ALIGN_SIZE = 128;
    // The receive queue context takes the header buffer size in these
    // units, in 5 bits: 1984 bytes at most.
    static constexpr ULONG kContextUnitBytes = 64;
    static constexpr ULONG kMaxContextUnits = 31;
    static constexpr ULONG kMaxBufferSize = kContextUnitBytes * kMaxContextUnits;
    // Pool tag of the MDL and address arrays.
    static constexpr ULONG kTag = OsalMakeTag('R', 'x', 'H', 'b');

    ReceiveHeaderBuffers()
        : m_adapter(NULL), m_enabled(FALSE), m_memory(), m_mdls(NULL), m_physicalAddresses(NULL), m_bufferCount(0),
          m_vmqHeaderSize(0), m_active(FALSE), m_slotSize(0), m_slots(0)
    {
    }
    ReceiveHeaderBuffers(const ReceiveHeaderBuffers&) = delete;
    ReceiveHeaderBuffers& operator=(const ReceiveHeaderBuffers&) = delete;

    void SetAdapter(AdapterContext* adapter) { m_adapter = adapter; }
    void SetBufferCount(ULONG count) { m_bufferCount = count; }
    ULONG GetBufferCount() const { return m_bufferCount; }
    void SetVmqHeaderSize(ULONG size) { m_vmqHeaderSize = size; }
    ULONG GetVmqHeaderSize() const { return m_vmqHeaderSize; }
    void SetEnabled(BOOLEAN enabled) { m_enabled = enabled ? TRUE : FALSE; }
    void SetActive(BOOLEAN active) { m_active = active ? TRUE : FALSE; }
    BOOLEAN IsEnabled() const { return m_enabled; }
    BOOLEAN IsActive() const { return m_active; }
    // The slots exist (Allocate succeeded and Free has not run).
    BOOLEAN IsAllocated() const { return m_slots != 0 ? TRUE : FALSE; }
    // The bytes of one slot as allocated (0 when none are).
    ULONG GetSlotSize() const { return m_slotSize; }

    // The size of one header buffer: the VM queue's header size with legacy
    // VM queues and this queue's split enabled, else "HDSplitSize" while
    // "*HeaderDataSplit" is in force, else 0.
    ULONG GetBufferSize() const;
    // The header area in front of each data buffer: with legacy VM queues
    // the VM queue's header size when the queue's split is enabled, else,
    // when enabled, the larger of the NDIS backfill and the header size.
    ULONG GetHeaderAreaSize() const;

    // The MDL and address arrays and the block, cut into buffer-count slots.
    // A failure logs event 0xE004002D and leaves nothing allocated.
    NDIS_STATUS Allocate(ReceiveData* queue);
    // Everything Allocate made; nothing when nothing is.
    void Free();

    // The physical address of slot `index` for a read descriptor (0 when
    // there is none); its MDL (NULL when there is none).
    ULONG64 GetBufferAddress(ULONG index) const;
    PMDL GetMdl(ULONG index) const;
    // The virtual address of slot `index` (NULL when there is none).
    PUCHAR GetVirtualAddress(ULONG index) const;
    // The NET_BUFFER_SHARED_MEMORY record of slot `index`.
    void DescribeSharedMemory(ULONG index, PNET_BUFFER_SHARED_MEMORY record) const;

    // The block as allocated and the cursor on its first header buffer.
    struct Memory {
        SharedMemoryBlock AlignedHBuffers;
        SharedMemoryBlock UnalignedBuffers;
    };
    const Memory& GetMemory() const { return m_memory; }

private:
    BOOLEAN IsLegacyVmq() const;
    BOOLEAN IsVmqEnabled() const;
    void LogEvent() const;
    void FreeArrays();

    AdapterContext* m_adapter;
    BOOLEAN m_enabled;
    Memory m_memory;
    PMDL* m_mdls;
    ULONG64* m_physicalAddresses;
    ULONG m_bufferCount;    // the ring size with header-data split, else 0
    ULONG m_vmqHeaderSize;  // the owning VSI's, in VM-queue mode
    BOOLEAN m_active;
    ULONG m_slotSize;  // the header buffer size the slots were cut with
    ULONG m_slots;     // slots made (0: none)
};
