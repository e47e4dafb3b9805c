/*
 * Drives one virtual function from the guest's side: it maps the VF's BAR, lays out a block of
 * guest memory for DMA, and talks to the PF through a send and a receive mailbox ring. Requests go
 * out through SendRaw, replies come back through Receive, and Learn pairs a reply with the stored
 * request to update m_state. The data queues depend on that state: RingOf builds a ring from a
 * queue configuration the PF accepted, and PostReceive, TakeFrame, Send and SendsDone work on it.
 * Start must succeed first, and a mailbox that a reset turned off needs Reinitialize before it
 * carries messages again.
 */
#include "host/VfDriver.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "device/Device.h"
#include "device/DmaRemapping.h"
#include "device/firmware/LittleEndian.h"
#include "sim/Memory.h"

namespace host {

namespace {

// The mailbox ring registers in the VF's BAR 0 slice.
struct Ring {
    // Byte offsets into the BAR. The two initialisers below rely on this member order.
    std::uint32_t baseLow, baseHigh, length, head, tail;
};
constexpr Ring kSend{0x7C00, 0x7800, 0x6800, 0x6400, 0x8400};
constexpr Ring kReceive{0x6C00, 0x6000, 0x8000, 0x7400, 0x7000};
// Bit 31 of a length register turns the ring on. MailboxLost reads it back to see whether a reset
// turned the ring off.
constexpr std::uint32_t kEnable = 0x80000000u;
// The head index is ten bits wide. The constructor also uses this value as the upper bound for the
// send ring's length.
constexpr std::uint32_t kHeadMask = 0x3FF;

// The 32-byte mailbox descriptor.
constexpr std::size_t kDescriptor = 32;
constexpr std::uint16_t kFlagDone = 0x0001;
constexpr std::uint16_t kFlagError = 0x0004;
constexpr std::uint16_t kFlagLarge = 0x0200;
constexpr std::uint16_t kFlagRead = 0x0400;
constexpr std::uint16_t kFlagBuffer = 0x1000;
constexpr std::uint16_t kFlagCommand = 0x2000;
constexpr std::uint16_t kToPf = 0x0801;

// The messages are little-endian, as the device's buffers are.
constexpr auto Put16 = device::fw::PutLe16;
constexpr auto Put32 = device::fw::PutLe32;
constexpr auto Put64 = device::fw::PutLe64;
constexpr auto Get16 = device::fw::Le16;
constexpr auto Get32 = device::fw::Le32;
constexpr auto Get64 = device::fw::Le64;

// The descriptor takes the high half of the address first: for 0x123456000, offset 24 holds 0x1
// and offset 28 holds 0x23456000.
void PutBuffer(std::uint8_t* d, std::uint64_t pa) {
    Put32(d + 24, std::uint32_t(pa >> 32));
    Put32(d + 28, std::uint32_t(pa));
}

// Tx-queue block (24 bytes) and Rx-queue block (40 bytes) at p.
void PutTx(std::uint8_t* p, const VfTxQueue& q) {
    Put16(p + 2, q.index);
    Put16(p + 4, q.ringLength);
    Put64(p + 8, q.ring);
}
// The ring length is 32 bits wide here but 16 bits in the Tx block. GetTx and GetRx read the same
// offsets back from a sent request, so a layout change has to be made on both sides.
void PutRx(std::uint8_t* p, const VfRxQueue& q) {
    Put16(p + 2, q.index);
    Put32(p + 4, q.ringLength);
    Put16(p + 10, q.headerSize);
    Put32(p + 12, q.bufferSize);
    Put32(p + 16, q.maxPacket);
    Put64(p + 24, q.ring);
}
VfTxQueue GetTx(const std::uint8_t* p) { return {Get16(p + 2), Get16(p + 4), Get64(p + 8)}; }
VfRxQueue GetRx(const std::uint8_t* p) {
    return {Get16(p + 2), Get32(p + 4), Get16(p + 10), Get32(p + 12), Get32(p + 16), Get64(p + 24)};
}

// Replaces the entry with the same queue index or appends a new one, so configuring a queue twice
// leaves one entry holding the later values.
template <class Q>
void Keep(std::vector<Q>& list, const Q& q) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Q& x) { return x.index == q.index; });
    if (it != list.end())
        *it = q;
    else
        list.push_back(q);
}

}  // namespace

// The send ring is clamped to 2..1023 entries. One slot stays empty, so a ring of one entry could
// not carry a message. The routing ID lookup may fail here without harm, because Start repeats it
// and checks the result.
VfDriver::VfDriver(sim::Machine& machine, device::Device& device, std::size_t function, std::uint16_t vf,
                   std::uint16_t sendEntries)
    : m_machine(machine), m_device(device), m_function(function), m_vf(vf),
      m_sendEntries(std::clamp<std::uint16_t>(sendEntries, 2, kHeadMask)) {
    device.Vfs(function).RoutingId(vf, &m_rid);
}

