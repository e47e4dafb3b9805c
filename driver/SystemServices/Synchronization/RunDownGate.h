// Admits deferred work by purpose and lets a quiesce wait for it.
//
// Purpose 0 admits any number of users; purposes 1-7 admit one user each.
// An exclusive acquisition first stops new users (they fail at once while it
// drains), then waits until the last user has left.
#pragma once

#include <ndis.h>

#include "SpinLock.h"

class RunDownGate {
public:
    enum Purpose : ULONG {
        PurposeAnonymous = 0,
        PurposeWatchdog = 1,
        PurposeAdminQueue = 2,
        PurposeMaliciousDriverDetection = 3,
        PurposeLink = 4,
        PurposeVfReset = 5,
        PurposeCount = 8,  // purposes 8 and above are refused
    };

    // Time-out that makes AcquireExclusive wait until it succeeds (any
    // negative time-out does).
    static constexpr LONG kWaitForever = -1;

    RunDownGate();

    RunDownGate(const RunDownGate&) = delete;
    RunDownGate& operator=(const RunDownGate&) = delete;

    BOOLEAN Enter(ULONG purpose, ULONG timeoutMs);
    void Leave(ULONG purpose);

    BOOLEAN AcquireExclusive(LONG timeoutMs, BOOLEAN keep);
    BOOLEAN TryAcquireExclusive(ULONG timeoutMs);
    void ReleaseExclusive();

    void Reset();

    // Snapshot of the user count, for diagnostics.
    ULONG UserCount();

private:
    BOOLEAN TryEnterLocked(ULONG purpose);
    BOOLEAN TryAcquireExclusiveLoop(ULONG timeoutMs, bool forever);

    SpinLock m_lock;
    volatile BOOLEAN m_draining;
    ULONG m_userCount;
    UCHAR m_purposeBusy[PurposeCount];  // entry 0 unused
    BOOLEAN m_exclusive;
    ULONG m_exclusiveWaiters;
};
