// The main VSI through the adapter's life: InitializeEx adds it to the
// firmware model's switch with its queue map and class map and its start
// sequence starts the queues, Restart and Pause leave them running (only
// the data path pauses), and halt takes it out of the device with the
// function reset of its stop and gives its pairs back after that reset - with
// no failed check, no verifier finding and no pool left behind; a restart
// after a function reset adds its transmit queues again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "AdapterBench.h"
#include "AdapterStateMachine.h"
#include "QueuePairMgmt.h"
#include "SwitchMgmt.h"
#include "TxQ.h"
#include "HardwareLayer/qel_common.h"
#include "HardwareLayer/qel_hw.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "ReceiveData.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/QueueCommands.h"
#include "sim/Sinks.h"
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

    // Halt: the stop resets the function (its control queues shut, its
    // queues and VSI gone from the device with the reset); the release then
    // gives the main VSI's pairs back, once, before VSI management and the
    // queue-pair manager go. The transmit disable of each pair meets the
    // control queue the reset shut and counts as done.
    device::fw::Firmware& fw = *device::fw::Firmware::Find(host.Device());
    std::size_t disables = 0;
    fw.OnCommand(
        [&](const device::fw::CommandRecord& r) { disables += r.opcode == device::fw::op::kDisableTxQueues ? 1 : 0; });
    ClearSteps();
    const std::size_t haltTraces = host.Records().Traces().size();
    adapter->Halt();
    fw.OnCommand(nullptr);
    const std::vector<Step> steps = Steps();
    const auto at = [&](Step step) {
        EXPECT_EQ(std::count(steps.begin(), steps.end(), step), 1) << AdapterSubsystems::NameOf(step);
        return std::find(steps.begin(), steps.end(), step) - steps.begin();
    };
    EXPECT_LT(at(Step::StopHardware), at(Step::ResetHardware));
    EXPECT_LT(at(Step::ResetHardware), at(Step::ReleaseQueuePairsOfMainVsi)) << "the pairs go after the reset";
    EXPECT_LT(at(Step::ReleaseQueuePairsOfMainVsi), at(Step::UninitializeVsiManagement));
    EXPECT_LT(at(Step::UninitializeVsiManagement), at(Step::UninitializeQueuePairs));
    unsigned givenBack = 0;
    unsigned stillLent = 99;
    std::size_t refusedDisables = 0;
    const std::vector<sim::TraceRecord>& traces = host.Records().Traces();
    for (std::size_t i = haltTraces; i < traces.size(); ++i) {
        unsigned n = 0, vsiIndex = 0, lent = 0;
        const std::size_t from = traces[i].text.find("queue pairs: ");
        if (from != std::string::npos &&
            std::sscanf(traces[i].text.c_str() + from, "queue pairs: %u given back by VSI %u, %u still lent", &n,
                        &vsiIndex, &lent) == 3) {
            EXPECT_EQ(vsiIndex, 0u);
            givenBack += n;
            stillLent = lent;
        }
        refusedDisables += traces[i].text.find("not disabled in the firmware") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(givenBack, 4u) << "every pair given back, and only once";
    EXPECT_EQ(stillLent, 0u) << "none left with the queue-pair manager";
    EXPECT_EQ(disables, 0u) << "no disable reaches the device after its reset";
    EXPECT_EQ(refusedDisables, 0u);
    EXPECT_TRUE(Switch().Vsis().empty()) << "the reset took the main VSI";

    TakeDown();
}

// With VM queues on, InitializeEx updates the main VSI in the switch and
// makes it the default receive VSI of its port, with the default switch
// active.
TEST_F(MainVsiLifecycleTest, WithVmQueuesOnTheMainVsiIsUpdatedAndBecomesTheDefaultReceiveVsi)
{
    std::size_t updates[2] = {0, 0};
    for (const std::uint32_t vmq : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "vmq " << vmq);
        keywords = {{"VMQSupported", vmq}, {"*VMQ", vmq}, {"*RssOrVmqPreference", vmq}};
        Prepare();
        ClearSteps();
        device::fw::Firmware& fw = *device::fw::Firmware::Find(host.Device());
        fw.OnCommand([&](const device::fw::CommandRecord& r) { updates[vmq] += r.opcode == device::fw::op::kUpdateVsi ? 1 : 0; });
        ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
        fw.OnCommand(nullptr);
        EXPECT_EQ(Count(LifecycleStep::ActivateSwitch), vmq);
        EXPECT_EQ(Object()->SwitchMgmt->IsSwitchActive(0), vmq != 0 ? TRUE : FALSE);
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

// A function reset takes the transmit queues and their scheduler nodes out
// of the device: the restart after it adds every queue again and each keeps
// the node the firmware answered this time.
TEST_F(MainVsiLifecycleTest, TheRestartAfterAFunctionResetAddsTheTransmitQueuesAgain)
{
    keywords = {{"*RSS", 1}, {"*NumRssQueues", 4}, {"*MaxRssProcessors", 4}, {"*VMQ", 0}};
    Prepare();
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    device::fw::Firmware& fw = *device::fw::Firmware::Find(host.Device());
    device::fw::QueueModel& queues = *device::fw::FindQueueModel(fw);
    AdapterContextQel* object = Object();
    const auto expectInTheDevice = [&](const char* when) {
        SCOPED_TRACE(when);
        ASSERT_EQ(queues.TxQueueCount(), 4u);
        for (ULONG q = 0; q < 4; ++q) {
            const TxQ* tx = object->QueuePairMgmt->GetTxQueue(q);
            const device::fw::TxQueueRecord* record = queues.TxQueue(static_cast<std::uint16_t>(tx->m_hwQueueIndex));
            ASSERT_NE(record, nullptr) << "queue " << q;
            EXPECT_EQ(tx->m_schedulerNodeId, record->teid) << "queue " << q;
        }
    };
    expectInTheDevice("after InitializeEx");
    for (int restart = 1; restart <= 2; ++restart) {
        SCOPED_TRACE(testing::Message() << "restart " << restart);
        NTSTATUS status = STATUS_PENDING;
        host.CallOnNdisThread("restart after a reset", [&] {
            object->State->m_adapterState = AdapterState::Resetting;
            status = object->StartAdapter(TRUE, 0);
        });
        ASSERT_EQ(status, STATUS_SUCCESS);
        expectInTheDevice("after the restart");
    }
    TakeDown();
}

}  // namespace
