// Hang detection of the adapter's reset component: the transmit-stall
// verdict of one queue over a run of checks (progress, pause frames, the
// countdown, a stall against the time the completion DPC last ran, the 2-s
// and 30-s limits), the stall counters by link state, the keywords that
// gate the answer, surprise removal, ResetEx in every adapter state and a
// hang declared while another transition holds the adapter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AdapterStateMachine.h"
#include "AdapterTestSupport.h"
#include "DataCenterBridging.h"
#include "EtwProvider.h"
#include "KorvuMessages.h"
#include "Products/ResetAdapterQel.h"
#include "Statistics.h"
#include "Transmit.h"
#include "TxQ.h"
#include "ndis/AdapterRecords.h"
#include "registry/Registry.h"
#include "sim/Sinks.h"
#include "trace/TraceState.h"

namespace {

constexpr sim::VTime kMs = sim::kNsPerMs;

// The counts the hang check reads of one queue, as the test sets them.
class CountingTransmit : public Transmit {
public:
    explicit CountingTransmit(AdapterContext* adapter) : Transmit(adapter) {}
    ULONG GetCompletedNblCount(LONG queueIndex) override { return completed; }
    ULONG GetDescriptorsInUse(LONG queueIndex) override { return inUse; }
    BOOLEAN IsLastDescriptorDone(TxQ* queue) override { return lastDone; }
    // The completion routine ran and found nothing new.
    void ProcessCompletions(TxQ* queue) override { queue->m_completionWatch.Restart(queue->m_queueIndex); }
    ULONG completed = 0;
    ULONG inUse = 0;
    BOOLEAN lastDone = FALSE;
};

// One check of a run: the time since the previous one, what the queue shows
// then, and the verdict expected.
struct Check {
    sim::VTime afterMs;
    ULONG completed;
    ULONG inUse;
    ULONG64 linkPause;  // the link's pause-received total
    bool dpcRanBefore;  // the completion routine ran just before the check
    bool stalled;
};

struct StallCase {
    const char* name;
    ULONG waitForDpc;  // "CFHWaitforDpc"
    BOOLEAN lastDone;
    std::vector<Check> checks;
};

class ResetAdapterFixture : public AdapterTest {
protected:
    void SetUp() override
    {
        AdapterTest::SetUp();
        port = &AddPort();
    }
    void TearDown() override
    {
        if (adapter != nullptr) {
            adapter->m_hw.port_info = nullptr;
            Release(adapter);
        }
        AdapterTest::TearDown();
    }
    void Make(ULONG waitForDpc = 2, ULONG disableReset = 0)
    {
        sim::Registry& registry = machine.State<sim::Registry>();
        registry.SetDword(port->handle.registryPath, "CFHWaitforDpc", waitForDpc);
        registry.SetDword(port->handle.registryPath, "DisableReset", disableReset);
        adapter = Create(*port);
        ASSERT_NE(adapter, nullptr);
        // Off the counter's first tick (a stopwatch started at 0 reads 0).
        sim.RunFor(kMs);
        adapter->State->m_adapterState = AdapterState::Running;
    }
    ResetAdapterQel* Reset() { return static_cast<ResetAdapterQel*>(adapter->ResetAdapter); }

    Port* port = nullptr;
    AdapterContextQel* adapter = nullptr;
    qel_port_info portInfo{};
};

// ---------------------------------------------------------------- the stall table

class StallTableTest : public ResetAdapterFixture, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StallTableTest, VerdictOfEachCheck) {
    const StallCase& c = GetParam();
    Make(c.waitForDpc);
    // Link-level pause frames are received (flow-control mode 1).
    portInfo.fc_mode = 1;
    adapter->m_hw.port_info = &portInfo;
    CountingTransmit transmit(adapter);
    transmit.lastDone = c.lastDone;
    SlotSwap<Transmit> swap(adapter->Transmit, &transmit);
    TxQ queue(3);
    queue.m_queueState = QueueStateRunning;

