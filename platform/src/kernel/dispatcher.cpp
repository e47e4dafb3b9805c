// Dispatcher objects (events, mutexes, timers, threads) and the waits on
// them, guarded and fast mutexes.
//
// A waiter is satisfied at the moment an object is signalled, in the order
// the waits began, so a synchronization event or a mutex goes to exactly one
// waiter.
#include <cstring>

#include "Kernel.h"

namespace sim {

namespace {

thread_local Context t_outsideThread;  // the owner of mutexes taken outside a simulation

PKTHREAD ThreadOf(Context* c) { return &c->thread.Tcb; }

// A mutex is also available to the thread that already owns it, although its signal state is then
// zero or less.
bool Satisfiable(void* object, Context* c) {
    auto* h = static_cast<DISPATCHER_HEADER*>(object);
    if (h->Type == KOBJECT_MUTANT) return h->SignalState > 0 || static_cast<KMUTANT*>(object)->OwnerThread == ThreadOf(c);
    return h->SignalState > 0;
}

// Takes what the wait was granted. A free mutex has signal state 1; the first acquisition makes it
// 0 and a second by the owner makes it -1. Types that fall to the default keep their signal, so
// one signal can satisfy many waiters.
void Consume(void* object, Context* c) {
    auto* h = static_cast<DISPATCHER_HEADER*>(object);
    switch (h->Type) {
    case KOBJECT_EVENT_SYNCHRONIZATION:
    case KOBJECT_TIMER_SYNCHRONIZATION: h->SignalState = 0; break;
    case KOBJECT_MUTANT: {
        auto* m = static_cast<KMUTANT*>(object);
        m->OwnerThread = ThreadOf(c);
        ++m->Recursion;
        h->SignalState = 1 - m->Recursion;
        break;
    }
    default: break;
    }
}

// Satisfies the wait when it can: the index of the object (0 for a wait on all), or -1.
int TrySatisfy(Context* c, void* const* objects, std::uint32_t count, bool all) {
    if (all) {
        // The first pass only tests and the second takes, so a wait on all objects that fails has
        // changed none of them. The caller must keep other contexts out between the two passes.
        for (std::uint32_t i = 0; i < count; ++i)
            if (!Satisfiable(objects[i], c)) return -1;
        for (std::uint32_t i = 0; i < count; ++i) Consume(objects[i], c);
        return 0;
    }
    // The lowest available index wins. If objects 1 and 2 are both signalled, the result is 1 and
    // object 2 keeps its signal.
    for (std::uint32_t i = 0; i < count; ++i)
        if (Satisfiable(objects[i], c)) {
            Consume(objects[i], c);
            return int(i);
        }
    return -1;
}

NTSTATUS ResultOf(bool all, int index) { return all ? STATUS_SUCCESS : NTSTATUS(STATUS_WAIT_0 + index); }

// Waits until *owner is free and takes it for the running context (mutex-like objects).
void AcquireOwner(PKTHREAD* owner, ULONG* contention, const char* call) {
    Context* c = Self();
    if (!c) {
        if (*owner) FailFast(std::string(call) + ": the mutex is owned (outside a simulation nothing can release it)");
        *owner = ThreadOf(&t_outsideThread);
        return;
    }
    Simulation::Impl& I = *c->impl;
    std::unique_lock<std::mutex> lk(I.mu);
    // Other contexts may run here, so the owner is looked at only afterwards.
    I.YieldLocked(lk, c);
    // Ownership is tested again after each wake, and the store below is reached only once the
    // owner was seen null with the lock held. There is no recursion: an owner that acquires again
    // waits like any other context.
    while (*owner) {
        ++*contention;
        Wake w = I.WaitForLocked(lk, c, [owner] { return *owner == nullptr; }, kForever, call);
        // The contention field counts the contexts waiting right now, so it goes down on each way
        // out of the wait, including the fatal one below.
        --*contention;
        if (w == Wake::Aborted || w == Wake::Shutdown) FailFast(std::string(call) + ": the mutex is never released");
    }
    *owner = ThreadOf(c);
}

// Nothing is woken explicitly: contexts blocked in AcquireOwner wait on a predicate that reads
// *owner. A false result tells the caller that the mutex was left untouched, so it must not change
// its other fields either.
bool ReleaseOwner(PKTHREAD* owner, const char* call) {
    Context* c = Self();
    PKTHREAD me = c ? ThreadOf(c) : ThreadOf(&t_outsideThread);
    if (*owner != me) {
        Report(Rule::Other, call, *owner ? "released by a thread that does not own it" : "the mutex is not held");
        return false;
    }
    *owner = nullptr;
    MaybePreempt();
    return true;
}

}  // namespace

// The caller holds the simulation's lock, if there is one, and has set the signal state already.
// Waiters are tried oldest first, and each success may consume the signal, so after a
// synchronization event has released one waiter the later ones fail the same test.
void WakeWaitersLocked(Simulation::Impl& I, void* object) {
    for (std::size_t i = 0; i < I.objectWaiters.size();) {
        Context* w = I.objectWaiters[i];
        bool involved = false;
        for (std::uint32_t k = 0; k < w->waitCount && !involved; ++k) involved = w->waitObjects[k] == object;
        if (involved) {
            // Run on behalf of the waiter, not of the signalling context: a mutex belongs to the
            // waiter before that waiter runs again, and no third context can take it in between.
            int index = TrySatisfy(w, w->waitObjects, w->waitCount, w->waitAll);
            if (index >= 0) {
                I.WakeLocked(w, Wake::Signalled, index);  // removes it from objectWaiters
                continue;
            }
        }
        ++i;
    }
}

void SignalThreadEndLocked(Simulation::Impl& I, Context* ctx) {
    // Set before the waiters are tried, because their test reads this field.
    ctx->thread.Tcb.Header.SignalState = 1;
    WakeWaitersLocked(I, &ctx->thread);
}

NTSTATUS WaitObjects(std::uint32_t count, void* const* objects, bool all, VTime deadline, const char* call) {
    Context* c = Self();
    if (!c) {
        // Outside a simulation nobody can signal later, so a wait either succeeds now, times out
        // at once, or is fatal when it has no limit.
        int index = TrySatisfy(&t_outsideThread, objects, count, all);
        if (index >= 0) return ResultOf(all, index);
        if (deadline == kForever)
            FailFast(std::string(call) + ": a wait without limit outside a simulation can never end");
        return STATUS_TIMEOUT;
    }
    Simulation::Impl& I = *c->impl;
    std::unique_lock<std::mutex> lk(I.mu);
    I.YieldLocked(lk, c);  // a wait is a scheduling point
    // Tried before the deadline is examined, so a wait with a zero time-out still succeeds on an
    // object that is already signalled.
    int index = TrySatisfy(c, objects, count, all);
    if (index >= 0) return ResultOf(all, index);
    if (deadline <= I.now) return STATUS_TIMEOUT;
    c->state = RunState::Blocked;
    // Only the pointer to the caller's array is kept. WakeWaitersLocked reads through it, so the
    // array must live until this context resumes; the context is suspended inside the call, which
    // keeps a caller's local array alive.
    c->waitObjects = objects;
    c->waitCount = count;
    c->waitAll = all;
    c->objectWaiter = true;
    // Appending keeps the list in the order in which the waits began, which WakeWaitersLocked
    // relies on.
    I.objectWaiters.push_back(c);
    c->wakeAt = deadline;
    c->waitCall = call;
    Wake w = I.Suspend(lk, c);
    // The waker has already consumed the objects and stored the index. Trying again here would
    // consume them twice, for example raising a mutex's recursion to 2.
    if (w == Wake::Signalled) return ResultOf(all, c->signalIndex);
    return STATUS_TIMEOUT;
}

namespace {

NTSTATUS KernelWait(std::uint32_t count, void* const* objects, bool all, PLARGE_INTEGER timeout, const char* call) {
    Context* c = Self();
    VTime deadline = kForever;
    if (c) {
        deadline = DeadlineFromTimeout(*c->impl, timeout);
        // A deadline equal to the current time is a mere poll and is allowed at dispatch level.
        // Any other wait there is reported, and then still carried out.
        if (deadline != c->impl->now && c->irql >= kDispatchLevel)
            Report(Rule::BlockingAtDispatch, call,
                   std::string(timeout ? "a wait with a time-out" : "a wait without limit") + " at " +
                       IrqlName(c->irql));
    } else if (timeout) {
        // With a time-out but no simulation there is no clock to wait on; zero is simply a
        // deadline other than kForever, so WaitObjects returns at once.
        deadline = 0;
    }
    return WaitObjects(count, objects, all, deadline, call);
}

// Runs f under the simulation's lock, or with a null pointer and no lock outside one. The lock is
// not recursive, so f must not reach code that takes it; callers therefore make their preemption
// call after this returns.
template <class F>
auto Locked(F&& f) {
    Context* c = Self();
    if (!c) return f(static_cast<Simulation::Impl*>(nullptr));
    std::lock_guard<std::mutex> g(c->impl->mu);
    return f(c->impl);
}

}  // namespace

}  // namespace sim

