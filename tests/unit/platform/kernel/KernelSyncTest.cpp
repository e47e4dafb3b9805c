// Kernel synchronisation services on the simulation: waits and events,
// mutexes, spin locks across processors, DPCs, system threads and lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimFixture.h"
#include "km/ke.h"
#include "sim/Sim.h"

namespace {

using sim::kNsPerMs;

// Kernel time-outs count in units of 100 ns, and a negative value is relative to now. 50 ms is
// 50,000,000 ns, so QuadPart becomes -500,000. The division drops any remainder, so less than 100
// ns gives 0, which polls instead of waiting.
LARGE_INTEGER Relative(sim::VTime ns) {
    LARGE_INTEGER t;
    t.QuadPart = -LONGLONG(ns / 100);
    return t;
}

// Both events start unsignalled. Once set, the notification event stays signalled until it is
// reset, while the synchronization event resets itself when it releases a waiter.
class Waits : public SimFixture {
public:
    KEVENT notification, synchronization;
    void SetUp() override {
        KeInitializeEvent(&notification, NotificationEvent, FALSE);
        KeInitializeEvent(&synchronization, SynchronizationEvent, FALSE);
    }
    // Sets an event from a device event after `delay`.
    void SetLater(KEVENT* e, sim::VTime delay) {
        // The callback keeps only the raw pointer, so the event must still exist when the delay
        // has passed.
        sim.ScheduleAfter(machine, delay, "set", [e] { KeSetEvent(e, 0, FALSE); });
    }
};

TEST_F(Waits, TimeOutsAndWakeUps) {
    struct Case {
        const char* name;
        std::function<void(Waits&)> arrange;
        std::function<NTSTATUS(Waits&)> wait;
        NTSTATUS status;
        sim::VTime returnsAt;
    };
    // Each case gives its setup, the wait made on a thread, the status expected and the virtual
    // time the wait should take.
    const std::vector<Case> cases = {
        {"relative time-out", [](Waits&) {},
         [](Waits& t) {
             LARGE_INTEGER to = Relative(50 * kNsPerMs);
             return KeWaitForSingleObject(&t.notification, Executive, KernelMode, FALSE, &to);
         },
         STATUS_TIMEOUT, 50 * kNsPerMs},
        {"absolute time-out", [](Waits&) {},
         [](Waits& t) {
             LARGE_INTEGER to;
             KeQuerySystemTime(&to);
             // System time also counts in 100 ns units, so 10'000 of them are 1 ms. A positive
             // time-out is an absolute time: now plus 300,000 units ends the wait 30 ms later.
             to.QuadPart += 30 * 10'000;
             return KeWaitForSingleObject(&t.notification, Executive, KernelMode, FALSE, &to);
         },
         STATUS_TIMEOUT, 30 * kNsPerMs},
        {"zero time-out polls", [](Waits&) {},
         [](Waits& t) {
             // A zero time-out tests the object and returns at once. It is not the same as a null
             // pointer, which waits without limit.
             LARGE_INTEGER to = {};
             return KeWaitForSingleObject(&t.notification, Executive, KernelMode, FALSE, &to);
         },
         STATUS_TIMEOUT, 0},
        {"signalled before the wait", [](Waits& t) { KeSetEvent(&t.notification, 0, FALSE); },
         [](Waits& t) { return KeWaitForSingleObject(&t.notification, Executive, KernelMode, FALSE, nullptr); },
         STATUS_SUCCESS, 0},
        {"signalled during the wait", [](Waits& t) { t.SetLater(&t.notification, 7 * kNsPerMs); },
         [](Waits& t) {
             LARGE_INTEGER to = Relative(50 * kNsPerMs);
             return KeWaitForSingleObject(&t.notification, Executive, KernelMode, FALSE, &to);
         },
         STATUS_SUCCESS, 7 * kNsPerMs},
        {"wait any names the object", [](Waits& t) { t.SetLater(&t.synchronization, 3 * kNsPerMs); },
         [](Waits& t) {
             PVOID objects[2] = {&t.notification, &t.synchronization};
             // A wait for any object returns STATUS_WAIT_0 plus the index of the one that
             // satisfied it, here 1 for the synchronization event. Two objects fit the thread's
             // built-in wait blocks, so no array is passed.
             return KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
         },
         STATUS_WAIT_0 + 1, 3 * kNsPerMs},
        {"wait all needs every object",
         [](Waits& t) {
             // One signalled object is not enough for WaitAll: the wait goes on until the second
             // event is set at 4 ms.
             KeSetEvent(&t.notification, 0, FALSE);
             t.SetLater(&t.synchronization, 4 * kNsPerMs);
         },
         [](Waits& t) {
             PVOID objects[2] = {&t.notification, &t.synchronization};
             return KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
         },
         STATUS_SUCCESS, 4 * kNsPerMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share both events, and a notification event left signalled by one case would
        // end the next case's wait at once.
        KeResetEvent(&notification);
        KeResetEvent(&synchronization);
        c.arrange(*this);
        sim::VTime start = sim.Now();
        // No case expects -1, so a wait that never ran cannot pass for a result.
        NTSTATUS status = -1;
        OnThread([&] { status = c.wait(*this); });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(sim.Now() - start, c.returnsAt);
        // Lets whatever is still scheduled run out, so that it cannot fall into the next case.
        sim.RunUntilIdle();
    }
}

// One set at 1 ms wakes one of two waiters and clears the event again. The other waiter finds it
// unsignalled and runs to its time-out at 100 ms, where the clock ends.
TEST_F(Waits, SynchronizationEventReleasesOneWaiterAndResets) {
    int woken = 0;
    for (int i = 0; i < 2; ++i)
        Start([&] {
            LARGE_INTEGER to = Relative(100 * kNsPerMs);
            if (KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &to) == STATUS_SUCCESS) ++woken;
        });
    SetLater(&synchronization, kNsPerMs);
    EXPECT_TRUE(sim.RunUntilIdle());
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(KeReadStateEvent(&synchronization), 0);
    EXPECT_EQ(sim.Now(), 100 * kNsPerMs);
}

// Three threads pass through three kinds of mutex in turn. For each kind, the highest number of
// threads seen inside at once must be 1.
TEST_F(Waits, MutexesExcludeAndKernelMutexNests) {
    KMUTEX kmutex;
    KeInitializeMutex(&kmutex, 0);
    KGUARDED_MUTEX guarded;
    KeInitializeGuardedMutex(&guarded);
    FAST_MUTEX fast;
    ExInitializeFastMutex(&fast);
    int inside[3] = {}, most[3] = {};
    auto enter = [&](int which) {
        most[which] = std::max(most[which], ++inside[which]);
        // Stalling while counted as inside gives the other threads time to enter if the mutex does
        // not keep them out.
        KeStallExecutionProcessor(100);
        --inside[which];
    };
    std::vector<sim::Context*> ts;
    for (int i = 0; i < 3; ++i)
        ts.push_back(Start([&] {
            KeWaitForSingleObject(&kmutex, Executive, KernelMode, FALSE, nullptr);
            KeWaitForSingleObject(&kmutex, Executive, KernelMode, FALSE, nullptr);  // the owner nests
            enter(0);
            // The call returns the state before the release: 1 is free, 0 is held once and -1 is
            // held twice. The mutex is still owned after this call, and the next one frees it.
            EXPECT_EQ(KeReleaseMutex(&kmutex, FALSE), -1);
            KeReleaseMutex(&kmutex, FALSE);
            KeAcquireGuardedMutex(&guarded);
            enter(1);
            KeReleaseGuardedMutex(&guarded);
            ExAcquireFastMutex(&fast);
            // A fast mutex raises its owner to APC_LEVEL, and the release restores the earlier
            // IRQL.
            EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
            enter(2);
            ExReleaseFastMutex(&fast);
            EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        }));
    // The threads use this function's mutexes and counters by reference, so they must end before
    // it returns.
    for (sim::Context* t : ts) sim.Join(t);
    EXPECT_EQ(most[0], 1);
    EXPECT_EQ(most[1], 1);
    EXPECT_EQ(most[2], 1);
    EXPECT_EQ(KeReadStateMutex(&kmutex), 1);
    EXPECT_TRUE(KeTryToAcquireGuardedMutex(&guarded));
    // Unlike the kernel mutex, a guarded mutex does not nest: a second try fails even for its
    // owner.
    EXPECT_FALSE(KeTryToAcquireGuardedMutex(&guarded));
    KeReleaseGuardedMutex(&guarded);
}

// Two processors let both contexts be at DISPATCH_LEVEL at the same time, which one processor
// could not do.
class SpinLocks : public SimFixture {
protected:
    SpinLocks() : SimFixture({.seed = 3, .preemptionOneIn = 2}, {.topology = {.groups = 1, .processorsPerGroup = 2}}) {}
};

// Two contexts on two processors contend; the lock keeps a read-modify-write
// with scheduling points inside it whole.
TEST_F(SpinLocks, ExcludeAcrossProcessors) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    LONG counter = 0;
    int inside = 0, together = 0;
    bool overlapped = false;
    bool spinnerRaised = false;
    ULONG spinnerProcessor = 0;
    auto critical = [&] {
        overlapped = overlapped || ++inside > 1;
        // The value is read before the stall and written back after it. If the other context got
        // in between, both would store the same v + 1 and one count would be lost.
        LONG v = counter;
        KeStallExecutionProcessor(1);
        InterlockedExchange(&counter, v + 1);
        --inside;
    };
    sim::Context* raiser = Start([&] {
        for (int i = 0; i < 50; ++i) {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            if (spinnerRaised) {  // the other context is at DISPATCH_LEVEL too: on the other processor
                ++together;
                EXPECT_NE(spinnerProcessor, KeGetCurrentProcessorNumberEx(nullptr));
            }
            critical();
            KeReleaseSpinLock(&lock, old);
        }
    });
    sim::Context* spinner = Start([&] {
        for (int i = 0; i < 50; ++i) {
            KIRQL old;
            // KeAcquireSpinLockAtDpcLevel leaves the IRQL alone, so the caller must raise it
            // first. Raising it separately also lets the raiser, while it holds the lock, see this
            // context already at DISPATCH_LEVEL.
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            spinnerRaised = true;
            spinnerProcessor = KeGetCurrentProcessorNumberEx(nullptr);
            KeAcquireSpinLockAtDpcLevel(&lock);
            critical();
            KeReleaseSpinLockFromDpcLevel(&lock);
            // Cleared before the IRQL drops, because the flag stands for being at DISPATCH_LEVEL.
            spinnerRaised = false;
            KeLowerIrql(old);
        }
    });
    sim.Join(raiser);
    sim.Join(spinner);
    EXPECT_FALSE(overlapped);
    // Two contexts with 50 rounds each give 100 if no update was lost.
    EXPECT_EQ(counter, 100);
    // Shows that the two contexts really met at least once; without that, the exclusion checks
    // would prove little.
    EXPECT_GT(together, 0);
    EXPECT_EQ(lock, 0u);
}

