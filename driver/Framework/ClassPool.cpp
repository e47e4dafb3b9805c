/*
 * Hands out memory for objects from one non-paged block, moving forward through it and never
 * reusing a slot. Reserve builds an object at the free position without claiming it; Commit then
 * claims the slot. Release merely lowers the object count, which has to be back at zero when the
 * pool is destroyed.
 */
#include "ClassPool.h"

#include "Trace.h"

ClassPool::ClassPool(NTSTATUS* status, NDIS_HANDLE miniportAdapterHandle, ULONG size)
    : m_block(NULL), m_nextFree(NULL), m_objectCount(0), m_bytesRemaining(0), m_size(0)
{
    // An empty pool is valid: it has no block, and Reserve returns null for it.
    if (size == 0) {
        *status = STATUS_SUCCESS;
        return;
    }
    m_block = OsalAllocatePool(size, kClassPoolTag, NormalPoolPriority, NonPagedPoolNx);
    if (m_block == NULL) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return;
    }
    m_nextFree = static_cast<PUCHAR>(m_block);
    m_bytesRemaining = size;
    m_size = size;
    *status = STATUS_SUCCESS;
}

ClassPool::~ClassPool()
{
    QEL_CHECK(m_objectCount == 0);
    OsalFreePool(m_block);
    m_block = NULL;
    m_nextFree = NULL;
    m_bytesRemaining = 0;
}

ClassPool* ClassPool::Allocate(NTSTATUS* status, NDIS_HANDLE miniportAdapterHandle, ULONG size)
{
    PVOID memory = OsalAllocatePool(sizeof(ClassPool), kClassPoolTag, NormalPoolPriority, NonPagedPoolNx);
    if (memory == NULL) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return NULL;
    }
    ClassPool* pool = ::new (memory) ClassPool(status, miniportAdapterHandle, size);
    // The constructor reports through the status, so a half-built pool is destroyed here.
    if (!NT_SUCCESS(*status)) {
        Free(pool);
        return NULL;
    }
    return pool;
}

void ClassPool::Free(ClassPool* pool)
{
    if (pool == NULL) {
        return;
    }
    pool->~ClassPool();
    OsalFreePool(pool);
}

PVOID ClassPool::Reserve(const AdapterContext* adapter, ULONG slotSize, SIZE_T objectSize)
{
    // With 256 bytes and slots of 96, two commits leave 64 and the third Reserve returns null.
    if (m_nextFree == NULL || adapter == NULL || m_bytesRemaining < slotSize) {
        return NULL;
    }
    return OsalAllocateObject(objectSize, m_nextFree, OsalObjectInPlace);
}

void ClassPool::Commit(ULONG slotSize)
{
    m_nextFree += slotSize;
    m_bytesRemaining -= slotSize;
    m_objectCount++;
}

void ClassPool::Release()
{
    if (QEL_CHECK(m_objectCount != 0)) {
        m_objectCount--;
    }
}
