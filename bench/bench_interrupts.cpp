// Cost of one queue vector's interrupt: the message ISR and the message DPC
// of vector 1 with 1, 4 and 16 receive queues on its list, each printed as a
// ratio to a bare walk of a 16-node list measured in the same run; an
// interrupt that allocates pool memory is reported as an error.
//
// The adapter is brought up on the simulated host against the controller
// model (initialised and restarted, MSI-X messages granted as planned);
// vector 1's list is then replaced by the benchmark's own running receive
// queues, and the receive component by one whose queue pass only counts, so
// that what is measured is the interrupt path itself: the ISR's vector
// lookup and mask, the DPC's vLock, walk and re-enable of the vector in the
// device's dynamic-control register.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "AdapterContext.h"
#include "Interrupt/Interrupt.h"
#include "Interrupt/InterruptCtrl.h"
#include "Interrupt/InterruptQueueMap.h"
#include "Products/AdapterContextQel.h"
#include "RatioReporter.h"
#include "Receive.h"
#include "ReceiveData.h"
#include "host/AdapterDriver.h"
#include "host/NdisHost.h"
#include "host/PnpManager.h"
#include "memory/PoolState.h"
#include "sim/Sim.h"

namespace {

constexpr ULONG kVector = 1;
constexpr ULONG kMaxQueues = 16;

std::uint64_t PoolAllocations(sim::Machine& machine)
{
    std::uint64_t total = 0;
    for (const sim::PoolTagUsage& usage : machine.State<sim::PoolState>().Tags()) total += usage.allocations;
    return total;
}

// A receive component whose queue pass only counts.
class CountingReceive : public Receive {
public:
    explicit CountingReceive(AdapterContext* adapter) : Receive(adapter) {}
    BOOLEAN ProcessRxQueue(QueueData* queue, PNDIS_RECEIVE_THROTTLE_PARAMETERS throttle, ULONG vector) override
    {
        ++passes;
        return TRUE;
    }
    std::uint64_t passes = 0;
};

host::HostOptions BenchOptions()
{
    host::HostOptions options;
    options.simulation.livelockSteps = ~std::uint64_t(0);
    return options;
}

// The running adapter, with `queues` receive queues alone on vector 1.
struct InterruptBench {
    explicit InterruptBench(ULONG queues) : host(BenchOptions())
    {
        if (host.LoadDriver(0x00060055) != STATUS_SUCCESS) return;
        pnp = std::make_unique<host::PnpManager>(host.Machine(), host.Driver(), host.Device().Function(0));
        if (pnp->AddDevice() != NDIS_STATUS_SUCCESS) return;
        pnp->FilterResourceRequirements(pnp->DefaultRequirements());
        if (!pnp->GrantResources() || pnp->StartDevice() != NDIS_STATUS_SUCCESS) return;
        adapter = std::make_unique<host::AdapterDriver>(host.Machine(), host.Driver(), *pnp);
        if (adapter->Initialize() != NDIS_STATUS_SUCCESS || adapter->Restart() != NDIS_STATUS_SUCCESS) return;
        object = static_cast<AdapterContextQel*>(AdapterContext::FromHandle(adapter->Context()));
        if (object->InterruptCtrl.m_numInterruptVectors <= kVector) return;
        receive = std::make_unique<CountingReceive>(object);
        savedReceive = object->Receive;
        object->Receive = receive.get();
        host.CallOnNdisThread("own queues on vector 1", [&] {
            object->InterruptCtrl.DetachAllQueues();
            SpinLock* vLock = object->InterruptCtrl.GetVectorLock(kVector);
            InterruptQueueMap* map = object->InterruptCtrl.GetQueueMap(kVector);
            vLock->Acquire();
            for (ULONG i = 0; i < queues; ++i) {
                own.push_back(std::make_unique<ReceiveData>(object, QType::Receive, 100 + i));
                own.back()->m_queueState = QueueStateRunning;
                own.back()->m_queueVectorActive = DefinedValue<ULONG>(kVector);
                map->AddQueue(own.back().get());
            }
            vLock->Release();
        });
        ready = object->InterruptCtrl.GetQueueMap(kVector)->GetNumQsActive() == queues;
    }
    ~InterruptBench()
    {
        if (object != nullptr && receive) {
            host.CallOnNdisThread("own queues off", [&] {
                SpinLock* vLock = object->InterruptCtrl.GetVectorLock(kVector);
                InterruptQueueMap* map = object->InterruptCtrl.GetQueueMap(kVector);
                vLock->Acquire();
                for (auto& q : own) map->RemoveQueue(q.get());
                vLock->Release();
            });
            object->Receive = savedReceive;
        }
        if (adapter && adapter->Initialized()) {
            adapter->Pause();
            adapter->Halt();
        }
        if (pnp) pnp->RemoveDevice();
        host.UnloadDriver();
    }

