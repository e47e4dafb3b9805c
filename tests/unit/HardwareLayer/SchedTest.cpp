// The transmit scheduler tree against the firmware's scheduler model: the
// tree built from the default topology and trimmed, the layer formulas,
// VSI subtrees and their sizing, spill-over to the next parent, suspend and
// resume, the parent of a new queue, the removal of a VSI's nodes, VSI
// groups with their moves, and the mirror kept in step with the firmware
// when the firmware refuses or memory runs out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "HardwareLayer/qel_common.h"
#include "HardwareLayer/qel_sched_priv.h"
#include "HardwareLayer/qel_switch_rules.h"
#include "SchedFixture.h"

namespace hwtest {
namespace {

using device::fw::SchedulerOptions;

class SchedTest : public SchedFixture {
protected:
    // A queue leaf under `parent` in the firmware and the mirror.
    std::uint32_t AddQueue(qel_sched_node* parent)
    {
        std::uint32_t teid = 0;
        EXPECT_EQ(model->AddLeaf(0, parent->element.node_teid, nullptr, teid), 0);
        qel_sched_elem e{};
        e.parent_teid = parent->element.node_teid;
        e.node_teid = teid;
        EXPECT_EQ(Run([&] { return qel_sched_add_node(Pi(), 8, &e); }), 0);
        return teid;
    }
    void RemoveQueue(std::uint32_t teid)
    {
        EXPECT_EQ(model->RemoveLeaf(0, teid), 0);
        OnThread([&] { qel_sched_free_node(Pi(), qel_sched_find_node(Pi()->sched_root, teid)); });
    }
    std::size_t QueueGroups(std::uint16_t handle, std::uint8_t tc = 0)
    {
        std::size_t n = 0;
        for (qel_sched_node* q : Siblings(tc, 7)) {
            const qel_sched_node* up = q;
            while (up != nullptr && up->layer > 5) up = up->parent;
            n += up != nullptr && up->vsi_handle == handle ? 1 : 0;
        }
        return n;
    }
};

TEST_F(SchedTest, LayerFormulas)
{
    struct Case {
        std::uint8_t layers, entry, vsi, group, qgroup;
    } cases[] = {
        {9, 2, 5, 3, 7},  // the device's tree
        {5, 3, 3, 3, 3},  // all three collapse to the entry layer
        {8, 2, 4, 2, 6},  // the group layer would be the entry layer itself
        {8, 1, 4, 2, 6},
        {6, 3, 3, 3, 4},  // the VSI layer would not be below the entry layer
        {6, 1, 2, 1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.layers) << " layers, entry " << int(c.entry));
        qel_hw hw{};
        hw.sched_layers = c.layers;
        hw.sw_entry_layer = c.entry;
        EXPECT_EQ(qel_sched_get_vsi_layer(&hw), c.vsi);
        EXPECT_EQ(qel_sched_get_group_layer(&hw), c.group);
        EXPECT_EQ(qel_sched_get_qgrp_layer(&hw), c.qgroup);
    }
}

TEST_F(SchedTest, BringUpBuildsTheTreeAndTrimsTheDefaultBranch)
{
    qel_hw& hw = Hw();
    EXPECT_EQ(hw.sched_layers, 9);
    EXPECT_EQ(hw.sched_phys_layers, 9);
    EXPECT_EQ(hw.sched_max_cgds, 4);
    EXPECT_EQ(hw.sw_entry_layer, 2);
    ASSERT_NE(hw.layer_props, nullptr);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(hw.max_children[i], 8u) << i;
    EXPECT_EQ(hw.max_children[8], 0u);
    EXPECT_EQ(hw.sched_clock_freq, 367647059u);
    EXPECT_EQ(hw.max_burst_size, 240u) << "15,360 bytes";
    EXPECT_EQ(Pi()->port_state, 1);

    // Root and TC only, in the mirror and in the firmware: the default
    // leaf and the branch from the entry point down were deleted.
    ASSERT_NE(Pi()->sched_root, nullptr);
    EXPECT_EQ(Pi()->sched_root->element.node_teid, model->Root(0));
    EXPECT_EQ(Pi()->sched_root->element.elem_type, QEL_SCHED_NODE_ROOT_PORT);
    ASSERT_EQ(Pi()->sched_root->child_count, 1u);
    qel_sched_node* tc = qel_sched_get_tc_node(Pi(), 0);
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(tc->element.elem_type, QEL_SCHED_NODE_TC);
    EXPECT_EQ(tc->child_count, 0u);
    EXPECT_EQ(qel_sched_get_tc_node(Pi(), 1), nullptr);
    EXPECT_EQ(Mirror(), Firmware());
    EXPECT_EQ(model->NodeCount(0), 2u);
    EXPECT_EQ(Sent(QEL_AQC_DELETE_SCHED_ELEMS), 7u) << "the leaf, then layers 7 to 2";
    EXPECT_EQ(Siblings(0, 1), std::vector<qel_sched_node*>{tc});
    EXPECT_TRUE(Siblings(0, 2).empty());
    ExpectSiblingChains();
    // The last non-leaf element of the first branch (layer 7) was noted.
    EXPECT_NE(Pi()->last_node_teid, 0u);
    EXPECT_EQ(model->Node(0, Pi()->last_node_teid), nullptr) << "deleted with the trimmed branch";
}

TEST_F(SchedTest, ClockChoicesAndAKeptBurstSize)
{
    const std::uint32_t clocks[] = {367647059u, 416666667u, 446428571u, 390625000u};
    for (std::uint8_t sel = 0; sel < 4; ++sel) {
        SCOPED_TRACE(int(sel));
        SchedulerOptions o;
        o.clockSelect = sel;
        Build();
        model = &device::fw::InstallSchedulerCommands(Fw());
        model->Options() = o;
        Hw().max_burst_size = 0x123;
        ASSERT_EQ(Run([&] { return qel_init_hw(&Hw()); }), 0);
        EXPECT_EQ(Hw().sched_clock_freq, clocks[sel]);
        EXPECT_EQ(Hw().max_burst_size, 0x123u) << "a burst size already set is kept";
    }
}

TEST_F(SchedTest, EveryTrafficClassBranchGivesATcNodeAndTheEtsAnswerMapsThem)
{
    SchedulerOptions o;
    o.trafficClasses = 3;
    Start(o);
    for (std::uint8_t tc = 0; tc < 3; ++tc) {
        qel_sched_node* node = qel_sched_get_tc_node(Pi(), tc);
        ASSERT_NE(node, nullptr) << int(tc);
        EXPECT_EQ(node->element.node_teid, model->Port(0).tcNodes[tc]);
    }
    EXPECT_EQ(Mirror(), Firmware());

    // A TC node the mirror does not have is added under the root by the
    // ETS answer; TC nodes no longer named are marked not in use.
    auto& port = model->Port(0);
    device::fw::SchedNode extra;
    extra.teid = 0x7777;
    extra.parent = port.root;
    extra.layer = 1;
    extra.type = device::fw::sched::kTc;
    port.nodes[extra.teid] = extra;
    port.nodes[port.root].children.push_back(extra.teid);
    port.tcNodes = {port.tcNodes[0], extra.teid};
    std::uint8_t buf[QEL_SCHED_ETS_BUF_SIZE] = {};
    ASSERT_EQ(Run([&] { return qel_query_port_ets(Pi(), buf, sizeof(buf), nullptr); }), 0);
    qel_sched_node* tc1 = qel_sched_get_tc_node(Pi(), 1);
    ASSERT_NE(tc1, nullptr);
    EXPECT_EQ(tc1->element.node_teid, 0x7777u);
    EXPECT_EQ(Pi()->sched_root->child_count, 4u);
    int unused = 0;
    for (std::uint16_t i = 0; i < Pi()->sched_root->child_count; ++i) unused += Pi()->sched_root->children[i]->in_use ? 0 : 1;
    EXPECT_EQ(unused, 2) << "the two TC nodes the answer no longer names";
    EXPECT_EQ(Mirror(), Firmware());
    ExpectSiblingChains();
}

TEST_F(SchedTest, AnAnswerShorterThanItsReaderNeedsIsRefused)
{
    // Bring-up: the topology, the resources and the read-back of elements,
    // each answered one byte short of what is read and then just long
    // enough (one TC: one branch of 224 bytes; nine layers: 320 bytes).
    struct Case {
        std::uint16_t opcode, length;
        int expected;
    } cases[] = {
        {QEL_AQC_GET_DFLT_TOPO, QEL_SCHED_TOPO_BRANCH_SIZE - 1, QEL_ERR_AQ_ERROR},
        {QEL_AQC_GET_DFLT_TOPO, QEL_SCHED_TOPO_BRANCH_SIZE, 0},
        // Without the resources the tree has no layers to be built on.
        {QEL_AQC_QUERY_SCHED_RES, QEL_SCHED_RES_GENERAL - 1, QEL_ERR_CFG},
        {QEL_AQC_QUERY_SCHED_RES, QEL_SCHED_RES_BUF_SIZE - 1, QEL_ERR_CFG},
        {QEL_AQC_QUERY_SCHED_RES, QEL_SCHED_RES_BUF_SIZE, 0},
        {QEL_AQC_GET_SCHED_ELEMS, QEL_SCHED_ELEM_SIZE - 1, QEL_ERR_AQ_ERROR},
        {QEL_AQC_GET_SCHED_ELEMS, QEL_SCHED_ELEM_SIZE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.opcode << std::dec << " answering " << c.length);
        Build();
        model = &device::fw::InstallSchedulerCommands(Fw());
        model->Options().answerLength[c.opcode] = c.length;
        EXPECT_EQ(Run([&] { return qel_init_hw(&Hw()); }), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(Mirror(), Firmware());
        } else if (c.opcode == QEL_AQC_QUERY_SCHED_RES) {
            EXPECT_EQ(Hw().layer_props, nullptr);
        }
    }

    // The port's ETS view: an answer that ends before the TC node ids names
    // no node, whatever the buffer held before; the mirror is unchanged.
    SchedulerOptions o;
    o.trafficClasses = 2;
    for (std::uint16_t length : {16, 63, 64}) {
        SCOPED_TRACE(testing::Message() << "ETS answer of " << length << " bytes");
        Start(o);
        const auto before = Mirror();
        const std::uint32_t tc0 = model->Port(0).tcNodes[0];
        const std::uint32_t stranger = Pi()->sched_root->element.node_teid + 0x100;
        model->Options().answerLength[QEL_AQC_QUERY_PORT_ETS] = length;
        std::uint8_t buf[QEL_SCHED_ETS_BUF_SIZE];
        for (std::size_t i = 0; i < sizeof(buf); i += 4) std::memcpy(&buf[i], i < 36 ? &tc0 : &stranger, 4);
        Fw().ClearLog();
        EXPECT_EQ(Run([&] { return qel_query_port_ets(Pi(), buf, sizeof(buf), nullptr); }),
                  length < QEL_SCHED_ETS_BUF_SIZE ? QEL_ERR_AQ_ERROR : 0);
        EXPECT_EQ(Sent(QEL_AQC_GET_SCHED_ELEMS), 0u) << "no node named by stale bytes is read";
        for (std::uint16_t i = 0; i < Pi()->sched_root->child_count; ++i)
            EXPECT_TRUE(Pi()->sched_root->children[i]->in_use) << i;
        EXPECT_NE(qel_sched_get_tc_node(Pi(), 1), nullptr);
        EXPECT_EQ(Mirror(), before);
        for (std::size_t i = length; i < sizeof(buf); ++i) {
            EXPECT_EQ(buf[i], 0u) << "byte " << i;
        }
    }
}

TEST_F(SchedTest, AVsiSubtreeIsSizedByItsQueuesAndGrowsOnlyByWhatTheIncreaseNeeds)
{
    // Queue groups of 8 queues. Growing from 4 to 20 queues needs 3 queue
    // groups in all: the one there and 2 more (not 3 more, as sizing by the
    // whole new count would add).
    struct Case {
        std::uint16_t first, second;
        std::size_t afterFirst, afterSecond;
    } cases[] = {
        {20, 4, 3, 3},
        {4, 20, 1, 3},
        {1, 8, 1, 1},
        {8, 9, 1, 2},
        {64, 65, 8, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second << " queues");
        Start();
        AddVsi(3);
        ASSERT_EQ(CfgVsi(3, 0, c.first), 0);
        EXPECT_EQ(QueueGroups(3), c.afterFirst);
        ASSERT_EQ(CfgVsi(3, 0, c.second), 0);
        EXPECT_EQ(QueueGroups(3), c.afterSecond);
        const qel_vsi_ctx* ctx = qel_get_vsi_ctx(&Hw(), 3);
        EXPECT_EQ(ctx->sched_state.max_lan_queues[0], std::max(c.first, c.second));
        EXPECT_GE(ctx->lan_queue_count[0], std::max(c.first, c.second)) << "queue records grown";
        EXPECT_EQ(Mirror(), Firmware());
        ExpectSiblingChains();
    }

    // The subtree of a first VSI: one node on each layer from the entry
    // layer to the VSI layer, the VSI node named by its handle.
    Start();
    AddVsi(0);
    ASSERT_EQ(CfgVsi(0, 0, 20), 0);
    qel_sched_node* vsi = VsiNode(0);
    ASSERT_NE(vsi, nullptr);
    EXPECT_EQ(vsi->layer, 5);
    EXPECT_EQ(qel_get_vsi_ctx(&Hw(), 0)->sched_state.vsi_node[0], vsi);
    for (std::uint8_t l = 2; l <= 6; ++l) EXPECT_EQ(Siblings(0, l).size(), 1u) << int(l);
    EXPECT_EQ(Siblings(0, 7).size(), 3u);
    for (qel_sched_node* q : Siblings(0, 7)) EXPECT_EQ(q->owner, QEL_SCHED_NODE_OWNER_LAN);
    // A second VSI shares the layers above the VSI layer.
    AddVsi(1);
    ASSERT_EQ(CfgVsi(1, 0, 2), 0);
    EXPECT_EQ(Siblings(0, 4).size(), 1u);
    EXPECT_EQ(Siblings(0, 5).size(), 2u);
    EXPECT_EQ(VsiNode(1)->parent, vsi->parent);
    // RDMA queue sets get queue groups of their own owner.
    ASSERT_EQ(CfgVsi(0, 0, 2, true, QEL_SCHED_NODE_OWNER_RDMA), 0);
    qel_sched_node* rdma = qel_sched_find_queue_parent(Pi(), 0, 0, QEL_SCHED_NODE_OWNER_RDMA);
    ASSERT_NE(rdma, nullptr);
    EXPECT_EQ(rdma->owner, QEL_SCHED_NODE_OWNER_RDMA);
    EXPECT_EQ(Mirror(), Firmware());

    // Refused: no TC node, no VSI context.
    EXPECT_EQ(CfgVsi(0, 1, 4), QEL_ERR_PARAM);
    EXPECT_EQ(CfgVsi(9, 0, 4), QEL_ERR_PARAM);
}

TEST_F(SchedTest, ANodeThatIsFullSpillsOverToItsNextSiblingInsideItsVsi)
{
    SchedulerOptions o;
    o.layers[7].maxSiblings = 4;  // a layer-6 node holds 4 queue groups
    Start(o);
    AddVsi(0);
    AddVsi(1);
    // VSI 0: A with 4 queue groups; VSI 1: C; VSI 0 again: B with one.
    // The chain of layer 6 is A, C, B.
    ASSERT_EQ(CfgVsi(0, 0, 32), 0);
    ASSERT_EQ(CfgVsi(1, 0, 8), 0);
    ASSERT_EQ(CfgVsi(0, 0, 40), 0);
    std::vector<qel_sched_node*> l6 = Siblings(0, 6);
    ASSERT_EQ(l6.size(), 3u);
    qel_sched_node* a = l6[0];
    qel_sched_node* c = l6[1];
    qel_sched_node* b = l6[2];
    ASSERT_EQ(c->parent, VsiNode(1));
    ASSERT_EQ(a->child_count, 4u);
    ASSERT_EQ(b->child_count, 1u);

    // 48 queues need one more queue group and no layer-6 node: A is full,
    // and the group goes under B, not under VSI 1's C.
    ASSERT_EQ(CfgVsi(0, 0, 48), 0);
    EXPECT_EQ(QueueGroups(0), 6u);
    EXPECT_EQ(b->child_count, 2u);
    EXPECT_EQ(c->child_count, 1u);
    EXPECT_EQ(Mirror(), Firmware());
    // VSI 1 goes, and with it only its own nodes.
    ASSERT_EQ(Run([&] { return qel_sched_rm_vsi_lan_cfg(Pi(), 1); }), 0);
    EXPECT_EQ(QueueGroups(0), 6u);
    EXPECT_EQ(Siblings(0, 6).size(), 2u);
    EXPECT_EQ(Mirror(), Firmware());
    ExpectSiblingChains();

    qel_sched_node* tc = qel_sched_get_tc_node(Pi(), 0);
    std::uint16_t added = 0;
    std::uint32_t first = 0;
    // Two nodes under the full A: both under B, the first new one named.
    ASSERT_EQ(Run([&] { return qel_sched_grow_layer(Pi(), tc, a, 7, 2, &added, &first); }), 0);
    EXPECT_EQ(added, 2u);
    EXPECT_EQ(b->child_count, 4u);
    EXPECT_EQ(first, b->children[2]->element.node_teid);
    // A second VSI's node comes after B on the chain; it takes nothing of
    // VSI 0's, and the sibling chain inside VSI 0 runs out.
    AddVsi(2);
    ASSERT_EQ(CfgVsi(2, 0, 8), 0);
    Fw().ClearLog();
    EXPECT_EQ(Run([&] { return qel_sched_grow_layer(Pi(), tc, a, 7, 1, &added, &first); }), QEL_ERR_PARAM);
    EXPECT_EQ(added, 0u);
    EXPECT_EQ(Sent(QEL_AQC_ADD_SCHED_ELEMS), 0u);
    EXPECT_EQ(Siblings(0, 6).back()->child_count, 1u);
    EXPECT_EQ(Mirror(), Firmware());

    // A TC node that cannot take the nodes wanted: -12, nothing sent.
    EXPECT_EQ(Run([&] { return qel_sched_grow_layer(Pi(), tc, tc, 2, 9, &added, &first); }), QEL_ERR_CFG);
    EXPECT_EQ(Sent(QEL_AQC_ADD_SCHED_ELEMS), 0u);
    // A layer above the entry layer is refused.
    EXPECT_EQ(Run([&] { return qel_sched_grow_layer(Pi(), tc, Pi()->sched_root, 1, 1, &added, &first); }),
              QEL_ERR_PARAM);
}

TEST_F(SchedTest, AResizeThatFailsTakesBackTheNodesItAdded)
{
    SchedulerOptions o;
    o.layers[7].maxSiblings = 4;
    Start(o);
    AddVsi(0);
    ASSERT_EQ(CfgVsi(0, 0, 8), 0);
    const auto before = Mirror();
    // 40 queues: one layer-6 node is added, then the queue groups under it
    // are refused; the layer-6 node goes again, in the firmware as well.
    Faults().FailNth(device::faults::FirmwareOpcode(QEL_AQC_ADD_SCHED_ELEMS), 2,
                     device::FaultAction::WithStatus(14));
    EXPECT_EQ(CfgVsi(0, 0, 40), QEL_ERR_CFG);
    EXPECT_EQ(Mirror(), before);
    EXPECT_EQ(Mirror(), Firmware());
    ExpectSiblingChains();
    EXPECT_EQ(qel_get_vsi_ctx(&Hw(), 0)->sched_state.max_lan_queues[0], 8u);
    // Tried again, it adds what it needs.
    ASSERT_EQ(CfgVsi(0, 0, 40), 0);
    EXPECT_EQ(QueueGroups(0), 5u);
    EXPECT_EQ(Mirror(), Firmware());
}

TEST_F(SchedTest, DisablingSuspendsTheVsiNodeAndEnablingResumesTheSameNode)
{
    AddVsi(0);
    ASSERT_EQ(CfgVsi(0, 0, 8), 0);
    qel_sched_node* vsi = VsiNode(0);
    ASSERT_NE(vsi, nullptr);
    const std::size_t nodes = model->NodeCount(0);
    ASSERT_EQ(CfgVsi(0, 0, 8, false), 0);
    EXPECT_EQ(vsi->in_use, 0);
    EXPECT_TRUE(model->Node(0, vsi->element.node_teid)->suspended);
    Fw().ClearLog();
    ASSERT_EQ(CfgVsi(0, 0, 8, false), 0);
    EXPECT_EQ(Sent(QEL_AQC_SUSPEND_SCHED_ELEMS), 0u) << "already suspended";
    ASSERT_EQ(CfgVsi(0, 0, 8), 0);
    EXPECT_EQ(VsiNode(0), vsi);
    EXPECT_EQ(vsi->in_use, 1);
    EXPECT_FALSE(model->Node(0, vsi->element.node_teid)->suspended);
    EXPECT_EQ(model->NodeCount(0), nodes) << "no node added";
    EXPECT_EQ(Sent(QEL_AQC_ADD_SCHED_ELEMS), 0u);

    // A refused suspend leaves the node running.
    FailAnswer(QEL_AQC_SUSPEND_SCHED_ELEMS);
    EXPECT_EQ(CfgVsi(0, 0, 8, false), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(vsi->in_use, 1);
    EXPECT_FALSE(model->Node(0, vsi->element.node_teid)->suspended);
}

TEST_F(SchedTest, ANewQueueGoesUnderTheQueueGroupWithTheFewestQueues)
{
    AddVsi(0);
    ASSERT_EQ(CfgVsi(0, 0, 24), 0);  // three queue groups
    const std::vector<qel_sched_node*> groups = Siblings(0, 7);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(qel_sched_find_queue_parent(Pi(), 0, 0, QEL_SCHED_NODE_OWNER_LAN), groups[0]) << "empty: first";
    AddQueue(groups[0]);
    EXPECT_EQ(qel_sched_find_queue_parent(Pi(), 0, 0, QEL_SCHED_NODE_OWNER_LAN), groups[1]);
    AddQueue(groups[1]);
    AddQueue(groups[1]);
    AddQueue(groups[2]);
    EXPECT_EQ(qel_sched_find_queue_parent(Pi(), 0, 0, QEL_SCHED_NODE_OWNER_LAN), groups[0]) << "earliest on ties";
    for (int i = 0; i < 7; ++i) AddQueue(groups[0]);  // full (8)
    EXPECT_EQ(qel_sched_find_queue_parent(Pi(), 0, 0, QEL_SCHED_NODE_OWNER_LAN), groups[2]);
    EXPECT_EQ(qel_sched_find_queue_parent(Pi(), 0, 0, QEL_SCHED_NODE_OWNER_RDMA), nullptr) << "no RDMA group";
    EXPECT_EQ(qel_sched_find_queue_parent(Pi(), 0, 1, QEL_SCHED_NODE_OWNER_LAN), nullptr) << "no node in TC 1";
    // Another VSI's queue groups are not candidates.
    AddVsi(1);
    ASSERT_EQ(CfgVsi(1, 0, 1), 0);
    EXPECT_NE(qel_sched_find_queue_parent(Pi(), 1, 0, QEL_SCHED_NODE_OWNER_LAN), groups[2]);
    EXPECT_EQ(Mirror(), Firmware());

    // Ties go to the earliest queue group on the chain, also where the
    // tree holds them in another order: with 4 queue groups to a layer-6
    // node, A takes groups 1 and 2, B groups 3 to 5, and A group 6 last.
    SchedulerOptions o;
    o.layers[7].maxSiblings = 4;
    Start(o);
    AddVsi(0);
    ASSERT_EQ(CfgVsi(0, 0, 16), 0);
    ASSERT_EQ(CfgVsi(0, 0, 40), 0);
    ASSERT_EQ(CfgVsi(0, 0, 48), 0);
    const std::vector<qel_sched_node*> q = Siblings(0, 7);
    ASSERT_EQ(q.size(), 6u);
    ASSERT_EQ(q[5]->parent, q[0]->parent);
    ASSERT_NE(q[2]->parent, q[0]->parent);
    for (int g : {0, 0, 1, 1, 2, 3, 3, 4, 4, 5}) AddQueue(q[g]);
    EXPECT_EQ(qel_sched_find_queue_parent(Pi(), 0, 0, QEL_SCHED_NODE_OWNER_LAN), q[2]);
}

TEST_F(SchedTest, AVsisNodesGoOnlyWithoutQueues)
{
    AddVsi(0);
    ASSERT_EQ(CfgVsi(0, 0, 8), 0);
    ASSERT_EQ(CfgVsi(0, 0, 2, true, QEL_SCHED_NODE_OWNER_RDMA), 0);
    qel_sched_node* group = qel_sched_find_queue_parent(Pi(), 0, 0, QEL_SCHED_NODE_OWNER_LAN);
    const std::uint32_t queue = AddQueue(group);
    const auto before = Mirror();
    EXPECT_EQ(Run([&] { return qel_sched_rm_vsi_lan_cfg(Pi(), 0); }), QEL_ERR_IN_USE);
    EXPECT_EQ(Mirror(), before);
    RemoveQueue(queue);

    // The LAN nodes go; the RDMA ones keep the VSI node.
    ASSERT_EQ(Run([&] { return qel_sched_rm_vsi_lan_cfg(Pi(), 0); }), 0);
    ASSERT_NE(VsiNode(0), nullptr);
    EXPECT_EQ(qel_sched_find_queue_parent(Pi(), 0, 0, QEL_SCHED_NODE_OWNER_LAN), nullptr);
    EXPECT_NE(qel_sched_find_queue_parent(Pi(), 0, 0, QEL_SCHED_NODE_OWNER_RDMA), nullptr);
    EXPECT_EQ(qel_get_vsi_ctx(&Hw(), 0)->sched_state.max_lan_queues[0], 0u);
    EXPECT_EQ(Mirror(), Firmware());
    // Then the RDMA nodes, and with them the VSI node.
    ASSERT_EQ(Run([&] { return qel_sched_rm_vsi_rdma_cfg(Pi(), 0); }), 0);
    EXPECT_EQ(VsiNode(0), nullptr);
    EXPECT_EQ(qel_get_vsi_ctx(&Hw(), 0)->sched_state.vsi_node[0], nullptr);
    EXPECT_EQ(Mirror(), Firmware());
    ExpectSiblingChains();
    // Enabling again builds a new subtree.
    ASSERT_EQ(CfgVsi(0, 0, 8), 0);
    EXPECT_NE(VsiNode(0), nullptr);
    EXPECT_EQ(QueueGroups(0), 1u);
    EXPECT_EQ(Run([&] { return qel_sched_rm_vsi_lan_cfg(Pi(), 42); }), QEL_ERR_PARAM);
}

TEST_F(SchedTest, VsiGroupsTakeVsisAndGiveThemBackWhenRemoved)
{
    AddVsi(0);
    AddVsi(1);
    ASSERT_EQ(CfgVsi(0, 0, 8), 0);
    ASSERT_EQ(CfgVsi(1, 0, 8), 0);
    ASSERT_EQ(Run([&] { return qel_sched_cfg_group(Pi(), 5, QEL_SCHED_GROUP_TYPE_QUEUE, 0x1); }), 0);
    qel_sched_node* tc = qel_sched_get_tc_node(Pi(), 0);
    qel_sched_node* group = qel_sched_get_group_node(Pi(), tc, 5);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->layer, 3);
    const qel_sched_group_info* rec = qel_sched_find_group(&Hw(), 5);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->tc_bitmap, 0x1u);
    EXPECT_EQ(rec->replay_tc_bitmap, 0x1u);
    EXPECT_EQ(Mirror(), Firmware());

