// Each verifier rule of the kernel and NDIS services catches its violation
// and names the context and the call.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "km/ke.h"
#include "ndis/ndis_sync.h"
#include "sim/Sim.h"

namespace {

struct RuleCase {
    const char* name;
    sim::Rule rule;
    const char* call;
    std::function<void()> misuse;  // runs on a Thread context named "culprit"
    std::uint16_t processors = 4;
};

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
    };
    return cases;
}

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
    if (!fromDeferred) {
        EXPECT_EQ(v.context, "culprit");
    }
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