using namespace sim;

extern "C" {

// ---------------------------------------------------------------- events

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    std::memset(Event, 0, sizeof *Event);
    Event->Header.Type = Type == NotificationEvent ? KOBJECT_EVENT_NOTIFICATION : KOBJECT_EVENT_SYNCHRONIZATION;
    Event->Header.SignalState = State ? 1 : 0;
}

LONG KeSetEvent(PRKEVENT Event, LONG Increment, BOOLEAN Wait) {
    RequireIrqlAtMost(kDispatchLevel, "KeSetEvent");
    // The value returned is the state before the call. The state afterwards need not be 1: when a
    // waiter takes a synchronization event, it is back to 0 before the lock is released.
    LONG previous = Locked([Event](Simulation::Impl* I) {
        LONG prev = Event->Header.SignalState;
        Event->Header.SignalState = 1;
        if (I) WakeWaitersLocked(*I, Event);
        return prev;
    });
    MaybePreempt();
    return previous;
}

LONG KeResetEvent(PRKEVENT Event) {
    return Locked([Event](Simulation::Impl*) {
        LONG prev = Event->Header.SignalState;
        Event->Header.SignalState = 0;
        return prev;
    });
}

VOID KeClearEvent(PRKEVENT Event) { KeResetEvent(Event); }

