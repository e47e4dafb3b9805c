// Cost of building the transmit scheduler's subtrees of N VSIs of 16 LAN
// queues each (qel_sched_cfg_vsi against the firmware's scheduler model,
// one admin command round trip per add and read-back included) and of
// taking their 16 queue leaves into the mirror (qel_sched_add_node, each
// leaf added by the firmware model as its queue command would), printed as
// a ratio to a bare std::map insert of the same number of nodes measured in
// the same run. A build that grows faster than the tree shows as a ratio
// that climbs with N.
//
// The hardware layer is brought up once (qel_init_hw on the simulated
// controller) and a first round adds and removes the VSIs' nodes, leaving
// the layers above the VSI nodes; every iteration then adds the VSIs'
// nodes and, untimed, removes them again, so each starts from that tree.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <ndis.h>
#include <wpp/wpp_trace.h>

#include "HardwareLayer/qel_hw.h"
#include "HardwareLayer/qel_sched.h"
#include "HardwareLayer/qel_switch.h"
#include "OsalRoutines.h"
#include "RatioReporter.h"
#include "device/Device.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/SchedulerCommands.h"
#include "memory/NdisSettings.h"
#include "sim/Memory.h"
#include "sim/Sim.h"

namespace {

constexpr std::uint16_t kQueuesPerVsi = 16;
// The nodes a VSI of 16 queues takes in a tree of queue groups of 8: its
// VSI node, one node below it, two queue groups and the 16 queue leaves.
constexpr std::size_t kNodesPerVsi = 20;

sim::SimulationOptions BenchOptions()
{
    sim::SimulationOptions options;
    options.livelockSteps = ~std::uint64_t(0);
    return options;
}

struct SchedulerBench {
    explicit SchedulerBench(std::uint16_t vsis) : simulation(BenchOptions()), machine(simulation.CreateMachine())
    {
        sim::SetTestMachine(machine);
        machine.State<sim::NdisSettings>().ndisVersion = sim::NdisSettings::Version(6, 85);
        Call([] {
            OsalInitializeRoutines(sim::NdisSettings::Version(6, 85));
            if (!WPP_LEVEL_FLAGS_ENABLED(TRACE_LEVEL_WARNING, 1)) {
                WPP_INIT_TRACING(NULL, NULL);
            }
        });
        device::DeviceOptions d;
        d.functions = 1;
        d.maxVfs = 0;
        controller = std::make_unique<device::Device>(machine, d);
        device::fw::Firmware::Attach(*controller);
        device::PciFunction& fn = controller->Function(0);
        barLength = fn.BarSize(0);
        bar = machine.State<sim::MmioMap>().MapIoSpace(fn.BarAddress(0), barLength);
        qel_os_adapter_init(&os, reinterpret_cast<void*>(std::uintptr_t(0x6000)), this, &state);
        hw.reg_base = static_cast<volatile std::uint8_t*>(bar);
        hw.adapter = &os;
        hw.vendor_id = fn.ReadConfig16(0x00);
        hw.device_id = fn.ReadConfig16(0x02);
        hw.revision_id = fn.ReadConfig8(0x08);
        for (qel_ctrlq_info* cq : {&hw.adminq, &hw.mailboxq, &hw.sbq}) {
            cq->sq_entries = cq->rq_entries = 32;
            cq->sq_buf_size = cq->rq_buf_size = 4096;
        }
        Call([&] {
            ready = qel_init_hw(&hw) == 0;
            for (std::uint16_t v = 0; ready && v < vsis; ++v) {
                qel_vsi_ctx ctx{};
                ctx.number_from_pool = 1;
                ctx.vsi_type = QEL_VSI_TYPE_PF;
                ready = qel_add_vsi(&hw, v, &ctx) == 0;
            }
        });
    }
    ~SchedulerBench()
    {
        Call([&] { qel_deinit_hw(&hw); });
        machine.State<sim::MmioMap>().UnmapIoSpace(bar, barLength);
    }

    void Call(const std::function<void()>& fn) { simulation.CallOnThread(machine, "bench", fn); }

