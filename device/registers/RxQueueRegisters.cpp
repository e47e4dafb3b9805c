/*
 * Models the enable handshake of the receive queues on top of the function's register file, which
 * holds the request and status bits, tails and profiles. A driver write to control reaches
 * OnControl, which clears the status at once or schedules an event that sets it after the delay.
 * This class keeps the write count, fault and pending event token of each queue. Status changes
 * made by OnControl, its event and SetFault reach the observers through Notify.
 */
#include "device/registers/RxQueueRegisters.h"

#include <string>

namespace device::registers {

using namespace rxq;

RxQueueRegisters::RxQueueRegisters(PciFunction& function, DeviceEvents& events)
    : m_function(function),
      m_events(events),
      m_writes(kQueues, 0),
      m_faults(kQueues, RxQueueFault::None),
      m_pending(kQueues, 0) {
    DefineRegisters();
    // This callback and the write hooks capture this, so the object must outlive their use by the
    // function.
    m_function.OnReset([this] { Reset(); });
}

void RxQueueRegisters::DefineRegisters() {
    RegisterFile& file = m_function.Registers();
    RegisterDef control = ReadWrite("rxq.control", kControl);
    control.count = kQueues;
    control.writable = kEnableRequest;
    control.onWrite = [this](const RegisterWrite& w) {
        ++m_writes[w.index];
        OnControl(w.index, w.oldValue, w.value);
    };
    file.Define(control);
    auto plain = [&](const char* name, std::uint32_t offset, std::uint32_t writable) {
        RegisterDef def = ReadWrite(name, offset);
        def.count = kQueues;
        def.writable = writable;
        def.onWrite = [this](const RegisterWrite& w) { ++m_writes[w.index]; };
        file.Define(def);
    };
    plain("rxq.tail", kTail, 0x1FFF);
    plain("rxq.profile", kProfile, 0xFFFFFFFFu);
}

void RxQueueRegisters::OnControl(std::uint32_t queue, std::uint32_t oldValue, std::uint32_t value) {
    RegisterFile& file = m_function.Registers();
    const std::uint64_t at = kControl + 4ull * queue;
    const bool requested = (value & kEnableRequest) != 0;
    if (!requested) {
        // A disable within the delay withdraws the scheduled enable. Token 0 means nothing is
        // scheduled, so the next request can schedule again.
        if (m_pending[queue] != 0) m_events.Cancel(m_pending[queue]);
        m_pending[queue] = 0;
        if (m_faults[queue] != RxQueueFault::StuckOn && (file.Peek(at) & kEnabled) != 0) {
            file.ClearBits(at, kEnabled);
            Notify(queue, false);
        }
        return;
    }
    // Only a 0 to 1 step of the request starts an enable. Writing 1 again neither restarts the
    // delay nor schedules a second event.
    if ((oldValue & kEnableRequest) != 0 || (value & kEnabled) != 0 || m_pending[queue] != 0) return;
    if (m_faults[queue] == RxQueueFault::StuckOff) return;
    m_pending[queue] = m_events.After(m_enableDelay, "rxq" + std::to_string(queue) + ".enable", [this, queue] {
        m_pending[queue] = 0;
        RegisterFile& f = m_function.Registers();
        const std::uint64_t offset = kControl + 4ull * queue;
        // The fault may have changed during the delay, so it is checked again here, not only when
        // the event was scheduled.
        if ((f.Peek(offset) & kEnableRequest) != 0 && m_faults[queue] != RxQueueFault::StuckOff) {
            f.SetBits(offset, kEnabled);
            Notify(queue, true);
        }
    });
}

void RxQueueRegisters::SetFault(std::uint32_t queue, RxQueueFault fault) {
    m_faults.at(queue) = fault;
    RegisterFile& file = m_function.Registers();
    const std::uint64_t at = kControl + 4ull * queue;
    // The status is compared before and after, so observers hear only real changes: StuckOn on a
    // queue that is already enabled notifies nobody.
    const bool was = (file.Peek(at) & kEnabled) != 0;
    if (fault == RxQueueFault::StuckOn) file.SetBits(at, kEnabled);
    if (fault == RxQueueFault::StuckOff) file.ClearBits(at, kEnabled);
    // Lifting a fault turns off a status that no request backs; a queue still requested keeps its
    // status.
    if (fault == RxQueueFault::None && (file.Peek(at) & kEnableRequest) == 0) file.ClearBits(at, kEnabled);
    const bool now = (file.Peek(at) & kEnabled) != 0;
    if (now != was) Notify(queue, now);
}

void RxQueueRegisters::Notify(std::uint32_t queue, bool enabled) {
    // Observers run inside the loop, so one must not register another from its callback: growing
    // the vector would invalidate the iteration.
    for (const StatusObserver& observer : m_observers) observer(queue, enabled);
}

bool RxQueueRegisters::Requested(std::uint32_t queue) const {
    return (m_function.Registers().Peek(kControl + 4ull * queue) & kEnableRequest) != 0;
}

bool RxQueueRegisters::Enabled(std::uint32_t queue) const {
    return (m_function.Registers().Peek(kControl + 4ull * queue) & kEnabled) != 0;
}

std::uint32_t RxQueueRegisters::Tail(std::uint32_t queue) const {
    return m_function.Registers().Peek(kTail + 4ull * queue);
}

std::uint32_t RxQueueRegisters::Profile(std::uint32_t queue) const {
    return m_function.Registers().Peek(kProfile + 4ull * queue);
}

std::uint32_t RxQueueRegisters::EnabledCount() const {
    std::uint32_t n = 0;
    for (std::uint32_t q = 0; q < kQueues; ++q) n += Enabled(q) ? 1 : 0;
    return n;
}

void RxQueueRegisters::Reset() {
    // OnControl ignores a request while a token is nonzero, so the tokens are zeroed as well as
    // cancelled.
    for (DeviceEvents::Token& token : m_pending) {
        if (token != 0) m_events.Cancel(token);
        token = 0;
    }
    for (RxQueueFault& fault : m_faults) fault = RxQueueFault::None;
}

}  // namespace device::registers
