/*
 * Resets and copies the record of a DMA block field by field. Neither method allocates or frees
 * memory, so after a copy both records name the same block and only one may release it.
 */
#include "SharedMemoryBlock.h"

void SharedMemoryBlock::Clear()
{
    m_physicalAddress = 0;
    m_virtualAddress = NULL;
    m_memSize = 0;
    m_allocationHandle = NULL;
    m_sharedMemoryHandle = NULL;
    m_reserved = 0;
    m_sgListBuffer = NULL;
}

void SharedMemoryBlock::CopyFrom(const SharedMemoryBlock* other)
{
    if (other == NULL || other == this) {
        return;
    }
    m_physicalAddress = other->m_physicalAddress;
    m_virtualAddress = other->m_virtualAddress;
    m_memSize = other->m_memSize;
    m_allocationHandle = other->m_allocationHandle;
    m_sharedMemoryHandle = other->m_sharedMemoryHandle;
    m_reserved = other->m_reserved;
    m_sgListBuffer = other->m_sgListBuffer;
}
