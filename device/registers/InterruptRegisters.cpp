/*
 * Turns causes raised by the model or by register writes into MSI-X interrupts, holding back those
 * that come too soon. Cause methods look up the bound vector and ITR index in the register file
 * and pass them to RaiseVector, which marks the vector pending and calls TryFire. TryFire is the
 * one place that fires, and it also runs after each dynamic control write and when a held firing
 * comes due. Bindings and intervals live in the register file; pending, enable and throttle state
 * lives in m_vectors.
 */
#include "device/registers/InterruptRegisters.h"

#include <algorithm>

namespace device::registers {

using namespace interrupts;

InterruptRegisters::InterruptRegisters(PciFunction& function, DeviceEvents& events)
    : m_function(function), m_events(events), m_vectors(function.Msix().Vectors()) {
    DefineRegisters();
    // The callback and the register handlers capture this, so the object has to stay in place for
    // as long as the function can call them.
    m_function.OnReset([this] { Reset(); });
}

void InterruptRegisters::DefineRegisters() {
    RegisterFile& file = m_function.Registers();
    const auto vectors = static_cast<std::uint32_t>(m_vectors.size());

    RegisterDef dynamic = ReadWrite("interrupt.dynamicControl", kDynamicControl);
    dynamic.count = vectors;
    dynamic.writable = 0x1;
    // The handler takes the written value because the clear, trigger and interval bits lie outside
    // the writable mask 0x1.
    dynamic.onWrite = [this](const RegisterWrite& w) { OnDynamicControl(w.index, w.written); };
    file.Define(dynamic);
    for (unsigned i = 0; i < 3; ++i) {
        RegisterDef itr = ReadWrite("interrupt.itr" + std::to_string(i), kItr[i]);
        itr.count = vectors;
        itr.writable = 0xFFF;
        file.Define(itr);
    }
    auto causes = [&](const char* name, std::uint32_t offset, std::uint32_t count) {
        RegisterDef def = ReadWrite(name, offset);
        def.count = count;
        def.writable = kCauseEnable | 0x1800 | kCauseVector;
        file.Define(def);
    };
    causes("interrupt.txQueueCause", kTxQueueCause, kQueues);
    causes("interrupt.rxQueueCause", kRxQueueCause, kQueues);
    causes("interrupt.ceqCause", kCeqCause, kCeqs);
    causes("interrupt.vfAeqCause", kVfAeqCause, kVfs);
    causes("interrupt.adminQueueCause", kAdminQueueCause, 1);
    causes("interrupt.mailboxQueueCause", kMailboxQueueCause, 1);
    causes("interrupt.otherCauseControl", kOtherCauseControl, 1);
    file.Define(ReadWrite("interrupt.otherCauseEnable", kOtherCauseEnable));

    RegisterDef other = ReadWrite("interrupt.otherCause", kOtherCause);
    // With no writable bits, a write reaches the register only through RaiseOtherCause, which adds
    // bits and can raise the vector.
    other.writable = 0;
    other.onRead = [this](std::uint64_t, std::uint32_t, std::uint32_t stored) {
        m_function.Registers().Poke(kOtherCause, 0);
        return stored;
    };
    other.onWrite = [this](const RegisterWrite& w) { RaiseOtherCause(w.written); };
    file.Define(other);
}

std::uint32_t InterruptRegisters::Register(std::uint32_t offset) const {
    return m_function.Registers().Peek(offset);
}

std::uint32_t InterruptRegisters::Itr(unsigned index, std::uint32_t vector) const {
    return Register(kItr[index] + 4 * vector);
}

std::uint32_t InterruptRegisters::OtherCauses() const { return Register(kOtherCause); }

// Writing 0x323 to a vector stores interval 25 (50 us) in ITR0, drops the delivered mark and
// enables the vector. The interval is stored before TryFire runs, so a trigger in the same write
// is already throttled by it.
void InterruptRegisters::OnDynamicControl(std::uint32_t vector, std::uint32_t value) {
    Vector& v = m_vectors.at(vector);
    v.lastWrite = value;
    ++v.writes;
    const unsigned index = (value >> 3) & 0x3;
    if (index != 3) m_function.Registers().Poke(kItr[index] + 4 * vector, (value >> 5) & 0xFFF);
    if (value & 0x2) {
        if (v.delivered) ++v.cleared;
        v.delivered = false;
    }
    if (!(value & 0x80000000u)) v.enabled = (value & 0x1) != 0;
    m_function.Registers().Poke(kDynamicControl + 4 * vector, v.enabled ? 1 : 0);
    if (value & 0x4) {
        v.pending = true;
        v.pendingItr |= 1u;  // a software trigger is throttled by ITR0
    }
    // Enabling a vector whose cause arrived while it was disabled fires it here, unless the
    // throttle holds it.
    TryFire(vector);
}

void InterruptRegisters::RaiseVector(std::uint32_t vector, unsigned itrIndex) {
    // A cause control can name vectors up to 2047, more than the function may have; such a cause
    // is dropped.
    if (vector >= m_vectors.size()) return;
    m_vectors[vector].pending = true;
    m_vectors[vector].pendingItr |= static_cast<std::uint8_t>(1u << (itrIndex & 0x3));
    TryFire(vector);
}

sim::VTime InterruptRegisters::Throttle(const Vector& v, std::uint32_t vector) const {
    // One pending cause of index 3 lifts the throttle for all. Otherwise, with ITR0 at 25 and ITR1
    // at 100 both pending, the result is 50000 ns.
    if (v.pendingItr & 0x8) return 0;
    sim::VTime shortest = ~sim::VTime(0);
    for (unsigned i = 0; i < 3; ++i)
        if (v.pendingItr & (1u << i)) shortest = std::min(shortest, sim::VTime(Itr(i, vector)) * kItrUnit);
    return shortest == ~sim::VTime(0) ? 0 : shortest;
}

void InterruptRegisters::TryFire(std::uint32_t vector) {
    Vector& v = m_vectors.at(vector);
    if (!v.enabled || !v.pending || v.held != 0 || m_function.Gone()) return;
    const sim::VTime throttle = Throttle(v, vector);
    const sim::VTime now = sim::Now();
    // everFired keeps the initial lastFired of 0 from counting as a firing. After a firing at 100
    // us with a 50 us interval, a cause at 120 us is held until 150 us.
    if (v.everFired && now < v.lastFired + throttle) {
        v.held = m_events.At(v.lastFired + throttle, "interrupt throttle", [this, vector] {
            // The token is cleared first, or TryFire would return at its held check. Enable and
            // interval are tested again because both may have changed during the wait.
            m_vectors.at(vector).held = 0;
            TryFire(vector);
        });
        return;
    }
    // All state is settled before the interrupt is raised, so code run by the raise finds the
    // vector disabled and its causes consumed.
    v.enabled = false;
    v.pending = false;
    v.pendingItr = 0;
    v.delivered = true;
    v.everFired = true;
    v.lastFired = now;
    ++v.fired;
    m_function.Registers().Poke(kDynamicControl + 4 * vector, 0);
    m_function.RaiseInterrupt(static_cast<std::uint16_t>(vector));
}

void InterruptRegisters::RaiseQueueCause(CauseKind kind, std::uint32_t index) {
    std::uint32_t offset = 0;
    switch (kind) {
        case CauseKind::Transmit: offset = index < kQueues ? kTxQueueCause + 4 * index : 0; break;
        case CauseKind::Receive: offset = index < kQueues ? kRxQueueCause + 4 * index : 0; break;
        case CauseKind::Ceq: offset = index < kCeqs ? kCeqCause + 4 * index : 0; break;
        case CauseKind::VfAeq: offset = index < kVfs ? kVfAeqCause + 4 * index : 0; break;
    }
    // Offset 0 marks an index out of range; no cause control lies there.
    if (offset == 0) return;
    const std::uint32_t control = Register(offset);
    if (!(control & kCauseEnable)) return;
    const std::uint32_t vector = control & kCauseVector;
    const std::uint32_t other = Register(kOtherCauseControl);
    if ((other & kCauseEnable) && (other & kCauseVector) == vector)
        m_function.Registers().SetBits(kOtherCause, kControlQueueCause);
    RaiseVector(vector, (control >> kCauseItrShift) & 0x3);
}

void InterruptRegisters::RaiseControlQueueCause(ControlQueue queue) {
    // The bit is set even when the queue's cause control is disabled, so software that polls the
    // other-cause register still sees it.
    m_function.Registers().SetBits(kOtherCause, kControlQueueCause);
    const std::uint32_t control = Register(queue == ControlQueue::Admin ? kAdminQueueCause : kMailboxQueueCause);
    if (control & kCauseEnable) RaiseVector(control & kCauseVector, (control >> kCauseItrShift) & 0x3);
}

void InterruptRegisters::RaiseOtherCause(std::uint32_t bits) {
    m_function.Registers().SetBits(kOtherCause, bits);
    const std::uint32_t control = Register(kOtherCauseControl);
    // Only the bits raised now are tested against the mask; bits already standing do not raise the
    // vector again.
    if ((bits & Register(kOtherCauseEnable)) && (control & kCauseEnable))
        RaiseVector(control & kCauseVector, (control >> kCauseItrShift) & 0x3);
}

void InterruptRegisters::Reset() {
    for (Vector& v : m_vectors) {
        // The held event is cancelled while its token is still known; left alone, it would later
        // act on the fresh state. The counters start again at 0 too.
        if (v.held != 0) m_events.Cancel(v.held);
        v = Vector{};
    }
}

}  // namespace device::registers
