// Wall time of the simulation: long virtual waits and baton switches.
#include <benchmark/benchmark.h>

#include "km/ke.h"
#include "ndis/ndis_sync.h"
#include "sim/Sim.h"

namespace {

// One thread sleeps 300 s of virtual time.
void BM_VirtualDelay300s(benchmark::State& state) {
    for (auto _ : state) {
        sim::Simulation s;
        sim::Machine& m = s.CreateMachine();
        s.CallOnThread(m, "sleeper", [] {
            LARGE_INTEGER d;
            // A negative due time is relative and counts in 100 ns units: 300 times 10,000,000
            // units of 100 ns is 300 s. A positive value would be taken as an absolute time.
            d.QuadPart = -300LL * 10'000'000;
            KeDelayExecutionThread(KernelMode, FALSE, &d);
        });
        benchmark::DoNotOptimize(s.Now());
    }
}
BENCHMARK(BM_VirtualDelay300s)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A periodic 1 s timer over one hour of virtual time (3600 DPC runs).
void BM_PeriodicTimerOneHour(benchmark::State& state) {
    std::int64_t fires = 0;
    for (auto _ : state) {
        sim::Simulation s;
        s.CreateMachine();
        // One timer object serves every iteration, so it is initialized anew for each fresh
        // simulation and cancelled before that simulation goes out of scope.
        static NDIS_MINIPORT_TIMER timer;
        NdisMInitializeTimer(&timer, nullptr, [](PVOID, PVOID ctx, PVOID, PVOID) { ++*static_cast<std::int64_t*>(ctx); },
                             &fires);
        // The period is in milliseconds, while RunFor below takes nanoseconds.
        NdisMSetPeriodicTimer(&timer, 1000);
        s.RunFor(3600 * sim::kNsPerSec);
        BOOLEAN cancelled;
        NdisMCancelTimer(&timer, &cancelled);
    }
    // The count runs over all iterations, and kIsRate divides it by the elapsed time, which
    // UseRealTime makes wall time.
    state.counters["fires/s"] = benchmark::Counter(double(fires), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PeriodicTimerOneHour)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two threads pass the baton back and forth with explicit yields.
void BM_BatonSwitch(benchmark::State& state) {
    sim::Simulation s;
    sim::Machine& m = s.CreateMachine();
    const std::int64_t yields = state.range(0);
    std::uint64_t switches = 0;
    for (auto _ : state) {
        // The simulation outlives the iterations and its switch count keeps growing, so only the
        // difference across this iteration is added.
        std::uint64_t before = s.SwitchCount();
        sim::Context* a = s.Spawn(m, sim::ContextKind::Thread, "a", [yields] {
            for (std::int64_t i = 0; i < yields; ++i) sim::Yield();
        });
        sim::Context* b = s.Spawn(m, sim::ContextKind::Thread, "b", [yields] {
            for (std::int64_t i = 0; i < yields; ++i) sim::Yield();
        });
        // Both threads must have ended before the count is read again, or their remaining switches
        // would fall into the next iteration.
        s.Join(a);
        s.Join(b);
        switches += s.SwitchCount() - before;
    }
    state.counters["switches/s"] = benchmark::Counter(double(switches), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BatonSwitch)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
