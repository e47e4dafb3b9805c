// The start sequence of an initialised adapter (from every state a start is
// entered in, with and without a reset and the RDMA relay, and its
// failures), the configuration check at adapter level, the interrupt plan
// recomputed by initialisation and the MAC address step, through the
// simulated host on the driver's own lifecycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "AdapterBench.h"
#include "AdapterStateMachine.h"
#include "DeviceResourceContext.h"
#include "KorvuMessages.h"
#include "Products/AdapterContextQel.h"
#include "ReceiveSideScalingConfiguration.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "device/faults/DeviceFaults.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/FirmwareRegisters.h"
#include "device/firmware/QueueCommands.h"
#include "device/firmware/SwitchCommands.h"
#include "ndis/AdapterRecords.h"

namespace {

using Step = LifecycleStep;
// Repeated at namespace scope because the version list of AdapterStartVersionTest is built outside
// any class, where AdapterBench's members cannot be named without qualification.
constexpr auto Ndis = AdapterBench::Ndis;

// The data path's bring-up of a start without a reset, VMQ off, NDIS 6.85.
const std::vector<Step> kBringUp = {
    Step::ReinitializePower,   Step::DropPendingSends, Step::BringUpHook,     Step::AddConfiguredVlans,
    Step::ApplyMacConfig,      Step::ResetStatistics,  Step::ReapplyPacketFilter, Step::RestoreRss,
    Step::ClearVfState,        Step::ConfigureVectors, Step::ConfigureSwitch, Step::UpdateTunnelPorts,
    Step::StartHardware,       Step::StartAllQueues,   Step::ReportDriverVersion, Step::InitializeLink,
};

// Concatenates the parts in the order given; no parts give an empty list. kBringUp has 16 steps,
// so Join({kBringUp, {Step::EnableInterrupts}}) is those 16 with EnableInterrupts as the 17th.
std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts)
{
    std::vector<Step> all;
    for (const std::vector<Step>& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// kBringUp with the queues stopped first (a start with reset) and the RDMA
// library told the reset ended (with the relay).
std::vector<Step> BringUpAfterReset(bool relay)
{
    // Works on a copy, as kBringUp is shared by every expectation here.
    std::vector<Step> steps = kBringUp;
    // Position 1 puts the stop right after ReinitializePower and before DropPendingSends. The
    // lists are compared element by element, so the place matters as much as the presence.
    steps.insert(steps.begin() + 1, Step::StopAllQueues);
    // One before the end, so RdmaResetEnd comes just ahead of InitializeLink. The place is counted
    // from the end and does not shift with the insertion above; the list is 18 steps long with the
    // relay and 17 without.
    if (relay) steps.insert(steps.end() - 1, Step::RdmaResetEnd);
    return steps;
}

// Fixture for starts entered directly. Bring gives an initialised adapter, Start forces a state
// and calls StartAdapter, and the tests compare the steps and events recorded past an index they
// took beforehand.
class AdapterStartTest : public AdapterBench {
protected:
    // Initialises the adapter (left Running and Paused).
    void Bring()
    {
        // The order is fixed: Initialize works on the host and device that Prepare sets up. The
        // function returns void because ASSERT_EQ leaves its function with a plain return.
        Prepare();
        ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    }

    // StartAdapter on the NDIS thread, from `from`.
    NTSTATUS Start(ULONG from, BOOLEAN reset, ULONG relay)
    {
        AdapterContextQel* object = Object();
        // The state is written straight into the adapter, without the transitions that normally
        // lead to it. A start from Stopped therefore finds the device as the previous start left
        // it, not reset as a real stop leaves it.
        object->State->m_adapterState = from;
        // STATUS_PENDING differs from STATUS_SUCCESS but also passes NT_SUCCESS, so if the
        // callback never ran, both the tests that expect success and the one that expects a
        // failure would notice.
        NTSTATUS status = STATUS_PENDING;
        host.CallOnNdisThread("restart", [&] { status = object->StartAdapter(reset, relay); });
        return status;
    }

    // Counts the driver-started events logged at index `from` or later. Passing the log's size as
    // it was before a start limits the count to that start; if nothing was logged since, the
    // result is 0.
    std::size_t Started(std::size_t from)
    {
        std::size_t n = 0;
        for (std::size_t i = from; i < host.Records().EventLog().size(); ++i) {
            ULONG id = 0;
            // The event id is the ULONG at bytes 12 to 15 of the raw packet, so a packet has to be
            // at least 16 bytes long. It is copied out because a byte buffer promises no alignment
            // for a ULONG.
            std::memcpy(&id, host.Records().EventLog()[i].packet.data() + 12, sizeof id);
            if (id == static_cast<ULONG>(EVENT_DRIVER_STARTED)) ++n;
        }
        return n;
    }
};

// Runs the table on one adapter, forcing the adapter and NDIS states before each start. Three
// things are checked together: the exact step list, the simulated time spent and the number of
// started events.
TEST_F(AdapterStartTest, StartFromEachStateRunsItsStepsAndEndsRunning) {
    struct Case {
        const char* name;
        // Adapter state that Start writes just before the call; ndisState below is written by the
        // loop.
        ULONG from;
        ULONG ndisState;
        BOOLEAN reset;
        ULONG relay;
        // The complete list in order, not a subset. An empty list means that the start returns
        // success without doing anything, which a Running adapter does even when a reset is asked
        // for.
        std::vector<Step> steps;
        bool restartFlag;  // the restart-in-progress flag while the steps run (not observed here)
    } cases[] = {
        {"running", AdapterState::Running, NdisState::Paused, FALSE, 0, {}, false},
        {"running, reset", AdapterState::Running, NdisState::Paused, TRUE, 1, {}, false},
        {"stopped", AdapterState::Stopped, NdisState::Paused, FALSE, 0, Join({kBringUp, {Step::EnableInterrupts}}),
         true},
        {"stopped, relay without reset", AdapterState::Stopped, NdisState::Paused, FALSE, 1,
         Join({kBringUp, {Step::EnableInterrupts}}), true},
        {"stopped, NDIS running", AdapterState::Stopped, NdisState::Running, FALSE, 0,
         Join({kBringUp, {Step::EnableInterrupts, Step::ResumeReceive}}), true},
        {"stopped, reset",
         AdapterState::Stopped,
         NdisState::Paused,
         TRUE,
         0,
         Join({{Step::DisableInterrupts, Step::ResetHardware, Step::ReinitAfterReset},
               BringUpAfterReset(false),
               {Step::EnableInterrupts, Step::EnableDcbMibEvents, Step::DcbLinkChange}}),
         true},
        {"resetting, reset and relay",
         AdapterState::Resetting,
         NdisState::Paused,
         TRUE,
         1,
         Join({{Step::DisableInterrupts, Step::ResetHardware, Step::RdmaResetStart, Step::ReinitAfterReset},
               BringUpAfterReset(true),
               {Step::EnableInterrupts, Step::EnableDcbMibEvents, Step::DcbLinkChange}}),
         true},
        {"start failed before", AdapterState::StartFailed, NdisState::Paused, FALSE, 0,
         Join({kBringUp, {Step::EnableInterrupts}}), false},
    };
    // The adapter is brought up once for the whole table. Each case has to end Running with a
    // working device, since the next one only overwrites the state fields and starts again.
    Bring();
    AdapterContextQel* object = Object();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Decides the tail of the list: with NDIS Running the start adds ResumeReceive after
        // EnableInterrupts, with NDIS Paused it ends without it.
        object->State->m_ndisState = c.ndisState;
        // Both indexes and the time are taken before the start, so what initialisation and earlier
        // cases recorded is left out.
        const std::size_t from = Steps().size();
        const std::size_t events = host.Records().EventLog().size();
        const sim::VTime before = sim::Now();
        EXPECT_EQ(Start(c.from, c.reset, c.relay), STATUS_SUCCESS);
        EXPECT_EQ(StepsFrom(from), c.steps);
        EXPECT_EQ(object->State->m_adapterState, static_cast<ULONG>(AdapterState::Running));
        EXPECT_FALSE(object->m_restartInProgress);
        EXPECT_FALSE(object->State->hardwareResetInProgress) << "cleared when the adapter runs again";
        // The start waits 10 ms of simulated time before its work. The two branches tell a start
        // that returned early from one that ran, by the clock as well as by the log.
        if (c.steps.empty()) {
            EXPECT_LT(sim::Now() - before, 10 * sim::kNsPerMs) << "no 10-ms wait when already running";
            EXPECT_EQ(Started(events), 0u);
        } else {
            EXPECT_GE(sim::Now() - before, 10 * sim::kNsPerMs);
            EXPECT_EQ(Started(events), 1u);
        }
    }
    // Written whatever the table's last case used, so that a case added at the end with NDIS
    // Running still takes down from Paused, the state Bring leaves.
    object->State->m_ndisState = NdisState::Paused;
    TakeDown();
}

// Makes one firmware command fail during a start and checks what is left behind: StartFailed, no
// restart flag and no started event. A second start then shows that the adapter can recover from
// there.
TEST_F(AdapterStartTest, AFailedStartEndsStartFailedAndTellsTheRdmaLibraryOnlyWithTheRelay) {
    // The firmware refuses a command of the start: the driver version (the
    // last step of the bring-up) or, with a reset, the version query of the
    // re-initialisation.
    struct Case {
        std::uint16_t opcode;
        BOOLEAN reset;
        ULONG relay;
        // Follows the relay argument alone: either failing command gives one RdmaFatalError with
        // relay 1 and none with relay 0.
        bool fatalError;  // RdmaFatalError ran
    } cases[] = {
        {device::fw::op::kDriverVersion, FALSE, 1, true},
        {device::fw::op::kDriverVersion, FALSE, 0, false},
        {device::fw::op::kGetVersion, TRUE, 1, true},
        {device::fw::op::kGetVersion, TRUE, 0, false},
    };
    ExpectFailedChecks();  // a refused re-initialisation is reported as a failed check
    Bring();
    AdapterContextQel* object = Object();
    device::DeviceFaults& faults = device::DeviceFaults::Of(host.Machine());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "opcode " << c.opcode << " reset " << int(c.reset) << " relay " << c.relay);
        const std::size_t from = Steps().size();
        const std::size_t events = host.Records().EventLog().size();
        // Armed for a single command and only after Bring, so initialisation's own use of the same
        // opcode is not refused.
        faults.FailNext(device::faults::FirmwareOpcode(c.opcode), 1, device::FaultAction::WithStatus(5));
        EXPECT_FALSE(NT_SUCCESS(Start(AdapterState::Stopped, c.reset, c.relay)));
        // Drops a fault the start did not use up. Left armed, it would hit the recovering start
        // below and make the wrong start fail.
        faults.Clear(device::faults::FirmwareOpcode(c.opcode));
        EXPECT_EQ(object->State->m_adapterState, static_cast<ULONG>(AdapterState::StartFailed));
        EXPECT_EQ(Count(Step::RdmaFatalError, from), c.fatalError ? 1u : 0u);
        EXPECT_FALSE(object->m_restartInProgress);
        EXPECT_EQ(Started(events), 0u);
        // Only the reset cases stop this early, as the version query is refused during
        // re-initialisation. Without a reset the refused command comes near the end of the
        // bring-up, after ReinitializePower has run.
        if (c.reset) {
            EXPECT_EQ(Count(Step::ReinitializePower, from), 0u) << "the data path is not brought up";
        }
        // The next start (with a reset, which brings the control queues back)
        // runs the adapter again.
        EXPECT_EQ(Start(AdapterState::Stopped, TRUE, 0), STATUS_SUCCESS);
        // Also a precondition of the next pass, which needs a device with working control queues.
        EXPECT_EQ(object->State->m_adapterState, static_cast<ULONG>(AdapterState::Running));
    }
    TakeDown();
}

