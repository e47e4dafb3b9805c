// Internals shared by the kernel and NDIS services of the platform.
#pragma once

#include <string>

#include "sim/Scheduler.h"

namespace sim {

// Another context holds the processor `c` runs on at DISPATCH_LEVEL or above.
bool ProcessorTaken(const Simulation::Impl& I, const Context* c);
// Sets the running context's IRQL with the scheduling point of the change.
void ChangeIrqlScheduled(Context* c, std::uint8_t irql);

// Sets the running context's IRQL; a scheduling point when it changes. A
// change at which no other context could run, and which needs no processor
// the context does not have, is made at once (the uncontended form). A Test
// or Device context runs without a processor of its own; raised, it keeps
// the one it has only when nothing else holds it.
inline void ChangeIrql(Context* c, std::uint8_t irql) {
    if (c->irql == irql) return;
    Simulation::Impl& I = *c->impl;
    const bool raise = c->irql < kDispatchLevel && irql >= kDispatchLevel;
    if (!(raise && c->floating && c->machine && ProcessorTaken(I, c)) && I.KeepsBaton()) {
        if (raise) c->activation = ++I.activationSeq;
        c->irql = irql;
        return;
    }
    ChangeIrqlScheduled(c, irql);
}

// A random preemption point: only a test of the setting while it is off.
inline void PreemptionPoint(Context* c) {
    if (c != nullptr && c->impl->options.preemptionOneIn != 0) MaybePreempt();
}

// Spin locks with the name of the platform call that takes or releases them.
KIRQL AcquireSpinLockRaise(KSPIN_LOCK* lock, const char* call);
void AcquireSpinLockAtDpc(KSPIN_LOCK* lock, const char* call);
void ReleaseSpinLockRestore(KSPIN_LOCK* lock, KIRQL newIrql, const char* call);
void ReleaseSpinLockAtDpc(KSPIN_LOCK* lock, const char* call);

// Waits on dispatcher objects; STATUS_WAIT_0 + index, STATUS_SUCCESS (all) or STATUS_TIMEOUT.
NTSTATUS WaitObjects(std::uint32_t count, void* const* objects, bool all, VTime deadline, const char* call);
void WakeWaitersLocked(Simulation::Impl& impl, void* object);

// A sleep rounded up to the machine's sleep granularity.
void SleepRounded(VTime ns, const char* call);

// After a DPC, timer, ISR, work-item or system-thread routine returned:
// reports UnbalancedIrql when the IRQL or the spin locks held differ from
// those it was entered with, and puts the IRQL back.
void CheckCallbackReturn(Context* self, std::uint8_t irql, std::uint32_t spinLocks, const char* what);
// Reports DpcTooLong when a DPC or ISR kept its processor past the limit.
void CheckDpcTime(Context* self, VTime started, const char* what);

// The current machine's processor count and layout; one processor outside a simulation.
struct ProcessorLayout {
    std::uint32_t total = 1;
    std::uint16_t groups = 1;
    std::uint16_t perGroup = 1;
    std::uint16_t nodes = 1;
    std::uint16_t GroupOf(std::uint32_t i) const { return std::uint16_t(i / perGroup); }
    std::uint8_t NumberOf(std::uint32_t i) const { return std::uint8_t(i % perGroup); }
    std::uint16_t NodeOf(std::uint32_t i) const { return std::uint16_t(std::uint64_t(i) * nodes / total); }
};
ProcessorLayout CurrentLayout();

std::string PointerText(const void* p);

// Memory [p, p + size) is being freed by `call`: every armed timer in it is
// reported (Rule::FreeArmedTimer) and disarmed, every queued DPC in it
// reported (Rule::FreeQueuedDpc) and dequeued, so that no routine runs on
// the freed memory.
// A DPC in the memory whose routine runs on another processor is reported
// (Rule::FreeQueuedDpc) too.
void CheckFreedMemory(const void* p, std::size_t size, const char* call);
// The image (the loaded module that holds anyAddress) is unloaded by `call`:
// every armed timer or queued DPC that lies in its data, or whose routine
// lies in it, is reported and disarmed or dequeued.
void CheckImageUnload(const void* anyAddress, const char* call);

// The routine a DPC stands for: the driver's timer function for the DPC of
// an NDIS timer, else its deferred routine.
const void* DriverRoutineOf(const KDPC* dpc);
// A routine's symbol (or module and offset) for reports.
std::string RoutineText(const void* routine);

}  // namespace sim
