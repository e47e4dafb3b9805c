// IRQL-aware spin lock.
//
// Acquire/Release may be called at PASSIVE_LEVEL or DISPATCH_LEVEL: the IRQL
// at which Acquire was entered decides how the lock is released, so a lock
// must be released at the IRQL at which it was acquired. Between them
// IsLockActive() answers TRUE, which DPC paths check before they touch state
// guarded by the lock.
//
// Lock/Unlock always raise to DISPATCH_LEVEL and restore the previous IRQL;
// they use only the kernel lock and the saved IRQL and never touch the
// active flag.
#pragma once

#include <ndis.h>

class SpinLock {
public:
    SpinLock();

    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void Lock();
    void Unlock();

    void Acquire();
    void Release();

    BOOLEAN IsLockActive() const { return m_lockActive; }

private:
    KSPIN_LOCK m_lock;
    KIRQL m_savedIrql;   // the IRQL to restore when the lock was taken with a raise
    KIRQL m_entryIrql;   // the IRQL at which Acquire was entered
    BOOLEAN m_lockActive;
};