    // Nodes of the mirror below the root.
    static std::size_t Count(const qel_sched_node* n)
    {
        std::size_t total = n->child_count;
        for (std::uint16_t i = 0; i < n->child_count; ++i) total += Count(n->children[i]);
        return total;
    }

    sim::Simulation simulation;
    sim::Machine& machine;
    std::unique_ptr<device::Device> controller;
    void* bar = nullptr;
    std::uint64_t barLength = 0;
    qel_os_adapter os{};
    volatile std::int32_t state = 6;
    qel_hw hw{};
    bool ready = false;
};

// ---------------------------------------------------------------- the floor

void BM_BareMapInsert(benchmark::State& state)
{
    const std::size_t nodes = kNodesPerVsi * std::size_t(state.range(0));
    for (auto _ : state) {
        std::map<std::uint32_t, const void*> index;
        for (std::size_t i = 0; i < nodes; ++i) index.emplace(std::uint32_t(0x1000 + i), &index);
        benchmark::DoNotOptimize(index.size());
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(nodes));
}
BENCHMARK(BM_BareMapInsert)->Arg(512)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- the scheduler

void BM_SchedulerAddVsis(benchmark::State& state)
{
    const auto vsis = std::uint16_t(state.range(0));
    SchedulerBench bench(vsis);
    if (!bench.ready) {
        state.SkipWithError("the hardware layer did not come up");
        return;
    }
    qel_port_info* pi = bench.hw.port_info;
    int ret = 0;
    device::fw::SchedulerModel& model = *device::fw::FindSchedulerModel(*device::fw::Firmware::Find(*bench.controller));
    const auto leafLayer = std::uint8_t(bench.hw.sched_layers - 1u);
    std::vector<std::uint32_t> leaves;
    auto add = [&] {
        bench.Call([&] {
            for (std::uint16_t v = 0; v < vsis && ret == 0; ++v) {
                ret = qel_sched_cfg_vsi(pi, v, 0, kQueuesPerVsi, QEL_SCHED_NODE_OWNER_LAN, true);
                // The queues: the firmware adds each leaf as its queue
                // command would, and the mirror takes it.
                for (std::uint16_t q = 0; q < kQueuesPerVsi && ret == 0; ++q) {
                    const qel_sched_node* parent = qel_sched_find_queue_parent(pi, v, 0, QEL_SCHED_NODE_OWNER_LAN);
                    qel_sched_elem elem{};
                    elem.parent_teid = parent != nullptr ? parent->element.node_teid : 0;
                    ret = parent == nullptr || model.AddLeaf(0, elem.parent_teid, nullptr, elem.node_teid) != 0;
                    if (ret == 0) ret = qel_sched_add_node(pi, leafLayer, &elem);
                    leaves.push_back(elem.node_teid);
                }
            }
        });
    };
    auto remove = [&] {
        bench.Call([&] {
            for (std::uint32_t teid : leaves) {
                model.RemoveLeaf(0, teid);
                qel_sched_free_node(pi, qel_sched_lookup(pi, teid));
            }
            leaves.clear();
            for (std::uint16_t v = 0; v < vsis && ret == 0; ++v) {
                ret = qel_sched_rm_vsi_lan_cfg(pi, v);
            }
        });
    };
    // The layers above the VSI nodes stay once added: every iteration
    // starts from the tree a first round left.
    add();
    remove();
    const std::size_t fresh = SchedulerBench::Count(pi->sched_root);
    std::size_t added = 0;
    for (auto _ : state) {
        add();
        state.PauseTiming();
        added = SchedulerBench::Count(pi->sched_root) - fresh;
        remove();
        if (ret != 0 || SchedulerBench::Count(pi->sched_root) != fresh) {
            state.SkipWithError("the VSIs' nodes were not added and removed");
            break;
        }
        state.ResumeTiming();
    }
    state.counters["nodes"] = double(added);
    state.SetItemsProcessed(state.iterations() * std::int64_t(added));
}
BENCHMARK(BM_SchedulerAddVsis)->Arg(64)->Arg(128)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter("BM_BareMapInsert/512", "a bare map insert of the nodes of 512 VSIs");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
