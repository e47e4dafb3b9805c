// Each verifier rule of the kernel and NDIS services catches its violation
// and names the context and the call; the clean form of the same code
// passes without any report.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "km/ex.h"
#include "km/ke.h"
#include "memory/PoolState.h"
#include "ndis/AdapterRecords.h"
#include "ndis/MiniportHandle.h"
#include "ndis/ndis_sync.h"
#include "sim/Sim.h"

namespace {

struct RuleCase {
    const char* name;
    sim::Rule rule;
    const char* call;
    std::function<void()> misuse;  // runs on a Thread context named "culprit"
    std::uint16_t processors = 4;
    std::function<void()> clean = {};  // the same done right: no report at all
    // The context the violation names: the culprit, the test, or (nullptr) a
    // deferred routine's context.
    const char* context = "culprit";
};

constexpr ULONG kTag = 0x74735456;  // "VTst"

template <class T>
T* PoolObject() {
    return static_cast<T*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(T), kTag));
}

void MustNotRun(PKDPC, PVOID, PVOID, PVOID) { ADD_FAILURE() << "a routine ran on freed memory"; }
void TimerMustNotRun(PVOID, PVOID, PVOID, PVOID) { ADD_FAILURE() << "a timer routine ran on freed memory"; }

// An NDIS miniport timer inside a pool block, armed periodic; cancelled
// before the free in the clean form.
void FreeMiniportTimerBlock(bool cancelFirst) {
    auto* t = PoolObject<NDIS_MINIPORT_TIMER>();
    NdisMInitializeTimer(t, nullptr, &TimerMustNotRun, nullptr);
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
    struct Block {
        KTIMER timer;
        KDPC dpc;
    };
    Block* b = PoolObject<Block>();
    KeInitializeTimer(&b->timer);
    KeInitializeDpc(&b->dpc, &MustNotRun, nullptr);
    LARGE_INTEGER due;
    due.QuadPart = -10'000;
    KeSetTimer(&b->timer, due, &b->dpc);
    if (cancelFirst) {
        EXPECT_TRUE(KeCancelTimer(&b->timer));
    }
    ExFreePoolWithTag(b, kTag);
    NdisMSleep(10'000);
}

// A DPC in a pool block queued on the only processor, which this context
// holds at DISPATCH_LEVEL until after the free.
void FreeQueuedDpcBlock(bool dequeueFirst) {
    KDPC* d = PoolObject<KDPC>();
    KeInitializeDpc(d, &MustNotRun, nullptr);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeInsertQueueDpc(d, nullptr, nullptr);
    if (dequeueFirst) {
        EXPECT_TRUE(KeRemoveQueueDpc(d));
    }
    ExFreePoolWithTag(d, kTag);
    KeLowerIrql(old);
}

// A periodic timer keeps virtual time going while this context waits on an
// event nothing sets; the clean form waits with a time-out.
void WaitBehindPeriodicTimer(bool bounded) {
    static KTIMER tick;
    static KDPC tickDpc;
    KeInitializeTimer(&tick);
    KeInitializeDpc(&tickDpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
    LARGE_INTEGER period;
    period.QuadPart = -10'000'000;
    KeSetTimerEx(&tick, period, 1000, &tickDpc);
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -100'000'000;  // 10 s
    NTSTATUS status = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, bounded ? &timeout : nullptr);
    if (bounded) {
        EXPECT_EQ(status, STATUS_TIMEOUT);
    }
    KeCancelTimer(&tick);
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
    NdisMSleep(1000);
    controller.Free(message);
}

void SystemThreadReturn(bool balanced) {
    HANDLE h;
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
        records.Get(handle.AsNdisHandle()).resetsPending = 1;
        if (complete) NdisMResetComplete(handle.AsNdisHandle(), NDIS_STATUS_SUCCESS, FALSE);
    } else {
        records.AddPendingOid(&request, handle.AsNdisHandle());
        if (complete) NdisMOidRequestComplete(handle.AsNdisHandle(), &request, NDIS_STATUS_SUCCESS);
    }
    EXPECT_EQ(records.CheckCompletions(handle.AsNdisHandle(), "HaltEx"), complete ? 0u : 1u);
    records.Forget(handle.AsNdisHandle());
}

// Contexts that keep running while virtual time stands still: the default
// bound ends the test's wait long before the test's time-out.
void Spin(bool stop) {
    HANDLE h;
    static bool done;
    done = false;
    PsCreateSystemThread(&h, 0, nullptr, nullptr, nullptr,
                         [](PVOID) {
                             while (!done) sim::Yield();
                         },
                         nullptr);
    ZwClose(h);
    if (stop) {
        sim::Yield();
        done = true;
    }
}

void AtDispatch(const std::function<void()>& fn) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    fn();
    KeLowerIrql(old);
}

