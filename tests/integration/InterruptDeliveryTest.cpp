// The adapter's interrupt end to end: registration against what the system
// granted (every planned message, fewer, one, or a line-based interrupt), a
// firmware link event that reaches the driver through the other-cause
// interrupt, its DPC and the admin-queue work item (the poll timer stopped),
// and the deregistration at halt.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "AdapterBench.h"
#include "DataCenterBridgingConfiguration.h"
#include "DeviceResourceContext.h"
#include "KorvuMessages.h"
#include "Products/InterruptQel.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/PhyCommands.h"
#include "ndis/InterruptConnections.h"
#include "ndis/MsixTableConfig.h"
#include "sim/FaultPlan.h"

namespace {

class InterruptDeliveryTest : public AdapterBench {
protected:
    explicit InterruptDeliveryTest(std::uint64_t seed = 1) : AdapterBench(Seeded(seed)) {}

    static host::HostOptions Seeded(std::uint64_t seed)
    {
        host::HostOptions options;
        options.simulation.seed = seed;
        return options;
    }

    sim::InterruptConnections& Connections() { return host.Machine().State<sim::InterruptConnections>(); }
    sim::InterruptConnections::Counts CountsOf(std::uint32_t message)
    {
        return Connections().CountsOf(adapter->MiniportHandle(), message);
    }
    ULONG PlannedMessages()
    {
        return static_cast<DeviceResourceContext*>(pnp->AddDeviceContext())->GetInterruptRanges().GetTotalMsixMessages();
    }
    std::size_t LinkEventsTraced()
    {
        std::size_t n = 0;
        for (const sim::TraceRecord& t : host.Records().Traces())
            if (t.text.find("link status event") != std::string::npos) ++n;
        return n;
    }

    device::fw::Firmware& Fw() { return *device::fw::Firmware::Find(host.Device()); }
    device::fw::PhyModel& Phy() { return *device::fw::FindPhyModel(Fw()); }

    // The link event of a drop of port 0's link (link-status events on)
    // reaches the driver's admin-queue dispatch through the interrupt of
    // `message`, and the driver asks for the next event.
    void ExpectLinkEventByInterrupt(std::uint32_t message)
    {
        AdapterContextQel* object = Object();
        // Only the interrupt can bring the event in.
        host.CallOnNdisThread("stop the poll timer", [&] { object->AdminQueue.StopPollTimer(); });
        device::fw::PortLink& port = Phy().Port(0);
        if (!port.up) Phy().Retrain(Fw(), 0);
        ASSERT_TRUE(host.Sim().RunUntil([&] { return port.up; }, 10 * sim::kNsPerSec));
        host.Sim().RunFor(50 * sim::kNsPerMs);
        port.eventsOn = true;
        port.eventMask = 0;
        const std::uint32_t posted = port.eventsPosted;
        const std::size_t traced = LinkEventsTraced();
        const sim::InterruptConnections::Counts was = CountsOf(message);
        Phy().DropLink(Fw(), 0);
        host.Sim().RunFor(50 * sim::kNsPerMs);
        const sim::InterruptConnections::Counts now = CountsOf(message);
        EXPECT_EQ(port.eventsPosted, posted + 1) << "the firmware posted the event";
        EXPECT_GT(now.claimed, was.claimed) << "message " << message;
        EXPECT_GT(now.dpcRuns, was.dpcRuns) << "message " << message;
        EXPECT_EQ(LinkEventsTraced(), traced + 1) << "the event reached Link once";
        EXPECT_TRUE(port.eventsOn) << "the driver asked for the next event";
    }
};

class SeededInterruptDeliveryTest : public InterruptDeliveryTest, public testing::WithParamInterface<std::uint64_t> {
protected:
    SeededInterruptDeliveryTest() : InterruptDeliveryTest(GetParam()) {}
};

TEST_P(SeededInterruptDeliveryTest, LinkEventsReachTheDriverByInterruptOverARestartAndAHalt) {
    Prepare();
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    AdapterContextQel* object = Object();
    EXPECT_TRUE(Connections().Connected(adapter->MiniportHandle()));
    EXPECT_EQ(object->m_interruptType, static_cast<ULONG>(NDIS_CONNECT_MESSAGE_BASED));
    EXPECT_EQ(object->m_interruptMessageCount, PlannedMessages());
    EXPECT_EQ(object->InterruptCtrl.m_numInterruptVectors, PlannedMessages());
    // "Ndis61MsixConfig" defaults to 1: with every planned message granted
    // the driver remaps table entries, through NDIS's table configuration.
    const AdaptiveModerationSettings& moderation = object->InterruptCtrl.m_adaptiveModeration;
    EXPECT_EQ(moderation.ndis61MsixConfig.currentValue, 1u);
    EXPECT_EQ(moderation.msixConfigEffective != FALSE, PlannedMessages() > 1);
    const sim::MsixTableConfig& table = host.Machine().State<sim::MsixTableConfig>();
    EXPECT_EQ(table.entries.count(adapter->MiniportHandle()) != 0, PlannedMessages() > 1);
    ExpectLinkEventByInterrupt(0);  // the other-cause message

    ASSERT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS);
    ExpectLinkEventByInterrupt(0);
    ASSERT_EQ(adapter->Pause(), NDIS_STATUS_SUCCESS);
    adapter->Halt();
    EXPECT_FALSE(Connections().Connected(pnp->MiniportHandle())) << "deregistered at halt";
    EXPECT_EQ(Connections().Registrations(pnp->MiniportHandle()), 0);
    TakeDown();
}

