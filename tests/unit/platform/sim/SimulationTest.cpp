// The simulation core: determinism, the virtual clock, processors, the Test
// context's driving calls, device events, interrupts and teardown.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "SimFixture.h"
#include "km/ke.h"
#include "ndis/ndis_sync.h"
#include "sim/Sim.h"

namespace {

using sim::kNsPerMs;
using sim::kNsPerSec;
using sim::kNsPerUs;

// What two runs are compared by: the hash of the schedule and the text the contexts wrote, so a
// difference shows up both in the scheduler's view and in the observable result.
struct RunRecord {
    std::uint64_t hash;
    std::string output;
};

// Three threads and a DPC append to one log with scheduling points between.
RunRecord Interleave(std::uint64_t seed) {
    sim::Simulation s({.seed = seed});
    sim::Machine& m = s.CreateMachine();
    std::string out;
    // The DPC object is shared by every call, so KeInitializeDpc has to run each time: it resets
    // the object and points the context at this call's string rather than at the previous one,
    // which is gone.
    static KDPC dpc;
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID ctx, PVOID, PVOID) { *static_cast<std::string*>(ctx) += "D"; }, &out);
    std::vector<sim::Context*> threads;
    for (char name : std::string("ABC"))
        threads.push_back(s.Spawn(m, sim::ContextKind::Thread, std::string(1, name), [&out, name] {
            // Each thread writes its letter four times and yields after each one, which gives the
            // scheduler a choice at every step. B alone queues the DPC, once, on its second pass.
            // The 1 microsecond stall on the third pass adds a point where the virtual clock has
            // to move.
            for (int i = 0; i < 4; ++i) {
                out += name;
                if (name == 'B' && i == 1) KeInsertQueueDpc(&dpc, nullptr, nullptr);
                if (i == 2) KeStallExecutionProcessor(1);
                sim::Yield();
            }
        }));
    // Joining the threads does not cover the DPC, so the run continues until idle before the hash
    // and the text are read.
    for (sim::Context* t : threads) s.Join(t);
    s.RunUntilIdle();
    return {s.ScheduleHash(), out};
}

TEST(Simulation, SameSeedGivesTheSameRunAndAnotherSeedAnotherInterleaving) {
    RunRecord first = Interleave(11);
    RunRecord again = Interleave(11);
    EXPECT_EQ(first.hash, again.hash);
    EXPECT_EQ(first.output, again.output);
    // Three threads with four letters each, plus one D from the DPC: 3 * 4 + 1 = 13. A lost or
    // repeated step changes the length even when both runs agree.
    EXPECT_EQ(first.output.size(), 13u);
    // The repeatability checks above hold for a fixed seed too. Only the search below needs seeds
    // that really differ, so the skip sits between them.
    if (std::getenv("KORVU_SEED")) GTEST_SKIP() << "KORVU_SEED fixes every seed";
    bool differs = false;
    // Two seeds may happen to produce the same text, so one equal result proves nothing. Seeds 12
    // to 39 are tried until one differs from the run with seed 11.
    for (std::uint64_t seed = 12; seed < 40 && !differs; ++seed) differs = Interleave(seed).output != first.output;
    EXPECT_TRUE(differs);
}

TEST(Simulation, ScheduleLogNamesEverySwitch) {
    sim::Simulation s;
    sim::Machine& m = s.CreateMachine();
    // Logging is switched on before any context runs; a switch made earlier would be counted but
    // have no line, and the size comparison below would fail.
    s.SetScheduleLog(true);
    s.CallOnThread(m, "worker", [] { KeStallExecutionProcessor(5); });
    ASSERT_EQ(s.ScheduleLog().size(), s.SwitchCount());
    // The first switch enters the worker at time 0 and the last one returns to the test after the
    // stall: 5 microseconds are 5000 ns, printed as 0.000005000.
    EXPECT_EQ(s.ScheduleLog().front(), "[    0.000000000] worker");
    EXPECT_EQ(s.ScheduleLog().back(), "[    0.000005000] test");
}

class LongWait : public SimFixture {};

