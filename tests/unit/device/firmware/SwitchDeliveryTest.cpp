// The switch's data path with the rules the hardware layer programs: frames
// a port takes from the wire reach the delivery logs of their VSIs, a VSI's
// send loops back or leaves on the port, drops and frames reaching no one
// are counted with the rule that dropped them, and the firmware's LLDP
// filter control with its answers and faults.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <vector>

#include "HardwareLayer/qel_common.h"
#include "HardwareLayer/qel_switch_rules.h"
#include "device/firmware/SwitchDelivery.h"
#include "device/wire/Endpoint.h"
#include "device/wire/FrameBuilder.h"
#include "tests/unit/HardwareLayer/SwitchBench.h"
#include "tests/unit/device/lan/RxRing.h"

namespace hwtest {
namespace {

using device::fw::SwitchDelivery;
using device::wire::FrameSpec;

device::wire::MacAddress Address(std::uint8_t first, std::uint16_t low)
{
    device::wire::MacAddress mac{};
    MacAddress(mac.data(), first, low);
    return mac;
}

std::vector<std::uint8_t> To(const device::wire::MacAddress& mac, std::uint16_t etherType = 0x0800)
{
    FrameSpec spec;
    spec.destination = mac;
    spec.etherType = etherType;
    return device::wire::BuildFrame(spec);
}

class SwitchDeliveryTest : public SwitchBench {
protected:
    // Source pruning and loopback, as the VSI objects give them.
    void Prepare(qel_vsi_ctx& ctx) override
    {
        qel_put_le16(&ctx.properties[QEL_VSI_PROP_VALID_SECTIONS], QEL_VSI_VALID_SWITCH);
        ctx.properties[QEL_VSI_PROP_SW_FLAGS] = QEL_VSI_SW_FLAG_SRC_PRUNE | QEL_VSI_SW_FLAG_ALLOW_LB;
        ctx.properties[QEL_VSI_PROP_SW_FLAGS2] = QEL_VSI_SW_FLAG2_LAN_ENA;
    }
    void SetUp() override
    {
        SwitchBench::SetUp();
        delivery = device::fw::FindSwitchDelivery(Fw());
        ASSERT_NE(delivery, nullptr) << "the firmware builds its data path";
        endpoint.ConnectTo(dev->Port(0));
    }
    int Walk(int (*fn)(qel_hw*, qel_list_head*), std::initializer_list<qel_fltr_info> filters)
    {
        FilterList l;
        for (const qel_fltr_info& f : filters) l.Add(f);
        return Run([&] { return fn(&Hw(), &l.head); });
    }
    std::map<std::uint16_t, std::size_t> LogSizes()
    {
        std::map<std::uint16_t, std::size_t> sizes;
        for (std::uint16_t vsi : {101, 103, 105})
            if (!delivery->Log(vsi).empty()) sizes[vsi] = delivery->Log(vsi).size();
        return sizes;
    }

