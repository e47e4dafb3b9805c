#include "device/lan/TransmitEngine.h"

#include <algorithm>
#include <array>

#include "device/Device.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/QueueCommands.h"
#include "device/firmware/SwitchDelivery.h"
#include "device/pci/PciFunction.h"
#include "device/registers/QueueContextRegisters.h"
#include "device/wire/Ethernet.h"
#include "device/wire/InternetChecksum.h"

namespace device::lan {

namespace {

using namespace txd;
using wire::Be16;
using wire::PutBe16;
using wire::Sum;

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpPsh = 0x08;
constexpr std::uint8_t kTcpCwr = 0x80;
constexpr std::uint32_t kVfFunction = 0;  // the context's function type of a VF's queue

std::uint64_t Le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(p[i]) << (8 * i);
    return v;
}
std::uint32_t Be32(const std::uint8_t* p) { return (std::uint32_t(Be16(p)) << 16) | Be16(p + 2); }
void PutBe32(std::uint8_t* p, std::uint32_t v) {
    PutBe16(p, std::uint16_t(v >> 16));
    PutBe16(p + 2, std::uint16_t(v));
}
std::uint32_t Bits(std::uint64_t word, unsigned lsb, unsigned width) {
    return std::uint32_t((word >> lsb) & ((std::uint64_t(1) << width) - 1));
}

// The MAC header of a frame: the addresses, any 802.1Q or 802.1ad tags and
// the EtherType.
std::size_t MacHeaderLength(const std::vector<std::uint8_t>& f) {
    std::size_t at = 12;
    while (at + 2 <= f.size() && (Be16(&f[at]) == wire::kTpidCustomer || Be16(&f[at]) == wire::kTpidService)) at += 4;
    return at + 2;
}

// The header checksum of the IPv4 header of `length` bytes at `ip`.
void FillIpv4Checksum(std::uint8_t* ip, std::size_t length) {
    PutBe16(ip + 10, 0);
    PutBe16(ip + 10, wire::Checksum(Sum(ip, length)));
}

// The TCP or UDP checksum of the `length` bytes at `l4` under the IP header
// at `ip` (IPv6 when `ipv6`); the field at `field` of the transport header.
void FillTransportChecksum(std::uint8_t* ip, bool ipv6, std::uint8_t* l4, std::size_t length, std::uint8_t protocol,
                           std::size_t field) {
    const std::uint32_t pseudo = (ipv6 ? Sum(ip + 8, 32) : Sum(ip + 12, 8)) + protocol + std::uint32_t(length);
    PutBe16(l4 + field, 0);
    std::uint16_t checksum = wire::Checksum(Sum(l4, length, pseudo));
    if (protocol == kUdp && checksum == 0) checksum = 0xFFFF;
    PutBe16(l4 + field, checksum);
}

// What the descriptors of one packet ask for.
struct Layout {
    std::uint32_t ipType = 0;
    std::uint32_t l4Type = 0;
    std::size_t ipLength = 0;
    std::size_t l4Length = 0;
    std::uint32_t outerIpType = 0;
    std::size_t outerIpLength = 0;
    std::uint32_t tunnelType = 0;
    bool tunnel = false;
    std::size_t outerMac = 0;  // read from the frame
    std::size_t ip = 0;        // offset of the (inner) IP header
    std::size_t l4 = 0;        // of the transport header
    std::size_t header = 0;    // all headers (segmented packets)
};

}  // namespace

struct TransmitEngine::Packet {
    std::uint32_t count = 0;  // descriptors, context included
    std::uint32_t last = 0;   // ring index of the last
    bool hasContext = false;
    std::uint64_t context0 = 0;
    std::uint64_t context1 = 0;
    std::uint64_t data1 = 0;  // offload fields, of the first data descriptor
    std::uint64_t last1 = 0;  // of the last data descriptor
    std::uint32_t dataDescriptors = 0;
    Layout layout;
    bool segmented = false;
    std::uint32_t mss = 0;
};

TransmitEngine::TransmitEngine(sim::Machine& machine, PciFunction& function, registers::InterruptRegisters& interrupts)
    : m_function(function), m_interrupts(interrupts), m_dma(machine, function), m_queues(kQueues),
      m_completions(machine, function) {
    DefineRegisters();
    m_function.OnReset([this] {
        for (Queue& q : m_queues) {
            q.known = false;
            q.mdd = TxMdd::None;
            q.dmaFault = false;
        }
        m_completions.Reset();
    });
}

