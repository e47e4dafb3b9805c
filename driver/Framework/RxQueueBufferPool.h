// The carving of one receive queue's buffers out of its data chunks. The
// cursor walks the current chunk fragment by fragment: every buffer starts
// 128-byte aligned, never straddles a physical fragment and, with
// header-data split, keeps its header area inside one 4 KB page. When the
// chunks run out more are allocated for the buffers still to come.
#pragma once

#include <ndis.h>

#include "ReceiveBufferDataPool.h"
#include "SharedMemoryBlock.h"

class ReceiveData;
struct RxBuffer;

class RxQueueBufferPool {
public:
    static constexpr ULONG kAlignment = 128;
    static constexpr ULONG kPageBytes = 4096;

    RxQueueBufferPool()
        : m_bufferCount(0), m_fragmentIndex(0), m_offset(0), m_cursor(), m_currentChunk(NULL), m_remaining(0),
          m_totalCarved(0), m_dataPool()
    {
    }

    ULONG GetBufferCount() const { return m_bufferCount; }
    void SetBufferCount(ULONG count) { m_bufferCount = count; }
    ULONG GetTotalCarved() const { return m_totalCarved; }
    const SharedMemoryBlock& GetCursor() const { return m_cursor; }
    ReceiveBufferDataPool& GetDataPool() { return m_dataPool; }

    // Bytes of a chunk for `count` buffers of the queue.
    ULONG ComputeChunkSize(const ReceiveData* queue, ULONG count) const;
    // One chunk for `count` buffers. NDIS_STATUS_RESOURCES when its record
    // cannot be had, STATUS_UNSUCCESSFUL when its memory cannot.
    NDIS_STATUS AllocateChunk(ReceiveData* queue, ULONG count, ULONG attempt, SharedMemoryBlock** chunk);
    // Chunks for `count` buffers, halving the request after every memory
    // failure; the cursor moves to the first new chunk. NDIS_STATUS_RESOURCES
    // when no chunk was had.
    NDIS_STATUS AllocateChunks(ReceiveData* queue, ULONG count);
    // TRUE when some fragment of the chunk holds a whole span.
    BOOLEAN ChunkFits(const SharedMemoryBlock* chunk, ULONG span) const;
    // The memory of buffer `index`: its raw and data records.
    NDIS_STATUS CarveBuffer(ULONG index, ReceiveData* queue, RxBuffer* buffer);
    // Frees every chunk and resets the cursor.
    void Release();

private:
    // The cursor's physical address rounded up to kAlignment.
    ULONG64 AlignBufferStart() const;
    // The next chunk of the list, or new chunks for the buffers from `index`
    // on; the cursor moves to its start.
    NDIS_STATUS AdvanceChunk(ULONG index, ReceiveData* queue);
    // The cursor at the start of a chunk.
    void MoveToChunk(const SharedMemoryBlock* chunk);
    // The fragment count of a chunk and the address and length of one.
    static ULONG FragmentCount(const SharedMemoryBlock* chunk);
    static void GetFragment(const SharedMemoryBlock* chunk, ULONG fragment, ULONG64* address, ULONG* length);
    // Moves the cursor forward by n bytes.
    void AdvanceCursor(ULONG n);

    ULONG m_bufferCount;
    ULONG m_fragmentIndex;
    ULONG m_offset;              // carved in the current chunk
    SharedMemoryBlock m_cursor;  // the current chunk's record with moving addresses
    SharedMemoryBlock* m_currentChunk;
    ULONG m_remaining;  // bytes left in the current fragment
    ULONG m_totalCarved;
    ReceiveBufferDataPool m_dataPool;
};