// The link's set-up stands in: the start marks the link initialised, and a
// restart of a running adapter resumes receive indications.
TEST_F(AdapterStartTest, TheLinkStandInLetsARestartResumeReceive) {
    Bring();
    AdapterContextQel* object = Object();
    EXPECT_TRUE(object->linkInitialized);
    EXPECT_EQ(StandIns("Link::InitializeLink"), 1u);
    // Taken before Restart, so the single ResumeReceive expected below is counted over Restart and
    // the forced start together.
    const std::size_t from = Steps().size();
    ASSERT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Start(AdapterState::Stopped, FALSE, 0), STATUS_SUCCESS);
    EXPECT_EQ(Count(Step::ResumeReceive, from), 1u) << "NDIS runs the adapter: receive resumes";
    // The second start goes through the link step again, but the count stays at the 1 seen after
    // initialisation.
    EXPECT_EQ(StandIns("Link::InitializeLink"), 1u) << "said once per adapter";
    ASSERT_EQ(adapter->Pause(), NDIS_STATUS_SUCCESS);
    TakeDown();
}

// Without the RDMA library the NDK registration answers "not supported":
// initialisation goes on and the library is not started.
TEST_F(AdapterStartTest, TheRdmaLibraryIsNotStartedWithoutAnNdkRegistration) {
    Prepare();
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    // The registration is attempted exactly once; the armed watchdog below shows that
    // initialisation carried on after it was turned down.
    EXPECT_EQ(Count(Step::RegisterNdk), 1u);
    EXPECT_EQ(StandIns("RdmaMgmt::RegisterNdkAttributes"), 1u);
    EXPECT_EQ(Count(Step::StartRdma), 0u);
    EXPECT_TRUE(Object()->m_watchdog.IsArmed());
    TakeDown();
}

