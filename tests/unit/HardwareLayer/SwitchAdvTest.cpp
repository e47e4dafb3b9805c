// Advanced rules against the firmware's switch and package models with the
// built-in package loaded: the NVGRE inner-MAC rule with its composed
// recipe, its mapping to the tunnel profiles and its frame template; one
// rule shared by two VSIs through a replication list; recipes found again
// (also by another function, read back from the firmware); chains of more
// recipes and their limit; the replay after a reset; the rule lock across
// leaving and removing; and the failures of each step.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "HardwareLayer/qel_common.h"
#include "HardwareLayer/qel_switch.h"
#include "HardwareLayer/qel_switch_adv.h"
#include "HardwareLayer/qel_switch_rules.h"
#include "PipelineFixture.h"
#include "SwitchBench.h"
#include "device/firmware/SwitchCommands.h"
#include "sim/FaultPlan.h"

namespace hwtest {
namespace {

using device::FaultAction;

// A lookup of protocol type `type` whose words from `first` on are `words`
// (as numbers, written in frame order) with full masks.
qel_adv_lkup_elem Lookup(std::uint32_t type, std::size_t first, const std::vector<std::uint16_t>& words)
{
    qel_adv_lkup_elem l{};
    l.type = type;
    for (std::size_t i = 0; i < words.size(); ++i) {
        auto* h = reinterpret_cast<std::uint8_t*>(&l.header_words[first + i]);
        auto* m = reinterpret_cast<std::uint8_t*>(&l.mask_words[first + i]);
        h[0] = std::uint8_t(words[i] >> 8);
        h[1] = std::uint8_t(words[i]);
        m[0] = m[1] = 0xFF;
    }
    return l;
}

// The inner destination MAC 00:1B:21:aa:bb:<last> of an NVGRE frame.
qel_adv_lkup_elem InnerMac(std::uint8_t last = 0x01)
{
    return Lookup(1, 0, {0x001B, 0x21AA, std::uint16_t(0xBB00 | last)});
}

qel_adv_rule_info Info(std::uint16_t handle)
{
    qel_adv_rule_info i{};
    i.tunnel_type = 27;
    i.action = QEL_FWD_TO_VSI;
    i.vsi_handle = handle;
    i.direction = QEL_FLTR_RX;
    i.receive = 1;
    return i;
}

// The 84-byte NVGRE template as given for tunnel type 27.
std::vector<std::uint8_t> Template()
{
    const std::uint8_t t[84] = {
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45, 0x00, 0x00,
        0x3E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x80, 0x00, 0x65, 0x58, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x08, 0x00, 0x45, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00,
    };
    return std::vector<std::uint8_t>(t, t + 84);
}

class SwitchAdvTest : public PipelineFixture {
protected:
    void SetUp() override
    {
        PipelineFixture::SetUp();
        sw = device::fw::FindSwitchModel(Fw());
        ASSERT_NE(sw, nullptr);
        AddVsis(0);
    }
    void AddVsis(std::size_t pf)
    {
        for (std::uint16_t h : {1, 3, 5}) {
            qel_vsi_ctx ctx{};
            ctx.vsi_number = std::uint16_t(100 * (pf + 1) + h);  // 101, 103, 105 on the first function
            ctx.vsi_type = QEL_VSI_TYPE_VMQ;
            ASSERT_EQ(Run([&] { return qel_add_vsi(&Hw(pf), h, &ctx); }), 0);
        }
    }
    int Add(const std::vector<qel_adv_lkup_elem>& l, qel_adv_rule_info info, qel_adv_rule_result* out = nullptr,
            std::size_t pf = 0)
    {
        qel_adv_rule_result r{};
        const int ret = Run([&] {
            return qel_add_adv_rule(&Hw(pf), l.data(), std::uint16_t(l.size()), &info, &r);
        });
        if (out != nullptr) *out = r;
        return ret;
    }
    int Remove(const std::vector<qel_adv_lkup_elem>& l, qel_adv_rule_info info, std::size_t pf = 0)
    {
        return Run([&] { return qel_rem_adv_rule(&Hw(pf), l.data(), std::uint16_t(l.size()), &info); });
    }
    qel_sw_recipe& Recipe(std::uint16_t id, std::size_t pf = 0) { return Hw(pf).switch_info->recp_list[id]; }
    std::vector<qel_adv_rule_entry*> Booked(std::uint16_t id, std::size_t pf = 0)
    {
        std::vector<qel_adv_rule_entry*> out;
        qel_list_head* head = &Recipe(id, pf).rules;
        for (qel_list_head* e = head->next; e != head; e = e->next)
            out.push_back(reinterpret_cast<qel_adv_rule_entry*>(e));
        return out;
    }
    std::size_t Sent(std::uint16_t opcode)
    {
        std::size_t n = 0;
        for (const auto& r : Fw().Log()) n += r.opcode == opcode ? 1 : 0;
        return n;
    }
    std::size_t RecipeIds() { return Fw().Shared().allocated[5].size(); }
    // The VSIs a firmware rule reaches, directly or through its list.
    std::set<std::uint16_t> Reaches(const device::fw::SwitchRule& r)
    {
        if ((r.action & 0x4000u) == 0) return {std::uint16_t((r.action >> 4) & 0x3FF)};
        const auto* list = sw->List(Fw(), std::uint16_t((r.action >> 4) & 0x3FF), false);
        return list == nullptr ? std::set<std::uint16_t>{} : list->vsis;
    }
    using Seen = std::set<std::tuple<int, int, int, std::vector<std::uint8_t>, std::set<std::uint16_t>>>;
    Seen Reached()
    {
        Seen s;
        for (const auto& [index, r] : sw->Rules())
            s.insert(std::make_tuple(int(r.recipe), int(r.type), int(r.source), r.header, Reaches(r)));
        return s;
    }

