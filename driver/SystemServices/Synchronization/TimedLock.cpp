/*
 * Takes and drains a lock word by polling it with an interlocked exchange. Both ways of taking it
 * share AttemptLoop and differ in the abort flag they hand it; the holder adds release by scope.
 */
#include "TimedLock.h"

#include "OsalTime.h"

BOOLEAN TimedLock::AttemptLoop(LONG volatile* word, const volatile BOOLEAN* abort, ULONG timeoutMs, bool forever)
{
    ULONG retries = 0;
    ULONG stepMs = 0;
    OsalTimeoutToRetries(timeoutMs, &retries, &stepMs);
    if (forever && stepMs == 0) {
        stepMs = OsalGetCurrentIrql() < DISPATCH_LEVEL ? kOsalRetryStepPassiveMs : kOsalRetryStepDispatchMs;
    }

    while (InterlockedExchange(word, 1) != 0) {
        if (*abort) {
            return FALSE;
        }
        // With forever set, retries stays at 0 instead of wrapping and the loop goes on.
        if (retries == 0) {
            if (!forever) {
                return FALSE;
            }
        } else {
            --retries;
        }
        OsalDelayMs(stepMs, TRUE);
    }

    // The word is ours; a drain that began meanwhile takes precedence.
    if (*abort) {
        InterlockedExchange(word, 0);
        return FALSE;
    }
    return TRUE;
}

BOOLEAN TimedLock::TryAcquire(ULONG timeoutMs)
{
    return AttemptLoop(&m_word, &m_abort, timeoutMs, false);
}

BOOLEAN TimedLock::AcquireDraining(LONG timeoutMs, BOOLEAN keep)
{
    // Every waiter in TryAcquire gives up at its next attempt.
    m_abort = TRUE;
    // The drain has just set m_abort for the waiters, so its own loop watches a local flag that
    // stays FALSE; otherwise it would give up too.
    const volatile BOOLEAN neverAbort = FALSE;
    const bool forever = timeoutMs < 0;  // kWaitForever
    const BOOLEAN acquired =
        AttemptLoop(&m_word, &neverAbort, forever ? 0 : static_cast<ULONG>(timeoutMs), forever);
    m_abort = FALSE;
    if (acquired && !keep) {
        Release();
    }
    return acquired;
}

BOOLEAN TimedLockHolder::Acquire(TimedLock* lock, ULONG timeoutMs)
{
    // A refusal here leaves a lock already held in place, so FALSE does not mean the holder is
    // empty.
    if (m_lock != NULL || lock == NULL) {
        return FALSE;
    }
    if (!lock->TryAcquire(timeoutMs)) {
        m_lock = NULL;
        return FALSE;
    }
    m_lock = lock;
    return TRUE;
}

void TimedLockHolder::Release()
{
    TimedLock* const lock = m_lock;
    m_lock = NULL;
    if (lock != NULL) {
        lock->Release();
    }
}
