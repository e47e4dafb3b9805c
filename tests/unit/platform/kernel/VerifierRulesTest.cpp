// Each verifier rule of the kernel and NDIS services catches its violation
// and names the context and the call; the clean form of the same code
// passes without any report.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "km/ex.h"
#include "kernel/Kernel.h"
#include "km/ke.h"
#include "memory/PoolState.h"
#include "ndis/AdapterRecords.h"
#include "ndis/MiniportHandle.h"
#include "ndis/ndis_sync.h"
#include "sim/Sim.h"

namespace {

// Drives a table of misuses of the kernel and NDIS services through the simulator's verifier and
// checks what it reports. Cases() builds the rows, mostly from helpers whose bool argument chooses
// between the misuse and its clean twin. VerifierRules runs each row in a fresh simulation: once
// with the rule expected, checking the rule, call and context, and once in the clean form, where
// any report is a failure. Locks, timers and flags that several runs share are static, so the
// helpers initialise them again on every call. The separate tests at the end cover the violation
// handler, waits that do end, symbol names and nested lock holds.
struct RuleCase {
    const char* name;
    sim::Rule rule;
    const char* call;
    std::function<void()> misuse;  // runs on a Thread context named "culprit"
    // Rows that need a DPC or a worker kept from starting set this to 1, so that a context at
    // DISPATCH_LEVEL occupies the whole machine.
    std::uint16_t processors = 4;
    // Left empty when the misuse has no clean twin; CleanFormPasses then returns at once.
    std::function<void()> clean = {};  // the same done right: no report at all
    // The context the violation names: the culprit, the test, or (nullptr) a
    // deferred routine's context.
    const char* context = "culprit";
    // Nonzero: the simulation's NeverEndingWait bound, and the report must
    // come before twice that much virtual time has passed.
    sim::VTime waitBound = 0;
};

constexpr ULONG kTag = 0x74735456;  // "VTst"

template <class T>
T* PoolObject() {
    // The block is raw pool memory and no constructor runs, so the caller initialises the timer or
    // DPC in it. It must be freed with the same tag.
    return static_cast<T*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(T), kTag));
}

// Fails the test if it ever runs, which also holds in the misuse form: after the report, the freed
// DPC must still not be called. Its name is part of a report text that a test below compares, so
// renaming it breaks that test.
void MustNotRun(PKDPC, PVOID, PVOID, PVOID) { ADD_FAILURE() << "a routine ran on freed memory"; }
void TimerMustNotRun(PVOID, PVOID, PVOID, PVOID) { ADD_FAILURE() << "a timer routine ran on freed memory"; }

// An NDIS miniport timer inside a pool block, armed periodic; cancelled
// before the free in the clean form.
void FreeMiniportTimerBlock(bool cancelFirst) {
    auto* t = PoolObject<NDIS_MINIPORT_TIMER>();
    NdisMInitializeTimer(t, nullptr, &TimerMustNotRun, nullptr);
    // The period is 1000 ms, so the timer is still waiting for its first expiry when the block is
    // cancelled or freed.
    NdisMSetPeriodicTimer(t, 1000);
    if (cancelFirst) {
        BOOLEAN cancelled = FALSE;
        NdisMCancelTimer(t, &cancelled);
        EXPECT_TRUE(cancelled);
    }
    ExFreePoolWithTag(t, kTag);
    NdisMSleep(3'000'000);  // three periods: nothing may run on the freed block
}