    device::fw::SwitchModel* sw = nullptr;
};

TEST_F(SwitchAdvTest, AnNvgreInnerMacRuleHasItsRecipeProfilesAndTemplate)
{
    const std::vector<qel_adv_lkup_elem> mac = {InnerMac()};
    qel_adv_rule_result res{};
    Fw().ClearLog();
    ASSERT_EQ(Add(mac, Info(3), &res), 0);
    EXPECT_EQ(res.vsi_handle, 3u);
    EXPECT_EQ(Sent(0x0290), 1u);

    // One recipe: lookup 0 the switch id, then the three inner-MAC words and
    // the tunnel flag at their words of the first tunnel profile (8).
    ASSERT_EQ(sw->Recipes().count(res.rid), 1u);
    const std::vector<std::uint8_t>& chain = sw->Recipes().at(res.rid);
    ASSERT_EQ(chain.size(), 64u);
    EXPECT_EQ(chain[0], res.rid);
    EXPECT_EQ(chain[16], res.rid | 0x80) << "the root of its chain";
    const std::uint8_t lookups[5] = {0, 32, 33, 34, 1};
    const std::uint16_t masks[5] = {0x00FF, 0xFFFF, 0xFFFF, 0xFFFF, 0x00FF};
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(chain[17 + k], lookups[k]) << k;
        EXPECT_EQ(qel_get_le16(&chain[22 + 2 * k]), masks[k]) << k;
    }
    std::uint64_t bitmap = 0;
    for (int i = 0; i < 8; ++i) bitmap |= std::uint64_t(chain[4 + i]) << (8 * i);
    EXPECT_EQ(bitmap, 1ull << res.rid);
    // Mapped to every UDP-tunnel and GRE profile that has the inner MAC.
    std::set<std::uint16_t> mapped;
    for (const auto& [profile, bm] : sw->ProfileRecipes())
        if (bm & (1ull << res.rid)) mapped.insert(profile);
    EXPECT_EQ(mapped, (std::set<std::uint16_t>{8, 9, 10, 11, 12, 13, 14, 15, 16}));
    EXPECT_NE(qel_profile_to_recipe_map[12] & (1ull << res.rid), 0u);
    EXPECT_TRUE(qel_bitmap_test(qel_recipe_to_profile_map[res.rid], 16));

    // The rule: receive from the logical port, forward to VSI 103 with
    // loopback and LAN enable, the template with the inner MAC at byte 42.
    const auto* fw = sw->Rule(res.rule_id);
    ASSERT_NE(fw, nullptr);
    EXPECT_EQ(fw->recipe, res.rid);
    EXPECT_EQ(fw->type, 0u);
    EXPECT_EQ(fw->source, Hw().port_info->logical_port);
    EXPECT_EQ(fw->action, (103u << 4) | 0x20000u | 0x4u | 0x8u);
    std::vector<std::uint8_t> hdr = Template();
    const std::uint8_t inner[6] = {0x00, 0x1B, 0x21, 0xAA, 0xBB, 0x01};
    std::memcpy(&hdr[42], inner, 6);
    EXPECT_EQ(fw->header, hdr);
    ASSERT_EQ(Booked(res.rid).size(), 1u);
    EXPECT_TRUE(Recipe(res.rid).advanced);
    EXPECT_EQ(Booked(res.rid)[0]->vsi_count, 1u);
    EXPECT_EQ(Booked(res.rid)[0]->rule_info.rule_id, res.rule_id);

    // Its removal leaves the recipe in place and nothing else.
    ASSERT_EQ(Remove(mac, Info(3)), 0);
    EXPECT_TRUE(sw->Rules().empty());
    EXPECT_TRUE(Booked(res.rid).empty());
    EXPECT_FALSE(Recipe(res.rid).advanced);
    EXPECT_EQ(sw->Recipes().count(res.rid), 1u);
    EXPECT_EQ(Remove(mac, Info(3)), 0) << "a rule that is not there: nothing to do";