class Dpcs : public SimFixture {};

TEST_F(Dpcs, RunAtDispatchOnTheirTargetProcessor) {
    struct Seen {
        // The starting values differ from what a DPC should record, so a routine that never ran
        // fails the checks.
        KIRQL irql = 0xFF;
        ULONG processor = 99;
        sim::ContextKind kind = sim::ContextKind::Test;
        PVOID arg = nullptr;
        int runs = 0;
    };
    Seen seen[4];
    KDPC dpcs[4];
    auto routine = [](PKDPC, PVOID ctx, PVOID a1, PVOID) {
        auto* s = static_cast<Seen*>(ctx);
        s->irql = KeGetCurrentIrql();
        s->processor = KeGetCurrentProcessorNumberEx(nullptr);
        s->kind = sim::CurrentContextKind();
        s->arg = a1;
        ++s->runs;
    };
    OnThread([&] {
        for (USHORT p = 0; p < 4; ++p) {
            KeInitializeDpc(&dpcs[p], routine, &seen[p]);
            // Targets run in reverse, DPC 0 on processor 3 down to DPC 3 on processor 0, so at
            // most one of them can match the processor that queues them.
            PROCESSOR_NUMBER pn = {0, UCHAR(3 - p), 0};
            ASSERT_EQ(KeSetTargetProcessorDpcEx(&dpcs[p], &pn), STATUS_SUCCESS);
            EXPECT_TRUE(KeInsertQueueDpc(&dpcs[p], &seen[p], nullptr));
        }
    });
    EXPECT_TRUE(sim.RunUntilIdle());
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(seen[p].irql, DISPATCH_LEVEL);
        EXPECT_EQ(seen[p].processor, ULONG(3 - p));
        EXPECT_EQ(seen[p].kind, sim::ContextKind::Dpc);
        EXPECT_EQ(seen[p].arg, &seen[p]);
        EXPECT_EQ(seen[p].runs, 1);
    }
}

