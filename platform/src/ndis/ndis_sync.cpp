// NDIS spin locks, events, sleeps and stalls, interlocked helpers and time.
#include "kernel/Kernel.h"
#include "ndis/ndis_sync.h"

using namespace sim;

extern "C" {

// Carries the NDIS locks, events, waits, interlocked helpers and time over to the kernel routines
// of the simulation, mostly passing the NDIS call's name along. The IRQL to restore is kept in the
// lock itself between NdisAcquireSpinLock and NdisReleaseSpinLock, so those two must be paired.
VOID NdisAllocateSpinLock(PNDIS_SPIN_LOCK SpinLock) {
    SpinLock->SpinLock = 0;
    SpinLock->OldIrql = PASSIVE_LEVEL;
}

VOID NdisFreeSpinLock(PNDIS_SPIN_LOCK SpinLock) {}

VOID NdisAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock) {
    KIRQL old = AcquireSpinLockRaise(&SpinLock->SpinLock, "NdisAcquireSpinLock");
    // Stored only once the lock is held; an earlier write by a waiter would overwrite the holder's
    // saved IRQL.
    SpinLock->OldIrql = old;
}

VOID NdisReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock) {
    ReleaseSpinLockRestore(&SpinLock->SpinLock, SpinLock->OldIrql, "NdisReleaseSpinLock");
}

// The Dpr pair neither saves nor restores OldIrql, so it is for callers already at DISPATCH_LEVEL.
VOID NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock) {
    AcquireSpinLockAtDpc(&SpinLock->SpinLock, "NdisDprAcquireSpinLock");
}

VOID NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock) {
    ReleaseSpinLockAtDpc(&SpinLock->SpinLock, "NdisDprReleaseSpinLock");
}

// A notification event stays signalled until NdisResetEvent, so one set can satisfy several waits.
VOID NdisInitializeEvent(PNDIS_EVENT Event) { KeInitializeEvent(&Event->Event, NotificationEvent, FALSE); }

VOID NdisSetEvent(PNDIS_EVENT Event) { KeSetEvent(&Event->Event, 0, FALSE); }

VOID NdisResetEvent(PNDIS_EVENT Event) { KeResetEvent(&Event->Event); }

BOOLEAN NdisWaitEvent(PNDIS_EVENT Event, UINT MsToWait) {
    RequireIrqlAtMost(kPassiveLevel, "NdisWaitEvent");
    VTime deadline = kForever;
    // A timeout of 0 means waiting without limit, not polling.
    if (MsToWait) {
        VTime now = Now();
        VTime span = VTime(MsToWait) * kNsPerMs;
        // Comparing with the time left before adding keeps the sum from passing kForever.
        deadline = span > kForever - now ? kForever : now + span;
    }
    void* objects[1] = {&Event->Event};
    return WaitObjects(1, objects, false, deadline, "NdisWaitEvent") == STATUS_WAIT_0 ? TRUE : FALSE;
}

VOID NdisMSleep(ULONG MicrosecondsToSleep) {
    RequireIrqlAtMost(kPassiveLevel, "NdisMSleep");
    SleepRounded(VTime(MicrosecondsToSleep) * kNsPerUs, "NdisMSleep");
}

VOID NdisStallExecution(ULONG MicrosecondsToStall) { Stall(VTime(MicrosecondsToStall) * kNsPerUs); }

LONG NdisInterlockedIncrement(PLONG Addend) { return InterlockedIncrement(Addend); }

LONG NdisInterlockedDecrement(PLONG Addend) { return InterlockedDecrement(Addend); }

VOID NdisInterlockedAddUlong(PULONG Addend, ULONG Increment, PNDIS_SPIN_LOCK SpinLock) {
    // The old IRQL stays in a local, leaving SpinLock->OldIrql unchanged.
    KIRQL old = AcquireSpinLockRaise(&SpinLock->SpinLock, "NdisInterlockedAddUlong");
    *Addend += Increment;
    ReleaseSpinLockRestore(&SpinLock->SpinLock, old, "NdisInterlockedAddUlong");
}

VOID NdisGetCurrentSystemTime(PLARGE_INTEGER pSystemTime) { KeQuerySystemTime(pSystemTime); }

}  // extern "C"