// Teardown runs in reverse of Start: rings off, BAR unmapped, the DMA grant dropped, then the
// guest memory unmapped. Both parts are skipped when Start did not get that far.
VfDriver::~VfDriver() {
    if (m_bar != nullptr) {
        // The rings stop before their memory goes.
        Write(kSend.length, 0);
        Write(kReceive.length, 0);
        m_machine.State<sim::MmioMap>().UnmapIoSpace(const_cast<void*>(m_bar), m_barSize);
    }
    if (m_guestPa != 0) {
        m_machine.State<device::DmaRemapping>().Drop(m_rid);
        m_machine.State<sim::DmaMap>().Unmap(m_guestPa);
    }
}

// Brings up the BAR mapping, the guest memory and the mailbox. A second call after success returns
// true and changes nothing. It returns false when the VF has no routing ID or its BAR cannot be
// mapped, and then no guest memory has been set up.
bool VfDriver::Start() {
    if (m_bar != nullptr) return true;
    std::uint16_t rid = 0;
    if (!m_device.Vfs(m_function).RoutingId(m_vf, &rid)) return false;
    m_rid = rid;
    const std::uint64_t at = m_device.Vfs(m_function).BarAddress(m_vf, 0);
    m_barSize = m_device.Function(m_function).VfBarSize(0);
    m_bar = m_machine.State<sim::MmioMap>().MapIoSpace(at, m_barSize);
    if (m_bar == nullptr) return false;

    constexpr std::size_t kPage = 4096;
    // The extra page leaves room to move the start up to a page boundary. With base % 4096 equal
    // to 16 the start moves by 4080 bytes; an aligned base moves by 0 because of the outer modulo.
    m_guest.assign(kGuestMemory + kPage, 0);
    auto base = reinterpret_cast<std::uintptr_t>(m_guest.data());
    m_guestVa = m_guest.data() + ((kPage - base % kPage) % kPage);
    m_guestPa = m_machine.State<sim::DmaMap>().Map(m_guestVa, kGuestMemory, "vf guest memory");
    // The grant is keyed by the routing ID and covers the guest block alone, so ring and buffer
    // addresses given to the device have to lie inside it.
    m_machine.State<device::DmaRemapping>().Grant(m_rid, m_guestPa, kGuestMemory);

    // The mailbox rings and buffers are carved out once here. Reinitialize uses them again, so a
    // reset does not take more guest memory for them.
    m_sendRing = Allocate(std::size_t(m_sendEntries) * kDescriptor, 128, &m_sendPa);
    m_receiveRing = Allocate(kRingEntries * kDescriptor, 128, &m_receivePa);
    m_sendBuffers.resize(m_sendEntries);
    m_sendBufferPa.resize(m_sendEntries);
    m_receiveBuffers.resize(kRingEntries);
    m_receiveBufferPa.resize(kRingEntries);
    for (std::uint16_t i = 0; i < m_sendEntries; ++i) m_sendBuffers[i] = Allocate(kBufferSize, 64, &m_sendBufferPa[i]);
    for (std::uint16_t i = 0; i < kRingEntries; ++i)
        m_receiveBuffers[i] = Allocate(kBufferSize, 64, &m_receiveBufferPa[i]);
    ProgramRings();
    return true;
}

// Puts both mailbox rings back to index 0, in the driver's counters and in the registers together.
// Start and Reinitialize both use it. The receive descriptors are armed before the ring is turned
// on, so the device finds buffers in them.
void VfDriver::ProgramRings() {
    m_sendNext = m_sendClean = m_receiveNext = 0;
    for (std::uint16_t i = 0; i < kRingEntries; ++i) Arm(i);
    for (const auto& [ring, pa, entries] :
         {std::tuple{kSend, m_sendPa, m_sendEntries}, std::tuple{kReceive, m_receivePa, kRingEntries}}) {
        Write(ring.head, 0);
        Write(ring.tail, 0);
        Write(ring.length, entries | kEnable);
        Write(ring.baseLow, std::uint32_t(pa));
        Write(ring.baseHigh, std::uint32_t(pa >> 32));
    }
    // The tail stops one short of the ring length, because a tail equal to the head would mean an
    // empty ring. With head 0 and tail N - 1, the device has N - 1 buffers to fill.
    Write(kReceive.tail, kRingEntries - 1);
}

// True once either ring has its enable bit cleared. Before Start there is no BAR to read, and the
// answer is false.
bool VfDriver::MailboxLost() {
    return m_bar != nullptr && ((Read(kSend.length) & kEnable) == 0 || (Read(kReceive.length) & kEnable) == 0);
}