LONG KeReadStateEvent(PRKEVENT Event) { return Event->Header.SignalState; }

// ---------------------------------------------------------------- mutexes

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level) {
    std::memset(Mutex, 0, sizeof *Mutex);
    Mutex->Header.Type = KOBJECT_MUTANT;
    // 1 means free. While the mutex is held the state is 1 minus the recursion count.
    Mutex->Header.SignalState = 1;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait) {
    Context* c = Self();
    PKTHREAD me = c ? &c->thread.Tcb : &t_outsideThread.thread.Tcb;
    bool owner = true;
    LONG previous = Locked([&](Simulation::Impl* I) {
        LONG prev = Mutex->Header.SignalState;
        // Nothing is changed when the caller is not the owner; the report is made after the lock
        // is released.
        if (Mutex->OwnerThread != me || Mutex->Recursion <= 0) {
            owner = false;
            return prev;
        }
        // Each acquisition needs its own release. From recursion 2 the first release gives state 0
        // and keeps the owner; the second gives state 1 and lets a waiter in.
        if (--Mutex->Recursion == 0) {
            // Cleared before the waiters are tried, since waking one stores that waiter as the new
            // owner, which a later clear would erase.
            Mutex->OwnerThread = nullptr;
            Mutex->Header.SignalState = 1;
            if (I) WakeWaitersLocked(*I, Mutex);
        } else {
            Mutex->Header.SignalState = 1 - Mutex->Recursion;
        }
        return prev;
    });
    if (!owner)
        Report(Rule::Other, "KeReleaseMutex",
               Mutex->OwnerThread ? "released by a thread that does not own it" : "the mutex is not held");
    else
        MaybePreempt();
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex) { return Mutex->Header.SignalState; }

