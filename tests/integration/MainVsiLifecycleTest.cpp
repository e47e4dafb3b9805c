// The main VSI through the adapter's life: InitializeEx adds it to the
// firmware model's switch with its queue map and class map and its start
// sequence starts the queues, Restart and Pause leave them running (only
// the data path pauses), and halt frees it - with no failed check, no
// verifier finding and no pool left behind.
#include <gtest/gtest.h>

#include "AdapterBench.h"
#include "HardwareLayer/qel_common.h"
#include "HardwareLayer/qel_hw.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "ReceiveData.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/SwitchCommands.h"

namespace {

class MainVsiLifecycleTest : public AdapterBench {
protected:
    device::fw::SwitchModel& Switch()
    {
        return *device::fw::FindSwitchModel(*device::fw::Firmware::Find(host.Device()));
    }
    VirtualStationInterfaceData* MainVsi() { return Object()->VsiMgmt->GetVsiByIndex(0); }
};

TEST_F(MainVsiLifecycleTest, InitializeRestartPauseAndHaltWithTheMainVsiInTheSwitch)
{
    keywords = {{"*RSS", 1}, {"*NumRssQueues", 4}, {"*MaxRssProcessors", 4}, {"*VMQ", 0}};
    Prepare();
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    VirtualStationInterfaceData* vsi = MainVsi();
    ASSERT_NE(vsi, nullptr);
    ASSERT_EQ(Switch().Vsis().size(), 1u);
    const device::fw::SwitchVsi* inSwitch = Switch().Vsi(vsi->GetHwNumber());
    ASSERT_NE(inSwitch, nullptr) << "the main VSI under its hardware number";
    EXPECT_EQ(inSwitch->type, 2) << "a PF VSI";
    // A contiguous queue map from the first pair, four pairs, class 0 with
    // 2^2 queues at offset 0, the PF's lookup table.
    EXPECT_EQ(qel_get_le16(&inSwitch->properties[30]), 0);
    EXPECT_EQ(qel_get_le16(&inSwitch->properties[32]), 4);
    EXPECT_EQ(qel_get_le16(&inSwitch->properties[62]), 2 << 11);
    EXPECT_EQ(inSwitch->properties[78], 2);
    EXPECT_EQ(vsi->GetQueues()->GetNumQueuePairs(), 4);

    // Pause stops the VSI's receive queues; restart starts them again.
    const auto expectReceiving = [&](const char* when, ULONG expected) {
        SCOPED_TRACE(when);
        EXPECT_EQ(Object()->VsiMgmt->GetVsiState(0), VsiState::QueuesStarted);
        ULONG running = 0;
        for (ReceiveData* rx = vsi->GetQueues()->GetFirstRxQueue(); rx != nullptr;
             rx = vsi->GetQueues()->GetNextRxQueue(rx))
            running += rx->m_queueState == QueueStateRunning ? 1 : 0;
        EXPECT_EQ(running, expected);
    };
    expectReceiving("after InitializeEx", 4);
    ASSERT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS);
    expectReceiving("after Restart", 4);
    ASSERT_EQ(adapter->Pause(), NDIS_STATUS_SUCCESS);
    expectReceiving("after Pause", 0);
    ASSERT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS);
    expectReceiving("after the second Restart", 4);
    ASSERT_EQ(adapter->Pause(), NDIS_STATUS_SUCCESS);

    TakeDown();
    EXPECT_TRUE(Switch().Vsis().empty()) << "halt frees the main VSI";
}

// With VM queues on, InitializeEx updates the main VSI in the switch and
// makes it the default receive VSI of its port; the switch activation has no
// owner yet and says so.
TEST_F(MainVsiLifecycleTest, WithVmQueuesOnTheMainVsiIsUpdatedAndBecomesTheDefaultReceiveVsi)
{
    std::size_t updates[2] = {0, 0};
    for (const std::uint32_t vmq : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "vmq " << vmq);
        keywords = {{"VMQSupported", vmq}, {"*VMQ", vmq}, {"*RssOrVmqPreference", vmq}};
        Prepare();
        ClearSteps();
        const std::size_t standIns = StandIns("SwitchMgmt::ActivateSwitch");
        device::fw::Firmware& fw = *device::fw::Firmware::Find(host.Device());
        fw.OnCommand([&](const device::fw::CommandRecord& r) { updates[vmq] += r.opcode == device::fw::op::kUpdateVsi ? 1 : 0; });
        ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
        fw.OnCommand(nullptr);
        EXPECT_EQ(StandIns("SwitchMgmt::ActivateSwitch") - standIns, vmq);
        EXPECT_EQ(Count(LifecycleStep::UpdateMainVsi), vmq);
        EXPECT_EQ(Count(LifecycleStep::SetDefaultVsiSwitching), vmq);
        const qel_port_info& port = *Object()->m_hw.port_info;
        const std::uint16_t number = MainVsi()->GetHwNumber();
        if (vmq != 0) {
            EXPECT_EQ(port.default_rx_vsi, number);
            const device::fw::SwitchRule* rule = Switch().Rule(port.default_rx_rule_id);
            ASSERT_NE(rule, nullptr) << "the default rule in the switch";
            EXPECT_EQ(rule->type, 0u) << "a receive rule";
            EXPECT_EQ(rule->source, port.logical_port);
        } else {
            EXPECT_NE(port.default_rx_vsi, number);
        }
        TakeDown();
    }
    EXPECT_EQ(updates[1], updates[0] + 1) << "one more update of the main VSI in the switch";
}

}  // namespace
