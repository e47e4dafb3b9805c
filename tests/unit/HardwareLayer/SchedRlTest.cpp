// Rate-limit profiles and bandwidth limits against the firmware's scheduler
// model: the rate encoding and the burst size, profiles shared by nodes of
// one layer with their reference counts, the layer that carries a limit,
// refusals, the bandwidth of VSI groups and the saved settings.
#include <gtest/gtest.h>

#include "HardwareLayer/qel_common.h"
#include "SchedFixture.h"

namespace hwtest {
namespace {

using device::fw::SchedulerOptions;

TEST(SchedRateEncoding, RatesAtTheSchedulerClock)
{
    struct Case {
        std::uint32_t clock, kbps;
        std::uint16_t encode, multiplier, wakeUp;
    } cases[] = {
        {367647059u, 500u, 15, 179, 0x96FA},
        {367647059u, 100000000u, 0, 1088, 0x000F},
        {446428571u, 500u, 15, 147, 0x9BE6},
        // A multiplier of exactly 128 is passed over: 716 kbps gives 128 at encode 14.
        {367647059u, 716u, 15, 256, 0x900B},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kbps << " kbps at " << c.clock << " Hz");
        qel_hw hw{};
        hw.sched_clock_freq = c.clock;
        qel_aqc_rl_profile_elem p{};
        ASSERT_EQ(qel_sched_bw_to_rl_profile(&hw, c.kbps, &p), 0);
        EXPECT_EQ(p.rl_encode, c.encode);
        EXPECT_EQ(p.rl_multiply, c.multiplier);
        EXPECT_EQ(p.wake_up_calc, c.wakeUp);
    }
    for (std::uint32_t clock : {367647059u, 416666667u, 446428571u, 390625000u}) {
        SCOPED_TRACE(clock);
        qel_hw hw{};
        hw.sched_clock_freq = clock;
        qel_aqc_rl_profile_elem p{};
        EXPECT_EQ(qel_sched_bw_to_rl_profile(&hw, 500u, &p), 0);
        EXPECT_EQ(qel_sched_bw_to_rl_profile(&hw, 100000000u, &p), 0);
        EXPECT_EQ(qel_sched_bw_to_rl_profile(&hw, 499u, &p), QEL_ERR_PARAM);
        EXPECT_EQ(qel_sched_bw_to_rl_profile(&hw, 100000001u, &p), QEL_ERR_PARAM);
    }
    qel_hw slow{};
    slow.sched_clock_freq = 31;  // no time stamp rate at all
    qel_aqc_rl_profile_elem p{};
    EXPECT_EQ(qel_sched_bw_to_rl_profile(&slow, 500u, &p), QEL_ERR_DOES_NOT_EXIST);
}

TEST(SchedBurstSize, BytesInSixtyFourByteOrKilobyteUnits)
{
    struct Case {
        std::uint32_t bytes;
        int result;
        std::uint16_t stored;
    } cases[] = {
        {15360, 0, 240},       {131008, 0, 2047},     {131039, 0, 0x7FF},   {131040, 0, 0x880},
        {0x1FFC00, 0, 0xFFF},  {64, 0, 1},            {95, 0, 1},           {96, 0, 2},
        {63, QEL_ERR_PARAM, 0x55}, {2096129, QEL_ERR_PARAM, 0x55},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        qel_hw hw{};
        hw.max_burst_size = 0x55;
        EXPECT_EQ(qel_sched_set_burst_size(&hw, c.bytes), c.result);
        EXPECT_EQ(hw.max_burst_size, c.stored);
    }
}

class SchedRlTest : public SchedFixture {
protected:
    // Two VSIs with nodes at the VSI layer (5).
    void TwoVsis()
    {
        AddVsi(0);
        AddVsi(1);
        ASSERT_EQ(CfgVsi(0, 0, 8), 0);
        ASSERT_EQ(CfgVsi(1, 0, 8), 0);
    }
    int Limit(qel_sched_node* node, std::uint32_t kind, std::uint32_t kbps)
    {
        return Run([&] { return qel_sched_set_node_limit(Pi(), node, kind, kbps); });
    }
    std::vector<qel_rl_profile*> Profiles(std::uint8_t layer)
    {
        std::vector<qel_rl_profile*> out;
        qel_list_head* head = &Hw().rl_prof_list[layer];
        for (qel_list_head* e = head->next; e != head; e = e->next) out.push_back(reinterpret_cast<qel_rl_profile*>(e));
        return out;
    }
    const device::fw::SchedNode* FwNode(const qel_sched_node* n) { return model->Node(0, n->element.node_teid); }
};

TEST_F(SchedRlTest, NodesOfALayerWithOneRateShareOneProfile)
{
    TwoVsis();
    qel_sched_node* a = VsiNode(0);
    qel_sched_node* b = VsiNode(1);
    ASSERT_EQ(Limit(a, QEL_RL_KIND_MAX_BW, 10000), 0);
    ASSERT_EQ(Limit(b, QEL_RL_KIND_MAX_BW, 10000), 0);
    ASSERT_EQ(Profiles(5).size(), 1u);
    qel_rl_profile* shared = Profiles(5)[0];
    EXPECT_EQ(shared->ref_count, 2u);
    EXPECT_EQ(shared->bandwidth, 10000u);
    EXPECT_EQ(shared->profile.level, 6u);
    EXPECT_EQ(shared->profile.flags, QEL_RL_TYPE_EIR);
    EXPECT_EQ(shared->profile.max_burst_size, 240u);
    const device::fw::RlProfile* fwProfile = model->Profile(0, 6, 1, shared->profile.profile_id);
    ASSERT_NE(fwProfile, nullptr);
    EXPECT_EQ(fwProfile->burst, 240u);
    EXPECT_EQ(model->ProfileUsers(0, *fwProfile), 2u);
    EXPECT_EQ(FwNode(a)->eirProfile, shared->profile.profile_id);
    EXPECT_EQ(a->element.eir_rl_id, shared->profile.profile_id);
    EXPECT_EQ(Sent(QEL_AQC_ADD_RL_PROFILES), 1u);

    // A new rate for one of them: a second profile; the first keeps one user.
    ASSERT_EQ(Limit(b, QEL_RL_KIND_MAX_BW, 20000), 0);
    ASSERT_EQ(Profiles(5).size(), 2u);
    EXPECT_EQ(Profiles(5)[0]->bandwidth, 20000u) << "new profiles go to the head";
    EXPECT_EQ(shared->ref_count, 1u);
    // Back to the same rate: the profile is reused.
    const std::uint16_t second = Profiles(5)[0]->profile.profile_id;
    ASSERT_EQ(Limit(b, QEL_RL_KIND_MAX_BW, 10000), 0);
    EXPECT_EQ(shared->ref_count, 2u);
    EXPECT_EQ(model->Profile(0, 6, 1, second), nullptr) << "its last user left: removed";
    EXPECT_EQ(Profiles(5).size(), 1u);

    // Resetting writes the default profile and releases the previous one,
    // which goes from the firmware with its last user.
    ASSERT_EQ(Limit(a, QEL_RL_KIND_MAX_BW, QEL_SCHED_DFLT_BW), 0);
    EXPECT_EQ(a->element.eir_rl_id, 0u);
    EXPECT_EQ(FwNode(a)->eirProfile, 0u);
    EXPECT_EQ(shared->ref_count, 1u);
    const std::uint16_t id = shared->profile.profile_id;
    ASSERT_EQ(Limit(b, QEL_RL_KIND_MAX_BW, QEL_SCHED_DFLT_BW), 0);
    EXPECT_TRUE(Profiles(5).empty());
    EXPECT_EQ(model->Profile(0, 6, 1, id), nullptr);

    // Committed and shared limits, each with its own type.
    ASSERT_EQ(Limit(a, QEL_RL_KIND_MIN_BW, 10000), 0);
    ASSERT_EQ(Limit(a, QEL_RL_KIND_SHARED_BW, 10000), 0);
    EXPECT_EQ(Profiles(5).size(), 2u);
    EXPECT_NE(a->element.valid_sections & QEL_SCHED_VALID_SHARED, 0);
    ASSERT_EQ(Limit(a, QEL_RL_KIND_SHARED_BW, QEL_SCHED_DFLT_BW), 0);
    EXPECT_EQ(a->element.srl_id, QEL_SCHED_INVAL_PROF_ID);
    EXPECT_EQ(Profiles(5).size(), 1u);
    EXPECT_EQ(Limit(a, QEL_RL_KIND_MAX_BW, 499), QEL_ERR_PARAM);
    EXPECT_EQ(Limit(a, 4, 10000), QEL_ERR_PARAM);
}

TEST_F(SchedRlTest, TheLayerOfALimitFollowsTheLayersProperties)
{
    SchedulerOptions o;
    for (auto& l : o.layers) l.srlProfiles = 0;
    o.layers[4].srlProfiles = 8;  // shared limits only on layer 4
    o.layers[5].eirProfiles = 0;  // no excess limits on the VSI layer
    Start(o);
    qel_hw& hw = Hw();
    EXPECT_EQ(qel_sched_get_rl_prof_layer(&hw, QEL_RL_KIND_SHARED_BW, 4), 4u);
    EXPECT_EQ(qel_sched_get_rl_prof_layer(&hw, QEL_RL_KIND_SHARED_BW, 3), 4u) << "the layer below";
    EXPECT_EQ(qel_sched_get_rl_prof_layer(&hw, QEL_RL_KIND_SHARED_BW, 5), 4u) << "the layer above";
    EXPECT_EQ(qel_sched_get_rl_prof_layer(&hw, QEL_RL_KIND_SHARED_BW, 7), QEL_SCHED_INVAL_LAYER);
    EXPECT_EQ(qel_sched_get_rl_prof_layer(&hw, QEL_RL_KIND_MAX_BW, 5), QEL_SCHED_INVAL_LAYER);
    EXPECT_EQ(qel_sched_get_rl_prof_layer(&hw, QEL_RL_KIND_MIN_BW, 5), 5u);
    EXPECT_EQ(qel_sched_get_rl_prof_layer(&hw, QEL_RL_KIND_MIN_BW, 9), QEL_SCHED_INVAL_LAYER);

    AddVsi(0);
    ASSERT_EQ(CfgVsi(0, 0, 8), 0);
    qel_sched_node* vsi = VsiNode(0);
    EXPECT_EQ(Limit(vsi, QEL_RL_KIND_MAX_BW, 10000), QEL_ERR_PARAM);
    ASSERT_EQ(Limit(vsi, QEL_RL_KIND_SHARED_BW, 10000), 0);
    ASSERT_EQ(Profiles(4).size(), 1u);
    EXPECT_EQ(Profiles(4)[0]->profile.level, 5u) << "a profile of the layer above";
}

TEST_F(SchedRlTest, RefusalsLeaveTheNodeAndTheProfilesAsTheFirmwareHasThem)
{
    TwoVsis();
    qel_sched_node* a = VsiNode(0);
    const qel_sched_elem before = a->element;
    FailAnswer(QEL_AQC_ADD_RL_PROFILES);
    EXPECT_EQ(Limit(a, QEL_RL_KIND_MAX_BW, 10000), QEL_ERR_PARAM);
    EXPECT_TRUE(Profiles(5).empty());
    EXPECT_EQ(a->element.eir_rl_id, before.eir_rl_id);

    // The node refuses the profile: the node is unchanged, and the unused
    // profile goes at the next limit change.
    FailAnswer(QEL_AQC_CFG_SCHED_ELEMS);
    EXPECT_EQ(Limit(a, QEL_RL_KIND_MAX_BW, 10000), QEL_ERR_CFG);
    EXPECT_EQ(a->element.eir_rl_id, before.eir_rl_id);
    EXPECT_EQ(FwNode(a)->eirProfile, before.eir_rl_id);
    ASSERT_EQ(Profiles(5).size(), 1u);
    EXPECT_EQ(Profiles(5)[0]->ref_count, 0u);
    ASSERT_EQ(Limit(a, QEL_RL_KIND_MAX_BW, 20000), 0);
    EXPECT_EQ(model->Port(0).profiles.size(), 1u) << "the unused one was removed first";
    ASSERT_EQ(Profiles(5).size(), 1u);
    EXPECT_EQ(Profiles(5)[0]->bandwidth, 20000u);

    // A refused removal keeps the record (the firmware keeps the profile).
    FailAnswer(QEL_AQC_REMOVE_RL_PROFILES);
    EXPECT_EQ(Limit(a, QEL_RL_KIND_MAX_BW, QEL_SCHED_DFLT_BW), QEL_ERR_CFG);
    ASSERT_EQ(Profiles(5).size(), 1u);
    EXPECT_NE(model->Profile(0, 6, 1, Profiles(5)[0]->profile.profile_id), nullptr);
    // The purge of the next change takes it.
    ASSERT_EQ(Limit(VsiNode(1), QEL_RL_KIND_MIN_BW, 10000), 0);
    EXPECT_EQ(Profiles(5).size(), 1u);
    EXPECT_EQ(Profiles(5)[0]->profile.flags, QEL_RL_TYPE_CIR);
}

TEST_F(SchedRlTest, TcNodesTakeNoCommittedSettings)
{
    qel_sched_node* tc = qel_sched_get_tc_node(Pi(), 0);
    ASSERT_EQ(Limit(tc, QEL_RL_KIND_MAX_BW, 50000), 0);
    EXPECT_EQ(tc->element.valid_sections & QEL_SCHED_VALID_CIR, 0) << "cleared before sending";
    EXPECT_NE(tc->element.valid_sections & QEL_SCHED_VALID_EIR, 0);
    EXPECT_EQ(Run([&] { return qel_sched_set_node_weight(&Hw(), tc, QEL_RL_KIND_MAX_BW, 7); }), 0);
    EXPECT_EQ(model->Node(0, tc->element.node_teid)->eirWeight, 7u);
    EXPECT_EQ(Run([&] { return qel_sched_set_node_weight(&Hw(), tc, QEL_RL_KIND_SHARED_BW, 7); }), QEL_ERR_PARAM);
}

TEST_F(SchedRlTest, GroupBandwidthIsSetOnTheGroupAndSaved)
{
    TwoVsis();
    ASSERT_EQ(Run([&] { return qel_sched_cfg_group(Pi(), 9, QEL_SCHED_GROUP_TYPE_QUEUE, 0x1); }), 0);
    ASSERT_EQ(Run([&] { return qel_sched_move_vsi_to_group(Pi(), 9, 0, 0x1); }), 0);
    qel_sched_node* group = qel_sched_get_group_node(Pi(), qel_sched_get_tc_node(Pi(), 0), 9);
    ASSERT_NE(group, nullptr);
    const qel_sched_group_info* rec = qel_sched_find_group(&Hw(), 9);

    ASSERT_EQ(Run([&] { return qel_sched_set_group_bw_limit(Pi(), 9, 0, QEL_RL_KIND_MAX_BW, 40000); }), 0);
    EXPECT_EQ(rec->bw_t_info[0].set_bits, QEL_BW_SET_EIR);
    EXPECT_EQ(rec->bw_t_info[0].eir_rate, 40000u);
    ASSERT_EQ(Profiles(3).size(), 1u);
    EXPECT_EQ(FwNode(group)->eirProfile, Profiles(3)[0]->profile.profile_id);
    EXPECT_EQ(Run([&] { return qel_sched_set_group_bw_limit(Pi(), 9, 1, QEL_RL_KIND_MAX_BW, 40000); }),
              QEL_ERR_PARAM) << "no node in TC 1";
    EXPECT_EQ(Run([&] { return qel_sched_set_group_bw_limit(Pi(), 8, 0, QEL_RL_KIND_MAX_BW, 40000); }),
              QEL_ERR_PARAM) << "no such group";

    // Minimum, maximum and shared at once (the group layer carries shared
    // limits); a reset of one is saved as well.
    ASSERT_EQ(Run([&] { return qel_sched_cfg_group_bw(Pi(), 9, 0, 500, 30000, 25000); }), 0);
    EXPECT_EQ(rec->bw_t_info[0].set_bits, QEL_BW_SET_CIR | QEL_BW_SET_EIR | QEL_BW_SET_SHARED);
    EXPECT_EQ(rec->bw_t_info[0].cir_rate, 500u);
    EXPECT_EQ(rec->bw_t_info[0].eir_rate, 30000u);
    EXPECT_EQ(rec->bw_t_info[0].shared_rate, 25000u);
    EXPECT_EQ(Profiles(3).size(), 3u) << "the 40000 kbps profile went with its last user";
    ASSERT_EQ(Run([&] { return qel_sched_cfg_group_bw(Pi(), 9, 0, 500, 30000, QEL_SCHED_DFLT_BW); }), 0);
    EXPECT_EQ(rec->bw_t_info[0].set_bits, QEL_BW_SET_CIR | QEL_BW_SET_EIR);
    EXPECT_EQ(group->element.srl_id, QEL_SCHED_INVAL_PROF_ID);
    EXPECT_EQ(Run([&] { return qel_sched_cfg_group_bw(Pi(), 8, 0, 500, 30000, 1000); }), QEL_ERR_PARAM);
}

TEST_F(SchedRlTest, AGroupWhoseLayerTakesNoSharedLimitIsLimitedOnItsOnlyChild)
{
    // The group layer (3) has no shared profiles: the layer below carries
    // them, and the group's limits go on its only child there. A node of
    // layer 4 holds one VSI, so a second VSI gives the group a second child.
    SchedulerOptions o;
    o.layers[3].srlProfiles = 0;
    o.layers[5].maxSiblings = 1;
    Start(o);
    TwoVsis();
    ASSERT_EQ(Run([&] { return qel_sched_cfg_group(Pi(), 9, QEL_SCHED_GROUP_TYPE_QUEUE, 0x1); }), 0);
    ASSERT_EQ(Run([&] { return qel_sched_move_vsi_to_group(Pi(), 9, 0, 0x1); }), 0);
    qel_sched_node* group = qel_sched_get_group_node(Pi(), qel_sched_get_tc_node(Pi(), 0), 9);
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->child_count, 1u);
    qel_sched_node* child = group->children[0];
    EXPECT_EQ(child->layer, 4u);

