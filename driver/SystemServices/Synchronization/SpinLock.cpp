// IRQL-aware spin lock.
//
// Two ways to take the lock:
//
//   Lock / Unlock      always raise to DISPATCH_LEVEL with the kernel's
//                      raise-to-DPC acquisition, keep the previous IRQL in
//                      the object and restore it on release. They do not
//                      track the active flag, so they suit short sections
//                      whose callers never ask IsLockActive().
//
//   Acquire / Release  usable at PASSIVE_LEVEL or at DISPATCH_LEVEL. The
//                      IRQL found on entry is remembered with the lock: at
//                      DISPATCH_LEVEL the lock is taken and released with
//                      the at-DPC-level variants and the IRQL is left
//                      alone; below it the lock raises and the release
//                      restores the saved IRQL. Between the two calls the
//                      active flag is set, which the DPC paths check before
//                      they touch state guarded by the per-vector lock.
//
// The saved and entry IRQLs are written after the kernel lock is held and
// read before it is released, so they are guarded by the lock itself.
//
// Misuse (a second Acquire by the holder's own path, or a Release without
// an Acquire) is reported as a failed check and the call goes on: a second
// Acquire on the same processor has already been caught by the kernel, and
// a Release without Acquire is better reported than hidden.

#include "SpinLock.h"

#include "Trace.h"

SpinLock::SpinLock() : m_lock(0), m_savedIrql(PASSIVE_LEVEL), m_entryIrql(PASSIVE_LEVEL), m_lockActive(FALSE)
{
    KeInitializeSpinLock(&m_lock);
}

// Raises to DISPATCH_LEVEL and takes the lock; the previous IRQL is kept in
// the object for Unlock.
void SpinLock::Lock()
{
    m_savedIrql = KeAcquireSpinLockRaiseToDpc(&m_lock);
}

// Releases the lock and restores the IRQL saved by Lock.
void SpinLock::Unlock()
{
    KeReleaseSpinLock(&m_lock, m_savedIrql);
}

// Takes the lock at PASSIVE_LEVEL or DISPATCH_LEVEL.
//
//   1. Read the current IRQL.
//   2. Below DISPATCH_LEVEL raise while acquiring and keep the returned
//      IRQL; at DISPATCH_LEVEL acquire without changing the IRQL.
//   3. The lock must not be active already.
//   4. Remember the entry IRQL and mark the lock active.
//
// The entry IRQL decides in Release how the lock is given back, so the
// lock must be released at the IRQL at which it was acquired. Callers at
// DISPATCH_LEVEL are DPCs and timer routines; callers below it are the
// request and work-item threads.
//
// Only the holder writes the saved and entry IRQLs and the active flag.
//
// A caller that needs the lock only briefly and never asks whether it is
// held uses Lock/Unlock instead.
//
// The IRQL is read before the lock is taken: once the lock is held the
// IRQL is always DISPATCH_LEVEL.
//
// Step 3 cannot fire for a recursive acquisition on the same processor
// (the kernel would spin first); it catches an Acquire that follows a Lock
// whose Unlock was never called, or a path that marked the lock active and
// lost track of it.
//
// Acquire and Release are not paired by any owner record: the lock object
// trusts its callers to release on the path that acquired. The active flag
// is the only bookkeeping, and it is a plain byte read under the lock.
void SpinLock::Acquire()
{
    const KIRQL entryIrql = KeGetCurrentIrql();
    if (entryIrql != DISPATCH_LEVEL) {
        m_savedIrql = KeAcquireSpinLockRaiseToDpc(&m_lock);
    } else {
        KeAcquireSpinLockAtDpcLevel(&m_lock);
    }
    QEL_CHECK(m_lockActive == FALSE);
    m_entryIrql = entryIrql;
    m_lockActive = TRUE;
}

// Gives the lock back the way Acquire took it:
//   1. The lock must be active.
//   2. Clear the active flag (still under the lock).
//   3. Release with the saved IRQL unless Acquire was entered at
//      DISPATCH_LEVEL, in which case the IRQL stays where it is.
void SpinLock::Release()
{
    QEL_CHECK(m_lockActive);
    m_lockActive = FALSE;
    if (m_entryIrql != DISPATCH_LEVEL) {
        KeReleaseSpinLock(&m_lock, m_savedIrql);
    } else {
        KeReleaseSpinLockFromDpcLevel(&m_lock);
    }
}