    // Moving a VSI under the group adds the layer between them once.
    ASSERT_EQ(Run([&] { return qel_sched_move_vsi_to_group(Pi(), 5, 0, 0x1); }), 0);
    qel_sched_node* vsi = VsiNode(0);
    EXPECT_EQ(vsi->parent->parent, group);
    EXPECT_EQ(model->Node(0, vsi->element.node_teid)->parent, vsi->parent->element.node_teid);
    EXPECT_EQ(Mirror(), Firmware());
    Fw().ClearLog();
    ASSERT_EQ(Run([&] { return qel_sched_move_vsi_to_group(Pi(), 5, 0, 0x1); }), 0);
    EXPECT_EQ(Sent(QEL_AQC_MOVE_SCHED_ELEMS), 0u) << "already under the group";
    ASSERT_EQ(Run([&] { return qel_sched_move_vsi_to_group(Pi(), 5, 1, 0x1); }), 0);
    EXPECT_EQ(VsiNode(1)->parent, vsi->parent) << "the free slot under the group is used";

    // Removing the group gives its VSIs back to the default group.
    ASSERT_EQ(Run([&] { return qel_sched_rm_group(Pi(), 5); }), 0);
    EXPECT_EQ(qel_sched_find_group(&Hw(), 5), nullptr);
    EXPECT_EQ(qel_sched_get_group_node(Pi(), tc, 5), nullptr);
    EXPECT_NE(VsiNode(0)->parent, nullptr);
    EXPECT_EQ(VsiNode(0)->parent->layer, 4);
    EXPECT_EQ(Mirror(), Firmware());
    ExpectSiblingChains();

