// Frames through the firmware model's switch, with the rules programmed by
// the hardware layer's own rule functions: MAC, MAC and VLAN, VLAN pruning,
// promiscuous and default rules, VSI lists, drop and queue actions, transmit
// loopback against the wire, and frames too short for their header.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <set>
#include <vector>

#include "HardwareLayer/qel_common.h"
#include "HardwareLayer/qel_switch.h"
#include "HardwareLayer/qel_switch_adv.h"
#include "HardwareLayer/qel_switch_rules.h"
#include "device/firmware/SwitchCommands.h"
#include "device/firmware/SwitchForwarding.h"
#include "tests/unit/HardwareLayer/PipelineFixture.h"
#include "tests/unit/HardwareLayer/SwitchBench.h"

namespace hwtest {
namespace {

using device::fw::ForwardFrame;
using device::fw::SwitchForwardResult;
using device::fw::SwitchFrameSource;
using Vsis = std::set<std::uint16_t>;

// Lies outside the 12-bit id range, so that 0 stays free for a tag that carries VLAN 0. FrameTo
// writes tag bytes for 0 and none for -1, and the VLAN 0 cases need both forms.
constexpr std::int32_t kUntagged = -1;

// Network order for the frame bytes: 0x88CC becomes 88 CC. The filters and rule elements in these
// tests are filled with qel_put_le16 instead, so the two must not be swapped.
void PutBe16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}

// A frame to first:11:22:33:low, from a source of its own, tagged when vlan
// is not kUntagged, with the EtherType given, padded to 60 bytes.
std::vector<std::uint8_t> FrameTo(std::uint8_t first, std::uint16_t low, std::int32_t vlan = kUntagged,
                                  std::uint16_t etherType = 0x0800, std::uint16_t tpid = 0x8100)
{
    // The length is fixed at 60 before a tag is placed. A tag therefore uses up four of the zero
    // bytes and a tagged frame is no longer than an untagged one.
    std::vector<std::uint8_t> f(60, 0);
    MacAddress(f.data(), first, low);
    const std::uint8_t src[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    std::copy(src, src + 6, f.begin() + 6);
    std::size_t at = 12;
    if (vlan != kUntagged) {
        PutBe16(&f[at], tpid);
        // With priority bits set, a tagged case also checks that matching looks at the id alone:
        // VLAN 10 goes out as 0xE00A and must still meet a rule for 10. The id has to stay below
        // 4096 or it would run into the priority.
        PutBe16(&f[at + 2], std::uint16_t(0xE000 | vlan));  // priority 7 above the id
        at += 4;
    }
    // Offset 12 without a tag and 16 behind one, so the EtherType is the last field of the header
    // in both forms.
    PutBe16(&f[at], etherType);
    return f;
}

std::vector<std::uint8_t> Broadcast(std::int32_t vlan = kUntagged)
{
    // FrameTo sets just the first byte and the last two from its arguments and keeps 11:22:33
    // between them, which is why the whole address is overwritten below.
    std::vector<std::uint8_t> f = FrameTo(0xFF, 0xFFFF, vlan);
    std::fill(f.begin(), f.begin() + 6, 0xFF);
    return f;
}

// Rules and VSI updates name a VSI by its driver handle, while frames and results use its device
// number, the handle plus 100. AddMac(3, ...) is thus checked against 103, and Tx(103, ...) sends
// from handle 3. A test programs rules through Walk or Run, then passes frames in through Rx and
// Tx and compares the set of VSIs reached, the wire and the drop flag.
class SwitchForwardingTest : public SwitchBench {
protected:
    // The switch flags the VSI objects give their VSIs: source pruning,
    // loopback allowed.
    void Prepare(qel_vsi_ctx& ctx) override
    {
        Properties(ctx, QEL_VSI_SW_FLAG_SRC_PRUNE | QEL_VSI_SW_FLAG_ALLOW_LB, 0, 0);
    }
    // Marks both the switch and the security section valid, so that a flag byte of 0 is a setting
    // and not an omission. Update relies on this to switch off flags that Prepare had set.
    static void Properties(qel_vsi_ctx& ctx, std::uint8_t swFlags, std::uint8_t swFlags2, std::uint8_t secFlags)
    {
        qel_put_le16(&ctx.properties[QEL_VSI_PROP_VALID_SECTIONS], QEL_VSI_VALID_SWITCH | QEL_VSI_VALID_SECURITY);
        ctx.properties[QEL_VSI_PROP_SW_FLAGS] = swFlags;
        // LAN enable is joined to whatever the caller gives, since the transmit tests expect
        // frames to leave on the wire from VSIs updated with no second flag byte.
        ctx.properties[QEL_VSI_PROP_SW_FLAGS2] = std::uint8_t(QEL_VSI_SW_FLAG2_LAN_ENA | swFlags2);
        ctx.properties[QEL_VSI_PROP_SEC_FLAGS] = secFlags;
    }
    // Replaces the flags and does not merge them: a caller that wants to keep source pruning or
    // loopback has to pass it again. It returns void because ASSERT_EQ needs that.
    void Update(std::uint16_t h, std::uint8_t swFlags, std::uint8_t swFlags2 = 0, std::uint8_t secFlags = 0)
    {
        qel_vsi_ctx ctx{};
        Properties(ctx, swFlags, swFlags2, secFlags);
        ASSERT_EQ(Run([&] { return qel_update_vsi(&Hw(), h, &ctx); }), 0);
    }
    // The list lives on this stack frame, so fn has to be finished with it when Run returns. The
    // status of fn is passed back for the caller to assert.
    int Walk(int (*fn)(qel_hw*, qel_list_head*), std::initializer_list<qel_fltr_info> filters)
    {
        FilterList l;
        for (const qel_fltr_info& f : filters) l.Add(f);
        return Run([&] { return fn(&Hw(), &l.head); });
    }
    // The first byte chooses the class of address: bit 0 marks a group, so 0x01 makes a multicast
    // filter and 0x02 a unicast one. A test needs the same first and low in FrameTo to hit the
    // rule.
    int AddMac(std::uint16_t h, std::uint8_t first, std::uint16_t low = 1)
    {
        return Walk(qel_add_mac_filters, {Mac(h, first, low)});
    }
    int RemoveMac(std::uint16_t h, std::uint8_t first, std::uint16_t low = 1)
    {
        return Walk(qel_remove_mac_filters, {Mac(h, first, low)});
    }
    int AddVlan(std::uint16_t h, std::uint16_t vid) { return Walk(qel_add_vlan_filters, {Vlan(h, vid)}); }
    SwitchForwardResult Rx(const std::vector<std::uint8_t>& f, std::uint8_t port = 0)
    {
        return ForwardFrame(Fw(), SwitchFrameSource::FromPort(port), f.data(), f.size());
    }
    // Takes the device number of the sender, not the handle that the filter helpers take.
    SwitchForwardResult Tx(std::uint16_t vsi, const std::vector<std::uint8_t>& f)
    {
        return ForwardFrame(Fw(), SwitchFrameSource::FromVsi(vsi), f.data(), f.size());
    }
};

TEST_F(SwitchForwardingTest, FramesFromTheWireReachTheVsisOfTheirMacRules)
{
    ASSERT_EQ(AddMac(1, 0x02, 1), 0);
    ASSERT_EQ(AddMac(3, 0x02, 3), 0);
    qel_fltr_info macVlan = Mac(5, 0x02, 5);
    macVlan.lookup_type = QEL_SW_LKUP_MAC_VLAN;
    // The id follows the six address bytes, least significant byte first: 10 is stored as 0A 00.
    qel_put_le16(&macVlan.match[6], 10);
    qel_fltr_info untagged = Mac(5, 0x02, 6);  // a MAC filter without a VLAN test: VLAN 0
    untagged.lookup_type = QEL_SW_LKUP_MAC_VLAN;
    ASSERT_EQ(Walk(qel_add_mac_vlan_filters, {macVlan, untagged}), 0);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> frame;
        Vsis reached;
    };
    // A plain MAC rule does not look at the tag, so VLAN 7 still reaches 101. A MAC and VLAN rule
    // needs both parts: id 10 under 0x8100 matches, the same id under 0x88A8 does not. A rule for
    // VLAN 0 takes untagged frames and those tagged with id 0 alike.
    const Case cases[] = {
        {"VSI 1's address", FrameTo(0x02, 1), {101}},
        {"VSI 3's address", FrameTo(0x02, 3), {103}},
        {"VSI 1's address in a VLAN", FrameTo(0x02, 1, 7), {101}},
        {"an address no one has", FrameTo(0x02, 2), {}},
        {"a multicast address no one has", FrameTo(0x01, 1), {}},
        {"address and VLAN", FrameTo(0x02, 5, 10), {105}},
        {"address and VLAN under a service tag", FrameTo(0x02, 5, 10, 0x0800, 0x88A8), {}},
        {"the address in another VLAN", FrameTo(0x02, 5, 11), {}},
        {"the address untagged", FrameTo(0x02, 5), {}},
        {"VLAN 0: untagged", FrameTo(0x02, 6), {105}},
        {"VLAN 0: priority tagged", FrameTo(0x02, 6, 0), {105}},
        {"VLAN 0 only", FrameTo(0x02, 6, 10), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SwitchForwardResult r = Rx(c.frame);
        EXPECT_EQ(r.vsis, c.reached);
        EXPECT_FALSE(r.toWire) << "a received frame does not go back";
        EXPECT_FALSE(r.dropped);
        EXPECT_FALSE(r.malformed);
    }
    // Another port's frames are not this port's.
    EXPECT_EQ(Rx(FrameTo(0x02, 1), 1).vsis, Vsis{}) << "the device has one function";
    // The empty set above would also fit a frame that merely matched nothing. The malformed flag
    // shows that a port without a function behind it is refused outright.
    EXPECT_TRUE(Rx(FrameTo(0x02, 1), 1).malformed);
}

TEST_F(SwitchForwardingTest, MulticastAndBroadcastReachEveryMemberOfTheirList)
{
    // Adding and removing members of one address takes its rule through each form: direct to 103,
    // a list of 103 and 105, direct again, then gone. The frame after each step must follow the
    // form in force.
    ASSERT_EQ(AddMac(3, 0x01), 0);
    EXPECT_EQ(Rx(FrameTo(0x01, 1)).vsis, (Vsis{103}));
    ASSERT_EQ(AddMac(5, 0x01), 0);
    EXPECT_EQ(Rx(FrameTo(0x01, 1)).vsis, (Vsis{103, 105})) << "through the replication list";
    ASSERT_EQ(RemoveMac(5, 0x01), 0);
    EXPECT_EQ(Rx(FrameTo(0x01, 1)).vsis, (Vsis{103})) << "the list collapsed into a direct rule";
    ASSERT_EQ(RemoveMac(3, 0x01), 0);
    EXPECT_EQ(Rx(FrameTo(0x01, 1)).vsis, Vsis{});

    // Mac builds FF:11:22:33 and the low word here, so both match fields are filled with FF before
    // use. Handing the two filters over in one walk makes two VSIs share an address within a
    // single call.
    qel_fltr_info b1 = Mac(1, 0xFF), b3 = Mac(3, 0xFF);
    std::fill(b1.match, b1.match + 6, 0xFF);
    std::fill(b3.match, b3.match + 6, 0xFF);
    ASSERT_EQ(Walk(qel_add_mac_filters, {b1, b3}), 0);
    EXPECT_EQ(Rx(Broadcast()).vsis, (Vsis{101, 103}));
    // A group frame goes both ways, to the local members and to the wire. Source pruning, set by
    // Prepare, is what takes 101 out of the set that received frames reach.
    const SwitchForwardResult sent = Tx(101, Broadcast());
    EXPECT_EQ(sent.vsis, (Vsis{103})) << "the sender does not get its own frame";
    EXPECT_TRUE(sent.toWire);
}

TEST_F(SwitchForwardingTest, PromiscuousRulesTakeTheirClassOfFrames)
{
    // One row holds the mask and VLAN for the promiscuous call and the VSIs expected for six probe
    // frames: three address classes untagged, then unicast in VLAN 7, in VLAN 8 and under a
    // service tag.
    struct Case {
        const char* name;
        std::uint8_t mask;
        std::uint16_t vlan;
        Vsis unicast, multicast, broadcast, unicastVlan7, unicastVlan8, unicastService7;
    };
    // The mask 0x15 joins 0x01, 0x04 and 0x10, so its row is the union of the three rows above it.
    // Without a VLAN the unicast rule ignores tags; with VLAN 7 it misses untagged frames, VLAN 8
    // and id 7 under 0x88A8.
    const Case cases[] = {
        {"unicast", 0x01, 0, {103}, {}, {}, {103}, {103}, {103}},
        {"multicast", 0x04, 0, {}, {103}, {}, {}, {}, {}},
        {"broadcast", 0x10, 0, {}, {}, {103}, {}, {}, {}},
        {"all three", 0x15, 0, {103}, {103}, {103}, {103}, {103}, {103}},
        {"unicast of VLAN 7", 0x41, 7, {}, {}, {}, {103}, {}, {}},
        {"transmit only", 0x02, 0, {}, {}, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Run([&] { return qel_set_vsi_promisc(&Hw(), 3, c.mask, c.vlan); }), 0);
        // No MAC rule exists for the low word 9, so a VSI in the result can have come from the
        // promiscuous rule alone.
        EXPECT_EQ(Rx(FrameTo(0x02, 9)).vsis, c.unicast);
        EXPECT_EQ(Rx(FrameTo(0x01, 9)).vsis, c.multicast);
        EXPECT_EQ(Rx(Broadcast()).vsis, c.broadcast);
        EXPECT_EQ(Rx(FrameTo(0x02, 9, 7)).vsis, c.unicastVlan7);
        EXPECT_EQ(Rx(FrameTo(0x02, 9, 8)).vsis, c.unicastVlan8);
        EXPECT_EQ(Rx(FrameTo(0x02, 9, 7, 0x0800, 0x88A8)).vsis, c.unicastService7) << "VLAN 7 under a service tag";
        // Cleared with the same mask and VLAN as it was set, so that the next row starts from an
        // empty switch. The frame after it proves the rule is gone.
        ASSERT_EQ(Run([&] { return qel_clear_vsi_promisc(&Hw(), 3, c.mask, c.vlan); }), 0);
        EXPECT_EQ(Rx(FrameTo(0x02, 9)).vsis, Vsis{});
    }
    // A receive rule takes the frames of its own port only.
    Hw().port_info->logical_port = 2;
    // The port number the driver holds goes into the rule. With 2 there, a frame that enters at
    // port 0 does not match although its class does.
    ASSERT_EQ(Run([&] { return qel_set_vsi_promisc(&Hw(), 3, 0x01, 0); }), 0);
    EXPECT_EQ(Rx(FrameTo(0x02, 9)).vsis, Vsis{});
    // Removed while the port number is still 2, so that the removal describes the same rule as the
    // addition. The number goes back to 0 afterwards.
    ASSERT_EQ(Run([&] { return qel_clear_vsi_promisc(&Hw(), 3, 0x01, 0); }), 0);
    Hw().port_info->logical_port = 0;
    // A promiscuous VSI gets the frames of another's address as well.
    ASSERT_EQ(AddMac(1, 0x02, 1), 0);
    // Rules add up: the MAC rule gives 101, the promiscuous one 103, and the frame goes to both.
    ASSERT_EQ(Run([&] { return qel_set_vsi_promisc(&Hw(), 3, 0x01, 0); }), 0);
    EXPECT_EQ(Rx(FrameTo(0x02, 1)).vsis, (Vsis{101, 103}));
}

TEST_F(SwitchForwardingTest, APruningVsiGetsOnlyTheVlansOfItsLists)
{
    // All three VSIs share one multicast address, so the MAC rule delivers to each of them and any
    // VSI absent from a result was taken out by its VLAN lists.
    for (std::uint16_t h : {1, 3, 5}) ASSERT_EQ(AddMac(h, 0x01), 0);
    ASSERT_EQ(AddVlan(1, 10), 0);
    ASSERT_EQ(AddVlan(3, 10), 0);
    ASSERT_EQ(AddVlan(5, 20), 0);
    ASSERT_EQ(AddVlan(3, 0), 0);
    // Without pruning every member gets every VLAN.
    EXPECT_EQ(Rx(FrameTo(0x01, 1, 30)).vsis, (Vsis{101, 103, 105}));
    // The VLAN filters are already in place but had no effect on the frame above; the prune flags
    // make them count. Source pruning and loopback are given again because Update replaces the
    // flags, and the loopback check below needs both.
    for (std::uint16_t h : {1, 3, 5})
        Update(h, QEL_VSI_SW_FLAG_SRC_PRUNE | QEL_VSI_SW_FLAG_ALLOW_LB, QEL_VSI_SW_FLAG2_RX_VLAN_PRUNE,
               QEL_VSI_SEC_FLAG_TX_VLAN_PRUNE);
    struct Case {
        const char* name;
        std::int32_t vlan;
        Vsis reached;
    };
    // Each result is the multicast members cut down to the VSIs with that id. VSI 3 is in VLAN 10
    // and in VLAN 0, so it alone gets the untagged frame.
    const Case cases[] = {
        {"VLAN 10", 10, {101, 103}},
        {"VLAN 20", 20, {105}},
        {"a VLAN no one has", 30, {}},
        {"untagged is VLAN 0", kUntagged, {103}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Rx(FrameTo(0x01, 1, c.vlan)).vsis, c.reached);
    }
    // A service tag is not the customer VLAN of the same id.
    EXPECT_EQ(Rx(FrameTo(0x01, 1, 10, 0x0800, 0x88A8)).vsis, Vsis{});

    // Transmit pruning: a VSI sends only its own VLANs.
    const SwitchForwardResult own = Tx(101, FrameTo(0x01, 1, 10));
    EXPECT_EQ(own.vsis, (Vsis{103}));
    EXPECT_TRUE(own.toWire);
    // VSI 5 has VLAN 20 alone. Transmit pruning stops its VLAN 10 frame at the source, so neither
    // the local members of VLAN 10 nor the wire see it.
    const SwitchForwardResult foreign = Tx(105, FrameTo(0x01, 1, 10));
    EXPECT_TRUE(foreign.dropped);
    EXPECT_EQ(foreign.vsis, Vsis{});
    EXPECT_FALSE(foreign.toWire);

    // Leaving the VLAN takes the VSI out of it.
    ASSERT_EQ(Walk(qel_remove_vlan_filters, {Vlan(3, 10)}), 0);
    EXPECT_EQ(Rx(FrameTo(0x01, 1, 10)).vsis, (Vsis{101}));
}

TEST_F(SwitchForwardingTest, TheDefaultRuleTakesWhatNoOtherRuleMatched)
{
    ASSERT_EQ(AddMac(1, 0x02, 1), 0);
    EXPECT_EQ(Rx(FrameTo(0x02, 2)).vsis, Vsis{});
    // The handle is followed by the set flag: 1 installs the default and 0, further down, takes it
    // away. Broadcast has no rule in this test, so it falls to the default like the unknown
    // unicast address.
    ASSERT_EQ(Run([&] { return qel_set_dflt_vsi(Hw().port_info, 5, 1, QEL_FLTR_RX); }), 0);
    EXPECT_EQ(Rx(FrameTo(0x02, 2)).vsis, (Vsis{105}));
    EXPECT_EQ(Rx(Broadcast()).vsis, (Vsis{105}));
    EXPECT_EQ(Rx(FrameTo(0x02, 1)).vsis, (Vsis{101})) << "a matched frame is not the default's";
    // Transmitted frames are not the receive default's.
    const SwitchForwardResult sent = Tx(103, FrameTo(0x02, 2));
    EXPECT_EQ(sent.vsis, Vsis{});
    EXPECT_TRUE(sent.toWire);
    ASSERT_EQ(Run([&] { return qel_set_dflt_vsi(Hw().port_info, 5, 0, QEL_FLTR_RX); }), 0);
    EXPECT_EQ(Rx(FrameTo(0x02, 2)).vsis, Vsis{});
}

TEST_F(SwitchForwardingTest, ADropRuleDropsTheFrameForEveryone)
{
    // The frames below match one of these forwarding rules as well as the drop rule, which shows
    // that a drop outweighs a forward.
    ASSERT_EQ(AddMac(1, 0x02, 1), 0);
    ASSERT_EQ(AddMac(3, 0x01), 0);
    qel_fltr_info rx{};
    rx.lookup_type = QEL_SW_LKUP_ETHERTYPE;
    rx.action = QEL_DROP_PACKET;
    rx.direction = QEL_FLTR_RX;
    rx.source_kind = QEL_SRC_ID_LPORT;
    rx.vsi_handle = 1;
    // The filter takes the EtherType least significant byte first, whereas the programmed rule
    // holds it in frame order. That is why header[12] of the rule reads 0x88 further down.
    qel_put_le16(rx.match, 0x88CC);
    // The copy keeps handle 1, and with the VSI as the source kind this now names the sender the
    // rule applies to. Frames of the same type from 105 are therefore not dropped.
    qel_fltr_info tx = rx;
    tx.direction = QEL_FLTR_TX;
    tx.source_kind = QEL_SRC_ID_VSI;
    qel_put_le16(tx.match, 0x8808);
    ASSERT_EQ(Walk(qel_add_ethertype_filters, {rx, tx}), 0);

    const SwitchForwardResult dropped = Rx(FrameTo(0x02, 1, kUntagged, 0x88CC));
    EXPECT_TRUE(dropped.dropped);
    EXPECT_EQ(dropped.vsis, Vsis{});
    // Stops the test when there is no rule index, before the lines below dereference it; the null
    // check on the rule itself does the same for the lookup.
    ASSERT_TRUE(dropped.dropRule.has_value()) << "the result names the rule that dropped it";
    ASSERT_NE(model->Rule(*dropped.dropRule), nullptr);
    EXPECT_EQ(model->Rule(*dropped.dropRule)->type, 0u);
    EXPECT_EQ(model->Rule(*dropped.dropRule)->header[12], 0x88);
    // Behind a tag the EtherType sits at byte 16 and not 12. The drop rule still has to find it.
    EXPECT_EQ(Rx(FrameTo(0x02, 1, 7, 0x88CC)).vsis, Vsis{}) << "the EtherType after the tag";
    EXPECT_EQ(Rx(FrameTo(0x02, 1, kUntagged, 0x0800)).vsis, (Vsis{101}));
    // The transmit rule is VSI 1's own: its frames of that type go nowhere.
    const SwitchForwardResult own = Tx(101, FrameTo(0x01, 1, kUntagged, 0x8808));
    EXPECT_TRUE(own.dropped);
    EXPECT_FALSE(own.toWire);
    EXPECT_EQ(own.vsis, Vsis{});
    const SwitchForwardResult other = Tx(105, FrameTo(0x01, 1, kUntagged, 0x8808));
    EXPECT_FALSE(other.dropped);
    EXPECT_EQ(other.vsis, (Vsis{103}));
    EXPECT_TRUE(other.toWire);
    // The receive rule does not drop what a VSI sends.
    EXPECT_FALSE(Tx(105, FrameTo(0x01, 1, kUntagged, 0x88CC)).dropped);
}

TEST_F(SwitchForwardingTest, ATransmittedFrameLoopsBackToALocalVsiOrLeavesOnTheWire)
{
    ASSERT_EQ(AddMac(1, 0x02, 1), 0);
    ASSERT_EQ(AddMac(3, 0x02, 3), 0);
    ASSERT_EQ(AddMac(3, 0x01), 0);
    ASSERT_EQ(AddMac(5, 0x01), 0);
    struct Case {
        const char* name;
        std::uint16_t from;
        std::vector<std::uint8_t> frame;
        Vsis reached;
        bool wire;
    };
    // A unicast match keeps the frame inside, a group match also sends it out, and no match sends
    // it out alone. In the last row the rule for 101's own address matches, so the wire is ruled
    // out, and source pruning then removes the one receiver: the frame reaches nobody.
    const Case cases[] = {
        {"to a local VSI's address", 101, FrameTo(0x02, 3), {103}, false},
        {"to an address outside", 101, FrameTo(0x02, 9), {}, true},
        {"multicast of local members", 101, FrameTo(0x01, 1), {103, 105}, true},
        {"multicast from a member", 103, FrameTo(0x01, 1), {105}, true},
        {"to its own address", 101, FrameTo(0x02, 1), {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SwitchForwardResult r = Tx(c.from, c.frame);
        EXPECT_EQ(r.vsis, c.reached);
        EXPECT_EQ(r.toWire, c.wire);
    }
    // Without source pruning a VSI gets its own multicast back; without
    // loopback it reaches no local VSI.
    Update(3, QEL_VSI_SW_FLAG_ALLOW_LB);
    // The update left out source pruning for VSI 3, so the sender joins 105 in the result.
    EXPECT_EQ(Tx(103, FrameTo(0x01, 1)).vsis, (Vsis{103, 105}));
    // Loopback is a property of the sender: clearing it for VSI 1 takes away its local copies,
    // while VSI 3 and VSI 5 remain valid receivers.
    Update(1, QEL_VSI_SW_FLAG_SRC_PRUNE);
    EXPECT_EQ(Tx(101, FrameTo(0x02, 3)).vsis, Vsis{});
    const SwitchForwardResult mc = Tx(101, FrameTo(0x01, 1));
    EXPECT_EQ(mc.vsis, Vsis{});
    EXPECT_TRUE(mc.toWire);
}

// Action words the rule functions do not write for these lookups, sent as
// rule elements of their own: the switch honours each bit as it stands.
TEST_F(SwitchForwardingTest, TheSwitchHonoursTheBitsOfTheActionWord)
{
    struct Case {
        const char* name;
        std::uint32_t action;
        Vsis reached;
        bool wire;
    };
    // The VSI number starts at bit 4 and 0x20000 is the valid bit: 103 << 4 is 0x670, so the word
    // is 0x20670, and 0x2067C with the loopback and LAN bits added.
    const std::uint32_t toVsi103 = (103u << 4) | 0x20000u;
    // Loopback (0x4) and LAN enable (0x8) each open one way out. A valid rule with neither still
    // counts as a match, so the frame goes nowhere; without the valid bit it counts as no match,
    // and the frame leaves as if there were no rule.
    const Case cases[] = {
        {"loopback and LAN enable", toVsi103 | 0x4u | 0x8u, {103}, true},
        {"LAN enable without loopback", toVsi103 | 0x8u, {}, true},
        {"neither", toVsi103, {}, false},
        {"forward without the valid bit", (103u << 4) | 0x4u, {}, true},
    };
    std::uint16_t low = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint8_t e[32] = {};
        qel_put_le16(&e[0], QEL_SW_RULE_TYPE_LKUP_TX);
        qel_put_le16(&e[4], QEL_SW_LKUP_MAC);
        qel_put_le16(&e[6], 101);
        // The 32-bit action is stored as two little-endian halves, the low one first: 0x2067C
        // becomes 0x067C and 0x0002.
        qel_put_le16(&e[8], std::uint16_t(c.action));
        qel_put_le16(&e[10], std::uint16_t(c.action >> 16));
        qel_put_le16(&e[14], 16);
        // The header to match begins at byte 16 and has just its destination filled in. Rules of
        // earlier rows stay programmed, so each row moves on to an address of its own.
        MacAddress(&e[16], 0x02, ++low);
        ASSERT_EQ(Run([&] { return qel_aq_sw_rules(&Hw(), e, sizeof(e), 1, QEL_AQC_ADD_SW_RULES); }), 0);
        const SwitchForwardResult r = Tx(105, FrameTo(0x02, low));
        EXPECT_EQ(r.vsis, c.reached);
        EXPECT_EQ(r.toWire, c.wire) << "a rule that does not forward is no match: the frame leaves";
        // For a frame from the wire the valid bit decides alone. The row with neither way out,
        // which reached no one when sent, delivers to 103 here.
        EXPECT_EQ(Rx(FrameTo(0x02, low)).vsis, c.action & 0x20000u ? Vsis{103} : Vsis{});
    }
}

TEST_F(SwitchForwardingTest, AQueueRuleReachesTheVsiThatOwnsTheQueue)
{
    qel_vsi_ctx ctx{};
    // Gives VSI 103 the queues 16 to 23. Queue 20 and the group 16 to 19 fall inside that range
    // and queue 40 outside, so a rule for 40 matches but finds no owner.
    qel_put_le16(&ctx.properties[QEL_VSI_PROP_VALID_SECTIONS], QEL_VSI_VALID_RXQ_MAP);
    qel_put_le16(&ctx.properties[QEL_VSI_PROP_QUEUE_MAP], 16);      // first queue
    qel_put_le16(&ctx.properties[QEL_VSI_PROP_QUEUE_MAP + 2], 8);   // eight queues
    ASSERT_EQ(Run([&] { return qel_update_vsi(&Hw(), 3, &ctx); }), 0);
    struct Case {
        const char* name;
        std::uint32_t action;
        std::uint16_t queue;
        std::uint8_t groupSize;
        Vsis reached;
        std::uint16_t count;
    };
    const Case cases[] = {
        {"one queue", QEL_FWD_TO_Q, 20, 0, {103}, 1},
        {"a group of four", QEL_FWD_TO_QGRP, 16, 4, {103}, 4},
        {"a queue no VSI has", QEL_FWD_TO_Q, 40, 0, {}, 1},
    };
    std::uint16_t low = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qel_fltr_list_entry e{};
        // The rule is added directly and not through the MAC walk, which lets the test choose a
        // queue action for it. The new low word keeps rows from hitting each other's rules.
        e.fltr = Mac(3, 0x02, ++low);
        e.fltr.direction = QEL_FLTR_TX;
        e.fltr.action = c.action;
        e.fltr.forward_id = c.queue;
        e.fltr.queue_group_size = c.groupSize;
        ASSERT_EQ(Run([&] { return qel_add_filter_rule(&Hw(), QEL_SW_LKUP_MAC, 0, &e); }), 0);
        const SwitchForwardResult r = Rx(FrameTo(0x02, low));
        EXPECT_EQ(r.vsis, c.reached);
        if (!c.reached.empty()) {
            // The queue map is keyed by VSI number. Checking for the key first ends the test
            // cleanly, where at() would throw if it were absent.
            ASSERT_EQ(r.queues.count(103), 1u);
            EXPECT_EQ(r.queues.at(103).first, c.queue);
            EXPECT_EQ(r.queues.at(103).count, c.count);
        }
    }
}

TEST_F(SwitchForwardingTest, AFrameTooShortForItsHeaderReachesNoOne)
{
    ASSERT_EQ(AddMac(1, 0x02, 1), 0);
    // With a default in place, a frame that merely matched nothing would reach 105. An empty set
    // therefore shows that the frame was refused before any lookup.
    ASSERT_EQ(Run([&] { return qel_set_dflt_vsi(Hw().port_info, 5, 1, QEL_FLTR_RX); }), 0);
    const std::vector<std::uint8_t> tagged = FrameTo(0x02, 1, 7);
    const std::vector<std::uint8_t> plain = FrameTo(0x02, 1);
    struct Case {
        const char* name;
        const std::uint8_t* bytes;
        std::size_t length;
        bool malformed;
    };
    // An untagged header takes 14 bytes and a tagged one 18. The tagged frame cut to 14 is as long
    // as a good plain header, but its 0x8100 promises four more bytes, so the length needed
    // depends on the content.
    const Case cases[] = {
        {"no frame", nullptr, 60, true},
        {"empty", plain.data(), 0, true},
        {"13 bytes", plain.data(), 13, true},
        {"a tag with no room for its EtherType", tagged.data(), 17, true},
        {"a tag and nothing more", tagged.data(), 14, true},
        {"the bare header", plain.data(), 14, false},
        {"the bare tagged header", tagged.data(), 18, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SwitchForwardResult rx = ForwardFrame(Fw(), SwitchFrameSource::FromPort(0), c.bytes, c.length);
        EXPECT_EQ(rx.malformed, c.malformed);
        EXPECT_EQ(rx.vsis, c.malformed ? Vsis{} : Vsis{101});
        // The same bytes from a VSI must give the same verdict. The wire stays unused throughout,
        // since each frame is either malformed or matched to 101.
        const SwitchForwardResult tx = ForwardFrame(Fw(), SwitchFrameSource::FromVsi(103), c.bytes, c.length);
        EXPECT_EQ(tx.malformed, c.malformed);
        EXPECT_EQ(tx.vsis, rx.vsis);
        EXPECT_FALSE(tx.toWire);
    }
    // A VSI the switch does not have sends nothing.
    const SwitchForwardResult ghost = Tx(999, plain);
    EXPECT_TRUE(ghost.malformed);
    EXPECT_FALSE(ghost.toWire);
    EXPECT_EQ(ghost.vsis, Vsis{});
}

// ---- advanced rules: the NVGRE inner destination

// An NVGRE frame: outer Ethernet and IPv4, GRE with the given flags (a key
// with 0x2000, a checksum with 0x8000) carrying Ethernet, then the inner
// Ethernet frame to 00:1B:21:AA:BB:last with IPv4 and UDP.
std::vector<std::uint8_t> Nvgre(std::uint8_t last, std::uint16_t greFlags = 0x2000)
{
    std::vector<std::uint8_t> f = FrameTo(0x02, 0x0101);
    // Keeps just the outer Ethernet header, whose destination 02:11:22:33:01:01 is the one the
    // outer rule matches.
    f.resize(14);
    // Protocol 47 is GRE. The total length 0x46 is 70: 20 for this header, 8 for GRE, 14 for the
    // inner Ethernet header, 20 for the inner IPv4 and 8 for UDP.
    const std::uint8_t ipv4[20] = {0x45, 0, 0, 0x46, 0, 0, 0, 0, 64, 47, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    f.insert(f.end(), ipv4, ipv4 + 20);
    f.push_back(std::uint8_t(greFlags >> 8));
    f.push_back(std::uint8_t(greFlags));
    f.push_back(0x65);
    f.push_back(0x58);
    // One optional word is written whatever the flags say, so greFlags must have exactly one of
    // the two bits set. Otherwise the inner frame would not start where the flags put it, at
    // offset 42.
    f.insert(f.end(), 4, 0x00);  // key (or checksum) word
    const std::uint8_t inner[14] = {0x00, 0x1B, 0x21, 0xAA, 0xBB, last, 0x02, 0, 0, 0, 0, 9, 0x08, 0x00};
    f.insert(f.end(), inner, inner + 14);
    const std::uint8_t innerIp[20] = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 192, 168, 0, 1, 192, 168, 0, 2};
    f.insert(f.end(), innerIp, innerIp + 20);
    const std::uint8_t udp[8] = {0x10, 0x00, 0x20, 0x00, 0, 8, 0, 0};
    f.insert(f.end(), udp, udp + 8);
    return f;
}

// Runs the advanced rules on a pipeline of its own, with the same numbering as above: handles 1, 3
// and 5 become VSIs 101, 103 and 105. Rule adds or removes a match on one destination, and Rx
// returns just the VSIs that a frame from the wire reaches.
class SwitchForwardingAdvTest : public PipelineFixture {
protected:
    void SetUp() override
    {
        PipelineFixture::SetUp();
        for (std::uint16_t h : {1, 3, 5}) {
            qel_vsi_ctx ctx{};
            ctx.vsi_number = std::uint16_t(100 + h);
            ctx.vsi_type = QEL_VSI_TYPE_VMQ;
            ASSERT_EQ(Run([&] { return qel_add_vsi(&Hw(), h, &ctx); }), 0);
        }
    }
    // The rule of a VSI for the inner destination 00:1B:21:AA:BB:last (or,
    // with `outer`, for the outer destination 02:11:22:33:01:01).
    int Rule(bool add, std::uint16_t handle, std::uint8_t last, bool outer = false)
    {
        qel_adv_lkup_elem l{};
        l.type = outer ? 0 : 1;  // outer or inner MAC
        const std::uint8_t inner[6] = {0x00, 0x1B, 0x21, 0xAA, 0xBB, last};
        const std::uint8_t outerMac[6] = {0x02, 0x11, 0x22, 0x33, 0x01, 0x01};
        std::memcpy(l.header_words, outer ? outerMac : inner, 6);
        // A mask of ones over the same six bytes makes it an exact match on the whole address.
        std::memset(l.mask_words, 0xFF, 6);
        qel_adv_rule_info info{};
        info.tunnel_type = 27;
        info.action = QEL_FWD_TO_VSI;
        info.vsi_handle = handle;
        info.direction = QEL_FLTR_RX;
        info.receive = 1;
        qel_adv_rule_result r{};
        return Run([&] {
            // Removal passes the same lookup and rule information as the addition and finds the
            // rule by them; the result in r is not kept.
            return add ? qel_add_adv_rule(&Hw(), &l, 1, &info, &r) : qel_rem_adv_rule(&Hw(), &l, 1, &info);
        });
    }
    Vsis Rx(const std::vector<std::uint8_t>& f, std::size_t length = SIZE_MAX)
    {
        // SIZE_MAX as the default stands for the whole frame. The minimum keeps the length within
        // the buffer.
        return ForwardFrame(Fw(), SwitchFrameSource::FromPort(0), f.data(), std::min(length, f.size())).vsis;
    }
};

TEST_F(SwitchForwardingAdvTest, AnNvgreFrameReachesTheVsisOfItsInnerDestination)
{
    ASSERT_EQ(Rule(true, 3, 0x01), 0);
    // Carries the inner address as its ordinary destination with no tunnel around it, to show that
    // the rule does not fall back to the outer header.
    std::vector<std::uint8_t> plain = FrameTo(0x00, 0);
    const std::uint8_t innerMac[6] = {0x00, 0x1B, 0x21, 0xAA, 0xBB, 0x01};
    std::copy(innerMac, innerMac + 6, plain.begin());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> frame;
        std::size_t length;
        Vsis reached;
    };
    // In the last row 50 bytes cover the inner destination at 42 to 47 but not the inner EtherType
    // at 54, so a complete address in a cut header is not enough to match.
    const Case cases[] = {
        {"its inner destination", Nvgre(0x01), SIZE_MAX, {103}},
        {"GRE with a checksum word", Nvgre(0x01, 0x8000), SIZE_MAX, {103}},
        {"another inner destination", Nvgre(0x02), SIZE_MAX, {}},
        {"the address outside a tunnel", plain, SIZE_MAX, {}},
        {"cut inside the inner header", Nvgre(0x01), 50, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Rx(c.frame, c.length), c.reached);
    }
    // A second VSI shares the rule through a list, and keeps it alone.
    ASSERT_EQ(Rule(true, 5, 0x01), 0);
    EXPECT_EQ(Rx(Nvgre(0x01)), (Vsis{103, 105}));
    ASSERT_EQ(Rule(false, 3, 0x01), 0);
    EXPECT_EQ(Rx(Nvgre(0x01)), (Vsis{105}));
    ASSERT_EQ(Rule(false, 5, 0x01), 0);
    EXPECT_EQ(Rx(Nvgre(0x01)), Vsis{});

    // A rule of the tunnel's outer destination takes tunnelled frames only.
    ASSERT_EQ(Rule(true, 1, 0, true), 0);
    // No inner rule exists for 07, so 101 can come from the outer rule alone.
    EXPECT_EQ(Rx(Nvgre(0x07)), (Vsis{101}));
    EXPECT_EQ(Rx(FrameTo(0x02, 0x0101)), Vsis{}) << "the same destination without a tunnel";
}

}  // namespace
}  // namespace hwtest
