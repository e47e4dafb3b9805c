// InitializeEx, the watchdog, halt and its unwinding through the simulated
// host, on the driver's own lifecycle: failures are injected where they
// arise (NDIS calls, firmware answers), the steps read from the trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <cstring>
#include <memory>
#include <vector>

#include "AdapterBench.h"
#include "AdapterStateMachine.h"
#include "Attributes.h"
#include "FirmwareRecoveryMode.h"
#include "DriverGlobals.h"
#include "KorvuMessages.h"
#include "Products/AdapterContextQel.h"
#include "host/AdapterDriver.h"
#include "ndis/InterruptConnections.h"
#include "host/NdisHost.h"
#include "host/PnpManager.h"
#include "ndis/AdapterRecords.h"
#include "registry/ConfigurationHandles.h"
#include "device/faults/DeviceFaults.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/FirmwareRegisters.h"
#include "sim/FaultPlan.h"
#include "sim/Sinks.h"

namespace {

using Step = LifecycleStep;

// The fixture adds two things to the shared bench: a hand on the simulated firmware, and a way to
// cut the step trace at the release of the last halt. Each test calls Prepare before its first
// Initialize and TakeDown at its end.
class AdapterInitializationTest : public AdapterBench {
protected:
    // Find gives a pointer that is dereferenced at once, so this may be called only while the
    // host's device has its firmware attached.
    device::fw::Firmware& Fw() { return *device::fw::Firmware::Find(host.Device()); }
    // The device's permanent (and current) address from its next reset on.
    void SetPermanentAddress(const std::array<std::uint8_t, 6>& address)
    {
        // All three copies are written together, so the base, the current address and the
        // permanent address cannot disagree, whichever of them the driver comes to read.
        Fw().Options().macBase = address;
        Fw().State(0).lanAddress = address;
        Fw().State(0).permanentAddress = address;
    }
    // Where the release of the last halt began: after the SR-IOV timer.
    std::size_t ReleaseFrom()
    {
        // The search runs from the back because the trace may hold more than one halt. The result
        // is the index after the marker, so a hit is at least 1 and 0 is free to mean that no
        // marker was found.
        const std::vector<Step> steps = Steps();
        // The test comes before the decrement: for five steps the body sees 4 down to 0, and an
        // empty trace skips the loop without the unsigned index wrapping.
        for (std::size_t i = steps.size(); i-- > 0;)
            if (steps[i] == Step::CancelSriovTimer) return i + 1;
        return 0;
    }
};

// The trace is compared as one exact sequence, so a step added, dropped or moved in the driver
// must be changed here too. Afterwards the test checks what NDIS recorded of the adapter, and
// takes it through Restart, Pause and Halt.
TEST_F(AdapterInitializationTest, InitializeRunsEveryStepInOrderAndLeavesTheAdapterPaused) {
    Prepare();
    // The 3 is the interface index, found again below in m_ifIndex.
    ASSERT_EQ(adapter->Initialize(3), NDIS_STATUS_SUCCESS);
    const std::vector<Step> expected = {
        Step::AllocateQueueMaps, Step::InitializePci, Step::EnableHwDebugMask, Step::InitializeVsiManagement,
        Step::InitHardware, Step::InitializeRssTableSizes, Step::BeforeMacAddress, Step::ValidateConfiguration,
        Step::PrepareInterrupts, Step::AllocateResetWorkItem, Step::ResetSriov, Step::InitializeMsixAffinity,
        Step::RegisterInterrupts, Step::MapMessagesToCpus, Step::InitializeQueuePairs, Step::InitializeDcb,
        Step::InitializeHwQos, Step::InitializeSwitch, Step::CreateMainVsi, Step::InitializeTimestamps,
        Step::FillSupportedOidList, Step::ReadPciPowerWords, Step::AssignQueuesToVectors, Step::ReadStatistics,
        Step::PostAttributeHook,
        // the start sequence
        Step::ReinitializePower, Step::DropPendingSends, Step::BringUpHook, Step::AddConfiguredVlans,
        Step::ApplyMacConfig, Step::ResetStatistics, Step::ReapplyPacketFilter, Step::RestoreRss, Step::ClearVfState,
        Step::ConfigureVectors, Step::ConfigureSwitch, Step::UpdateTunnelPorts, Step::StartHardware,
        Step::StartAllQueues, Step::ReportDriverVersion, Step::InitializeLink,
        // after the start
        Step::RegisterNdk, Step::EnableInterrupts, Step::EnableDcbMibEvents};
    std::vector<Step> ran;
    // ReadKeywords is left out wherever it appears. ValidateConfiguration is left out only while
    // nothing has been kept yet: an early run of it is ignored, but the one after BeforeMacAddress
    // stays and must be in its place.
    for (Step s : Steps())
        if (s != Step::ReadKeywords && !(s == Step::ValidateConfiguration && ran.empty())) ran.push_back(s);
    EXPECT_EQ(ran, expected);

    AdapterContextQel* object = Object();
    // Two states are kept apart. The start sequence has already run, so the driver's own state is
    // Running, while the NDIS side stays Paused until Restart.
    EXPECT_EQ(object->State->m_adapterState, static_cast<ULONG>(AdapterState::Running));
    EXPECT_EQ(object->State->m_ndisState, static_cast<ULONG>(NdisState::Paused));
    EXPECT_TRUE(object->m_watchdog.IsArmed());
    EXPECT_EQ(object->m_ifIndex, 3u);
    const sim::AdapterRecord* record = adapter->Record();
    // The full bring-up registers four attribute records in this order; in recovery mode the list
    // ends after the first two.
    EXPECT_EQ(record->attributeOrder, (std::vector<std::uint8_t>{0x9E, 0x9F, 0xA0, 0xAF}));
    EXPECT_EQ(record->scatterGatherRegistrations, 1);
    // Both low bits are set for the version Prepare takes by default; the NDIS 6.20 run further
    // down expects 0x1.
    EXPECT_EQ(record->scatterGatherFlags, 0x3u);
    EXPECT_EQ(record->maximumPhysicalMapping, 0xFAF0u);
    // The bring-up reports the package and the etrack id before the start.
    EXPECT_EQ(EventIds(), (std::vector<ULONG>{0x60040058u, 0x60040040u, static_cast<ULONG>(EVENT_DRIVER_STARTED)}));
    // The record holds raw bytes. Without this check a shorter record would let the memcpy below
    // read past its end, so a failure has to end the test here.
    ASSERT_GE(record->generalAttributes.size(), sizeof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES));
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES general;
    std::memcpy(&general, record->generalAttributes.data(), sizeof general);
    const std::array<std::uint8_t, 6> permanent = Fw().State(0).permanentAddress;
    // If the device's address were all zeros, a driver that reported no address would pass the two
    // comparisons below.
    EXPECT_NE(permanent, (std::array<std::uint8_t, 6>{})) << "the device has an address";
    EXPECT_EQ(0, std::memcmp(general.PermanentMacAddress, permanent.data(), 6));
    EXPECT_EQ(0, std::memcmp(general.CurrentMacAddress, permanent.data(), 6));
    // What is not in the driver yet answers as the feature switched off, and
    // says so once.
    EXPECT_EQ(StandIns("DataCenterBridging::Initialize"), 1u);
    // The packet filter is the driver's own.
    EXPECT_EQ(StandIns("ReceiveFilter::ReapplyPacketFilter"), 0u);
    // The supported-OID list is the driver's own.
    EXPECT_EQ(StandIns("Request::FillSupportedOidList"), 0u);
    EXPECT_GT(general.SupportedOidListLength, 0u);
    EXPECT_EQ(general.SupportedPacketFilters, 0x2Fu);
    EXPECT_EQ(general.PhysicalMediumType, 14u);

