// Transmit queues and RDMA queue sets: the framing of the three commands,
// queues and queue sets added as leaves of the scheduler tree with their
// TEIDs and taken away again (in the driver's mirror and in the firmware's
// tree), what is refused before anything is sent, and failures (answers,
// allocations, the mirror) that leave nothing half-done.
#include <cstring>
#include <functional>
#include <vector>

#include "HardwareLayer/qel_queue_ctx.h"
#include "HardwareLayer/qel_sched.h"
#include "HardwareLayer/qel_switch.h"
#include "HardwareLayer/qel_txq.h"
#include "HwFixture.h"
#include "device/firmware/QueueCommands.h"
#include "device/firmware/SchedulerCommands.h"

namespace hwtest {
namespace {

using device::fw::Command;
using device::fw::Firmware;
using device::fw::QueueKind;

constexpr std::uint16_t kVsi = 1;
constexpr std::uint16_t kVsiNumber = 101;

class TxqTest : public HwFixture {
protected:
    void SetUp() override
    {
        HwFixture::SetUp();
        ASSERT_EQ(Run([&] { return qel_init_hw(&Hw()); }), 0);
        qel_vsi_ctx ctx{};
        ctx.vsi_number = kVsiNumber;
        ctx.vsi_type = QEL_VSI_TYPE_PF;
        ASSERT_EQ(Run([&] { return qel_add_vsi(&Hw(), kVsi, &ctx); }), 0);
        const std::uint16_t lan[8] = {4, 0, 0, 0, 0, 0, 0, 0};
        ASSERT_EQ(Run([&] { return qel_cfg_vsi_lan_queues(Pi(), kVsi, 0x01, lan); }), 0);
        const std::uint16_t rdma[8] = {8, 0, 0, 0, 0, 0, 0, 0};
        ASSERT_EQ(Run([&] { return qel_cfg_vsi_rdma_qsets(Pi(), kVsi, 0x01, rdma); }), 0);
        Fw().ClearLog();
    }

    qel_port_info* Pi() { return Hw().port_info; }
    device::fw::QueueModel& Queues() { return *device::fw::FindQueueModel(Fw()); }
    device::fw::SchedulerModel& Sched() { return *device::fw::FindSchedulerModel(Fw()); }
    std::size_t Leaves() { return Sched().AtLayer(0, std::uint8_t(Hw().sched_layers - 1)).size(); }
    qel_sched_node* Mirror(std::uint32_t teid) { return qel_sched_find_node(Pi()->sched_root, teid); }
    qel_queue_record* Record(std::uint16_t handle) { return qel_get_lan_q_ctx(&Hw(), kVsi, 0, handle); }
    std::size_t Sent(std::uint16_t opcode)
    {
        std::size_t n = 0;
        for (const auto& r : Fw().Log()) n += r.opcode == opcode ? 1 : 0;
        return n;
    }