// A 300-second wait in virtual time, in each form the driver uses.
TEST_F(LongWait, AdvancesTheClockWithAHandfulOfSwitches) {
    struct Case {
        const char* name;
        std::function<void()> wait;
    };
    const std::vector<Case> cases = {
        {"KeDelayExecutionThread",
         [] {
             LARGE_INTEGER d;
             // A negative due time is relative and counts units of 100 ns: 300 * 10,000,000 units
             // are 300 seconds.
             d.QuadPart = -300LL * 10'000'000;
             EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &d), STATUS_SUCCESS);
         }},
        {"NdisWaitEvent",
         [] {
             NDIS_EVENT e;
             NdisInitializeEvent(&e);
             // This call takes milliseconds, so 300,000 is the same 300 seconds. Nothing sets the
             // event, hence the FALSE for a timeout.
             EXPECT_FALSE(NdisWaitEvent(&e, 300'000));
         }},
        {"KTIMER",
         [] {
             KTIMER t;
             KeInitializeTimer(&t);
             LARGE_INTEGER due;
             due.QuadPart = -300LL * 10'000'000;
             KeSetTimer(&t, due, nullptr);
             // The wait itself has no timeout; only the expiry of the timer can end it.
             EXPECT_EQ(KeWaitForSingleObject(&t, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one simulation, so the clock and the switch count are measured as
        // differences from the start of each case.
        sim::VTime start = sim.Now();
        std::uint64_t switches = sim.SwitchCount();
        OnThread(c.wait);
        EXPECT_EQ(sim.Now() - start, 300 * kNsPerSec);
        // The elapsed time must be exact, yet at most eight switches are allowed. The clock
        // therefore has to jump to the deadline; waking a context for every tick of 300 seconds
        // would go far over the limit.
        EXPECT_LE(sim.SwitchCount() - switches, 8u);
    }
}

class Driving : public SimFixture {};

TEST_F(Driving, RunUntilStopsWhenThePredicateHoldsOrAtItsBound) {
    bool fired = false;
    sim.ScheduleAfter(machine, 5 * kNsPerMs, "event", [&] { fired = true; });
    // The predicate turns true at 5 ms, and the run stops there instead of using up its one
    // second.
    EXPECT_TRUE(sim.RunUntil([&] { return fired; }, kNsPerSec));
    EXPECT_EQ(sim.Now(), 5 * kNsPerMs);
    // The bound counts from the current time, not from zero: 5 ms + 7 ms = 12 ms.
    EXPECT_FALSE(sim.RunUntil([] { return false; }, 7 * kNsPerMs));
    EXPECT_EQ(sim.Now(), 12 * kNsPerMs);
}

TEST_F(Driving, DeviceEventsRunOnTimeUnlessCancelled) {
    std::vector<std::pair<std::string, sim::VTime>> ran;
    // Builds an event body that checks the context it runs in and notes its label and time. The
    // label is captured by value because the parameter is gone when the event fires.
    auto record = [&](const char* what) {
        return [&ran, what] {
            EXPECT_EQ(sim::CurrentContextKind(), sim::ContextKind::Device);
            EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
            ran.emplace_back(what, sim::Now());
        };
    };
    // The events are scheduled out of time order on purpose, so the order in the result must come
    // from their due times and not from the order of the calls.
    sim.ScheduleAfter(machine, 10 * kNsPerMs, "late", record("late"));
    sim::EventId cancelled = sim.ScheduleAfter(machine, 5 * kNsPerMs, "cancelled", record("cancelled"));
    sim::EventId early = sim.ScheduleAt(machine, 2 * kNsPerMs, "early", record("early"));
    EXPECT_TRUE(sim.CancelEvent(cancelled));
    sim.RunFor(20 * kNsPerMs);
    // An event that has already run can no longer be cancelled, and the return value says so.
    EXPECT_FALSE(sim.CancelEvent(early));
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[0], std::make_pair(std::string("early"), 2 * kNsPerMs));
    EXPECT_EQ(ran[1], std::make_pair(std::string("late"), 10 * kNsPerMs));
    // The clock goes on to the end of the requested span, although the last event ran at 10 ms.
    EXPECT_EQ(sim.Now(), 20 * kNsPerMs);
}

TEST_F(Driving, SettleRunsWhatCanRunNowWithoutAdvancingTime) {
    int steps = 0;
    Start([&] {
        ++steps;
        sim::Yield();
        ++steps;
        // Settle gets as far as this stall: a yield can be resumed at the same instant, but the
        // stall needs 10 microseconds to pass. That leaves two steps at time 0, and the third
        // follows once RunUntilIdle may move the clock.
        KeStallExecutionProcessor(10);
        ++steps;
    });
    sim.Settle();
    EXPECT_EQ(steps, 2);
    EXPECT_EQ(sim.Now(), 0u);
    EXPECT_TRUE(sim.RunUntilIdle());
    EXPECT_EQ(steps, 3);
    EXPECT_EQ(sim.Now(), 10 * kNsPerUs);
}

TEST_F(Driving, PeriodicTimerKeepsTheMachineFromBeingIdle) {
    KTIMER t;
    KeInitializeTimer(&t);
    LARGE_INTEGER due;
    due.QuadPart = -10'000;
    // First expiry after 10,000 * 100 ns = 1 ms, then one every millisecond. Another expiry is
    // always pending, so RunUntilIdle runs to its 50 ms bound and returns false.
    KeSetTimerEx(&t, due, 1, nullptr);
    EXPECT_FALSE(sim.RunUntilIdle(50 * kNsPerMs));
    EXPECT_EQ(sim.Now(), 50 * kNsPerMs);
    // Cancelling removes the pending expiry, which lets the machine become idle, and it does so
    // before the timer on this stack frame goes out of scope.
    KeCancelTimer(&t);
    EXPECT_TRUE(sim.RunUntilIdle());
}

TEST_F(Driving, DeadlockIsReportedAsNeverEndingWaitAndReturnsToTheTest) {
    verifier().Expect(sim::Rule::NeverEndingWait);
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    sim::Context* waiter = Start(
        [&] { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); }, "waiter");
    // The wait has no timeout and nothing sets the event, so no amount of virtual time would
    // finish the waiter. Join has to notice that and return; the violation therefore carries the
    // name Join, and its detail names the blocked context and the call it is blocked in.
    sim.Join(waiter);
    ASSERT_EQ(verifier().Count(sim::Rule::NeverEndingWait), 1u);
    const sim::Violation& v = verifier().Violations().back();
    EXPECT_EQ(v.call, "Join");
    EXPECT_NE(v.detail.find("waiter (KeWaitForSingleObject)"), std::string::npos) << v.detail;
    EXPECT_FALSE(sim::ContextFinished(waiter));
}

// Contexts that pass the baton among themselves take far longer per step:
// the bound holds in wall time too.
TEST(Simulation, LivelockIsBoundedInWallTimeToo) {
    // The step limit is set to the largest 64-bit value to put it out of reach, which leaves the
    // 50 ms of wall time as the bound that ends the run.
    sim::Simulation s({.livelockSteps = ~std::uint64_t(0), .livelockWallMs = 50});
    sim::Machine& m = s.CreateMachine();
    m.Verify().Expect(sim::Rule::Livelock);
    bool stop = false;
    for (const char* name : {"spinner1", "spinner2"})
        s.Spawn(m, sim::ContextKind::Thread, name, [&] {
            for (int i = 0; i < 200'000 && !stop; ++i) sim::Yield();  // ends a broken bound's run
        });
    s.RunFor(kNsPerMs);
    EXPECT_EQ(m.Verify().Count(sim::Rule::Livelock), 1u);
    // The spinners are still runnable after the report. The flag lets them leave their loops so
    // that the final run can reach idle.
    stop = true;
    EXPECT_TRUE(s.RunUntilIdle());
}

TEST(Simulation, LivelockIsReportedWhenTimeStandsStill) {
    // With 500 steps allowed at one instant, a single yielding thread is enough to trip the limit.
    sim::Simulation s({.livelockSteps = 500});
    sim::Machine& m = s.CreateMachine();
    m.Verify().Expect(sim::Rule::Livelock);
    bool stop = false;
    s.Spawn(m, sim::ContextKind::Thread, "spinner", [&] {
        while (!stop) sim::Yield();
    });
    s.RunFor(kNsPerMs);
    ASSERT_EQ(m.Verify().Count(sim::Rule::Livelock), 1u);
    EXPECT_NE(m.Verify().Violations().back().detail.find("spinner"), std::string::npos);
    // The spinner was runnable all along, so the clock never moved and RunFor came back before its
    // millisecond had passed.
    EXPECT_EQ(s.Now(), 0u);
    stop = true;
    EXPECT_TRUE(s.RunUntilIdle());
}

// The simulation ends while contexts are blocked, idle or never started.
TEST(Simulation, TearsDownWithBlockedContexts) {
    // The second round builds a new simulation in the same process after the first was torn down,
    // so state left behind by the first would get in its way.
    for (int round = 0; round < 2; ++round) {
        sim::Simulation s;
        sim::Machine& m = s.CreateMachine();
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        s.Spawn(m, sim::ContextKind::Thread, "blocked",
                [&] { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); });
        KDPC dpc;
        KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        // This run lets the first thread reach its wait and the DPC finish. The thread spawned
        // afterwards gets no turn before the simulation is destroyed, and its body fails the test
        // if it ever runs.
        s.RunFor(kNsPerMs);
        s.Spawn(m, sim::ContextKind::Thread, "never started", [] { ADD_FAILURE() << "ran after teardown"; });
    }
}

// Two processors are the smallest setup for these tests: one to be occupied and one on which other
// work can continue.
class Processors : public SimFixture {
protected:
    Processors() : SimFixture({}, {.topology = {.groups = 1, .processorsPerGroup = 2}}) {}
};

// While a context stalls at DISPATCH_LEVEL its processor is taken: PASSIVE
// work goes on on the other one, and a DPC for the taken one waits.
TEST_F(Processors, StallAtDispatchOccupiesItsProcessor) {
    // The value 99 cannot be a processor number on this machine, which has only 0 and 1. The
    // second thread yields until it is replaced.
    ULONG held = 99;
    sim::VTime released = 0, dpcRan = 0;
    std::vector<ULONG> othersSeen;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KDPC dpc;
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID ctx, PVOID, PVOID) { *static_cast<sim::VTime*>(ctx) = sim::Now(); }, &dpcRan);
    sim::Context* holder = Start([&] {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        // The number is read with the lock held, at DISPATCH_LEVEL, where the thread cannot move
        // to another processor. A number read earlier could be out of date by the time of the
        // stall.
        held = KeGetCurrentProcessorNumberEx(nullptr);
        KeStallExecutionProcessor(1000);
        released = sim::Now();
        KeReleaseSpinLock(&lock, old);
    });
    sim::Context* other = Start([&] {
        while (held == 99) sim::Yield();
        PROCESSOR_NUMBER pn = {0, UCHAR(held), 0};
        KeSetTargetProcessorDpcEx(&dpc, &pn);
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        // The samples take 20 * 10 = 200 microseconds, well inside the 1000 for which the lock is
        // held, so each one is taken while the other processor is occupied.
        for (int i = 0; i < 20; ++i) {
            othersSeen.push_back(KeGetCurrentProcessorNumberEx(nullptr));
            KeStallExecutionProcessor(10);
        }
    });
    sim.Join(holder);
    sim.Join(other);
    EXPECT_TRUE(sim.RunUntilIdle());
    ASSERT_EQ(othersSeen.size(), 20u);
    for (ULONG p : othersSeen) EXPECT_NE(p, held);
    EXPECT_EQ(released, 1000 * kNsPerUs);
    // The DPC was queued early in the stall but aimed at the occupied processor, so it may not run
    // before the lock is released.
    EXPECT_GE(dpcRan, released);
}

