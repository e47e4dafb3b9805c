// The data chunks of one receive queue: large shared-memory blocks, each
// with the scatter-gather list of its physical fragments, kept in a list
// with a current node that the carving walks. Chunks are freed all at once.
#pragma once

#include <ndis.h>

#include "GenericQueue.h"
#include "OsalMemory.h"
#include "SharedMemoryBlock.h"

// A list node: the next node and the chunk record it holds.
struct ReceiveBufferChunkNode {
    ReceiveBufferChunkNode* next;
    SharedMemoryBlock* chunk;
};

class ReceiveBufferDataPool {
public:
    // Pool tags of the chunk records and of the list nodes.
    static constexpr ULONG kChunkTag = OsalMakeTag('R', 'x', 'C', 'k');
    static constexpr ULONG kNodeTag = OsalMakeTag('R', 'x', 'N', 'd');

    ReceiveBufferDataPool() : m_chunks(), m_miniportHandle(NULL), m_current(NULL), m_initialized(FALSE) {}

    void Initialize(NDIS_HANDLE miniportHandle);
    BOOLEAN IsInitialized() const { return m_initialized; }

    // Appends a chunk (allocated shared memory in its pool record); the first
    // chunk appended becomes the current one. A node that cannot be had
    // frees the chunk and answers NDIS_STATUS_RESOURCES.
    NDIS_STATUS Append(SharedMemoryBlock* chunk);
    // Frees a chunk that is in no list: its shared memory and its record.
    void FreeChunk(SharedMemoryBlock* chunk);
    // The chunk of the current node, or NULL.
    SharedMemoryBlock* GetCurrentChunk() const { return m_current != NULL ? m_current->chunk : NULL; }
    // Moves to the next node; the chunk there, or NULL at the end.
    SharedMemoryBlock* NextChunk();
    // The last node's chunk, or NULL.
    SharedMemoryBlock* GetLastChunk() const;
    // Makes the node holding `chunk` the current one.
    void SetCurrentChunk(const SharedMemoryBlock* chunk);
    ULONG GetChunkCount() const { return m_chunks.ReadLength(); }

    // Frees every chunk (shared memory, record, node) and empties the list.
    void Release();

private:
    GenericQueue<ReceiveBufferChunkNode> m_chunks;
    NDIS_HANDLE m_miniportHandle;
    ReceiveBufferChunkNode* m_current;
    BOOLEAN m_initialized;
};