    EXPECT_EQ(Run([&] { return qel_sched_rm_group(Pi(), 5); }), QEL_ERR_DOES_NOT_EXIST);
    EXPECT_EQ(Run([&] { return qel_sched_move_vsi_to_group(Pi(), 6, 0, 0x1); }), QEL_ERR_PARAM);
}

TEST_F(SchedTest, AVsiMovedBetweenTwoGroupsLeavesTheFirstOneEmpty)
{
    AddVsi(0);
    AddVsi(1);
    ASSERT_EQ(CfgVsi(0, 0, 8), 0);
    ASSERT_EQ(CfgVsi(1, 0, 8), 0);
    for (std::uint32_t id : {5u, 6u})
        ASSERT_EQ(Run([&] { return qel_sched_cfg_group(Pi(), id, QEL_SCHED_GROUP_TYPE_QUEUE, 0x1); }), 0);
    ASSERT_EQ(Run([&] { return qel_sched_move_vsi_to_group(Pi(), 5, 0, 0x1); }), 0);
    ASSERT_EQ(Run([&] { return qel_sched_move_vsi_to_group(Pi(), 5, 1, 0x1); }), 0);
    ASSERT_EQ(Run([&] { return qel_sched_move_vsi_to_group(Pi(), 6, 0, 0x1); }), 0);
    qel_sched_node* tc = qel_sched_get_tc_node(Pi(), 0);
    qel_sched_node* g5 = qel_sched_get_group_node(Pi(), tc, 5);
    qel_sched_node* g6 = qel_sched_get_group_node(Pi(), tc, 6);
    ASSERT_NE(g5, nullptr);
    ASSERT_NE(g6, nullptr);
    EXPECT_EQ(VsiNode(0)->parent->parent, g6);
    EXPECT_EQ(VsiNode(1)->parent->parent, g5);

    // Walking group 5 finds VSI 1 only; VSI 0 is listed by group 6 alone.
    auto members = [&](std::uint32_t id) {
        std::set<std::uint16_t> out;
        const qel_sched_group_info* grp = qel_sched_find_group(&Hw(), id);
        for (const qel_list_head* e = grp->vsi_list.next; e != &grp->vsi_list; e = e->next) {
            const auto* v = reinterpret_cast<const qel_sched_group_vsi*>(e);
            EXPECT_NE(v->tc_bitmap, 0u) << "an entry without TCs is freed";
            out.insert(v->vsi_handle);
        }
        return out;
    };
    EXPECT_EQ(members(5), std::set<std::uint16_t>{1});
    EXPECT_EQ(members(6), std::set<std::uint16_t>{0});

    // Group 5 goes: VSI 1 back to the default group, VSI 0 stays in 6.
    ASSERT_EQ(Run([&] { return qel_sched_rm_group(Pi(), 5); }), 0);
    EXPECT_EQ(qel_sched_find_group(&Hw(), 5), nullptr);
    EXPECT_EQ(qel_sched_get_group_node(Pi(), tc, 5), nullptr);
    EXPECT_EQ(VsiNode(0)->parent->parent, g6);
    EXPECT_EQ(VsiNode(1)->parent->parent->group_id, QEL_SCHED_DFLT_GROUP_ID);
    EXPECT_EQ(members(6), std::set<std::uint16_t>{0});
    EXPECT_EQ(Mirror(), Firmware());
    ExpectSiblingChains();
    ASSERT_EQ(Run([&] { return qel_sched_rm_group(Pi(), 6); }), 0);
    EXPECT_EQ(VsiNode(0)->parent->parent->group_id, QEL_SCHED_DFLT_GROUP_ID);
    EXPECT_EQ(Mirror(), Firmware());
}