// Starts the mailbox afresh after a reset. What the PF had granted is forgotten, so the version,
// resources and queues have to be negotiated again; returns false if Start has not mapped the BAR.
bool VfDriver::Reinitialize() {
    if (m_bar == nullptr) return false;
    std::memset(m_sendRing, 0, std::size_t(m_sendEntries) * kDescriptor);
    ProgramRings();
    // Requests still waiting at the reset are dropped so that a later reply with the same opcode
    // is not paired with an old body. The reset's own entry stays, since its reply may still
    // arrive on the new ring.
    std::erase_if(m_sent, [](const Sent& s) { return s.opcode != vfmsg::kReset; });
    State fresh;
    // The reset's progress outlives the state it clears: Request tests resetRequested, and Learn
    // clears it when the reply comes.
    fresh.resetRequested = m_state.resetRequested;
    fresh.resetStatus = m_state.resetStatus;
    m_state = fresh;
    // The data rings were built from queue configurations that no longer hold. RingOf makes them
    // again after the PF accepts new ones.
    m_rxRings.clear();
    m_txRings.clear();
    return true;
}

// Hands out zeroed guest memory by moving m_used forward; there is no way to give a piece back.
// When the block is used up it returns null and leaves *pa untouched.
std::uint8_t* VfDriver::Allocate(std::size_t bytes, std::size_t align, std::uint64_t* pa) {
    if (m_guestVa == nullptr || align == 0) return nullptr;
    // Rounds up to the alignment: with m_used 130 and align 128, (130 + 127) / 128 * 128 gives
    // 256. The offset is relative to the page-aligned start, so alignments that divide 4096 hold
    // for the virtual address as well.
    const std::size_t at = (m_used + align - 1) / align * align;
    // Comparing with the space left, after checking at, keeps a huge size from wrapping the sum.
    if (at > kGuestMemory || bytes > kGuestMemory - at) return nullptr;
    m_used = at + bytes;
    std::memset(m_guestVa + at, 0, bytes);
    *pa = m_guestPa + at;
    return m_guestVa + at;
}

void VfDriver::Write(std::uint32_t offset, std::uint32_t value) {
    m_machine.State<sim::MmioMap>().Write(static_cast<volatile std::uint8_t*>(m_bar) + offset, 4, value);
}

std::uint32_t VfDriver::Read(std::uint32_t offset) {
    return static_cast<std::uint32_t>(
        m_machine.State<sim::MmioMap>().Read(static_cast<volatile std::uint8_t*>(m_bar) + offset, 4));
}

// Gives a receive slot back its empty buffer. The whole descriptor is rewritten, because the
// device puts the message's flags, length and opcode in the same 32 bytes. The slot becomes the
// device's when the tail register moves.
void VfDriver::Arm(std::uint16_t slot) {
    std::uint8_t* d = m_receiveRing + std::size_t(slot) * kDescriptor;
    std::memset(d, 0, kDescriptor);
    Put16(d, kFlagBuffer | (kBufferSize > 512 ? kFlagLarge : 0));
    Put16(d + 4, kBufferSize);
    PutBuffer(d, m_receiveBufferPa[slot]);
}

std::uint32_t VfDriver::SendHead() { return m_bar ? Read(kSend.head) & kHeadMask : 0; }

// Walks the slots the device's head has passed and frees them for SendRaw. m_refused counts
// completions with a return code or the error flag, and those are counted in m_completed too.
void VfDriver::Reclaim() {
    const std::uint32_t head = SendHead();
    while (m_sendClean != head) {
        const std::uint8_t* d = m_sendRing + std::size_t(m_sendClean) * kDescriptor;
        if (Get16(d) & kFlagDone) {
            if (Get16(d + 6) != 0 || (Get16(d) & kFlagError)) ++m_refused;
            ++m_completed;
        }
        m_sendClean = std::uint16_t((m_sendClean + 1) % m_sendEntries);
    }
}

