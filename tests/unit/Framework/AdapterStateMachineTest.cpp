// Pause and restart through the NDIS handlers: the transition flag another
// transition holds (a Pause that comes within 2 s waits and runs, one that
// comes later fails and changes nothing), sends that do not drain are
// completed after the drain time-out, receives NDIS keeps are only reported,
// and restart resumes receive indications only on a running adapter whose
// link came up.
#include <gtest/gtest.h>

#include "AdapterTestSupport.h"
#include "EntryPoints/NdisEntryPoint/NdisEntryPoint.h"
#include "Receive.h"
#include "Transmit.h"
#include "VirtualStationInterfaceManagement.h"

namespace {

// Drives MiniportPause and MiniportRestart on simulated threads against one adapter and judges
// them by status, NDIS state, virtual time and failed-check traces. Where draining matters, fakes
// take the adapter's transmit, receive and VSI slots: the transmit fake reports work until its
// drain time, and the VSI fake's flush ends that work by setting a flag in it. Each case sets the
// NDIS state the handler starts from, because the adapter is shared by all cases of a test.
constexpr sim::VTime kForeverNs = ~sim::VTime(0);

// Sends stay pending until their drain time or a flush.
class StuckTransmit : public Transmit {
public:
    // drainAt is an absolute virtual time, not a duration, so callers add the current time
    // themselves.
    StuckTransmit(AdapterContext* adapter, sim::VTime drainAt) : Transmit(adapter), drainAt(drainAt) {}
    // The queue index is ignored: every queue reports 3 pending until the drain time or a flush,
    // then 0. The descriptor count follows it, going from 5 to 0 at the same moment.
    ULONG GetPendingNbCount(LONG queueIndex) override { return flushed || sim::Now() >= drainAt ? 0 : 3; }
    ULONG GetDescriptorsInUse(LONG queueIndex) override { return GetPendingNbCount(queueIndex) != 0 ? 5 : 0; }
    sim::VTime drainAt;
    bool flushed = false;
};

// Reports a fixed number of held packets that waiting does not lower, and counts the pause and
// restart calls instead of passing them to the base class.
class HeldReceive : public Receive {
public:
    HeldReceive(AdapterContext* adapter, ULONG held) : Receive(adapter), held(held) {}
    ULONG GetPacketsHeldByNdis() override { return held; }
    void OnPause() override { ++pauses; }
    void OnRestart() override { ++restarts; }
    ULONG held;
    int pauses = 0;
    int restarts = 0;
};

class FlushRecorder : public VirtualStationInterfaceManagement {
public:
    FlushRecorder(AdapterContext* adapter, StuckTransmit* transmit)
        : VirtualStationInterfaceManagement(adapter), transmit(transmit)
    {
    }
    void FlushPendingSends(BOOLEAN complete) override
    {
        flushes.push_back({sim::Now(), complete});
        // Ends the stuck state: from here on both transmit counts read 0, whatever drainAt says.
        transmit->flushed = true;
    }
    struct Flush {
        sim::VTime when;
        BOOLEAN complete;
    };
    StuckTransmit* transmit;
    std::vector<Flush> flushes;
};

class PauseRestartTest : public OneAdapterTest {
protected:
    void SetUp() override
    {
        OneAdapterTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so a null adapter can
        // still arrive here.
        if (adapter != nullptr) adapter->State->m_ndisState = NdisState::Running;
    }

    NDIS_STATUS Pause()
    {
        NDIS_MINIPORT_PAUSE_PARAMETERS parameters{};
        // Starts as a failure so that a handler that never ran can't pass for a success.
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        OnThread([&] { status = MiniportPause(adapter, &parameters); }, "Pause");
        return status;
    }
    NDIS_STATUS Restart()
    {
        NDIS_MINIPORT_RESTART_PARAMETERS parameters{};
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        OnThread([&] { status = MiniportRestart(adapter, &parameters); }, "Restart");
        return status;
    }
};

TEST_F(PauseRestartTest, PauseWaitsUpTo2SecondsForTheTransitionFlag) {
    struct Case {
        sim::VTime held;
        NDIS_STATUS status;
        ULONG ndisState;
    } cases[] = {
        {1900 * sim::kNsPerMs, NDIS_STATUS_SUCCESS, NdisState::Paused},
        {2100 * sim::kNsPerMs, STATUS_UNSUCCESSFUL, NdisState::Running},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.held / sim::kNsPerMs) + " ms");
        adapter->State->m_ndisState = NdisState::Running;
        // The flag is taken before the clock is read and before the holder starts, so Pause is
        // certain to find it held. A different thread gives it back.
        OnThread([&] { ASSERT_EQ(adapter->State->BeginTransition(), STATUS_SUCCESS); }, "reset");
        const sim::VTime start = Now();
        sim::Context* holder = Start(
            [&] {
                // NdisMSleep takes microseconds: 1900 ms becomes 1,900,000.
                NdisMSleep(static_cast<ULONG>(c.held / sim::kNsPerUs));
                adapter->State->EndTransition();
            },
            "reset-work-item");
        sim::VTime returned = 0;
        NDIS_MINIPORT_PAUSE_PARAMETERS parameters{};
        NDIS_STATUS status = NDIS_STATUS_PENDING;
        OnThread([&] {
            status = MiniportPause(adapter, &parameters);
            // Read on the pausing thread, so the measured time ends when the handler returns.
            returned = Now();
        });
        // In the 2100 ms case Pause gives up while the holder still sleeps. Without the join, the
        // flag check below and the next case would meet a flag still held.
        sim.Join(holder);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(adapter->State->m_ndisState, c.ndisState);
        if (c.status == NDIS_STATUS_SUCCESS) {
            EXPECT_GE(returned - start, c.held) << "the pause ran after the flag was released";
        } else {
            EXPECT_GE(returned - start, 2000 * sim::kNsPerMs);
            EXPECT_LT(returned - start, c.held) << "it gave up before the flag came free";
        }
        EXPECT_FALSE(adapter->State->IsInTransition());
    }
}

