// Cost of the uncontended hot paths of the simulated platform, as the data
// path takes them: interlocked operations, IRQL queries and changes, spin
// locks (the kernel's and the driver's), the run-down gate, a register write
// and read through the mapped BAR, and the DMA map's check of a descriptor
// read by the device. Each is printed at the end as a ratio to a bare atomic
// exchange pair measured in the same run.
//
// The benchmark thread is the simulation's test context on its first
// machine, at PASSIVE_LEVEL unless a benchmark raises it. It runs alone for
// millions of scheduling steps while virtual time stands still, which here
// is the point and not a livelock.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "AtomicCounter.h"
#include "RatioReporter.h"
#include "RunDownGate.h"
#include "SpinLock.h"
#include "device/Device.h"
#include "device/DeviceDma.h"
#include "device/pci/ConfigLayout.h"
#include "km/io.h"
#include "km/ke.h"
#include "kernel/VectorLockWatch.h"
#include "km/mm.h"
#include "sim/Memory.h"
#include "sim/Sim.h"

namespace {

sim::SimulationOptions BenchOptions()
{
    sim::SimulationOptions options;
    options.livelockSteps = ~std::uint64_t(0);
    options.livelockWallMs = 0;
    return options;
}

struct SimulationContext {
    SimulationContext() : simulation(BenchOptions()), machine(simulation.CreateMachine())
    {
        sim::SetTestMachine(machine);
    }
    sim::Simulation simulation;
    sim::Machine& machine;
};

// ---------------------------------------------------------------- the floor

void BM_AtomicExchangePair(benchmark::State& state)
{
    long word = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(__atomic_exchange_n(&word, 1, __ATOMIC_SEQ_CST));
        benchmark::DoNotOptimize(__atomic_exchange_n(&word, 0, __ATOMIC_SEQ_CST));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AtomicExchangePair);

// ---------------------------------------------------------------- interlocked operations and IRQL

void BM_InterlockedIncrementDecrement(benchmark::State& state)
{
    SimulationContext context;
    LONG volatile word = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(InterlockedIncrement(&word));
        benchmark::DoNotOptimize(InterlockedDecrement(&word));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InterlockedIncrementDecrement);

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

void BM_KeGetCurrentIrql(benchmark::State& state)
{
    SimulationContext context;
    for (auto _ : state) benchmark::DoNotOptimize(KeGetCurrentIrql());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeGetCurrentIrql);

void BM_KeRaiseLowerIrql(benchmark::State& state)
{
    SimulationContext context;
    for (auto _ : state) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeLowerIrql(old);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeRaiseLowerIrql);

// ---------------------------------------------------------------- spin locks

// A spin-lock pair raising to DISPATCH_LEVEL; with `afterAnInterruptDpc`
// once a message DPC has run, from when on the verifier watches vector
// locks (a lone lock must stay as cheap).
void KeSpinLockRaiseToDpcPairs(benchmark::State& state, bool afterAnInterruptDpc)
{
    SimulationContext context;
    if (afterAnInterruptDpc) {
        sim::vector_locks::BeginDpc(&context, 0);
        sim::vector_locks::EndDpc();
    }
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    for (auto _ : state) {
        const KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
        KeReleaseSpinLock(&lock, old);
    }
    state.SetItemsProcessed(state.iterations());
}
void BM_KeSpinLockRaiseToDpc(benchmark::State& state) { KeSpinLockRaiseToDpcPairs(state, false); }
BENCHMARK(BM_KeSpinLockRaiseToDpc);
void BM_KeSpinLockRaiseToDpcAfterAnInterruptDpc(benchmark::State& state) { KeSpinLockRaiseToDpcPairs(state, true); }
BENCHMARK(BM_KeSpinLockRaiseToDpcAfterAnInterruptDpc);

void BM_KeSpinLockAtDpcLevel(benchmark::State& state)
{
    SimulationContext context;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (auto _ : state) {
        KeAcquireSpinLockAtDpcLevel(&lock);
        KeReleaseSpinLockFromDpcLevel(&lock);
    }
    KeLowerIrql(old);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeSpinLockAtDpcLevel);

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

// ---------------------------------------------------------------- the device

// A plain read-write register of the function's register BAR.
constexpr std::uint64_t kScratchRegister = 0x7FF000;

void BM_RegisterWriteRead(benchmark::State& state)
{
    SimulationContext context;
    device::Device controller(context.machine);
    device::PciFunction& function = controller.Function(0);
    function.Registers().Define(device::registers::ReadWrite("BENCH_SCRATCH", kScratchRegister));
    PHYSICAL_ADDRESS bar;
    bar.QuadPart = static_cast<LONGLONG>(function.BarAddress(device::pci::kRegisterBar));
    const SIZE_T size = static_cast<SIZE_T>(function.BarSize(device::pci::kRegisterBar));
    auto* base = static_cast<volatile UCHAR*>(MmMapIoSpace(bar, size, MmNonCached));
    if (base == nullptr) {
        state.SkipWithError("the register BAR could not be mapped");
        return;
    }
    auto* scratch = reinterpret_cast<volatile ULONG*>(base + kScratchRegister);
    ULONG value = 0;
    for (auto _ : state) {
        WRITE_REGISTER_ULONG(scratch, ++value);
        if (READ_REGISTER_ULONG(scratch) != value) {
            state.SkipWithError("the register did not read back");
            break;
        }
    }
    MmUnmapIoSpace(const_cast<UCHAR*>(base), size);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegisterWriteRead);

void BM_DmaDescriptorRead(benchmark::State& state)
{
    SimulationContext context;
    device::Device controller(context.machine);
    std::vector<std::uint8_t> ring(4096);
    sim::DmaMap& map = context.machine.State<sim::DmaMap>();
    const std::uint64_t pa = map.Map(ring.data(), ring.size(), "bench ring");
    device::DeviceDma dma(context.machine, controller.Function(0));
    struct Descriptor {
        std::uint64_t address;
        std::uint64_t command;
    } descriptor{};
    std::uint32_t index = 0;
    for (auto _ : state) {
        if (!dma.ReadDescriptor(pa, index++ & 255, descriptor)) {
            state.SkipWithError("the descriptor read was refused");
            break;
        }
        benchmark::DoNotOptimize(descriptor);
    }
    map.Unmap(pa);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DmaDescriptorRead);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter("BM_AtomicExchangePair", "a bare atomic exchange pair");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