// A kernel timer with its DPC inside a pool block.
void FreeKernelTimerBlock(bool cancelFirst) {
    // Timer and DPC share one block, so a single free takes away both the armed object and the
    // routine it would queue.
    struct Block {
        KTIMER timer;
        KDPC dpc;
    };
    Block* b = PoolObject<Block>();
    KeInitializeTimer(&b->timer);
    KeInitializeDpc(&b->dpc, &MustNotRun, nullptr);
    LARGE_INTEGER due;
    // Relative, 1 ms. The sleep of 10 ms at the end passes that moment, so a timer that was still
    // live after the free would reach MustNotRun.
    due.QuadPart = -10'000;
    KeSetTimer(&b->timer, due, &b->dpc);
    if (cancelFirst) {
        EXPECT_TRUE(KeCancelTimer(&b->timer));
    }
    ExFreePoolWithTag(b, kTag);
    NdisMSleep(10'000);
}

// A timer outside the block whose DPC lies in it.
void FreeBlockHoldingAnArmedTimersDpc(bool cancelFirst) {
    // Static, so the timer stays valid after the block is gone. The freed memory holds no timer
    // here, and the report has to come from the link between the armed timer and its DPC.
    static KTIMER timer;
    KDPC* d = PoolObject<KDPC>();
    KeInitializeTimer(&timer);
    KeInitializeDpc(d, &MustNotRun, nullptr);
    LARGE_INTEGER due;
    due.QuadPart = -10'000;
    KeSetTimer(&timer, due, d);
    if (cancelFirst) {
        EXPECT_TRUE(KeCancelTimer(&timer));
    }
    ExFreePoolWithTag(d, kTag);
    NdisMSleep(10'000);
}

// Frees a block holding a DPC while its routine runs on another processor
// (clean: once it has returned).
LONG g_dpcState;  // 1: running, 2: returned
// The misuse frees once the state is 1, the clean form once it is 2. The routine stays in state 1
// for 1000 microseconds and the loop looks every 10, so the misuse sees it while the routine is
// still running.
void FreeBlockOfARunningDpc(bool afterItReturned) {
    KDPC* d = PoolObject<KDPC>();
    g_dpcState = 0;
    KeInitializeDpc(
        d,
        [](PKDPC, PVOID, PVOID, PVOID) {
            // An interlocked store here and an InterlockedOr with 0 in the loop, which reads
            // without changing the value, pass the state between the two contexts.
            InterlockedExchange(&g_dpcState, 1);
            KeStallExecutionProcessor(1000);
            InterlockedExchange(&g_dpcState, 2);
        },
        nullptr);
    KeInsertQueueDpc(d, nullptr, nullptr);
    while (InterlockedOr(&g_dpcState, 0) != (afterItReturned ? 2 : 1)) NdisMSleep(10);
    // State 2 is set inside the routine: a preemption there can hand this
    // context the baton before the routine returns, so wait for it to return.
    if (afterItReturned) NdisMSleep(10);
    ExFreePoolWithTag(d, kTag);
    // Outlasts the routine's stall of 1000 microseconds, so in the misuse form too the DPC has
    // finished before this context ends.
    NdisMSleep(2000);
}

// A timer in the image's data, armed when the image unloads.
void ArmedAtImageUnload(bool cancelFirst) {
    // Timer and DPC are static because the check looks at the data of the loaded image, not at a
    // pool block.
    static KTIMER timer;
    static KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
    LARGE_INTEGER due;
    due.QuadPart = -10'000;
    // First expiry after 1 ms and then every 1 ms, so without the cancel the timer is still armed
    // when the unload is checked.
    KeSetTimerEx(&timer, due, 1, &dpc);
    if (cancelFirst) KeCancelTimer(&timer);
    // The function's own address tells the check which image is being unloaded, the one that holds
    // the two statics. The text passed here is the call name that the row expects.
    sim::CheckImageUnload(reinterpret_cast<const void*>(&ArmedAtImageUnload), "driver unload");
    NdisMSleep(10'000);
}

// A DPC in a pool block queued on the only processor, which this context
// holds at DISPATCH_LEVEL until after the free.
void FreeQueuedDpcBlock(bool dequeueFirst) {
    KDPC* d = PoolObject<KDPC>();
    KeInitializeDpc(d, &MustNotRun, nullptr);
    KIRQL old;
    // Raising before the insert keeps the DPC in the queue. At PASSIVE_LEVEL it could run at once,
    // and the free would then find nothing queued.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeInsertQueueDpc(d, nullptr, nullptr);
    if (dequeueFirst) {
        EXPECT_TRUE(KeRemoveQueueDpc(d));
    }
    ExFreePoolWithTag(d, kTag);
    // The queue may drain from here on, so a DPC left in it by the free would now reach
    // MustNotRun.
    KeLowerIrql(old);
}

// Work that keeps virtual time going while this context waits on an event
// nothing sets; the clean form waits with a time-out. Each form stops by
// itself after 600 s, so that a rule that misses the wait fails the row (a
// report after the row's bound) instead of hanging it.
enum class Tick : std::uintptr_t { Periodic, OneShot, WorkItem, PollingThread };

// Shared by the waiting thread, the DPC and the polling thread. WaitBehindTick clears it first, so
// nothing carries over from one row to the next.
struct TickState {
    KTIMER timer;
    KDPC dpc;
    NDIS_HANDLE work;
    // Ticks still to come. 6000 ticks of 100 ms give the 600 s after which a form stops by itself.
    int left;
    bool stop;
};
TickState g_tick;
constexpr LONGLONG kTickPeriod = -1'000'000;  // 100 ms

void ArmOneShot() {
    LARGE_INTEGER due;
    due.QuadPart = kTickPeriod;
    KeSetTimer(&g_tick.timer, due, &g_tick.dpc);
}

void TickRoutine(PKDPC, PVOID form, PVOID, PVOID) {
    // Ends the ticking when the waiter asks for it or the count runs out. The cancel matters for
    // the periodic timer, which would otherwise go on expiring; a one-shot timer ends by not being
    // armed again.
    if (g_tick.stop || --g_tick.left <= 0) {
        KeCancelTimer(&g_tick.timer);
        return;
    }
    // The form travels as the DPC's context pointer and is cast back here. Periodic needs nothing
    // more, OneShot arms the next tick itself, and WorkItem runs on a periodic timer and queues an
    // empty item at each tick.
    if (Tick(reinterpret_cast<std::uintptr_t>(form)) == Tick::OneShot) ArmOneShot();
    if (Tick(reinterpret_cast<std::uintptr_t>(form)) == Tick::WorkItem)
        NdisQueueIoWorkItem(g_tick.work, [](PVOID, NDIS_HANDLE) {}, nullptr);
}

// Starts the chosen background activity, then waits on an event that nobody sets. The activity
// keeps the machine from going idle, so the endless wait cannot be recognised simply by nothing
// being left to run.
void WaitBehindTick(Tick form, bool bounded) {
    g_tick = {};
    g_tick.left = 6000;
    HANDLE poller = nullptr;
    if (form == Tick::PollingThread) {
        ASSERT_EQ(PsCreateSystemThread(&poller, 0, nullptr, nullptr, nullptr,
                                       [](PVOID) {
                                           while (!g_tick.stop && --g_tick.left > 0) NdisMSleep(100'000);
                                       },
                                       nullptr),
                  STATUS_SUCCESS);
    } else {
        KeInitializeTimer(&g_tick.timer);
        KeInitializeDpc(&g_tick.dpc, &TickRoutine, reinterpret_cast<PVOID>(form));
        if (form == Tick::WorkItem) g_tick.work = NdisAllocateIoWorkItem(nullptr);
        if (form == Tick::OneShot) {
            ArmOneShot();
        } else {
            LARGE_INTEGER period;
            period.QuadPart = kTickPeriod;
            KeSetTimerEx(&g_tick.timer, period, 100, &g_tick.dpc);
        }
    }
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER timeout;
    // Well under the 60 s bound of these rows, so the clean form ends with STATUS_TIMEOUT before
    // the rule can apply.
    timeout.QuadPart = -100'000'000;  // 10 s
    NTSTATUS status = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, bounded ? &timeout : nullptr);
    if (bounded) {
        EXPECT_EQ(status, STATUS_TIMEOUT);
    }
    // The stop flag is set before the cancel, so a tick that is already on its way neither arms
    // the timer again nor queues more work.
    g_tick.stop = true;
    KeCancelTimer(&g_tick.timer);
    // Two tick periods. The work item must be out of the queue before it is freed below, or the
    // free itself would be reported.
    NdisMSleep(200'000);  // the last tick and its work item end
    if (g_tick.work != nullptr) NdisFreeIoWorkItem(g_tick.work);
    if (poller != nullptr) ZwClose(poller);
}

RuleCase NeverEndingWaitBehind(const char* name, Tick form) {
    // The report is raised against the test context, which waits in Join for the culprit to
    // finish, so the row names those two. The culprit's own wait is looked for in the report's
    // detail text.
    RuleCase c{name, sim::Rule::NeverEndingWait, "Join", [form] { WaitBehindTick(form, false); }, 4,
               [form] { WaitBehindTick(form, true); }, "test"};
    // With a bound of 60 s the report must come before 120 s, while the ticks go on for 600 s. A
    // report made only when the ticks run out is therefore too late and fails the row.
    c.waitBound = 60 * sim::kNsPerSec;
    return c;
}

// Returns from a routine with the IRQL raised (or, clean, lowered again).
void ReturnRaised(bool lowerAgain) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    if (lowerAgain) KeLowerIrql(old);
}

KSPIN_LOCK g_heldLock;

void ReturnHoldingALock(bool release) {
    KeInitializeSpinLock(&g_heldLock);
    KIRQL old;
    // Acquiring raises to DISPATCH_LEVEL. Returning without the release leaves both the lock held
    // and the IRQL raised, which is reported as an unbalanced IRQL.
    KeAcquireSpinLock(&g_heldLock, &old);
    if (release) KeReleaseSpinLock(&g_heldLock, old);
}

void InterruptReturn(bool balanced) {
    sim::InterruptController controller(sim::CurrentMachine());
    sim::MsiMessage message = controller.Allocate(
        0,
        [balanced](std::uint32_t) {
            KIRQL old;
            KeRaiseIrql(HIGH_LEVEL, &old);
            if (balanced) KeLowerIrql(old);
        },
        "isr");
    controller.Deliver(message);
    // Gives the interrupt time to run. The message and the local controller must stay alive until
    // the routine has returned.
    NdisMSleep(1000);
    controller.Free(message);
}

void SystemThreadReturn(bool balanced) {
    HANDLE h;
    // The thread routine is a plain function pointer and cannot capture the flag, so one of two
    // captureless lambdas is picked instead.
    ASSERT_EQ(PsCreateSystemThread(&h, 0, nullptr, nullptr, nullptr,
                                   balanced ? [](PVOID) { ReturnRaised(true); } : [](PVOID) { ReturnRaised(false); },
                                   nullptr),
              STATUS_SUCCESS);
    NdisMSleep(1000);
    ZwClose(h);
}

void TryAcquire(bool atDispatch) {
    static KSPIN_LOCK l;
    KeInitializeSpinLock(&l);
    KIRQL old = PASSIVE_LEVEL;
    if (atDispatch) KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The lock is free, so the attempt succeeds in both forms; the misuse is reported for the IRQL
    // and not for the result. The release below PASSIVE_LEVEL's limit breaks the same rule, and
    // the row checks that the first report names the acquire.
    EXPECT_TRUE(KeTryToAcquireSpinLockAtDpcLevel(&l));
    KeReleaseSpinLockFromDpcLevel(&l);
    if (atDispatch) KeLowerIrql(old);
}

// A work item or timer object the "driver" still holds when it unloads.
void ObjectAtUnload(bool timer, bool freeFirst) {
    NDIS_HANDLE h = nullptr;
    if (timer) {
        NDIS_TIMER_CHARACTERISTICS c = {};
        c.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, NDIS_TIMER_CHARACTERISTICS_REVISION_1,
                    USHORT(NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1)};
        c.TimerFunction = [](PVOID, PVOID, PVOID, PVOID) {};
        c.AllocationTag = kTag;
        ASSERT_EQ(NdisAllocateTimerObject(nullptr, &c, &h), NDIS_STATUS_SUCCESS);
        if (freeFirst) NdisFreeTimerObject(h);
    } else {
        h = NdisAllocateIoWorkItem(nullptr);
        ASSERT_NE(h, nullptr);
        if (freeFirst) NdisFreeIoWorkItem(h);
    }
    // Has to come before the late free below, because the check reports what is still allocated at
    // this moment.
    sim::CurrentMachine().State<sim::PoolState>().CheckLeaks("driver unload");
    if (!freeFirst) {  // reported; now freed, so the process leaks nothing
        if (timer)
            NdisFreeTimerObject(h);
        else
            NdisFreeIoWorkItem(h);
    }
}

// An OID request or a reset the miniport returned pending, completed (clean)
// or not before its Halt returned.
void PendingAtHalt(bool reset, bool complete) {
    sim::MiniportHandle handle(sim::CurrentMachine(), "\\Registry\\Machine\\Test");
    auto& records = sim::CurrentMachine().State<sim::AdapterRecords>();
    NDIS_OID_REQUEST request{};
    request.DATA.QUERY_INFORMATION.Oid = 0x00010202;
    if (reset) {
        // Sets the pending count directly, standing in for a miniport that returned the reset as
        // pending. The OID branch records its request for the same purpose.
        records.Get(handle.AsNdisHandle()).resetsPending = 1;
        if (complete) NdisMResetComplete(handle.AsNdisHandle(), NDIS_STATUS_SUCCESS, FALSE);
    } else {
        records.AddPendingOid(&request, handle.AsNdisHandle());
        if (complete) NdisMOidRequestComplete(handle.AsNdisHandle(), &request, NDIS_STATUS_SUCCESS);
    }
    // The result is the number of completions still owed: 0 after the completion, 1 without it.
    EXPECT_EQ(records.CheckCompletions(handle.AsNdisHandle(), "HaltEx"), complete ? 0u : 1u);
    records.Forget(handle.AsNdisHandle());
}

// Contexts that keep running while virtual time stands still: the default
// bound ends the test's wait long before the test's time-out.
void Spin(bool stop) {
    HANDLE h;
    // Static because the thread's lambda cannot capture, and set back to false below because an
    // earlier run may have left it true.
    static bool done;
    done = false;
    PsCreateSystemThread(&h, 0, nullptr, nullptr, nullptr,
                         [](PVOID) {
                             while (!done) sim::Yield();
                         },
                         nullptr);
    ZwClose(h);
    if (stop) {
        // Lets the spinning thread have a turn before it is told to stop. In the misuse form the
        // flag stays false and the thread yields on after the culprit has returned, so the report
        // falls to the test's RunUntilIdle.
        sim::Yield();
        done = true;
    }
}

void AtDispatch(const std::function<void()>& fn);

// An interrupt on the processor whose thread holds a spin lock takes that
// lock (clean: another one): it would spin for good above the holder.
void InterruptOnTheHoldersProcessor(bool sameLock) {
    static KSPIN_LOCK held, other;
    KeInitializeSpinLock(&held);
    KeInitializeSpinLock(&other);
    KIRQL old;
    KeAcquireSpinLock(&held, &old);
    sim::InterruptController controller(sim::CurrentMachine());
    sim::MsiMessage message = controller.Allocate(
        sim::CurrentProcessorIndex(),
        [sameLock](std::uint32_t) {
            KSPIN_LOCK* l = sameLock ? &held : &other;
            KeAcquireSpinLockAtDpcLevel(l);
            KeReleaseSpinLockFromDpcLevel(l);
        },
        "isr");
    controller.Deliver(message);
    KeStallExecutionProcessor(10);  // the interrupt comes in here
    KeReleaseSpinLock(&held, old);
    NdisMSleep(1000);
    controller.Free(message);
}

// Lowers the IRQL below DISPATCH_LEVEL with a spin lock held (clean: released first).
void LowerHolding(bool releaseFirst) {
    static KSPIN_LOCK l;
    KeInitializeSpinLock(&l);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeAcquireSpinLockAtDpcLevel(&l);
    if (!releaseFirst) {
        // The early drop is the misuse. The level is raised again at once so that the release at
        // DPC level below is made at the proper IRQL.
        KeLowerIrql(old);
        KeRaiseIrql(DISPATCH_LEVEL, &old);
    }
    KeReleaseSpinLockFromDpcLevel(&l);
    KeLowerIrql(old);
}

// A timer object whose routine is queued (it expired while the only
// processor was taken) is freed; clean: cancelled first, which dequeues it.
void FreeTimerWithRoutineQueued(bool cancelFirst) {
    NDIS_TIMER_CHARACTERISTICS c = {};
    c.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, NDIS_TIMER_CHARACTERISTICS_REVISION_1,
                USHORT(NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1)};
    c.TimerFunction = [](PVOID, PVOID, PVOID, PVOID) { ADD_FAILURE() << "a freed timer's routine ran"; };
    NDIS_HANDLE t;
    ASSERT_EQ(NdisAllocateTimerObject(nullptr, &c, &t), NDIS_STATUS_SUCCESS);
    AtDispatch([&] {
        LARGE_INTEGER due;
        // Relative, 1 microsecond. The stall of 10 microseconds passes it, so the timer is no
        // longer waiting to expire but its routine has not started either.
        due.QuadPart = -10;
        NdisSetTimerObject(t, due, 0, nullptr);
        KeStallExecutionProcessor(10);  // expires; its DPC waits for the processor
        if (cancelFirst) {
            // TRUE although the timer has already expired, because the routine was still queued
            // and the cancel took it out.
            EXPECT_TRUE(NdisCancelTimerObject(t));
        }
        NdisFreeTimerObject(t);
    });
}

// A DPC polls a flag with interlocked reads until a thread sets it after a
// sleep; clean: each poll waits a microsecond.
LONG g_flag;
bool g_pollWaits;

void PollingDpc(PKDPC, PVOID, PVOID, PVOID) {
    // Comparing with 0 and exchanging for 0 leaves the flag as it is, so this is an atomic read.
    // The stall lets virtual time move on towards the moment when the sleeping thread sets the
    // flag.
    while (InterlockedCompareExchange(&g_flag, 0, 0) == 0)
        if (g_pollWaits) KeStallExecutionProcessor(1);
}

void DpcPollsAFlag(bool waits) {
    static KDPC dpc;
    g_flag = 0;
    g_pollWaits = waits;
    KeInitializeDpc(&dpc, &PollingDpc, nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    // The DPC polls during this 1 ms sleep, about 1000 times in the clean form. The second sleep
    // gives it time to see the flag and return.
    NdisMSleep(1000);
    InterlockedExchange(&g_flag, 1);
    NdisMSleep(1000);
}

// A thread polls a flag a timer sets; clean: each poll sleeps.
void ThreadPollsAFlag(bool sleeps) {
    static KTIMER timer;
    static KDPC dpc;
    g_flag = 0;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) { InterlockedExchange(&g_flag, 1); }, nullptr);
    LARGE_INTEGER due;
    due.QuadPart = -10'000;  // 1 ms
    KeSetTimer(&timer, due, &dpc);
    while (InterlockedOr(&g_flag, 0) == 0)
        if (sleeps) NdisMSleep(100);
    // Reached once the timer's DPC has set the flag after 1 ms, which takes the clean form about
    // ten polls of 100 microseconds.
    NdisMSleep(1000);
}

