// Holds a KSPIN_LOCK for a scope, at whatever IRQL up to DISPATCH_LEVEL it
// is entered.
#pragma once

#include <ndis.h>

class KernelLockHolder {
public:
    explicit KernelLockHolder(PKSPIN_LOCK lock) : m_lock(lock), m_oldIrql(PASSIVE_LEVEL)
    {
        KeAcquireSpinLock(m_lock, &m_oldIrql);
    }
    ~KernelLockHolder() { KeReleaseSpinLock(m_lock, m_oldIrql); }
    KernelLockHolder(const KernelLockHolder&) = delete;
    KernelLockHolder& operator=(const KernelLockHolder&) = delete;

private:
    PKSPIN_LOCK m_lock;
    KIRQL m_oldIrql;
};
