// DPCs: one queue per processor, drained at DISPATCH_LEVEL by the
// processor's DPC context; the callback checks shared by every kind of
// deferred routine.
#include <algorithm>
#include <cstring>

#include "Kernel.h"
#include "memory/CallChecks.h"

namespace sim {

std::string RoutineText(const void* routine) {
    if (!routine) return "none";
    std::string text = CallerText(routine);
    return text.empty() ? PointerText(routine) : text;
}

// Compares the context with its state at entry. A wrong IRQL is put back so that the next routine
// starts at the proper level; spin locks still held are only reported.
void CheckCallbackReturn(Context* self, std::uint8_t irql, std::uint32_t spinLocks, const char* what) {
    std::uint8_t now = self->irql;
    std::uint32_t held = self->spinLocksHeld;
    if (now == irql && held == spinLocks) return;
    std::string detail = "entered at " + IrqlName(irql) + ", returned at " + IrqlName(now);
    if (held != spinLocks) detail += " holding " + std::to_string(held) + " spin lock(s)";
    Report(Rule::UnbalancedIrql, what, detail);
    if (now != irql) {
        std::lock_guard<std::mutex> g(self->impl->mu);
        // Going back up to dispatch level counts as a new activation, just as a raise in
        // ChangeIrql does.
        if (now < kDispatchLevel && irql >= kDispatchLevel) self->activation = ++self->impl->activationSeq;
        self->irql = irql;
    }
}

void CheckDpcTime(Context* self, VTime started, const char* what) {
    if (!self->machine) return;
    VTime limit = self->machine->Verify().dpcTimeLimit;
    VTime took = Now() - started;
    // Compared in nanoseconds but reported in whole microseconds, so an overrun of less than one
    // microsecond shows the same number for both.
    if (took > limit)
        Report(Rule::DpcTooLong, what,
               "kept processor " + std::to_string(self->proc) + " for " + std::to_string(took / kNsPerUs) +
                   " us; the limit is " + std::to_string(limit / kNsPerUs) + " us");
}

bool InsertDpcLocked(Simulation::Impl& I, Machine& machine, std::uint32_t processor, KDPC* dpc, PVOID arg1,
                     PVOID arg2) {
    // A non-null DpcData marks the DPC as queued. A second insertion returns false and leaves the
    // arguments of the first in place.
    if (dpc->DpcData) return false;
    auto& cpus = I.Cpus(machine);
    // TargetProcessor holds the index plus one, and 0 means no target. A value of 3 selects index
    // 2; on a machine with two processors the DPC goes to the caller's processor instead.
    std::uint32_t target = dpc->TargetProcessor ? dpc->TargetProcessor - 1 : processor;
    if (target >= cpus.size()) target = processor < cpus.size() ? processor : 0;
    Processor& p = cpus[target];
    dpc->SystemArgument1 = arg1;
    dpc->SystemArgument2 = arg2;
    dpc->DpcData = &p;
    if (dpc->Importance == HighImportance)
        p.dpcQueue.push_front(dpc);
    else
        p.dpcQueue.push_back(dpc);
    // The DPC context of a processor is created by its first DPC. Its fields are filled in while
    // the caller holds I.mu, which DpcLoop takes before it does anything with the queue.
    if (!p.dpcContext) {
        Context* c = I.SpawnLocked(&machine, ContextKind::Dpc, machine.Name() + ".dpc" + std::to_string(target),
                                   [pp = &p] { DpcLoop(pp); }, true);
        c->proc = target;
        c->resumeIrql = kDispatchLevel;
        p.dpcContext = c;
        p.dpcActive = true;
    } else {
        I.WakeIdleLocked(p.dpcContext);
    }
    return true;
}

// Holds the lock except while a routine and its checks run. The context stays here until the idle
// wait reports that it should end.
void DpcLoop(Processor* p) {
    Context* self = Self();
    Simulation::Impl& I = *self->impl;
    std::unique_lock<std::mutex> lk(I.mu);
    for (;;) {
        while (p->dpcQueue.empty()) {
            // KeFlushQueuedDpcs reads this flag, so it may be cleared only when the queue is empty
            // and no routine is running.
            p->dpcActive = false;
            self->irql = kPassiveLevel;
            self->resumeIrql = kDispatchLevel;
            if (!I.IdleWaitLocked(lk, self, "idle")) return;
            p->dpcActive = true;
        }
        KDPC* dpc = p->dpcQueue.front();
        p->dpcQueue.pop_front();
        // Cleared before the routine runs, so the routine can queue its own DPC again.
        dpc->DpcData = nullptr;
        // All fields are copied while the lock is held, because the routine may free or
        // reinitialize the DPC. After the call the structure is not read again.
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID context = dpc->DeferredContext, a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
        VTime started = I.now;
        std::uint32_t locks = self->spinLocksHeld;
        p->runningDpc = dpc;
        lk.unlock();
        if (routine) routine(dpc, context, a1, a2);
        CheckCallbackReturn(self, kDispatchLevel, locks, "DPC routine");
        CheckDpcTime(self, started, "DPC routine");
        lk.lock();
        p->runningDpc = nullptr;
        // Other contexts get a chance to run between two DPCs of the same queue.
        I.YieldLocked(lk, self);
    }
}

}  // namespace sim