    for (std::size_t i = 0; i < c.checks.size(); ++i) {
        const Check& check = c.checks[i];
        sim.RunFor(check.afterMs * kMs);
        transmit.completed = check.completed;
        transmit.inUse = check.inUse;
        bool stalled = false;
        OnThread([&] {
            if (check.dpcRanBefore) transmit.ProcessCompletions(&queue);
            adapter->Statistics->SetLinkPauseReceived(check.linkPause);
            stalled = Reset()->CheckQueueStall(&queue, FALSE) != FALSE;
            Reset()->SavePauseCounters();
        });
        EXPECT_EQ(stalled, check.stalled) << "check " << i << " at " << sim::Now() / kMs << " ms";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Checks, StallTableTest,
    ::testing::Values(
        // Completions move on: never stalled.
        StallCase{"Progress", 2, FALSE, {{0, 1, 5, 0, false, false}, {2000, 2, 5, 0, false, false},
                                         {2000, 3, 5, 0, false, false}, {2000, 4, 5, 0, false, false}}},
        // Nothing between head and tail: idle, not stalled.
        StallCase{"NothingInUse", 2, FALSE, {{0, 1, 0, 0, false, false}, {2000, 1, 0, 0, false, false},
                                             {2000, 1, 0, 0, false, false}, {2000, 1, 0, 0, false, false}}},
        // The first check without progress only counts down; the second
        // judges (4 s without progress, above the 2-s limit).
        StallCase{"CountdownThenTwoSeconds", 2, FALSE, {{0, 1, 5, 0, false, false}, {2000, 1, 5, 0, false, false},
                                                        {2000, 1, 5, 0, false, true}, {2000, 1, 5, 0, false, true}}},
        // Pause frames keep arriving: the link partner holds the queue.
        StallCase{"PauseDelta", 2, FALSE, {{0, 1, 5, 10, false, false}, {2000, 1, 5, 20, false, false},
                                           {2000, 1, 5, 30, false, false}, {2000, 1, 5, 40, false, false},
                                           {2000, 1, 5, 40, false, false}, {2000, 1, 5, 40, false, true}}},
        // The DPC ran after progress stopped and found nothing: stalled
        // well before the limit.
        StallCase{"DpcRanAfterProgressStopped", 2, FALSE,
                  {{0, 1, 5, 0, false, false}, {300, 1, 5, 0, false, false}, {300, 1, 5, 0, true, true}}},
        // No DPC ran: the verdict waits for 2 s without progress.
        StallCase{"TwoSecondLimit", 2, FALSE,
                  {{0, 1, 5, 0, false, false}, {500, 1, 5, 0, false, false}, {500, 1, 5, 0, false, false},
                   {500, 1, 5, 0, false, false}, {499, 1, 5, 0, false, false}, {1, 1, 5, 0, false, true}}},
        // The hardware completed the last descriptor: 30 s for the DPC.
        StallCase{"ThirtySecondsWhenTheLastDescriptorIsDone", 2, TRUE,
                  {{0, 1, 5, 0, false, false}, {2000, 1, 5, 0, false, false}, {2000, 1, 5, 0, false, false},
                   {25999, 1, 5, 0, false, false}, {1, 1, 5, 0, false, true}}},
        // A wait of 30 s or more is the wait, last descriptor done or not.
        StallCase{"LongerWaitKept", 40, TRUE,
                  {{0, 1, 5, 0, false, false}, {2000, 1, 5, 0, false, false}, {36000, 1, 5, 0, false, false},
                   {1999, 1, 5, 0, false, false}, {1, 1, 5, 0, false, true}}}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

class HangCheckTest : public ResetAdapterFixture {};

TEST_F(HangCheckTest, AStalledQueueCountsByLinkStateAndALaterQueueFollowsAnEarlierOne) {
    Make();
    CountingTransmit transmit(adapter);
    SlotSwap<Transmit> swap(adapter->Transmit, &transmit);
    TxQ first(0);
    TxQ second(1);
    transmit.completed = 1;
    transmit.inUse = 5;
    const auto check = [&](TxQ& q, BOOLEAN earlier) {
        BOOLEAN stalled = FALSE;
        OnThread([&] { stalled = Reset()->CheckQueueStall(&q, earlier); });
        return stalled != FALSE;
    };
    EXPECT_FALSE(check(first, FALSE));  // progress: the baseline
    sim.RunFor(500 * kMs);
    EXPECT_FALSE(check(first, FALSE));  // the countdown
    EXPECT_FALSE(check(second, FALSE));
    sim.RunFor(500 * kMs);
    EXPECT_FALSE(check(second, FALSE));
    // Within the limit a queue counts as stalled only after an earlier one.
    EXPECT_FALSE(check(first, FALSE));
    EXPECT_TRUE(check(second, TRUE));
    EXPECT_EQ(Reset()->GetTxStallCountLinkDown(), 1u);
    EXPECT_EQ(Reset()->GetTxStallCount(), 0u);
    adapter->m_linkState.mediaState = 1;
    sim.RunFor(2000 * kMs);
    EXPECT_TRUE(check(first, FALSE));
    EXPECT_EQ(Reset()->GetTxStallCount(), 1u) << "with link up";
    EXPECT_EQ(Reset()->GetTxStallCountLinkDown(), 1u);
}

TEST_F(HangCheckTest, LinkPauseCountsInFlowControlModesOneAndThreeOnlyAndOnlyOnARunningQueue) {
    Make();
    adapter->m_hw.port_info = &portInfo;
    TxQ queue(0);
    queue.m_queueState = QueueStateRunning;
    adapter->Statistics->SetLinkPauseReceived(500);
    for (const ULONG mode : {0u, 1u, 2u, 3u}) {
        portInfo.fc_mode = mode;
        ULONG64 delta = 0;
        OnThread([&] { delta = Reset()->GetQueuePauseDelta(&queue); });
        EXPECT_EQ(delta, mode == 1 || mode == 3 ? 500u : 0u) << "flow-control mode " << mode;
    }
    OnThread([&] { Reset()->SavePauseCounters(); });
    EXPECT_EQ(Reset()->GetPauseSnapshot(0), 500u);
    adapter->Statistics->SetLinkPauseReceived(520);
    ULONG64 delta = 0;
    OnThread([&] { delta = Reset()->GetQueuePauseDelta(&queue); });
    EXPECT_EQ(delta, 20u);
    queue.m_queueState = QueueStateStarted;
    OnThread([&] { delta = Reset()->GetQueuePauseDelta(&queue); });
    EXPECT_EQ(delta, 0u) << "a queue that is not running";
    // The snapshot is kept only while the adapter runs.
    adapter->State->m_adapterState = AdapterState::Resetting;
    OnThread([&] { Reset()->SavePauseCounters(); });
    EXPECT_EQ(Reset()->GetPauseSnapshot(0), 500u);
}

// ---------------------------------------------------------------- CheckForHang

TEST_F(HangCheckTest, ADeviceResetSeenIsAHangThatAsksForAResetUnlessResetIsDisabled) {
    Make();
    Reset()->SetHardwareResetDetected();
    BOOLEAN hung = FALSE;
    OnThread([&] { hung = adapter->ResetAdapter->CheckForHang(); });
    EXPECT_TRUE(hung);
    EXPECT_EQ(adapter->State->m_adapterState, static_cast<ULONG>(AdapterState::ResetRequested));
    EXPECT_FALSE(Reset()->IsCoreResetRequested()) << "the reset was seen: no core reset asked for";
    // The answer stays until a reset clears it, whatever the state.
    OnThread([&] { hung = adapter->ResetAdapter->CheckForHang(); });
    EXPECT_TRUE(hung);
}

// Event 80 names the adapter by its device index only with "EnableETW" on.
TEST_F(HangCheckTest, AHangIsAnEtwEventWithTheAdapterIndexWhenEnableEtwIsOn) {
    for (const ULONG enableEtw : {1u, 0u}) {
        SCOPED_TRACE(testing::Message() << "EnableETW " << enableEtw);
        machine.State<sim::Registry>().SetDword(port->handle.registryPath, "EnableETW", enableEtw);
        Make();
        OnThread([] { ASSERT_TRUE(NT_SUCCESS(EtwProviderRegister())); });
        machine.State<sim::EtwState>().EnableProvider(KorvuEtwProviderGuid);
        machine.State<sim::Sinks>().Clear();
        Reset()->SetHardwareResetDetected();
        OnThread([&] { adapter->ResetAdapter->CheckForHang(); });
        const auto& etw = machine.State<sim::Sinks>().Etw();
        ASSERT_EQ(etw.size(), 1u);
        EXPECT_EQ(etw[0].id, 80);
        ASSERT_EQ(etw[0].data.size(), 1u);
        std::uint64_t index = 1;
        std::memcpy(&index, etw[0].data[0].data(), sizeof index);
        EXPECT_EQ(index, enableEtw != 0 ? 0u : 0xFFFFFFFFFFFFFFFFull) << "no device record: index 0";
        OnThread([] { EtwProviderUnregister(); });
        adapter->m_hw.port_info = nullptr;
        Release(adapter);
        adapter = nullptr;
    }
}

TEST_F(HangCheckTest, DisableResetAnswersFalse) {
    Make(2, 1);
    Reset()->SetHardwareResetDetected();
    BOOLEAN hung = TRUE;
    OnThread([&] { hung = adapter->ResetAdapter->CheckForHang(); });
    EXPECT_FALSE(hung);
    EXPECT_EQ(adapter->State->m_adapterState, static_cast<ULONG>(AdapterState::Running));
}

TEST_F(HangCheckTest, AHangWhileAnotherTransitionHoldsTheAdapterLeavesItsState) {
    Make();
    Reset()->SetHardwareResetDetected();
    adapter->State->transitionFlag = TRUE;
    adapter->State->m_adapterState = AdapterState::Running;
    BOOLEAN hung = FALSE;
    sim::Context* checker = Start([&] { hung = adapter->ResetAdapter->CheckForHang(); }, "CheckForHangEx");
    // The transition (a reset) moves the state on meanwhile.
    sim.RunFor(1 * sim::kNsPerSec);
    adapter->State->m_adapterState = AdapterState::Resetting;
    ASSERT_TRUE(Finishes(checker));
    EXPECT_TRUE(hung);
    EXPECT_EQ(adapter->State->m_adapterState, static_cast<ULONG>(AdapterState::Resetting))
        << "the state is written only under the transition flag";
    adapter->State->transitionFlag = FALSE;
}

TEST_F(HangCheckTest, ARemovedDeviceIsReportedAndTheMiniportRemovalRequested) {
    Make();
    adapter->State->m_adapterState = AdapterState::Removed;
    BOOLEAN hung = TRUE;
    OnThread([&] { hung = adapter->ResetAdapter->CheckForHang(); });
    EXPECT_FALSE(hung);
    const std::vector<ULONG> ids = EventIds();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), 0x60040038u);
    const sim::AdapterRecord* record =
        machine.State<sim::AdapterRecords>().Find(port->handle.AsNdisHandle());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->removeRequests, 1u);
}