    // Restart and Pause bring the adapter back to Paused, the state from which NDIS halts a
    // miniport.
    ASSERT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(adapter->Pause(), NDIS_STATUS_SUCCESS);
    // The length of the trace is the mark for Count: steps from this index on belong to the halt,
    // and those of the bring-up are not counted with them.
    const std::size_t haltFrom = Steps().size();
    adapter->Halt();
    EXPECT_EQ(Count(Step::StopHardware, haltFrom), 1u);
    EXPECT_EQ(Count(Step::ResetHardware, haltFrom), 1u);
    // This count covers the whole run, so a second report made during Restart, Pause or Halt would
    // raise it to 2.
    EXPECT_EQ(StandIns("DataCenterBridging::Initialize"), 1u) << "once per adapter";
    EXPECT_EQ(EventIds().back(), static_cast<ULONG>(EVENT_DRIVER_STOPPED));
    TakeDown();
}

// A failure where it arises (an NDIS call refused, a firmware command
// answered with an error): InitializeEx fails with the status it gives,
// writes the message of that status, and releases exactly what was set up.
TEST_F(AdapterInitializationTest, EveryFailureUnwindsWithItsMessage)
{
    // A row with a site is refused through the host's fault plan, on its nth use. A row with a
    // null site makes the next firmware command with that opcode fail instead, and its nth shows
    // only in the trace text.
    struct Case {
        const char* site;  // "call:..." or a firmware opcode
        std::uint16_t opcode;
        NTSTATUS status;
        // The complete list of messages the failure must write, in order. A refused interrupt, for
        // example, gives its own message first and then the one of the returned status.
        std::vector<ULONG> events;
        std::uint64_t nth = 1;  // the use of the site refused
    } cases[] = {
        // VSI management's two work items: without them it has no VSI table,
        // and the main VSI fails for want of memory.
        {"call:NdisAllocateIoWorkItem", 0, STATUS_INSUFFICIENT_RESOURCES, {static_cast<ULONG>(EVENT_MEMORY_FAILED)}},
        {"call:NdisAllocateIoWorkItem", 0, STATUS_INSUFFICIENT_RESOURCES, {static_cast<ULONG>(EVENT_MEMORY_FAILED)}, 2},
        {"call:NdisMRegisterInterruptEx",
         0,
         NDIS_STATUS_RESOURCES,
         {static_cast<ULONG>(EVENT_INTERRUPT_ASSIGN_FAILED), static_cast<ULONG>(EVENT_MEMORY_FAILED)}},
        // A version the firmware does not give reads as an old NVM image.
        {nullptr,
         device::fw::op::kGetVersion,
         STATUS_UNSUCCESSFUL,
         {static_cast<ULONG>(EVENT_NVM_OLDER_THAN_EXPECTED), static_cast<ULONG>(EVENT_START_FAILED)}},
        {nullptr, device::fw::op::kDriverVersion, STATUS_UNSUCCESSFUL, {static_cast<ULONG>(EVENT_START_FAILED)}},
    };
    // One preparation serves all rows, so every failed Initialize must also leave the adapter fit
    // to be initialised again by the next row.
    Prepare();
    for (const Case& c : cases) {
        SCOPED_TRACE(
            testing::Message() << (c.site != nullptr ? std::string(c.site) : device::faults::FirmwareOpcode(c.opcode))
                               << " #" << c.nth);
        // The step trace is emptied for each row, so the counts below start from zero. The event
        // log is not, which is why its length is remembered in eventsBefore.
        ClearSteps();
        const std::size_t eventsBefore = EventIds().size();
        if (c.site != nullptr)
            host.Machine().State<sim::FaultPlan>().FailNth(c.site, c.nth);
        else
            device::DeviceFaults::Of(host.Machine()).FailNext(device::faults::FirmwareOpcode(c.opcode), 1,
                                                              device::FaultAction::WithStatus(5));
        // The firmware rows are answered with error 5, yet STATUS_UNSUCCESSFUL is expected: the
        // device's own code does not reach NDIS. The interrupt row returns the status of the
        // refused call's kind, NDIS_STATUS_RESOURCES.
        EXPECT_EQ(adapter->Initialize(), c.status);
        EXPECT_FALSE(adapter->Initialized());
        // The one message of the failure, beside the bring-up's reports.
        std::vector<ULONG> events;
        // Starting at eventsBefore keeps out the messages of earlier rows. The two report ids are
        // skipped because how far the bring-up got before the failure differs from row to row.
        for (std::size_t i = eventsBefore; i < EventIds().size(); ++i)
            if (EventIds()[i] != 0x60040058u && EventIds()[i] != 0x60040040u) events.push_back(EventIds()[i]);
        EXPECT_EQ(events, c.events);
        EXPECT_TRUE(IsListEmpty(&g_driverGlobals.adapterList)) << "the adapter object is gone";
        // Exactly one: zero would mean that the unwinding left the queue maps allocated, two that
        // it ran twice over the same adapter.
        EXPECT_EQ(Count(Step::FreeQueueMaps), 1u) << "released once";
        EXPECT_EQ(Count(Step::StartRdma), 0u);
        // The expectations above do not stop the loop. An adapter that came up against expectation
        // is halted here, so that the next row does not initialise it a second time.
        if (adapter->Initialized()) adapter->Halt();
        // The host may have dropped the record after the failure or kept it with nothing
        // registered; both count as given back.
        const sim::AdapterRecord* record = host.Machine().State<sim::AdapterRecords>().Find(adapter->MiniportHandle());
        EXPECT_TRUE(record == nullptr || record->scatterGatherRegistrations == 0);
        // A fault that was armed but not reached would otherwise strike in a later row and be
        // blamed on the wrong site.
        host.Machine().State<sim::FaultPlan>().Clear(c.site != nullptr ? c.site : "");
        device::DeviceFaults::Of(host.Machine()).Clear(device::faults::FirmwareOpcode(c.opcode));
    }
    TakeDown();
}