TEST_F(Dpcs, QueuedOnceRemovableAndFlushed) {
    int runs = 0;
    KDPC dpc;
    KeInitializeDpc(&dpc, [](PKDPC, PVOID ctx, PVOID, PVOID) { ++*static_cast<int*>(ctx); }, &runs);
    AtDispatch([&] {
        // At DISPATCH_LEVEL on this processor the DPC cannot run yet.
        PROCESSOR_NUMBER pn;
        KeGetCurrentProcessorNumberEx(&pn);
        // Targeting the current processor holds the DPC back while this code stays at
        // DISPATCH_LEVEL. On another processor it could run between the calls, and their results
        // would no longer be fixed.
        KeSetTargetProcessorDpcEx(&dpc, &pn);
        EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
        // A DPC already in the queue is not added again, and FALSE reports that.
        EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
        EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
        EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
        EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    });
    OnThread([&] {
        // The flush returns after the queued DPCs have run, so the count is final. Three insert
        // calls give one run: the second was refused and the first was removed.
        KeFlushQueuedDpcs();
        EXPECT_EQ(runs, 1);
    });
}

class Threads : public SimFixture {};

// The thread's first wait times out at 10 ms and its second has no limit. The creator's wait on
// the thread times out at 20 ms, then it sets the stop event and the thread ends at that same
// time.
TEST_F(Threads, SystemThreadRunsWaitsAndIsWaitedFor) {
    struct Shared {
        KEVENT stop;
        NTSTATUS firstWait = -1;
        bool done = false;
        sim::ContextKind kind = sim::ContextKind::Test;
    } shared;
    KeInitializeEvent(&shared.stop, NotificationEvent, FALSE);
    OnThread([&] {
        HANDLE h = nullptr;
        ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                       [](PVOID ctx) {
                                           auto* s = static_cast<Shared*>(ctx);
                                           s->kind = sim::CurrentContextKind();
                                           LARGE_INTEGER to = Relative(10 * kNsPerMs);
                                           s->firstWait = KeWaitForSingleObject(&s->stop, Executive, KernelMode,
                                                                                FALSE, &to);
                                           KeWaitForSingleObject(&s->stop, Executive, KernelMode, FALSE, nullptr);
                                           // Must come before the terminate call, which does not
                                           // return.
                                           s->done = true;
                                           PsTerminateSystemThread(STATUS_SUCCESS);
                                           ADD_FAILURE() << "PsTerminateSystemThread returned";
                                       },
                                       &shared),
                  STATUS_SUCCESS);
        PVOID thread = nullptr;
        // Waits take an object pointer, not a handle. The reference taken here keeps the thread
        // object valid after the handle is closed, until the dereference below.
        ASSERT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
        LARGE_INTEGER to = Relative(20 * kNsPerMs);
        // A thread object becomes signalled only when the thread ends, and this one is still
        // waiting for the stop event.
        EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &to), STATUS_TIMEOUT);
        KeSetEvent(&shared.stop, 0, FALSE);
        EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        ObDereferenceObject(thread);
    });
    EXPECT_EQ(shared.kind, sim::ContextKind::SystemThread);
    EXPECT_EQ(shared.firstWait, STATUS_TIMEOUT);
    EXPECT_TRUE(shared.done);
    EXPECT_EQ(sim.Now(), 20 * kNsPerMs);
}