TEST_F(SchedTest, AGroupOfTwoTrafficClassesIsRemovedFromBoth)
{
    SchedulerOptions o;
    o.trafficClasses = 2;
    Start(o);
    AddVsi(0);
    for (std::uint8_t tc = 0; tc < 2; ++tc) ASSERT_EQ(CfgVsi(0, tc, 8), 0);
    const auto before = Mirror();
    ASSERT_EQ(Run([&] { return qel_sched_cfg_group(Pi(), 5, QEL_SCHED_GROUP_TYPE_QUEUE, 0x3); }), 0);
    ASSERT_EQ(Run([&] { return qel_sched_move_vsi_to_group(Pi(), 5, 0, 0x3); }), 0);
    for (std::uint8_t tc = 0; tc < 2; ++tc) {
        qel_sched_node* g = qel_sched_get_group_node(Pi(), qel_sched_get_tc_node(Pi(), tc), 5);
        ASSERT_NE(g, nullptr) << int(tc);
        EXPECT_EQ(VsiNode(0, tc)->parent->parent, g);
    }
    ASSERT_EQ(Run([&] { return qel_sched_rm_group(Pi(), 5); }), 0);
    EXPECT_EQ(qel_sched_find_group(&Hw(), 5), nullptr);
    for (std::uint8_t tc = 0; tc < 2; ++tc) {
        SCOPED_TRACE(int(tc));
        EXPECT_EQ(qel_sched_get_group_node(Pi(), qel_sched_get_tc_node(Pi(), tc), 5), nullptr);
        EXPECT_EQ(VsiNode(0, tc)->parent->parent->group_id, QEL_SCHED_DFLT_GROUP_ID);
    }
    EXPECT_EQ(Mirror(), Firmware());
    ExpectSiblingChains();
    EXPECT_EQ(Mirror().size(), before.size()) << "the nodes added for the group went with it";

    // A move the firmware refuses in the second TC: the removal stops with
    // the firmware's error, the first TC is done and the group is kept.
    ASSERT_EQ(Run([&] { return qel_sched_cfg_group(Pi(), 5, QEL_SCHED_GROUP_TYPE_QUEUE, 0x3); }), 0);
    ASSERT_EQ(Run([&] { return qel_sched_move_vsi_to_group(Pi(), 5, 0, 0x3); }), 0);
    Faults().FailNth(device::faults::FirmwareOpcode(QEL_AQC_MOVE_SCHED_ELEMS), 2,
                     device::FaultAction::WithStatus(14));
    EXPECT_NE(Run([&] { return qel_sched_rm_group(Pi(), 5); }), 0);
    Faults().ClearAll();
    const qel_sched_group_info* rec = qel_sched_find_group(&Hw(), 5);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->tc_bitmap, 0x2u);
    EXPECT_EQ(Mirror(), Firmware());
    ASSERT_EQ(Run([&] { return qel_sched_rm_group(Pi(), 5); }), 0);
    EXPECT_EQ(Mirror(), Firmware());
}