// What a miniport leaves registered with NDIS for its adapter (here made on
// the adapter's handle behind the driver's back) is reported when a failed
// InitializeEx returns and at halt.
TEST_F(AdapterInitializationTest, WhatIsLeftRegisteredWithNdisIsReported) {
    Prepare();
    sim::Verifier& verifier = host.Machine().Verify();
    // The leftovers made below break this rule on purpose, so it is announced as expected before
    // the first of them exists.
    verifier.Expect(sim::Rule::Other);
    // Call and text must both match in full. The number is part of the text, so if two work items
    // were left, the search for "1 NDIS I/O work item still allocated" would find nothing.
    const auto reports = [&](const std::string& call, const std::string& text) {
        std::size_t n = 0;
        for (const sim::Violation& v : verifier.Violations()) n += v.call == call && v.detail == text ? 1 : 0;
        return n;
    };
    const NDIS_HANDLE handle = adapter->MiniportHandle();
    NDIS_HANDLE workItem = nullptr;
    NDIS_HANDLE timer = nullptr;
    NDIS_HANDLE dma = nullptr;
    // The three objects are made on an NDIS thread of the host, and their handles are kept outside
    // the lambda because they are given back at different points of the test.
    host.CallOnNdisThread("left behind", [&] {
        workItem = NdisAllocateIoWorkItem(handle);
        NDIS_TIMER_CHARACTERISTICS timerCharacteristics{};
        timerCharacteristics.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
        timerCharacteristics.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
        timerCharacteristics.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
        // The callback may be empty: the timer is not set here, its registration is all that
        // matters. The same holds for the scatter-gather handler below.
        timerCharacteristics.TimerFunction = [](PVOID, PVOID, PVOID, PVOID) {};
        ASSERT_EQ(NdisAllocateTimerObject(handle, &timerCharacteristics, &timer), NDIS_STATUS_SUCCESS);
        NDIS_SG_DMA_DESCRIPTION description{};
        description.Header.Type = NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION;
        description.Header.Revision = NDIS_SG_DMA_DESCRIPTION_REVISION_1;
        description.Header.Size = NDIS_SIZEOF_SG_DMA_DESCRIPTION_REVISION_1;
        description.MaximumPhysicalMapping = 4096;
        description.ProcessSGListHandler = [](PDEVICE_OBJECT, PVOID, PSCATTER_GATHER_LIST, PVOID) {};
        ASSERT_EQ(NdisMRegisterScatterGatherDma(handle, &description, &dma), NDIS_STATUS_SUCCESS);
    });
    // An ASSERT inside the lambda leaves only the lambda. The work item is therefore checked out
    // here, where a failure ends the test.
    ASSERT_NE(workItem, nullptr);
    // The driver's own scatter-gather registration is refused now: the
    // initialisation fails, and what is still registered is named.
    EXPECT_NE(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(reports("InitializeEx", "scatter-gather DMA still registered"), 1u);
    EXPECT_EQ(reports("InitializeEx", "1 NDIS I/O work item still allocated"), 1u);
    EXPECT_EQ(reports("InitializeEx", "1 NDIS timer object still allocated"), 1u);
    EXPECT_EQ(reports("InitializeEx", "the interrupt is still registered"), 0u) << "the driver gave it back";

    // At halt, of a clean initialisation.
    host.CallOnNdisThread("given back", [&] {
        // The DMA registration has to go, or the driver's own would be refused again. The work
        // item is kept on purpose, so that halt has exactly one thing to report.
        NdisMDeregisterScatterGatherDma(dma);
        NdisFreeTimerObject(timer);
    });
    // The reports of the failed initialisation are dropped, so the counts below speak of the halt
    // alone.
    verifier.Clear();
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    adapter->Halt();
    EXPECT_EQ(reports("HaltEx", "1 NDIS I/O work item still allocated"), 1u);
    // The clean initialisation registered scatter-gather DMA for the driver itself; no report here
    // means that halt deregistered it.
    EXPECT_EQ(reports("HaltEx", "scatter-gather DMA still registered"), 0u);
    host.CallOnNdisThread("given back", [&] { NdisFreeIoWorkItem(workItem); });
    verifier.Clear();
    TakeDown();
}

// Two failures follow each other on one prepared adapter, the first before the hardware is touched
// and the second at the address check. The second also shows that the first left nothing in the
// way.
TEST_F(AdapterInitializationTest, PlatformRefusalsAndAnUnusableAddressFailInitialisation) {
    Prepare();
    // FailNext refuses one call, so the Initialize further down gets past this registration and
    // reaches the address.
    host.Machine().State<sim::FaultPlan>().FailNext("call:NdisMRegisterScatterGatherDma");
    EXPECT_EQ(adapter->Initialize(), NDIS_STATUS_RESOURCES);
    // The cause is written first and the message of the returned status after it.
    EXPECT_EQ(EventIds(), (std::vector<ULONG>{static_cast<ULONG>(EVENT_SCATTER_GATHER_FAILED),
                                              static_cast<ULONG>(EVENT_MEMORY_FAILED)}));
    EXPECT_EQ(Count(Step::InitHardware), 0u);

    // The lowest bit of the first byte marks a group address: 0x01 & 1 is 1, so no adapter can own
    // it.
    SetPermanentAddress({{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}});  // multicast
    EXPECT_EQ(adapter->Initialize(), STATUS_UNSUCCESSFUL);
    const std::vector<ULONG> events = EventIds();
    // With fewer than two events the index size() - 2 would wrap. Only the last two are compared,
    // because the messages of the first failure are still in the log.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], static_cast<ULONG>(EVENT_INVALID_MAC_ADDRESS));
    EXPECT_EQ(events.back(), static_cast<ULONG>(EVENT_START_FAILED));
    TakeDown();
}

TEST_F(AdapterInitializationTest, RecoveryModeTakesTheLimitedPathWithoutAWatchdog) {
    Prepare();
    // The mode is set before Initialize, because the driver chooses between the full and the
    // limited path during the bring-up.
    Fw().Options().modeBits = 2;  // the firmware is in recovery mode
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    AdapterContextQel* object = Object();
    EXPECT_EQ(adapter->Record()->attributeOrder, (std::vector<std::uint8_t>{0x9E, 0x9F})) << "no offload, no hardware assist";
    EXPECT_EQ(EventIds(), (std::vector<ULONG>{static_cast<ULONG>(EVENT_FW_RECOVERY_MODE)}));
    EXPECT_EQ(Count(Step::InitControlQueues), 1u);
    // The control queues are set up by themselves here: their step appears in the trace while
    // InitHardware does not.
    EXPECT_EQ(Count(Step::InitHardware), 0u);
    // IsInitialized says more than IsArmed would: the timer was not even set up, so there is none
    // to cancel at halt.
    EXPECT_FALSE(object->m_watchdog.IsInitialized());
    EXPECT_TRUE(object->FirmwareRecoveryMode->IsRecoveryModeLatched());
    EXPECT_EQ(object->State->m_adapterState, static_cast<ULONG>(AdapterState::Running));
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES general;
    std::memcpy(&general, adapter->Record()->generalAttributes.data(), sizeof general);
    // A null pointer in this field tells NDIS that the adapter offers no receive side scaling.
    EXPECT_EQ(general.RecvScaleCapabilities, nullptr);
    // At the usual period of one second, five simulated seconds would bring five ticks; none may
    // appear.
    host.Machine().Sim().RunFor(5 * sim::kNsPerSec);
    EXPECT_EQ(Count(Step::LinkWatchdogTick), 0u);

    const std::size_t haltFrom = Steps().size();
    adapter->Halt();
    EXPECT_EQ(Count(Step::ResetHardware, haltFrom), 0u) << "the stop in recovery mode resets nothing";
    const std::vector<ULONG> events = EventIds();
    // The stop resets nothing but still writes its message, and writes it once.
    EXPECT_EQ(std::count(events.begin(), events.end(), static_cast<ULONG>(EVENT_DRIVER_STOPPED)), 1);
    TakeDown();
}

// The headers of the version-dependent records, by NDIS version.
TEST_F(AdapterInitializationTest, AttributeHeadersFollowTheNdisVersion) {
    // The rows stand on both sides of each change. For offload, 6.82 still gets revision 4 with
    // 177 bytes and 6.83 gets revision 6 with 216, while hardware assist stays at revision 3 with
    // 80 bytes from 6.30 on.
    struct Case {
        std::uint32_t version;
        UCHAR offloadRevision;
        USHORT offloadSize;
        UCHAR assistRevision;
        USHORT assistSize;
    } cases[] = {
        {Ndis(6, 20), 2, 144, 2, 48}, {Ndis(6, 30), 3, 156, 3, 80}, {Ndis(6, 50), 4, 177, 3, 80},
        {Ndis(6, 82), 4, 177, 3, 80}, {Ndis(6, 83), 6, 216, 3, 80}, {Ndis(6, 85), 6, 216, 3, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.version);
        EXPECT_EQ(Attributes::OffloadHeaderFor(c.version).revision, c.offloadRevision);
        EXPECT_EQ(Attributes::OffloadHeaderFor(c.version).size, c.offloadSize);
        EXPECT_EQ(Attributes::HardwareAssistHeaderFor(c.version).revision, c.assistRevision);
        EXPECT_EQ(Attributes::HardwareAssistHeaderFor(c.version).size, c.assistSize);
    }
    // The two sizes change at different versions: the receive filter grows once, from 56 to 84 at
    // 6.30, the switch record twice, from 32 to 116 at 6.30 and to 132 at 6.60.
    struct Caps {
        std::uint32_t version;
        USHORT filterSize;
        USHORT switchSize;
    } caps[] = {{Ndis(6, 20), 56, 32}, {Ndis(6, 30), 84, 116}, {Ndis(6, 50), 84, 116}, {Ndis(6, 60), 84, 132}};
    for (const Caps& c : caps) {
        EXPECT_EQ(Attributes::ReceiveFilterHeaderFor(c.version).size, c.filterSize);
        EXPECT_EQ(Attributes::NicSwitchHeaderFor(c.version).size, c.switchSize);
    }
    // An unknown version gets size 0, not the record of the nearest lower version, even though
    // 6.20 has one.
    EXPECT_EQ(Attributes::OffloadHeaderFor(Ndis(6, 25)).size, 0) << "a version the driver does not know";

    // What NDIS 6.20 is given, and accepts.
    Prepare(Ndis(6, 20));
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    const sim::AdapterRecord* record = adapter->Record();
    // The size is checked before a byte is read. An NDIS object header starts with one byte of
    // type and one of revision, so index 1 is the revision.
    ASSERT_GE(record->offloadHardware.size(), 4u);
    EXPECT_EQ(record->offloadHardware[1], 2) << "revision";
    EXPECT_EQ(record->offloadHardware.size(), 144u);
    EXPECT_EQ(record->hardwareAssist.size(), 48u);
    EXPECT_EQ(record->scatterGatherFlags, 0x1u);
    // The adapter of the lifecycle tests registers 0x141. The missing 0x100 is the
    // no-pause-on-suspend flag.
    EXPECT_EQ(record->attributeFlags, 0x41u);
    // Counts cannot be negative, so a sum of zero means that none of the three steps ran. NDK and
    // SR-IOV came to NDIS with 6.30.
    EXPECT_EQ(Count(Step::RegisterNdk) + Count(Step::ResetSriov) + Count(Step::ClearVfState), 0u);
    TakeDown();
}

TEST_F(AdapterInitializationTest, HaltAfterSurpriseRemovalLeavesTheDeviceAlone) {
    Prepare();
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS);
    // The device goes while the adapter is running, and NDIS still pauses and halts it afterwards.
    // Both must get through without hardware.
    adapter->SurpriseRemove();
    ASSERT_EQ(adapter->Pause(), NDIS_STATUS_SUCCESS);
    const std::size_t eventsBefore = EventIds().size();
    const std::size_t haltFrom = Steps().size();
    adapter->Halt();
    // These are the steps of a normal halt that would reach for the hardware, which no longer
    // answers.
    for (Step touching : {Step::StopHardware, Step::ResetHardware, Step::ReinitAfterReset, Step::DisableInterrupts,
                          Step::NotifyUnload, Step::ResetWakeOnHalt})
        EXPECT_EQ(Count(touching, haltFrom), 0u) << AdapterSubsystems::NameOf(touching);
    // The work towards NDIS is still owed: it must learn that the link is down and get back the
    // sends it handed over.
    EXPECT_EQ(Count(Step::IndicateLinkDown, haltFrom), 1u);
    EXPECT_EQ(Count(Step::CompletePendingSends, haltFrom), 1u);
    // The count was taken after the removal, which had already written the stopped message; halt
    // must not write it again.
    EXPECT_EQ(EventIds().size(), eventsBefore) << "no stopped message";
    TakeDown();
}