void TryAcquireHeld(bool heldFirst) {
    static KSPIN_LOCK l;
    KeInitializeSpinLock(&l);
    KIRQL old;
    KeAcquireSpinLock(&l, &old);
    if (heldFirst) {
        // The lock is held by this same context, so the attempt fails and is also reported as
        // recursion. KeAcquireSpinLock has already raised to DISPATCH_LEVEL, so no report about
        // the IRQL is mixed in.
        EXPECT_FALSE(KeTryToAcquireSpinLockAtDpcLevel(&l));
    }
    KeReleaseSpinLock(&l, old);
    if (!heldFirst) {
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        EXPECT_TRUE(KeTryToAcquireSpinLockAtDpcLevel(&l));
        KeReleaseSpinLockFromDpcLevel(&l);
        KeLowerIrql(old);
    }
}

// The function must return at DISPATCH_LEVEL, since the level saved here is restored afterwards.
// An assertion that stops the function early leaves only the function, so the IRQL is still
// lowered.
void AtDispatch(const std::function<void()>& fn) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    fn();
    KeLowerIrql(old);
}

void QueueDpc(PKDEFERRED_ROUTINE routine) {
    // Static because the DPC may run after this function has returned. There is a single object,
    // so a routine must have finished before another is queued.
    static KDPC dpc;
    KeInitializeDpc(&dpc, routine, nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
}

// Rows are filled in by position: name, rule, call, misuse, processors, clean form, context. The
// processor count is therefore written out wherever a clean form follows it, even when it equals
// the default.
const std::vector<RuleCase>& Cases() {
    static KSPIN_LOCK lock;
    static const std::vector<RuleCase> cases = {
        {"SleepAtDispatch", sim::Rule::IrqlTooHigh, "NdisMSleep", [] { AtDispatch([] { NdisMSleep(10); }); }},
        {"ThreadAtDispatch", sim::Rule::IrqlTooHigh, "PsCreateSystemThread",
         [] {
             AtDispatch([] {
                 HANDLE h;
                 PsCreateSystemThread(&h, 0, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr);
                 ZwClose(h);
             });
         }},
        {"GuardedMutexAtDispatch", sim::Rule::IrqlTooHigh, "KeAcquireGuardedMutex",
         [] {
             static KGUARDED_MUTEX m;
             KeInitializeGuardedMutex(&m);
             AtDispatch([] {
                 KeAcquireGuardedMutex(&m);
                 KeReleaseGuardedMutex(&m);
             });
         }},
        {"CancelAtDeviceLevel", sim::Rule::IrqlTooHigh, "KeCancelTimer",
         [] {
             KTIMER t;
             KeInitializeTimer(&t);
             KIRQL old;
             // Cancelling a timer is allowed up to DISPATCH_LEVEL, so this row has to go higher
             // than the others about a level that is too high.
             KeRaiseIrql(HIGH_LEVEL, &old);
             KeCancelTimer(&t);
             KeLowerIrql(old);
         }},
        {"WaitAtDispatch", sim::Rule::BlockingAtDispatch, "KeWaitForSingleObject",
         [] {
             KEVENT e;
             KeInitializeEvent(&e, NotificationEvent, FALSE);
             LARGE_INTEGER to;
             // A time-out of 1 ms makes this a real wait. A zero time-out only polls the event and
             // is allowed at DISPATCH_LEVEL. The wait still runs to its end after the report.
             to.QuadPart = -10'000;
             AtDispatch([&] { EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &to), STATUS_TIMEOUT); });
         }},
        {"ReleaseFreeLock", sim::Rule::SpinLockNotHeld, "KeReleaseSpinLockFromDpcLevel",
         [] {
             KeInitializeSpinLock(&lock);
             AtDispatch([] { KeReleaseSpinLockFromDpcLevel(&lock); });
         }},
        {"AcquireTwice", sim::Rule::SpinLockRecursion, "KeAcquireSpinLockAtDpcLevel",
         [] {
             KeInitializeSpinLock(&lock);
             KIRQL old;
             KeAcquireSpinLock(&lock, &old);
             KeAcquireSpinLockAtDpcLevel(&lock);  // reported, not a deadlock
             KeReleaseSpinLockFromDpcLevel(&lock);
             KeReleaseSpinLock(&lock, old);
             // The first release undoes the nested hold and the second frees the lock, so the lock
             // word is 0 again.
             EXPECT_EQ(lock, 0u);
             EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
         }},
        {"DprLockAtPassive", sim::Rule::SpinLockWrongIrql, "NdisDprAcquireSpinLock",
         [] {
             static NDIS_SPIN_LOCK l;
             NdisAllocateSpinLock(&l);
             NdisDprAcquireSpinLock(&l);
             NdisDprReleaseSpinLock(&l);
         }},
        {"RestoreTooLowWhileHolding", sim::Rule::SpinLockWrongIrql, "KeReleaseSpinLock",
         [] {
             static KSPIN_LOCK a, b;
             KeInitializeSpinLock(&a);
             KeInitializeSpinLock(&b);
             KIRQL oldA, oldB;
             KeAcquireSpinLock(&a, &oldA);
             KeAcquireSpinLock(&b, &oldB);
             KeReleaseSpinLock(&a, oldA);  // drops to PASSIVE_LEVEL while b is held
             // Back up to DISPATCH_LEVEL so that the second lock is released at the proper level.
             KeRaiseIrql(DISPATCH_LEVEL, &oldA);
             KeReleaseSpinLock(&b, PASSIVE_LEVEL);
         }},
        {"DpcReturnsHoldingALock", sim::Rule::UnbalancedIrql, "DPC routine",
         [] {
             KeInitializeSpinLock(&lock);
             // A DPC already runs at DISPATCH_LEVEL, so the acquire itself is correct. The report
             // is for returning with the lock held, though the IRQL never changed.
             QueueDpc([](PKDPC, PVOID, PVOID, PVOID) { KeAcquireSpinLockAtDpcLevel(&lock); });
         }},
        {"WorkItemReturnsRaised", sim::Rule::UnbalancedIrql, "I/O work item routine",
         [] {
             NDIS_HANDLE w = NdisAllocateIoWorkItem(nullptr);
             NdisQueueIoWorkItem(w, [](PVOID, NDIS_HANDLE) { KeRaiseIrqlToDpcLevel(); }, nullptr);
             // The item must have run before it is freed, or a second rule would be reported, and
             // the row accepts only its own.
             NdisMSleep(1000);
             NdisFreeIoWorkItem(w);
         }},
        {"LongDpc", sim::Rule::DpcTooLong, "DPC routine",
         [] {
             // Lowers the limit to 1 ms so that a stall of 2000 microseconds, 2 ms, exceeds it.
             // The setting belongs to this row's machine and ends with it.
             sim::CurrentMachine().Verify().dpcTimeLimit = sim::kNsPerMs;
             QueueDpc([](PKDPC, PVOID, PVOID, PVOID) { KeStallExecutionProcessor(2000); });
         }},
        {"FreeQueuedWorkItem", sim::Rule::FreeQueuedWorkItem, "NdisFreeIoWorkItem",
         [] {
             // The only processor is taken at DISPATCH_LEVEL: no worker can start the item.
             AtDispatch([] {
                 NDIS_HANDLE w = NdisAllocateIoWorkItem(nullptr);
                 NdisQueueIoWorkItem(w, [](PVOID, NDIS_HANDLE) { ADD_FAILURE() << "freed item ran"; }, nullptr);
                 NdisFreeIoWorkItem(w);
             });
         },
         1},
        {"FreeArmedTimer", sim::Rule::FreeArmedTimer, "NdisFreeTimerObject",
         [] {
             NDIS_TIMER_CHARACTERISTICS c = {};
             c.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, NDIS_TIMER_CHARACTERISTICS_REVISION_1,
                         USHORT(NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1)};
             c.TimerFunction = [](PVOID, PVOID, PVOID, PVOID) { ADD_FAILURE() << "freed timer fired"; };
             NDIS_HANDLE t;
             ASSERT_EQ(NdisAllocateTimerObject(nullptr, &c, &t), NDIS_STATUS_SUCCESS);
             LARGE_INTEGER due;
             // Due in 1 ms and freed straight away, so the timer is still waiting to expire. The
             // row with the queued routine covers the time after expiry.
             due.QuadPart = -10'000;
             NdisSetTimerObject(t, due, 0, nullptr);
             NdisFreeTimerObject(t);
         }},
        {"FreePoolHoldingMiniportTimer", sim::Rule::FreeArmedTimer, "ExFreePoolWithTag",
         [] { FreeMiniportTimerBlock(false); }, 4, [] { FreeMiniportTimerBlock(true); }},
        {"FreePoolHoldingKernelTimer", sim::Rule::FreeArmedTimer, "ExFreePoolWithTag",
         [] { FreeKernelTimerBlock(false); }, 4, [] { FreeKernelTimerBlock(true); }},
        {"FreePoolHoldingAnArmedTimersDpc", sim::Rule::FreeArmedTimer, "ExFreePoolWithTag",
         [] { FreeBlockHoldingAnArmedTimersDpc(false); }, 4, [] { FreeBlockHoldingAnArmedTimersDpc(true); }},
        {"FreePoolHoldingARunningDpc", sim::Rule::FreeQueuedDpc, "ExFreePoolWithTag",
         [] { FreeBlockOfARunningDpc(false); }, 4, [] { FreeBlockOfARunningDpc(true); }},
        {"TimerArmedAtImageUnload", sim::Rule::FreeArmedTimer, "driver unload", [] { ArmedAtImageUnload(false); }, 4,
         [] { ArmedAtImageUnload(true); }},
        {"FreePoolHoldingQueuedDpc", sim::Rule::FreeQueuedDpc, "ExFreePoolWithTag", [] { FreeQueuedDpcBlock(false); },
         1, [] { FreeQueuedDpcBlock(true); }},
        NeverEndingWaitBehind("DeadlockBehindPeriodicTimer", Tick::Periodic),
        NeverEndingWaitBehind("DeadlockBehindReArmedTimer", Tick::OneShot),
        NeverEndingWaitBehind("DeadlockBehindTimerQueueingWork", Tick::WorkItem),
        NeverEndingWaitBehind("DeadlockBehindPollingThread", Tick::PollingThread),
        {"ThreadReturnsRaised", sim::Rule::UnbalancedIrql, "thread routine", [] { ReturnRaised(false); }, 4,
         [] { ReturnRaised(true); }},
        {"ThreadReturnsHoldingALock", sim::Rule::UnbalancedIrql, "thread routine", [] { ReturnHoldingALock(false); },
         4, [] { ReturnHoldingALock(true); }},
        {"InterruptReturnsRaised", sim::Rule::UnbalancedIrql, "interrupt service routine",
         [] { InterruptReturn(false); }, 4, [] { InterruptReturn(true); }, nullptr},
        {"SystemThreadReturnsRaised", sim::Rule::UnbalancedIrql, "system thread routine",
         [] { SystemThreadReturn(false); }, 4, [] { SystemThreadReturn(true); }, nullptr},
        {"TryAcquireBelowDispatch", sim::Rule::SpinLockWrongIrql, "KeTryToAcquireSpinLockAtDpcLevel",
         [] { TryAcquire(false); }, 4, [] { TryAcquire(true); }},
        {"TryAcquireAtApcLevel", sim::Rule::SpinLockWrongIrql, "KeTryToAcquireSpinLockAtDpcLevel",
         [] {
             static KSPIN_LOCK l;
             KeInitializeSpinLock(&l);
             KIRQL old;
             // APC_LEVEL lies above PASSIVE_LEVEL but still below DISPATCH_LEVEL, so the check has
             // to compare with DISPATCH_LEVEL and not merely look for a raised IRQL.
             KeRaiseIrql(APC_LEVEL, &old);
             if (KeTryToAcquireSpinLockAtDpcLevel(&l)) KeReleaseSpinLockFromDpcLevel(&l);
             KeLowerIrql(old);
         }},
        {"TryAcquireHeldLock", sim::Rule::SpinLockRecursion, "KeTryToAcquireSpinLockAtDpcLevel",
         [] { TryAcquireHeld(true); }, 4, [] { TryAcquireHeld(false); }},
        {"InterruptTakesItsProcessorsHeldLock", sim::Rule::SpinLockRecursion, "KeAcquireSpinLockAtDpcLevel",
         [] { InterruptOnTheHoldersProcessor(true); }, 4, [] { InterruptOnTheHoldersProcessor(false); }, nullptr},
        {"LowerBelowDispatchHoldingALock", sim::Rule::SpinLockWrongIrql, "KeLowerIrql", [] { LowerHolding(false); },
         4, [] { LowerHolding(true); }},
        {"FreeTimerObjectWithRoutineQueued", sim::Rule::FreeArmedTimer, "NdisFreeTimerObject",
         [] { FreeTimerWithRoutineQueued(false); }, 1, [] { FreeTimerWithRoutineQueued(true); }},
        {"RaiseToALowerLevel", sim::Rule::Other, "KeRaiseIrql",
         [] {
             AtDispatch([] {
                 KIRQL old;
                 KeRaiseIrql(PASSIVE_LEVEL, &old);
                 // Brings the level back to DISPATCH_LEVEL, which AtDispatch expects when it
                 // restores the level it saved.
                 KeRaiseIrql(DISPATCH_LEVEL, &old);
             });
         },
         4, [] { ReturnRaised(true); }},
        {"DpcPollsWithoutWaiting", sim::Rule::DpcTooLong, "an interlocked operation", [] { DpcPollsAFlag(false); }, 4,
         [] { DpcPollsAFlag(true); }, nullptr},
        {"ThreadPollsWithoutWaiting", sim::Rule::Livelock, "an interlocked operation", [] { ThreadPollsAFlag(false); },
         4, [] { ThreadPollsAFlag(true); }},
        {"WorkItemLeftAtUnload", sim::Rule::PoolLeak, "driver unload", [] { ObjectAtUnload(false, false); }, 4,
         [] { ObjectAtUnload(false, true); }},
        {"TimerObjectLeftAtUnload", sim::Rule::PoolLeak, "driver unload", [] { ObjectAtUnload(true, false); }, 4,
         [] { ObjectAtUnload(true, true); }},
        {"OidPendingAtHalt", sim::Rule::MissingCompletion, "HaltEx", [] { PendingAtHalt(false, false); }, 4,
         [] { PendingAtHalt(false, true); }},
        {"ResetPendingAtHalt", sim::Rule::MissingCompletion, "HaltEx", [] { PendingAtHalt(true, false); }, 4,
         [] { PendingAtHalt(true, true); }},
        {"LivelockAtTheDefaultBound", sim::Rule::Livelock, "RunUntilIdle", [] { Spin(false); }, 4, [] { Spin(true); }, "test"},
    };
    return cases;
}

