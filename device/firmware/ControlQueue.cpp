#include "device/firmware/ControlQueue.h"

#include <algorithm>
#include <utility>

#include "device/Device.h"
#include "device/firmware/Firmware.h"
#include "device/pci/PciFunction.h"

namespace device::fw {

const char* QueueKindName(QueueKind kind) {
    switch (kind) {
    case QueueKind::Admin: return "admin";
    case QueueKind::Mailbox: return "mailbox";
    case QueueKind::Sideband: return "sideband";
    }
    return "?";
}

namespace {
// The address bit a failing base-low write gets wrong.
constexpr std::uint32_t kMisLatched = 0x1000;
}  // namespace

std::string RingBaseFault(QueueKind kind, bool sendRing) {
    return std::string("ring:") + QueueKindName(kind) + (sendRing ? ".send" : ".receive") + ".baseLow";
}

std::string ReceiveHeadFault(QueueKind kind) { return std::string("ring:") + QueueKindName(kind) + ".receive.head"; }

ControlQueue::ControlQueue(Firmware& firmware, PciFunction& function, QueueKind kind)
    : m_firmware(firmware), m_function(function), m_kind(kind) {}

const RingRegisters& ControlQueue::Ring(bool sendRing) const {
    const QueueRegisters& q = regs::Of(m_kind);
    return sendRing ? q.send : q.receive;
}

std::uint64_t ControlQueue::Base(bool sendRing) const {
    auto& r = m_function.Registers();
    return (std::uint64_t(r.Peek(Ring(sendRing).baseHigh)) << 32) | r.Peek(Ring(sendRing).baseLow);
}

std::uint32_t ControlQueue::Size(bool sendRing) const {
    return m_function.Registers().Peek(Ring(sendRing).length) & regs::kLengthSize;
}

bool ControlQueue::Enabled(bool sendRing) const {
    return (m_function.Registers().Peek(Ring(sendRing).length) & regs::kLengthEnable) != 0 && Size(sendRing) != 0;
}

std::uint32_t ControlQueue::Head(bool sendRing) const { return m_function.Registers().Peek(Ring(sendRing).head); }

void ControlQueue::DefineRegisters() {
    auto& file = m_function.Registers();
    const std::string prefix = std::string(QueueKindName(m_kind)) + ".";
    for (bool send : {true, false}) {
        const RingRegisters& ring = Ring(send);
        const std::string name = prefix + (send ? "send." : "receive.");
        auto base = [this, send](const registers::RegisterWrite&) { Reprogrammed(send); };
        registers::RegisterDef low = registers::ReadWrite(name + "baseLow", ring.baseLow);
        low.onWrite = [this, base, site = RingBaseFault(m_kind, send)](const registers::RegisterWrite& w) {
            if (DeviceFaults::Of(m_firmware.Machine()).Check(site)) {
                m_function.Registers().Poke(w.offset, w.value ^ kMisLatched);  // another page is latched
                return;
            }
            base(w);
        };
        file.Define(low);
        registers::RegisterDef high = registers::ReadWrite(name + "baseHigh", ring.baseHigh);
        high.onWrite = base;
        file.Define(high);

        registers::RegisterDef length = registers::ReadWrite(name + "length", ring.length);
        length.writable = regs::kLengthEnable | regs::kLengthSize;
        length.onRead = [this, send](std::uint64_t, std::uint32_t, std::uint32_t stored) {
            return stored | ErrorBits(send);
        };
        length.onWrite = [this, send](const registers::RegisterWrite& w) {
            // The overflow and VF-error bits clear when written with 1.
            const std::uint32_t clear = w.written & (regs::kLengthOverflow | regs::kLengthVfError);
            (send ? m_sendErrors : m_receiveErrors) &= ~clear;
            // Writing back the size and enable bits unchanged (to clear error
            // bits) leaves the ring as it is.
            if (((w.oldValue ^ w.value) & (regs::kLengthEnable | regs::kLengthSize)) != 0) Reprogrammed(send);
        };
        file.Define(length);

        registers::RegisterDef head = registers::ReadWrite(name + "head", ring.head);
        head.writable = regs::kHeadMask;
        file.Define(head);

        registers::RegisterDef tail = registers::ReadWrite(name + "tail", ring.tail);
        tail.writable = regs::kHeadMask;
        if (send)
            tail.onWrite = [this](const registers::RegisterWrite&) { Kick(); };
        else
            tail.onWrite = [this](const registers::RegisterWrite&) { Deliver(); };
        file.Define(tail);
    }
}

void ControlQueue::Reprogrammed(bool sendRing) {
    if (sendRing) {
        ++m_generation;
        m_busy = false;
        m_stuck = false;
    } else {
        m_backlog.clear();
    }
}

void ControlQueue::Reset() {
    ++m_generation;
    m_busy = false;
    m_stuck = false;
    m_backlog.clear();
    m_sendErrors &= regs::kLengthCritical;  // the firmware's own state survives a function reset
    m_receiveErrors &= regs::kLengthCritical;
}

void ControlQueue::SetErrorBits(bool sendRing, std::uint32_t bits) {
    (sendRing ? m_sendErrors : m_receiveErrors) =
        bits & (regs::kLengthCritical | regs::kLengthOverflow | regs::kLengthVfError);
}

void ControlQueue::SetStalled(bool stalled) {
    m_stalled = stalled;
    if (!stalled) Kick();
}

void ControlQueue::Kick() {
    if (m_busy || m_stuck) return;
    m_busy = true;
    const std::uint64_t generation = m_generation;
    m_firmware.Events().After(m_firmware.Options().commandLatency, std::string(QueueKindName(m_kind)) + "-command",
                              [this, generation] { Step(generation); });
}

void ControlQueue::Step(std::uint64_t generation) {
    if (generation != m_generation) return;  // the ring was set up again meanwhile
    auto& file = m_function.Registers();
    const std::uint32_t size = Size(true);
    const std::uint32_t head = file.Peek(Ring(true).head);
    const std::uint32_t tail = file.Peek(Ring(true).tail);
    if (!Enabled(true) || m_stalled || !m_firmware.Answering() || head == tail || head >= size || tail >= size) {
        m_busy = false;
        return;
    }
    Command cmd;
    cmd.function = m_function.Number();
    cmd.queue = m_kind;
    const sim::VTime submitted = sim::Now();
    if (!m_function.Dma().ReadDescriptor(Base(true), head, cmd.desc)) {
        m_busy = false;  // the descriptor is out of reach: nothing can be answered
        return;
    }
    cmd.hasBuffer = (cmd.desc.flags & flags::kBuffer) != 0;
    cmd.readsBuffer = cmd.hasBuffer && (cmd.desc.flags & flags::kReadBuffer) != 0;
    if (cmd.hasBuffer && ((cmd.desc.flags & flags::kLargeBuffer) != 0) != (cmd.desc.dataLength > kSmallBuffer)) {
        // The large-buffer flag must say whether the buffer exceeds 512 bytes:
        // the firmware refuses the command without touching the buffer.
        cmd.returnValue = rc::kInvalid;
        cmd.hasBuffer = false;
    } else if (cmd.hasBuffer) {
        cmd.buffer.assign(cmd.desc.dataLength, 0);
        cmd.dataLength = cmd.desc.dataLength;
        if (cmd.readsBuffer && !cmd.buffer.empty() &&
            !m_function.Dma().Read(cmd.desc.BufferAddress(), cmd.buffer.data(), cmd.buffer.size()))
            cmd.returnValue = rc::kBadAddress;
    }

    std::optional<FaultAction> fault =
        DeviceFaults::Of(m_firmware.Machine()).Check(faults::FirmwareOpcode(cmd.desc.opcode));
    if (fault && fault->kind == FaultKind::Timeout) {
        m_stuck = true;
        m_busy = false;
        CommandRecord record;
        record.submitted = submitted;
        record.function = cmd.function;
        record.queue = m_kind;
        record.opcode = cmd.desc.opcode;
        record.timedOut = true;
        m_firmware.Record(record);
        return;
    }
    if (fault && fault->kind == FaultKind::Late) {
        m_firmware.Events().After(fault->delay, std::string(QueueKindName(m_kind)) + "-late-answer",
                                  [this, generation, head, cmd, fault, submitted]() mutable {
                                      Finish(generation, head, std::move(cmd), fault, submitted);
                                  });
        return;
    }
    Finish(generation, head, std::move(cmd), fault, submitted);
}

void ControlQueue::Finish(std::uint64_t generation, std::uint32_t head, Command cmd, std::optional<FaultAction> fault,
                          sim::VTime submitted) {
    if (generation != m_generation) return;
    if (cmd.returnValue == rc::kOk) {
        if (!fault || fault->kind == FaultKind::Late) {
            m_firmware.Execute(cmd);
        } else if (fault->kind == FaultKind::Short) {
            m_firmware.Execute(cmd);
            cmd.dataLength = static_cast<std::uint16_t>(cmd.dataLength > fault->status ? cmd.dataLength - fault->status
                                                                                        : 0);
        } else if (fault->kind == FaultKind::Busy) {
            cmd.returnValue = rc::kBusy;
        } else if (fault->kind == FaultKind::Status) {
            cmd.returnValue = static_cast<std::uint16_t>(fault->status);
        } else {
            cmd.returnValue = rc::kIoError;
        }
    }

    Descriptor answer = cmd.desc;
    answer.flags = static_cast<std::uint16_t>(answer.flags | flags::kDone | flags::kComplete);
    if (cmd.returnValue != rc::kOk) answer.flags |= flags::kError;
    answer.returnValue = cmd.returnValue;
    if (cmd.hasBuffer) {
        answer.dataLength = cmd.dataLength;
        const std::size_t bytes = std::min<std::size_t>(cmd.dataLength, cmd.buffer.size());
        if (bytes != 0) m_function.Dma().Write(cmd.desc.BufferAddress(), cmd.buffer.data(), bytes);
    }
    m_function.Dma().WriteDescriptor(Base(true), head, answer);

    auto& file = m_function.Registers();
    const std::uint32_t size = Size(true);
    const std::uint32_t next = size == 0 ? 0 : (head + 1) % size;
    file.Poke(Ring(true).head, next);

    CommandRecord record;
    record.submitted = submitted;
    record.answered = sim::Now();
    record.function = cmd.function;
    record.queue = m_kind;
    record.opcode = cmd.desc.opcode;
    record.returnValue = cmd.returnValue;
    record.dataLength = answer.dataLength;
    m_firmware.Record(record);

    m_busy = false;
    if (next != file.Peek(Ring(true).tail)) Kick();
}

bool ControlQueue::Post(Event event) {
    if (!Enabled(false)) {
        ++m_dropped;
        return false;
    }
    m_backlog.push_back(std::move(event));
    Deliver();
    return true;
}

void ControlQueue::Deliver() {
    auto& file = m_function.Registers();
    while (!m_backlog.empty() && Enabled(false)) {
        const std::uint32_t size = Size(false);
        const std::uint32_t head = file.Peek(Ring(false).head);
        const std::uint32_t tail = file.Peek(Ring(false).tail);
        if (head == tail || head >= size) return;  // no armed slot
        Descriptor slot{};
        if (!m_function.Dma().ReadDescriptor(Base(false), head, slot)) return;
        const Event& event = m_backlog.front();
        const std::size_t room = (slot.flags & flags::kBuffer) ? slot.dataLength : 0;
        const std::size_t bytes = std::min(room, event.data.size());
        if (bytes != 0) m_function.Dma().Write(slot.BufferAddress(), event.data.data(), bytes);

        Descriptor d = slot;  // keeps the buffer address
        d.flags = static_cast<std::uint16_t>((slot.flags & (flags::kBuffer | flags::kLargeBuffer)) | flags::kDone |
                                             flags::kComplete | (event.error ? flags::kError : 0));
        d.opcode = event.opcode;
        d.dataLength = event.claimedLength ? *event.claimedLength : static_cast<std::uint16_t>(bytes);
        d.returnValue = event.returnValue;
        d.cookieHigh = event.cookieHigh;
        d.cookieLow = event.cookieLow;
        std::copy(std::begin(event.params), std::end(event.params), d.params);
        m_function.Dma().WriteDescriptor(Base(false), head, d);
        m_backlog.pop_front();
        RaiseCause();
        if (DeviceFaults::Of(m_firmware.Machine()).Check(ReceiveHeadFault(m_kind))) {
            // Past the ring's last slot (the register keeps 10 bits).
            file.Poke(Ring(false).head, std::min<std::uint32_t>(size + 3, regs::kHeadMask));
            return;
        }
        file.Poke(Ring(false).head, (head + 1) % size);
    }
}

void ControlQueue::RaiseCause() {
    // The admin and mailbox receive queues signal a delivered event through
    // the other-cause interrupt; the sideband queue has no cause.
    if (m_kind == QueueKind::Sideband) return;
    m_firmware.Owner()
        .Interrupts(m_function.Number())
        .RaiseControlQueueCause(m_kind == QueueKind::Admin ? registers::ControlQueue::Admin
                                                           : registers::ControlQueue::Mailbox);
}

}  // namespace device::fw