// Halt cancels the watchdog before the adapter goes: no tick afterwards.
TEST_F(AdapterInitializationTest, HaltCancelsTheWatchdog) {
    Prepare();
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    // The extra millisecond puts the end of the run clearly past the tick due at one second, and
    // well before the next.
    host.Machine().Sim().RunFor(sim::kNsPerSec + sim::kNsPerMs);
    ASSERT_EQ(Count(Step::LinkWatchdogTick), 1u);
    adapter->Halt();
    // Read after Halt returned, so a tick that ran during the halt is allowed and a later one is
    // not.
    const std::size_t ticks = Count(Step::LinkWatchdogTick);
    // Nothing is left to run: a watchdog still armed would fire into the
    // freed adapter every second.
    EXPECT_TRUE(host.Machine().Sim().RunUntilIdle(3 * sim::kNsPerSec)) << "a timer still armed after halt";
    EXPECT_EQ(Count(Step::LinkWatchdogTick), ticks) << "a tick after halt";
    TakeDown();
}

// The release of a halted adapter, in its order; what the release gives
// back to NDIS is really given back.
const std::vector<Step> kReleaseOrder = {
    Step::FreeLinkWorkItem,        Step::CloseConfiguration,     Step::FreeWakeUpPatterns,
    Step::DeregisterInterrupt,     Step::ReleaseRss,             Step::ReleaseQueuePairsOfMainVsi,
    Step::UninitializeVsiManagement, Step::FreeResetWorkItem,    Step::CleanupDcb,
    Step::CleanupInterrupt,        Step::CleanupTimestamps,      Step::UninitializeQueuePairs,
    Step::ResetSwitch,             Step::ReleaseHardware,        Step::DeregisterScatterGatherDma,
    Step::UnmapRegisters,          Step::FreeQueueMaps,
};