void TransmitEngine::DefineRegisters() {
    registers::RegisterFile& file = m_function.Registers();
    registers::RegisterDef tail = registers::ReadWrite("txq.tail", kTail);
    tail.count = kQueues;
    tail.writable = 0x1FFF;
    tail.onWrite = [this](const registers::RegisterWrite& w) { Process(w.index); };
    file.Define(tail);
    registers::RegisterDef record = registers::ReadWrite("mdd.txRecord", kMddRecord);
    record.writable = 0;
    record.w1c = kMddValid;
    file.Define(record);
    file.Define(registers::WriteOneToClear("mdd.txPfFlag", kMddPfFlag, 0x1));
    registers::RegisterDef vf = registers::WriteOneToClear("mdd.txVfFlag", kMddVfFlag, 0xFFFF);
    vf.count = 256;
    file.Define(vf);
}

std::uint32_t TransmitEngine::Head(std::uint32_t queue) const {
    fw::Firmware* firmware = fw::Firmware::Find(m_function.Owner());
    const fw::QueueModel* model = firmware != nullptr ? fw::FindQueueModel(*firmware) : nullptr;
    const fw::TxQueueRecord* record = model != nullptr ? model->TxQueue(std::uint16_t(queue)) : nullptr;
    if (record == nullptr) return 0;
    const std::uint32_t length = registers::DecodeTxQueueContext(record->context).length;
    return length != 0 ? record->head % length : 0;
}

TxQueueCounters TransmitEngine::Totals() const {
    TxQueueCounters t;
    for (const Queue& q : m_queues) {
        t.packets += q.counters.packets;
        t.frames += q.counters.frames;
        t.bytes += q.counters.bytes;
        t.descriptors += q.counters.descriptors;
        t.segmented += q.counters.segmented;
        t.reported += q.counters.reported;
        t.mdd += q.counters.mdd;
        t.dmaFaults += q.counters.dmaFaults;
        t.notReady += q.counters.notReady;
    }
    return t;
}

void TransmitEngine::Stall(std::uint32_t queue, bool stalled) {
    fw::Firmware* firmware = fw::Firmware::Find(m_function.Owner());
    fw::QueueModel* model = firmware != nullptr ? fw::FindQueueModel(*firmware) : nullptr;
    if (model == nullptr || !model->StallTxQueue(std::uint16_t(queue), stalled)) return;
    if (!stalled) Process(queue);
}

void TransmitEngine::Refuse(std::uint32_t queue, Queue& q, TxMdd reason, std::uint32_t vmvfType, std::uint32_t vf) {
    q.mdd = reason;
    ++q.counters.mdd;
    registers::RegisterFile& file = m_function.Registers();
    if ((file.Peek(kMddRecord) & kMddValid) == 0) {
        file.Poke(kMddRecord, kMddValid | ((std::uint32_t(reason) & 0x1F) << 26) |
                                  ((m_function.Number() & 0x7u) << 23) | ((vf & 0xFF) << 15) | (queue & 0x7FFF));
    }
    const std::uint32_t firstVf = std::uint32_t(m_function.Number()) * m_function.Owner().Options().maxVfs;
    if (vmvfType == kVfFunction && vf >= firstVf && vf - firstVf < 256) {
        file.Poke(kMddVfFlag + 4 * (vf - firstVf), 1);
    } else {
        file.Poke(kMddPfFlag, 1);
    }
    m_interrupts.RaiseOtherCause(kMddCause);
}

void TransmitEngine::Process(std::uint32_t queue) {
    if (queue >= m_queues.size()) return;
    // A tail written while a pass runs (from another context, or by what a
    // frame leads to) is served when that pass ends.
    if (m_busy) {
        if (std::find(m_again.begin(), m_again.end(), queue) == m_again.end()) m_again.push_back(queue);
        return;
    }
    m_busy = true;
    Pass(queue);
    while (!m_again.empty()) {
        const std::uint32_t next = m_again.front();
        m_again.erase(m_again.begin());
        Pass(next);
    }
    m_busy = false;
}