TEST_F(SchedTest, AMoveTheFirmwareRefusesLeavesTheVsiWhereItWas)
{
    AddVsi(0);
    ASSERT_EQ(CfgVsi(0, 0, 8), 0);
    ASSERT_EQ(Run([&] { return qel_sched_cfg_group(Pi(), 5, QEL_SCHED_GROUP_TYPE_QUEUE, 0x1); }), 0);
    qel_sched_node* vsi = VsiNode(0);
    qel_sched_node* parent = vsi->parent;
    const auto before = Mirror();
    FailAnswer(QEL_AQC_MOVE_SCHED_ELEMS);
    EXPECT_NE(Run([&] { return qel_sched_move_vsi_to_group(Pi(), 5, 0, 0x1); }), 0);
    EXPECT_EQ(vsi->parent, parent);
    EXPECT_EQ(vsi->element.parent_teid, parent->element.node_teid);
    EXPECT_EQ(Mirror(), before) << "the node added for the move is gone again";
    EXPECT_EQ(Mirror(), Firmware());
    const qel_sched_group_info* rec = qel_sched_find_group(&Hw(), 5);
    EXPECT_TRUE(qel_list_empty(&rec->vsi_list)) << "no entry for a VSI that did not move";
    // The next try succeeds.
    ASSERT_EQ(Run([&] { return qel_sched_move_vsi_to_group(Pi(), 5, 0, 0x1); }), 0);
    EXPECT_EQ(Mirror(), Firmware());
}