TEST_F(AdapterInitializationTest, ReleaseRunsEveryStepInItsOrderAndDeletesTheAdapterLast) {
    Prepare();
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    sim::ConfigurationHandles& handles = host.Machine().State<sim::ConfigurationHandles>();
    const std::size_t openBefore = handles.OpenCount();
    // This also keeps openBefore - 1 below from wrapping.
    ASSERT_GE(openBefore, 1u);
    adapter->Halt();
    const std::size_t releaseFrom = ReleaseFrom();
    // ReleaseFrom gives 0 when the trace has no marker; the comparison below would then run over
    // the whole trace.
    ASSERT_NE(releaseFrom, 0u);
    // StepsFrom runs to the end of the trace, so nothing may follow FreeQueueMaps either.
    EXPECT_EQ(StepsFrom(releaseFrom), kReleaseOrder);
    EXPECT_TRUE(IsListEmpty(&g_driverGlobals.adapterList));
    EXPECT_EQ(handles.OpenCount(), openBefore - 1) << "the configuration is closed";
    const sim::AdapterRecord* record = host.Machine().State<sim::AdapterRecords>().Find(adapter->MiniportHandle());
    EXPECT_TRUE(record == nullptr || record->scatterGatherRegistrations == 0) << "scatter-gather DMA deregistered";
    TakeDown();
}