using namespace sim;

extern "C" {

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    // Zero also means "not queued" and "no target". The DPC must not be queued at this point:
    // clearing the mark would let it be inserted a second time.
    std::memset(Dpc, 0, sizeof *Dpc);
    Dpc->Type = 0x13;
    Dpc->Importance = MediumImportance;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    Simulation::Impl& I = SelfImpl("KeInsertQueueDpc");
    Context* c = Self();
    Machine& m = CurrentMachine();
    std::unique_lock<std::mutex> lk(I.mu);
    bool queued = InsertDpcLocked(I, m, c->proc, Dpc, SystemArgument1, SystemArgument2);
    I.YieldLocked(lk, c);  // queueing work is a scheduling point
    return queued ? TRUE : FALSE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
    Simulation::Impl& I = SelfImpl("KeRemoveQueueDpc");
    std::lock_guard<std::mutex> g(I.mu);
    // FALSE does not mean that the routine has finished: DpcLoop clears DpcData before calling it,
    // so a running DPC looks the same as an idle one.
    if (!Dpc->DpcData) return FALSE;
    auto* p = static_cast<Processor*>(Dpc->DpcData);
    auto it = std::find(p->dpcQueue.begin(), p->dpcQueue.end(), Dpc);
    if (it != p->dpcQueue.end()) p->dpcQueue.erase(it);
    Dpc->DpcData = nullptr;
    return TRUE;
}

NTSTATUS KeSetTargetProcessorDpcEx(PKDPC Dpc, PPROCESSOR_NUMBER ProcNumber) {
    if (!ProcNumber) return STATUS_INVALID_PARAMETER;
    ULONG index = KeGetProcessorIndexFromNumber(ProcNumber);
    if (index == INVALID_PROCESSOR_INDEX) return STATUS_INVALID_PARAMETER;
    // Stored plus one, so that processor 0 differs from "no target".
    Dpc->TargetProcessor = index + 1;
    return STATUS_SUCCESS;
}

VOID KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number) {
    // Going through UCHAR turns a negative number into a large one, -1 into 255. A number out of
    // range leaves the previous target in place.
    auto n = std::uint32_t(static_cast<UCHAR>(Number));
    if (n < CurrentLayout().perGroup) Dpc->TargetProcessor = n + 1;
}

VOID KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) { Dpc->Importance = UCHAR(Importance); }

VOID KeFlushQueuedDpcs(void) {
    RequireIrqlAtMost(kPassiveLevel, "KeFlushQueuedDpcs");
    Simulation::Impl& I = SelfImpl("KeFlushQueuedDpcs");
    Context* c = Self();
    Machine* m = &CurrentMachine();
    std::unique_lock<std::mutex> lk(I.mu);
    I.WaitForLocked(
        lk, c,
        [&I, m, c] {
            // An empty queue is not enough, since a DPC leaves the queue before its routine runs;
            // the active flag covers that time. The caller's own DPC context is exempt, as it
            // could never see itself idle. DPCs queued during the wait are waited for too.
            for (const Processor& p : I.Cpus(*m))
                if (!p.dpcQueue.empty() || (p.dpcActive && p.dpcContext != c)) return false;
            return true;
        },
        kForever, "KeFlushQueuedDpcs");
}

}  // extern "C"