void QueueDpc(PKDEFERRED_ROUTINE routine) {
    static KDPC dpc;
    KeInitializeDpc(&dpc, routine, nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
}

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
             KeRaiseIrql(HIGH_LEVEL, &old);
             KeCancelTimer(&t);
             KeLowerIrql(old);
         }},
        {"WaitAtDispatch", sim::Rule::BlockingAtDispatch, "KeWaitForSingleObject",
         [] {
             KEVENT e;
             KeInitializeEvent(&e, NotificationEvent, FALSE);
             LARGE_INTEGER to;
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
             KeRaiseIrql(DISPATCH_LEVEL, &oldA);
             KeReleaseSpinLock(&b, PASSIVE_LEVEL);
         }},
        {"DpcReturnsHoldingALock", sim::Rule::UnbalancedIrql, "DPC routine",
         [] {
             KeInitializeSpinLock(&lock);
             QueueDpc([](PKDPC, PVOID, PVOID, PVOID) { KeAcquireSpinLockAtDpcLevel(&lock); });
         }},
        {"WorkItemReturnsRaised", sim::Rule::UnbalancedIrql, "I/O work item routine",
         [] {
             NDIS_HANDLE w = NdisAllocateIoWorkItem(nullptr);
             NdisQueueIoWorkItem(w, [](PVOID, NDIS_HANDLE) { KeRaiseIrqlToDpcLevel(); }, nullptr);
             NdisMSleep(1000);
             NdisFreeIoWorkItem(w);
         }},
        {"LongDpc", sim::Rule::DpcTooLong, "DPC routine",
         [] {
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
             due.QuadPart = -10'000;
             NdisSetTimerObject(t, due, 0, nullptr);
             NdisFreeTimerObject(t);
         }},
        {"FreePoolHoldingMiniportTimer", sim::Rule::FreeArmedTimer, "ExFreePoolWithTag",
         [] { FreeMiniportTimerBlock(false); }, 4, [] { FreeMiniportTimerBlock(true); }},
        {"FreePoolHoldingKernelTimer", sim::Rule::FreeArmedTimer, "ExFreePoolWithTag",
         [] { FreeKernelTimerBlock(false); }, 4, [] { FreeKernelTimerBlock(true); }},
        {"FreePoolHoldingQueuedDpc", sim::Rule::FreeQueuedDpc, "ExFreePoolWithTag", [] { FreeQueuedDpcBlock(false); },
         1, [] { FreeQueuedDpcBlock(true); }},
        {"DeadlockBehindPeriodicTimer", sim::Rule::NeverEndingWait, "Join", [] { WaitBehindPeriodicTimer(false); }, 4,
         [] { WaitBehindPeriodicTimer(true); }, "test"},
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

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class VerifierRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(VerifierRules, CatchesTheMisuse) {
    const RuleCase& c = GetParam();
    sim::Simulation s;
    sim::Machine& m = s.CreateMachine({.topology = {.groups = 1, .processorsPerGroup = c.processors}});
    m.Verify().Expect(c.rule);
    s.CallOnThread(m, "culprit", c.misuse);
    s.RunUntilIdle(sim::kNsPerSec);
    ASSERT_GE(m.Verify().Count(c.rule), 1u);
    for (const sim::Violation& v : m.Verify().Violations()) {
        EXPECT_EQ(v.rule, c.rule) << sim::FormatViolation(v);
        EXPECT_NE(v.context, "") << sim::FormatViolation(v);
    }
    const sim::Violation& v = m.Verify().Violations().front();
    EXPECT_EQ(v.call, c.call) << sim::FormatViolation(v);
    bool fromDeferred = std::string(c.call) == "DPC routine" || std::string(c.call) == "I/O work item routine";
    if (!fromDeferred && c.context != nullptr) {
        EXPECT_EQ(v.context, c.context);
    }
}

TEST_P(VerifierRules, CleanFormPasses) {
    const RuleCase& c = GetParam();
    if (!c.clean) return;  // the misuse has no clean twin
    sim::Simulation s;
    sim::Machine& m = s.CreateMachine({.topology = {.groups = 1, .processorsPerGroup = c.processors}});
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
    sim::SetViolationHandler([&](const sim::Violation& v) { handled.push_back(v); });
    m.Verify().Disable(sim::Rule::IrqlTooHigh);
    s.CallOnThread(m, "t", [] { AtDispatch([] { NdisMSleep(1); }); });
    EXPECT_EQ(m.Verify().Count(sim::Rule::IrqlTooHigh), 0u);
    m.Verify().Enable(sim::Rule::IrqlTooHigh);
    s.CallOnThread(m, "t", [] { AtDispatch([] { NdisMSleep(1); }); });
    sim::SetViolationHandler([](const sim::Violation& v) { ADD_FAILURE() << sim::FormatViolation(v); });
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].rule, sim::Rule::IrqlTooHigh);
    EXPECT_EQ(sim::FormatViolation(handled[0]),
              "[    0.000001000] verifier: IrqlTooHigh in NdisMSleep on context t: called at DISPATCH_LEVEL; allowed up "
              "to PASSIVE_LEVEL");
}

}  // namespace

namespace {

// The nested holds a reported recursion leaves belong to their simulation:
// a lock at the same address in the next one is free after one release.
TEST(Verifier, ANestedHoldStaysWithItsSimulation) {
    static KSPIN_LOCK lock;
    {
        sim::Simulation s;
        sim::Machine& m = s.CreateMachine();
        m.Verify().Expect(sim::Rule::SpinLockRecursion);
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
        EXPECT_EQ(lock, 0u);
    });
    EXPECT_TRUE(m.Verify().Violations().empty());
}

}  // namespace