// Deferred work that never leaves the run-down gate: halt gives up waiting
// after 300 s, completes, and keeps the adapter until the work has left.
TEST_F(AdapterInitializationTest, AStuckWorkItemTimesTheQuiesceOutAndHaltStillCompletes) {
    // The parked adapter keeps its work items past HaltEx, which NDIS sees.
    host.Machine().Verify().Expect(sim::Rule::Other);
    Prepare();
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    AdapterContextQel* object = Object();
    bool entered = false;
    // The gate is entered and not left, which is how a work item that hangs looks to the driver.
    // Halt has to wait for this user.
    host.CallOnNdisThread("work item", [&] { entered = object->m_runDownGate.Enter(RunDownGate::PurposeAdminQueue, 0); });
    ASSERT_TRUE(entered);
    sim::ConfigurationHandles& handles = host.Machine().State<sim::ConfigurationHandles>();
    const std::size_t openBefore = handles.OpenCount();
    const sim::VTime before = sim::Now();
    adapter->Halt();
    const std::size_t releaseFrom = ReleaseFrom();
    // The wait passes in simulated time. The bound is a lower one, since other steps of the halt
    // may add to the 300 s.
    EXPECT_GE(sim::Now() - before, 300 * sim::kNsPerSec);
    // The adapter leaves the driver's list although the object still exists; from here on it is
    // held as a parked adapter.
    EXPECT_TRUE(IsListEmpty(&g_driverGlobals.adapterList));
    ASSERT_NE(releaseFrom, 0u);
    EXPECT_EQ(StepsFrom(releaseFrom), (std::vector<Step>{Step::CloseConfiguration, Step::DeregisterInterrupt,
                                                         Step::DeregisterScatterGatherDma}))
        << "only what NDIS takes back goes at halt";
    EXPECT_FALSE(host.Machine().State<sim::InterruptConnections>().Connected(adapter->MiniportHandle()))
        << "the interrupt is deregistered at halt";
    EXPECT_EQ(handles.OpenCount(), openBefore - 1);
    const sim::AdapterRecord* record = host.Machine().State<sim::AdapterRecords>().Find(adapter->MiniportHandle());
    EXPECT_TRUE(record == nullptr || record->scatterGatherRegistrations == 0);
    EXPECT_EQ(Count(Step::FreeQueueMaps), 0u) << "nothing the work may touch is freed";
    EXPECT_EQ(Count(Step::FreeResetWorkItem), 0u);
    std::size_t workItemsLeft = 0;
    // The text is searched for in part, since the number of work items in it does not matter here;
    // one report covers them all.
    for (const sim::Violation& v : host.Machine().Verify().Violations())
        workItemsLeft += v.call == "HaltEx" && v.detail.find("NDIS I/O work item") != std::string::npos ? 1 : 0;
    EXPECT_EQ(workItemsLeft, 1u) << "the work items the parked adapter keeps are reported";
    host.Machine().Verify().Clear();
    const std::size_t parkedFrom = Steps().size();

    // The work ends (its object is still there); the next halt or
    // initialisation frees the adapter.
    host.CallOnNdisThread("work item", [&] {
        // Leave has to come first: it uses the object, and ReleaseParkedAdapters frees it once the
        // gate has no user. The object pointer must not be used after this call.
        object->m_runDownGate.Leave(RunDownGate::PurposeAdminQueue);
        AdapterContext::ReleaseParkedAdapters();
    });
    // All 17 steps are expected, including the three that already ran at halt, so closing the
    // configuration and deregistering the interrupt and the DMA must each stand a second call.
    EXPECT_EQ(StepsFrom(parkedFrom), kReleaseOrder) << "the rest of the release, in its order";
    TakeDown();
}