    // A partial mask: the recipe compares the high byte of the last word
    // only, and only that byte of the lookup goes into the template.
    qel_adv_lkup_elem part = InnerMac(0x77);
    reinterpret_cast<std::uint8_t*>(&part.mask_words[2])[1] = 0x00;
    ASSERT_EQ(Add({part}, Info(3), &res), 0);
    const std::vector<std::uint8_t>& partial = sw->Recipes().at(res.rid);
    EXPECT_EQ(qel_get_le16(&partial[22 + 2 * 3]), 0xFF00u);
    EXPECT_EQ(qel_get_le16(&partial[22 + 2 * 2]), 0xFFFFu);
    const std::vector<std::uint8_t>& h = sw->Rule(res.rule_id)->header;
    EXPECT_EQ(h[46], 0xBBu);
    EXPECT_EQ(h[47], 0x00u) << "the template's byte where the mask is 0";
}

TEST_F(SwitchAdvTest, ActionWordsByActionAndFlags)
{
    struct Case {
        const char* name;
        std::uint32_t action;
        std::uint16_t forward;
        std::uint8_t groupSize;
        bool useFlags;
        std::uint32_t flags;
        std::uint32_t want;
    };
    const Case cases[] = {
        {"VSI, flags given", QEL_FWD_TO_VSI, 0, 0, true, 0x4, (105u << 4) | 0x20000u | 0x4u},
        {"queue", QEL_FWD_TO_Q, 0x123, 0, false, 0, (0x123u << 4) | 1u | 0xCu},
        {"queue group of 8", QEL_FWD_TO_QGRP, 0x40, 8, false, 0, (0x40u << 4) | 1u | (3u << 15) | 0xCu},
        {"drop", QEL_DROP_PACKET, 0, 0, true, 0, 0x60000u},
    };
    std::uint8_t last = 0x10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qel_adv_rule_info info = Info(5);
        info.action = c.action;
        info.forward_id = c.forward;
        info.queue_group_size = c.groupSize;
        info.use_action_flags = c.useFlags;
        info.action_flags = c.flags;
        qel_adv_rule_result res{};
        ASSERT_EQ(Add({InnerMac(++last)}, info, &res), 0);
        ASSERT_NE(sw->Rule(res.rule_id), nullptr);
        EXPECT_EQ(sw->Rule(res.rule_id)->action, c.want);
        EXPECT_EQ(Booked(res.rid)[0]->vsi_count, c.action == QEL_FWD_TO_VSI ? 1u : 0u);
    }
    // A transmit rule comes from the VSI.
    qel_adv_rule_info tx = Info(5);
    tx.direction = QEL_FLTR_TX;
    tx.receive = 0;
    qel_adv_rule_result res{};
    ASSERT_EQ(Add({InnerMac(0x40)}, tx, &res), 0);
    EXPECT_EQ(sw->Rule(res.rule_id)->type, 1u);
    EXPECT_EQ(sw->Rule(res.rule_id)->source, 105u);
}

TEST_F(SwitchAdvTest, ARuleSharedByTwoVsisGoesThroughAListAndBackWhenOneLeaves)
{
    const std::vector<qel_adv_lkup_elem> mac = {InnerMac()};
    qel_adv_rule_result a{}, b{};
    ASSERT_EQ(Add(mac, Info(3), &a), 0);
    ASSERT_EQ(Add(mac, Info(5), &b), 0);
    EXPECT_EQ(b.rule_id, a.rule_id) << "one firmware rule";
    EXPECT_EQ(b.rid, a.rid);
    ASSERT_EQ(sw->Rules().size(), 1u);
    ASSERT_EQ(Booked(a.rid).size(), 1u);
    qel_adv_rule_entry* r = Booked(a.rid)[0];
    EXPECT_EQ(r->vsi_count, 2u);
    EXPECT_EQ(r->rule_info.action, std::uint32_t(QEL_FWD_TO_VSI_LIST));
    ASSERT_NE(r->vsi_list, nullptr);
    const std::uint16_t listId = r->vsi_list->list_id;
    const auto& fw = *sw->Rule(a.rule_id);
    EXPECT_NE(fw.action & 0x4000u, 0u);
    EXPECT_EQ((fw.action >> 4) & 0x3FF, listId);
    EXPECT_EQ(Reaches(fw), (std::set<std::uint16_t>{103, 105}));
    EXPECT_EQ(Add(mac, Info(5)), 0) << "the same VSI again changes nothing";
    EXPECT_EQ(r->vsi_count, 2u);

    // A queue rule cannot join a VSI rule.
    qel_adv_rule_info q = Info(1);
    q.action = QEL_FWD_TO_Q;
    EXPECT_EQ(Add(mac, q), QEL_ERR_MISMATCH);

    // VSI 5 leaves: back to a direct rule for 103, the list released.
    ASSERT_EQ(Remove(mac, Info(5)), 0);
    ASSERT_EQ(Booked(a.rid).size(), 1u);
    r = Booked(a.rid)[0];
    EXPECT_EQ(r->vsi_count, 1u);
    EXPECT_EQ(r->vsi_list, nullptr);
    EXPECT_EQ(r->rule_info.action, std::uint32_t(QEL_FWD_TO_VSI));
    EXPECT_EQ(r->rule_info.vsi_handle, 3u);
    EXPECT_EQ(sw->Rule(a.rule_id)->action & 0x4000u, 0u);
    EXPECT_EQ(Reaches(*sw->Rule(a.rule_id)), (std::set<std::uint16_t>{103}));
    EXPECT_EQ(Fw().Shared().allocated[3].count(listId), 0u) << "list id released";
    EXPECT_EQ(Hw().switch_info->vsi_list_map_head.next, &Hw().switch_info->vsi_list_map_head);

    // VSI 5 does not own the direct rule of VSI 3.
    EXPECT_EQ(Remove(mac, Info(5)), QEL_ERR_DOES_NOT_EXIST);
    EXPECT_EQ(sw->Rules().size(), 1u);
    ASSERT_EQ(Remove(mac, Info(3)), 0);
    EXPECT_TRUE(sw->Rules().empty());
}

