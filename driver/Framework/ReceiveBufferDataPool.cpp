#include "ReceiveBufferDataPool.h"

#include "Trace.h"

void ReceiveBufferDataPool::Initialize(NDIS_HANDLE miniportHandle)
{
    if (!m_initialized) {
        m_chunks.Reset();
        m_current = NULL;
    }
    m_miniportHandle = miniportHandle;
    m_initialized = TRUE;
}

void ReceiveBufferDataPool::FreeChunk(SharedMemoryBlock* chunk)
{
    if (chunk == NULL) {
        return;
    }
    OsalFreeSharedMemory(m_miniportHandle, chunk);
    OsalFreePool(chunk);
}

NDIS_STATUS ReceiveBufferDataPool::Append(SharedMemoryBlock* chunk)
{
    if (!QEL_CHECK(chunk != NULL && m_initialized)) {
        FreeChunk(chunk);
        return NDIS_STATUS_FAILURE;
    }
    ReceiveBufferChunkNode* node = static_cast<ReceiveBufferChunkNode*>(
        OsalAllocatePool(sizeof(ReceiveBufferChunkNode), kNodeTag, NormalPoolPriority, NonPagedPoolNx));
    if (node == NULL) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "receive chunk of %u bytes released: no list node", chunk->GetSize());
        FreeChunk(chunk);
        return NDIS_STATUS_RESOURCES;
    }
    node->chunk = chunk;
    m_chunks.PushBack(node);
    if (m_current == NULL) {
        m_current = node;
    }
    return NDIS_STATUS_SUCCESS;
}

SharedMemoryBlock* ReceiveBufferDataPool::NextChunk()
{
    if (m_current == NULL) {
        return NULL;
    }
    if (m_current->next == NULL) {
        return NULL;
    }
    m_current = m_current->next;
    return m_current->chunk;
}

SharedMemoryBlock* ReceiveBufferDataPool::GetLastChunk() const
{
    ReceiveBufferChunkNode* node = m_chunks.PeekFront();
    ReceiveBufferChunkNode* last = NULL;
    for (ULONG n = 0; node != NULL && n < m_chunks.ReadLength(); ++n, node = node->next) {
        last = node;
    }
    return last != NULL ? last->chunk : NULL;
}

void ReceiveBufferDataPool::SetCurrentChunk(const SharedMemoryBlock* chunk)
{
    ReceiveBufferChunkNode* node = m_chunks.PeekFront();
    for (ULONG n = 0; node != NULL && n < m_chunks.ReadLength(); ++n, node = node->next) {
        if (node->chunk == chunk) {
            m_current = node;
            return;
        }
    }
}

void ReceiveBufferDataPool::Release()
{
    for (ReceiveBufferChunkNode* node = m_chunks.PopFront(); node != NULL; node = m_chunks.PopFront()) {
        FreeChunk(node->chunk);
        OsalFreePool(node);
    }
    m_chunks.Reset();
    m_current = NULL;
}
