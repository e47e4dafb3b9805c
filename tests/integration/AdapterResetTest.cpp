// Hang detection and reset through the simulated host and the firmware
// model: NDIS's hang watch at the adapter's period, a device reset seen
// leading to ResetEx and a reset work item that waits for the device and
// brings the adapter back, restart failures escalating from a function
// reset to a core and a global reset and finally Failed, the second
// function of a device skipping the device reset the first one did, the
// pause-received counters read from the device once per check, and a reset
// that never completes reported by the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "AdapterBench.h"
#include "AdapterStateMachine.h"
#include "DriverGlobals.h"
#include "Products/AdapterContextQel.h"
#include "Products/ResetAdapterQel.h"
#include "Statistics.h"
#include "device/faults/DeviceFaults.h"
#include "device/firmware/Firmware.h"
#include "device/registers/InterruptRegisters.h"
#include "host/SendEdge.h"
#include "host/SendFrames.h"
#include "host/EventLogDecoder.h"
#include "ndis/AdapterRecords.h"

namespace {

constexpr ULONG kDriverStarted = 0x6004002A;
constexpr std::uint16_t kGetVersion = 0x0001;

class AdapterResetBench : public AdapterBench {
protected:
    explicit AdapterResetBench(host::HostOptions options = {}) : AdapterBench(std::move(options)) {}

    device::fw::Firmware& Fw() { return *device::fw::Firmware::Find(host.Device()); }
    ResetAdapterQel* Reset(std::size_t f = 0) { return static_cast<ResetAdapterQel*>(Object(f)->ResetAdapter); }

    // Initialised and restarted.
    void Bring()
    {
        Prepare();
        ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS);
    }
    void Finish()
    {
        ASSERT_EQ(adapter->Pause(), NDIS_STATUS_SUCCESS);
        TakeDown();
    }
    std::size_t CountOf(ULONG id)
    {
        const std::vector<ULONG> ids = EventIds();
        return static_cast<std::size_t>(std::count(ids.begin(), ids.end(), id));
    }
    std::uint64_t PfResets() { return Fw().State(0).pfResets; }
};

TEST_F(AdapterResetBench, TheHostChecksAtTheAdaptersPeriodAndAHealthyAdapterIsNeverReset)
{
    keywords["CheckForHangTime"] = 5;
    Bring();
    EXPECT_EQ(adapter->HangCheckPeriod(), 5 * sim::kNsPerSec) << "the keyword became the registration's period";
    const sim::VTime start = host.Sim().Now();
    const host::AdapterDriver::HangWatch watch = adapter->WatchForHangs(4);
    EXPECT_EQ(watch.checks, 4u);
    EXPECT_EQ(watch.hangs, 0u);
    EXPECT_TRUE(watch.resets.empty());
    EXPECT_GE(host.Sim().Now() - start, 20 * sim::kNsPerSec);
    EXPECT_EQ(Object()->State->m_adapterState, static_cast<ULONG>(AdapterState::Running));
    Finish();
}