void TransmitEngine::Pass(std::uint32_t queue) {
    m_dma.ForQueue(queue);  // a VF's queue reads with the VF's requester id
    fw::Firmware* firmware = fw::Firmware::Find(m_function.Owner());
    fw::QueueModel* model = firmware != nullptr ? fw::FindQueueModel(*firmware) : nullptr;
    const fw::TxQueueRecord* record = model != nullptr ? model->TxQueue(std::uint16_t(queue)) : nullptr;
    Queue& q = m_queues[queue];
    if (record == nullptr || record->function != m_function.Number() || m_function.Gone()) {
        q.known = false;
        ++q.counters.notReady;
        return;
    }
    if (!q.known || q.teid != record->teid) {
        q.known = true;
        q.teid = record->teid;
        q.mdd = TxMdd::None;
        q.dmaFault = false;
    }
    if (q.mdd != TxMdd::None || q.dmaFault || record->stalled) return;
    const registers::TxQueueContext context = registers::DecodeTxQueueContext(record->context);
    const std::uint64_t base = context.base << 7;
    const std::uint32_t length = context.length;
    if (base == 0 || length == 0) return;
    const std::uint32_t tail = m_function.Registers().Peek(kTail + 4ull * queue);
    auto refuse = [&](TxMdd reason) { Refuse(queue, q, reason, context.vmvfType, context.vmvf); };

    bool raise = false;
    std::uint32_t index = record->head % length;
    if (tail >= length) refuse(TxMdd::BadDescriptor);
    while (q.mdd == TxMdd::None && index != tail) {
        // The packet's descriptors, up to its end of packet.
        Packet p;
        m_pieces.clear();
        std::uint32_t at = index;
        bool ended = false;
        while (!ended) {
            if (at == tail) {
                refuse(TxMdd::NoEndOfPacket);
                break;
            }
            std::array<std::uint8_t, kDescriptorSize> d{};
            if (!m_dma.Read(base + std::uint64_t(at) * kDescriptorSize, d.data(), d.size())) {
                q.dmaFault = true;
                ++q.counters.dmaFaults;
                break;
            }
            const std::uint64_t qw0 = Le64(d.data());
            const std::uint64_t qw1 = Le64(d.data() + 8);
            const std::uint32_t type = Bits(qw1, 0, 4);
            if (type == kTypeContext && p.count == 0) {
                p.hasContext = true;
                p.context0 = qw0;
                p.context1 = qw1;
            } else if (type == kTypeData) {
                const std::uint32_t size = Bits(qw1, 34, 14);
                if (size == 0) {
                    refuse(TxMdd::BadSize);
                    break;
                }
                if (p.dataDescriptors++ == 0) p.data1 = qw1;
                m_pieces.push_back({qw0, size});
                if (Bits(qw1, 4, 1) != 0) {
                    ended = true;
                    p.last = at;
                    p.last1 = qw1;
                }
            } else {
                refuse(TxMdd::BadDescriptor);
                break;
            }
            ++p.count;
            at = (at + 1) % length;
        }
        if (!ended) break;
        p.segmented = p.hasContext && Bits(p.context1, 4, 1) != 0;
        if (!p.segmented && p.dataDescriptors > kMaxDataDescriptors) {
            refuse(TxMdd::TooManyDescriptors);
            break;
        }
        // Its bytes.
        std::size_t total = 0;
        for (const Piece& piece : m_pieces) total += piece.size;
        m_bytes.resize(total);
        std::size_t offset = 0;
        bool read = true;
        for (const Piece& piece : m_pieces) {
            read = read && m_dma.Read(piece.address, m_bytes.data() + offset, piece.size);
            offset += piece.size;
        }
        if (!read) {
            q.dmaFault = true;
            ++q.counters.dmaFaults;
            break;
        }
        if (const TxMdd refused = Send(queue, p, context.srcVsi); refused != TxMdd::None) {
            refuse(refused);
            break;
        }
        ++q.counters.packets;
        q.counters.descriptors += p.count;
        model->AdvanceTxHead(std::uint16_t(queue), p.count);
        index = (index + p.count) % length;
        if (Bits(p.last1, 5, 1) != 0) {
            bool done = false;
            if (context.completionQueue != 0) {
                done = m_completions.Post(context.completionQueueId, std::uint16_t(queue), std::uint16_t(index)) ==
                       CqOutcome::Written;
            } else {
                const std::uint64_t at8 = base + std::uint64_t(p.last) * kDescriptorSize + 8;
                std::uint8_t type = 0;
                done = m_dma.Read(at8, &type, 1);
                type = std::uint8_t((type & 0xF0) | kTypeDone);
                done = done && m_dma.Write(at8, &type, 1);
            }
            if (done) {
                ++q.counters.reported;
                raise = true;
            }
        }
    }
    if (raise) m_interrupts.RaiseQueueCause(registers::CauseKind::Transmit, queue);
}

