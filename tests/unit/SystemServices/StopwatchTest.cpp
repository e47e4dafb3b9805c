// Stopwatch: elapsed time in its unit, the peak bookkeeping that reports a
// new worst case only above the threshold and `factor` times the last one,
// and intervals long enough to overflow a 32-bit or a naive 64-bit value.
#include <gtest/gtest.h>

#include "Stopwatch.h"
#include "tests/unit/SystemServices/ServicesFixture.h"

namespace {

class StopwatchTest : public ServicesFixture {
protected:
    void SetUp() override
    {
        ServicesFixture::SetUp();
        // A performance counter of 0 reads as "not started".
        sim.RunFor(sim::kNsPerMs);
    }

    static void SleepMs(ULONG64 ms)
    {
        while (ms > 0) {
            const ULONG64 step = ms < 1'000'000 ? ms : 1'000'000;
            NdisMSleep(static_cast<ULONG>(step * 1000));
            ms -= step;
        }
    }
};

TEST_F(StopwatchTest, ReportsNewPeaksAboveThresholdAndFactor)
{
    OnThread([] {
        Stopwatch watch;
        watch.StartWithThreshold(7, 200, OsalUnitMilliseconds);
        struct Step {
            ULONG ms;
            BOOLEAN exceeded;
            LONGLONG reportedPeak;
        };
        const Step steps[] = {{150, FALSE, 0}, {250, TRUE, 250}, {300, FALSE, 250}, {600, TRUE, 600}, {900, FALSE, 600}};
        ULONG64 id = 1;
        for (const Step& s : steps) {
            SleepMs(s.ms);
            BOOLEAN exceeded = 2;
            EXPECT_EQ(watch.Measure(id, TRUE, &exceeded), s.ms);
            EXPECT_EQ(exceeded, s.exceeded) << s.ms << " ms";
            EXPECT_EQ(watch.GetPeak(), s.reportedPeak) << s.ms << " ms";
            EXPECT_EQ(watch.GetMeasureId(), id);
            ++id;
        }
        EXPECT_EQ(watch.GetWorstElapsed(), 900);
    });
}

TEST_F(StopwatchTest, MeasuresInItsUnitAndAcrossLongIntervals)
{
    struct Case {
        ULONG unit;
        ULONG64 sleepMs;
        LONGLONG expected;
    };
    const Case cases[] = {
        {OsalUnitNanoseconds, 1500, 1'500'000'000},
        {OsalUnitMicroseconds, 1500, 1'500'000},
        {OsalUnitMilliseconds, 1500, 1500},
        {OsalUnitSeconds, 1500, 1},
        // Past 2^32 ns (4.29 s): not folded back to a small value.
        {OsalUnitNanoseconds, 5000, 5'000'000'000},
        // Past 922 s, where ticks x 10^9 leaves 64 bits.
        {OsalUnitNanoseconds, 1'000'000, 1'000'000'000'000},
        {OsalUnitMilliseconds, 1'000'000, 1'000'000},
        // Past 2^32 ms (49.7 days).
        {OsalUnitMilliseconds, 5'000'000'000, 5'000'000'000},
    };
    for (const Case& c : cases) {
        // Weeks of sleeps: the test waits with a limit of its own, as a wait
        // without one behind nothing but sleeps is taken for an endless poll.
        sim::Context* sleeper = sim.Spawn(machine, sim::ContextKind::Thread, "thread", [&] {
            Stopwatch watch;
            watch.Configure(3, 0, c.unit, 2);
            EXPECT_EQ(watch.GetUnits(), c.unit);
            SleepMs(c.sleepMs);
            BOOLEAN exceeded = FALSE;
            EXPECT_EQ(watch.Measure(1, FALSE, &exceeded), c.expected) << "unit " << c.unit << ", " << c.sleepMs << " ms";
            EXPECT_TRUE(exceeded);
            EXPECT_EQ(watch.GetLastElapsed(), c.expected);
        });
        ASSERT_TRUE(sim.RunUntil([&] { return sim::ContextFinished(sleeper); }, 2 * c.sleepMs * sim::kNsPerMs));
    }
}

TEST_F(StopwatchTest, DefaultsRestartAndCheck)
{
    OnThread([] {
        Stopwatch idle;
        EXPECT_EQ(idle.Measure(1, TRUE, NULL), 0);  // never started

        Stopwatch watch;
        watch.StartDefault();
        EXPECT_EQ(watch.GetTraceId(), 119u);
        EXPECT_EQ(watch.GetUnits(), static_cast<ULONG>(OsalUnitMilliseconds));
        SleepMs(200);
        EXPECT_FALSE(watch.CheckExceeded(1));  // not above the 200-ms threshold
        SleepMs(50);
        EXPECT_TRUE(watch.CheckExceeded(2));   // 250 ms since the start: no restart in between
        EXPECT_EQ(watch.GetPeak(), 250);

        // Restart keeps the peaks: 300 ms is not twice 250.
        watch.Restart(5);
        EXPECT_EQ(watch.GetTraceId(), 5u);
        EXPECT_EQ(watch.GetLastElapsed(), 0);
        SleepMs(300);
        EXPECT_FALSE(watch.CheckExceeded(3));
        EXPECT_EQ(watch.GetPeak(), 250);
        EXPECT_EQ(watch.GetWorstElapsed(), 300);

        // Configure clears them.
        watch.Configure(9, 100, OsalUnitMilliseconds, 2);
        SleepMs(150);
        EXPECT_TRUE(watch.CheckExceeded(4));
        EXPECT_EQ(watch.GetPeak(), 150);
    });
}

}  // namespace