// With VMQ the start restores the queue affinities and re-applies the VSI
// filters, and RDMA is usable when the product reports NDK enabled.
TEST_F(AdapterStartTest, TheVmqBranchOfTheStart) {
    // Each pass prepares, initialises and takes down its own adapter, because the keywords have to
    // be in place before initialisation.
    for (const std::uint32_t vmq : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "vmq " << vmq);
        keywords = {{"VMQSupported", vmq}, {"*VMQ", vmq}, {"*RssOrVmqPreference", vmq}};
        Bring();
        AdapterContextQel* object = Object();
        ASSERT_EQ(object->VmqConfiguration->IsVmqEnabled() != FALSE, vmq != 0);
        const std::size_t from = Steps().size();
        EXPECT_EQ(Start(AdapterState::Stopped, FALSE, 0), STATUS_SUCCESS);
        std::vector<Step> expected = Join({kBringUp, {Step::EnableInterrupts}});
        if (vmq != 0) {
            // Each step is inserted before the one searched for: RestoreQueueAffinities lands
            // between ConfigureVectors and ConfigureSwitch, ReapplyFilters between StartAllQueues
            // and ReportDriverVersion. The 17 steps become 19. The second search starts afresh
            // because an insertion invalidates the vector's iterators.
            expected.insert(std::find(expected.begin(), expected.end(), Step::ConfigureSwitch),
                            Step::RestoreQueueAffinities);
            expected.insert(std::find(expected.begin(), expected.end(), Step::ReportDriverVersion),
                            Step::ReapplyFilters);
        }
        EXPECT_EQ(StepsFrom(from), expected);
        EXPECT_FALSE(object->m_rdmaUsable) << "no NDK without the RDMA library";
        TakeDown();
    }
}

