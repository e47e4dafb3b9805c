// Spin locks. The lock word holds the id of the owning context (0: free).
// A contending context spins: it keeps its processor at DISPATCH_LEVEL and
// is blocked until the lock is released. A re-acquire by the owner (or by a
// context on the owner's processor, which would never get it) is reported and
// taken as a nested hold instead of deadlocking.
#include <cstdio>
#include <map>

#include "Kernel.h"

namespace sim {

namespace {

constexpr KSPIN_LOCK kOutsideOwner = ~KSPIN_LOCK(0);

// Nested holds after a reported recursion, by lock (guarded by the simulation lock).
std::map<const KSPIN_LOCK*, std::uint32_t> g_nested;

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
            return;
        }
        Context* owner = OwnerOf(I, *lock);
        bool self = owner == c;
        bool sameProcessor = owner && owner->state != RunState::Finished && owner->machine == c->machine &&
                             owner->proc == c->proc && owner->irql >= kDispatchLevel && c->irql >= kDispatchLevel;
        if (self || sameProcessor) {
            ++g_nested[lock];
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
        Wake w = I.Suspend(lk, c);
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

KIRQL AcquireSpinLockRaise(KSPIN_LOCK* lock, const char* call) {
    KIRQL old = CurrentIrql();
    if (old > kDispatchLevel)
        Report(Rule::IrqlTooHigh, call, "called at " + IrqlName(old) + "; allowed up to DISPATCH_LEVEL");
    Context* c = Self();
    if (!c) {
        if (*lock) FailFast(std::string(call) + ": the lock is held (outside a simulation nothing can release it)");
        *lock = kOutsideOwner;
        if (old < kDispatchLevel) OutsideIrql() = kDispatchLevel;
        return old;
    }
    if (old < kDispatchLevel) ChangeIrql(c, kDispatchLevel);
    std::unique_lock<std::mutex> lk(c->impl->mu);
    AcquireLocked(lk, *c->impl, c, lock, call);
    return old;
}

void AcquireSpinLockAtDpc(KSPIN_LOCK* lock, const char* call) {
    KIRQL cur = CurrentIrql();
    if (cur < kDispatchLevel)
        Report(Rule::SpinLockWrongIrql, call, "called at " + IrqlName(cur) + "; needs DISPATCH_LEVEL");
    Context* c = Self();
    if (!c) {
        if (*lock) FailFast(std::string(call) + ": the lock is held (outside a simulation nothing can release it)");
        *lock = kOutsideOwner;
        return;
    }
    MaybePreempt();
    std::unique_lock<std::mutex> lk(c->impl->mu);
    AcquireLocked(lk, *c->impl, c, lock, call);
}

namespace {

// Releases the lock word for c; the problem found, if any.
std::string ReleaseLocked(Simulation::Impl& I, Context* c, KSPIN_LOCK* lock) {
    if (*lock == 0) return "the lock is not held (lock " + PointerText(lock) + ")";
    if (*lock != KSPIN_LOCK(c->id)) {
        Context* owner = OwnerOf(I, *lock);
        return "the lock is held by " + (owner ? owner->name : std::string("a context that ended")) + " (lock " +
               PointerText(lock) + ")";
    }
    auto it = g_nested.find(lock);
    if (it != g_nested.end()) {
        if (--it->second == 0) g_nested.erase(it);
    } else {
        *lock = 0;
        for (Context* w : I.live)
            if (w->state == RunState::Blocked && w->spinningOn == lock) I.WakeLocked(w, Wake::Ready);
    }
    if (c->spinLocksHeld) --c->spinLocksHeld;
    return {};
}

}  // namespace

void ReleaseSpinLockRestore(KSPIN_LOCK* lock, KIRQL newIrql, const char* call) {
    Context* c = Self();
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

void ReleaseSpinLockAtDpc(KSPIN_LOCK* lock, const char* call) {
    Context* c = Self();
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
    Context* c = Self();
    if (!c) {
        if (*SpinLock) return FALSE;
        *SpinLock = kOutsideOwner;
        return TRUE;
    }
    std::unique_lock<std::mutex> lk(c->impl->mu);
    if (*SpinLock == 0) {
        *SpinLock = KSPIN_LOCK(c->id);
        ++c->spinLocksHeld;
        return TRUE;
    }
    c->impl->YieldLocked(lk, c);  // contention: let the holder go on
    return FALSE;
}

}  // extern "C"