    host::NdisHost host;
    std::unique_ptr<host::PnpManager> pnp;
    std::unique_ptr<host::AdapterDriver> adapter;
    AdapterContextQel* object = nullptr;
    std::unique_ptr<CountingReceive> receive;
    Receive* savedReceive = nullptr;
    std::vector<std::unique_ptr<ReceiveData>> own;
    bool ready = false;
};

// ---------------------------------------------------------------- the floor

struct Node {
    Node* next;
    ULONG state;
};

void BM_BareListWalk(benchmark::State& state)
{
    Node nodes[kMaxQueues];
    for (ULONG i = 0; i < kMaxQueues; ++i) nodes[i] = {i + 1 < kMaxQueues ? &nodes[i + 1] : nullptr, 4};
    Node* head = nodes;
    benchmark::DoNotOptimize(head);
    for (auto _ : state) {
        ULONG running = 0;
        for (Node* n = head; n != nullptr; n = n->next) {
            benchmark::DoNotOptimize(n->state);
            running += n->state == 4 ? 1 : 0;
        }
        benchmark::DoNotOptimize(running);
    }
    state.SetItemsProcessed(state.iterations() * kMaxQueues);
}
BENCHMARK(BM_BareListWalk);

// ---------------------------------------------------------------- the interrupt

// The message ISR and DPC of vector 1, as NDIS calls them, at DISPATCH_LEVEL
// on a thread of the simulated host.
void BM_QueueVectorIsrAndDpc(benchmark::State& state)
{
    const ULONG queues = static_cast<ULONG>(state.range(0));
    InterruptBench bench(queues);
    if (!bench.ready) {
        state.SkipWithError("the adapter or vector 1's queues were not set up");
        return;
    }
    Interrupt* interrupt = bench.object->Interrupt;
    const std::uint64_t allocations = PoolAllocations(bench.host.Machine());
    bool claimed = true;
    bench.host.CallOnNdisThread("interrupts", [&] {
        KIRQL old = PASSIVE_LEVEL;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        NDIS_RECEIVE_THROTTLE_PARAMETERS throttle = {};
        for (auto _ : state) {
            BOOLEAN queueDpc = FALSE;
            ULONG targets = 0;
            claimed = claimed && interrupt->MessageIsr(kVector, &queueDpc, &targets) == TRUE && queueDpc == TRUE;
            throttle.MaxNblsToIndicate = 64;
            throttle.MoreNblsPending = 0;
            interrupt->MessageDpc(kVector, nullptr, &throttle, nullptr);
        }
        KeLowerIrql(old);
    });
    if (!claimed) state.SkipWithError("the ISR did not claim the interrupt and queue its DPC");
    if (bench.receive->passes != static_cast<std::uint64_t>(state.iterations()) * queues)
        state.SkipWithError("the DPC did not walk every queue once per interrupt");
    if (PoolAllocations(bench.host.Machine()) != allocations) state.SkipWithError("the interrupt allocated pool memory");
    state.SetItemsProcessed(state.iterations() * queues);
}
BENCHMARK(BM_QueueVectorIsrAndDpc)->Arg(1)->Arg(4)->Arg(16);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter("BM_BareListWalk", "a bare walk of a 16-node list");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
