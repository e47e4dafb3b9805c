// A lock word taken with a millisecond time-out, and its scoped holder.
//
// TryAcquire makes one attempt, then retries every 15 ms below
// DISPATCH_LEVEL (sleeping) or every 1 ms at DISPATCH_LEVEL (stalling)
// until the time-out has passed. AcquireDraining makes every waiter give up
// at its next attempt and takes the lock itself; with keep FALSE it is a
// barrier that releases the lock again at once.
//
// There is no owner tracking: any path may release the word.
#pragma once

#include <ndis.h>

#include "AtomicFlag.h"

class TimedLock : public AtomicFlag {
public:
    // Time-out that makes AcquireDraining wait until it has the lock (any
    // negative time-out does).
    static constexpr LONG kWaitForever = -1;

    TimedLock() : m_abort(FALSE) {}
    ~TimedLock() override = default;

    BOOLEAN TryAcquire(ULONG timeoutMs);
    BOOLEAN AcquireDraining(LONG timeoutMs, BOOLEAN keep);
    void Release() { Clear(); }

    BOOLEAN IsDraining() const { return m_abort; }

private:
    // The shared attempt loop: takes `word` within the time-out unless
    // `abort` becomes set. With `forever` it keeps retrying past the time-out.
    static BOOLEAN AttemptLoop(LONG volatile* word, const volatile BOOLEAN* abort, ULONG timeoutMs, bool forever);

    volatile BOOLEAN m_abort;
};

// Holds at most one timed lock and releases it when it goes out of scope.
class TimedLockHolder {
public:
    TimedLockHolder() : m_lock(NULL) {}
    virtual ~TimedLockHolder() { Release(); }

    TimedLockHolder(const TimedLockHolder&) = delete;
    TimedLockHolder& operator=(const TimedLockHolder&) = delete;

    // TimedLock::TryAcquire; remembers the lock on success, null otherwise.
    BOOLEAN Acquire(TimedLock* lock, ULONG timeoutMs);

    // Releases the remembered lock, if any, and forgets it.
    void Release();

    BOOLEAN IsHolding() const { return m_lock != NULL; }

private:
    TimedLock* m_lock;
};