// The tunnel ports are brought up to date from NDIS 6.50 on.
class AdapterStartVersionTest : public AdapterBench, public testing::WithParamInterface<std::uint32_t> {};

// Looks at the start that initialisation itself makes, so the steps are counted from the
// beginning. At 6.20 neither step runs, at 6.30 only ClearVfState, at 6.50 and 6.85 both.
TEST_P(AdapterStartVersionTest, TunnelPortsAreUpdatedFromNdis650) {
    Prepare(GetParam());
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Count(Step::UpdateTunnelPorts), GetParam() >= Ndis(6, 50) ? 1u : 0u);
    EXPECT_EQ(Count(Step::ClearVfState), GetParam() >= Ndis(6, 30) ? 1u : 0u);
    TakeDown();
}

// 6.30 and 6.50 are the exact lower bounds of the two comparisons in the test, and 6.20 lies below
// both.
INSTANTIATE_TEST_SUITE_P(Versions, AdapterStartVersionTest,
                         testing::Values(Ndis(6, 20), Ndis(6, 30), Ndis(6, 50), Ndis(6, 85)));

// ---------------------------------------------------------------- the configuration check

class SixProcessorAdapterTest : public AdapterBench {
protected:
    // The processor count has to be in the options handed to the base constructor. SixProcessors
    // is static because it runs before any part of the object exists.
    SixProcessorAdapterTest() : AdapterBench(SixProcessors()) {}
    static host::HostOptions SixProcessors()
    {
        host::HostOptions options;
        // Six is not a power of two, so bounding (to 6) and rounding down (to 4) give different
        // queue counts and a test can tell whether both happened.
        options.machine.topology.processorsPerGroup = 6;
        return options;
    }