TEST_F(SchedTest, RefusalsAndMissingMemoryKeepTheMirrorAndTheFirmwareInStep)
{
    // Every pool allocation of a first subtree fails once in turn, then
    // every scheduler command: the result is an error and both trees are
    // the same; nothing leaks (checked at teardown).
    Start();
    AddVsi(0);
    const std::uint64_t before = PoolUses();
    ASSERT_EQ(CfgVsi(0, 0, 20), 0);
    const std::uint64_t uses = PoolUses() - before;
    ASSERT_GT(uses, 8u);
    for (std::uint64_t k = 1; k <= uses; ++k) {
        SCOPED_TRACE(testing::Message() << "allocation " << k);
        Start();
        AddVsi(0);
        machine.State<sim::FaultPlan>().FailNth(kPoolSite, k);
        EXPECT_NE(CfgVsi(0, 0, 20), 0);
        machine.State<sim::FaultPlan>().Clear(kPoolSite);
        EXPECT_EQ(Mirror(), Firmware());
        ExpectSiblingChains();
        // A second try completes the subtree.
        EXPECT_EQ(CfgVsi(0, 0, 20), 0);
        EXPECT_EQ(QueueGroups(0), 3u);
        EXPECT_EQ(Mirror(), Firmware());
    }
    for (std::uint16_t opcode : {QEL_AQC_ADD_SCHED_ELEMS, QEL_AQC_GET_SCHED_ELEMS}) {
        for (std::uint64_t nth = 0; nth < 6; ++nth) {
            SCOPED_TRACE(testing::Message() << "opcode 0x" << std::hex << opcode << " answer " << std::dec << nth);
            Start();
            AddVsi(0);
            Faults().FailNth(device::faults::FirmwareOpcode(opcode), nth + 1, device::FaultAction::WithStatus(14));
            EXPECT_NE(CfgVsi(0, 0, 20), 0);
            Faults().ClearAll();
            EXPECT_EQ(Mirror(), Firmware());
            ExpectSiblingChains();
        }
    }
}