TEST(Lists, OperationsKeepOrder) {
    LIST_ENTRY head, a, b, c;
    InitializeListHead(&head);
    EXPECT_TRUE(IsListEmpty(&head));
    InsertTailList(&head, &b);
    InsertHeadList(&head, &a);
    InsertTailList(&head, &c);
    EXPECT_EQ(RemoveHeadList(&head), &a);
    EXPECT_EQ(RemoveTailList(&head), &c);
    // RemoveEntryList returns TRUE when the list is empty afterwards, and b was the last entry
    // left.
    EXPECT_TRUE(RemoveEntryList(&b));
    EXPECT_TRUE(IsListEmpty(&head));
    SINGLE_LIST_ENTRY s = {nullptr}, x, y;
    PushEntryList(&s, &x);
    PushEntryList(&s, &y);
    // A singly linked list works as a stack: the last entry pushed comes off first.
    EXPECT_EQ(PopEntryList(&s), &y);
    EXPECT_EQ(PopEntryList(&s), &x);
    EXPECT_EQ(PopEntryList(&s), nullptr);
}

TEST(ListsDeathTest, BrokenLinksFailFast) {
    sim::Simulation s;
    s.CreateMachine();
    // Linked to itself, stray can be read like any entry, but its back link names neither a nor
    // the head.
    LIST_ENTRY head, a, b, stray = {&stray, &stray};
    InitializeListHead(&head);
    InsertTailList(&head, &a);
    InsertTailList(&head, &b);
    a.Flink = &stray;  // a's successor no longer points back at it
    // EXPECT_DEATH runs its statement in a child process, so the list here stays as it was for the
    // checks that follow.
    EXPECT_DEATH(RemoveEntryList(&a), "ListCorruption in RemoveEntryList on context test");
    EXPECT_DEATH(RemoveHeadList(&head), "ListCorruption in RemoveHeadList");
    // The head's back link still leads to b, so an insert at the tail finds that b's forward link
    // does not return to the head.
    b.Flink = &stray;  // the last entry no longer points at the head
    EXPECT_DEATH(InsertTailList(&head, &stray), "ListCorruption in InsertTailList");
}

}  // namespace