// ---------------------------------------------------------------- ResetEx by state

struct StateCase {
    const char* name;
    ULONG state;
    NDIS_STATUS answer;
};

class ResetByStateTest : public ResetAdapterFixture, public ::testing::WithParamInterface<StateCase> {};

TEST_P(ResetByStateTest, Answer) {
    const StateCase& c = GetParam();
    Make();
    adapter->State->m_adapterState = c.state;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    BOOLEAN addressing = FALSE;
    // No work item: a reset that would be scheduled stops before the flag.
    OnThread([&] { status = adapter->ResetAdapter->Reset(&addressing); });
    if (c.answer == NDIS_STATUS_PENDING) {
        EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(FailedChecks("m_workItem != NULL").size(), 1u);
        ExpectFailedChecks();
    } else {
        EXPECT_EQ(status, c.answer);
        EXPECT_FALSE(addressing);
    }
    EXPECT_EQ(adapter->State->m_adapterState, c.state) << "nothing changed";
    EXPECT_FALSE(adapter->State->IsInTransition());
}

INSTANTIATE_TEST_SUITE_P(
    States, ResetByStateTest,
    ::testing::Values(StateCase{"Stopped", AdapterState::Stopped, NDIS_STATUS_SUCCESS},
                      StateCase{"StartFailed", AdapterState::StartFailed, NDIS_STATUS_PENDING},
                      StateCase{"Running", AdapterState::Running, NDIS_STATUS_PENDING},
                      StateCase{"ResetRequested", AdapterState::ResetRequested, NDIS_STATUS_PENDING},
                      StateCase{"Resetting", AdapterState::Resetting, static_cast<NDIS_STATUS>(0xC001000D)},
                      StateCase{"Removed", AdapterState::Removed, static_cast<NDIS_STATUS>(0x80010004)},
                      StateCase{"Failed", AdapterState::Failed, static_cast<NDIS_STATUS>(0x80010004)},
                      StateCase{"Initializing", AdapterState::Initializing, static_cast<NDIS_STATUS>(0x80010004)}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

TEST_F(HangCheckTest, AResetThatCannotTakeTheTransitionFlagFails) {
    Make();
    OnThread([&] { ASSERT_EQ(adapter->ResetAdapter->AllocateWorkItem(), STATUS_SUCCESS); });
    adapter->State->transitionFlag = TRUE;
    NDIS_STATUS status = NDIS_STATUS_PENDING;
    BOOLEAN addressing = FALSE;
    OnThread([&] { status = adapter->ResetAdapter->Reset(&addressing); });
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(adapter->State->m_adapterState, static_cast<ULONG>(AdapterState::Running));
    EXPECT_EQ(adapter->State->resetCount, 0u);
    adapter->State->transitionFlag = FALSE;
    OnThread([&] { adapter->ResetAdapter->FreeWorkItem(); });
}

}  // namespace