TEST_F(SchedTest, EveryNodeIsFoundByItsIdAsTheTreeGrowsAndShrinks)
{
    // Every node of the mirror by its id, and no node that went.
    auto expectIndexed = [&](const std::set<std::uint32_t>& gone) {
        for (const auto& [teid, parent] : Mirror()) {
            const qel_sched_node* n = qel_sched_lookup(Pi(), teid);
            ASSERT_NE(n, nullptr) << std::hex << teid;
            EXPECT_EQ(n->element.node_teid, teid);
        }
        for (std::uint32_t teid : gone) EXPECT_EQ(qel_sched_lookup(Pi(), teid), nullptr) << std::hex << teid;
    };
    AddVsi(0);
    for (std::uint16_t v = 0; v < 40; ++v) {
        AddVsi(std::uint16_t(v + 1));
        ASSERT_EQ(CfgVsi(v, 0, 8), 0) << v;
    }
    expectIndexed({});
    // Every third VSI goes: the ids left in between are still found.
    std::set<std::uint32_t> gone;
    const auto all = Mirror();
    for (std::uint16_t v = 0; v < 40; v += 3) ASSERT_EQ(Run([&] { return qel_sched_rm_vsi_lan_cfg(Pi(), v); }), 0);
    const auto left = Mirror();
    for (const auto& [teid, parent] : all) {
        if (left.count(teid) == 0) gone.insert(teid);
    }
    EXPECT_GE(gone.size(), 14u * 3u);
    expectIndexed(gone);
    EXPECT_EQ(Mirror(), Firmware());

    // The index itself, with ids that crowd its slots: 3000 ids in random
    // order, every second one removed again, the rest added back.
    {
        qel_port_info pi{};
        pi.hw = &Hw();
        std::vector<qel_sched_node> nodes(3000);
        std::mt19937 rng(7);
        for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i].element.node_teid = std::uint32_t(rng() % 100000u);
        std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) {
            return a.element.node_teid < b.element.node_teid;
        });
        nodes.erase(std::unique(nodes.begin(), nodes.end(),
                                [](const auto& a, const auto& b) { return a.element.node_teid == b.element.node_teid; }),
                    nodes.end());
        std::shuffle(nodes.begin(), nodes.end(), rng);
        auto found = [&](const qel_sched_node& n) { return qel_sched_lookup(&pi, n.element.node_teid) == &n; };
        OnThread([&] {
            ASSERT_EQ(qel_sched_index_create(&pi), 0);
            for (auto& n : nodes) ASSERT_EQ(qel_sched_index_insert(&pi, &n), 0);
            for (std::size_t i = 0; i < nodes.size(); i += 2) qel_sched_index_remove(&pi, &nodes[i]);
            for (std::size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(found(nodes[i]), i % 2 == 1) << i;
            for (std::size_t i = 0; i < nodes.size(); i += 2) ASSERT_EQ(qel_sched_index_insert(&pi, &nodes[i]), 0);
            for (const auto& n : nodes) EXPECT_TRUE(found(n));
            qel_sched_index_destroy(&pi);
        });
    }

    // The index grows while the ninth VSI is added: each allocation of it
    // fails once in turn, and the mirror stays whole and found.
    Start();
    for (std::uint16_t v = 0; v < 9; ++v) AddVsi(v);
    for (std::uint16_t v = 0; v < 8; ++v) ASSERT_EQ(CfgVsi(v, 0, 8), 0);
    std::uint64_t before = PoolUses();
    ASSERT_EQ(CfgVsi(8, 0, 8), 0);
    const std::uint64_t uses = PoolUses() - before;
    for (std::uint64_t k = 1; k <= uses; ++k) {
        SCOPED_TRACE(testing::Message() << "allocation " << k);
        Start();
        for (std::uint16_t v = 0; v < 9; ++v) AddVsi(v);
        for (std::uint16_t v = 0; v < 8; ++v) ASSERT_EQ(CfgVsi(v, 0, 8), 0);
        machine.State<sim::FaultPlan>().FailNth(kPoolSite, k);
        EXPECT_NE(CfgVsi(8, 0, 8), 0);
        machine.State<sim::FaultPlan>().Clear(kPoolSite);
        EXPECT_EQ(Mirror(), Firmware());
        expectIndexed({});
        EXPECT_EQ(CfgVsi(8, 0, 8), 0);
        expectIndexed({});
    }
}