TEST_F(SwitchAdvTest, AnEqualRecipeIsReusedAlsoWhenReadBackFromTheFirmware)
{
    qel_adv_rule_result a{}, b{};
    ASSERT_EQ(Add({InnerMac(1)}, Info(3), &a), 0);
    const std::size_t ids = RecipeIds();
    Fw().ClearLog();
    ASSERT_EQ(Add({InnerMac(2)}, Info(5), &b), 0);
    EXPECT_EQ(b.rid, a.rid) << "the same words: the same recipe";
    EXPECT_NE(b.rule_id, a.rule_id);
    EXPECT_EQ(Sent(0x0290), 0u);
    EXPECT_EQ(RecipeIds(), ids);
    // Other words (the inner destination IPv4 address too) get a recipe of
    // their own.
    qel_adv_rule_result c{};
    ASSERT_EQ(Add({InnerMac(3), Lookup(5, 8, {0x0A00, 0x0001})}, Info(5), &c), 0);
    EXPECT_NE(c.rid, a.rid);

    // A second function knows nothing of the recipe but what the firmware
    // answers: it reads the recipes back and finds it by its words.
    Start(2);
    sw = device::fw::FindSwitchModel(Fw());
    AddVsis(0);
    AddVsis(1);
    ASSERT_EQ(Add({InnerMac(1)}, Info(3), &a), 0);
    // A recipe of the same words that forbids its reuse (action control
    // bit 2), added by someone else and mapped to a profile, is passed over.
    std::vector<std::uint8_t> closed = sw->Recipes().at(a.rid);
    std::uint16_t closedId = 0;
    ASSERT_EQ(Run([&] { return qel_alloc_recipe_id(&Hw(1), &closedId); }), 0);
    closed[0] = std::uint8_t(closedId);
    for (int i = 0; i < 8; ++i) closed[4 + i] = std::uint8_t((1ull << closedId) >> (8 * i));
    closed[16] = std::uint8_t(closedId | 0x80);
    closed[38] |= 0x04;
    ASSERT_EQ(Run([&] { return qel_aq_add_recipe(&Hw(1), closed.data(), 1); }), 0);
    std::uint64_t row = 0;
    ASSERT_EQ(Run([&] { return qel_aq_get_recipe_to_profile(&Hw(1), 8, &row); }), 0);
    ASSERT_EQ(Run([&] { return qel_aq_map_recipe_to_profile(&Hw(1), 8, row | (1ull << closedId)); }), 0);
    // A chain is found again by its words, not by its result indexes.
    const std::vector<qel_adv_lkup_elem> three = {InnerMac(), Lookup(5, 8, {0xC0A8, 0x0101}), Lookup(10, 1, {4789})};
    qel_adv_rule_result c0{}, c1{};
    ASSERT_EQ(Add(three, Info(3), &c0), 0);
    const std::size_t chains = sw->Recipes().size();
    // The driver-wide maps as a driver loaded again has them: empty until
    // read from the firmware.
    std::memset(qel_recipe_to_profile_map, 0, sizeof(qel_recipe_to_profile_map));
    std::memset(qel_profile_to_recipe_map, 0, sizeof(qel_profile_to_recipe_map));
    Fw().ClearLog();
    ASSERT_EQ(Add({InnerMac(1)}, Info(3), &b, 1), 0);
    EXPECT_EQ(b.rid, a.rid);
    ASSERT_EQ(Add(three, Info(3), &c1, 1), 0);
    EXPECT_EQ(c1.rid, c0.rid);
    EXPECT_EQ(Sent(0x0290), 0u);
    EXPECT_EQ(sw->Recipes().size(), chains);
    EXPECT_GT(Sent(0x0292), 0u);
    EXPECT_TRUE(Recipe(a.rid, 1).created);
    EXPECT_EQ(Recipe(a.rid, 1).lookup_count, 4u);
    EXPECT_EQ(sw->Rules().size(), 4u) << "one rule per function";
    EXPECT_EQ(sw->Rule(b.rule_id)->action, (203u << 4) | 0x20000u | 0xCu);
}

