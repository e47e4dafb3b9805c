// Fuzz target: the firmware's answers to the default topology (0x0400), the
// element query (0x0404) and the scheduler resources (0x0412), as the
// scheduler of the hardware layer reads them into the port's tree and the
// hardware context. One simulated controller with its firmware is built
// per process, its control queues once; every input has firmware handlers
// answer with the fuzzed descriptors and buffers and runs one driver
// function on a thread of the simulation with a bound of virtual time. The
// functions must return one of their codes, never read a branch or layer
// record beyond its buffer, build a tree whose every node has at most the
// children its layer allows on a layer below nine, with each node on its
// sibling chain once, and leak nothing once the tree is cleared.
//
// Input: [function] [32-byte 0x0400 answer descriptor] [32-byte 0x0404
//        answer descriptor] [32-byte 0x0412 answer descriptor] [answer
//        bytes...] (the same bytes answer each command)
//   function % 3: 0 the port's tree, 1 the scheduler resources, 2 one
//     element query.
#include "FirmwareFuzzWorld.h"
#include "FuzzReturnCodes.h"
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>

#include "HardwareLayer/qel_hw.h"
#include "HardwareLayer/qel_sched.h"

namespace {

using fuzzsupport::FuzzAnswer;

#define CHECK(cond) FUZZ_CHECK("sched_answer", cond, #cond)

using World = fuzzsupport::PortWorld;

World* g = nullptr;
FuzzAnswer g_topo;
FuzzAnswer g_elem;
FuzzAnswer g_res;

// The codes its functions return besides the admin queue's own.
constexpr int kOwnCodes[] = {QEL_ERR_PARAM, QEL_ERR_NO_MEMORY, QEL_ERR_CFG};

// The tree's shape: bounded layers and child counts, parents that point
// back, every node once on its chain.
void CheckTree(const qel_hw& hw, const qel_port_info& port)
{
    std::set<const qel_sched_node*> nodes;
    std::function<void(const qel_sched_node*)> walk = [&](const qel_sched_node* n) {
        CHECK(nodes.insert(n).second);
        CHECK(n->layer < QEL_SCHED_MAX_LAYERS);
        CHECK(n->child_count <= hw.max_children[n->layer]);
        for (std::uint16_t i = 0; i < n->child_count; ++i) {
            CHECK(n->children[i]->parent == n);
            CHECK(n->children[i]->layer > n->layer);
            walk(n->children[i]);
        }
    };
    if (port.sched_root != nullptr) walk(port.sched_root);
    std::set<const qel_sched_node*> chained;
    for (const auto& per_tc : port.sib_head) {
        for (const qel_sched_node* n : per_tc) {
            for (std::size_t steps = 0; n != nullptr; n = n->sibling, ++steps) {
                CHECK(steps < nodes.size() + 1);
                CHECK(nodes.count(n) == 1);
                CHECK(chained.insert(n).second);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g = fuzzsupport::StartWorld<World>(argc, argv, "sched_answer", 4, 4096);
    g->AnswerFrom(QEL_AQC_GET_DFLT_TOPO, g_topo);
    g->AnswerFrom(QEL_AQC_GET_SCHED_ELEMS, g_elem);
    g->AnswerFrom(QEL_AQC_QUERY_SCHED_RES, g_res);
    g->MarkLive();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t kHeader = 1 + 3 * 32;
    const fuzzsupport::SplitInput<kHeader> input(data, size);
    const std::uint8_t* header = input.header;
    World& w = *g;
    qel_hw& hw = w.hw;
    g_topo.Set(header + 1, input.rest, input.restSize);
    g_elem.Set(header + 33, input.rest, input.restSize);
    g_res.Set(header + 65, input.rest, input.restSize);
    int ret = -999;
    switch (header[0] % 3u) {
    case 0:
        w.port = qel_port_info{};
        w.port.hw = &hw;
        hw.sched_layers = 9;
        hw.sw_entry_layer = 0;
        for (std::uint16_t& m : hw.max_children) m = 4;
        hw.max_children[8] = 0;
        w.Run([&] { ret = qel_sched_init_port(&w.port); });
        CheckTree(hw, w.port);
        if (ret != QEL_SUCCESS) {
            CHECK(w.port.sched_root == nullptr);
        }
        w.Run([&] { qel_sched_clear_port(&w.port); });
        CHECK(w.port.sched_root == nullptr);
        break;
    case 1:
        w.Run([&] {
            ret = qel_aq_query_sched_res(&hw);
            if (ret == QEL_SUCCESS) {
                CHECK(hw.layer_props != nullptr);
                CHECK(hw.sched_layers >= 1 && hw.sched_layers <= QEL_SCHED_MAX_LAYERS);
                CHECK(hw.max_children[hw.sched_layers - 1] == 0);
            } else {
                CHECK(hw.layer_props == nullptr);
            }
            qel_sched_cleanup(&hw);
        });
        break;
    default: {
        qel_sched_elem elem{};
        w.Run([&] { ret = qel_sched_query_elem(&hw, 0x1234, &elem); });
        break;
    }
    }
    CHECK(fuzzsupport::KnownCode(ret, kOwnCodes));
    CHECK(!w.Leaked());
    return 0;
}
