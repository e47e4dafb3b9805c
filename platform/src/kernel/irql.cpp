// IRQL of the running context. Every change is a scheduling point; raising
// to DISPATCH_LEVEL or above makes the context own its processor.
#include "Kernel.h"

namespace sim {

bool ProcessorTaken(const Simulation::Impl& I, const Context* c) {
    for (const Context* other : I.live)
        if (other != c && other->irql >= kDispatchLevel && other->machine == c->machine && other->proc == c->proc)
            return true;
    return false;
}

void ChangeIrqlScheduled(Context* c, std::uint8_t irql) {
    Simulation::Impl& I = *c->impl;
    std::unique_lock<std::mutex> lk(I.mu);
    if (c->irql == irql) return;
    if (c->irql < kDispatchLevel && irql >= kDispatchLevel) {
        if (c->floating && c->machine) {
            // A Test or Device context runs without a free processor; it takes one
            // (when there is one) before it may own it.
            I.ComputeTops();
            auto& cpus = I.Cpus(*c->machine);
            if (cpus[c->proc].top) {
                std::uint32_t free = 0;
                for (auto& p : cpus) free += p.top == nullptr;
                if (free) {
                    std::uint64_t k = I.rng.Below(free);
                    for (auto& p : cpus)
                        if (!p.top && k-- == 0) {
                            c->proc = p.index;
                            break;
                        }
                }
            }
        }
        c->activation = ++I.activationSeq;
    }
    c->irql = irql;
    I.YieldLocked(lk, c);
}

}  // namespace sim

using namespace sim;

extern "C" {

KIRQL KeGetCurrentIrql(void) { return CurrentIrql(); }

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    KIRQL cur = CurrentIrql();
    if (NewIrql < cur)
        Report(Rule::Other, "KeRaiseIrql", "raise to " + IrqlName(NewIrql) + " from the higher " + IrqlName(cur));
    if (OldIrql) *OldIrql = cur;
    if (Context* c = Self())
        ChangeIrql(c, NewIrql);
    else
        OutsideIrql() = NewIrql;
}

VOID KeLowerIrql(KIRQL NewIrql) {
    KIRQL cur = CurrentIrql();
    if (NewIrql > cur)
        Report(Rule::Other, "KeLowerIrql", "lower to " + IrqlName(NewIrql) + " from the lower " + IrqlName(cur));
    Context* c = Self();
    if (c && NewIrql < kDispatchLevel && c->spinLocksHeld)
        Report(Rule::SpinLockWrongIrql, "KeLowerIrql",
               "lowered to " + IrqlName(NewIrql) + " while holding " + std::to_string(c->spinLocksHeld) + " spin lock(s)");
    if (c)
        ChangeIrql(c, NewIrql);
    else
        OutsideIrql() = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel(void) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

}  // extern "C"
