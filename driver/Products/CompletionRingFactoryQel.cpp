/*
 * Placement-constructs a completion ring in memory from the OSAL pool; the constructor runs only
 * after the allocation succeeded, and a failed one is returned as null.
 */
#include "CompletionRingFactoryQel.h"

#include <new>

#include "CompletionRingQel.h"
#include "OsalMemory.h"

CompletionRingQel* CompletionRingFactoryQel::CreateRing()
{
    PVOID memory = OsalAllocateObject(sizeof(CompletionRingQel), NULL, OsalObjectFromPool);
    if (memory == NULL) {
        return NULL;
    }
    return ::new (memory) CompletionRingQel(m_adapter);
}

ULONG CompletionRingFactoryQel::RingObjectSize() { return static_cast<ULONG>(sizeof(CompletionRingQel)); }
