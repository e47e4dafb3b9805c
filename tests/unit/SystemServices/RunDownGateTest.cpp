// RunDownGate: admission by purpose, the drain that refuses new users at
// once, and the exclusive barrier that waits for the last user.
#include <gtest/gtest.h>

#include "RunDownGate.h"
#include "tests/unit/SystemServices/ServicesFixture.h"

namespace {

using sim::kNsPerMs;

class RunDownGateTest : public ServicesFixture {
protected:
    RunDownGate gate;

    // Enter on a PASSIVE thread; the answer and the virtual time it took.
    std::pair<BOOLEAN, sim::VTime> TimedEnter(ULONG purpose, ULONG timeoutMs)
    {
        BOOLEAN entered = 2;
        sim::VTime took = 0;
        OnThread([&] {
            const sim::VTime start = Now();
            entered = gate.Enter(purpose, timeoutMs);
            took = Now() - start;
        });
        return {entered, took};
    }
};

TEST_F(RunDownGateTest, AdmitsByPurpose)
{
    // The anonymous purpose admits any number of users.
    EXPECT_EQ(TimedEnter(RunDownGate::PurposeAnonymous, 0).first, TRUE);
    EXPECT_EQ(TimedEnter(RunDownGate::PurposeAnonymous, 0).first, TRUE);

    // A busy purpose refuses at once with time-out 0.
    EXPECT_EQ(TimedEnter(RunDownGate::PurposeWatchdog, 0).first, TRUE);
    const auto busy = TimedEnter(RunDownGate::PurposeWatchdog, 0);
    EXPECT_EQ(busy.first, FALSE);
    EXPECT_EQ(busy.second, 0u);
    // Other purposes are independent.
    EXPECT_EQ(TimedEnter(RunDownGate::PurposeVfReset, 0).first, TRUE);

    // Purposes 8 and above are refused without waiting.
    const auto outOfRange = TimedEnter(8, 150);
    EXPECT_EQ(outOfRange.first, FALSE);
    EXPECT_EQ(outOfRange.second, 0u);

    OnThread([&] {
        EXPECT_EQ(gate.UserCount(), 4u);
        // Leaving a purpose that is not busy, or an unknown one, changes nothing.
        gate.Leave(RunDownGate::PurposeLink);
        gate.Leave(9);
        EXPECT_EQ(gate.UserCount(), 4u);
        gate.Leave(RunDownGate::PurposeWatchdog);
        gate.Leave(RunDownGate::PurposeWatchdog);  // no longer busy
        EXPECT_EQ(gate.UserCount(), 3u);
        gate.Leave(RunDownGate::PurposeVfReset);
        gate.Leave(RunDownGate::PurposeAnonymous);
        gate.Leave(RunDownGate::PurposeAnonymous);
        gate.Leave(RunDownGate::PurposeAnonymous);  // count already 0
        EXPECT_EQ(gate.UserCount(), 0u);
    });
    EXPECT_EQ(TimedEnter(RunDownGate::PurposeWatchdog, 0).first, TRUE);
}

// The link work item enters with 150 ms: it waits in 15-ms steps for the
// purpose to be free.
TEST_F(RunDownGateTest, EnterWaitsForABusyPurpose)
{
    ASSERT_EQ(TimedEnter(RunDownGate::PurposeLink, 0).first, TRUE);
    sim.ScheduleAfter(machine, 40 * kNsPerMs, "leave", [&] { gate.Leave(RunDownGate::PurposeLink); });
    const auto waited = TimedEnter(RunDownGate::PurposeLink, 150);
    EXPECT_EQ(waited.first, TRUE);
    EXPECT_EQ(waited.second, 45 * kNsPerMs);

    const auto timedOut = TimedEnter(RunDownGate::PurposeLink, 150);
    EXPECT_EQ(timedOut.first, FALSE);
    EXPECT_EQ(timedOut.second, (150 / 15 + 1) * 15 * kNsPerMs);
    OnThread([&] { gate.Leave(RunDownGate::PurposeLink); });
}

// While an exclusive acquisition drains, Enter fails without waiting even
// with a time-out; AcquireExclusive(-1, FALSE) returns once the last user
// has left and leaves the gate open.
TEST_F(RunDownGateTest, ExclusiveDrainIsABarrier)
{
    ASSERT_EQ(TimedEnter(RunDownGate::PurposeAdminQueue, 0).first, TRUE);
    ASSERT_EQ(TimedEnter(RunDownGate::PurposeAnonymous, 0).first, TRUE);
    sim.ScheduleAfter(machine, 100 * kNsPerMs, "admin done", [&] { gate.Leave(RunDownGate::PurposeAdminQueue); });
    sim.ScheduleAfter(machine, 700 * kNsPerMs, "user done", [&] { gate.Leave(RunDownGate::PurposeAnonymous); });

    const sim::VTime start = Now();
    BOOLEAN acquired = 2;
    sim::VTime returnedAt = 0;
    sim::Context* quiesce = Start(
        [&] {
            acquired = gate.AcquireExclusive(RunDownGate::kWaitForever, FALSE);
            returnedAt = Now();
        },
        "quiesce");
    sim.RunFor(200 * kNsPerMs);

    const auto refused = TimedEnter(RunDownGate::PurposeLink, 150);
    EXPECT_EQ(refused.first, FALSE);
    EXPECT_EQ(refused.second, 0u);

    ASSERT_TRUE(Finishes(quiesce, sim::kNsPerSec)) << "the exclusive drain never returned";
    EXPECT_EQ(acquired, TRUE);
    EXPECT_GE(returnedAt - start, 700 * kNsPerMs);
    EXPECT_LT(returnedAt - start, 700 * kNsPerMs + 15 * kNsPerMs);
    // Open again.
    EXPECT_EQ(TimedEnter(RunDownGate::PurposeLink, 0).first, TRUE);
    OnThread([&] { gate.Leave(RunDownGate::PurposeLink); });
}

TEST_F(RunDownGateTest, ExclusiveHoldTimeoutAndReset)
{
    OnThread([&] {
        // A bounded exclusive attempt that times out lets users in again.
        ASSERT_TRUE(gate.Enter(RunDownGate::PurposeAnonymous, 0));
        EXPECT_FALSE(gate.TryAcquireExclusive(30));
        EXPECT_FALSE(gate.AcquireExclusive(30, TRUE));
        EXPECT_TRUE(gate.Enter(RunDownGate::PurposeWatchdog, 0));
        gate.Leave(RunDownGate::PurposeWatchdog);
        gate.Leave(RunDownGate::PurposeAnonymous);

        // Kept exclusive: nobody enters until it is released.
        ASSERT_TRUE(gate.AcquireExclusive(300000, TRUE));
        EXPECT_FALSE(gate.Enter(RunDownGate::PurposeAnonymous, 30));
        EXPECT_FALSE(gate.TryAcquireExclusive(0));
        gate.ReleaseExclusive();
        EXPECT_TRUE(gate.Enter(RunDownGate::PurposeWatchdog, 0));

        // Reset clears users, purposes and the exclusive state.
        ASSERT_TRUE(gate.Enter(RunDownGate::PurposeAnonymous, 0));
        gate.Reset();
        EXPECT_EQ(gate.UserCount(), 0u);
        EXPECT_TRUE(gate.Enter(RunDownGate::PurposeWatchdog, 0));
        gate.Leave(RunDownGate::PurposeWatchdog);
        ASSERT_TRUE(gate.AcquireExclusive(0, TRUE));
        gate.Reset();
        EXPECT_TRUE(gate.Enter(RunDownGate::PurposeAnonymous, 0));
        gate.Leave(RunDownGate::PurposeAnonymous);
    });
}

// At DISPATCH_LEVEL the wait stalls in 1-ms steps.
TEST_F(RunDownGateTest, EnterAtDispatchStallsInMillisecondSteps)
{
    ASSERT_EQ(TimedEnter(RunDownGate::PurposeWatchdog, 0).first, TRUE);
    BOOLEAN entered = 2;
    sim::VTime took = 0;
    AtDispatch([&] {
        const sim::VTime start = Now();
        entered = gate.Enter(RunDownGate::PurposeWatchdog, 10);
        took = Now() - start;
    });
    EXPECT_EQ(entered, FALSE);
    EXPECT_EQ(took, 11 * kNsPerMs);
    OnThread([&] { gate.Leave(RunDownGate::PurposeWatchdog); });
}

}  // namespace
