// The data buffer of one receive packet, in its own zeroed 256-byte block:
// the last write-back the device made for it, the parse result, the data MDL
// with what is needed to restore it, the header buffer it pairs with under
// header-data split, and where its bytes lie in the queue's shared memory.
#pragma once

#include <ndis.h>

#include "RxParseFlags.h"

// A stretch of a receive data chunk: its physical and virtual addresses, its
// length, the chunk's handles and its offset inside the chunk.
struct RxBufferMemory {
    ULONG64 PhysicalAddress;
    PVOID VirtualAddress;
    ULONG Length;
    ULONG Offset;                    // from the start of the chunk
    NDIS_HANDLE AllocationHandle;    // the chunk's
    NDIS_HANDLE SharedMemoryHandle;  // the chunk's NDIS shared-memory handle
};

// The data MDL and its initial byte offset and start address, restored
// whenever the MDL was moved over a header.
struct RxBufferMdl {
    PMDL Mdl;
    ULONG MdlByteOffset;
    PVOID MdlStartVa;
};

struct RxBuffer {
    // Bytes of the zeroed block each buffer is allocated in.
    static constexpr ULONG kAllocationBytes = 256;
    static constexpr ULONG kWriteBackBytes = 32;

    PVOID Descriptor;                  // the ring entry last written back for this buffer
    UCHAR WriteBack[kWriteBackBytes];  // a copy of that entry's write-back
    ULONG ParseFlags;                  // RxParseFlags
    RxBufferMdl NdisMdl;
    ULONG HeaderBufferIndex;  // the packet's creation index with header-data split
    // What NDIS is told of the buffer's shared memory: the header record
    // (header-data split only) is chained before the data record.
    NET_BUFFER_SHARED_MEMORY headerSharedMem;
    NET_BUFFER_SHARED_MEMORY dataSharedMem;
    RxBufferMemory DataMemory;  // the buffer's first data byte on
    RxBufferMemory RawMemory;   // what was carved for it, alignment and pad included
};

static_assert(sizeof(RxBuffer) <= RxBuffer::kAllocationBytes, "a receive buffer fits its block");