// GoogleTest finds this by its name and prints the row's name in messages instead of the bytes of
// the struct.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class VerifierRules : public ::testing::TestWithParam<RuleCase> {};

sim::SimulationOptions OptionsOf(const RuleCase& c) {
    sim::SimulationOptions o;
    // Zero keeps the simulator's own default bound; the deadlock rows shorten it to 60 s.
    if (c.waitBound != 0) o.neverEndingWaitBound = c.waitBound;
    return o;
}

TEST_P(VerifierRules, CatchesTheMisuse) {
    const RuleCase& c = GetParam();
    sim::Simulation s(OptionsOf(c));
    sim::Machine& m = s.CreateMachine({.topology = {.groups = 1, .processorsPerGroup = c.processors}});
    // An expected violation is recorded without going to the violation handler, so the misuse does
    // not fail the test by being reported.
    m.Verify().Expect(c.rule);
    s.CallOnThread(m, "culprit", c.misuse);
    s.RunUntilIdle(sim::kNsPerSec);
    // At least one, not exactly one, because a misuse can break its rule twice, as acquiring and
    // releasing at the wrong level does. It must be an assertion, since front() below needs an
    // entry.
    ASSERT_GE(m.Verify().Count(c.rule), 1u);
    for (const sim::Violation& v : m.Verify().Violations()) {
        // A report under another rule means that the misuse set off more than it was written for.
        EXPECT_EQ(v.rule, c.rule) << sim::FormatViolation(v);
        EXPECT_NE(v.context, "") << sim::FormatViolation(v);
    }
    const sim::Violation& v = m.Verify().Violations().front();
    EXPECT_EQ(v.call, c.call) << sim::FormatViolation(v);
    // These routines run on contexts of their own, so the name cannot be the culprit's. Rows with
    // a null context are left out of the comparison in the same way.
    bool fromDeferred = std::string(c.call) == "DPC routine" || std::string(c.call) == "I/O work item routine";
    if (!fromDeferred && c.context != nullptr) {
        EXPECT_EQ(v.context, c.context);
    }
    if (c.waitBound != 0) {
        EXPECT_LT(v.when, 2 * c.waitBound) << sim::FormatViolation(v);
        EXPECT_NE(v.detail.find("culprit (KeWaitForSingleObject)"), std::string::npos) << v.detail;
    }
}

