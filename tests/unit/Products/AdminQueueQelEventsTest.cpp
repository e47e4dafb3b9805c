// Firmware events through the admin-queue owner: the poll timer's deferred
// events and the work item's order, health codes to messages, the firmware
// API version outcomes, the mailbox run's cap with its software interrupt,
// malformed events, the port-congestion field and the health-event switch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AdminQueueFixture.h"
#include "DriverGlobals.h"
#include "HardwareLayer/qel_mbx.h"
#include "Products/InterruptQel.h"
#include "RunDownGate.h"
#include "VirtualStationInterfaceManagement.h"

namespace {

using device::fw::Event;
using device::fw::QueueKind;

// Message ids as the event log knows them (health code in the low 16 bits).
constexpr ULONG kModuleUnsupported = 0xE0040101;
constexpr ULONG kModuleTypeUnsupported = 0xE0040102;
constexpr ULONG kModuleNotQualified = 0xE0040103;
constexpr ULONG kModuleNoCommunication = 0xE0040104;

class AdminQueueEventsTest : public AdminQueueFixture {
protected:
    // Queues up with health events on, as the bring-up leaves them.
    void Up(bool pollTimer = false)
    {
        Build();
        Aq().SetPollTimerWanted(pollTimer ? TRUE : FALSE);
        ASSERT_EQ(Init(TRUE), STATUS_SUCCESS);
        OnThread([&] { Aq().EnableHealthEvents(); });
        ASSERT_EQ(fw->State(0).healthSources, 5);
        SetAdapterState(AdapterState::Running);
    }

    std::vector<ULONG> NewEventIds()
    {
        std::vector<ULONG> ids = EventIds();
        return std::vector<ULONG>(ids.begin() + static_cast<long>(m_logged), ids.end());
    }
    void MarkLog() { m_logged = EventIds().size(); }

    // One run of the poll timer at DISPATCH_LEVEL.
    void TimerRun()
    {
        AtDispatch([&] { AdminQueueQel::PollTimer(adapter, nullptr); }, "poll-timer");
    }

    // One run of the work item as the other-cause interrupt starts it:
    // counted and admitted by the run-down gate.
    void WorkItemRun()
    {
        OnThread([&] {
            EXPECT_TRUE(adapter->m_adminQueueWorkCount.Increment());
            EXPECT_TRUE(adapter->m_runDownGate.Enter(RunDownGate::PurposeAdminQueue, 0));
            AdminQueueQel::WorkItem(adapter, Aq().GetWorkItem());
        }, "admin-work-item");
        EXPECT_EQ(adapter->m_adminQueueWorkCount.Value(), 0);
        // The run left the gate: the next one is admitted.
        OnThread([&] {
            EXPECT_TRUE(adapter->m_runDownGate.Enter(RunDownGate::PurposeAdminQueue, 0));
            adapter->m_runDownGate.Leave(RunDownGate::PurposeAdminQueue);
        });
    }