// Posts a message without waiting for its reply; true means it was queued. It fails before Start,
// for a body larger than one buffer, or when the ring is full. Neither opcode nor body is checked,
// so malformed messages can be sent as well.
bool VfDriver::SendRaw(std::uint32_t opcode, const std::vector<std::uint8_t>& body) {
    if (m_bar == nullptr || body.size() > kBufferSize) return false;
    Reclaim();
    // Full is next + 1 == clean, which keeps it distinct from empty, next == clean. With 4
    // entries, 3 messages can be outstanding.
    if ((m_sendNext + 1) % m_sendEntries == m_sendClean) return false;  // one slot always stays empty
    std::uint8_t* d = m_sendRing + std::size_t(m_sendNext) * kDescriptor;
    std::memset(d, 0, kDescriptor);
    std::uint16_t flags = kFlagCommand;
    if (!body.empty()) {
        // A body of 600 bytes gives flags 0x3600 and one of 100 bytes 0x3400; an empty body leaves
        // 0x2000 and no buffer address.
        flags |= kFlagBuffer | kFlagRead | (body.size() > 512 ? kFlagLarge : 0);
        std::memcpy(m_sendBuffers[m_sendNext], body.data(), body.size());
        PutBuffer(d, m_sendBufferPa[m_sendNext]);
    }
    Put16(d, flags);
    Put16(d + 2, kToPf);
    Put16(d + 4, static_cast<std::uint16_t>(body.size()));
    Put32(d + 8, opcode);
    m_sendNext = std::uint16_t((m_sendNext + 1) % m_sendEntries);
    // The body is kept because Learn takes the accepted settings from it once the reply reports
    // success.
    m_sent.push_back({opcode, body});
    if (opcode == vfmsg::kReset) m_state.resetRequested = true;
    // The tail write hands the descriptor to the device, so it comes after the descriptor, the
    // buffer and the bookkeeping are complete.
    Write(kSend.tail, m_sendNext);
    return true;
}

// Takes at most one message from the receive ring and passes it through Learn before returning it.
// Nothing is returned before Start, when the ring is off, or when the device's head has not moved
// past the driver's position.
std::optional<VfReply> VfDriver::Receive() {
    // A ring a reset turned off holds nothing new, whatever its head reads.
    if (m_bar == nullptr || (Read(kReceive.length) & kEnable) == 0) return std::nullopt;
    const std::uint32_t head = Read(kReceive.head) & kHeadMask;
    if (head == m_receiveNext) return std::nullopt;
    const std::uint16_t slot = m_receiveNext;
    const std::uint8_t* d = m_receiveRing + std::size_t(slot) * kDescriptor;
    VfReply r;
    r.opcode = Get32(d + 8);
    r.status = static_cast<std::int32_t>(Get32(d + 12));
    r.error = (Get16(d) & kFlagError) != 0;
    // The length comes from the descriptor, so it is capped at the buffer size before the copy.
    const std::size_t length = std::min<std::size_t>(Get16(d + 4), kBufferSize);
    r.body.assign(m_receiveBuffers[slot], m_receiveBuffers[slot] + length);
    // Flags, status and body are copied out first, since Arm clears the descriptor and the tail
    // write lets the device fill the buffer again. Writing this slot as the tail keeps one slot
    // between tail and head.
    Arm(slot);
    Write(kReceive.tail, slot);
    m_receiveNext = std::uint16_t((slot + 1) % kRingEntries);
    Learn(r);
    return r;
}

// Sends a request and runs the simulation in 100 us steps until a reply with the same opcode
// arrives. Other messages met on the way reach m_state through Learn but are not returned. Pairing
// is by opcode alone, so an earlier unanswered request of the same kind may supply the reply.
std::optional<VfReply> VfDriver::Request(std::uint32_t opcode, const std::vector<std::uint8_t>& body,
                                         sim::VTime bound) {
    if (!SendRaw(opcode, body)) return std::nullopt;
    constexpr sim::VTime kStep = 100 * sim::kNsPerUs;
    // The simulation runs at least once, even for a bound of 0. A bound of 200 us gives steps at
    // 0, 100 and 200, so 300 us pass before it gives up.
    for (sim::VTime waited = 0; waited <= bound; waited += kStep) {
        m_machine.Sim().RunFor(kStep);
        // A reset turns the mailbox off, and Receive returns nothing from a ring that is off. The
        // rings are programmed again once the VF is active, so that the wait can go on to collect
        // a reply.
        if (m_state.resetRequested && MailboxLost() && ResetDone()) Reinitialize();
        while (auto r = Receive())
            if (r->opcode == opcode) return r;
    }
    return std::nullopt;
}

bool VfDriver::ResetDone() const { return m_device.Vfs(m_function).Active(m_vf); }

// ---------------------------------------------------------------- what the PF told