    // A group of one queue with a context whose bytes count 1..22.
    std::vector<std::uint8_t> Group(std::uint16_t txqId)
    {
        std::vector<std::uint8_t> g(QEL_TXQ_GRP_SIZE(1));
        std::uint8_t ctx[QEL_TXQ_CTX_SIZE];
        for (std::size_t i = 0; i < sizeof(ctx); ++i) ctx[i] = std::uint8_t(i + 1);
        qel_fill_lan_txq_group(g.data(), txqId, ctx);
        return g;
    }
    int Enable(std::uint16_t handle, std::uint16_t txqId, std::uint32_t* teid = nullptr)
    {
        std::vector<std::uint8_t> g = Group(txqId);
        const int ret = Run([&] {
            return qel_enable_lan_txq(Pi(), kVsi, 0, handle, 1, g.data(), std::uint16_t(g.size()), nullptr);
        });
        if (teid != nullptr) *teid = qel_get_le32(&g[QEL_TXQ_GRP_HDR + QEL_TXQ_ENTRY_TEID]);
        return ret;
    }
    int Disable(std::vector<std::uint16_t> handles, std::vector<std::uint16_t> ids, std::vector<std::uint32_t> teids)
    {
        return Run([&] {
            return qel_disable_lan_txqs(Pi(), kVsi, 0, std::uint16_t(handles.size()), handles.data(), ids.data(),
                                        teids.data(), QEL_DIS_TXQ_RST_NONE, 0, nullptr);
        });
    }
};

TEST_F(TxqTest, DisableGroupSizes)
{
    EXPECT_EQ(qel_dis_txq_grp_size(1), 8u);
    EXPECT_EQ(qel_dis_txq_grp_size(2), 12u);
    EXPECT_EQ(qel_dis_txq_grp_size(3), 12u);
    EXPECT_EQ(qel_dis_txq_grp_size(4), 16u);
}

// A VF reset of VF 3 on a function whose first VF is 64 names VF 67 with
// reset source 2, the fixed flag and the time-out 5; the firmware notes it.
TEST_F(TxqTest, ResetFlushWithoutQueues)
{
    Hw().func_caps.vf_base_id = 64;
    std::uint8_t flags = 0, groups = 0xFF;
    std::uint16_t word = 0;
    bool buffer = true;
    Fw().SetHandler(QueueKind::Admin, QEL_AQC_DIS_TXQS, [&](Firmware& fw, Command& c) {
        flags = c.desc.params[0];
        groups = c.desc.params[1];
        word = c.desc.Param16(2);
        buffer = c.hasBuffer;
        Queues().DisableTxQueues(fw, c);
    });
    EXPECT_EQ(Run([&] {
                  return qel_disable_lan_txqs(Pi(), kVsi, 0, 0, nullptr, nullptr, nullptr, QEL_DIS_TXQ_RST_VF, 3,
                                              nullptr);
              }),
              0);
    EXPECT_EQ(flags, 0x0A);
    EXPECT_EQ(groups, 0);
    EXPECT_EQ(word, (5u << 10) | 67u);
    EXPECT_FALSE(buffer);
    ASSERT_EQ(Queues().Flushes().size(), 1u);
    EXPECT_EQ(Queues().Flushes()[0].resetSource, 2);
    EXPECT_EQ(Queues().Flushes()[0].vmvf, 67);
    // A VM reset sends its number as given; no queues and no reset is refused.
    EXPECT_EQ(Run([&] {
                  return qel_disable_lan_txqs(Pi(), kVsi, 0, 0, nullptr, nullptr, nullptr, QEL_DIS_TXQ_RST_VM, 9,
                                              nullptr);
              }),
              0);
    EXPECT_EQ(word, (5u << 10) | 9u);
    EXPECT_EQ(flags, 0x09);
    Fw().ClearLog();
    EXPECT_EQ(Run([&] {
                  return qel_disable_lan_txqs(Pi(), kVsi, 0, 0, nullptr, nullptr, nullptr, QEL_DIS_TXQ_RST_NONE, 0,
                                              nullptr);
              }),
              QEL_ERR_CFG);
    EXPECT_EQ(Sent(QEL_AQC_DIS_TXQS), 0u);
}

// Buffers the commands refuse before sending.
TEST_F(TxqTest, MalformedBuffersAreNotSent)
{
    std::vector<std::uint8_t> buf(QEL_RDMA_GRP_SIZE(2) + 64, 0);
    buf[QEL_TXQ_GRP_NUM_QUEUES] = 1;
    std::vector<std::uint8_t> dis(16, 0);
    dis[QEL_DIS_TXQ_GRP_NUM_QUEUES] = 2;
    qel_hw& hw = Hw();
    struct Case {
        const char* name;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"add without buffer", [&] { return qel_aq_add_lan_txq(&hw, 1, nullptr, 56, nullptr); }},
        {"add of 128 groups", [&] { return qel_aq_add_lan_txq(&hw, 128, buf.data(), 56, nullptr); }},
        {"add, size one short", [&] { return qel_aq_add_lan_txq(&hw, 1, buf.data(), 55, nullptr); }},
        {"add, size one long", [&] { return qel_aq_add_lan_txq(&hw, 1, buf.data(), 57, nullptr); }},
        {"add, second group outside", [&] { return qel_aq_add_lan_txq(&hw, 2, buf.data(), 60, nullptr); }},
        {"queue sets, one 24-byte entry short", [&] { return qel_aq_add_rdma_qsets(&hw, 1, buf.data(), 8, nullptr); }},
        {"disable, nothing at all",
         [&] { return qel_aq_dis_lan_txq(&hw, 0, nullptr, 0, QEL_DIS_TXQ_RST_NONE, 0, nullptr); }},
        {"disable of 128 groups",
         [&] { return qel_aq_dis_lan_txq(&hw, 128, dis.data(), 12, QEL_DIS_TXQ_RST_NONE, 0, nullptr); }},
        {"disable, unpadded group",
         [&] { return qel_aq_dis_lan_txq(&hw, 1, dis.data(), 10, QEL_DIS_TXQ_RST_NONE, 0, nullptr); }},
    };
    buf[QEL_RDMA_GRP_NUM_QSETS] = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fw().ClearLog();
        EXPECT_EQ(Run(c.call), QEL_ERR_PARAM);
        EXPECT_TRUE(Fw().Log().empty());
    }
    // The padded group of two ids is taken (and answered "no entry": no such queues).
    EXPECT_EQ(Run([&] { return qel_aq_dis_lan_txq(&hw, 1, dis.data(), 12, QEL_DIS_TXQ_RST_NONE, 0, nullptr); }),
              QEL_ERR_AQ_ERROR);
    EXPECT_EQ(Sent(QEL_AQC_DIS_TXQS), 1u);
}