TEST_F(SwitchAdvTest, MoreWordsMakeAChainWithResultIndexesUpToFiveRecipes)
{
    // Inner MAC, inner destination IPv4 address and inner UDP destination
    // port: seven words with the tunnel flag, two groups and a root.
    const std::vector<qel_adv_lkup_elem> l = {InnerMac(), Lookup(5, 8, {0xC0A8, 0x0101}), Lookup(10, 1, {4789})};
    const std::size_t ids = RecipeIds();
    qel_adv_rule_result res{};
    ASSERT_EQ(Add(l, Info(3), &res), 0);
    EXPECT_EQ(RecipeIds(), ids + 3);
    const std::vector<std::uint8_t>& chain = sw->Recipes().at(res.rid);
    ASSERT_EQ(chain.size(), 3 * 64u);
    // Profiles 10 and 14 carry all of it; the first free word of both is 15.
    const std::uint8_t groups[2][4] = {{32, 33, 34, 41}, {42, 44, 1, 0x80}};
    for (int g = 0; g < 2; ++g) {
        const std::uint8_t* e = &chain[64 * g];
        EXPECT_EQ(e[16] & 0x80, 0) << g;
        EXPECT_EQ(e[32], 0x80 | (15 + g)) << "result index of group " << g;
        for (int k = 0; k < 4; ++k) EXPECT_EQ(e[18 + k], groups[g][k]) << g << "/" << k;
        EXPECT_EQ(Recipe(e[0]).root_rid, res.rid);
    }
    const std::uint8_t* root = &chain[128];
    EXPECT_EQ(root[0], res.rid);
    EXPECT_EQ(root[16], res.rid | 0x80);
    EXPECT_EQ(root[18], 15u);
    EXPECT_EQ(root[19], 16u);
    EXPECT_EQ(qel_get_le16(&root[24]), 0xFFFFu);
    EXPECT_EQ(root[20], 0x80u) << "unused lookups ignored";
    EXPECT_TRUE(Recipe(res.rid).chained);
    EXPECT_EQ(Recipe(res.rid).group_count, 3u);
    EXPECT_EQ(Recipe(res.rid).result_indexes, (1ull << 15) | (1ull << 16));
    std::set<std::uint16_t> mapped;
    for (const auto& [profile, bm] : sw->ProfileRecipes())
        if ((bm & Recipe(res.rid).recipe_bitmap) == Recipe(res.rid).recipe_bitmap) mapped.insert(profile);
    EXPECT_EQ(mapped, (std::set<std::uint16_t>{10, 14}));
    std::vector<std::uint8_t> hdr = Template();
    const std::uint8_t inner[6] = {0x00, 0x1B, 0x21, 0xAA, 0xBB, 0x01};
    std::memcpy(&hdr[42], inner, 6);
    hdr[72] = 0xC0, hdr[73] = 0xA8, hdr[74] = 0x01, hdr[75] = 0x01;
    hdr[78] = 0x12, hdr[79] = 0xB5;
    EXPECT_EQ(sw->Rule(res.rule_id)->header, hdr);

    // A second chain mapped to the same profiles takes other result indexes.
    qel_adv_rule_result two{};
    ASSERT_EQ(Add({InnerMac(), Lookup(5, 6, {0x0A00, 0x0002}), Lookup(10, 0, {80})}, Info(3), &two), 0);
    const std::vector<std::uint8_t>& chain2 = sw->Recipes().at(two.rid);
    ASSERT_EQ(chain2.size(), 3 * 64u);
    EXPECT_EQ(chain2[32], 0x80 | 17);
    EXPECT_EQ(chain2[64 + 32], 0x80 | 18);
    // Fewer words are not the chain's: the inner MAC alone has its own.
    qel_adv_rule_result alone{};
    ASSERT_EQ(Add({InnerMac(9)}, Info(3), &alone), 0);
    EXPECT_NE(alone.rid, res.rid);
    EXPECT_NE(alone.rid, two.rid);
    EXPECT_EQ(sw->Recipes().at(alone.rid).size(), 64u);

    // Outer and inner MAC, inner IPv4 addresses and TCP ports: 19 words,
    // five groups and a root - one recipe beyond the chain limit. Nothing
    // goes to the firmware.
    const std::size_t before = RecipeIds();
    Fw().ClearLog();
    const std::vector<qel_adv_lkup_elem> big = {
        Lookup(0, 0, {1, 2, 3, 4, 5, 6}), Lookup(1, 0, {1, 2, 3, 4, 5, 6}),
        Lookup(5, 6, {1, 2, 3, 4}), Lookup(8, 0, {1, 2})};
    EXPECT_EQ(Add(big, Info(3)), QEL_ERR_MAX_LIMIT);
    EXPECT_EQ(Sent(0x0290), 0u);
    EXPECT_EQ(RecipeIds(), before);
    // Sixteen words with the flag fit in five recipes.
    const std::vector<qel_adv_lkup_elem> fits = {
        Lookup(0, 0, {1, 2, 3, 4, 5, 6}), Lookup(1, 0, {1, 2, 3, 4, 5, 6}),
        Lookup(5, 8, {3, 4}), Lookup(8, 0, {1})};
    EXPECT_EQ(Add(fits, Info(3)), QEL_ERR_PARAM) << "composed, but inner TCP has no place in the template";
    EXPECT_EQ(RecipeIds(), before + 5);
    EXPECT_EQ(sw->Recipes().size(), 3u + 3u + 1u + 5u) << "the recipe stays";
}

