// Stalls, delays and the clocks derived from virtual time.
#include "Kernel.h"

namespace sim {

namespace {
// Virtual time runs in nanoseconds, while the kernel clocks count units of 100 ns, so the clock
// queries divide Now() by 100. That unit also makes the performance counter tick 10,000,000 times
// a second. KeDelayExecutionThread turns its interval into a duration, and SleepRounded rounds
// that up to the machine's granularity and blocks the context until the deadline.
constexpr ULONG kTimeIncrement = 156250;  // 15.625 ms in 100 ns
constexpr LONGLONG kPerformanceFrequency = 10'000'000;
}  // namespace

void SleepRounded(VTime ns, const char* call) {
    Context* c = Self();
    if (!c) return;
    Simulation::Impl& I = *c->impl;
    if (Machine* m = c->kind == ContextKind::Test ? I.testMachine : c->machine) {
        VTime g = m->Options().sleepGranularity;
        // Rounds up to a whole step: with a granularity of 15,625,000, a sleep of 20,000,000
        // becomes 31,250,000. Exact multiples, zero included, stay as they are, and a value too
        // close to kForever becomes kForever instead of overflowing.
        if (g && ns % g) ns = ns > kForever - g ? kForever : (ns / g + 1) * g;
    }
    std::unique_lock<std::mutex> lk(I.mu);
    // The comparison comes before the addition so that a very long sleep cannot overflow into an
    // early deadline.
    VTime deadline = ns > kForever - I.now ? kForever : I.now + ns;
    I.BlockLocked(lk, c, deadline, call);
}

}  // namespace sim

using namespace sim;

extern "C" {

VOID KeStallExecutionProcessor(ULONG MicroSeconds) { Stall(VTime(MicroSeconds) * kNsPerUs); }

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
    RequireIrqlAtMost(kApcLevel, "KeDelayExecutionThread");
    Context* c = Self();
    if (!c) return STATUS_SUCCESS;
    VTime now = c->impl->now;
    VTime deadline = Interval ? DeadlineFromTimeout(*c->impl, Interval) : now;
    // kForever is passed on as it is, because subtracting now would turn an endless wait into a
    // finite one. Without an Interval the duration is 0.
    SleepRounded(deadline == kForever ? kForever : deadline - now, "KeDelayExecutionThread");
    return STATUS_SUCCESS;
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
    if (PerformanceFrequency) PerformanceFrequency->QuadPart = kPerformanceFrequency;
    LARGE_INTEGER r;
    r.QuadPart = LONGLONG(Now() / 100);
    return r;
}

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) { CurrentTime->QuadPart = kSystemTimeEpoch + LONGLONG(Now() / 100); }

VOID KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime) { KeQuerySystemTime(CurrentTime); }

ULONGLONG KeQueryInterruptTime(void) { return Now() / 100; }

// Whole ticks only: at 50,000,000 ns there are 500,000 units, and 500,000 / 156,250 gives 3.
VOID KeQueryTickCount(PLARGE_INTEGER CurrentCount) { CurrentCount->QuadPart = LONGLONG(Now() / 100 / kTimeIncrement); }

ULONG KeQueryTimeIncrement(void) { return kTimeIncrement; }

}  // extern "C"