TxMdd TransmitEngine::Send(std::uint32_t queue, const Packet& packet, std::uint32_t srcVsi) {
    Packet p = packet;
    Layout& l = p.layout;
    const std::uint64_t d = p.data1;
    l.ipType = Bits(d, 9, 2);
    l.l4Type = Bits(d, 12, 2);
    l.ipLength = std::size_t(Bits(d, 23, 7)) * 4;
    l.l4Length = std::size_t(Bits(d, 30, 4)) * 4;
    const std::uint32_t tunnel = p.hasContext ? std::uint32_t(p.context0) : 0;
    l.tunnel = tunnel != 0;
    l.outerIpType = Bits(tunnel, 0, 2);
    l.outerIpLength = std::size_t(Bits(tunnel, 2, 7)) * 4;
    l.tunnelType = Bits(tunnel, 9, 2);
    l.outerMac = MacHeaderLength(m_bytes);
    l.ip = l.tunnel ? l.outerMac + l.outerIpLength + std::size_t(Bits(tunnel, 12, 7)) * 2
                    : std::size_t(Bits(d, 16, 7)) * 2;
    l.l4 = l.ip + l.ipLength;
    const std::size_t l4Header = l.l4Type == 1 ? l.l4Length : l.l4Type == 3 ? 8 : 0;
    l.header = l.l4 + l4Header;

    if (!p.segmented) {
        if (m_bytes.size() > kMaxFrame) return TxMdd::BadSize;
        m_frame = m_bytes;
        Emit(queue, m_frame, p, srcVsi);
        return TxMdd::None;
    }
    p.mss = Bits(p.context1, 50, 14);
    const std::size_t payload = Bits(p.context1, 30, 18);
    if (p.mss == 0 || l4Header == 0 || (l.l4Type == 1 && l.l4Length < 20) || l.header + payload != m_bytes.size() ||
        payload == 0) {
        return TxMdd::BadSegmentation;
    }
    // Each segment's descriptors: those its header bytes come from and
    // those of its payload.
    std::vector<std::size_t>& ends = m_ends;  // the end offset of each data descriptor
    ends.clear();
    std::size_t sum = 0;
    for (const Piece& piece : m_pieces) ends.push_back(sum += piece.size);
    auto pieceOf = [&](std::size_t byte) {
        return std::size_t(std::upper_bound(ends.begin(), ends.end(), byte) - ends.begin());
    };
    const std::size_t headerLast = pieceOf(l.header - 1);
    for (std::size_t offset = 0; offset < payload; offset += p.mss) {
        const std::size_t chunk = std::min<std::size_t>(p.mss, payload - offset);
        const std::size_t first = pieceOf(l.header + offset);
        const std::size_t last = pieceOf(l.header + offset + chunk - 1);
        const std::size_t used = headerLast + 1 + (last - first + 1) - (first <= headerLast ? 1 : 0);
        if (used > kMaxDataDescriptors) return TxMdd::TooManyDescriptors;
        if (l.header + chunk > kMaxFrame) return TxMdd::BadSize;
    }
    ++m_queues[queue].counters.segmented;
    for (std::size_t offset = 0; offset < payload; offset += p.mss) {
        const std::size_t chunk = std::min<std::size_t>(p.mss, payload - offset);
        m_frame.assign(m_bytes.begin(), m_bytes.begin() + std::ptrdiff_t(l.header));
        m_frame.insert(m_frame.end(), m_bytes.begin() + std::ptrdiff_t(l.header + offset),
                       m_bytes.begin() + std::ptrdiff_t(l.header + offset + chunk));
        const std::uint32_t segment = std::uint32_t(offset / p.mss);
        const bool firstSegment = offset == 0;
        const bool lastSegment = offset + chunk == payload;
        std::uint8_t* f = m_frame.data();
        const std::size_t n = m_frame.size();
        // The outer headers of a tunnel.
        if (l.tunnel && (l.outerIpType == 2 || l.outerIpType == 3) && l.outerMac + 20 <= n) {
            std::uint8_t* ip = f + l.outerMac;
            PutBe16(ip + 2, std::uint16_t(n - l.outerMac));
            PutBe16(ip + 4, std::uint16_t(Be16(ip + 4) + segment));
        } else if (l.tunnel && l.outerIpType == 1 && l.outerMac + 40 <= n) {
            PutBe16(f + l.outerMac + 4, std::uint16_t(n - l.outerMac - 40));
        }
        if (l.tunnel && l.tunnelType == 1 && l.outerMac + l.outerIpLength + 8 <= n) {
            std::uint8_t* udp = f + l.outerMac + l.outerIpLength;
            PutBe16(udp + 4, std::uint16_t(n - l.outerMac - l.outerIpLength));
        }
        // The inner IP header and the transport header.
        if (l.ipType == 1 && l.ip + 40 <= n) {
            PutBe16(f + l.ip + 4, std::uint16_t(n - l.ip - 40));
        } else if (l.ipType != 0 && l.ip + 20 <= n) {
            PutBe16(f + l.ip + 2, std::uint16_t(n - l.ip));
            PutBe16(f + l.ip + 4, std::uint16_t(Be16(f + l.ip + 4) + segment));
        }
        if (l.l4Type == 1) {
            std::uint8_t* tcp = f + l.l4;
            PutBe32(tcp + 4, Be32(tcp + 4) + std::uint32_t(offset));
            if (!lastSegment) tcp[13] = std::uint8_t(tcp[13] & ~(kTcpFin | kTcpPsh));
            if (!firstSegment) tcp[13] = std::uint8_t(tcp[13] & ~kTcpCwr);
        } else {
            PutBe16(f + l.l4 + 4, std::uint16_t(n - l.l4));
        }
        Emit(queue, m_frame, p, srcVsi);
    }
    return TxMdd::None;
}