TEST(Topology, ProcessorGroupAndNodeQueries) {
    sim::Simulation s;
    s.CreateMachine({.topology = {.groups = 2, .processorsPerGroup = 3, .numaNodes = 2}});
    EXPECT_EQ(KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS), 6u);
    EXPECT_EQ(KeQueryActiveProcessorCountEx(1), 3u);
    // The groups are numbered 0 and 1; a group that does not exist has no processors, which is no
    // error.
    EXPECT_EQ(KeQueryActiveProcessorCountEx(2), 0u);
    EXPECT_EQ(KeQueryActiveGroupCount(), 2u);
    EXPECT_EQ(KeQueryHighestNodeNumber(), 1u);
    PROCESSOR_NUMBER pn;
    // Indexes run through the groups in order: index 4 is 1 * 3 + 1, so group 1, number 1. With
    // six processors, index 6 is the first invalid one.
    ASSERT_EQ(KeGetProcessorNumberFromIndex(4, &pn), STATUS_SUCCESS);
    EXPECT_EQ(pn.Group, 1u);
    EXPECT_EQ(pn.Number, 1u);
    EXPECT_EQ(KeGetProcessorIndexFromNumber(&pn), 4u);
    EXPECT_EQ(KeGetProcessorNumberFromIndex(6, &pn), STATUS_INVALID_PARAMETER);
    // Number 3 is one past the end of a group of three, even though 3 is a valid index across the
    // machine.
    pn = {0, 3, 0};
    EXPECT_EQ(KeGetProcessorIndexFromNumber(&pn), INVALID_PROCESSOR_INDEX);
    GROUP_AFFINITY a;
    USHORT count;
    // Two nodes over two groups give node 1 the three processors of group 1, and three processors
    // are the mask bits 0 to 2, or 0x7.
    KeQueryNodeActiveAffinity(1, &a, &count);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(a.Group, 1u);
    EXPECT_EQ(a.Mask, KAFFINITY(0x7));
}

