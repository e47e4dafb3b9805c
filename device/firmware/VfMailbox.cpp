/*
 * Carries messages between each VF's two descriptor rings and the PF, and passes the VF's
 * data-queue tail writes on to the PF's registers. Enabling VFs builds one Vf for each, and writes
 * to its tail registers then drive the work. A send tail schedules a delayed pass that drains the
 * ring into the PF's mailbox queue, while a receive tail or a new PF message fills armed slots at
 * once. Ring state lives in the registers and is read again for every descriptor.
 */
#include "device/firmware/VfMailbox.h"

#include <algorithm>

#include "device/Device.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/MailboxCommands.h"
#include "device/lan/TransmitEngine.h"
#include "device/registers/RxQueueRegisters.h"
#include "device/registers/VsiRegisters.h"
#include "sim/Memory.h"

namespace device::fw {

namespace {
constexpr const RingRegisters& RingOf(bool sendRing) {
    return sendRing ? regs::kVfMailbox.send : regs::kVfMailbox.receive;
}
}  // namespace

VfMailboxes::Vf::Vf(sim::Machine& machine, const PciFunction& pf, std::uint16_t n, std::uint16_t rid,
                    std::uint64_t size)
    : number(n), file(size), dma(machine, pf, rid) {}

VfMailboxes::VfMailboxes(Firmware& firmware, std::size_t function)
    : m_firmware(firmware), m_mmio(firmware.Machine().State<sim::MmioMap>()), m_function(function) {
    // The callbacks below hold `this` and the destructor does not take them back, so they test
    // this weak token first; it expires together with the object.
    std::weak_ptr<bool> alive = m_alive;
    m_firmware.Owner().Function(function).OnVfEnable([this, alive](bool enabled, std::uint16_t count) {
        if (!alive.expired()) OnVfEnable(enabled, count);
    });
    m_firmware.Owner().Vfs(function).OnReset([this, alive](std::uint16_t vf) {
        if (!alive.expired()) OnVfReset(vf);
    });
}

VfMailboxes::~VfMailboxes() { Clear(); }

// Windows go before the Vf objects, because the MMIO map was given pointers to their register
// files. The new generation makes a Forward still scheduled for an old VF return without touching
// a new VF of the same number.
void VfMailboxes::Clear() {
    for (auto& vf : m_vfs)
        if (vf->windowAt != 0) m_mmio.Unregister(vf->windowAt);
    m_vfs.clear();
    ++m_generation;
}

void VfMailboxes::OnVfEnable(bool enabled, std::uint16_t count) {
    Clear();
    if (!enabled) return;
    Device& device = m_firmware.Owner();
    PciFunction& pf = device.Function(m_function);
    registers::VfRegisters& vfs = device.Vfs(m_function);
    const std::uint64_t size = pf.VfBarSize(0);
    const std::uint16_t n = std::min<std::uint16_t>(count, registers::vf::kVfs);
    for (std::uint16_t i = 0; i < n; ++i) {
        std::uint16_t rid = 0;
        // Stopping at the first VF without a routing id, rather than skipping it, keeps index and
        // number equal: m_vfs[i] is VF i, which the lookups by number rely on.
        if (!vfs.RoutingId(i, &rid)) break;
        auto vf = std::make_unique<Vf>(m_firmware.Machine(), pf, i, rid, size);
        DefineRegisters(*vf);
        const std::uint64_t at = vfs.BarAddress(i, 0);
        // Without a BAR address or size the VF still gets its registers but no window; windowAt
        // stays 0, which tells Clear there is nothing to unregister.
        if (at != 0 && size != 0) {
            m_mmio.Register(at, size, &vf->file);
            vf->windowAt = at;
        }
        m_vfs.push_back(std::move(vf));
    }
}

// busy is left alone: a send pass already scheduled finds the length register 0, clears busy and
// ends, or serves the new ring if the driver has set one up by then.
void VfMailboxes::OnVfReset(std::uint16_t number) {
    if (number >= m_vfs.size()) return;
    Vf& vf = *m_vfs[number];
    for (bool sendRing : {true, false}) {
        const RingRegisters& r = RingOf(sendRing);
        for (std::uint32_t offset : {r.baseLow, r.baseHigh, r.length, r.head, r.tail}) vf.file.Poke(offset, 0);
    }
    vf.waiting.clear();
}

void VfMailboxes::DefineRegisters(Vf& vf) {
    for (bool sendRing : {true, false}) {
        const RingRegisters& r = RingOf(sendRing);
        vf.file.Define(registers::ReadWrite("vfmbx.baseLow", r.baseLow));
        vf.file.Define(registers::ReadWrite("vfmbx.baseHigh", r.baseHigh));
        registers::RegisterDef length = registers::ReadWrite("vfmbx.length", r.length);
        // The driver sets size and enable, and clears the two error bits by writing 1 to them, so
        // a length write cannot raise an error.
        length.writable = regs::kLengthSize | regs::kLengthEnable;
        length.w1c = regs::kLengthOverflow | regs::kLengthVfError;
        vf.file.Define(length);
        registers::RegisterDef head = registers::ReadWrite("vfmbx.head", r.head);
        head.writable = regs::kHeadMask;
        vf.file.Define(head);
        registers::RegisterDef tail = registers::ReadWrite("vfmbx.tail", r.tail);
        tail.writable = regs::kHeadMask;
        // The raw pointer stays valid while m_vfs grows, since the vector holds unique_ptrs and
        // moves those, not the Vf.
        Vf* p = &vf;
        tail.onWrite = [this, p, sendRing](const registers::RegisterWrite&) {
            if (sendRing)
                Kick(*p);
            else
                Fill(*p);
        };
        vf.file.Define(tail);
    }
    DefineQueueTails(vf);
}

// ---------------------------------------------------------------- data-ring tails

void VfMailboxes::DefineQueueTails(Vf& vf) {
    for (bool receive : {false, true}) {
        registers::RegisterDef tail =
            registers::ReadWrite(receive ? "vf.rxTail" : "vf.txTail", receive ? kVfRxTail : kVfTxTail);
        tail.count = kVfDataQueues;
        Vf* p = &vf;
        tail.onWrite = [this, p, receive](const registers::RegisterWrite& w) {
            ForwardTail(*p, receive, w.index, w.value);
        };
        vf.file.Define(tail);
    }
}

// Each queue's stride in the table holds one word per VF: VF 3, queue 2 reads table + 2 * stride +
// 12. If that word is 40 and in range, the value goes to the tail register at kTail + 160.
void VfMailboxes::ForwardTail(Vf& vf, bool receive, std::uint32_t queue, std::uint32_t value) {
    registers::RegisterFile& pf = m_firmware.Owner().Function(m_function).Registers();
    const std::uint32_t table = receive ? registers::vsi::kVfRxQueueTable : registers::vsi::kVfTxQueueTable;
    const std::uint32_t queues = receive ? registers::rxq::kQueues : lan::txd::kQueues;
    const std::uint32_t device = queue < kVfDataQueues
                                     ? pf.Peek(table + registers::vsi::kVfQueueTableStride * queue + 4ull * vf.number)
                                     : registers::vsi::kVfQueueUnused;
    if (pf.Peek(registers::vsi::kVfTableValidA + 4ull * vf.number) == 0 || device == registers::vsi::kVfQueueUnused ||
        device >= queues) {
        ++vf.tailsDropped;
        return;
    }
    pf.Write32((receive ? registers::rxq::kTail : lan::txd::kTail) + 4ull * device, value);
}

// For a number beyond the enabled VFs, this and the lookups below answer 0 or null.
std::uint64_t VfMailboxes::TailsDropped(std::uint16_t vf) const {
    return vf < m_vfs.size() ? m_vfs[vf]->tailsDropped : 0;
}

registers::RegisterFile* VfMailboxes::Registers(std::uint16_t vf) {
    return vf < m_vfs.size() ? &m_vfs[vf]->file : nullptr;
}

std::uint16_t VfMailboxes::Requester(std::uint16_t vf) const {
    return vf < m_vfs.size() ? m_vfs[vf]->dma.Requester() : 0;
}

std::size_t VfMailboxes::Waiting(std::uint16_t vf) const { return vf < m_vfs.size() ? m_vfs[vf]->waiting.size() : 0; }

std::uint64_t VfMailboxes::Forwarded(std::uint16_t vf) const { return vf < m_vfs.size() ? m_vfs[vf]->forwarded : 0; }

std::uint64_t VfMailboxes::Flagged(std::uint16_t vf) const { return vf < m_vfs.size() ? m_vfs[vf]->dma.Flagged() : 0; }

// A ring with its enable bit set but size 0 counts as off, so the modulo by size in Forward and
// Fill never divides by zero.
bool VfMailboxes::Enabled(Vf& vf, bool sendRing) {
    const std::uint32_t length = vf.file.Peek(RingOf(sendRing).length);
    return (length & regs::kLengthEnable) != 0 && (length & regs::kLengthSize) != 0;
}

std::uint64_t VfMailboxes::Base(Vf& vf, bool sendRing) {
    const RingRegisters& r = RingOf(sendRing);
    // High 0x1 and low 0x2000 give 0x100002000; the high half is widened before the shift, as
    // shifting a 32-bit value by 32 is undefined.
    return (std::uint64_t(vf.file.Peek(r.baseHigh)) << 32) | vf.file.Peek(r.baseLow);
}

// ---------------------------------------------------------------- VF to PF

void VfMailboxes::Kick(Vf& vf) {
    // Tail writes made while a pass is pending need no event of their own, because the pass reads
    // the tail when it runs. The event carries the number, not a reference, since the Vf may be
    // gone by then.
    if (vf.busy || !Enabled(vf, true)) return;
    vf.busy = true;
    const std::uint16_t number = vf.number;
    const std::uint64_t generation = m_generation;
    std::weak_ptr<bool> alive = m_alive;
    m_firmware.Owner().Events().After(kForwardDelay, "vf mailbox send", [this, alive, number, generation] {
        if (!alive.expired()) Forward(number, generation);
    });
}

void VfMailboxes::Forward(std::uint16_t number, std::uint64_t generation) {
    if (generation != m_generation || number >= m_vfs.size()) return;
    Vf& vf = *m_vfs[number];
    // Cleared before draining, so that none of the early returns below leaves the VF unable to
    // schedule another pass.
    vf.busy = false;
    const RingRegisters& r = RingOf(true);
    while (Enabled(vf, true)) {
        const std::uint32_t size = vf.file.Peek(r.length) & regs::kLengthSize;
        const std::uint32_t head = vf.file.Peek(r.head);
        const std::uint32_t tail = vf.file.Peek(r.tail);
        // An index beyond the ring ends the pass just as an empty ring does, with no error bit.
        // With size 8, head 6 and tail 1, the loop takes slots 6, 7 and 0 and leaves the head at
        // 1.
        if (head == tail || head >= size || tail >= size) return;
        const std::uint64_t at = Base(vf, true) + std::uint64_t(head) * sizeof(Descriptor);
        Descriptor d{};
        if (!vf.dma.Read(at, &d, sizeof d)) {
            vf.file.SetBits(r.length, regs::kLengthVfError);
            return;
        }
        std::uint16_t result = rc::kOk;
        Event event;
        event.opcode = op::kMessageFromVf;
        event.returnValue = vf.number;
        event.cookieHigh = d.cookieHigh;
        event.cookieLow = d.cookieLow;
        // A descriptor without the buffer flag, or with length 0, still reaches the PF as a
        // message with an empty body. The limit is tested before the resize, so an oversized body
        // is neither allocated nor read.
        if ((d.flags & flags::kBuffer) != 0 && d.dataLength != 0) {
            if (d.dataLength > MailboxModel::kMaxBody) {
                result = rc::kInvalid;
            } else {
                event.data.resize(d.dataLength);
                if (!vf.dma.Read(d.BufferAddress(), event.data.data(), event.data.size())) result = rc::kBadAddress;
            }
        }
        if (result == rc::kOk) {
            if (m_firmware.PostEvent(m_function, QueueKind::Mailbox, std::move(event)))
                ++vf.forwarded;
            else
                result = rc::kIoError;  // the PF's mailbox receive ring is off
        }
        // A refused message does not stop the ring: its descriptor gets the error flag and code,
        // and the loop goes on to the next.
        d.flags = static_cast<std::uint16_t>(d.flags | flags::kDone | flags::kComplete |
                                             (result != rc::kOk ? flags::kError : 0));
        d.returnValue = result;
        if (!vf.dma.Write(at, &d, sizeof d)) {
            vf.file.SetBits(r.length, regs::kLengthVfError);
            return;
        }
        // The head moves last, so a driver that sees it pass a slot finds that descriptor already
        // completed.
        vf.file.Poke(r.head, (head + 1) % size);
    }
}

// ---------------------------------------------------------------- PF to VF

bool VfMailboxes::Deliver(std::uint16_t number, const VfMessage& message) {
    if (number >= m_vfs.size()) return false;
    Vf& vf = *m_vfs[number];
    vf.waiting.push_back({message.opcode, message.status, message.body});
    Fill(vf);
    return true;
}

void VfMailboxes::Fill(Vf& vf) {
    const RingRegisters& r = RingOf(false);
    // A message leaves the queue after its descriptor is written back, so a failed descriptor
    // access keeps it for the next receive tail write or Deliver.
    while (!vf.waiting.empty() && Enabled(vf, false)) {
        const std::uint32_t size = vf.file.Peek(r.length) & regs::kLengthSize;
        const std::uint32_t head = vf.file.Peek(r.head);
        const std::uint32_t tail = vf.file.Peek(r.tail);
        if (head == tail || head >= size) return;  // no armed slot
        const std::uint64_t at = Base(vf, false) + std::uint64_t(head) * sizeof(Descriptor);
        Descriptor slot{};
        if (!vf.dma.Read(at, &slot, sizeof slot)) {
            vf.file.SetBits(r.length, regs::kLengthVfError);
            return;
        }
        const Pending& m = vf.waiting.front();
        // A slot without the buffer flag has no room. A 20-byte body meeting a 16-byte buffer is
        // cut to 16 and flagged as an error, while an empty body fits any slot.
        const std::size_t room = (slot.flags & flags::kBuffer) ? slot.dataLength : 0;
        const std::size_t bytes = std::min(room, m.body.size());
        bool error = m.body.size() > room;
        if (bytes != 0 && !vf.dma.Write(slot.BufferAddress(), m.body.data(), bytes)) error = true;
        Descriptor d = slot;  // keeps the buffer address
        // Of the slot's old flags just the two buffer bits are kept, so status bits left from an
        // earlier use do not show up in this completion.
        d.flags = static_cast<std::uint16_t>((slot.flags & (flags::kBuffer | flags::kLargeBuffer)) | flags::kDone |
                                             flags::kComplete | (error ? flags::kError : 0));
        d.opcode = op::kSendToVf;
        d.dataLength = static_cast<std::uint16_t>(bytes);
        d.returnValue = 0;
        d.cookieHigh = m.opcode;
        d.cookieLow = m.status;
        if (!vf.dma.Write(at, &d, sizeof d)) {
            vf.file.SetBits(r.length, regs::kLengthVfError);
            return;
        }
        vf.waiting.pop_front();
        vf.file.Poke(r.head, (head + 1) % size);
    }
}

}  // namespace device::fw