    // Reads back the switch capabilities recorded for the adapter, so it is meaningful only after
    // Initialize. The size check is an EXPECT because an ASSERT cannot be used in a function that
    // returns a value.
    NDIS_NIC_SWITCH_CAPABILITIES NicSwitch()
    {
        NDIS_NIC_SWITCH_CAPABILITIES caps{};
        const std::vector<std::uint8_t>& bytes = adapter->Record()->nicSwitchHardware;
        EXPECT_GE(bytes.size(), sizeof caps);
        // The copy is limited to the shorter of the two sizes; with a short record the remaining
        // fields keep the zeros set above.
        std::memcpy(&caps, bytes.data(), std::min(bytes.size(), sizeof caps));
        return caps;
    }
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES General()
    {
        NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES general{};
        const std::vector<std::uint8_t>& bytes = adapter->Record()->generalAttributes;
        EXPECT_GE(bytes.size(), sizeof general);
        // Copies the structure's own bytes only. A pointer member such as RecvScaleCapabilities
        // arrives as a bare address, and the test here does no more than compare it with null.
        std::memcpy(&general, bytes.data(), std::min(bytes.size(), sizeof general));
        return general;
    }
};

// "*NumRssQueues" 16 on six processors: bounded by the processors and the
// device's vectors to 6, rounded down to 4; the attributes announce 4.
TEST_F(SixProcessorAdapterTest, TheConfigurationCheckBoundsAndRoundsTheRssQueues) {
    keywords = {{"*RSS", 1}, {"*NumRssQueues", 16}, {"*MaxRssProcessors", 16}};
    Prepare();
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    const ReceiveSideScalingConfiguration* rss = Object()->RssConfiguration;
    EXPECT_EQ(rss->GetNumRssQueues(), 4u);
    EXPECT_EQ(rss->GetNumRssQueuesValue().configuredValue, 16u) << "the registry's answer is kept";
    // The processor limit is bounded from 16 to 6 but not rounded; rounding applies to the queue
    // count alone.
    EXPECT_EQ(rss->GetMaxRssProcessors(), 6u);
    EXPECT_TRUE(rss->IsRssEnabled());
    EXPECT_TRUE(rss->IsRssActive());
    EXPECT_EQ(NicSwitch().MaxNumQueuePairsForDefaultVPort, 4u);
    TakeDown();
}

// VMQ without RSS on the host's vPorts turns RSS off: one queue and no
// receive-scale capabilities; with RSS on the host's vPorts it stays on.
TEST_F(SixProcessorAdapterTest, VmqWithoutRssOnHostVPortsTurnsRssOff) {
    struct Case {
        std::uint32_t rssOnHostVPorts;
        bool rss;
        // With RSS kept on, 8 requested queues are bounded to 6 by the processors and rounded down
        // to 4; with RSS turned off a single queue is left.
        ULONG queues;
    } cases[] = {{0, false, 1}, {1, true, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "*RssOnHostVPorts " << c.rssOnHostVPorts);
        keywords = {{"*RSS", 1},         {"*NumRssQueues", 8},         {"*MaxRssProcessors", 8},
                    {"VMQSupported", 1}, {"*VMQ", 1},                  {"*RssOrVmqPreference", 1},
                    {"*RssOnHostVPorts", c.rssOnHostVPorts}};
        Prepare();
        ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
        const ReceiveSideScalingConfiguration* rss = Object()->RssConfiguration;
        EXPECT_EQ(rss->IsRssEnabled() != FALSE, c.rss);
        // Turning RSS off changes the value in effect, while the configured one still reads 1 in
        // both cases.
        EXPECT_EQ(rss->GetRssValue().configuredValue, 1u);
        EXPECT_EQ(rss->GetNumRssQueues(), c.queues);
        EXPECT_FALSE(rss->IsRssActive()) << "*RssOrVmqPreference is set";
        EXPECT_EQ(NicSwitch().MaxNumQueuePairsForDefaultVPort, c.queues);
        if (!c.rss) {
            EXPECT_EQ(General().RecvScaleCapabilities, nullptr);
        }
        TakeDown();
    }
}

// ---------------------------------------------------------------- the interrupt plan