    ASSERT_EQ(Run([&] { return qel_sched_cfg_group_bw(Pi(), 9, 0, 500, 30000, 25000); }), 0);
    ASSERT_EQ(Profiles(4).size(), 3u);
    EXPECT_TRUE(Profiles(3).empty());
    const device::fw::SchedNode* fw = FwNode(child);
    EXPECT_NE(fw->srlProfile, device::fw::sched::kNoProfile);
    EXPECT_EQ(child->element.srl_id, fw->srlProfile);
    EXPECT_EQ(FwNode(group)->srlProfile, device::fw::sched::kNoProfile) << "the group node itself is untouched";
    const qel_sched_group_info* rec = qel_sched_find_group(&Hw(), 9);
    EXPECT_EQ(rec->bw_t_info[0].shared_rate, 25000u);

    // With a second child the group has no single node to carry its
    // shared limit: refused, nothing changed.
    ASSERT_EQ(Run([&] { return qel_sched_move_vsi_to_group(Pi(), 9, 1, 0x1); }), 0);
    ASSERT_EQ(group->child_count, 2u);
    Fw().ClearLog();
    EXPECT_EQ(Run([&] { return qel_sched_cfg_group_bw(Pi(), 9, 0, 500, 20000, 15000); }), QEL_ERR_CFG);
    EXPECT_EQ(Sent(QEL_AQC_CFG_SCHED_ELEMS), 0u);
    EXPECT_EQ(rec->bw_t_info[0].shared_rate, 25000u);
}

