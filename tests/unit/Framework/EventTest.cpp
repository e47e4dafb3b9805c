// Event: one-shot and periodic timers, and a cancel that returns only once
// no callback of the Event runs any more.
#include <gtest/gtest.h>

#include "Event.h"
#include "OsalTime.h"
#include "tests/unit/SystemServices/ServicesFixture.h"

namespace {

using sim::kNsPerMs;

NDIS_HANDLE const kMiniportHandle = reinterpret_cast<NDIS_HANDLE>(0x5000);

// What a callback saw; the callback can be made to keep its processor busy.
struct Probe {
    int calls = 0;
    bool running = false;
    ULONG busyMs = 0;
    KIRQL irql = 0xFF;
    Event* event = nullptr;
    PVOID context = nullptr;
};

VOID ProbeCallback(PVOID context, Event* event)
{
    Probe* probe = static_cast<Probe*>(context);
    probe->running = true;
    ++probe->calls;
    probe->irql = KeGetCurrentIrql();
    probe->event = event;
    probe->context = context;
    if (probe->busyMs != 0) {
        OsalDelayMs(probe->busyMs, TRUE);  // stalls: the routine runs at DISPATCH_LEVEL
    }
    probe->running = false;
}

class EventTest : public ServicesFixture {
protected:
    Probe probe;
    Event event;
};

TEST_F(EventTest, OneShotFiresOnceAndPeriodicKeepsFiring)
{
    OnThread([&] {
        EXPECT_FALSE(event.StartTimer());  // not initialised: arms nothing
        event.InitializeTimer(&ProbeCallback, 100, &probe, kMiniportHandle, 0);
        EXPECT_TRUE(event.StartTimer());
    });
    sim.RunFor(1000 * kNsPerMs);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(probe.irql, DISPATCH_LEVEL);
    EXPECT_EQ(probe.event, &event);
    EXPECT_EQ(probe.context, &probe);
    EXPECT_FALSE(event.IsArmed());

    Probe periodic;
    Event watchdog;
    OnThread([&] {
        watchdog.InitializeTimer(&ProbeCallback, 1000, &periodic, kMiniportHandle, 1);
        EXPECT_TRUE(watchdog.StartTimer());
    });
    sim.RunFor(5500 * kNsPerMs);
    EXPECT_EQ(periodic.calls, 5);
    OnThread([&] { watchdog.CancelTimer(); });
    sim.RunFor(5000 * kNsPerMs);
    EXPECT_EQ(periodic.calls, 5);
}

// A cancel issued while the callback runs returns only after the callback
// has returned, and nothing runs afterwards, for a periodic Event (whose
// timer the platform has already queued again) and for a one-shot one
// (whose armed flag the callback already took).
TEST_F(EventTest, CancelWaitsForARunningCallback)
{
    for (const ULONG periodic : {1u, 0u}) {
        SCOPED_TRACE(periodic ? "periodic" : "one-shot");
        Probe p;
        p.busyMs = 30;
        Event e;
        const sim::VTime base = Now();
        OnThread([&] {
            e.InitializeTimer(&ProbeCallback, 100, &p, kMiniportHandle, periodic);
            ASSERT_TRUE(e.StartTimer());
        });
        sim.RunFor(110 * kNsPerMs);  // the first callback runs from 100 to 130 ms
        ASSERT_TRUE(p.running);

        bool runningWhenCancelReturned = true;
        sim::VTime returnedAt = 0;
        OnThread([&] {
            e.CancelTimer();
            runningWhenCancelReturned = p.running;
            returnedAt = Now();
        });
        EXPECT_FALSE(runningWhenCancelReturned);
        EXPECT_GE(returnedAt - base, 130 * kNsPerMs);
        EXPECT_LT(returnedAt - base, 140 * kNsPerMs);

        sim.RunFor(1000 * kNsPerMs);
        EXPECT_EQ(p.calls, 1);
        EXPECT_FALSE(e.IsArmed());
        EXPECT_TRUE(sim.RunUntilIdle(10'000 * kNsPerMs));  // no timer keeps the machine busy
    }
}

// A one-shot Event whose timer expired but whose routine has not run yet
// (its processor is busy at DISPATCH_LEVEL) is cancelled: the callback does
// not run, neither when the processor is free again nor later.
TEST_F(EventTest, CancelAfterExpiryBeforeTheCallbackSuppressesIt)
{
    sim::Context* owner = Start(
        [&] {
            event.InitializeTimer(&ProbeCallback, 10, &probe, kMiniportHandle, 0);
            ASSERT_TRUE(event.StartTimer());
            // The timer's routine is queued to this processor, which stays
            // at DISPATCH_LEVEL past the expiry.
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            KeStallExecutionProcessor(50'000);
            KeLowerIrql(old);
        },
        "owner");
    sim.RunFor(20 * kNsPerMs);

    sim::VTime returnedAt = 0;
    OnThread([&] {
        event.CancelTimer();
        returnedAt = Now();
    });
    EXPECT_EQ(returnedAt, 20 * kNsPerMs);  // nothing was running
    sim.Join(owner);
    sim.RunFor(100 * kNsPerMs);
    EXPECT_EQ(probe.calls, 0);

    // The Event can be armed again.
    OnThread([&] { ASSERT_TRUE(event.StartTimer()); });
    sim.RunFor(100 * kNsPerMs);
    EXPECT_EQ(probe.calls, 1);
}

// The timer routine that the platform had already taken off its queue when
// CancelTimer cleared the armed flag (its DPC can no longer be removed) runs
// no callback; a routine that finds a one-shot Event armed runs it once, and
// the next routine of the same arming does not.
TEST_F(EventTest, ARoutineThatFindsTheArmedFlagClearedRunsNothing)
{
    for (const ULONG periodic : {0u, 1u}) {
        SCOPED_TRACE(periodic ? "periodic" : "one-shot");
        Probe p;
        Event e;
        OnThread([&] {
            e.InitializeTimer(&ProbeCallback, 100, &p, kMiniportHandle, periodic);
            ASSERT_TRUE(e.StartTimer());
            e.CancelTimer();
        });
        AtDispatch([&] { Event::TimerCallback(nullptr, &e, nullptr, nullptr); });
        EXPECT_EQ(p.calls, 0);
        sim.RunFor(300 * kNsPerMs);
        EXPECT_EQ(p.calls, 0);
    }

    OnThread([&] {
        event.InitializeTimer(&ProbeCallback, 100, &probe, kMiniportHandle, 0);
        ASSERT_TRUE(event.StartTimer());
    });
    AtDispatch([&] { Event::TimerCallback(nullptr, &event, nullptr, nullptr); });
    EXPECT_EQ(probe.calls, 1);
    sim.RunFor(300 * kNsPerMs);
    EXPECT_EQ(probe.calls, 1) << "the timer's own firing finds the flag taken";
}

TEST_F(EventTest, CancelOfAnIdleEventReturnsAtOnce)
{
    sim::VTime took = 1;
    OnThread([&] {
        const sim::VTime start = Now();
        event.CancelTimer();  // never initialised
        event.InitializeTimer(&ProbeCallback, 100, &probe, kMiniportHandle, 1);
        event.CancelTimer();  // never armed
        ASSERT_TRUE(event.StartTimer());
        event.CancelTimer();  // armed, dequeued before it fired
        took = Now() - start;
    });
    EXPECT_EQ(took, 0u);
    sim.RunFor(500 * kNsPerMs);
    EXPECT_EQ(probe.calls, 0);
}

}  // namespace