TEST_F(SchedTest, AfterAResetTheReplayPutsTheGroupsAndTheirVsisBack)
{
    AddVsi(0);
    AddVsi(1);
    ASSERT_EQ(CfgVsi(0, 0, 8), 0);
    ASSERT_EQ(CfgVsi(1, 0, 8), 0);
    ASSERT_EQ(Run([&] { return qel_sched_cfg_group(Pi(), 5, QEL_SCHED_GROUP_TYPE_QUEUE, 0x1); }), 0);
    ASSERT_EQ(Run([&] { return qel_sched_cfg_group(Pi(), 6, QEL_SCHED_GROUP_TYPE_QUEUE, 0x1); }), 0);
    ASSERT_EQ(Run([&] { return qel_sched_move_vsi_to_group(Pi(), 5, 0, 0x1); }), 0);
    ASSERT_EQ(Run([&] { return qel_sched_move_vsi_to_group(Pi(), 5, 1, 0x1); }), 0);
    ASSERT_EQ(Run([&] { return qel_sched_set_group_bw_limit(Pi(), 5, 0, QEL_RL_KIND_MAX_BW, 40000); }), 0);
    Pi()->tc_bw[0].set_bits = QEL_BW_SET_EIR;
    Pi()->tc_bw[0].eir_rate = 90000;

    // The device reset: the firmware's tree is the default one again, the
    // mirror is cleared while sends are refused and built again.
    model->PortReset(0);
    OnThread([&] {
        Hw().reset_in_progress = 1;
        qel_sched_clear_port(Pi());
        Hw().reset_in_progress = 0;
        EXPECT_EQ(qel_sched_init_port(Pi()), 0);
    });
    EXPECT_EQ(qel_get_vsi_ctx(&Hw(), 0)->sched_state.vsi_node[0], nullptr);
    ASSERT_EQ(Run([&] { return qel_replay_prepare(&Hw()); }), 0);
    // VSI 0 gets its queues again before its replay, VSI 1 only later.
    ASSERT_EQ(CfgVsi(0, 0, 8), 0);
    ASSERT_EQ(Run([&] { return qel_replay_vsi(&Hw(), 0); }), 0);
    ASSERT_EQ(Run([&] { return qel_replay_vsi(&Hw(), 1); }), 0);
    OnThread([&] { qel_replay_post(&Hw()); });

    qel_sched_node* tc = qel_sched_get_tc_node(Pi(), 0);
    qel_sched_node* group = qel_sched_get_group_node(Pi(), tc, 5);
    ASSERT_NE(group, nullptr);
    EXPECT_NE(qel_sched_get_group_node(Pi(), tc, 6), nullptr) << "a group without VSIs: replayed after the last";
    ASSERT_NE(VsiNode(0), nullptr);
    EXPECT_EQ(VsiNode(0)->parent->parent, group);
    const qel_sched_group_info* rec = qel_sched_find_group(&Hw(), 5);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->tc_bitmap, 0x1u);
    // The saved bandwidth of the group and of the TC node is applied again.
    const device::fw::SchedNode* fwGroup = model->Node(0, group->element.node_teid);
    ASSERT_NE(fwGroup, nullptr);
    const device::fw::RlProfile* prof = model->Profile(0, 4, 1, fwGroup->eirProfile);
    ASSERT_NE(prof, nullptr);
    qel_aqc_rl_profile_elem expect{};
    ASSERT_EQ(qel_sched_bw_to_rl_profile(&Hw(), 40000, &expect), 0);
    EXPECT_EQ(prof->multiplier, expect.rl_multiply);
    EXPECT_EQ(prof->encode, expect.rl_encode);
    EXPECT_NE(model->Node(0, tc->element.node_teid)->eirProfile, 0u);
    EXPECT_EQ(Mirror(), Firmware());
    ExpectSiblingChains();

    // VSI 1 joins its group once its queues are configured and it is moved.
    ASSERT_EQ(CfgVsi(1, 0, 8), 0);
    ASSERT_EQ(Run([&] { return qel_sched_move_vsi_to_group(Pi(), 5, 1, 0x1); }), 0);
    EXPECT_EQ(VsiNode(1)->parent->parent, group);
    EXPECT_EQ(Mirror(), Firmware());
}

}  // namespace
}  // namespace hwtest
