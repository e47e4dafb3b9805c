// The machine's interrupt controller: message vectors, delivery to a
// processor's Interrupt context, and that context's loop at kDeviceLevel.
#include <map>

#include "Scheduler.h"
#include "kernel/Kernel.h"

namespace sim {

// Shared with the queued interrupt closures, so the vector table and counters last until the last
// of them is gone.
struct InterruptController::Impl {
    struct Vector {
        std::uint32_t processor;
        std::uint64_t address;
        Routine routine;
        std::string name;
    };
    std::map<std::uint32_t, Vector> vectors;
    std::uint32_t nextVector = 0x30;
    std::uint64_t delivered = 0;
    std::uint64_t dropped = 0;
};

namespace {

constexpr std::uint64_t kMsiBase = 0xFEE00000ull;

// The low 8 bits of the processor go to bit 12 and the rest to bit 32 upward: processor 0x102
// gives 0x1FEE02000.
std::uint64_t AddressOf(std::uint32_t processor) {
    return kMsiBase | (std::uint64_t(processor & 0xFF) << 12) | (std::uint64_t(processor >> 8) << 32);
}

}  // namespace

InterruptController::InterruptController(Machine& machine) : m_machine(machine), m_impl(std::make_shared<Impl>()) {}

MsiMessage InterruptController::Allocate(std::uint32_t processor, Routine routine, const std::string& name) {
    if (processor >= m_machine.ProcessorCount())
        FailFast("InterruptController::Allocate: no processor " + std::to_string(processor) + " on " +
                 m_machine.Name());
    // Free does not give numbers back, so a late message for a freed vector does not reach a newer
    // owner's routine.
    std::uint32_t vector = m_impl->nextVector++;
    MsiMessage m{AddressOf(processor), vector};
    m_impl->vectors[vector] = Impl::Vector{processor, m.address, std::move(routine), name};
    return m;
}

void InterruptController::Free(const MsiMessage& message) {
    auto it = m_impl->vectors.find(message.data);
    if (it != m_impl->vectors.end() && it->second.address == message.address) m_impl->vectors.erase(it);
}

// Address and data must both match a live vector, or the message is only counted as dropped. The
// routine is queued for the vector's processor, not run here. Takes mu, so the caller must not
// hold it.
void InterruptController::Deliver(const MsiMessage& message) {
    auto it = m_impl->vectors.find(message.data);
    if (it == m_impl->vectors.end() || it->second.address != message.address) {
        ++m_impl->dropped;
        return;
    }
    ++m_impl->delivered;
    Simulation::Impl& I = m_machine.Sim().impl();
    std::lock_guard<std::mutex> g(I.mu);
    std::shared_ptr<Impl> impl = m_impl;
    std::uint32_t vector = message.data;
    // The closure keeps the vector number, not the routine, so the look-up at run time notices a
    // Free in between. Such a message counts as both delivered and dropped.
    QueueInterruptLocked(I, m_machine, it->second.processor, [impl, vector] {
        auto v = impl->vectors.find(vector);
        if (v == impl->vectors.end()) {  // freed after it was delivered
            ++impl->dropped;
            return;
        }
        // A copy, since the routine may free its own vector, which would destroy the stored
        // function while it runs.
        Routine routine = v->second.routine;
        routine(vector);
    });
}

std::uint64_t InterruptController::Delivered() const { return m_impl->delivered; }
std::uint64_t InterruptController::Dropped() const { return m_impl->dropped; }

void QueueInterruptLocked(Simulation::Impl& I, Machine& machine, std::uint32_t processor, std::function<void()> isr) {
    Processor& p = I.Cpu(machine, processor);
    p.isrQueue.push_back(std::move(isr));
    if (!p.isrContext) {
        // Made at the first interrupt and reused for later ones. The loop keeps a pointer to p, so
        // the processor vector must not be reallocated.
        Context* c = I.SpawnLocked(&machine, ContextKind::Interrupt, machine.Name() + ".isr" + std::to_string(processor),
                                   [pp = &p] { IsrLoop(pp); }, true);
        c->proc = processor;
        c->resumeIrql = kDeviceLevel;
        p.isrContext = c;
        p.isrActive = true;
    } else {
        I.WakeIdleLocked(p.isrContext);
    }
}

void IsrLoop(Processor* p) {
    Context* self = Self();
    Simulation::Impl& I = *self->impl;
    std::unique_lock<std::mutex> lk(I.mu);
    for (;;) {
        // Idles at PASSIVE_LEVEL; resumeIrql makes the context resume at kDeviceLevel. A false
        // result means teardown and ends the loop.
        while (p->isrQueue.empty()) {
            p->isrActive = false;
            self->irql = kPassiveLevel;
            self->resumeIrql = kDeviceLevel;
            if (!I.IdleWaitLocked(lk, self, "idle")) return;
            p->isrActive = true;
        }
        std::function<void()> isr = std::move(p->isrQueue.front());
        p->isrQueue.pop_front();
        VTime started = I.now;
        std::uint32_t locks = self->spinLocksHeld;
        // mu is released because the routine may call platform services that take it.
        lk.unlock();
        isr();
        // Destroys the closure and its captures while mu is still free.
        isr = nullptr;
        CheckCallbackReturn(self, kDeviceLevel, locks, "interrupt service routine");
        CheckDpcTime(self, started, "interrupt service routine");
        lk.lock();
        I.YieldLocked(lk, self);
    }
}

}  // namespace sim