TEST_P(VerifierRules, CleanFormPasses) {
    const RuleCase& c = GetParam();
    if (!c.clean) return;  // the misuse has no clean twin
    sim::Simulation s(OptionsOf(c));
    sim::Machine& m = s.CreateMachine({.topology = {.groups = 1, .processorsPerGroup = c.processors}});
    // No rule is expected here, so a single report of any kind fails the row.
    s.CallOnThread(m, "clean", c.clean);
    s.RunUntilIdle(sim::kNsPerSec);
    for (const sim::Violation& v : m.Verify().Violations()) ADD_FAILURE() << sim::FormatViolation(v);
}

INSTANTIATE_TEST_SUITE_P(Rules, VerifierRules, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Verifier, DisabledRulesAreIgnoredAndUnexpectedOnesGoToTheHandler) {
    sim::Simulation s;
    sim::Machine& m = s.CreateMachine();
    std::vector<sim::Violation> handled;
    // The handler keeps a reference to the local vector, so it has to be replaced before this test
    // returns.
    sim::SetViolationHandler([&](const sim::Violation& v) { handled.push_back(v); });
    // The same misuse runs twice, first with the rule disabled and then enabled. One handled
    // violation in the end shows that the first run reported nothing.
    m.Verify().Disable(sim::Rule::IrqlTooHigh);
    s.CallOnThread(m, "t", [] { AtDispatch([] { NdisMSleep(1); }); });
    EXPECT_EQ(m.Verify().Count(sim::Rule::IrqlTooHigh), 0u);
    m.Verify().Enable(sim::Rule::IrqlTooHigh);
    s.CallOnThread(m, "t", [] { AtDispatch([] { NdisMSleep(1); }); });
    // Takes the place of the recording handler, so that an unexpected violation fails the running
    // test.
    sim::SetViolationHandler([](const sim::Violation& v) { ADD_FAILURE() << sim::FormatViolation(v); });
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].rule, sim::Rule::IrqlTooHigh);
    // The first call's sleep of 1 microsecond still took place, so the second one is reported at
    // 0.000001000 s.
    EXPECT_EQ(sim::FormatViolation(handled[0]),
              "[    0.000001000] verifier: IrqlTooHigh in NdisMSleep on context t: called at DISPATCH_LEVEL; allowed up "
              "to PASSIVE_LEVEL");
}

}  // namespace