TEST(Clock, CountersAndSleepGranularity) {
    sim::Simulation s;
    sim::MachineOptions options;
    options.sleepGranularity = 10 * kNsPerMs;
    s.CreateMachine(options);
    s.RunFor(1500 * kNsPerMs);
    LARGE_INTEGER f;
    // At 10,000,000 counts per second, 1.5 seconds are 15,000,000 counts. Interrupt time has units
    // of 100 ns and so shows the same number.
    EXPECT_EQ(KeQueryPerformanceCounter(&f).QuadPart, 15'000'000);
    EXPECT_EQ(f.QuadPart, 10'000'000);
    EXPECT_EQ(KeQueryInterruptTime(), 15'000'000u);
    LARGE_INTEGER st;
    KeQuerySystemTime(&st);
    // System time is a fixed start value plus the elapsed virtual time, so the result does not
    // depend on the clock of the host.
    EXPECT_EQ(st.QuadPart, 133485408000000000LL + 15'000'000);
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    EXPECT_EQ(ticks.QuadPart, 15'000'000 / LONGLONG(KeQueryTimeIncrement()));
    // The argument is in microseconds. A sleep of 1 ms is stretched to the 10 ms granularity,
    // which takes the clock from 1500 to 1510 ms.
    s.CallOnThread(s.GetMachine(0), "sleeper", [] { NdisMSleep(1000); });
    EXPECT_EQ(s.Now(), 1510 * kNsPerMs);
    s.CallOnThread(s.GetMachine(0), "sleeper", [] {
        LARGE_INTEGER until;
        KeQuerySystemTime(&until);
        until.QuadPart += 200'000;  // absolute: 20 ms from now
        KeDelayExecutionThread(KernelMode, FALSE, &until);
    });
    // The 20 ms are already a multiple of the granularity, so nothing is added: 1510 + 20 = 1530.
    EXPECT_EQ(s.Now(), 1530 * kNsPerMs);
}