void VfDriver::Learn(const VfReply& r) {
    m_state.lastStatus = r.status;
    // The PF sends link events unasked, so they have no stored request and are handled before the
    // search. They still overwrite lastStatus.
    if (r.opcode == vfmsg::kLinkEvent) {
        VfLinkEvent e;
        if (DecodeLinkEvent(r.body, &e)) m_state.link = e;
        return;
    }
    // Finds the oldest request with this opcode, as requests are appended in sending order. A
    // reply without one changes nothing but lastStatus.
    auto sent = std::find_if(m_sent.begin(), m_sent.end(), [&](const Sent& s) { return s.opcode == r.opcode; });
    if (sent == m_sent.end()) return;
    // The body is moved out before erase destroys the entry that holds it.
    const std::vector<std::uint8_t> body = std::move(sent->body);
    m_sent.erase(sent);
    // Handled ahead of the success check, so a refused reset also ends the wait and leaves its
    // status.
    if (r.opcode == vfmsg::kReset) {
        m_state.resetRequested = false;
        m_state.resetStatus = r.status;
    }
    if (r.status != vfmsg::kSuccess) return;
    switch (r.opcode) {
    case vfmsg::kVersion: DecodeVersion(r.body, &m_state.major, &m_state.minor); break;
    case vfmsg::kGetResources: {
        VfResources res;
        if (DecodeResources(r.body, &res)) m_state.resources = res;
        break;
    }
    case vfmsg::kConfigTxQueue:
        // The settings come from the request's body, not from the reply. The size check is needed
        // because SendRaw accepts bodies of any layout up to the buffer size.
        if (body.size() >= 24) Keep(m_state.txQueues, GetTx(body.data()));
        break;
    case vfmsg::kConfigRxQueue:
        if (body.size() >= 40) Keep(m_state.rxQueues, GetRx(body.data()));
        break;
    case vfmsg::kConfigQueuePairs:
        // Both the count and the body size bound the loop. A request for two pairs is 200 bytes
        // long, with pairs at 8 and 72; the spare 64 bytes at 136 would fit too, and it is the
        // count that stops the loop there.
        for (std::size_t i = 0, at = 8; body.size() >= 4 && i < Get16(body.data() + 2) && at + 64 <= body.size();
             ++i, at += 64) {
            Keep(m_state.txQueues, GetTx(body.data() + at));
            Keep(m_state.rxQueues, GetRx(body.data() + at + 24));
        }
        break;
    case vfmsg::kMapVectors:
        // As with queue pairs, the count keeps the spare trailing element out: one entry makes 26
        // bytes, and offset 14 would still pass the size test.
        for (std::size_t i = 0, at = 2; body.size() >= 2 && i < Get16(body.data()) && at + 12 <= body.size();
             ++i, at += 12)
            m_state.vectors.push_back(
                {Get16(body.data() + at + 2), Get16(body.data() + at + 4), Get16(body.data() + at + 6)});
        break;
    case vfmsg::kEnableQueues:
        if (body.size() >= 12) {
            // The masks add to what is already on: 0x1 followed by 0x2 leaves 0x3, and disabling
            // 0x1 then leaves 0x2.
            m_state.rxEnabled |= Get32(body.data() + 4);
            m_state.txEnabled |= Get32(body.data() + 8);
        }
        break;
    case vfmsg::kDisableQueues:
        if (body.size() >= 12) {
            m_state.rxEnabled &= ~Get32(body.data() + 4);
            m_state.txEnabled &= ~Get32(body.data() + 8);
        }
        break;
    case vfmsg::kGetStats: {
        VfStats s;
        if (DecodeStats(r.body, &s)) m_state.stats = s;
        break;
    }
    default: break;
    }
}

// ---------------------------------------------------------------- encoders

std::vector<std::uint8_t> VfDriver::EncodeVersion(std::uint32_t major, std::uint32_t minor) {
    std::vector<std::uint8_t> b(8);
    Put32(b.data(), major);
    Put32(b.data() + 4, minor);
    return b;
}

// Without caps the body is empty, which is a different message from one carrying caps of 0 in four
// bytes.
std::vector<std::uint8_t> VfDriver::EncodeGetResources(std::optional<std::uint32_t> caps) {
    std::vector<std::uint8_t> b;
    if (caps) {
        b.resize(4);
        Put32(b.data(), *caps);
    }
    return b;
}

std::vector<std::uint8_t> VfDriver::EncodeTxQueue(const VfTxQueue& q) {
    std::vector<std::uint8_t> b(24);
    PutTx(b.data(), q);
    return b;
}

std::vector<std::uint8_t> VfDriver::EncodeRxQueue(const VfRxQueue& q) {
    std::vector<std::uint8_t> b(40);
    PutRx(b.data(), q);
    return b;
}

std::vector<std::uint8_t> VfDriver::EncodeQueuePairs(const std::vector<VfTxQueue>& tx,
                                                     const std::vector<VfRxQueue>& rx) {
    // Surplus queues in the longer list are left out, because a pair needs both halves.
    const std::size_t n = std::min(tx.size(), rx.size());
    // As VF drivers send them, the fixed parts of the list messages count
    // one element more than the header: 64 bytes beyond the pairs here.
    std::vector<std::uint8_t> b(72 + 64 * n);
    Put16(b.data() + 2, static_cast<std::uint16_t>(n));
    // A pair takes 64 bytes, 24 for Tx and then 40 for Rx. Pair 1 has its Tx block at 72 and its
    // Rx block at 96.
    for (std::size_t i = 0; i < n; ++i) {
        PutTx(b.data() + 8 + 64 * i, tx[i]);
        PutRx(b.data() + 8 + 64 * i + 24, rx[i]);
    }
    return b;
}