TEST_F(PauseRestartTest, SendsThatDoNotDrainAreCompletedAfterTheTimeOut) {
    ExpectFailedChecks();
    struct Case {
        const char* name;
        sim::VTime sendsDrainAfter;
        ULONG receivesHeld;
        std::size_t flushes;
        std::size_t sendChecks;
        std::size_t receiveChecks;
    } cases[] = {
        {"sends stuck in hardware", kForeverNs, 0, 1, 1, 0},
        {"sends drain after 2 s", 2 * sim::kNsPerSec, 0, 0, 0, 0},
        {"NDIS keeps received packets", 0, 4, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Failed checks are counted from the traces, so the first case's sendsDrained report would
        // otherwise count against the later cases.
        machine.State<sim::Sinks>().Clear();
        adapter->State->m_ndisState = NdisState::Running;
        const sim::VTime start = Now();
        // Forever is passed on unchanged: adding a nonzero start to the largest value would wrap
        // to start - 1, a time already past, and the sends would look drained at once.
        StuckTransmit transmit(adapter, c.sendsDrainAfter == kForeverNs ? kForeverNs : start + c.sendsDrainAfter);
        HeldReceive receive(adapter, c.receivesHeld);
        FlushRecorder vsis(adapter, &transmit);
        // The swaps are declared after the fakes and so are undone first, which puts the adapter's
        // own objects back before the fakes are destroyed.
        SlotSwap<Transmit> t(adapter->Transmit, &transmit);
        SlotSwap<Receive> r(adapter->Receive, &receive);
        SlotSwap<VirtualStationInterfaceManagement> v(adapter->VsiMgmt, &vsis);

        EXPECT_EQ(Pause(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(adapter->State->m_ndisState, static_cast<ULONG>(NdisState::Paused));
        EXPECT_EQ(receive.pauses, 1);
        // An ASSERT, because flushes[0] is read next.
        ASSERT_EQ(vsis.flushes.size(), c.flushes);
        if (c.flushes != 0) {
            EXPECT_TRUE(vsis.flushes[0].complete) << "flushed with completion";
            EXPECT_GE(vsis.flushes[0].when - start, 10 * sim::kNsPerSec) << "only after the drain time-out";
        }
        // With a 2 s drain the pause must end within 2.01 s. The held-receive case is left out, so
        // its duration is not bounded here.
        if (c.sendsDrainAfter != kForeverNs && c.receivesHeld == 0) {
            EXPECT_LT(Now() - start, c.sendsDrainAfter + 10 * sim::kNsPerMs) << "returns once drained";
        }
        EXPECT_EQ(FailedChecks("sendsDrained").size(), c.sendChecks);
        EXPECT_EQ(FailedChecks("receivesDrained").size(), c.receiveChecks);
    }
}

TEST_F(PauseRestartTest, RestartResumesReceivesOnlyOnARunningAdapterWithItsLinkUp) {
    struct Case {
        ULONG adapterState;
        BOOLEAN linkInitialized;
        int restarts;
    } cases[] = {
        {AdapterState::Running, TRUE, 1},
        {AdapterState::Running, FALSE, 0},
        {AdapterState::StartFailed, TRUE, 0},
    };
    for (const Case& c : cases) {
        HeldReceive receive(adapter, 0);
        SlotSwap<Receive> r(adapter->Receive, &receive);
        // The previous case's restart left the state Running, so it is set back to Paused each
        // time.
        adapter->State->m_ndisState = NdisState::Paused;
        adapter->State->m_adapterState = c.adapterState;
        adapter->linkInitialized = c.linkInitialized;
        EXPECT_EQ(Restart(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(adapter->State->m_ndisState, static_cast<ULONG>(NdisState::Running));
        EXPECT_EQ(receive.restarts, c.restarts) << "state " << c.adapterState << " link " << int(c.linkInitialized);
    }
    EXPECT_TRUE(FailedChecks().empty());
}

TEST_F(PauseRestartTest, InternalPauseAndRestartLeaveTheNdisStateAlone) {
    // Both flags are set before either handler runs. Restart is then entered with the state still
    // Running, not Paused as in the test above, and must report no failed check.
    adapter->State->internalPause = TRUE;
    adapter->State->internalRestart = TRUE;
    EXPECT_EQ(Pause(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->State->m_ndisState, static_cast<ULONG>(NdisState::Running));
    EXPECT_EQ(Restart(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->State->m_ndisState, static_cast<ULONG>(NdisState::Running));
    EXPECT_TRUE(FailedChecks().empty()) << "no NDIS-state check for an internal restart";
}

}  // namespace