class Interrupts : public SimFixture {};

TEST_F(Interrupts, DeliveredOnTheTargetProcessorAtDeviceLevel) {
    sim::InterruptController& ic = machine.State<sim::InterruptController>();
    std::vector<std::uint32_t> seen;
    sim::MsiMessage msg = ic.Allocate(
        2,
        [&](std::uint32_t vector) {
            EXPECT_EQ(sim::CurrentContextKind(), sim::ContextKind::Interrupt);
            EXPECT_EQ(KeGetCurrentIrql(), sim::kDeviceLevel);
            EXPECT_EQ(KeGetCurrentProcessorIndex(), 2u);
            seen.push_back(vector);
        },
        "vector");
    sim.ScheduleAfter(machine, kNsPerMs, "raise", [&] {
        // The same message delivered twice must call the handler twice, not be merged. The third
        // one has a data value that was not allocated, so it is counted as dropped and reaches no
        // handler.
        ic.Deliver(msg);
        ic.Deliver(msg);
        ic.Deliver({msg.address, msg.data + 1});
    });
    EXPECT_TRUE(sim.RunUntilIdle());
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{msg.data, msg.data}));
    EXPECT_EQ(ic.Delivered(), 2u);
    EXPECT_EQ(ic.Dropped(), 1u);
    ic.Free(msg);
    // Once freed, the message is treated like an unknown one: the drop count rises to 2 and the
    // handler stays silent.
    sim.ScheduleAfter(machine, kNsPerMs, "late", [&] { ic.Deliver(msg); });
    EXPECT_TRUE(sim.RunUntilIdle());
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(ic.Dropped(), 2u);
}

// An ISR preempts a DPC that stalls on its processor; the DPC goes on after it.
TEST_F(Interrupts, IsrPreemptsAStallingDpcOnItsProcessor) {
    sim::InterruptController& ic = machine.State<sim::InterruptController>();
    sim::VTime isrAt = 0, dpcEnd = 0;
    sim::MsiMessage msg = ic.Allocate(1, [&](std::uint32_t) { isrAt = sim::Now(); }, "vector");
    KDPC dpc;
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID ctx, PVOID, PVOID) {
            KeStallExecutionProcessor(1000);
            *static_cast<sim::VTime*>(ctx) = sim::Now();
        },
        &dpcEnd);
    // Group 0, number 1 is the processor the message was allocated for, so the interrupt and the
    // DPC compete for it.
    PROCESSOR_NUMBER pn = {0, 1, 0};
    KeSetTargetProcessorDpcEx(&dpc, &pn);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    sim.ScheduleAfter(machine, 100 * kNsPerUs, "raise", [&] { ic.Deliver(msg); });
    EXPECT_TRUE(sim.RunUntilIdle());
    EXPECT_EQ(isrAt, 100 * kNsPerUs);
    // The interrupt arrives 100 microseconds into the stall and takes no virtual time itself, so
    // the DPC still ends at 1000.
    EXPECT_EQ(dpcEnd, 1000 * kNsPerUs);
}

}  // namespace