    SwitchDelivery* delivery = nullptr;
    device::wire::Endpoint endpoint;
};

TEST_F(SwitchDeliveryTest, FramesFromTheWireReachTheLogsOfTheirVsis)
{
    ASSERT_EQ(Walk(qel_add_mac_filters, {Mac(1, 0x02, 1), Mac(3, 0x02, 3), Mac(3, 0x01, 7), Mac(5, 0x01, 7)}), 0);
    qel_fltr_info drop{};
    drop.lookup_type = QEL_SW_LKUP_ETHERTYPE;
    drop.action = QEL_DROP_PACKET;
    drop.direction = QEL_FLTR_RX;
    drop.source_kind = QEL_SRC_ID_LPORT;
    drop.vsi_handle = 1;
    qel_put_le16(drop.match, 0x8808);
    ASSERT_EQ(Walk(qel_add_ethertype_filters, {drop}), 0);

    endpoint.Send(To(Address(0x02, 1)));
    endpoint.Send(To(Address(0x02, 3)));
    endpoint.Send(To(Address(0x01, 7)));              // both members
    endpoint.Send(To(Address(0x02, 9)));              // no one's
    endpoint.Send(To(Address(0x02, 1), 0x8808));      // dropped by the rule
    endpoint.Send(std::vector<std::uint8_t>(10, 0));  // too short for a header
    EXPECT_EQ(LogSizes(), (std::map<std::uint16_t, std::size_t>{{101, 1}, {103, 2}, {105, 1}}));
    EXPECT_EQ(delivery->Log(101).front().frame, To(Address(0x02, 1)));
    EXPECT_EQ(delivery->Log(101).front().source.kind, device::fw::SwitchFrameSource::Kind::Port);
    EXPECT_EQ(delivery->Counters(103).frames, 2u);
    EXPECT_EQ(delivery->Counters(103).logged, 2u);
    EXPECT_EQ(delivery->Counters(103).queued, 0u) << "no queue of the VSI is enabled";
    const auto& traffic = delivery->Traffic();
    EXPECT_EQ(traffic.fromWire, 6u);
    EXPECT_EQ(traffic.reachedNone, 1u);
    EXPECT_EQ(traffic.dropped, 1u);
    EXPECT_EQ(traffic.malformed, 1u);
    const device::fw::ForwardDecision& dropped = delivery->Decisions().at(4);
    ASSERT_TRUE(dropped.result.dropRule.has_value());
    EXPECT_EQ(model->Rule(*dropped.result.dropRule)->header[12], 0x88) << "the EtherType rule dropped it";
    EXPECT_TRUE(endpoint.Received().empty()) << "nothing from the wire goes back out";
}

TEST_F(SwitchDeliveryTest, AVsiSendLoopsBackOrLeavesOnThePort)
{
    ASSERT_EQ(Walk(qel_add_mac_filters, {Mac(3, 0x02, 3), Mac(5, 0x01, 7)}), 0);
    delivery->SendFromVsi(101, To(Address(0x02, 3)));  // a local address: looped back only
    delivery->SendFromVsi(101, To(Address(0x02, 9)));  // outside
    delivery->SendFromVsi(101, To(Address(0x01, 7)));  // multicast: a member and the wire
    delivery->SendFromVsi(999, To(Address(0x02, 9)));  // no such VSI
    EXPECT_EQ(LogSizes(), (std::map<std::uint16_t, std::size_t>{{103, 1}, {105, 1}}));
    EXPECT_EQ(delivery->Log(103).front().source.kind, device::fw::SwitchFrameSource::Kind::Vsi);
    EXPECT_EQ(delivery->Log(103).front().source.id, 101u);
    ASSERT_EQ(endpoint.Received().size(), 2u);
    EXPECT_EQ(endpoint.Received()[0], To(Address(0x02, 9)));
    EXPECT_EQ(endpoint.Received()[1], To(Address(0x01, 7)));
    EXPECT_EQ(delivery->Traffic().toWire, 2u);
    EXPECT_EQ(delivery->Traffic().malformed, 1u);

    // Looped back to itself, the port takes what it sends: the frame enters
    // the switch again from the wire.
    dev->Port(0).ConnectToItself();
    delivery->SendFromVsi(101, To(Address(0x01, 7)));
    EXPECT_EQ(delivery->Log(105).size(), 3u) << "once looped back by the switch, once from the wire";
    EXPECT_EQ(delivery->Log(105).back().source.kind, device::fw::SwitchFrameSource::Kind::Port);
}

// VSI 103's queues are 16-19: once queue 16 is enabled with a ring, its
// frames go into the ring with the VSI's tag handling instead of the log; a
// queue rule's queue is used when it takes frames, else the log keeps the
// frame with the queue it was meant for.
TEST_F(SwitchDeliveryTest, AVsiWhoseQueueTakesFramesGetsThemInItsRing)
{
    auto properties = [&](std::uint8_t vlanFlags) {
        qel_vsi_ctx ctx{};
        qel_put_le16(&ctx.properties[QEL_VSI_PROP_VALID_SECTIONS], QEL_VSI_VALID_RXQ_MAP | QEL_VSI_VALID_VLAN);
        ctx.properties[QEL_VSI_PROP_VLAN_FLAGS] = vlanFlags;
        qel_put_le16(&ctx.properties[QEL_VSI_PROP_QUEUE_MAP], 16);
        qel_put_le16(&ctx.properties[QEL_VSI_PROP_QUEUE_MAP + 2], 4);
        return Run([&] { return qel_update_vsi(&Hw(), 3, &ctx); });
    };
    ASSERT_EQ(properties(0x03), 0);  // transmit all, receive: strip and report
    ASSERT_EQ(Walk(qel_add_mac_filters, {Mac(3, 0x02, 3)}), 0);
    qel_fltr_list_entry steered{};
    steered.fltr = Mac(3, 0x02, 4);
    steered.fltr.direction = QEL_FLTR_TX;
    steered.fltr.action = QEL_FWD_TO_Q;
    steered.fltr.forward_id = 18;
    ASSERT_EQ(Run([&] { return qel_add_filter_rule(&Hw(), QEL_SW_LKUP_MAC, 0, &steered); }), 0);
    FrameSpec spec;
    spec.destination = Address(0x02, 3);
    spec.tag = 0x2007;  // priority 1, VLAN 7
    const std::vector<std::uint8_t> tagged = device::wire::BuildFrame(spec);

    endpoint.Send(tagged);
    ASSERT_EQ(delivery->Log(103).size(), 1u) << "no queue takes frames yet";
    EXPECT_EQ(delivery->Log(103).back().queue, 16u);

    device::test::RxRing ring(machine, dev->Function(0), 16, 8, 2048);
    ring.Enable(sim, dev->RxQueues(0), 2);
    endpoint.Send(tagged);
    EXPECT_EQ(delivery->Log(103).size(), 1u);
    EXPECT_EQ(delivery->Counters(103).queued, 1u);
    EXPECT_EQ(dev->RxEngine(0).Counters(16).frames, 1u);
    EXPECT_EQ(ring.WriteBack(0).vlanTag, 0x2007) << "stripped and reported";
    EXPECT_EQ(ring.WriteBack(0).packetLength, tagged.size() - 4);

    ASSERT_EQ(properties(0x1B), 0);  // receive: leave the tag in the frame
    endpoint.Send(tagged);
    EXPECT_EQ(ring.WriteBack(1).packetLength, tagged.size());
    EXPECT_EQ(ring.Buffer(1, tagged.size()), tagged);
    endpoint.Send(tagged);
    EXPECT_EQ(delivery->Counters(103).noDescriptor, 1u) << "two posted, both used";
    EXPECT_EQ(delivery->Log(103).size(), 1u) << "a frame the queue dropped is not logged";

    spec.destination = Address(0x02, 4);
    endpoint.Send(device::wire::BuildFrame(spec));
    ASSERT_EQ(delivery->Log(103).size(), 2u) << "queue 18 takes no frames";
    EXPECT_EQ(delivery->Log(103).back().queue, 18u);
    EXPECT_EQ(delivery->Counters(103).frames, 5u);
}

TEST_F(SwitchDeliveryTest, TheLldpFilterHandsLldpFramesFromTheWireToItsVsi)
{
    const std::vector<std::uint8_t> lldp = To({0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E}, 0x88CC);
    endpoint.Send(lldp);
    EXPECT_TRUE(LogSizes().empty());
    // The hardware layer reports a refused command as an admin-queue error;
    // the firmware's answer stays in the queue's last status.
    struct Step {
        const char* name;
        std::uint16_t vsi;
        bool add;
        int result;
        std::uint32_t lastStatus;
    };
    const Step steps[] = {
        {"add", 103, true, 0, 0},
        {"add again: exists", 103, true, QEL_ERR_AQ_ERROR, 13},
        {"remove one the VSI lacks: no entry", 105, false, QEL_ERR_AQ_ERROR, 2},
        {"a VSI the function lacks: invalid", 200, true, QEL_ERR_AQ_ERROR, 14},
        {"add for another", 105, true, 0, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(Run([&] { return qel_aq_lldp_filter_ctrl(&Hw(), s.vsi, s.add); }), s.result);
        if (s.result != 0) {
            EXPECT_EQ(Hw().adminq.sq_last_status, s.lastStatus);
        }
    }
    endpoint.Send(lldp);
    endpoint.Send(To({0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E}, 0x0800));  // not LLDP
    EXPECT_EQ(LogSizes(), (std::map<std::uint16_t, std::size_t>{{103, 1}, {105, 1}}));
    delivery->SendFromVsi(101, lldp);
    EXPECT_EQ(delivery->Log(103).size(), 1u) << "the filter serves frames from the wire only";

    EXPECT_EQ(Run([&] { return qel_aq_lldp_filter_ctrl(&Hw(), 103, false); }), 0);
    EXPECT_EQ(model->LldpFilters().size(), 1u);
    model->FunctionReset(0);
    EXPECT_TRUE(model->LldpFilters().empty()) << "a reset forgets the filters";
}

// The answers the VSI filters meet on demand: a rule command refused (the
// hardware layer's admin-queue error), a removal answered "no entry" (its
// -15), and an LLDP filter control failing with the admin queue's last
// status 14.
TEST_F(SwitchDeliveryTest, RuleAndLldpFilterCommandsAnswerWhatTheFaultsAsk)
{
    using device::FaultAction;
    struct Case {
        const char* name;
        std::uint16_t opcode;
        std::uint16_t answer;
        int (*fn)(qel_hw*, qel_list_head*);
        int result;
    };
    const Case cases[] = {
        {"add: refused", 0x02A0, 13, qel_add_mac_filters, QEL_ERR_AQ_ERROR},
        {"remove: no entry", 0x02A2, 2, qel_remove_mac_filters, QEL_ERR_DOES_NOT_EXIST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.opcode == 0x02A2) {
            ASSERT_EQ(Walk(qel_add_mac_filters, {Mac(1, 0x02, 1)}), 0);
        }
        Faults().FailNext(device::faults::FirmwareOpcode(c.opcode), 1, FaultAction::WithStatus(c.answer));
        EXPECT_EQ(Walk(c.fn, {Mac(1, 0x02, 1)}), c.result);
        EXPECT_EQ(Faults().Failures(device::faults::FirmwareOpcode(c.opcode)), 1u);
    }
    // A rule removed twice is not found the second time.
    ASSERT_EQ(Walk(qel_add_mac_filters, {Mac(3, 0x02, 3)}), 0);
    EXPECT_EQ(Walk(qel_remove_mac_filters, {Mac(3, 0x02, 3)}), 0);
    EXPECT_EQ(Walk(qel_remove_mac_filters, {Mac(3, 0x02, 3)}), QEL_ERR_DOES_NOT_EXIST);

    Faults().FailNext(device::faults::FirmwareOpcode(0x0A0A), 1, FaultAction::WithStatus(14));
    EXPECT_NE(Run([&] { return qel_aq_lldp_filter_ctrl(&Hw(), 103, true); }), 0);
    EXPECT_EQ(Hw().adminq.sq_last_status, 14u);
    EXPECT_TRUE(model->LldpFilters().empty()) << "the failed command did nothing";
}

}  // namespace
}  // namespace hwtest
