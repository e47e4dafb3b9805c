#include "InterruptCtrl.h"

#include <new>

#include "OsalMemory.h"

InterruptCtrl::InterruptCtrl()
    : m_numInterruptVectors(0),
      m_vectorLocks(NULL),
      m_vectorLockCount(0),
      m_vectorStates(NULL),
      m_rdmaUsage(NULL),
      m_vectorStateCount(0),
      m_adapter(NULL),
      m_transmitSideScalingInUse(FALSE)
{
}

BOOLEAN InterruptCtrl::AllocateVectorLocks(ULONG count)
{
    FreeVectorLocks();
    if (count == 0) {
        count = 1;
    }
    PVOID memory = OsalAllocatePool(static_cast<SIZE_T>(count) * sizeof(SpinLock), kVectorLockTag, NormalPoolPriority,
                                    NonPagedPoolNx);
    if (memory == NULL) {
        return FALSE;
    }
    SpinLock* locks = static_cast<SpinLock*>(memory);
    for (ULONG i = 0; i < count; ++i) {
        ::new (&locks[i]) SpinLock();
    }
    m_vectorLocks = locks;
    m_vectorLockCount = count;
    return TRUE;
}

BOOLEAN InterruptCtrl::AllocateVectorStates(ULONG count)
{
    FreeVectorStates();
    if (count == 0) {
        count = 1;
    }
    m_vectorStates = static_cast<PUCHAR>(OsalAllocatePool(count, kVectorStateTag, NormalPoolPriority, NonPagedPoolNx));
    m_rdmaUsage = static_cast<RdmaVectorUsage*>(OsalAllocatePool(static_cast<SIZE_T>(count) * sizeof(RdmaVectorUsage),
                                                                 kVectorRdmaUsageTag, NormalPoolPriority,
                                                                 NonPagedPoolNx));
    if (m_vectorStates == NULL || m_rdmaUsage == NULL) {
        FreeVectorStates();
        return FALSE;
    }
    for (ULONG i = 0; i < count; ++i) {
        m_rdmaUsage[i].ResetUsage();
    }
    m_vectorStateCount = count;
    return TRUE;
}

void InterruptCtrl::FreeVectorLocks()
{
    if (m_vectorLocks == NULL) {
        return;
    }
    for (ULONG i = 0; i < m_vectorLockCount; ++i) {
        m_vectorLocks[i].~SpinLock();
    }
    OsalFreePool(m_vectorLocks);
    m_vectorLocks = NULL;
    m_vectorLockCount = 0;
}

void InterruptCtrl::FreeVectorStates()
{
    OsalFreePool(m_vectorStates);
    OsalFreePool(m_rdmaUsage);
    m_vectorStates = NULL;
    m_rdmaUsage = NULL;
    m_vectorStateCount = 0;
}

SpinLock* InterruptCtrl::GetVectorLock(ULONG vectorIndex)
{
    if (m_vectorLocks == NULL) {
        return NULL;
    }
    if (m_numInterruptVectors <= 1 || vectorIndex >= m_vectorLockCount) {
        return &m_vectorLocks[0];
    }
    return &m_vectorLocks[vectorIndex];
}