std::vector<std::uint8_t> VfDriver::EncodeMapVectors(const std::vector<VfVectorMap>& maps) {
    // Two bytes of count, then 12 bytes an entry plus one spare entry that stays zero.
    std::vector<std::uint8_t> b(14 + 12 * maps.size());
    Put16(b.data(), static_cast<std::uint16_t>(maps.size()));
    for (std::size_t i = 0; i < maps.size(); ++i) {
        std::uint8_t* e = b.data() + 2 + 12 * i;
        Put16(e + 2, maps[i].vector);
        Put16(e + 4, maps[i].rxQueues);
        Put16(e + 6, maps[i].txQueues);
    }
    return b;
}

// Bit n of a mask selects queue n. The first four bytes stay zero, and Learn reads the masks back
// from offsets 4 and 8.
std::vector<std::uint8_t> VfDriver::EncodeQueueSelect(std::uint32_t rxQueues, std::uint32_t txQueues) {
    std::vector<std::uint8_t> b(12);
    Put32(b.data() + 4, rxQueues);
    Put32(b.data() + 8, txQueues);
    return b;
}

std::vector<std::uint8_t> VfDriver::EncodeMacList(const std::vector<std::array<std::uint8_t, 6>>& macs) {
    // A four-byte header, 8 bytes an address and one spare element: two addresses make 28 bytes.
    // An address fills 6 of its 8 bytes and the rest stay zero.
    std::vector<std::uint8_t> b(12 + 8 * macs.size());
    Put16(b.data() + 2, static_cast<std::uint16_t>(macs.size()));
    for (std::size_t i = 0; i < macs.size(); ++i) std::copy(macs[i].begin(), macs[i].end(), b.begin() + 4 + 8 * i);
    return b;
}

std::vector<std::uint8_t> VfDriver::EncodeVlanList(const std::vector<std::uint16_t>& vlans) {
    // Same scheme with two-byte elements: three VLANs make 12 bytes, of which the last two are the
    // spare one.
    std::vector<std::uint8_t> b(6 + 2 * vlans.size());
    Put16(b.data() + 2, static_cast<std::uint16_t>(vlans.size()));
    for (std::size_t i = 0; i < vlans.size(); ++i) Put16(b.data() + 4 + 2 * i, vlans[i]);
    return b;
}

std::vector<std::uint8_t> VfDriver::EncodePromiscuous(std::uint32_t flags) {
    std::vector<std::uint8_t> b(4);
    Put32(b.data(), flags);
    return b;
}

std::vector<std::uint8_t> VfDriver::EncodeGetStats() { return std::vector<std::uint8_t>(12); }

std::vector<std::uint8_t> VfDriver::EncodeMapRdmaVectors(const std::vector<VfRdmaVector>& entries) {
    // The count is 32 bits wide here and there is no spare element, so two entries make exactly 28
    // bytes.
    std::vector<std::uint8_t> b(4 + 12 * entries.size());
    Put32(b.data(), static_cast<std::uint32_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::uint8_t* e = b.data() + 4 + 12 * i;
        Put32(e, entries[i].vector);
        Put16(e + 4, entries[i].ceq);
        Put16(e + 6, entries[i].aeq);
        e[8] = entries[i].itr;
    }
    return b;
}

std::vector<std::uint8_t> VfDriver::EncodeRssBytes(const std::vector<std::uint8_t>& bytes) {
    // The fixed part holds the first byte; an empty list is 6 bytes long.
    std::vector<std::uint8_t> b(bytes.empty() ? 6 : 5 + bytes.size());
    Put16(b.data() + 2, static_cast<std::uint16_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), b.begin() + 4);
    return b;
}

std::vector<std::uint8_t> VfDriver::EncodeHashTypes(std::uint64_t types) {
    std::vector<std::uint8_t> b(8);
    Put64(b.data(), types);
    return b;
}

// ---------------------------------------------------------------- decoders

bool VfDriver::DecodeVersion(const std::vector<std::uint8_t>& b, std::uint32_t* major, std::uint32_t* minor) {
    if (b.size() != 8) return false;
    *major = Get32(b.data());
    *minor = Get32(b.data() + 4);
    return true;
}

// Accepts exactly 36 bytes, a fixed part of 16 and one VSI of 20; on another length it returns
// false and leaves *r as it was. The MAC fills the last six bytes.
bool VfDriver::DecodeResources(const std::vector<std::uint8_t>& b, VfResources* r) {
    if (b.size() != 36) return false;
    const std::uint8_t* p = b.data();
    r->vsis = Get16(p);
    r->queuePairs = Get16(p + 2);
    r->vectors = Get16(p + 4);
    r->caps = Get32(p + 8);
    r->rssKeySize = Get32(p + 12);
    r->rssLutSize = Get32(p + 16);
    r->vsiId = Get16(p + 20);
    r->vsiQueuePairs = Get16(p + 22);
    r->vsiType = Get32(p + 24);
    std::copy(p + 30, p + 36, r->mac.begin());
    return true;
}