TEST_F(AdapterInitializationTest, TheWatchdogWorksOnlyWhileRunningAndAdmitted) {
    Prepare();
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    AdapterContextQel* object = Object();
    EXPECT_EQ(object->m_watchdog.PeriodMs(), 1000u);
    // Ticks fall due at 1, 2 and 3 seconds; the extra millisecond makes sure that the third has
    // run.
    host.Machine().Sim().RunFor(3 * sim::kNsPerSec + sim::kNsPerMs);
    EXPECT_EQ(Count(Step::LinkWatchdogTick), 3u) << "once a second while Running (and Paused)";
    EXPECT_EQ(Count(Step::DcbPeriodicWork), 3u);
    EXPECT_TRUE(object->mddReportPermit);

    // The state is written directly, with no real stop, so the timer goes on firing and it is the
    // state check that keeps the work from running.
    object->State->m_adapterState = AdapterState::Stopped;
    host.Machine().Sim().RunFor(2 * sim::kNsPerSec);
    EXPECT_EQ(Count(Step::LinkWatchdogTick), 3u) << "not Running: nothing";
    object->State->m_adapterState = AdapterState::Running;

    // A tick still inside (or any holder of purpose 1) makes the gate refuse.
    bool entered = false;
    // The test takes the place of a tick still at work. A purpose has one holder at a time, so the
    // real ticks that follow are turned away.
    host.CallOnNdisThread("tick", [&] { entered = object->m_runDownGate.Enter(RunDownGate::PurposeWatchdog, 0); });
    ASSERT_TRUE(entered);
    const ULONG users = object->m_runDownGate.UserCount();
    host.Machine().Sim().RunFor(2 * sim::kNsPerSec);
    EXPECT_EQ(Count(Step::LinkWatchdogTick), 3u) << "refused by the gate: nothing";
    // A refused Enter must take back what it counted. If it did not, each refused tick would leave
    // a user behind, and a later halt would wait for it.
    EXPECT_EQ(object->m_runDownGate.UserCount(), users) << "the gate's counts are unchanged";

    // A stop and a start between: the purpose still belongs to its holder.
    object->State->m_adapterState = AdapterState::Stopped;
    NTSTATUS started = STATUS_UNSUCCESSFUL;
    host.CallOnNdisThread("restart", [&] { started = object->StartAdapter(FALSE, 0); });
    EXPECT_EQ(started, STATUS_SUCCESS);
    bool second = true;
    // The flag starts as true, so the check below also fails if the lambda did not run.
    host.CallOnNdisThread("tick", [&] { second = object->m_runDownGate.Enter(RunDownGate::PurposeWatchdog, 0); });
    EXPECT_FALSE(second) << "the start kept the purpose mark of the work inside";
    // One Leave is enough: the second Enter was refused and holds nothing. From here on the ticks
    // are admitted again, and the next second brings the count from 3 to 4.
    host.CallOnNdisThread("tick", [&] { object->m_runDownGate.Leave(RunDownGate::PurposeWatchdog); });
    host.Machine().Sim().RunFor(sim::kNsPerSec);
    EXPECT_EQ(Count(Step::LinkWatchdogTick), 4u);
    TakeDown();
}

}  // namespace