// A device reset under the running adapter (here started from outside, as
// the other port or the firmware would; the other-cause interrupt that will
// tell the driver is not registered yet, so the test marks what it will).
TEST_F(AdapterResetBench, ADeviceResetSeenIsDetectedAndTheResetWaitsForTheDeviceAndBringsTheAdapterBack)
{
    Bring();
    const std::size_t started = CountOf(kDriverStarted);
    const std::uint64_t pfResets = PfResets();
    // The device's reset still runs at the check (2.5 s from now).
    Fw().Options().coreResetTime = 2500 * sim::kNsPerMs;
    const sim::VTime resetEnds = host.Sim().Now() + Fw().Options().coreResetTime;
    host.CallOnNdisThread("device reset", [&] { Fw().StartDeviceReset(device::fw::DeviceResetKind::Core); });
    Reset()->SetHardwareResetDetected();
    const std::size_t tracesBefore = host.Records().Traces().size();

    const host::AdapterDriver::HangWatch watch = adapter->WatchForHangs(2);
    sim::VTime restartAt = 0;
    for (std::size_t i = tracesBefore; i < host.Records().Traces().size() && restartAt == 0; ++i)
        if (host.Records().Traces()[i].text.find(" step ResetHardware,") != std::string::npos)
            restartAt = host.Records().Traces()[i].when;
    EXPECT_GE(restartAt, resetEnds) << "the reset work item waited for the device first";
    ASSERT_EQ(watch.hangs, 1u) << "detected at the first check, not after the reset";
    ASSERT_EQ(watch.resets.size(), 1u);
    EXPECT_EQ(watch.resets[0], NDIS_STATUS_PENDING);
    ASSERT_EQ(watch.completions.size(), 1u);
    EXPECT_EQ(watch.completions[0], NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(watch.resetLost);
    EXPECT_EQ(Fw().Shared().coreResets, 1u) << "the device's own reset only";
    EXPECT_EQ(PfResets(), pfResets + 1) << "then the function reset of the restart";
    AdapterContextQel* a = Object();
    EXPECT_EQ(a->State->m_adapterState, static_cast<ULONG>(AdapterState::Running));
    EXPECT_EQ(a->State->resetCount, 1u);
    EXPECT_FALSE(a->State->IsInTransition());
    EXPECT_FALSE(Reset()->IsHardwareResetSeen());
    EXPECT_FALSE(Reset()->IsHungFlagSet());
    EXPECT_TRUE(NdisWaitEvent(&a->m_resetDoneEvent, 0));
    EXPECT_EQ(CountOf(kDriverStarted), started + 1);
    Finish();
}

// Sends completed through the LAN completion ring before and after a reset
// of the device: the reset clears the ring's context in the device, and the
// restart writes it again.
TEST_F(AdapterResetBench, SendsCompleteThroughTheCompletionRingAcrossAReset)
{
    keywords["EnableLanCompletionQueues"] = 1;
    Bring();
    host::SendEdge& edge = host.Machine().State<host::SendEdge>();
    const auto sendOne = [&](const char* when) {
        Object()->m_linkState.mediaState = LinkStateRecord::kMediaConnected;
        host::SendFrameSpec spec;
        spec.offload = host::SendFrameSpec::Offload::None;
        host::SendList list;
        list.buffers.push_back({host::BuildSendFrame(spec).frame, {}, 0, true});
        edge.ClearCompletions();
        edge.Send(*adapter, {list});
        EXPECT_TRUE(host.Sim().RunUntil([&] { return edge.Collect() != 0; }, 5 * sim::kNsPerSec)) << when;
        ASSERT_EQ(edge.Completions().size(), 1u) << when;
        EXPECT_EQ(edge.Completions()[0].status, NDIS_STATUS_SUCCESS) << when;
    };
    sendOne("before the reset");
    BOOLEAN addressing = FALSE;
    ASSERT_EQ(adapter->Reset(&addressing), NDIS_STATUS_PENDING);
    ASSERT_TRUE(host.Sim().RunUntil([&] { return adapter->Record()->resetsPending == 0; }, 600 * sim::kNsPerSec));
    ASSERT_EQ(Object()->State->m_adapterState, static_cast<ULONG>(AdapterState::Running));
    sendOne("after the reset");
    Finish();
}

// Restart attempts that fail: the function reset first, then a core reset,
// then global resets, with the firmware's version command refused after each.
struct EscalationCase {
    const char* name;
    unsigned failedAttempts;
    NDIS_STATUS completion;
    ULONG state;
    std::uint64_t pfResets, coreResets, globalResets;
};

class EscalationTest : public AdapterResetBench, public ::testing::WithParamInterface<EscalationCase> {};

TEST_P(EscalationTest, FunctionThenCoreThenGlobalThenFailed)
{
    const EscalationCase& c = GetParam();
    Bring();
    const std::uint64_t pfResets = PfResets();
    AdapterContextQel* a = Object();
    // Each failed attempt: its re-initialisation's version command is refused.
    if (c.failedAttempts != 0)
        device::DeviceFaults::Of(host.Machine())
            .FailNext(device::faults::FirmwareOpcode(kGetVersion), c.failedAttempts);
    ExpectFailedChecks();
    BOOLEAN addressing = FALSE;
    ASSERT_EQ(adapter->Reset(&addressing), NDIS_STATUS_PENDING);
    EXPECT_TRUE(addressing);
    ASSERT_TRUE(host.Sim().RunUntil([&] { return adapter->Record()->resetsPending == 0; }, 600 * sim::kNsPerSec));
    ASSERT_EQ(adapter->Record()->resetCompletions.size(), 1u);
    EXPECT_EQ(adapter->Record()->resetCompletions[0], c.completion);
    EXPECT_EQ(a->State->m_adapterState, c.state);
    EXPECT_EQ(PfResets() - pfResets, c.pfResets);
    EXPECT_EQ(Fw().Shared().coreResets, c.coreResets);
    EXPECT_EQ(Fw().Shared().globalResets, c.globalResets);
    EXPECT_FALSE(a->State->IsInTransition());
    EXPECT_FALSE(g_driverGlobals.deviceResetDone) << "cleared by every re-initialisation";
    if (c.state == AdapterState::Failed) {
        BOOLEAN again = FALSE;
        EXPECT_EQ(adapter->Reset(&again), static_cast<NDIS_STATUS>(0x80010004)) << "a failed adapter is not reset";
    } else {
        // Back to Running: no reset left asked for or marked seen, and the
        // next check finds nothing to reset.
        EXPECT_FALSE(Reset()->IsCoreResetRequested());
        EXPECT_FALSE(Reset()->IsGlobalResetRequested());
        EXPECT_FALSE(Reset()->IsHardwareResetSeen());
        const host::AdapterDriver::HangWatch watch = adapter->WatchForHangs(2);
        EXPECT_EQ(watch.hangs, 0u);
        EXPECT_TRUE(watch.resets.empty());
    }
    Finish();
}

INSTANTIATE_TEST_SUITE_P(
    Attempts, EscalationTest,
    ::testing::Values(EscalationCase{"FunctionResetSucceeds", 0, NDIS_STATUS_SUCCESS, AdapterState::Running, 1, 0, 0},
                      EscalationCase{"CoreResetSucceeds", 1, NDIS_STATUS_SUCCESS, AdapterState::Running, 1, 1, 0},
                      EscalationCase{"GlobalResetSucceeds", 2, NDIS_STATUS_SUCCESS, AdapterState::Running, 1, 1, 1},
                      EscalationCase{"AllFourFail", 4, STATUS_UNSUCCESSFUL, AdapterState::Failed, 1, 1, 2}),
    [](const ::testing::TestParamInfo<EscalationCase>& info) { return std::string(info.param.name); });

// The firmware's critical error seen by the control-queue work asks for a
// global reset outside any start; the device's reset never ends within the
// driver's wait: the adapter is left StartFailed, from which NDIS's next
// ResetEx is accepted and brings it back once the device is done.
TEST_F(AdapterResetBench, AFailedDeviceResetOutsideAStartLeavesStartFailed)
{
    Bring();
    ExpectFailedChecks();
    AdapterContextQel* a = Object();
    Fw().Options().globalResetTime = 60 * sim::kNsPerSec;
    Fw().SetCriticalError(0, true);
    host.Device().Interrupts(0).RaiseControlQueueCause(device::registers::ControlQueue::Admin);
    ASSERT_TRUE(host.Sim().RunUntil([&] { return a->State->m_adapterState == AdapterState::StartFailed; },
                                    60 * sim::kNsPerSec));
    EXPECT_EQ(Fw().Shared().resetRunning, device::fw::DeviceResetKind::Global);
    EXPECT_FALSE(Reset()->IsHardwareResetSeen()) << "no reset done to be seen";
    ASSERT_TRUE(host.Sim().RunUntil([&] { return Fw().Shared().resetRunning == device::fw::DeviceResetKind::None; },
                                    120 * sim::kNsPerSec));
    BOOLEAN addressing = FALSE;
    ASSERT_EQ(adapter->Reset(&addressing), NDIS_STATUS_PENDING);
    ASSERT_TRUE(host.Sim().RunUntil([&] { return adapter->Record()->resetsPending == 0; }, 600 * sim::kNsPerSec));
    ASSERT_EQ(adapter->Record()->resetCompletions.size(), 1u);
    EXPECT_EQ(adapter->Record()->resetCompletions[0], NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a->State->m_adapterState, static_cast<ULONG>(AdapterState::Running));
    Finish();
}

TEST_F(AdapterResetBench, PauseFramesAreReadFromTheDeviceOncePerCheck)
{
    Bring();
    AdapterContextQel* a = Object();
    const std::size_t port = a->m_hw.port_info->logical_port;
    a->m_hw.port_info->fc_mode = 3;
    Fw().ReceivePauseFrames(port, device::fw::Firmware::kLinkPause, 7);
    Fw().ReceivePauseFrames(port + 1, device::fw::Firmware::kLinkPause, 100);  // another port's
    adapter->WatchForHangs(1);
    EXPECT_EQ(a->Statistics->GetLinkPauseReceived(), 7u);
    EXPECT_EQ(Reset()->GetPauseSnapshot(0), 7u);
    Fw().ReceivePauseFrames(port, device::fw::Firmware::kLinkPause, (1ull << 32) + 5);
    adapter->WatchForHangs(1);
    EXPECT_EQ(a->Statistics->GetLinkPauseReceived(), (1ull << 32) + 12) << "the whole 64-bit total, counted once";
    Finish();
}

TEST_F(AdapterResetBench, AResetThatNeverCompletesIsReportedByTheHost)
{
    Bring();
    AdapterContextQel* a = Object();
    // Deferred work that does not leave: the reset's quiesce waits for it.
    BOOLEAN entered = FALSE;
    host.CallOnNdisThread("stuck work", [&] { entered = a->m_runDownGate.Enter(RunDownGate::PurposeLink, 0); });
    ASSERT_TRUE(entered);
    Reset()->SetHardwareResetDetected();
    host.Machine().Verify().Expect(sim::Rule::MissingCompletion);
    const host::AdapterDriver::HangWatch watch = adapter->WatchForHangs(1, 60 * sim::kNsPerSec);
    EXPECT_TRUE(watch.resetLost);
    EXPECT_TRUE(watch.completions.empty());
    EXPECT_EQ(host.Machine().Verify().Count(sim::Rule::MissingCompletion), 1u);
    // The work leaves; the reset then ends.
    host.CallOnNdisThread("work ends", [&] { a->m_runDownGate.Leave(RunDownGate::PurposeLink); });
    ASSERT_TRUE(host.Sim().RunUntil([&] { return adapter->Record()->resetsPending == 0; }, 600 * sim::kNsPerSec));
    EXPECT_EQ(a->State->m_adapterState, static_cast<ULONG>(AdapterState::Running));
    Finish();
}

// ---------------------------------------------------------------- two functions

class TwoFunctionResetTest : public AdapterResetBench {
protected:
    static host::HostOptions Options()
    {
        host::HostOptions options;
        options.devices[0].functions = 2;
        return options;
    }
    TwoFunctionResetTest() : AdapterResetBench(Options()) {}
};

TEST_F(TwoFunctionResetTest, TheSecondFunctionSkipsTheDeviceResetTheFirstDid)
{
    Bring();
    PrepareFunction(1);
    ASSERT_EQ(Adapter(1).Initialize(2), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Adapter(1).Restart(), NDIS_STATUS_SUCCESS);
    ResetAdapterQel* first = Reset(0);
    ResetAdapterQel* second = Reset(1);
    NTSTATUS status = STATUS_PENDING;
    bool markedAfterFirst = false;
    host.CallOnNdisThread("first", [&] {
        first->RequestDeviceReset();
        status = first->ResetDevice(FALSE);
        markedAfterFirst = g_driverGlobals.deviceResetDone != FALSE;
    });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_TRUE(markedAfterFirst);
    EXPECT_EQ(Fw().Shared().globalResets, 1u);
    EXPECT_FALSE(first->IsGlobalResetRequested());
    EXPECT_FALSE(first->IsHardwareResetSeen()) << "markSeen FALSE";
    // The second, while the mark is set: nothing is reset, the request goes.
    host.CallOnNdisThread("second", [&] {
        second->RequestShutdownReset();
        status = second->ResetForShutdown();
    });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(Fw().Shared().coreResets, 0u);
    EXPECT_EQ(Fw().Shared().globalResets, 1u);
    EXPECT_FALSE(second->IsCoreResetRequested());
    EXPECT_TRUE(second->IsHardwareResetSeen()) << "a core reset, done or skipped, is seen";
    // Both adapters come back; the first re-initialisation clears the mark.
    for (std::size_t f = 0; f < 2; ++f) {
        AdapterContextQel* a = Object(f);
        host.CallOnNdisThread("restart", [&] {
            a->State->m_adapterState = AdapterState::Resetting;
            status = a->StartAdapter(TRUE, 0);
        });
        EXPECT_EQ(status, STATUS_SUCCESS) << "function " << f;
        EXPECT_FALSE(g_driverGlobals.deviceResetDone);
    }
    ASSERT_EQ(Adapter(1).Pause(), NDIS_STATUS_SUCCESS);
    Finish();
}

TEST_F(TwoFunctionResetTest, TheSecondFunctionReadsThePauseFramesOfItsOwnPort)
{
    Bring();
    PrepareFunction(1);
    ASSERT_EQ(Adapter(1).Initialize(2), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Adapter(1).Restart(), NDIS_STATUS_SUCCESS);
    AdapterContextQel* second = Object(1);
    const std::size_t port = second->m_hw.port_info->logical_port;
    ASSERT_NE(port, Object(0)->m_hw.port_info->logical_port) << "each function has a port of its own";
    second->m_hw.port_info->fc_mode = 3;
    Fw().ReceivePauseFrames(Object(0)->m_hw.port_info->logical_port, device::fw::Firmware::kLinkPause, 100);
    Fw().ReceivePauseFrames(port, device::fw::Firmware::kLinkPause, 9);
    Adapter(1).WatchForHangs(1);
    EXPECT_EQ(second->Statistics->GetLinkPauseReceived(), 9u) << "the counter at its port's offset";
    EXPECT_EQ(Reset(1)->GetPauseSnapshot(0), 9u);
    ASSERT_EQ(Adapter(1).Pause(), NDIS_STATUS_SUCCESS);
    Finish();
}

}  // namespace