TEST_F(SwitchAdvTest, AChainTakesNoResultIndexAnotherFunctionsChainUsesOnItsProfiles)
{
    // Function 1 composes a chain on profiles 10 and 14 (result indexes 15
    // and 16); function 0, whose records know nothing of it, composes
    // another chain on the same profiles afterwards.
    struct Case {
        const char* name;
        bool mapsForgotten;  // the driver-wide maps as a driver loaded again has them
    };
    const Case cases[] = {{"maps as this driver wrote them", false}, {"maps empty", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(2);
        sw = device::fw::FindSwitchModel(Fw());
        AddVsis(0);
        AddVsis(1);
        qel_adv_rule_result other{}, own{};
        ASSERT_EQ(Add({InnerMac(), Lookup(5, 8, {0xC0A8, 0x0101}), Lookup(10, 1, {4789})}, Info(3), &other, 1), 0);
        const std::vector<std::uint8_t> first = sw->Recipes().at(other.rid);
        ASSERT_EQ(first.size(), 3 * 64u);
        ASSERT_EQ(first[32], 0x80 | 15);
        ASSERT_EQ(first[64 + 32], 0x80 | 16);
        EXPECT_FALSE(Recipe(other.rid, 0).created);
        if (c.mapsForgotten) {
            std::memset(qel_recipe_to_profile_map, 0, sizeof(qel_recipe_to_profile_map));
            std::memset(qel_profile_to_recipe_map, 0, sizeof(qel_profile_to_recipe_map));
        }
        ASSERT_EQ(Add({InnerMac(), Lookup(5, 6, {0x0A00, 0x0002}), Lookup(10, 0, {80})}, Info(3), &own, 0), 0);
        ASSERT_NE(own.rid, other.rid);
        const std::vector<std::uint8_t>& second = sw->Recipes().at(own.rid);
        ASSERT_EQ(second.size(), 3 * 64u);
        EXPECT_EQ(second[32], 0x80 | 17);
        EXPECT_EQ(second[64 + 32], 0x80 | 18);
        EXPECT_EQ(sw->Recipes().at(other.rid), first) << "the other function's chain is as it was";
    }
}

TEST_F(SwitchAdvTest, TheFirmwareTakesChainsOfOneToFiveAllocatedRecipesWithOneRoot)
{
    std::uint16_t ids[6] = {};
    for (std::uint16_t& id : ids) ASSERT_EQ(Run([&] { return qel_alloc_recipe_id(&Hw(), &id); }), 0);
    // Elements of a chain over the first n ids, the last one its root.
    auto chain = [&](std::size_t n) {
        std::vector<std::uint8_t> e(64 * n, 0);
        for (std::size_t i = 0; i < n; ++i) {
            e[64 * i] = std::uint8_t(ids[i]);
            e[64 * i + 16] = i + 1 == n ? std::uint8_t(ids[i] | 0x80) : 0;
        }
        return e;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> elements;
        std::uint16_t status;  // 0: taken
    };
    std::vector<std::uint8_t> twoRoots = chain(2);
    twoRoots[16] = std::uint8_t(ids[0] | 0x80);
    std::vector<std::uint8_t> predefined = chain(1);
    predefined[0] = 1;
    predefined[16] = 0x81;
    std::vector<std::uint8_t> notAllocated = chain(1);
    notAllocated[0] = 20;
    notAllocated[16] = 20 | 0x80;
    const Case cases[] = {
        {"six recipes", chain(6), 14}, {"two roots", twoRoots, 14},   {"a predefined id", predefined, 14},
        {"an id not allocated", notAllocated, 14}, {"five recipes", chain(5), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> e = c.elements;
        const int ret = Run([&] { return qel_aq_add_recipe(&Hw(), e.data(), std::uint16_t(e.size() / 64)); });
        EXPECT_EQ(ret, c.status == 0 ? 0 : QEL_ERR_AQ_ERROR);
        if (c.status != 0) {
            EXPECT_EQ(Hw().adminq.sq_last_status, c.status);
        }
    }
    // Each member reads the whole chain back.
    std::vector<std::uint8_t> back(64 * 64);
    std::uint16_t count = 64;
    ASSERT_EQ(Run([&] { return qel_aq_get_recipe(&Hw(), back.data(), &count, ids[2]); }), 0);
    EXPECT_EQ(count, 5u);
    // A rule of a recipe the firmware does not hold: "unknown index".
    std::uint8_t rule[32] = {};
    rule[4] = 40;
    rule[14] = 16;
    EXPECT_EQ(Run([&] { return qel_aq_sw_rules(&Hw(), rule, 32, 1, QEL_AQC_ADD_SW_RULES); }), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(Hw().adminq.sq_last_status, 2u);
    rule[4] = std::uint8_t(ids[4]);
    EXPECT_EQ(Run([&] { return qel_aq_sw_rules(&Hw(), rule, 32, 1, QEL_AQC_ADD_SW_RULES); }), 0);
}

TEST_F(SwitchAdvTest, BadRulesAreRefusedBeforeAnythingIsSent)
{
    struct Case {
        const char* name;
        std::vector<qel_adv_lkup_elem> lookups;
        std::uint32_t tunnel;
        std::uint32_t action;
        std::uint16_t handle;
        int want;
    };
    qel_adv_lkup_elem none = InnerMac();
    std::memset(none.mask_words, 0, sizeof(none.mask_words));
    qel_adv_lkup_elem bad = InnerMac();
    bad.type = 17;
    std::vector<qel_adv_lkup_elem> many(4, Lookup(6, 0, {1, 2, 3, 4, 5, 6}));
    const Case cases[] = {
        {"no lookups", {}, 27, QEL_FWD_TO_VSI, 3, QEL_ERR_PARAM},
        {"no mask words", {none}, 27, QEL_FWD_TO_VSI, 3, QEL_ERR_PARAM},
        {"more than 20 words", many, 27, QEL_FWD_TO_VSI, 3, QEL_ERR_PARAM},
        {"VSI-list action", {InnerMac()}, 27, QEL_FWD_TO_VSI_LIST, 3, QEL_ERR_CFG},
        {"unknown action", {InnerMac()}, 27, 9, 3, QEL_ERR_PARAM},
        {"invalid handle", {InnerMac()}, 27, QEL_FWD_TO_VSI, 2, QEL_ERR_PARAM},
        {"protocol type above 16", {bad}, 27, QEL_FWD_TO_VSI, 3, QEL_ERR_CFG},
        {"tunnel type without template", {InnerMac()}, 3, QEL_FWD_TO_VSI, 3, QEL_ERR_NOT_SUPPORTED},
        {"20 words and the tunnel flag", {Lookup(6, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                                        18, 19, 20})},
         27, QEL_FWD_TO_VSI, 3, QEL_ERR_MAX_LIMIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qel_adv_rule_info info = Info(c.handle);
        info.tunnel_type = c.tunnel;
        info.action = c.action;
        Fw().ClearLog();
        EXPECT_EQ(Add(c.lookups, info), c.want);
        EXPECT_EQ(Sent(0x0290) + Sent(0x02A0), 0u);
    }
    EXPECT_EQ(Remove({bad}, Info(3)), QEL_ERR_CFG);
    EXPECT_EQ(Remove({Lookup(0, 0, {1})}, Info(3)), QEL_ERR_PARAM) << "no recipe for these words";
}

TEST_F(SwitchAdvTest, RefusedAnswersAndNoMemoryLeaveNothingHalfDone)
{
    const std::vector<qel_adv_lkup_elem> mac = {InnerMac()};
    const std::size_t ids = RecipeIds();
    // The recipe refused: its id goes back, no rule.
    Faults().FailNth(device::faults::FirmwareOpcode(0x0290), 1, FaultAction::WithStatus(16));
    EXPECT_EQ(Add(mac, Info(3)), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(RecipeIds(), ids);
    EXPECT_TRUE(sw->Recipes().empty());
    EXPECT_TRUE(sw->Rules().empty());
    // The rule refused: the recipe stays, nothing booked.
    qel_adv_rule_result res{};
    Faults().FailNth(device::faults::FirmwareOpcode(0x02A0), 1, FaultAction::WithStatus(16));
    EXPECT_EQ(Add(mac, Info(3), &res), QEL_ERR_AQ_ERROR);
    ASSERT_EQ(sw->Recipes().size(), 1u);
    const std::uint16_t rid = sw->Recipes().begin()->first;
    EXPECT_TRUE(Booked(rid).empty());
    EXPECT_TRUE(sw->Rules().empty());

    // No memory for the record of a rule the firmware took: removed again.
    ASSERT_EQ(Add(mac, Info(3)), 0);
    ASSERT_EQ(Remove(mac, Info(3)), 0);
    auto& plan = machine.State<sim::FaultPlan>();
    const std::uint64_t before = plan.Uses(kPoolSite);
    ASSERT_EQ(Add(mac, Info(3)), 0);
    const std::uint64_t perAdd = plan.Uses(kPoolSite) - before;
    ASSERT_EQ(Remove(mac, Info(3)), 0);
    for (std::uint64_t last : {perAdd - 1, perAdd}) {  // the record, its lookup copy
        SCOPED_TRACE(last);
        plan.FailNth(kPoolSite, last);
        EXPECT_EQ(Add(mac, Info(3)), QEL_ERR_NO_MEMORY);
        plan.Clear(kPoolSite);
        EXPECT_TRUE(sw->Rules().empty());
        EXPECT_TRUE(Booked(rid).empty());
    }

    // Joining: the list refused, or the rule's update refused - the rule
    // stays the direct rule of VSI 3, no list left.
    ASSERT_EQ(Add(mac, Info(3), &res), 0);
    const std::size_t lists = Fw().Shared().allocated[3].size();
    for (std::uint16_t op : {std::uint16_t(0x0208), std::uint16_t(0x02A0), std::uint16_t(0x02A1)}) {
        SCOPED_TRACE(op);
        Faults().FailNth(device::faults::FirmwareOpcode(op), 1, FaultAction::WithStatus(16));
        EXPECT_EQ(Add(mac, Info(5)), QEL_ERR_AQ_ERROR);
        ASSERT_EQ(Booked(rid).size(), 1u);
        EXPECT_EQ(Booked(rid)[0]->vsi_list, nullptr);
        EXPECT_EQ(Booked(rid)[0]->vsi_count, 1u);
        EXPECT_EQ(Reaches(*sw->Rule(res.rule_id)), (std::set<std::uint16_t>{103}));
        EXPECT_EQ(Fw().Shared().allocated[3].size(), lists);
    }
    // The removal refused: the record stays and the code comes back.
    Faults().FailNth(device::faults::FirmwareOpcode(0x02A2), 1, FaultAction::WithStatus(16));
    EXPECT_EQ(Remove(mac, Info(3)), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(Booked(rid).size(), 1u);
    // A rule the firmware lost already is unbooked all the same.
    sw->FunctionReset(0);
    EXPECT_EQ(Remove(mac, Info(3)), QEL_ERR_DOES_NOT_EXIST);
    EXPECT_TRUE(Booked(rid).empty());
}

TEST_F(SwitchAdvTest, TheRuleLockIsHeldFromLeavingTheListToRemovingTheRule)
{
    const std::vector<qel_adv_lkup_elem> mac = {InnerMac()};
    qel_adv_rule_result res{};
    ASSERT_EQ(Add(mac, Info(3), &res), 0);
    ASSERT_EQ(Add(mac, Info(5), &res), 0);
    // The firmware notes whether the recipe's lock is held when it takes
    // each list change and the removal; the removal answers late, which
    // gives a second context its chance to join.
    std::vector<std::pair<std::uint16_t, bool>> seen;
    for (std::uint16_t op : {std::uint16_t(0x02A1), std::uint16_t(0x02A2)}) {
        Fw().SetHandler(device::fw::QueueKind::Admin, op, [&, op](device::fw::Firmware& f, device::fw::Command& c) {
            seen.push_back({op, Recipe(res.rid).rule_lock.word != 0});
            if (op == 0x02A1) sw->UpdateRules(f, c); else sw->RemoveRules(f, c);
        });
    }
    Faults().FailNth(device::faults::FirmwareOpcode(0x02A2), 1, FaultAction::Late(20 * sim::kNsPerMs));
    // VSI 5 leaves, then VSI 3 removes the rule while VSI 1 joins.
    ASSERT_EQ(Remove(mac, Info(5)), 0);
    int removed = -999, joined = -999;
    const qel_adv_rule_info three = Info(3);
    sim::Context* a = SimFixture::Start([&] { removed = qel_rem_adv_rule(&Hw(), mac.data(), 1, &three); });
    ASSERT_TRUE(sim.RunUntil([&] { return !seen.empty() && seen.back().first == 0x02A2; }, 10 * sim::kNsPerSec));
    sim::Context* b = SimFixture::Start([&] {
        qel_adv_rule_info info = Info(1);
        joined = qel_add_adv_rule(&Hw(), mac.data(), 1, &info, nullptr);
    });
    ASSERT_TRUE(Finishes(a));
    ASSERT_TRUE(Finishes(b));
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(joined, 0);
    for (const auto& [op, held] : seen) EXPECT_TRUE(held) << "opcode " << op;
    // VSI 1's join is not lost: it has a rule of its own.
    ASSERT_EQ(sw->Rules().size(), 1u);
    EXPECT_EQ(Reaches(sw->Rules().begin()->second), (std::set<std::uint16_t>{101}));
    ASSERT_EQ(Booked(res.rid).size(), 1u);
    EXPECT_EQ(Booked(res.rid)[0]->rule_info.vsi_handle, 1u);
}

TEST_F(SwitchAdvTest, AReplayAfterAResetRestoresTheAdvancedRules)
{
    const std::vector<qel_adv_lkup_elem> shared = {InnerMac(1)};
    const std::vector<qel_adv_lkup_elem> own = {InnerMac(2)};
    qel_adv_rule_result res{};
    ASSERT_EQ(Add(shared, Info(3), &res), 0);
    ASSERT_EQ(Add(shared, Info(5)), 0);
    ASSERT_EQ(Add(own, Info(1)), 0);
    qel_adv_rule_info q = Info(5);
    q.action = QEL_FWD_TO_Q;
    q.forward_id = 7;
    ASSERT_EQ(Add({InnerMac(3)}, q), 0);
    const Seen before = Reached();
    ASSERT_EQ(before.size(), 3u);
    const std::uint64_t blocks = LiveQelBlocks();

    ASSERT_EQ(ResetAndReplayVsis(*sw, Hw(), [&](auto&& f) { return Run(f); }), 0);
    EXPECT_EQ(Reached(), before) << "every advanced rule reaches what it reached";
    EXPECT_EQ(Booked(res.rid).size(), 3u);
    EXPECT_TRUE(qel_list_empty(&Recipe(res.rid).replay_rules));
    EXPECT_EQ(LiveQelBlocks(), blocks);
    // The replayed rules are removable as before.
    ASSERT_EQ(Remove(shared, Info(5)), 0);
    ASSERT_EQ(Remove(shared, Info(3)), 0);
    ASSERT_EQ(Remove(own, Info(1)), 0);
    ASSERT_EQ(Remove({InnerMac(3)}, q), 0);
    EXPECT_TRUE(sw->Rules().empty());
}

}  // namespace
}  // namespace hwtest