void TransmitEngine::Emit(std::uint32_t queue, std::vector<std::uint8_t>& frame, const Packet& p,
                          std::uint32_t srcVsi) {
    const Layout& l = p.layout;
    std::uint8_t* f = frame.data();
    const std::size_t n = frame.size();
    // Checksums, outer first. A segmented packet's IPv4 headers changed, so
    // theirs are always filled in.
    if (l.tunnel && l.outerMac + 20 <= n) {
        std::uint8_t* outer = f + l.outerMac;
        const bool outerIpv4 = l.outerIpType == 2 || l.outerIpType == 3;
        if ((l.outerIpType == 3 || (p.segmented && outerIpv4)) && l.outerIpLength >= 20 &&
            l.outerMac + l.outerIpLength <= n)
            FillIpv4Checksum(outer, l.outerIpLength);
        const std::size_t udp = l.outerMac + l.outerIpLength;
        if (l.tunnelType == 1 && udp + 8 <= n && Be16(f + udp + 6) != 0 && l.outerIpType != 0 &&
            (outerIpv4 || l.outerMac + 40 <= n))
            FillTransportChecksum(outer, !outerIpv4, f + udp, n - udp, kUdp, 6);
    }
    const bool ipv6 = l.ipType == 1;
    if ((l.ipType == 3 || (p.segmented && l.ipType == 2)) && l.ipLength >= 20 && l.ip + l.ipLength <= n)
        FillIpv4Checksum(f + l.ip, l.ipLength);
    const bool ipFits = l.ip + (ipv6 ? 40 : 20) <= n && l.ipType != 0;
    if (l.l4Type == 1 && ipFits && l.l4 + 20 <= n) FillTransportChecksum(f + l.ip, ipv6, f + l.l4, n - l.l4, kTcp, 16);
    if (l.l4Type == 3 && ipFits && l.l4 + 8 <= n) FillTransportChecksum(f + l.ip, ipv6, f + l.l4, n - l.l4, kUdp, 6);
    // The tag last.
    if (Bits(p.data1, 7, 1) != 0 && frame.size() >= 12) {
        const std::uint16_t tci = std::uint16_t(Bits(p.data1, 48, 16));
        const std::uint8_t tag[4] = {0x81, 0x00, std::uint8_t(tci >> 8), std::uint8_t(tci)};
        frame.insert(frame.begin() + 12, tag, tag + 4);
    }
    Queue& q = m_queues[queue];
    ++q.counters.frames;
    q.counters.bytes += frame.size();
    for (const FrameObserver& observer : m_observers) observer(queue, frame);
    fw::Firmware* firmware = fw::Firmware::Find(m_function.Owner());
    fw::SwitchDelivery* delivery = firmware != nullptr ? fw::FindSwitchDelivery(*firmware) : nullptr;
    if (delivery != nullptr) delivery->SendFromVsi(std::uint16_t(srcVsi), frame);
}

}  // namespace device::lan