// ---------------------------------------------------------------- waits

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout) {
    void* objects[1] = {Object};
    return KernelWait(1, objects, false, Timeout, "KeWaitForSingleObject");
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray) {
    // MAXIMUM_WAIT_OBJECTS_EXCEEDED
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS || (Count > THREAD_WAIT_OBJECTS && !WaitBlockArray))
        KeBugCheckEx(0x0C, Count, 0, 0, 0);
    return KernelWait(Count, Object, WaitType == WaitAll, Timeout, "KeWaitForMultipleObjects");
}

// ---------------------------------------------------------------- guarded and fast mutexes

VOID KeInitializeGuardedMutex(PKGUARDED_MUTEX Mutex) {
    std::memset(Mutex, 0, sizeof *Mutex);
    // Count is 1 while the mutex is free and 0 while it is held, but acquiring and releasing are
    // decided by Owner.
    Mutex->Count = 1;
    KeInitializeEvent(&Mutex->Gate, SynchronizationEvent, FALSE);
}

VOID KeAcquireGuardedMutex(PKGUARDED_MUTEX Mutex) {
    RequireIrqlAtMost(kApcLevel, "KeAcquireGuardedMutex");
    AcquireOwner(&Mutex->Owner, &Mutex->Contention, "KeAcquireGuardedMutex");
    Mutex->Count = 0;
}

VOID KeReleaseGuardedMutex(PKGUARDED_MUTEX Mutex) {
    if (ReleaseOwner(&Mutex->Owner, "KeReleaseGuardedMutex")) Mutex->Count = 1;
}

BOOLEAN KeTryToAcquireGuardedMutex(PKGUARDED_MUTEX Mutex) {
    RequireIrqlAtMost(kApcLevel, "KeTryToAcquireGuardedMutex");
    Context* c = Self();
    return Locked([&](Simulation::Impl*) -> BOOLEAN {
        // The test and the store happen under one hold of the lock with no scheduling point
        // between them. A caller that already owns the mutex also gets FALSE.
        if (Mutex->Owner) return FALSE;
        Mutex->Owner = c ? &c->thread.Tcb : &t_outsideThread.thread.Tcb;
        Mutex->Count = 0;
        return TRUE;
    });
}

VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
    std::memset(FastMutex, 0, sizeof *FastMutex);
    FastMutex->Count = 1;
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, FALSE);
}

VOID ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
    RequireIrqlAtMost(kApcLevel, "ExAcquireFastMutex");
    // Read before the wait, which takes place at the caller's own IRQL. The raise to APC level
    // follows only once the mutex is owned.
    KIRQL old = CurrentIrql();
    AcquireOwner(&FastMutex->Owner, &FastMutex->Contention, "ExAcquireFastMutex");
    FastMutex->Count = 0;
    // Stored in the mutex only after ownership is gained, because until then the field holds the
    // value of the previous owner.
    FastMutex->OldIrql = old;
    if (old < kApcLevel) {
        if (Context* c = Self())
            ChangeIrql(c, kApcLevel);
        else
            OutsideIrql() = kApcLevel;
    }
}

VOID ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
    // Read before the release: the next owner may store its own IRQL here as soon as the mutex is
    // free.
    KIRQL old = KIRQL(FastMutex->OldIrql);
    // A refused release leaves the IRQL as it is.
    if (!ReleaseOwner(&FastMutex->Owner, "ExReleaseFastMutex")) return;
    FastMutex->Count = 1;
    if (Context* c = Self())
        ChangeIrql(c, old);
    else
        OutsideIrql() = old;
}

}  // extern "C"