INSTANTIATE_TEST_SUITE_P(Seeds, SeededInterruptDeliveryTest, testing::Values(1u, 7u, 23u, 1009u));

// One granted message: the message ISR and DPC take the line path, the ISR
// masks the interrupt itself and the last DPC enables it again.
TEST_F(InterruptDeliveryTest, OneGrantedMessageServesEverythingThroughTheLinePath) {
    grantChoice.messages = 1;
    Prepare();
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    AdapterContextQel* object = Object();
    EXPECT_EQ(object->m_interruptType, static_cast<ULONG>(NDIS_CONNECT_MESSAGE_BASED));
    EXPECT_EQ(object->InterruptCtrl.m_numInterruptVectors, 1u);
    EXPECT_EQ(object->InterruptCtrl.m_enableEiam.currentValue, 0u) << "the ISR masks";
    EXPECT_EQ(object->InterruptCtrl.m_adaptiveModeration.ndis61MsixConfig.currentValue, 1u);
    EXPECT_FALSE(object->InterruptCtrl.m_adaptiveModeration.msixConfigEffective) << "off below the plan";
    EXPECT_EQ(host.Machine().State<sim::MsixTableConfig>().entries.count(adapter->MiniportHandle()), 0u);
    ExpectLinkEventByInterrupt(0);
    EXPECT_TRUE(object->InterruptCtrl.m_interruptEnabled) << "the DPC enabled the interrupt again";
    EXPECT_EQ(object->InterruptCtrl.m_pendingLineDpcs, 0);
    EXPECT_EQ(host.Device().Interrupts(0).LastControlWrite(0) & 0x3u, 0x3u) << "enabled with clear-pending";
    TakeDown();
}

TEST_F(InterruptDeliveryTest, ALineBasedGrantRunsTheLineIsrAndForcesOneRssQueue) {
    grantChoice.lineBased = true;
    Prepare();
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    AdapterContextQel* object = Object();
    EXPECT_EQ(object->m_interruptType, static_cast<ULONG>(NDIS_CONNECT_LINE_BASED));
    EXPECT_EQ(object->m_messageInfoTable, nullptr);
    EXPECT_EQ(object->InterruptCtrl.m_numInterruptVectors, 1u);
    EXPECT_EQ(object->RssConfiguration->GetRssQueueCount(), 1u);
    EXPECT_EQ(object->DcbConfiguration->GetQos(), 0u) << "QoS off below the plan";
    ExpectLinkEventByInterrupt(0);
    TakeDown();
}

// Fewer messages than planned: still message-based with several vectors, but
// without table-entry remapping, receive hashing instead of RSS and no QoS.
TEST_F(InterruptDeliveryTest, AGrantBelowThePlanRunsOnTheMessagesItGot) {
    grantChoice.messages = 3;
    Prepare();
    ASSERT_GT(PlannedMessages(), 3u);
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    AdapterContextQel* object = Object();
    EXPECT_EQ(object->m_interruptMessageCount, 3u);
    EXPECT_EQ(object->InterruptCtrl.m_numInterruptVectors, 3u);
    EXPECT_FALSE(object->InterruptCtrl.m_adaptiveModeration.msixConfigEffective);
    EXPECT_NE(object->RssConfiguration->GetReceiveScalingMode(), 2u);
    EXPECT_EQ(object->DcbConfiguration->GetQos(), 0u);
    ExpectLinkEventByInterrupt(0);
    TakeDown();
}

TEST_F(InterruptDeliveryTest, ARefusedRegistrationIsLoggedAndFailsInitialisation) {
    Prepare();
    host.Machine().State<sim::FaultPlan>().FailNext("call:NdisMRegisterInterruptEx");
    EXPECT_EQ(adapter->Initialize(), NDIS_STATUS_RESOURCES);
    const std::vector<ULONG> events = EventIds();
    EXPECT_NE(std::find(events.begin(), events.end(), 0xE0040007u), events.end());
    EXPECT_FALSE(Connections().Connected(pnp->MiniportHandle()));
    EXPECT_EQ(Connections().Registrations(pnp->MiniportHandle()), 0);
    // The next attempt registers and runs.
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    ExpectLinkEventByInterrupt(0);
    TakeDown();
}

// A device reset started elsewhere reaches the adapter as cause bit 20.
TEST_F(InterruptDeliveryTest, ADeviceResetIsSignalledThroughTheOtherCauseInterrupt) {
    Prepare();
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    AdapterContextQel* object = Object();
    const sim::InterruptConnections::Counts was = CountsOf(0);
    host.Device().Interrupts(0).RaiseOtherCause(1u << 20);
    host.Sim().RunFor(10 * sim::kNsPerMs);
    EXPECT_GT(CountsOf(0).dpcRuns, was.dpcRuns);
    EXPECT_TRUE(object->ResetAdapter->IsHardwareResetSeen());
    TakeDown();
}

}  // namespace
