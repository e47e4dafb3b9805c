// Spin locks. The lock word holds the id of the owning context (0: free).
// A contending context spins: it keeps its processor at DISPATCH_LEVEL and
// is blocked until the lock is released. A re-acquire by the owner (or by a
// context on the owner's processor, which would never get it) is reported and
// taken as a nested hold instead of deadlocking.
//
// Only the context holding the baton runs, so a free lock is taken, and a
// lock nobody spins on is given back, without the simulation's mutex; the
// checks that find misuse still run on every call, and a report (with its
// text) is only made when one fails.
#include <cstdio>

#include "Kernel.h"
#include "kernel/VectorLockWatch.h"

namespace sim {

namespace {

constexpr KSPIN_LOCK kOutsideOwner = ~KSPIN_LOCK(0);

// Takes a free lock for c; false when it is held (contention or a recursion).
bool TakeFree(Context* c, KSPIN_LOCK* lock) {
    if (*lock != 0) return false;
    *lock = KSPIN_LOCK(c->id);
    ++c->spinLocksHeld;
    vector_locks::OnTaken(c, lock);
    return true;
}

// Gives back a lock c holds once, that no context spins on, when the release
// breaks no rule: a spin lock is released at DISPATCH_LEVEL or above, to an
// IRQL not above the current one, and below DISPATCH_LEVEL only with no
// other spin lock held. False leaves everything to the checked release.
bool GiveBackUncontended(Context* c, KSPIN_LOCK* lock, KIRQL newIrql) {
    if (*lock != KSPIN_LOCK(c->id) || c->impl->spinners != 0 || !c->impl->nestedSpinLocks.empty()) return false;
    if (c->irql < kDispatchLevel || newIrql > c->irql) return false;
    if (newIrql < kDispatchLevel && c->spinLocksHeld != 1) return false;
    *lock = 0;
    --c->spinLocksHeld;
    return true;
}

Context* OwnerOf(Simulation::Impl& I, KSPIN_LOCK value) {
    auto it = I.contexts.find(value);
    return it == I.contexts.end() ? nullptr : it->second.get();
}

void AcquireLocked(std::unique_lock<std::mutex>& lk, Simulation::Impl& I, Context* c, KSPIN_LOCK* lock,
                   const char* call) {
    for (;;) {
        if (*lock == 0) {
            *lock = KSPIN_LOCK(c->id);
            ++c->spinLocksHeld;
            if (vector_locks::Watches(c)) {
                lk.unlock();  // a report is made without the simulation's mutex
                vector_locks::Taken(c, lock);
                lk.lock();
            }
            return;
        }
        Context* owner = OwnerOf(I, *lock);
        bool self = owner == c;
        bool sameProcessor = owner && owner->state != RunState::Finished && owner->machine == c->machine &&
                             owner->proc == c->proc && owner->irql >= kDispatchLevel && c->irql >= kDispatchLevel;
        if (self || sameProcessor) {
            ++I.nestedSpinLocks[lock];
            ++c->spinLocksHeld;
            std::string detail = self ? "the context already holds it"
                                      : "held by " + owner->name + " on the same processor";
            lk.unlock();
            Report(Rule::SpinLockRecursion, call, detail + " (lock " + PointerText(lock) + ")");
            lk.lock();
            return;
        }
        c->state = RunState::Blocked;
        c->spinningOn = lock;
        c->waitCall = call;
        ++I.spinners;
        Wake w = I.Suspend(lk, c);
        --I.spinners;
        if (w == Wake::Aborted) FailFast(std::string(call) + ": spinning on a lock that is never released");
        if (w == Wake::Shutdown) return;
    }
}

}  // namespace

std::string PointerText(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

namespace {

// The checked forms: everything but a free lock taken by a context at an
// IRQL the call allows.
[[gnu::noinline]] KIRQL AcquireRaiseChecked(Context* c, KSPIN_LOCK* lock, const char* call) {
    KIRQL old = c ? c->irql : OutsideIrql();
    if (old > kDispatchLevel)
        Report(Rule::IrqlTooHigh, call, "called at " + IrqlName(old) + "; allowed up to DISPATCH_LEVEL");
    if (!c) {
        if (*lock) FailFast(std::string(call) + ": the lock is held (outside a simulation nothing can release it)");
        *lock = kOutsideOwner;
        if (old < kDispatchLevel) OutsideIrql() = kDispatchLevel;
        return old;
    }
    if (old < kDispatchLevel) ChangeIrql(c, kDispatchLevel);
    if (TakeFree(c, lock)) return old;
    std::unique_lock<std::mutex> lk(c->impl->mu);
    AcquireLocked(lk, *c->impl, c, lock, call);
    return old;
}

[[gnu::noinline]] void AcquireAtDpcChecked(Context* c, KSPIN_LOCK* lock, const char* call) {
    KIRQL cur = c ? c->irql : OutsideIrql();
    if (cur < kDispatchLevel)
        Report(Rule::SpinLockWrongIrql, call, "called at " + IrqlName(cur) + "; needs DISPATCH_LEVEL");
    if (!c) {
        if (*lock) FailFast(std::string(call) + ": the lock is held (outside a simulation nothing can release it)");
        *lock = kOutsideOwner;
        return;
    }
    PreemptionPoint(c);
    if (TakeFree(c, lock)) return;
    std::unique_lock<std::mutex> lk(c->impl->mu);
    AcquireLocked(lk, *c->impl, c, lock, call);
}

}  // namespace

KIRQL AcquireSpinLockRaise(KSPIN_LOCK* lock, const char* call) {
    Context* c = Self();
    if (c != nullptr && c->irql < kDispatchLevel && *lock == 0) {
        const KIRQL old = c->irql;
        ChangeIrql(c, kDispatchLevel);
        if (TakeFree(c, lock)) return old;
        std::unique_lock<std::mutex> lk(c->impl->mu);
        AcquireLocked(lk, *c->impl, c, lock, call);
        return old;
    }
    return AcquireRaiseChecked(c, lock, call);
}

void AcquireSpinLockAtDpc(KSPIN_LOCK* lock, const char* call) {
    Context* c = Self();
    if (c != nullptr && c->irql >= kDispatchLevel && c->impl->options.preemptionOneIn == 0 && TakeFree(c, lock))
        return;
    AcquireAtDpcChecked(c, lock, call);
}

namespace {

// Releases the lock word for c; the problem found, if any.
std::string ReleaseLocked(Simulation::Impl& I, Context* c, KSPIN_LOCK* lock) {
    if (*lock == 0) return "the lock is not held (lock " + PointerText(lock) + ")";
    // A nested hold (a reported recursion, of the owner or of a context on
    // its processor) is given back first.
    auto it = I.nestedSpinLocks.find(lock);
    if (*lock != KSPIN_LOCK(c->id) && it == I.nestedSpinLocks.end()) {
        Context* owner = OwnerOf(I, *lock);
        return "the lock is held by " + (owner ? owner->name : std::string("a context that ended")) + " (lock " +
               PointerText(lock) + ")";
    }
    if (it != I.nestedSpinLocks.end()) {
        if (--it->second == 0) I.nestedSpinLocks.erase(it);
    } else {
        *lock = 0;
        for (Context* w : I.live)
            if (w->state == RunState::Blocked && w->spinningOn == lock) I.WakeLocked(w, Wake::Ready);
    }
    if (c->spinLocksHeld) --c->spinLocksHeld;
    return {};
}

}  // namespace

namespace {

[[gnu::noinline]] void ReleaseRestoreChecked(Context* c, KSPIN_LOCK* lock, KIRQL newIrql, const char* call) {
    if (!c) {
        *lock = 0;
        OutsideIrql() = newIrql;
        return;
    }
    std::string notHeld, wrongIrql;
    {
        std::lock_guard<std::mutex> g(c->impl->mu);
        notHeld = ReleaseLocked(*c->impl, c, lock);
        if (c->irql < kDispatchLevel)
            wrongIrql = "released at " + IrqlName(c->irql) + "; a spin lock is held at DISPATCH_LEVEL";
        else if (newIrql > c->irql)
            wrongIrql = "the IRQL to restore (" + IrqlName(newIrql) + ") is above the current " + IrqlName(c->irql);
        else if (newIrql < kDispatchLevel && c->spinLocksHeld)
            wrongIrql = "restores " + IrqlName(newIrql) + " while " + std::to_string(c->spinLocksHeld) +
                        " other spin lock(s) are held";
    }
    if (!notHeld.empty()) Report(Rule::SpinLockNotHeld, call, notHeld);
    if (!wrongIrql.empty()) Report(Rule::SpinLockWrongIrql, call, wrongIrql);
    MaybePreempt();
    if (newIrql < c->irql) ChangeIrql(c, newIrql);
}

[[gnu::noinline]] void ReleaseAtDpcChecked(Context* c, KSPIN_LOCK* lock, const char* call) {
    if (!c) {
        *lock = 0;
        return;
    }
    std::string notHeld;
    std::uint8_t irql;
    {
        std::lock_guard<std::mutex> g(c->impl->mu);
        notHeld = ReleaseLocked(*c->impl, c, lock);
        irql = c->irql;
    }
    if (!notHeld.empty()) Report(Rule::SpinLockNotHeld, call, notHeld);
    if (irql < kDispatchLevel)
        Report(Rule::SpinLockWrongIrql, call, "called at " + IrqlName(irql) + "; needs DISPATCH_LEVEL");
    MaybePreempt();
}

}  // namespace

void ReleaseSpinLockRestore(KSPIN_LOCK* lock, KIRQL newIrql, const char* call) {
    Context* c = Self();
    if (c != nullptr && GiveBackUncontended(c, lock, newIrql)) {
        PreemptionPoint(c);
        if (newIrql < c->irql) ChangeIrql(c, newIrql);
        return;
    }
    ReleaseRestoreChecked(c, lock, newIrql, call);
}

void ReleaseSpinLockAtDpc(KSPIN_LOCK* lock, const char* call) {
    Context* c = Self();
    if (c != nullptr && GiveBackUncontended(c, lock, c->irql)) {
        PreemptionPoint(c);
        return;
    }
    ReleaseAtDpcChecked(c, lock, call);
}

}  // namespace sim

using namespace sim;

extern "C" {

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    return AcquireSpinLockRaise(SpinLock, "KeAcquireSpinLockRaiseToDpc");
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    ReleaseSpinLockRestore(SpinLock, NewIrql, "KeReleaseSpinLock");
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    AcquireSpinLockAtDpc(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    ReleaseSpinLockAtDpc(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    if (KIRQL cur = CurrentIrql(); cur < kDispatchLevel)
        Report(Rule::SpinLockWrongIrql, "KeTryToAcquireSpinLockAtDpcLevel",
               "called at " + IrqlName(cur) + "; needs DISPATCH_LEVEL");
    Context* c = Self();
    if (!c) {
        if (*SpinLock) return FALSE;
        *SpinLock = kOutsideOwner;
        return TRUE;
    }
    if (TakeFree(c, SpinLock)) return TRUE;
    if (*SpinLock == KSPIN_LOCK(c->id)) {
        // A try of a lock the caller holds always fails: a loop on it never ends.
        Report(Rule::SpinLockRecursion, "KeTryToAcquireSpinLockAtDpcLevel",
               "the context already holds it (lock " + PointerText(SpinLock) + ")");
        return FALSE;
    }
    std::unique_lock<std::mutex> lk(c->impl->mu);
    c->impl->YieldLocked(lk, c);  // contention: let the holder go on
    return FALSE;
}

}  // extern "C"
