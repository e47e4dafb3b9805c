// Shutdown, InitializeEx on a device whose resources were never filtered,
// and the adapter's PCI location, through the simulated host with the
// subsystems the driver does not have yet stood in for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AdapterBench.h"
#include "AdapterStateMachine.h"
#include "Interrupt/SystemProcessorInfo.h"
#include "Message.h"
#include "KorvuMessages.h"
#include "Products/AdapterContextQel.h"
#include "host/AdapterDriver.h"
#include "host/EventLogDecoder.h"
#include "host/NdisHost.h"
#include "host/PnpManager.h"
#include "ndis/AdapterRecords.h"
#include "sim/Sinks.h"

namespace {

using Step = LifecycleStep;

class AdapterShutdownTest : public AdapterBench {
protected:
    AdapterShutdownTest() : AdapterBench(DeviceAt(0x12, 0x05)) {}

    static host::HostOptions DeviceAt(std::uint8_t bus, std::uint8_t slot)
    {
        host::HostOptions options;
        options.devices[0].bus = bus;
        options.devices[0].slot = slot;
        return options;
    }
};

TEST_F(AdapterShutdownTest, ShutdownPowersDownAndStopsWithoutFlushingSends) {
    ExpectFailedChecks();  // the driver reports this order of calls or this device as a failed check
    Prepare();
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    const std::size_t from = Steps().size();
    const std::size_t eventsBefore = EventIds().size();
    adapter->Shutdown();
    const std::vector<Step> expected = {
        Step::SetLowPower,      Step::ClearNetDirectClassifications, Step::RestoreFwLldpOnStop,
        Step::IndicateLinkDown, Step::StopHardware,                  Step::DisableInterrupts,
        Step::ResetHardware,    Step::ReinitAfterReset,
    };  // RdmaAdapterRemoved only with NDK enabled
    EXPECT_EQ(StepsFrom(from), expected);
    AdapterContextQel* object = Object();
    EXPECT_EQ(object->State->m_ndisState, NdisState::ShutDown);
    EXPECT_EQ(object->State->m_adapterState, AdapterState::Stopped);
    const std::vector<ULONG> events = EventIds();
    ASSERT_EQ(events.size(), eventsBefore + 1);
    EXPECT_EQ(events.back(), static_cast<ULONG>(EVENT_DRIVER_STOPPED));
    TakeDown();
}

// After a surprise removal the device is gone: shutdown still records the
// low-power request but its stop touches no hardware and logs no stop.
TEST_F(AdapterShutdownTest, ShutdownAfterSurpriseRemovalLeavesTheDeviceAlone) {
    ExpectFailedChecks();  // the driver reports this order of calls or this device as a failed check
    Prepare();
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS);
    adapter->SurpriseRemove();
    ASSERT_EQ(adapter->Pause(), NDIS_STATUS_SUCCESS);
    const std::size_t from = Steps().size();
    const std::size_t eventsBefore = EventIds().size();
    adapter->Shutdown();
    const std::vector<Step> expected = {
        Step::SetLowPower,      Step::ClearNetDirectClassifications, Step::RestoreFwLldpOnStop,
        Step::IndicateLinkDown, Step::CompletePendingSends,
    };
    EXPECT_EQ(StepsFrom(from), expected);
    EXPECT_EQ(Object()->State->m_adapterState, AdapterState::Removed);
    EXPECT_EQ(EventIds().size(), eventsBefore);
    TakeDown();
}

// Without resource filtering the device has no interrupt plan: InitializeEx
// fails before any adapter exists and logs nothing. Disabled until the
// device resource context starts out with no filter outcome (it starts out
// as if filtering had succeeded).
TEST_F(AdapterShutdownTest, InitializeFailsWhenResourceFilteringNeverRan) {
    Prepare(Ndis(6, 85), false);
    const std::size_t eventsBefore = EventIds().size();
    EXPECT_EQ(adapter->Initialize(), static_cast<NDIS_STATUS>(STATUS_UNSUCCESSFUL));
    EXPECT_FALSE(adapter->Initialized());
    EXPECT_TRUE(Steps().empty()) << "no adapter was created";
    EXPECT_EQ(EventIds().size(), eventsBefore);
    EXPECT_EQ(host.Machine().State<sim::AdapterRecords>().Find(adapter->MiniportHandle()), nullptr);
    TakeDown();
}

// The adapter's messages name its place on the bus: a name cut short for
// the event log ends in "... [bus,device,function]" of the function.
TEST_F(AdapterShutdownTest, MessagesCarryTheFunctionsPciLocation) {
    Prepare();
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    const Message* message = Object()->Message;
    const std::u16string suffix(reinterpret_cast<const char16_t*>(message->GetNameSuffix()),
                                message->GetNameSuffixLength());
    EXPECT_EQ(suffix, u"... [18,5,0]");
    const SystemPciLocation& location = Object()->GetSystemProcessorInfo()->PciLocation();
    EXPECT_EQ(location.busNumber, 0x12u);
    EXPECT_EQ(location.deviceNumber, 5u);
    EXPECT_EQ(location.functionNumber, 0u);
    EXPECT_EQ(location.uiNumber, 5u);
    // The name NDIS gave the adapter was read from its configuration.
    ASSERT_FALSE(host.Records().EventLog().empty());
    const host::DecodedEvent started = host::EventLogDecoder::Decode(host.Records().EventLog().back());
    ASSERT_FALSE(started.packet.strings.empty());
    EXPECT_EQ(started.packet.strings[0], "Korvu Ethernet Adapter");
    TakeDown();
}

}  // namespace