// A queue added: its leaf under the VSI's queue-group node in the mirror and
// in the firmware's tree, the TEID in its record and in the group, the
// context kept by the firmware; then disabled: the leaf gone in both, the
// record free.
TEST_F(TxqTest, QueueAddedAndDisabledWithItsTeid)
{
    std::uint8_t elem[16] = {};
    Fw().SetHandler(QueueKind::Admin, QEL_AQC_ADD_TXQS, [&](Firmware& fw, Command& c) {
        EXPECT_TRUE(c.readsBuffer);
        EXPECT_EQ(c.desc.params[0], 1);
        std::memcpy(elem, &c.buffer[QEL_TXQ_GRP_HDR + QEL_TXQ_ENTRY_ELEM], sizeof(elem));
        Queues().AddTxQueues(fw, c);
    });
    std::uint32_t teid = 0;
    ASSERT_EQ(Enable(2, 300, &teid), 0);
    // Element data: all sections, default profiles, weights 4.
    EXPECT_EQ(elem[1], 7);
    EXPECT_EQ(qel_get_le16(&elem[4]), 0);
    EXPECT_EQ(qel_get_le16(&elem[6]), 4);
    EXPECT_EQ(qel_get_le16(&elem[8]), 0);
    EXPECT_EQ(qel_get_le16(&elem[10]), 4);

    qel_queue_record* rec = Record(2);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->q_handle, 2);
    EXPECT_EQ(rec->q_teid, teid);
    qel_sched_node* leaf = Mirror(teid);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->element.elem_type, QEL_SCHED_NODE_LEAF);
    EXPECT_EQ(leaf->layer, Hw().sched_layers - 1);
    ASSERT_NE(leaf->parent, nullptr);
    EXPECT_EQ(leaf->parent->layer, Hw().sched_layers - 2);
    EXPECT_EQ(leaf->parent->owner, QEL_SCHED_NODE_OWNER_LAN);
    const device::fw::TxQueueRecord* kept = Queues().TxQueue(300);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->teid, teid);
    EXPECT_EQ(kept->parent, leaf->parent->element.node_teid);
    EXPECT_EQ(kept->context[0], 1);
    EXPECT_EQ(kept->context[21], 22);
    EXPECT_NE(Sched().Node(0, teid), nullptr);

    // The transmit engine moves the queue's head until the queue is stalled.
    EXPECT_EQ(Queues().AdvanceTxHead(300, 4), 4u);
    EXPECT_TRUE(Queues().StallTxQueue(300, true));
    EXPECT_EQ(Queues().AdvanceTxHead(300, 4), 0u);
    EXPECT_EQ(Queues().TxQueue(300)->head, 4u) << "a stalled head stays";
    EXPECT_TRUE(Queues().StallTxQueue(300, false));
    EXPECT_EQ(Queues().AdvanceTxHead(300, 2), 2u);
    EXPECT_EQ(Queues().TxQueue(300)->head, 6u);
    EXPECT_FALSE(Queues().StallTxQueue(301, true)) << "no such queue";

    ASSERT_EQ(Disable({2}, {300}, {teid}), 0);
    EXPECT_EQ(Mirror(teid), nullptr);
    EXPECT_EQ(Sched().Node(0, teid), nullptr);
    EXPECT_EQ(Queues().TxQueue(300), nullptr);
    EXPECT_EQ(Record(2)->q_handle, QEL_INVAL_Q_HANDLE);
    // Once gone, the same disable finds nothing and sends nothing.
    Fw().ClearLog();
    EXPECT_EQ(Disable({2}, {300}, {teid}), QEL_ERR_DOES_NOT_EXIST);
    EXPECT_EQ(Sent(QEL_AQC_DIS_TXQS), 0u);
}

