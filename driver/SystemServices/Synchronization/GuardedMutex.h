// Guarded mutex and its scoped holder.
#pragma once

#include <ndis.h>

class GuardedMutex {
public:
    GuardedMutex()
    {
        RtlZeroMemory(&m_mutex, sizeof(m_mutex));
        KeInitializeGuardedMutex(&m_mutex);
    }

    GuardedMutex(const GuardedMutex&) = delete;
    GuardedMutex& operator=(const GuardedMutex&) = delete;

    void Acquire() { KeAcquireGuardedMutex(&m_mutex); }
    void Release() { KeReleaseGuardedMutex(&m_mutex); }
    // TRUE when the mutex was free and is now held.
    BOOLEAN TryAcquire() { return KeTryToAcquireGuardedMutex(&m_mutex); }

private:
    KGUARDED_MUTEX m_mutex;
};

// Holds at most one guarded mutex and releases it when it goes out of scope.
class GuardedMutexHolder {
public:
    GuardedMutexHolder() : m_mutex(NULL) {}
    virtual ~GuardedMutexHolder() { Release(); }

    GuardedMutexHolder(const GuardedMutexHolder&) = delete;
    GuardedMutexHolder& operator=(const GuardedMutexHolder&) = delete;

    // FALSE without waiting when this holder already holds a mutex; else
    // acquires the mutex, remembers it and returns TRUE.
    BOOLEAN Acquire(GuardedMutex* mutex)
    {
        if (m_mutex != NULL || mutex == NULL) {
            return FALSE;
        }
        mutex->Acquire();
        m_mutex = mutex;
        return TRUE;
    }

    // Releases the held mutex, if any, and forgets it.
    void Release()
    {
        GuardedMutex* const mutex = m_mutex;
        m_mutex = NULL;
        if (mutex != NULL) {
            mutex->Release();
        }
    }

    BOOLEAN IsHolding() const { return m_mutex != NULL; }

private:
    GuardedMutex* m_mutex;
};
