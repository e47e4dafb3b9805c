// Fuzz target: the firmware's answers to add transmit queues (0x0C30),
// disable transmit queues (0x0C31) and add RDMA queue sets (0x0C33), as the
// queue functions of the hardware layer read them into the scheduler mirror
// and the VSI's queue records. One simulated controller is brought up per
// process with its scheduler tree and a VSI whose queue layer holds LAN
// queues and queue sets in TC 0; every input has the firmware answer the
// command under test with the fuzzed descriptor and buffer (the TEIDs come
// from it), the element read-back (0x0404) answer as the fuzzed flags say,
// and runs one function on a thread of the simulation with a bound of
// virtual time. Whatever the answer, the function must return one of its
// codes, and either do all of its work (every new leaf in the mirror with
// its TEID, the record holding it; a disabled queue's leaf gone and its
// record free) or none of it, and leak nothing. The leaves an input left
// are freed before the next.
//
// Input: [function] [count] [read-back flags] [32-byte answer descriptor]
//        [answer bytes...]
//   function % 4: 0 enable a LAN queue, 1 disable one, 2 enable count % 4 + 1
//     queue sets, 3 disable them.
//   read-back flags: bit 0 the read-back is refused, bit 1 it answers no
//     element processed.
#include "FirmwareFuzzWorld.h"
#include "FuzzReturnCodes.h"
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "HardwareLayer/qel_hw.h"
#include "HardwareLayer/qel_sched.h"
#include "HardwareLayer/qel_switch.h"
#include "HardwareLayer/qel_txq.h"