// The decoder wants the full 112-byte block but keeps nine counters. Offset 40 is skipped, so the
// transmit counters start at 48.
bool VfDriver::DecodeStats(const std::vector<std::uint8_t>& b, VfStats* s) {
    if (b.size() != 112) return false;
    const std::uint8_t* p = b.data();
    s->rxBytes = Get64(p);
    s->rxUnicast = Get64(p + 8);
    s->rxMulticast = Get64(p + 16);
    s->rxBroadcast = Get64(p + 24);
    s->rxDiscards = Get64(p + 32);
    s->txBytes = Get64(p + 48);
    s->txUnicast = Get64(p + 56);
    s->txMulticast = Get64(p + 64);
    s->txBroadcast = Get64(p + 72);
    return true;
}

bool VfDriver::DecodeLinkEvent(const std::vector<std::uint8_t>& b, VfLinkEvent* e) {
    if (b.size() != 16) return false;
    e->event = Get32(b.data());
    e->speed = Get32(b.data() + 4);
    e->up = b[8] != 0;
    return true;
}

// ---------------------------------------------------------------- data queues

namespace {
constexpr std::size_t kRxDescriptor = 32;
constexpr std::size_t kTxDescriptor = 16;
constexpr std::uint16_t kRxDone = 1u << 0;
constexpr std::uint16_t kRxEndOfPacket = 1u << 1;
constexpr std::uint16_t kRxError = 1u << 10;
// These bits sit in the second 64-bit word of a transmit descriptor. The type is its low four
// bits, and the device's write-back sets them to 0xF.
constexpr std::uint64_t kTxEndOfPacket = 1ull << 4;
constexpr std::uint64_t kTxReportStatus = 1ull << 5;
constexpr std::uint64_t kTxTypeMask = 0xF;
constexpr std::uint64_t kTxTypeDone = 0xF;
constexpr unsigned kTxSizeShift = 34;
}  // namespace

// Turns a guest physical address into a pointer, or null when the range does not lie wholly in the
// guest block. Checking the offset first and then the room left avoids a sum that could wrap.
std::uint8_t* VfDriver::GuestVa(std::uint64_t pa, std::size_t bytes) {
    if (m_guestVa == nullptr || pa < m_guestPa || pa - m_guestPa > kGuestMemory ||
        bytes > kGuestMemory - (pa - m_guestPa))
        return nullptr;
    return m_guestVa + (pa - m_guestPa);
}

// Finds a queue's ring, or builds it on first use from the configuration Learn stored. Null means
// the PF has not accepted such a queue, its length is below 2, or its ring lies outside guest
// memory. Address and length are fixed at that first use until Reinitialize clears the rings,
// which also ends the life of the returned pointer.
VfDriver::DataRing* VfDriver::RingOf(bool receive, std::uint16_t queue) {
    auto& rings = receive ? m_rxRings : m_txRings;
    for (auto& [q, ring] : rings)
        if (q == queue) return &ring;
    DataRing ring;
    if (receive) {
        for (const VfRxQueue& q : m_state.rxQueues)
            if (q.index == queue && q.ringLength > 1 && q.bufferSize != 0) {
                ring.ring = GuestVa(q.ring, std::size_t(q.ringLength) * kRxDescriptor);
                ring.length = q.ringLength;
                ring.bufferSize = q.bufferSize;
            }
    } else {
        for (const VfTxQueue& q : m_state.txQueues)
            if (q.index == queue && q.ringLength > 1) {
                ring.ring = GuestVa(q.ring, std::size_t(q.ringLength) * kTxDescriptor);
                ring.length = q.ringLength;
                ring.bufferSize = kBufferSize;
            }
    }
    if (ring.ring == nullptr) return nullptr;
    // Buffers are allocated when a slot is first used, so a long ring takes no more guest memory
    // than its used slots need.
    ring.buffers.assign(ring.length, nullptr);
    ring.bufferPa.assign(ring.length, 0);
    rings.emplace_back(queue, std::move(ring));
    return &rings.back().second;
}

