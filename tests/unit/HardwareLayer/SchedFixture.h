// A brought-up hardware layer with the firmware's scheduler model, a VSI
// context per handle on demand, and a comparison of the driver's mirror of
// the scheduler tree with the firmware's tree.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>

#include "HardwareLayer/qel_sched.h"
#include "HardwareLayer/qel_sched_rl.h"
#include "HardwareLayer/qel_switch.h"
#include "HwFixture.h"
#include "device/firmware/SchedulerCommands.h"
#include "sim/FaultPlan.h"

namespace hwtest {

class SchedFixture : public HwFixture {
protected:
    void SetUp() override
    {
        HwFixture::SetUp();
        Start();
    }

    // A fresh device whose scheduler has `o`, brought up by qel_init_hw.
    void Start(const device::fw::SchedulerOptions& o = {})
    {
        Build();
        model = &device::fw::InstallSchedulerCommands(Fw());
        model->Options() = o;
        ASSERT_EQ(Run([&] { return qel_init_hw(&Hw()); }), 0);
    }

    qel_port_info* Pi() { return Hw().port_info; }

    // Adds a VSI context under the handle (a PF VSI).
    void AddVsi(std::uint16_t handle)
    {
        qel_vsi_ctx ctx{};
        ctx.number_from_pool = 1;
        ctx.vsi_type = QEL_VSI_TYPE_PF;
        ASSERT_EQ(Run([&] { return qel_add_vsi(&Hw(), handle, &ctx); }), 0);
    }

    int CfgVsi(std::uint16_t handle, std::uint8_t tc, std::uint16_t queues, bool enable = true,
               std::uint8_t owner = QEL_SCHED_NODE_OWNER_LAN)
    {
        return Run([&] { return qel_sched_cfg_vsi(Pi(), handle, tc, queues, owner, enable); });
    }

    qel_sched_node* VsiNode(std::uint16_t handle, std::uint8_t tc = 0)
    {
        return qel_sched_get_vsi_node(Pi(), qel_sched_get_tc_node(Pi(), tc), handle);
    }

    // Mirror nodes of a TC and layer, along the sibling chain.
    std::vector<qel_sched_node*> Siblings(std::uint8_t tc, std::uint8_t layer)
    {
        std::vector<qel_sched_node*> out;
        for (qel_sched_node* n = Pi()->sib_head[tc][layer]; n != nullptr && out.size() < 4096; n = n->sibling)
            out.push_back(n);
        return out;
    }

    // Node id -> parent id of the whole mirror and of the firmware's tree.
    std::map<std::uint32_t, std::uint32_t> Mirror()
    {
        std::map<std::uint32_t, std::uint32_t> out;
        std::function<void(const qel_sched_node*)> walk = [&](const qel_sched_node* n) {
            out[n->element.node_teid] = n->parent != nullptr ? n->parent->element.node_teid : 0xFFFFFFFFu;
            EXPECT_TRUE(n->parent == nullptr || n->element.parent_teid == n->parent->element.node_teid);
            for (std::uint16_t i = 0; i < n->child_count; ++i) {
                EXPECT_EQ(n->children[i]->parent, n);
                walk(n->children[i]);
            }
        };
        if (Pi() != nullptr && Pi()->sched_root != nullptr) walk(Pi()->sched_root);
        return out;
    }
    std::map<std::uint32_t, std::uint32_t> Firmware()
    {
        std::map<std::uint32_t, std::uint32_t> out;
        for (const auto& [teid, n] : model->Port(0).nodes) out[teid] = n.parent;
        return out;
    }
    // Every node of the mirror is on its TC's and layer's sibling chain once.
    void ExpectSiblingChains()
    {
        std::map<const qel_sched_node*, int> seen;
        for (std::uint8_t tc = 0; tc < 8; ++tc)
            for (std::uint8_t l = 0; l < 9; ++l)
                for (qel_sched_node* n : Siblings(tc, l)) {
                    EXPECT_EQ(n->tc, tc);
                    EXPECT_EQ(n->layer, l);
                    ++seen[n];
                }
        for (const auto& [n, count] : seen) EXPECT_EQ(count, 1);
    }

    std::size_t Sent(std::uint16_t opcode)
    {
        std::size_t n = 0;
        for (const auto& r : Fw().Log()) n += r.opcode == opcode ? 1 : 0;
        return n;
    }
    void FailAnswer(std::uint16_t opcode, std::uint32_t status = 14, std::uint64_t count = 1)
    {
        Faults().FailNext(device::faults::FirmwareOpcode(opcode), count, device::FaultAction::WithStatus(status));
    }
    std::uint64_t PoolUses() { return machine.State<sim::FaultPlan>().Uses(kPoolSite); }

    device::fw::SchedulerModel* model = nullptr;
};

}  // namespace hwtest
