// The uncontended forms of the hot paths: a scheduling point where no other
// context could run passes no baton, yet one where another context has
// become runnable still lets it run; a context without a processor of its
// own still waits for one; and every spin-lock rule is still caught on the
// fast path.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "SimFixture.h"
#include "km/ke.h"
#include "sim/Sim.h"

namespace {

class UncontendedForms : public SimFixture {};

TEST_F(UncontendedForms, ALoneContextKeepsTheBatonThroughLocksAndIrqlChanges)
{
    // A scheduling point that hands the baton back moves nothing: the
    // context stays on its processor (a real pass would place it again on
    // any free one of the four).
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    std::uint64_t switches = 0, after = 0;
    std::uint32_t moves = 0;
    OnThread([&] {
        switches = sim.SwitchCount();
        const std::uint32_t processor = sim::CurrentProcessorIndex();
        for (int i = 0; i < 100; ++i) {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            KeAcquireSpinLockAtDpcLevel(&lock);
            KeReleaseSpinLockFromDpcLevel(&lock);
            KeLowerIrql(old);
            const KIRQL again = KeAcquireSpinLockRaiseToDpc(&lock);
            KeReleaseSpinLock(&lock, again);
            moves += sim::CurrentProcessorIndex() != processor;
        }
        after = sim.SwitchCount();
    });
    EXPECT_EQ(after, switches);
    EXPECT_EQ(moves, 0u);
    EXPECT_TRUE(verifier().Violations().empty());
}

TEST_F(UncontendedForms, AContextWokenByAReleaseGetsToRun)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    bool taken = false, sawTaken = false;
    OnThread([&] {
        const KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
        Start([&] {
            const KIRQL o = KeAcquireSpinLockRaiseToDpc(&lock);
            taken = true;
            KeReleaseSpinLock(&lock, o);
        }, "spinner");
        KeStallExecutionProcessor(10);  // the spinner starts spinning on another processor
        KeReleaseSpinLock(&lock, old);  // wakes it
        // From here every IRQL change is a scheduling point again.
        for (int i = 0; i < 200 && !taken; ++i) {
            KIRQL o;
            KeRaiseIrql(DISPATCH_LEVEL, &o);
            KeLowerIrql(o);
        }
        sawTaken = taken;
    });
    EXPECT_TRUE(sawTaken) << "the woken spinner never ran";
    EXPECT_TRUE(verifier().Violations().empty());
}

TEST_F(UncontendedForms, TheTestContextWaitsForAProcessorItRaisesOn)
{
    sim::Simulation single;
    sim::MachineOptions options;
    options.topology.processorsPerGroup = 1;
    sim::Machine& one = single.CreateMachine(options);
    sim::SetTestMachine(one);
    bool held = false, released = false;
    single.Spawn(one, sim::ContextKind::Thread, "holder", [&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        held = true;
        KeStallExecutionProcessor(1000);  // keeps the only processor for 1 ms
        released = true;
        KeLowerIrql(old);
    });
    single.RunFor(10 * sim::kNsPerUs);
    ASSERT_TRUE(held);
    ASSERT_FALSE(released);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_TRUE(released) << "raised onto a processor another context held at DISPATCH_LEVEL";
    EXPECT_GE(single.Now(), sim::kNsPerMs);
    KeLowerIrql(old);
    single.RunUntilIdle();
    EXPECT_TRUE(one.Verify().Violations().empty());
}

TEST_F(UncontendedForms, EveryReleaseRuleIsCaughtWithoutContention)
{
    struct Case {
        const char* name;
        sim::Rule rule;
        const char* call;  // the call that must be caught
        std::function<void(KSPIN_LOCK*, KSPIN_LOCK*)> misuse;
    };
    const Case cases[] = {
        {"release of a free lock", sim::Rule::SpinLockNotHeld, "KeReleaseSpinLock",
         [](KSPIN_LOCK* a, KSPIN_LOCK*) {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KeReleaseSpinLock(a, old);
         }},
        {"restore above the current IRQL", sim::Rule::SpinLockWrongIrql, "KeReleaseSpinLock",
         [](KSPIN_LOCK* a, KSPIN_LOCK*) {
             KeAcquireSpinLockRaiseToDpc(a);
             KeReleaseSpinLock(a, HIGH_LEVEL);
         }},
        {"restore PASSIVE_LEVEL with another lock held", sim::Rule::SpinLockWrongIrql, "KeReleaseSpinLock",
         [](KSPIN_LOCK* a, KSPIN_LOCK* b) {
             const KIRQL old = KeAcquireSpinLockRaiseToDpc(a);
             KeAcquireSpinLockAtDpcLevel(b);
             KeReleaseSpinLock(a, old);
             KeReleaseSpinLockFromDpcLevel(b);
         }},
        {"release at DPC level from PASSIVE_LEVEL", sim::Rule::SpinLockWrongIrql, "KeReleaseSpinLockFromDpcLevel",
         [](KSPIN_LOCK* a, KSPIN_LOCK*) {
             const KIRQL old = KeAcquireSpinLockRaiseToDpc(a);
             KeLowerIrql(old);
             KeReleaseSpinLockFromDpcLevel(a);
         }},
        {"acquire at DPC level from PASSIVE_LEVEL", sim::Rule::SpinLockWrongIrql, "KeAcquireSpinLockAtDpcLevel",
         [](KSPIN_LOCK* a, KSPIN_LOCK*) {
             KeAcquireSpinLockAtDpcLevel(a);
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KeReleaseSpinLockFromDpcLevel(a);
             KeLowerIrql(old);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        verifier().Clear();
        verifier().Expect(sim::Rule::SpinLockNotHeld);
        verifier().Expect(sim::Rule::SpinLockWrongIrql);
        KSPIN_LOCK a, b;
        KeInitializeSpinLock(&a);
        KeInitializeSpinLock(&b);
        OnThread([&] {
            c.misuse(&a, &b);
            KeLowerIrql(PASSIVE_LEVEL);
        });
        std::size_t caught = 0;
        for (const sim::Violation& v : verifier().Violations()) caught += v.rule == c.rule && v.call == c.call;
        EXPECT_EQ(caught, 1u);
    }
}

}  // namespace