// Offers up to count more buffers to the device. False can mean that part of them were posted,
// since slots filled before the ring or the memory ran out stay posted. An empty ring of 8 takes
// 7.
bool VfDriver::PostReceive(std::uint16_t queue, std::uint16_t count) {
    DataRing* r = RingOf(true, queue);
    if (r == nullptr) return false;
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::uint32_t slot = r->tail;
        if ((slot + 1) % r->length == r->next) return false;  // one slot stays unposted
        if (r->buffers[slot] == nullptr) r->buffers[slot] = Allocate(r->bufferSize, 128, &r->bufferPa[slot]);
        if (r->buffers[slot] == nullptr) return false;
        std::uint8_t* d = r->ring + std::size_t(slot) * kRxDescriptor;
        // Clearing the descriptor removes the done bit of the previous frame, which TakeFrame
        // would otherwise take for a new one. The address is written again because the write-back
        // reuses those bytes.
        std::memset(d, 0, kRxDescriptor);
        std::memcpy(d, &r->bufferPa[slot], 8);
        r->tail = (slot + 1) % r->length;
        Write(kRxTail + 4u * queue, r->tail);
    }
    return true;
}

// Collects one frame, which may span several descriptors. No value means no complete frame yet; an
// empty vector means a frame arrived with the error bit set and was dropped.
std::optional<std::vector<std::uint8_t>> VfDriver::TakeFrame(std::uint16_t queue) {
    DataRing* r = RingOf(true, queue);
    if (r == nullptr) return std::nullopt;
    std::vector<std::uint8_t> frame;
    std::uint32_t slot = r->next;
    while (slot != r->tail) {
        const std::uint8_t* d = r->ring + std::size_t(slot) * kRxDescriptor;
        std::uint16_t status = 0, length = 0;
        std::memcpy(&status, d + 8, 2);
        std::memcpy(&length, d + 4, 2);
        // r->next has not moved yet, so a frame whose later parts are still missing is read again
        // from its first descriptor on the next call.
        if ((status & kRxDone) == 0) return std::nullopt;  // not written yet
        // The length is the low 14 bits; the upper two are not part of it.
        length &= 0x3FFF;
        const std::size_t take = std::min<std::size_t>(length, r->bufferSize);
        frame.insert(frame.end(), r->buffers[slot], r->buffers[slot] + take);
        slot = (slot + 1) % r->length;
        if ((status & kRxEndOfPacket) != 0) {
            // Adding the length before subtracting handles the wrap: in a ring of 8, a frame in
            // slots 6 and 7 ends with slot 0, and (0 + 8 - 6) % 8 gives 2.
            const std::uint16_t used = static_cast<std::uint16_t>((slot + r->length - r->next) % r->length);
            // next moves before PostReceive runs, because its full test compares against next and
            // would otherwise find no room for the slots just freed.
            r->next = slot;
            PostReceive(queue, used);
            if ((status & kRxError) != 0) return std::vector<std::uint8_t>{};
            return frame;
        }
    }
    return std::nullopt;
}

// Queues one frame in a single descriptor; true means handed to the device, not yet sent. Empty
// frames and frames larger than a buffer are refused, as is a full ring.
bool VfDriver::Send(std::uint16_t queue, const std::vector<std::uint8_t>& frame) {
    DataRing* r = RingOf(false, queue);
    if (r == nullptr || frame.empty() || frame.size() > kBufferSize) return false;
    // Finished slots are taken back first, so the full test below sees the current room and a
    // slot's buffer is overwritten only after its frame is done.
    SendsDone(queue);
    const std::uint32_t slot = r->next;
    if ((slot + 1) % r->length == r->clean) return false;
    if (r->buffers[slot] == nullptr) r->buffers[slot] = Allocate(kBufferSize, 128, &r->bufferPa[slot]);
    if (r->buffers[slot] == nullptr) return false;
    std::memcpy(r->buffers[slot], frame.data(), frame.size());
    std::uint8_t* d = r->ring + std::size_t(slot) * kTxDescriptor;
    // The low four bits stay 0, so SendsDone sees the slot as pending until the device writes 0xF
    // there. A 60-byte frame gives 0x30 plus 60 shifted left by 34.
    const std::uint64_t command = kTxEndOfPacket | kTxReportStatus | (std::uint64_t(frame.size()) << kTxSizeShift);
    std::memcpy(d, &r->bufferPa[slot], 8);
    std::memcpy(d + 8, &command, 8);
    r->next = (slot + 1) % r->length;
    Write(kTxTail + 4u * queue, r->next);
    return true;
}

// Counts completed sends in ring order and frees their slots. It stops at the first unfinished
// descriptor, even if later ones are done. The result is a running total for this ring, not the
// number since the last call, and it is 0 for a queue without a ring.
std::uint32_t VfDriver::SendsDone(std::uint16_t queue) {
    DataRing* r = RingOf(false, queue);
    if (r == nullptr) return 0;
    while (r->clean != r->next) {
        std::uint64_t word = 0;
        std::memcpy(&word, r->ring + std::size_t(r->clean) * kTxDescriptor + 8, 8);
        if ((word & kTxTypeMask) != kTxTypeDone) break;
        r->clean = (r->clean + 1) % r->length;
        ++r->done;
    }
    return r->done;
}

}  // namespace host