namespace {

using device::fw::Command;
using device::fw::Firmware;
using device::fw::QueueKind;
using fuzzsupport::FuzzAnswer;

constexpr std::uint32_t kPolls = 50;
constexpr std::uint16_t kVsi = 1;
constexpr std::uint16_t kQueues = 4;
constexpr std::uint16_t kQsets = 4;

#define CHECK(cond) FUZZ_CHECK("txq_answer", cond, #cond)

using World = fuzzsupport::FirmwareWorld;

World* g = nullptr;
FuzzAnswer g_answer;
std::uint8_t g_readBack = 0;
std::uint32_t g_nextTeid = 0x70000;

// The codes its functions return besides the admin queue's own.
constexpr int kOwnCodes[] = {QEL_ERR_PARAM, QEL_ERR_NO_MEMORY, QEL_ERR_CFG, QEL_ERR_DOES_NOT_EXIST};

qel_port_info* Pi() { return g->hw.port_info; }

// The read-back of one element: answered in place as a leaf, refused, or
// with nothing processed, as the input says.
void ReadBack(Command& c)
{
    if (g_readBack & 1u) {
        c.returnValue = device::fw::rc::kIoError;
        return;
    }
    c.desc.SetParam16(2, (g_readBack & 2u) ? 0 : c.desc.Param16(0));
    if (c.buffer.size() >= QEL_SCHED_ELEM_SIZE) {
        c.buffer[8] = QEL_SCHED_NODE_LEAF;
    }
    c.dataLength = std::uint16_t(c.buffer.size());
}

// Answers an add with fresh TEIDs, as a firmware that takes it.
void AcceptAdd(Command& c, std::size_t header, std::size_t entry)
{
    const std::size_t n = c.buffer.size() < header ? 0 : (c.buffer.size() - header) / entry;
    for (std::size_t i = 0; i < n; ++i) {
        qel_put_le32(&c.buffer[header + entry * i + 4], g_nextTeid++);
    }
    c.dataLength = std::uint16_t(c.buffer.size());
}

std::size_t CountLeaves(const qel_sched_node* n)
{
    if (n == nullptr) return 0;
    if (n->layer + 1u == g->hw.sched_layers) return 1;
    std::size_t count = 0;
    for (std::uint16_t i = 0; n->children != nullptr && i < n->child_count; ++i) count += CountLeaves(n->children[i]);
    return count;
}

bool IsLeaf(std::uint32_t teid)
{
    const qel_sched_node* n = qel_sched_find_node(Pi()->sched_root, teid);
    return n != nullptr && n->layer + 1u == g->hw.sched_layers;
}

// Frees every leaf of the mirror and every record the input used.
void FreeLeaves(qel_sched_node* n)
{
    if (n == nullptr || n->children == nullptr) return;
    for (std::uint16_t i = n->child_count; i > 0; --i) {
        qel_sched_node* child = n->children[i - 1];
        if (child->layer + 1u == g->hw.sched_layers) {
            qel_sched_free_node(Pi(), child);
        } else {
            FreeLeaves(child);
        }
    }
}

void Reset()
{
    g->Run([] { FreeLeaves(Pi()->sched_root); });
    for (std::uint16_t h = 0; h < kQueues; ++h) {
        qel_queue_record* r = qel_get_lan_q_ctx(&g->hw, kVsi, 0, h);
        CHECK(r != nullptr);
        r->q_handle = QEL_INVAL_Q_HANDLE;
        r->q_teid = 0;
    }
}

void Answer(std::uint16_t opcode, bool fuzzed)
{
    g->fw->SetHandler(QueueKind::Admin, opcode, [opcode, fuzzed](Firmware&, Command& c) {
        if (fuzzed) {
            fuzzsupport::AnswerWith(g_answer, c);
        } else if (opcode == QEL_AQC_ADD_TXQS) {
            AcceptAdd(c, QEL_TXQ_GRP_HDR, QEL_TXQ_ENTRY_SIZE);
        } else if (opcode == QEL_AQC_ADD_RDMA_QSETS) {
            AcceptAdd(c, QEL_RDMA_GRP_HDR, QEL_RDMA_ENTRY_SIZE);
        }
    });
}

int EnableQueue(std::uint16_t handle, std::uint32_t* teid)
{
    std::uint8_t group[QEL_TXQ_GRP_SIZE(1)];
    std::uint8_t ctx[QEL_TXQ_CTX_SIZE] = {};
    qel_fill_lan_txq_group(group, std::uint16_t(200 + handle), ctx);
    int ret = -999;
    g->Run([&] { ret = qel_enable_lan_txq(Pi(), kVsi, 0, handle, 1, group, sizeof(group), nullptr); });
    *teid = qel_get_le32(&group[QEL_TXQ_GRP_HDR + QEL_TXQ_ENTRY_TEID]);
    return ret;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g = fuzzsupport::NewWorld<World>(argc, argv, "txq_answer");
    g->SizeControlQueues(8, 4096);
    int ret = -999;
    g->Run([&] { ret = qel_init_hw(&g->hw); }, 60 * sim::kNsPerSec);
    CHECK(ret == QEL_SUCCESS);
    g->hw.adminq.cmd_timeout = kPolls;
    qel_vsi_ctx ctx{};
    ctx.vsi_number = 101;
    ctx.vsi_type = QEL_VSI_TYPE_PF;
    g->Run([&] { ret = qel_add_vsi(&g->hw, kVsi, &ctx); });
    CHECK(ret == QEL_SUCCESS);
    const std::uint16_t lan[8] = {kQueues};
    const std::uint16_t rdma[8] = {kQsets};
    g->Run([&] { ret = qel_cfg_vsi_lan_queues(Pi(), kVsi, 0x01, lan); });
    CHECK(ret == QEL_SUCCESS);
    g->Run([&] { ret = qel_cfg_vsi_rdma_qsets(Pi(), kVsi, 0x01, rdma); });
    CHECK(ret == QEL_SUCCESS);
    g->fw->SetHandler(QueueKind::Admin, QEL_AQC_GET_SCHED_ELEMS, [](Firmware&, Command& c) { ReadBack(c); });
    Reset();
    g->MarkLive();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t kHeader = 3 + 32;
    const fuzzsupport::SplitInput<kHeader> input(data, size);
    const std::uint8_t* header = input.header;
    World& w = *g;
    g_answer.Set(header + 3, input.rest, input.restSize);
    g_readBack = header[2];
    const std::size_t leaves = CountLeaves(Pi()->sched_root);
    const std::uint16_t count = std::uint16_t(header[1] % kQsets + 1);
    std::uint16_t ids[kQsets];
    std::uint32_t teids[kQsets] = {};
    for (std::uint16_t i = 0; i < kQsets; ++i) ids[i] = std::uint16_t(10 + i);
    int ret = -999;

    switch (header[0] % 4u) {
    case 0: {
        Answer(QEL_AQC_ADD_TXQS, true);
        Answer(QEL_AQC_DIS_TXQS, false);
        std::uint32_t teid = 0;
        ret = EnableQueue(1, &teid);
        const qel_queue_record* r = qel_get_lan_q_ctx(&w.hw, kVsi, 0, 1);
        if (ret == QEL_SUCCESS) {
            CHECK(r->q_handle == 1 && r->q_teid == teid && IsLeaf(teid));
            CHECK(CountLeaves(Pi()->sched_root) == leaves + 1);
        } else {
            CHECK(r->q_handle == QEL_INVAL_Q_HANDLE);
            CHECK(CountLeaves(Pi()->sched_root) == leaves);
        }
        break;
    }
    case 1: {
        const std::uint8_t flags = g_readBack;
        g_readBack = 0;
        Answer(QEL_AQC_ADD_TXQS, false);
        std::uint32_t teid = 0;
        CHECK(EnableQueue(2, &teid) == QEL_SUCCESS);
        g_readBack = flags;
        Answer(QEL_AQC_DIS_TXQS, true);
        const std::uint16_t handle = 2, id = 202;
        w.Run([&] {
            ret = qel_disable_lan_txqs(Pi(), kVsi, 0, 1, &handle, &id, &teid, QEL_DIS_TXQ_RST_NONE, 0, nullptr);
        });
        const qel_queue_record* r = qel_get_lan_q_ctx(&w.hw, kVsi, 0, 2);
        if (ret == QEL_SUCCESS) {
            CHECK(r->q_handle == QEL_INVAL_Q_HANDLE && !IsLeaf(teid));
        } else {
            CHECK(r->q_handle == 2 && IsLeaf(teid));
        }
        break;
    }
    case 2: {
        Answer(QEL_AQC_ADD_RDMA_QSETS, true);
        Answer(QEL_AQC_DIS_TXQS, false);
        w.Run([&] { ret = qel_enable_rdma_qset(Pi(), kVsi, 0, ids, count, teids); });
        if (ret == QEL_SUCCESS) {
            for (std::uint16_t i = 0; i < count; ++i) CHECK(IsLeaf(teids[i]));
            CHECK(CountLeaves(Pi()->sched_root) == leaves + count);
        } else {
            CHECK(CountLeaves(Pi()->sched_root) == leaves);
        }
        break;
    }
    default: {
        const std::uint8_t flags = g_readBack;
        g_readBack = 0;
        Answer(QEL_AQC_ADD_RDMA_QSETS, false);
        w.Run([&] { ret = qel_enable_rdma_qset(Pi(), kVsi, 0, ids, count, teids); });
        CHECK(ret == QEL_SUCCESS);
        g_readBack = flags;
        Answer(QEL_AQC_DIS_TXQS, true);
        w.Run([&] { ret = qel_disable_rdma_qsets(Pi(), count, teids, ids); });
        // Stops at the first refusal: the queue sets before it are gone, the
        // rest stay.
        bool gone = true;
        for (std::uint16_t i = 0; i < count; ++i) {
            if (IsLeaf(teids[i])) gone = false;
            CHECK(gone || IsLeaf(teids[i]));
        }
        CHECK(ret != QEL_SUCCESS || gone);
        break;
    }
    }
    CHECK(fuzzsupport::KnownCode(ret, kOwnCodes));
    Reset();
    CHECK(CountLeaves(Pi()->sched_root) == leaves);
    CHECK(!w.Leaked());
    return 0;
}