// A device that offers one message gets the one-message plan at resource
// filtering; initialisation plans again by the full rules.
TEST_F(SixProcessorAdapterTest, InitialisationRecomputesTheInterruptPlan) {
    Prepare(Ndis(6, 85), true, 1);
    // The interrupt ranges belong to the device's context, which exists before any adapter does.
    // That lets the test read the plan through the same pointer before and after Initialize.
    const DeviceResourceContext* device = static_cast<const DeviceResourceContext*>(pnp->AddDeviceContext());
    ASSERT_EQ(device->GetInterruptRanges().GetTotalMsixMessages(), 1u) << "the one-message plan";
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    const InterruptRanges& ranges = device->GetInterruptRanges();
    EXPECT_EQ(ranges.GetFirstMessage(2), 1u);
    // One message for the other causes plus six, one for each processor, although the device was
    // prepared with a single message.
    EXPECT_EQ(ranges.GetTotalMsixMessages(), 7u) << "other causes and one message per RSS processor";
    EXPECT_EQ(ranges.GetTableEntryCount(2), 1u) << "one table entry left for queues";
    EXPECT_EQ(ranges.GetTotalTableEntries(), 2u);
    TakeDown();
}

// ---------------------------------------------------------------- the MAC address

TEST_F(AdapterStartTest, ThePermanentAddressAndTheOverride) {
    ExpectFailedChecks();  // the driver reports this order of calls or this device as a failed check
    using Mac = std::array<UCHAR, 6>;
    // The lowest bit of the first byte marks a multicast address: 0x02 is even and so unicast,
    // 0x01 is odd and so multicast. In the same way the override text beginning 02 is valid and
    // the one beginning 03 is not.
    const Mac unicast{{0x02, 0x4B, 0x56, 0x00, 0x00, 0x01}};
    const Mac multicast{{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}};
    const Mac overrideAddress{{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
    // With a unicast permanent address an unusable override is ignored and the permanent one stays
    // in use, but a valid override that cannot be programmed fails initialisation. With a
    // multicast permanent address only test mode together with a valid override succeeds.
    struct Case {
        const char* name;
        Mac permanent;
        std::uint32_t laaTestMode;
        const char* networkAddress;  // nullptr: none
        bool programFails;
        NDIS_STATUS status;
        Mac current;   // when initialisation succeeds
        // How often the programming step runs, whether or not it succeeds: a refused command still
        // counts 1, a rejected override 0.
        std::size_t programs;
    } cases[] = {
        {"unicast", unicast, 0, nullptr, false, NDIS_STATUS_SUCCESS, unicast, 0},
        {"unicast, valid override", unicast, 0, "021122334455", false, NDIS_STATUS_SUCCESS, overrideAddress, 1},
        {"unicast, multicast override", unicast, 0, "031122334455", false, NDIS_STATUS_SUCCESS, unicast, 0},
        {"unicast, all-zero override", unicast, 0, "000000000000", false, NDIS_STATUS_SUCCESS, unicast, 0},
        {"unicast, five-byte override", unicast, 0, "0211223344", false, NDIS_STATUS_SUCCESS, unicast, 0},
        {"unicast, override not programmed", unicast, 0, "021122334455", true, STATUS_UNSUCCESSFUL, {}, 1},
        {"multicast", multicast, 0, nullptr, false, STATUS_UNSUCCESSFUL, {}, 0},
        {"multicast, valid override", multicast, 0, "021122334455", false, STATUS_UNSUCCESSFUL, {}, 0},
        {"multicast, test mode", multicast, 1, nullptr, false, STATUS_UNSUCCESSFUL, {}, 0},
        {"multicast, test mode, invalid override", multicast, 1, "031122334455", false, STATUS_UNSUCCESSFUL, {}, 0},
        {"multicast, test mode, valid override", multicast, 1, "021122334455", false, NDIS_STATUS_SUCCESS,
         overrideAddress, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keywords = {{"LAATestMode", c.laaTestMode}};
        // Text keywords live in a map of their own, which the assignment above does not touch;
        // without this a case with no override would inherit the previous one's.
        textKeywords.clear();
        if (c.networkAddress != nullptr) textKeywords["NetworkAddress"] = c.networkAddress;
        Prepare();
        ClearSteps();
        device::fw::Firmware& fw = *device::fw::Firmware::Find(host.Device());
        // The address is set between Prepare, which makes the device available, and Initialize,
        // which reads it. All the model's copies get the same value so that they cannot disagree.
        fw.Options().macBase = c.permanent;
        fw.State(0).lanAddress = c.permanent;
        fw.State(0).permanentAddress = c.permanent;
        const std::string program = device::faults::FirmwareOpcode(device::fw::op::kWriteMacAddress);
        if (c.programFails) device::DeviceFaults::Of(host.Machine()).FailNext(program, 1, device::FaultAction::WithStatus(5));
        EXPECT_EQ(adapter->Initialize(), c.status);
        device::DeviceFaults::Of(host.Machine()).Clear(program);
        EXPECT_EQ(Count(Step::ProgramMacAddress), c.programs);
        if (c.status == NDIS_STATUS_SUCCESS) {
            NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES general;
            std::memcpy(&general, adapter->Record()->generalAttributes.data(), sizeof general);
            EXPECT_EQ(0, std::memcmp(general.CurrentMacAddress, c.current.data(), 6));
            // An override replaces the current address only; the permanent one is still announced
            // as the device reports it.
            EXPECT_EQ(0, std::memcmp(general.PermanentMacAddress, c.permanent.data(), 6));
        } else {
            const std::vector<ULONG> events = EventIds();
            // Needed before the next check: with fewer than two events the unsigned size() - 2
            // would wrap round to a huge index.
            ASSERT_GE(events.size(), 2u);
            EXPECT_EQ(events[events.size() - 2], static_cast<ULONG>(EVENT_INVALID_MAC_ADDRESS));
            EXPECT_EQ(events.back(), static_cast<ULONG>(EVENT_START_FAILED));
            EXPECT_EQ(Count(Step::ValidateConfiguration), 1u) << "the step after the address never ran";
        }
        TakeDown();
    }
}

// A stop resets the device and leaves its re-initialisation to the next
// start: a start from Stopped after a shutdown or a stop brings the control
// queues, the main VSI and its transmit queues back, whether or not it was
// asked for a reset.
TEST_F(AdapterStartTest, AStartAfterAStopBringsTheResetDeviceBack)
{
    struct Case {
        const char* name;
        bool shutdown;
        BOOLEAN reset;
    } cases[] = {
        {"shutdown, start", true, FALSE},
        {"shutdown, start with a reset", true, TRUE},
        {"stop, start", false, FALSE},
        {"stop, start with a reset", false, TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bring();
        AdapterContextQel* object = Object();
        // Two ways into Stopped: the host's shutdown call, and StopAdapter called directly on the
        // NDIS thread.
        if (c.shutdown) {
            adapter->Shutdown();
        } else {
            host.CallOnNdisThread("stop", [&] { object->StopAdapter(TRUE); });
        }
        ASSERT_EQ(object->State->m_adapterState, static_cast<ULONG>(AdapterState::Stopped));
        device::fw::Firmware& fw = *device::fw::Firmware::Find(host.Device());
        device::fw::QueueModel& queues = *device::fw::FindQueueModel(fw);
        ASSERT_EQ(queues.TxQueueCount(), 0u) << "the stop's reset took the queues";
        // Taken after the stop, which resets the hardware too, so the one ResetHardware counted
        // below belongs to the start. It is expected even when c.reset is FALSE.
        const std::size_t from = Steps().size();
        EXPECT_EQ(Start(AdapterState::Stopped, c.reset, 0), STATUS_SUCCESS);
        EXPECT_EQ(object->State->m_adapterState, static_cast<ULONG>(AdapterState::Running));
        EXPECT_EQ(Count(Step::ResetHardware, from), 1u);
        EXPECT_EQ(Count(Step::ReinitAfterReset, from), 1u);
        EXPECT_FALSE(object->State->hardwareResetInProgress);
        VirtualStationInterfaceData* vsi = object->VsiMgmt->GetVsiByIndex(0);
        ASSERT_NE(vsi, nullptr);
        // Looked up in the device model by hardware number, so the VSI has to exist in the device
        // and not just in the driver's own table.
        EXPECT_NE(device::fw::FindSwitchModel(fw)->Vsi(vsi->GetHwNumber()), nullptr) << "the main VSI is back";
        EXPECT_EQ(queues.TxQueueCount(), vsi->GetQueues()->GetNumQueuePairs()) << "its transmit queues too";
        // A shutdown leaves NdisState::ShutDown behind; with this both kinds of case take down
        // from Paused.
        object->State->m_ndisState = NdisState::Paused;
        TakeDown();
    }
}

}  // namespace