    std::size_t m_logged = 0;
};

TEST_F(AdminQueueEventsTest, OneDeferredEventIsDispatchedAloneAndTheRingIsLeftForLater)
{
    Up();
    ASSERT_TRUE(fw->RaiseHealthStatus(0, {0x0101}));
    TimerRun();
    EXPECT_EQ(Aq().DeferredEventCount(), 1u);
    ASSERT_TRUE(fw->RaiseHealthStatus(0, {0x0102}));  // on the ring, not deferred
    const std::uint16_t nextToClean = Hw().adminq.rq.next_to_clean;
    MarkLog();
    WorkItemRun();
    EXPECT_EQ(NewEventIds(), (std::vector<ULONG>{kModuleUnsupported}));
    EXPECT_EQ(Aq().DeferredEventCount(), 0u);
    EXPECT_EQ(Hw().adminq.rq.next_to_clean, nextToClean) << "the receive queue was read";
    // The next run takes the one on the ring.
    WorkItemRun();
    EXPECT_EQ(NewEventIds(), (std::vector<ULONG>{kModuleUnsupported, kModuleTypeUnsupported}));
}

TEST_F(AdminQueueEventsTest, ThreeDeferredEventsGoOldestFirstThenTheRingIsDrained)
{
    Up();
    for (USHORT code : {0x0101, 0x0102, 0x0103}) ASSERT_TRUE(fw->RaiseHealthStatus(0, {code}));
    TimerRun();
    EXPECT_EQ(Aq().DeferredEventCount(), 3u);
    ASSERT_TRUE(fw->RaiseHealthStatus(0, {0x0104}));
    MarkLog();
    WorkItemRun();
    EXPECT_EQ(NewEventIds(), (std::vector<ULONG>{kModuleUnsupported, kModuleTypeUnsupported, kModuleNotQualified,
                                                 kModuleNoCommunication}));
    EXPECT_EQ(Aq().DeferredEventCount(), 0u);
}

TEST_F(AdminQueueEventsTest, ThePollTimerDefersEventsButHandlesFirmwareLogDataAtOnce)
{
    Up(true);
    ASSERT_TRUE(Aq().IsPollTimerArmed());
    NTSTATUS started = STATUS_UNSUCCESSFUL;
    OnThread([&] { started = Aq().StartFwLogging(); });
    ASSERT_EQ(started, STATUS_SUCCESS);
    adapter->m_hwOs.trace_enabled = 1;
    Event log;
    log.opcode = 0xFF33;
    log.data.assign(64, 0x11);
    ASSERT_TRUE(fw->PostEvent(0, QueueKind::Admin, log));
    ASSERT_TRUE(fw->RaiseHealthStatus(0, {0x0101}));
    MarkLog();
    sim.RunFor(250 * sim::kNsPerMs);  // one period of the timer
    EXPECT_EQ(Aq().DeferredEventCount(), 1u) << "only the health event waits";
    EXPECT_TRUE(NewEventIds().empty()) << "nothing but log data is dispatched at DISPATCH_LEVEL";
    EXPECT_FALSE(TracesWith("11 11 11 11").empty()) << "the log data is written into the trace";
    // Interrupts take over at start: the timer is cancelled.
    OnThread([&] { Aq().StopPollTimer(); });
    EXPECT_FALSE(Aq().IsPollTimerArmed());
    WorkItemRun();
    EXPECT_EQ(NewEventIds(), (std::vector<ULONG>{kModuleUnsupported}));
}

TEST_F(AdminQueueEventsTest, ShutdownBeforeStartCancelsTheTimerAndFreesDeferredEvents)
{
    Up(true);
    for (USHORT code : {0x0101, 0x0102}) ASSERT_TRUE(fw->RaiseHealthStatus(0, {code}));
    sim.RunFor(250 * sim::kNsPerMs);
    ASSERT_EQ(Aq().DeferredEventCount(), 2u);
    OnThread([&] { Aq().Shutdown(); });
    EXPECT_FALSE(Aq().IsPollTimerArmed());
    EXPECT_EQ(Aq().DeferredEventCount(), 0u);
    // No timer run after the teardown touches the queues or the list.
    sim.RunFor(sim::kNsPerSec);
}

// A link component whose work item never queues: it stands for an
// interrupt that arrives during the run while a quiesce begins.
class InterruptingLink : public Link {
public:
    InterruptingLink(AdapterContextQel* adapter, sim::Simulation& s, sim::Machine& m)
        : Link(adapter, nullptr), m_adapter(adapter), m_sim(s), m_machine(m)
    {
    }
    BOOLEAN QueueLinkWorkItem() override
    {
        m_adapter->m_adminQueueWorkCount.Increment();
        quiesce = m_sim.Spawn(m_machine, sim::ContextKind::Thread, "quiesce", [this] {
            m_adapter->m_runDownGate.AcquireExclusive(RunDownGate::kWaitForever, FALSE);
        });
        return TRUE;
    }
    sim::Context* quiesce = nullptr;

private:
    AdapterContextQel* m_adapter;
    sim::Simulation& m_sim;
    sim::Machine& m_machine;
};

TEST_F(AdminQueueEventsTest, AWorkItemRefusedByTheGateLeavesTheCountAtZero)
{
    Up();
    InterruptingLink link(adapter, sim, machine);
    SlotSwap<Link> swap(adapter->Link, &link);
    Event status;
    status.opcode = 0x0607;
    ASSERT_TRUE(fw->PostEvent(0, QueueKind::Admin, status));
    OnThread([&] {
        EXPECT_TRUE(adapter->m_adminQueueWorkCount.Increment());
        EXPECT_TRUE(adapter->m_runDownGate.Enter(RunDownGate::PurposeAdminQueue, 0));
        AdminQueueQel::WorkItem(adapter, Aq().GetWorkItem());
    });
    ASSERT_NE(link.quiesce, nullptr);
    ASSERT_TRUE(Finishes(link.quiesce));
    EXPECT_EQ(adapter->m_adminQueueWorkCount.Value(), 0) << "no interrupt would queue the item again";
    OnThread([&] { adapter->m_runDownGate.ReleaseExclusive(); });
}

struct HealthCase {
    USHORT code;
    ULONG message;  // 0: only traced
};

const HealthCase kHealthCases[] = {
    {0x0101, 0xE0040101}, {0x0102, 0xE0040102}, {0x0103, 0xE0040103}, {0x0104, 0xE0040104},
    {0x0105, 0xE0040105}, {0x0106, 0xE0040106}, {0x0107, 0x60040107}, {0x0108, 0xE0040108},
    {0x010C, 0xE004010C}, {0x010D, 0xE004010D}, {0x010F, 0x6004010F}, {0x0110, 0xE0040110},
    {0x0111, 0x60040111}, {0x0112, 0xE0040112}, {0x0113, 0xE0040113}, {0x0114, 0xE0040114},
    {0x0115, 0xE0040115}, {0x0116, 0xE0040116}, {0x0117, 0xE0040117}, {0x0500, 0x60040500},
    {0x0501, 0xE0040501}, {0x0502, 0xE0040502}, {0x0503, 0xE0040503}, {0x0504, 0xE0040504},
    {0x0505, 0xE0040505}, {0x0506, 0xE0040506}, {0x0509, 0xE0040509}, {0x0109, 0},
    {0x010A, 0},          {0x010B, 0},          {0x010E, 0},          {0x0507, 0},
    {0x0508, 0},          {0x0000, 0},          {0x0118, 0},          {0xFFFF, 0},
};

TEST_F(AdminQueueEventsTest, HealthCodesRaiseTheirMessages)
{
    Up();
    for (const HealthCase& c : kHealthCases) {
        SCOPED_TRACE(c.code);
        // Only the first record is read.
        ASSERT_TRUE(fw->RaiseHealthStatus(0, {c.code, 0x0101}));
        MarkLog();
        WorkItemRun();
        if (c.message != 0) {
            EXPECT_EQ(NewEventIds(), (std::vector<ULONG>{c.message}));
        } else {
            EXPECT_TRUE(NewEventIds().empty());
        }
    }
}

TEST_F(AdminQueueEventsTest, HealthEventsComeOnlyWhileEnabled)
{
    Up();
    OnThread([&] { Aq().DisableHealthEvents(); });
    EXPECT_EQ(fw->State(0).healthSources, 0);
    EXPECT_FALSE(fw->RaiseHealthStatus(0, {0x0101}));
}

TEST_F(AdminQueueEventsTest, AHealthEventTooShortOrLongerThanItsSlotRaisesNothing)
{
    Up();
    // A good event first, so that the buffer holds a code a short event
    // would find stale.
    ASSERT_TRUE(fw->RaiseHealthStatus(0, {0x0102}));
    WorkItemRun();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
        int claimed;  // -1: what was delivered
    };
    const Case cases[] = {
        {"empty", {}, -1},
        {"one byte", {0x01}, -1},
        {"beyond the slot", {0x01, 0x01}, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Event ev;
        ev.opcode = 0xFF22;
        ev.data = c.data;
        if (c.claimed >= 0) ev.claimedLength = static_cast<std::uint16_t>(c.claimed);
        ASSERT_TRUE(fw->PostEvent(0, QueueKind::Admin, ev));
        MarkLog();
        WorkItemRun();
        EXPECT_TRUE(NewEventIds().empty());
    }
    EXPECT_EQ(TracesWith("carries no health code").size(), 2u);
    // The queue goes on afterwards.
    ASSERT_TRUE(fw->RaiseHealthStatus(0, {0x0101}));
    MarkLog();
    WorkItemRun();
    EXPECT_EQ(NewEventIds(), (std::vector<ULONG>{kModuleUnsupported}));
}

TEST_F(AdminQueueEventsTest, AReceiveHeadBeyondTheRingEndsTheRunWithoutDispatching)
{
    Up();
    Faults().FailNth(device::fw::ReceiveHeadFault(QueueKind::Admin), 2);
    for (USHORT code : {0x0101, 0x0102, 0x0103}) fw->RaiseHealthStatus(0, {code});
    MarkLog();
    WorkItemRun();
    // The second delivery moved the head off the ring: where the events end
    // is unknown, so no slot (armed or not) is taken for an event, and the
    // run ends at once instead of spinning.
    EXPECT_TRUE(NewEventIds().empty());
    WorkItemRun();
    EXPECT_TRUE(NewEventIds().empty());
    EXPECT_EQ(Hw().adminq.rq.next_to_clean, 0);
}

TEST_F(AdminQueueEventsTest, OtherEventsAreHandedOnOrDropped)
{
    Up();
    Event other;
    other.opcode = 0x0F99;
    ASSERT_TRUE(fw->PostEvent(0, QueueKind::Admin, other));
    ASSERT_TRUE(fw->RaiseLldpMibChange(0, std::vector<std::uint8_t>(40, 0x22)));
    MarkLog();
    WorkItemRun();
    EXPECT_EQ(TracesWith("admin event 0x0F99 not handled").size(), 1u);
    EXPECT_EQ(TracesWith("LLDP MIB change (40 bytes, from event 1) dropped").size(), 1u);
    EXPECT_TRUE(NewEventIds().empty());
}

struct ApiCase {
    UCHAR major;
    UCHAR minor;
    ULONG message;  // 0: none
    NTSTATUS status;
};

const ApiCase kApiCases[] = {
    {0, 9, 0x60040046, STATUS_SUCCESS},   {1, 0, 0x60040046, STATUS_SUCCESS},
    {1, 3, 0x60040046, STATUS_SUCCESS},   {1, 4, 0, STATUS_SUCCESS},
    {1, 7, 0, STATUS_SUCCESS},            {1, 8, 0xA0040045, STATUS_SUCCESS},
    {1, 200, 0xA0040045, STATUS_SUCCESS}, {2, 0, 0xE0040044, STATUS_UNSUCCESSFUL},
    {5, 1, 0xE0040044, STATUS_UNSUCCESSFUL},
};

TEST_F(AdminQueueEventsTest, FirmwareApiVersionOutcomes)
{
    Build();
    ASSERT_EQ(Init(FALSE), STATUS_SUCCESS);
    for (const ApiCase& c : kApiCases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        Hw().api_version.major = c.major;
        Hw().api_version.minor = c.minor;
        MarkLog();
        NTSTATUS status = STATUS_PENDING;
        OnThread([&] { status = Aq().CheckFwApiVersion(); });
        EXPECT_EQ(status, c.status);
        if (c.message != 0) {
            EXPECT_EQ(NewEventIds(), (std::vector<ULONG>{c.message}));
        } else {
            EXPECT_TRUE(NewEventIds().empty());
        }
    }
}

// Records the software interrupts the mailbox run raises (the framework's
// interrupt: the product's owns its table of virtual operations in the driver
// image, which has no type information for a test to derive from).
class RecordingInterrupt : public Interrupt {
public:
    explicit RecordingInterrupt(AdapterContext* adapter) : Interrupt(adapter) {}
    void TriggerSoftwareInterrupt(ULONG vectorIndex, BOOLEAN takeVectorLock, BOOLEAN reenable) override
    {
        calls.push_back({vectorIndex, takeVectorLock, reenable});
    }
    struct Call {
        ULONG vector;
        BOOLEAN lock;
        BOOLEAN reenable;
    };
    std::vector<Call> calls;
};

TEST_F(AdminQueueEventsTest, AMailboxRunTakesAtMostTheRingSizePlusOneThenRaisesTheSoftwareInterrupt)
{
    Up();
    ASSERT_EQ(Hw().mailboxq.rq_entries, 1023);
    RecordingInterrupt interrupt(adapter);
    SlotSwap<Interrupt> swap(adapter->Interrupt, &interrupt);
    // VFs keep the ring full: more messages than one run may take.
    for (int i = 0; i < 1100; ++i) {
        ASSERT_TRUE(fw->SendVfMessage(0, static_cast<std::uint16_t>(i % 4), 7, std::vector<std::uint8_t>(8, 1)));
    }
    OnThread([&] { Aq().ProcessMailboxQueue(TRUE); });
    EXPECT_EQ(TracesWith("mailbox run took 1024 messages").size(), 1u);
    ASSERT_EQ(interrupt.calls.size(), 1u);
    EXPECT_EQ(interrupt.calls[0].vector, 0u);
    EXPECT_EQ(interrupt.calls[0].lock, TRUE);
    EXPECT_EQ(interrupt.calls[0].reenable, FALSE);
    // The rest fits one run: no interrupt.
    OnThread([&] { Aq().ProcessMailboxQueue(TRUE); });
    EXPECT_EQ(TracesWith("mailbox run took 76 messages, 0 pending").size(), 1u);
    EXPECT_EQ(interrupt.calls.size(), 1u);
    EXPECT_EQ(TracesWith("VF mailbox: message 7 of VF").size(), 1100u) << "each reached the handler";
}

TEST_F(AdminQueueEventsTest, AMailboxRunWithoutLoopTakesOneMessage)
{
    Up();
    RecordingInterrupt interrupt(adapter);
    SlotSwap<Interrupt> swap(adapter->Interrupt, &interrupt);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(fw->SendVfMessage(0, 1, 9, {}));
    OnThread([&] { Aq().ProcessMailboxQueue(FALSE); });
    EXPECT_EQ(TracesWith("mailbox run took 1 messages, 2 pending").size(), 1u);
    EXPECT_EQ(interrupt.calls.size(), 1u);
}

// Keeps the malicious-VF bitmap and records the floods reported (the
// framework's VSI management, whose virtual operations are inline).
class RecordingVsiManagement : public VirtualStationInterfaceManagement {
public:
    explicit RecordingVsiManagement(AdapterContext* adapter) : VirtualStationInterfaceManagement(adapter) {}
    PULONG GetMaliciousVfBitmap() override { return bitmap; }
    USHORT GetMaliciousVfBitmapSize() override { return 256; }
    void ReportMailboxFlood(ULONG vfId) override { reported.push_back(vfId); }
    ULONG bitmap[8] = {};
    std::vector<ULONG> reported;
};

TEST_F(AdminQueueEventsTest, AVfFloodingTheMailboxIsReportedOnceAndItsMessagesStillHandled)
{
    Up();
    constexpr std::uint16_t kVfs = 16;
    Hw().func_caps.num_vfs = kVfs;
    int ret = -999;
    OnThread([&] { ret = qel_mbx_init_snapshot(&Hw(), kVfs); });
    ASSERT_EQ(ret, 0);
    RecordingVsiManagement vsi(adapter);
    SlotSwap<VirtualStationInterfaceManagement> swap(adapter->VsiMgmt, &vsi);
    // One VF fills the ring past the default watermark of 63; another sends
    // a few.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(fw->SendVfMessage(0, 12, 7, std::vector<std::uint8_t>(8, 1)));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(fw->SendVfMessage(0, 3, 7, std::vector<std::uint8_t>(8, 1)));
    OnThread([&] { Aq().ProcessMailboxQueue(TRUE); });
    EXPECT_EQ(vsi.reported, std::vector<ULONG>{12});
    EXPECT_EQ(vsi.bitmap[0], 1ul << 12);
    EXPECT_EQ(TracesWith("has no VSI: message 7 dropped").size(), 103u) << "each reached the handler";
    // Marked once: a second flood in a later run is not reported again.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(fw->SendVfMessage(0, 12, 7, std::vector<std::uint8_t>(8, 1)));
    OnThread([&] { Aq().ProcessMailboxQueue(TRUE); });
    EXPECT_EQ(vsi.reported, std::vector<ULONG>{12});
    OnThread([&] { qel_mbx_deinit_snapshot(&Hw()); });
}

TEST_F(AdminQueueEventsTest, AFewMessagesBelowTheWatermarkReportNoVf)
{
    Up();
    Hw().func_caps.num_vfs = 16;
    int ret = -999;
    OnThread([&] { ret = qel_mbx_init_snapshot(&Hw(), 16); });
    ASSERT_EQ(ret, 0);
    RecordingVsiManagement vsi(adapter);
    SlotSwap<VirtualStationInterfaceManagement> swap(adapter->VsiMgmt, &vsi);
    for (int i = 0; i < 62; ++i) ASSERT_TRUE(fw->SendVfMessage(0, 5, 7, {}));
    OnThread([&] { Aq().ProcessMailboxQueue(TRUE); });
    EXPECT_TRUE(vsi.reported.empty());
    EXPECT_EQ(vsi.bitmap[0], 0ul);
    OnThread([&] { qel_mbx_deinit_snapshot(&Hw()); });
}

struct CongestionCase {
    ULONG validPorts;  // the capabilities' port mask
    UCHAR port;
    std::uint32_t cleared;
};

const CongestionCase kCongestionCases[] = {
    {0xF, 2, 0x00FF0000},   // 4 ports: 8 bits at bit 16
    {0xF, 0, 0x000000FF},
    {0xFF, 6, 0x0F000000},  // 8 ports: 4 bits at bit 24
    {0xFF, 7, 0xF0000000},
};

TEST_F(AdminQueueEventsTest, CongestionResponseTwoClearsThePortsField)
{
    SetKeyword("RxCongestionResponse", 2);
    Build();
    ASSERT_EQ(Init(TRUE), STATUS_SUCCESS);
    qel_port_info port{};
    port.hw = &Hw();
    Hw().port_info = &port;
    for (const CongestionCase& c : kCongestionCases) {
        SCOPED_TRACE(c.port);
        fw->Shared().portCongestion = 0xFFFFFFFF;
        Hw().dev_caps.common_cap.valid_functions = c.validPorts;
        port.logical_port = c.port;
        OnThread([&] { (void)Aq().ConfigureMac(); });
        EXPECT_EQ(fw->Shared().portCongestion, ~c.cleared);
    }
    Hw().port_info = nullptr;
}

TEST_F(AdminQueueEventsTest, TheCongestionFieldIsChangedOnlyUnderTheDeviceMutex)
{
    SetKeyword("RxCongestionResponse", 2);
    Build();
    ASSERT_EQ(Init(TRUE), STATUS_SUCCESS);
    qel_port_info port{};
    port.hw = &Hw();
    port.logical_port = 1;
    Hw().port_info = &port;
    Hw().dev_caps.common_cap.valid_functions = 0x3;
    fw->Shared().portCongestion = 0xFFFFFFFF;
    // Another function's bring-up holds the mutex a while.
    bool held = false;
    std::uint32_t seenWhileHeld = 0;
    sim::Context* other = Start([&] {
        KeWaitForSingleObject(&g_driverGlobals.deviceHardwareMutex, Executive, KernelMode, FALSE, NULL);
        held = true;
        NdisMSleep(50000);
        seenWhileHeld = fw->Shared().portCongestion;
        KeReleaseMutex(&g_driverGlobals.deviceHardwareMutex, FALSE);
    }, "other-function");
    ASSERT_TRUE(sim.RunUntil([&] { return held; }, sim::kNsPerSec));
    sim::Context* mine = Start([&] { (void)Aq().ConfigureMac(); }, "this-function");
    ASSERT_TRUE(Finishes(other));
    ASSERT_TRUE(Finishes(mine));
    EXPECT_EQ(seenWhileHeld, 0xFFFFFFFFu) << "changed while another function held the mutex";
    EXPECT_EQ(fw->Shared().portCongestion, 0xFFFF00FFu);
    Hw().port_info = nullptr;
}

TEST_F(AdminQueueEventsTest, MacConfigurationAndCapabilityFailuresAreCounted)
{
    ExpectFailedChecks();
    Build();
    BOOLEAN failed = FALSE;
    // Before Init: a failed check.
    OnThread([&] { failed = Aq().ConfigureMac(); });
    EXPECT_TRUE(failed);
    ASSERT_EQ(Init(TRUE), STATUS_SUCCESS);
    Faults().FailNext(device::faults::FirmwareOpcode(0x0603), 1);
    OnThread([&] { failed = Aq().ConfigureMac(); });
    EXPECT_TRUE(failed);
    EXPECT_EQ(Aq().GetErrorCount(), 1u);
    EXPECT_LT(Aq().GetLastError(), 0);  // the hardware-layer code is kept
    Faults().FailFrom(device::faults::FirmwareOpcode(0x000A), 1);
    BOOLEAN refreshed = TRUE;
    OnThread([&] { refreshed = Aq().RefreshCapabilities(); });
    EXPECT_FALSE(refreshed);
    EXPECT_EQ(Aq().GetErrorCount(), 2u);
}

}  // namespace
