/*
 * A gate that counts users in and out under one spin lock and lets an exclusive holder shut them
 * out. Enter and the exclusive acquisitions poll: each takes the lock for one attempt, drops it
 * and delays before the next, so the lock is never held across a wait. Each successful Enter needs
 * a Leave with the same purpose, or the count never reaches 0 and an exclusive acquisition cannot
 * succeed.
 */
#include "RunDownGate.h"

#include "OsalTime.h"

RunDownGate::RunDownGate()
    : m_draining(FALSE), m_userCount(0), m_purposeBusy{}, m_exclusive(FALSE), m_exclusiveWaiters(0)
{
}

// Under the lock: admits a user unless an exclusive holder or waiter is
// present; purposes 1-7 only while their busy byte is clear.
BOOLEAN RunDownGate::TryEnterLocked(ULONG purpose)
{
    // A mere waiter is enough to refuse users; otherwise a steady flow of them could keep the
    // count above 0 for good.
    if (m_exclusive || m_exclusiveWaiters != 0) {
        return FALSE;
    }
    if (purpose != PurposeAnonymous) {
        if (m_purposeBusy[purpose] != 0) {
            return FALSE;
        }
        m_purposeBusy[purpose] = 1;
    }
    ++m_userCount;
    return TRUE;
}

BOOLEAN RunDownGate::Enter(ULONG purpose, ULONG timeoutMs)
{
    if (purpose >= PurposeCount) {
        return FALSE;
    }
    ULONG retries = 0;
    ULONG stepMs = 0;
    // Below DISPATCH_LEVEL, 100 ms gives 100 / 15 + 1 = 7 retries, so up to 8 attempts 15 ms
    // apart.
    OsalTimeoutToRetries(timeoutMs, &retries, &stepMs);

    for (;;) {
        m_lock.Acquire();
        const BOOLEAN entered = TryEnterLocked(purpose);
        m_lock.Release();
        if (entered) {
            return TRUE;
        }
        // A drain in progress refuses new users at once.
        if (m_draining || retries == 0) {
            return FALSE;
        }
        --retries;
        OsalDelayMs(stepMs, TRUE);
    }
}

void RunDownGate::Leave(ULONG purpose)
{
    if (purpose >= PurposeCount) {
        return;
    }
    m_lock.Acquire();
    // A numbered purpose that is not busy is ignored, so leaving twice does not take away another
    // user's count.
    if (m_userCount != 0) {
        if (purpose == PurposeAnonymous) {
            --m_userCount;
        } else if (m_purposeBusy[purpose] == 1) {
            m_purposeBusy[purpose] = 0;
            --m_userCount;
        }
    }
    m_lock.Release();
}

BOOLEAN RunDownGate::TryAcquireExclusiveLoop(ULONG timeoutMs, bool forever)
{
    ULONG retries = 0;
    ULONG stepMs = 0;
    OsalTimeoutToRetries(timeoutMs, &retries, &stepMs);
    // A time-out of 0 plans a step of 0, which would make the endless wait poll without any delay.
    if (forever && stepMs == 0) {
        stepMs = OsalGetCurrentIrql() < DISPATCH_LEVEL ? kOsalRetryStepPassiveMs : kOsalRetryStepDispatchMs;
    }

    // From here on no user can enter.
    m_lock.Acquire();
    ++m_exclusiveWaiters;
    m_lock.Release();

    BOOLEAN acquired = FALSE;
    for (;;) {
        m_lock.Acquire();
        if (!m_exclusive && m_userCount == 0) {
            m_exclusive = TRUE;
            acquired = TRUE;
        }
        m_lock.Release();
        if (acquired) {
            break;
        }
        if (retries == 0) {
            if (!forever) {
                break;
            }
        } else {
            --retries;
        }
        OsalDelayMs(stepMs, TRUE);
    }

    // The waiter is dropped only after m_exclusive was set, so users stay shut out without a gap.
    // After a time-out, this is what lets them in again.
    m_lock.Acquire();
    --m_exclusiveWaiters;
    m_lock.Release();
    return acquired;
}

BOOLEAN RunDownGate::TryAcquireExclusive(ULONG timeoutMs)
{
    // Leaves m_draining alone, so users refused meanwhile keep retrying until their own time-out
    // ends.
    return TryAcquireExclusiveLoop(timeoutMs, false);
}

BOOLEAN RunDownGate::AcquireExclusive(LONG timeoutMs, BOOLEAN keep)
{
    // Set before the waiter is counted, so that users it turns away give up at once instead of
    // using up their retries.
    m_draining = TRUE;
    // An unbounded acquisition keeps its waiter counted throughout, so that
    // no user slips in between two bounded attempts.
    const bool forever = timeoutMs < 0;
    const BOOLEAN acquired = TryAcquireExclusiveLoop(forever ? 0 : static_cast<ULONG>(timeoutMs), forever);
    m_draining = FALSE;
    // Without keep, the call only waits for the users to leave and then reopens the gate.
    if (acquired && !keep) {
        ReleaseExclusive();
    }
    return acquired;
}

void RunDownGate::ReleaseExclusive()
{
    // Users stay refused after this while another acquisition is still counted as waiting.
    m_lock.Acquire();
    m_exclusive = FALSE;
    m_lock.Release();
}

void RunDownGate::Reset()
{
    m_lock.Acquire();
    m_draining = FALSE;
    m_userCount = 0;
    for (ULONG i = 0; i < PurposeCount; ++i) {
        m_purposeBusy[i] = 0;
    }
    m_exclusive = FALSE;
    m_exclusiveWaiters = 0;
    m_lock.Release();
}

ULONG RunDownGate::UserCount()
{
    m_lock.Acquire();
    const ULONG count = m_userCount;
    m_lock.Release();
    return count;
}