TEST_F(TxqTest, RequestsRefusedBeforeAnyCommand)
{
    std::vector<std::uint8_t> two(QEL_TXQ_GRP_SIZE(2));
    two[QEL_TXQ_GRP_NUM_QUEUES] = 2;
    std::vector<std::uint8_t> one = Group(300);
    std::vector<std::uint8_t> none = Group(300);
    none[QEL_TXQ_GRP_NUM_QUEUES] = 0;
    qel_port_info* pi = Pi();
    const std::uint16_t ids[1] = {5};
    std::uint32_t teids[1] = {};
    struct Case {
        const char* name;
        std::function<int()> call;
        int result;
    };
    const Case cases[] = {
        {"two queues in the group",
         [&] { return qel_enable_lan_txq(pi, kVsi, 0, 0, 1, two.data(), std::uint16_t(two.size()), nullptr); },
         QEL_ERR_MAX_LIMIT},
        {"two groups",
         [&] { return qel_enable_lan_txq(pi, kVsi, 0, 0, 2, one.data(), std::uint16_t(one.size()), nullptr); },
         QEL_ERR_MAX_LIMIT},
        {"no queue in the group",
         [&] { return qel_enable_lan_txq(pi, kVsi, 0, 0, 1, none.data(), std::uint16_t(none.size()), nullptr); },
         QEL_ERR_PARAM},
        {"unknown VSI",
         [&] { return qel_enable_lan_txq(pi, 7, 0, 0, 1, one.data(), std::uint16_t(one.size()), nullptr); },
         QEL_ERR_PARAM},
        {"handle beyond the records",
         [&] { return qel_enable_lan_txq(pi, kVsi, 0, 4, 1, one.data(), std::uint16_t(one.size()), nullptr); },
         QEL_ERR_PARAM},
        {"TC without queue layer",
         [&] { return qel_enable_lan_txq(pi, kVsi, 1, 0, 1, one.data(), std::uint16_t(one.size()), nullptr); },
         QEL_ERR_PARAM},
        {"no port", [&] { return qel_enable_lan_txq(nullptr, kVsi, 0, 0, 1, one.data(), 56, nullptr); }, QEL_ERR_CFG},
        {"queue sets of an unknown VSI", [&] { return qel_enable_rdma_qset(pi, 7, 0, ids, 1, teids); },
         QEL_ERR_PARAM},
        {"queue sets in a TC without queue layer", [&] { return qel_enable_rdma_qset(pi, kVsi, 1, ids, 1, teids); },
         QEL_ERR_PARAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fw().ClearLog();
        EXPECT_EQ(Run(c.call), c.result);
        EXPECT_TRUE(Fw().Log().empty());
    }
    // A port whose tree is not built refuses every tree operation.
    Pi()->port_state = 0;
    EXPECT_EQ(Enable(0, 300), QEL_ERR_CFG);
    EXPECT_EQ(Run([&] { return qel_enable_rdma_qset(pi, kVsi, 0, ids, 1, teids); }), QEL_ERR_CFG);
    EXPECT_EQ(Disable({0}, {300}, {1}), QEL_ERR_CFG);
    Pi()->port_state = 1;
}

// Handles that do not match their records (one never enabled, one beyond
// the records) send nothing; a failing disable stops the loop with the
// queues before it gone and the failing one kept.
TEST_F(TxqTest, DisableMatchesRecordsAndStopsAtTheFirstFailure)
{
    EXPECT_EQ(Record(3)->q_handle, QEL_INVAL_Q_HANDLE);  // a new record holds no queue
    std::uint32_t t0 = 0, t1 = 0, t2 = 0;
    ASSERT_EQ(Enable(1, 301, &t1), 0);
    // Handle 0 was never enabled: its record does not take queue 301 away.
    Fw().ClearLog();
    EXPECT_EQ(Disable({0}, {301}, {t1}), QEL_ERR_DOES_NOT_EXIST);
    EXPECT_EQ(Sent(QEL_AQC_DIS_TXQS), 0u);
    ASSERT_EQ(Enable(0, 300, &t0), 0);
    ASSERT_EQ(Enable(2, 302, &t2), 0);
    Fw().ClearLog();
    EXPECT_EQ(Disable({3, 4}, {300, 301}, {t0, t1}), QEL_ERR_DOES_NOT_EXIST);
    EXPECT_EQ(Sent(QEL_AQC_DIS_TXQS), 0u);
    EXPECT_NE(Mirror(t0), nullptr);
    EXPECT_NE(Mirror(t1), nullptr);

    int disables = 0;
    Fw().SetHandler(QueueKind::Admin, QEL_AQC_DIS_TXQS, [&](Firmware& fw, Command& c) {
        if (++disables == 2) {
            c.returnValue = device::fw::rc::kInvalid;
            return;
        }
        Queues().DisableTxQueues(fw, c);
    });
    EXPECT_EQ(Disable({0, 1, 2}, {300, 301, 302}, {t0, t1, t2}), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(disables, 2);
    EXPECT_EQ(Mirror(t0), nullptr);
    EXPECT_EQ(Record(0)->q_handle, QEL_INVAL_Q_HANDLE);
    EXPECT_NE(Mirror(t1), nullptr);
    EXPECT_EQ(Record(1)->q_handle, 1);
    EXPECT_NE(Queues().TxQueue(301), nullptr);
    EXPECT_NE(Mirror(t2), nullptr);
    EXPECT_EQ(Record(2)->q_handle, 2);
}

// A refused add, a mirror node that cannot be made after the firmware took
// the queue, a TEID the tree already has, and no memory for the disable:
// each leaves the mirror, the record and the firmware as they were.
TEST_F(TxqTest, FailedAddsLeaveNothingBehind)
{
    std::uint32_t first = 0;
    ASSERT_EQ(Enable(0, 300, &first), 0);
    const std::size_t leaves = Leaves();
    const qel_queue_record before = *Record(1);
    struct Case {
        const char* name;
        std::function<void()> arm;
        int result;
    };
    const Case cases[] = {
        {"add refused",
         [&] {
             Faults().FailNext(device::faults::FirmwareOpcode(QEL_AQC_ADD_TXQS), 1, device::FaultAction::WithStatus(16));
         },
         QEL_ERR_AQ_ERROR},
        {"add answered one byte short of its group",
         [&] {
             Faults().FailNext(device::faults::FirmwareOpcode(QEL_AQC_ADD_TXQS), 1, device::FaultAction::ShortBy(1));
         },
         QEL_ERR_AQ_ERROR},
        {"element read-back refused",
         [&] {
             Faults().FailNext(device::faults::FirmwareOpcode(QEL_AQC_GET_SCHED_ELEMS), 1,
                               device::FaultAction::WithStatus(5));
         },
         QEL_ERR_AQ_ERROR},
        {"TEID answered twice",
         [&] {
             Fw().SetHandler(QueueKind::Admin, QEL_AQC_ADD_TXQS, [&](Firmware& fw, Command& c) {
                 Queues().AddTxQueues(fw, c);
                 qel_put_le32(&c.buffer[QEL_TXQ_GRP_HDR + QEL_TXQ_ENTRY_TEID], first);
             });
         },
         QEL_ERR_CFG},
        {"no memory for the mirror node", [&] { Faults().FailNext(kPoolSite, 1); }, QEL_ERR_NO_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arm();
        EXPECT_EQ(Enable(1, 301), c.result);
        Faults().ClearAll();
        device::fw::InstallQueueCommands(Fw());
        Fw().SetHandler(QueueKind::Admin, QEL_AQC_ADD_TXQS,
                        [&](Firmware& fw, Command& cmd) { Queues().AddTxQueues(fw, cmd); });
        EXPECT_EQ(Record(1)->q_handle, QEL_INVAL_Q_HANDLE);
        EXPECT_EQ(Record(1)->q_teid, before.q_teid);
        EXPECT_EQ(Queues().TxQueue(301), nullptr);
        EXPECT_EQ(Leaves(), leaves);
        EXPECT_EQ(Queues().TxQueueCount(), 1u);
    }
    // No memory for the disable's group: -11, the queue stays.
    Faults().FailNext(kPoolSite, 1);
    EXPECT_EQ(Disable({0}, {300}, {first}), QEL_ERR_NO_MEMORY);
    EXPECT_NE(Mirror(first), nullptr);
    EXPECT_NE(Queues().TxQueue(300), nullptr);
}

// Queue sets: added as leaves of the VSI's RDMA queue-group node with their
// TEIDs returned, then disabled by TEID with bit 15 on their ids.
TEST_F(TxqTest, QueueSetsEnabledAndDisabled)
{
    const std::uint16_t ids[3] = {10, 11, 12};
    std::uint32_t teids[3] = {};
    std::vector<std::uint16_t> sentIds;
    ASSERT_EQ(Run([&] { return qel_enable_rdma_qset(Pi(), kVsi, 0, ids, 3, teids); }), 0);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        qel_sched_node* leaf = Mirror(teids[i]);
        ASSERT_NE(leaf, nullptr);
        EXPECT_EQ(leaf->parent->owner, QEL_SCHED_NODE_OWNER_RDMA);
        const device::fw::QueueSetRecord* kept = Queues().QueueSet(0, ids[i]);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->teid, teids[i]);
        EXPECT_NE(Sched().Node(0, teids[i]), nullptr);
    }
    Fw().SetHandler(QueueKind::Admin, QEL_AQC_DIS_TXQS, [&](Firmware& fw, Command& c) {
        EXPECT_EQ(c.buffer.size(), 8u);
        sentIds.push_back(qel_get_le16(&c.buffer[QEL_DIS_TXQ_GRP_HDR]));
        Queues().DisableTxQueues(fw, c);
    });
    ASSERT_EQ(Run([&] { return qel_disable_rdma_qsets(Pi(), 3, teids, ids); }), 0);
    EXPECT_EQ(sentIds, (std::vector<std::uint16_t>{0x800A, 0x800B, 0x800C}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Mirror(teids[i]), nullptr);
        EXPECT_EQ(Queues().QueueSet(0, ids[i]), nullptr);
        EXPECT_EQ(Sched().Node(0, teids[i]), nullptr);
    }
    // None left to disable: nothing sent, 0.
    EXPECT_EQ(Run([&] { return qel_disable_rdma_qsets(Pi(), 3, teids, ids); }), 0);
    EXPECT_EQ(sentIds.size(), 3u);
}

// A queue set whose mirror node cannot be made takes back the whole call:
// the leaves made before it and every queue set in the firmware.
TEST_F(TxqTest, FailedQueueSetAddLeavesNothingBehind)
{
    const std::uint16_t ids[3] = {10, 11, 12};
    std::uint32_t teids[3] = {};
    const std::size_t leaves = Leaves();
    int reads = 0;
    Fw().SetHandler(QueueKind::Admin, QEL_AQC_GET_SCHED_ELEMS, [&](Firmware& fw, Command& c) {
        if (++reads == 2) {
            c.returnValue = device::fw::rc::kIoError;
            return;
        }
        Sched().QueryElements(fw, c);
    });
    EXPECT_EQ(Run([&] { return qel_enable_rdma_qset(Pi(), kVsi, 0, ids, 3, teids); }), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(Leaves(), leaves);
    EXPECT_EQ(Queues().QueueSetCount(), 0u);
    EXPECT_EQ(Mirror(teids[0]), nullptr);
    // Refused by the firmware: nothing either.
    Faults().FailNext(device::faults::FirmwareOpcode(QEL_AQC_ADD_RDMA_QSETS), 1, device::FaultAction::WithStatus(16));
    EXPECT_EQ(Run([&] { return qel_enable_rdma_qset(Pi(), kVsi, 0, ids, 3, teids); }), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(Queues().QueueSetCount(), 0u);
    // Carried out but answered one byte short of the group: the node ids are
    // not known, and the queue sets are taken back.
    Faults().FailNext(device::faults::FirmwareOpcode(QEL_AQC_ADD_RDMA_QSETS), 1, device::FaultAction::ShortBy(1));
    EXPECT_EQ(Run([&] { return qel_enable_rdma_qset(Pi(), kVsi, 0, ids, 3, teids); }), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(Queues().QueueSetCount(), 0u);
    EXPECT_EQ(Leaves(), leaves);
    // No memory for the command's buffer.
    Faults().FailNext(kPoolSite, 1);
    EXPECT_EQ(Run([&] { return qel_enable_rdma_qset(Pi(), kVsi, 0, ids, 3, teids); }), QEL_ERR_NO_MEMORY);
    EXPECT_EQ(Queues().QueueSetCount(), 0u);
}

}  // namespace
}  // namespace hwtest
