// Cost of the data path's walks of the queue-pair manager over 256 queue
// pairs: the next Running receive queue and the next active transmit queue
// (Running and owned by an allocated main or vPort VSI), each walked from
// the first queue to the end, with every second pair running. Each walk is
// printed as a ratio to a bare scan of 256 state words measured in the same
// run, and a walk that allocates pool memory is reported as an error.
//
// The adapter is the framework's bare adapter object with only the
// components the walks read: the capabilities (the pair count), the VSI
// table (the VSI state) and the queue-pair manager itself.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "AdapterContext.h"
#include "DriverGlobals.h"
#include "OsalRoutines.h"
#include "Products/ProductCapabilitiesQel.h"
#include "QueuePairMgmt.h"
#include "RatioReporter.h"
#include "ReceiveData.h"
#include "TxQ.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "memory/PoolState.h"
#include "ndis/MiniportHandle.h"
#include "ndis/PnpDevices.h"
#include "sim/Sim.h"

namespace {

constexpr ULONG kPairs = 256;

sim::SimulationOptions BenchOptions()
{
    sim::SimulationOptions options;
    options.livelockSteps = ~std::uint64_t(0);
    options.livelockWallMs = 0;
    return options;
}

// Pool allocations made on the machine so far.
std::uint64_t PoolAllocations(sim::Machine& machine)
{
    std::uint64_t total = 0;
    for (const sim::PoolTagUsage& usage : machine.State<sim::PoolState>().Tags()) total += usage.allocations;
    return total;
}

// A function whose configuration space reads as zeros.
class BlankConfigSpace : public sim::BusConfigAccess {
public:
    std::size_t ReadConfig(std::uint32_t, void* buffer, std::size_t length) override
    {
        RtlZeroMemory(buffer, length);
        return length;
    }
    std::size_t WriteConfig(std::uint32_t, const void*, std::size_t length) override { return length; }
};

// 256 pairs, every second one running on the main VSI.
struct QueuePairBench {
    QueuePairBench()
        : simulation(BenchOptions()),
          machine(simulation.CreateMachine()),
          handle(machine, "\\Registry\\Machine\\Class\\Net\\0001")
    {
        sim::SetTestMachine(machine);
        machine.State<sim::PnpDevices>().Attach(handle.AsNdisHandle(), &config);
        RtlZeroMemory(&g_driverGlobals, sizeof g_driverGlobals);
        InitDriverGlobals(&g_driverGlobals);
        KeInitializeMutex(&g_driverGlobals.deviceHardwareMutex, kDriverMutexLevel);
        g_driverGlobals.ndisVersion = 0x00060055;
        OsalInitializeRoutines(g_driverGlobals.ndisVersion);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        adapter = new AdapterContext(handle.AsNdisHandle(), NULL, NULL, NULL, &status);
        adapter->m_hw.func_caps.common_cap.num_rxq = kPairs;
        adapter->m_hw.func_caps.common_cap.num_txq = kPairs;
        capabilities = new ProductCapabilitiesQel(adapter);
        table = new VirtualStationInterfaceManagement(adapter);
        adapter->VsiMgmt = table;
        pairs = new QueuePairMgmt(adapter, NULL, capabilities);
        initialized = NT_SUCCESS(pairs->Initialize(NULL)) && pairs->GetNumQueuePairs() == kPairs;
        mainQueues = new VirtualStationInterfaceQueues(adapter);
        mainVsi = new VirtualStationInterfaceData(adapter, NULL, mainQueues, NULL);
        mainVsi->Initialize(0);
        mainVsi->SetType(VsiType::Main);
        table->SetVsiState(0, VsiState::QueuesStarted);
        for (ULONG i = 0; initialized && i < kPairs; i += 2) {
            pairs->GetRxQueue(i)->m_queueState = QueueState::Running;
            pairs->GetTxQueue(i)->m_queueState = QueueState::Running;
            pairs->GetTxQueue(i)->m_owningVsi = mainVsi;
        }
    }
    ~QueuePairBench()
    {
        pairs->Uninitialize();
        delete mainVsi;
        delete mainQueues;
        delete pairs;
        adapter->VsiMgmt = NULL;
        delete table;
        delete capabilities;
        delete adapter;
        machine.State<sim::PnpDevices>().Detach(handle.AsNdisHandle());
    }

    sim::Simulation simulation;
    sim::Machine& machine;
    sim::MiniportHandle handle;
    BlankConfigSpace config;
    AdapterContext* adapter = nullptr;
    ProductCapabilitiesQel* capabilities = nullptr;
    VirtualStationInterfaceManagement* table = nullptr;
    QueuePairMgmt* pairs = nullptr;
    VirtualStationInterfaceQueues* mainQueues = nullptr;
    VirtualStationInterfaceData* mainVsi = nullptr;
    bool initialized = false;
};

// ---------------------------------------------------------------- the floor

void BM_BareStateScan(benchmark::State& state)
{
    ULONG states[kPairs];
    for (ULONG i = 0; i < kPairs; ++i) states[i] = i % 2 == 0 ? QueueState::Running : QueueState::Free;
    benchmark::DoNotOptimize(states);
    for (auto _ : state) {
        ULONG running = 0;
        for (ULONG i = 0; i < kPairs; ++i) {
            benchmark::DoNotOptimize(states[i]);
            running += states[i] == QueueState::Running ? 1 : 0;
        }
        benchmark::DoNotOptimize(running);
    }
    state.SetItemsProcessed(state.iterations() * kPairs);
}
BENCHMARK(BM_BareStateScan);

// ---------------------------------------------------------------- the walks

template <class Walk>
void RunWalk(benchmark::State& state, QueuePairBench& bench, Walk walk)
{
    if (!bench.initialized) {
        state.SkipWithError("the queue pairs were not set up");
        return;
    }
    const std::uint64_t before = PoolAllocations(bench.machine);
    ULONG found = 0;
    for (auto _ : state) {
        found = walk();
        benchmark::DoNotOptimize(found);
    }
    if (found != kPairs / 2) state.SkipWithError("the walk did not find every running queue");
    if (PoolAllocations(bench.machine) != before) state.SkipWithError("the walk allocated pool memory");
    state.SetItemsProcessed(state.iterations() * kPairs);
}

void BM_NextActiveRxQueueWalk(benchmark::State& state)
{
    QueuePairBench bench;
    QueuePairMgmt* pairs = bench.pairs;
    RunWalk(state, bench, [pairs] {
        ULONG found = 0;
        for (ReceiveData* q = pairs->GetNextActiveRxQueue(NULL); q != NULL; q = pairs->GetNextActiveRxQueue(q))
            ++found;
        return found;
    });
}
BENCHMARK(BM_NextActiveRxQueueWalk);

void BM_NextActiveTxQueueWalk(benchmark::State& state)
{
    QueuePairBench bench;
    QueuePairMgmt* pairs = bench.pairs;
    RunWalk(state, bench, [pairs] {
        ULONG found = 0;
        for (TxQ* q = pairs->GetNextActiveTxQueue(NULL); q != NULL; q = pairs->GetNextActiveTxQueue(q)) ++found;
        return found;
    });
}
BENCHMARK(BM_NextActiveTxQueueWalk);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter("BM_BareStateScan", "a bare scan of 256 queue states");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