TEST_F(SchedRlTest, SavedSettingsAreAppliedInTheirOrder)
{
    TwoVsis();
    qel_sched_node* a = VsiNode(0);
    qel_bw_settings bw{};
    EXPECT_EQ(Run([&] { return qel_sched_apply_bw_settings(&Hw(), a, &bw); }), 0);
    EXPECT_EQ(Sent(QEL_AQC_CFG_SCHED_ELEMS), 0u) << "nothing saved, nothing sent";
    bw.set_bits = QEL_BW_SET_ALL;
    bw.priority = 3;
    bw.cir_rate = 1000;
    bw.cir_weight = 9;
    bw.eir_rate = 2000;
    bw.eir_weight = 11;
    bw.shared_rate = 3000;
    ASSERT_EQ(Run([&] { return qel_sched_apply_bw_settings(&Hw(), a, &bw); }), 0);
    const device::fw::SchedNode* n = FwNode(a);
    EXPECT_EQ(n->generic, 3u);
    EXPECT_EQ(n->cirWeight, 9u);
    EXPECT_EQ(n->eirWeight, 11u);
    EXPECT_EQ(Profiles(5).size(), 3u);
    EXPECT_EQ(Run([&] { return qel_sched_apply_bw_settings(&Hw(), nullptr, &bw); }), QEL_ERR_PARAM);
    // The first failure is returned: the excess limit is refused, the
    // weights after it are not sent.
    qel_sched_node* b = VsiNode(1);
    bw.eir_rate = 499;
    EXPECT_EQ(Run([&] { return qel_sched_apply_bw_settings(&Hw(), b, &bw); }), QEL_ERR_PARAM);
    EXPECT_EQ(FwNode(b)->cirWeight, 9u);
    EXPECT_EQ(FwNode(b)->eirWeight, 4u);
}

TEST_F(SchedRlTest, ClearingThePortDropsEveryProfileEvenWhenTheFirmwareRefuses)
{
    TwoVsis();
    ASSERT_EQ(Limit(VsiNode(0), QEL_RL_KIND_MAX_BW, 10000), 0);
    ASSERT_EQ(Limit(VsiNode(1), QEL_RL_KIND_MIN_BW, 10000), 0);
    Hw().reset_in_progress = 1;  // every send refused, as during a reset
    OnThread([&] { qel_sched_clear_port(Pi()); });
    Hw().reset_in_progress = 0;
    EXPECT_EQ(Pi()->sched_root, nullptr);
    EXPECT_EQ(Pi()->port_state, 0);
    EXPECT_TRUE(Profiles(5).empty());
    EXPECT_EQ(qel_get_vsi_ctx(&Hw(), 0)->sched_state.vsi_node[0], nullptr) << "no pointer into the freed tree";
    // The fixture's teardown checks that nothing is left.
}

}  // namespace
}  // namespace hwtest
