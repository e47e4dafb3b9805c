// Cost of the uncontended system services on the simulated platform: one
// spin-lock acquisition and release, one run-down gate entry and exit, one
// atomic counter increment and decrement. The benchmark thread is the
// simulation's test context on its first machine, at PASSIVE_LEVEL.
#include <benchmark/benchmark.h>

#include "AtomicCounter.h"
#include "RunDownGate.h"
#include "SpinLock.h"
#include "sim/Sim.h"

namespace {

struct SimulationContext {
    SimulationContext() : machine(simulation.CreateMachine()) { sim::SetTestMachine(machine); }
    sim::Simulation simulation;
    sim::Machine& machine;
};

void BM_SpinLockAcquireRelease(benchmark::State& state)
{
    SimulationContext context;
    SpinLock lock;
    for (auto _ : state) {
        lock.Acquire();
        benchmark::DoNotOptimize(lock.IsLockActive());
        lock.Release();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpinLockAcquireRelease);

void BM_SpinLockLockUnlock(benchmark::State& state)
{
    SimulationContext context;
    SpinLock lock;
    for (auto _ : state) {
        lock.Lock();
        lock.Unlock();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpinLockLockUnlock);

void BM_RunDownGateEnterLeave(benchmark::State& state)
{
    SimulationContext context;
    RunDownGate gate;
    const ULONG purpose = static_cast<ULONG>(state.range(0));
    for (auto _ : state) {
        if (!gate.Enter(purpose, 0)) {
            state.SkipWithError("the open gate refused an entry");
            break;
        }
        gate.Leave(purpose);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunDownGateEnterLeave)->Arg(RunDownGate::PurposeAnonymous)->Arg(RunDownGate::PurposeWatchdog);

void BM_AtomicCounterIncrementDecrement(benchmark::State& state)
{
    SimulationContext context;
    AtomicCounter counter;
    for (auto _ : state) {
        benchmark::DoNotOptimize(counter.Increment());
        benchmark::DoNotOptimize(counter.Decrement());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AtomicCounterIncrementDecrement);

}  // namespace

BENCHMARK_MAIN();
