// TimedLock: the retry plan of a bounded wait (one attempt for time-out 0;
// 15-ms sleeps below DISPATCH_LEVEL, 1-ms stalls at DISPATCH_LEVEL), the
// drain that makes waiters give up, and the scoped holder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "OsalTime.h"
#include "TimedLock.h"
#include "tests/unit/SystemServices/ServicesFixture.h"

namespace {

using sim::kNsPerMs;
using sim::kNsPerUs;

class TimedLockTest : public ServicesFixture {};

// A held lock, a TryAcquire with a time-out, and a release by a device event
// at a given time (or never): the attempts happen at the planned steps only.
TEST_F(TimedLockTest, RetriesAtTheStepsOfTheTimeout)
{
    constexpr sim::VTime kNever = ~sim::VTime(0);
    struct Case {
        const char* name;
        bool atDispatch;
        ULONG timeoutMs;
        sim::VTime releaseAt;  // after the first attempt
        BOOLEAN acquired;
        sim::VTime returnsAt;
    };
    const Case cases[] = {
        {"passive, time-out 0: one attempt", false, 0, kNever, FALSE, 0},
        {"passive, released before the single attempt would retry", false, 0, 1 * kNsPerUs, FALSE, 0},
        {"passive, 5000 ms: 334 further attempts 15 ms apart", false, 5000, kNever, FALSE, 334 * 15 * kNsPerMs},
        {"passive, released just before the last attempt", false, 5000, 334 * 15 * kNsPerMs - kNsPerUs, TRUE,
         334 * 15 * kNsPerMs},
        {"passive, released between two attempts", false, 5000, 20 * kNsPerMs, TRUE, 30 * kNsPerMs},
        {"dispatch, time-out 0: one attempt", true, 0, kNever, FALSE, 0},
        {"dispatch, 5000 ms: 5001 further attempts 1 ms apart", true, 5000, kNever, FALSE, 5001 * kNsPerMs},
        {"dispatch, released just before the last attempt", true, 5000, 5001 * kNsPerMs - kNsPerUs, TRUE,
         5001 * kNsPerMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimedLock lock;
        ASSERT_TRUE(lock.TryAcquire(0));  // held by someone else
        BOOLEAN acquired = 2;
        sim::VTime took = 0;
        const auto attempt = [&] {
            const sim::VTime start = Now();
            if (c.releaseAt != kNever) {
                sim.ScheduleAfter(machine, c.releaseAt, "release", [&lock] { lock.Release(); });
            }
            acquired = lock.TryAcquire(c.timeoutMs);
            took = Now() - start;
        };
        if (c.atDispatch) {
            AtDispatch(attempt);
        } else {
            OnThread(attempt);
        }
        sim.RunUntilIdle();
        EXPECT_EQ(acquired, c.acquired);
        EXPECT_EQ(took, c.returnsAt);
        lock.Release();
    }
}

TEST_F(TimedLockTest, RetryPlanByIrql)
{
    struct Plan {
        ULONG retries;
        ULONG step;
    };
    const auto plan = [](ULONG timeoutMs) {
        Plan p{99, 99};
        OsalTimeoutToRetries(timeoutMs, &p.retries, &p.step);
        return p;
    };
    OnThread([&] {
        EXPECT_EQ(plan(0).retries, 0u);
        EXPECT_EQ(plan(0).step, 0u);
        EXPECT_EQ(plan(5000).retries, 334u);
        EXPECT_EQ(plan(5000).step, 15u);
        EXPECT_EQ(plan(14).retries, 1u);
        EXPECT_EQ(plan(15).retries, 2u);
    });
    AtDispatch([&] {
        EXPECT_EQ(plan(0).retries, 0u);
        EXPECT_EQ(plan(5000).retries, 5001u);
        EXPECT_EQ(plan(5000).step, 1u);
    });
}

// A drain makes a waiter give up at its next attempt, then takes the lock
// once its holder lets go; keep FALSE gives the lock back at once.
TEST_F(TimedLockTest, DrainingMakesWaitersGiveUp)
{
    struct Case {
        LONG drainTimeoutMs;
        BOOLEAN keep;
        sim::VTime holderReleasesAt;
        BOOLEAN drained;
        bool heldAfter;
    };
    const Case cases[] = {
        {1000, FALSE, 100 * kNsPerMs, TRUE, false},
        {1000, TRUE, 100 * kNsPerMs, TRUE, true},
        {TimedLock::kWaitForever, FALSE, 20'000 * kNsPerMs, TRUE, false},
        {50, FALSE, 500 * kNsPerMs, FALSE, true},  // still the first holder's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drainTimeoutMs);
        TimedLock lock;
        ASSERT_TRUE(lock.TryAcquire(0));
        sim.ScheduleAfter(machine, c.holderReleasesAt, "holder", [&lock] { lock.Release(); });

        BOOLEAN waiterGot = 2;
        sim::VTime waiterGaveUpAt = 0;
        sim::Context* waiter = Start(
            [&] {
                waiterGot = lock.TryAcquire(5000);
                waiterGaveUpAt = Now();
            },
            "waiter");
        sim.RunFor(40 * kNsPerMs);  // the waiter is retrying

        const sim::VTime drainStart = Now();
        BOOLEAN drained = 2;
        bool heldAfter = false;
        OnThread(
            [&] {
                drained = lock.AcquireDraining(c.drainTimeoutMs, c.keep);
                heldAfter = lock.Check() != FALSE;
            },
            "drain");
        sim.Join(waiter);
        sim.RunUntilIdle();

        EXPECT_EQ(waiterGot, FALSE);
        EXPECT_LE(waiterGaveUpAt - drainStart, 15 * kNsPerMs);
        EXPECT_EQ(drained, c.drained);
        EXPECT_FALSE(lock.IsDraining());
        EXPECT_EQ(heldAfter, c.heldAfter);
        lock.Release();
    }
}

// A drain that begins between a waiter's winning exchange and the waiter's
// return makes the waiter give the word back: no waiter returns holding the
// lock once a drain has begun. Random preemption at every interlocked
// operation explores the interleavings of one waiter and one drain, one per
// seed; across the seeds the waiter both wins and gives up.
TEST(TimedLockRaceTest, ADrainAfterAWaitersWinningExchangeMakesItGiveUp)
{
    int won = 0;
    int gaveUp = 0;
    for (std::uint64_t seed = 1; seed <= 64; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        sim::SimulationOptions options;
        options.seed = seed;
        options.preemptionOneIn = 1;
        sim::Simulation simulation(options);
        sim::Machine& machine = simulation.CreateMachine({});
        TimedLock lock;
        bool waiterGot = false;
        bool drainSeenWhileHeld = false;
        BOOLEAN drained = FALSE;
        sim::Context* waiter = simulation.Spawn(machine, sim::ContextKind::Thread, "waiter", [&] {
            waiterGot = lock.TryAcquire(0) != FALSE;
            if (waiterGot) {
                // Nothing between the return and this read lets the drain in.
                drainSeenWhileHeld = lock.IsDraining() != FALSE;
                OsalDelayMs(1, TRUE);
                lock.Release();
            }
        });
        sim::Context* drainer = simulation.Spawn(machine, sim::ContextKind::Thread, "drain", [&] {
            drained = lock.AcquireDraining(100, TRUE);
            if (drained) {
                lock.Release();
            }
        });
        simulation.Join(waiter);
        simulation.Join(drainer);
        EXPECT_FALSE(drainSeenWhileHeld) << "a waiter returned holding the lock after a drain began";
        EXPECT_TRUE(drained);
        EXPECT_FALSE(lock.IsDraining());
        (waiterGot ? won : gaveUp)++;
    }
    if (std::getenv("KORVU_SEED") == nullptr) {
        EXPECT_GT(won, 0);
        EXPECT_GT(gaveUp, 0);
    }
}

TEST_F(TimedLockTest, HolderReleasesAtScopeEndAndHoldsOneLock)
{
    OnThread([&] {
        TimedLock first;
        TimedLock second;
        {
            TimedLockHolder holder;
            EXPECT_TRUE(holder.Acquire(&first, 0));
            EXPECT_TRUE(first.Check());
            // A holder that holds a lock refuses another without touching it.
            EXPECT_FALSE(holder.Acquire(&second, 0));
            EXPECT_FALSE(second.Check());
            EXPECT_TRUE(holder.IsHolding());
        }
        EXPECT_FALSE(first.Check());

        TimedLockHolder refused;
        ASSERT_TRUE(first.TryAcquire(0));
        EXPECT_FALSE(refused.Acquire(&first, 0));
        EXPECT_FALSE(refused.IsHolding());
        first.Release();
    });
}

}  // namespace