namespace {

// A wait without a time-out that another context ends again and again is
// no endless wait, however long the whole takes.
TEST(Verifier, WaitsThatAreEndedInTurnAreNoEndlessWait) {
    sim::SimulationOptions options;
    // Each round sleeps 500 times 100 ms, which is 50 s and within the bound, while five rounds
    // take 250 s. The test passes only if the bound is measured for each wait anew.
    options.neverEndingWaitBound = 60 * sim::kNsPerSec;
    sim::Simulation s(options);
    sim::Machine& m = s.CreateMachine();
    static KEVENT ready;
    s.CallOnThread(m, "waiter", [] {
        // A synchronization event resets itself when it releases a waiter, so every round needs a
        // new KeSetEvent.
        KeInitializeEvent(&ready, SynchronizationEvent, FALSE);
        HANDLE h;
        ASSERT_EQ(PsCreateSystemThread(&h, 0, nullptr, nullptr, nullptr,
                                       [](PVOID) {
                                           for (int round = 0; round < 5; ++round) {
                                               for (int poll = 0; poll < 500; ++poll) NdisMSleep(100'000);
                                               KeSetEvent(&ready, 0, FALSE);
                                           }
                                       },
                                       nullptr),
                  STATUS_SUCCESS);
        for (int round = 0; round < 5; ++round)
            EXPECT_EQ(KeWaitForSingleObject(&ready, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        ZwClose(h);
    });
    EXPECT_GE(s.Now(), 250 * sim::kNsPerSec);
    for (const sim::Violation& v : m.Verify().Violations()) ADD_FAILURE() << sim::FormatViolation(v);
}

// A report names the routine by its symbol, an internal one included.
TEST(Verifier, AReportNamesTheRoutineFromTheSymbolTable) {
    sim::Simulation s;
    sim::Machine& m = s.CreateMachine();
    m.Verify().Expect(sim::Rule::FreeArmedTimer);
    s.CallOnThread(m, "frees", [] { FreeKernelTimerBlock(false); });
    ASSERT_EQ(m.Verify().Count(sim::Rule::FreeArmedTimer), 1u);
    const std::string& detail = m.Verify().Violations().front().detail;
    // The text up to the opening bracket of the parameter list is compared, so the routine's name
    // must appear with its namespace.
    EXPECT_NE(detail.find("(routine (anonymous namespace)::MustNotRun("), std::string::npos) << detail;
}

// The nested holds a reported recursion leaves belong to their simulation:
// a lock at the same address in the next one is free after one release.
TEST(Verifier, ANestedHoldStaysWithItsSimulation) {
    // Static so that both simulations use the same address; a hold remembered by address alone
    // would then carry over.
    static KSPIN_LOCK lock;
    {
        sim::Simulation s;
        sim::Machine& m = s.CreateMachine();
        m.Verify().Expect(sim::Rule::SpinLockRecursion);
        // The thread ends with the lock held and the IRQL raised, so this second rule is reported
        // as well and has to be expected.
        m.Verify().Expect(sim::Rule::UnbalancedIrql);
        s.CallOnThread(m, "leaves", [] {
            KeInitializeSpinLock(&lock);
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            KeAcquireSpinLockAtDpcLevel(&lock);  // reported; the thread ends holding both
        });
        EXPECT_EQ(m.Verify().Count(sim::Rule::SpinLockRecursion), 1u);
    }
    sim::Simulation s;
    sim::Machine& m = s.CreateMachine();
    s.CallOnThread(m, "next", [] {
        KeInitializeSpinLock(&lock);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        KeReleaseSpinLock(&lock, old);
        // If a nested hold had survived, the single release would have undone that hold only and
        // the lock word would not be 0.
        EXPECT_EQ(lock, 0u);
    });
    EXPECT_TRUE(m.Verify().Violations().empty());
}

}  // namespace
