#include "SingleRootIoVirtualization.h"

#include "OsalMemory.h"

void SingleRootIoVirtualization::FreeBuffer()
{
    OsalFreePool(m_buffer);
    m_buffer = NULL;
}
