// One block of memory shared with the device by DMA. A block is free when
// its virtual address is null.
#pragma once

#include <ndis.h>

class SharedMemoryBlock {
public:
    SharedMemoryBlock() { Clear(); }

    // All fields 0.
    void Clear();
    // Copies the whole record from another block; nothing for a null source
    // or the block itself.
    void CopyFrom(const SharedMemoryBlock* other);

    PVOID GetVirtualAddress() const { return m_virtualAddress; }
    ULONG64 GetPhysicalAddress() const { return m_physicalAddress; }
    ULONG GetSize() const { return m_memSize; }
    BOOLEAN IsAllocated() const { return m_virtualAddress != NULL; }

    // Filled by the shared-memory service (OsalAllocateSharedMemory).
    ULONG64 m_physicalAddress;
    PVOID m_virtualAddress;
    ULONG m_memSize;
    NDIS_HANDLE m_allocationHandle;    // only on the NDIS-routine path
    NDIS_HANDLE m_sharedMemoryHandle;  // returned in the parameters
    ULONG m_reserved;                  // cleared on allocation
    PSCATTER_GATHER_LIST m_sgListBuffer;  // kept only for a non-contiguous block
};
