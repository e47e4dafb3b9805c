#include "device/lan/ReceiveEngine.h"

#include <algorithm>
#include <array>
#include <functional>

#include "device/pci/PciFunction.h"
#include "device/registers/QueueContextRegisters.h"
#include "device/wire/Ethernet.h"
#include "device/wire/InternetChecksum.h"
#include "sim/Sim.h"

namespace device::lan {

namespace {

using namespace rxwb;

using wire::Be16;
using wire::kEtherTypeIpv4;
using wire::kEtherTypeIpv6;
using wire::kTpidCustomer;
using wire::kTpidService;
constexpr std::size_t kEthernetHeader = wire::kUntaggedHeader;
constexpr std::size_t kTag = wire::kTagSize;
std::uint16_t Le16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
void PutLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}

using wire::Sum;
using wire::SumsToOnes;

struct Classified {
    std::uint16_t packetType = kPtypeL2;
    std::uint16_t status = 0;
};

// The transport checksum of a TCP or UDP segment of `length` bytes at `l4`,
// with the pseudo-header's sum already in `pseudo`; true when it is right
// (a UDP checksum of 0 over IPv4 was not computed by the sender).
bool TransportChecksumGood(const std::uint8_t* l4, std::size_t length, std::uint8_t protocol, std::uint32_t pseudo,
                           bool ipv6) {
    if (protocol == 17 && !ipv6 && Be16(l4 + 6) == 0) return true;
    if (protocol == 17 && ipv6 && Be16(l4 + 6) == 0) return false;
    return SumsToOnes(Sum(l4, length, pseudo));
}

Classified Transport(const std::uint8_t* l4, std::size_t length, std::uint8_t protocol, std::uint32_t pseudo, bool ipv6,
                     Classified c) {
    const std::uint16_t base = ipv6 ? kPtypeIpv6 : kPtypeIpv4;
    if (protocol == 6 && length >= 20) {
        c.packetType = ipv6 ? kPtypeIpv6Tcp : kPtypeIpv4Tcp;
    } else if (protocol == 17 && length >= 8) {
        c.packetType = ipv6 ? kPtypeIpv6Udp : kPtypeIpv4Udp;
    } else {
        c.packetType = (protocol == 1 && !ipv6) || (protocol == 58 && ipv6) ? std::uint16_t(base + 5) : base;
        return c;
    }
    if (!TransportChecksumGood(l4, length, protocol, pseudo + protocol + std::uint32_t(length), ipv6))
        c.status |= kL4Error;
    return c;
}

Classified Ipv4(const std::uint8_t* ip, std::size_t available) {
    Classified c;
    if (available < 20 || (ip[0] >> 4) != 4) return {kPtypeUnknown, 0};
    const std::size_t header = std::size_t(ip[0] & 0x0F) * 4;
    const std::size_t total = Be16(ip + 2);
    if (header < 20 || total < header || total > available) return {kPtypeUnknown, 0};
    c.packetType = kPtypeIpv4;
    c.status = kChecksumsEvaluated;
    if (!SumsToOnes(Sum(ip, header))) c.status |= kIpHeaderError;
    const bool fragment = (Be16(ip + 6) & 0x3FFF) != 0;  // more fragments, or an offset
    if (fragment) return c;
    const std::uint32_t pseudo = Sum(ip + 12, 8);
    return Transport(ip + header, total - header, ip[9], pseudo, false, c);
}

Classified Ipv6(const std::uint8_t* ip, std::size_t available) {
    Classified c;
    if (available < 40 || (ip[0] >> 4) != 6) return {kPtypeUnknown, 0};
    const std::size_t payload = Be16(ip + 4);
    if (40 + payload > available) return {kPtypeUnknown, 0};
    c.packetType = kPtypeIpv6;
    c.status = kChecksumsEvaluated;
    std::uint8_t next = ip[6];
    std::size_t at = 40;
    const std::size_t end = 40 + payload;
    // Hop-by-hop options, routing and destination options headers; a
    // fragment header ends the walk (no transport header to check).
    while (next == 0 || next == 43 || next == 60 || next == 44) {
        if (at + 8 > end) return {kPtypeUnknown, 0};
        c.status |= kIpv6Extensions;
        if (next == 44) return c;
        const std::size_t size = (std::size_t(ip[at + 1]) + 1) * 8;
        next = ip[at];
        at += size;
        if (at > end) return {kPtypeUnknown, 0};
    }
    const std::uint32_t pseudo = Sum(ip + 8, 32);
    return Transport(ip + at, end - at, next, pseudo, true, c);
}

// The EtherType of a frame of at least an Ethernet header, past one tag;
// *at is where the layer-2 header ends.
std::uint16_t EtherType(const std::uint8_t* frame, std::size_t length, std::size_t* at) {
    *at = 12;
    std::uint16_t type = Be16(frame + *at);
    if ((type == kTpidCustomer || type == kTpidService) && length >= kEthernetHeader + kTag) {
        *at += kTag;
        type = Be16(frame + *at);
    }
    *at += 2;
    return type;
}

Classified Classify(const std::uint8_t* frame, std::size_t length) {
    if (length < kEthernetHeader) return {kPtypeUnknown, 0};
    std::size_t at = 0;
    const std::uint16_t type = EtherType(frame, length, &at);
    if (type == kEtherTypeIpv4) return Ipv4(frame + at, length - at);
    if (type == kEtherTypeIpv6) return Ipv6(frame + at, length - at);
    return {kPtypeL2, 0};
}

// Where the headers of a frame (as written, tag stripped) end: after the
// Ethernet header, the IP header and the TCP/UDP header; 0 for a layer the
// frame does not have.
struct HeaderEnds {
    std::size_t l2 = 0;
    std::size_t l3 = 0;
    std::size_t l4 = 0;
};

HeaderEnds FindHeaderEnds(const std::uint8_t* frame, std::size_t length) {
    HeaderEnds ends;
    if (length < kEthernetHeader) return ends;
    std::size_t at = 0;
    const std::uint16_t type = EtherType(frame, length, &at);
    ends.l2 = at;
    std::uint8_t protocol = 0;
    if (type == kEtherTypeIpv4 && length >= at + 20 && (frame[at] >> 4) == 4) {
        const std::size_t header = std::size_t(frame[at] & 0x0F) * 4;
        if (header < 20 || length < at + header) return ends;
        if ((Be16(frame + at + 6) & 0x3FFF) != 0) {
            ends.l3 = at + header;
            return ends;
        }
        protocol = frame[at + 9];
        at += header;
    } else if (type == kEtherTypeIpv6 && length >= at + 40 && (frame[at] >> 4) == 6) {
        protocol = frame[at + 6];
        at += 40;
    } else {
        return ends;
    }
    ends.l3 = at;
    if (protocol == 6 && length >= at + 20) {
        const std::size_t header = std::size_t(frame[at + 12] >> 4) * 4;
        if (header >= 20 && length >= at + header) ends.l4 = at + header;
    } else if (protocol == 17 && length >= at + 8) {
        ends.l4 = at + 8;
    }
    return ends;
}

// The header length the context's split asks of a frame: descriptor type 2
// splits after the deepest header the engine finds; type 1 at the location
// of the split mode (1 after layer 2, 2 after the IP header, 4 and 8 after
// the TCP/UDP header), when the frame has it. 0: not split.
std::size_t SplitPoint(const std::uint8_t* frame, std::size_t length, std::uint32_t descType, std::uint32_t splitMode) {
    const HeaderEnds ends = FindHeaderEnds(frame, length);
    std::size_t point = 0;
    if (descType == 2) {
        point = ends.l4 != 0 ? ends.l4 : ends.l3 != 0 ? ends.l3 : ends.l2;
    } else if (descType == 1) {
        point = splitMode == 1 ? ends.l2 : splitMode == 2 ? ends.l3 : splitMode == 4 || splitMode == 8 ? ends.l4 : 0;
    }
    // A frame that is all header has nothing for the data buffer: not split.
    return point < length ? point : 0;
}

std::uint8_t AddressKind(const std::uint8_t* destination) {
    if (std::all_of(destination, destination + 6, [](std::uint8_t b) { return b == 0xFF; })) return 2;
    return (destination[0] & 0x01) ? 1 : 0;
}

// ---- tunnels: the parser's tunnel table
// A UDP datagram to a port the tunnel table holds carries an 8-byte tunnel
// header (VXLAN) and an Ethernet frame; so does GRE with protocol 0x6558
// (NVGRE). Both are tunnel kind 3: the packet type is that of the inner
// headers within the outer IP version's kind-3 range, and the checksum bits
// are the inner headers' (the outer IPv4 header's error in bit 6).
constexpr std::uint8_t kProtocolUdp = 17;
constexpr std::uint8_t kProtocolGre = 47;
constexpr std::uint16_t kGreTransparentEthernet = 0x6558;
constexpr std::size_t kTunnelHeader = 8;
constexpr std::uint16_t kPtypeTunnelIpv4Outer = 58;   // outer IPv4, kind 3, no inner IP
constexpr std::uint16_t kPtypeTunnelIpv6Outer = 124;  // outer IPv6, kind 3, no inner IP
constexpr std::size_t kPtypeIpGroup = 7;              // entries of one inner IP group

// The inner packet type within a kind-3 range starting at `base`.
std::uint16_t InnerPacketType(std::uint16_t base, std::uint16_t inner) {
    if (inner >= kPtypeIpv4 && inner <= kPtypeIpv4Icmp) return std::uint16_t(base + 1 + (inner - (kPtypeIpv4 - 1)));
    if (inner >= kPtypeIpv6 && inner <= kPtypeIpv6Icmp)
        return std::uint16_t(base + 1 + kPtypeIpGroup + (inner - (kPtypeIpv6 - 1)));
    return base;
}

// The tunnelled frame's classification, or nothing for a frame that is not
// a tunnel the parser knows.
std::optional<Classified> ClassifyTunnel(const std::uint8_t* frame, std::size_t length,
                                         const std::function<bool(std::uint16_t)>& isTunnelPort) {
    if (length < kEthernetHeader) return std::nullopt;
    std::size_t at = 0;
    const std::uint16_t type = EtherType(frame, length, &at);
    const std::uint8_t* ip = frame + at;
    const std::size_t available = length - at;
    std::size_t l4 = 0;
    std::size_t end = 0;
    std::uint8_t protocol = 0;
    std::uint16_t outerStatus = 0;
    std::uint16_t base = 0;
    if (type == kEtherTypeIpv4) {
        if (available < 20 || (ip[0] >> 4) != 4) return std::nullopt;
        const std::size_t header = std::size_t(ip[0] & 0x0F) * 4;
        end = Be16(ip + 2);
        if (header < 20 || end < header || end > available || (Be16(ip + 6) & 0x3FFF) != 0) return std::nullopt;
        if (!SumsToOnes(Sum(ip, header))) outerStatus = kOuterIpHeaderError;
        protocol = ip[9];
        l4 = header;
        base = kPtypeTunnelIpv4Outer;
    } else if (type == kEtherTypeIpv6) {
        if (available < 40 || (ip[0] >> 4) != 6) return std::nullopt;
        end = 40 + std::size_t(Be16(ip + 4));
        if (end > available) return std::nullopt;
        protocol = ip[6];
        l4 = 40;
        base = kPtypeTunnelIpv6Outer;
    } else {
        return std::nullopt;
    }
    std::size_t inner = 0;
    if (protocol == kProtocolUdp) {
        if (end < l4 + 8 || !isTunnelPort || !isTunnelPort(Be16(ip + l4 + 2))) return std::nullopt;
        inner = l4 + 8 + kTunnelHeader;
    } else if (protocol == kProtocolGre) {
        if (end < l4 + 4) return std::nullopt;
        const std::uint16_t flags = Be16(ip + l4);
        if ((flags & 0x0007) != 0 || Be16(ip + l4 + 2) != kGreTransparentEthernet) return std::nullopt;
        // Checksum, key and sequence number words, when their flags say so.
        inner = l4 + 4 + ((flags & 0x8000) ? 4 : 0) + ((flags & 0x2000) ? 4 : 0) + ((flags & 0x1000) ? 4 : 0);
    } else {
        return std::nullopt;
    }
    // Room for the inner Ethernet header at least.
    if (inner + kEthernetHeader > end) return std::nullopt;
    const Classified innerFrame = Classify(ip + inner, end - inner);
    Classified c;
    c.packetType = InnerPacketType(base, innerFrame.packetType);
    c.status = std::uint16_t(kChecksumsEvaluated | outerStatus | innerFrame.status);
    return c;
}

}  // namespace

RxWriteBack RxWriteBack::Decode(const std::uint8_t* b) {
    RxWriteBack wb;
    wb.profile = b[0];
    wb.addressKind = std::uint8_t(b[1] >> 6);
    wb.packetType = Le16(b + 2) & 0x3FF;
    wb.packetLength = Le16(b + 4) & 0x3FFF;
    wb.headerWord = Le16(b + 6);
    wb.status = Le16(b + 8);
    wb.vlanTag = Le16(b + 10);
    wb.hash = std::uint32_t(b[12]) | (std::uint32_t(b[13]) << 8) | (std::uint32_t(b[14]) << 16) |
              (std::uint32_t(b[15]) << 24);
    wb.timestamp = std::uint32_t(b[28]) | (std::uint32_t(b[29]) << 8) | (std::uint32_t(b[30]) << 16) |
                   (std::uint32_t(b[31]) << 24);
    return wb;
}

void RxWriteBack::Encode(std::uint8_t* b) const {
    std::fill(b, b + kDescriptorSize, std::uint8_t(0));
    b[0] = profile;
    b[1] = std::uint8_t((addressKind & 0x3) << 6);
    PutLe16(b + 2, std::uint16_t(packetType & 0x3FF));
    PutLe16(b + 4, std::uint16_t(packetLength & 0x3FFF));
    PutLe16(b + 6, headerWord);
    PutLe16(b + 8, status);
    PutLe16(b + 10, vlanTag);
    for (int i = 0; i < 4; ++i) b[28 + i] = std::uint8_t(timestamp >> (8 * i));
    for (int i = 0; i < 4; ++i) b[12 + i] = std::uint8_t(hash >> (8 * i));
}

void RxWriteBackFault::Apply(RxWriteBack& wb) const {
    if (profile) wb.profile = *profile;
    if (addressKind) wb.addressKind = *addressKind;
    if (packetType) wb.packetType = *packetType;
    if (packetLength) wb.packetLength = *packetLength;
    if (headerWord) wb.headerWord = *headerWord;
    if (vlanTag) wb.vlanTag = *vlanTag;
    wb.status = std::uint16_t((wb.status | statusSet) & ~statusClear);
}

ReceiveEngine::ReceiveEngine(sim::Machine& machine, PciFunction& function, registers::RxQueueRegisters& queues,
                             registers::InterruptRegisters& interrupts)
    : m_function(function), m_registers(queues), m_interrupts(interrupts), m_dma(machine, function),
      m_queues(registers::rxq::kQueues) {
    m_registers.OnStatusChange([this](std::uint32_t queue, bool enabled) { StatusChanged(queue, enabled); });
    m_function.OnReset([this] {
        for (Queue& q : m_queues) q.active = false;
        m_faults.clear();
    });
}

void ReceiveEngine::StatusChanged(std::uint32_t queue, bool) {
    // Enabled: the context is taken up with the first frame; disabled: let go.
    if (queue < m_queues.size()) m_queues[queue].active = false;
}

bool ReceiveEngine::TakeUp(std::uint32_t queue, Queue& q) {
    if (q.active) return true;
    const registers::RxQueueContext c = registers::DecodeRxQueueContext(m_function.Registers(), queue);
    if (c.base == 0 || c.length == 0 || c.dataBuffer == 0 || c.descSize != 1 || c.head >= c.length) return false;
    q.base = c.base << 7;
    q.length = c.length;
    q.head = c.head;
    q.bufferSize = c.dataBuffer << 7;
    q.maxFrame = c.maxFrame;
    q.headerBuffer = c.headerBuffer << 6;
    q.descType = c.descType;
    q.splitMode = c.splitMode;
    q.active = true;
    return true;
}

bool ReceiveEngine::Ready(std::uint32_t queue) {
    if (queue >= m_queues.size() || m_function.Gone() || !m_registers.Enabled(queue)) return false;
    return TakeUp(queue, m_queues[queue]);
}

std::optional<RxWriteBackFault> ReceiveEngine::NextFault(std::uint32_t queue) {
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (it->queue != kAnyQueue && it->queue != queue) continue;
        const RxWriteBackFault fault = it->fault;
        if (--it->frames == 0) m_faults.erase(it);
        return fault;
    }
    return std::nullopt;
}

void ReceiveEngine::InjectFault(std::uint32_t queue, const RxWriteBackFault& fault, std::uint32_t frames) {
    if (frames != 0) m_faults.push_back({queue, fault, frames});
}

RxOutcome ReceiveEngine::Receive(std::uint32_t queue, const std::uint8_t* frame, std::size_t length, RxTagHandling tags,
                                 std::optional<std::uint32_t> hash) {
    if (queue >= m_queues.size()) return RxOutcome::NotReady;
    m_dma.ForQueue(queue);  // a VF's queue writes with the VF's requester id
    Queue& q = m_queues[queue];
    if (frame == nullptr || length < kEthernetHeader || !Ready(queue)) {
        ++q.counters.notReady;
        return RxOutcome::NotReady;
    }

    // The frame as it goes to memory: an 802.1Q tag stripped unless kept.
    const bool oversize = length > q.maxFrame;
    const bool tagged = length >= kEthernetHeader + kTag && Be16(frame + 12) == kTpidCustomer;
    std::uint16_t tag = 0;
    bool reported = false;
    m_scratch.assign(frame, frame + length);
    if (!oversize && tagged && tags != RxTagHandling::Keep) {
        tag = Be16(frame + 14);
        reported = tags == RxTagHandling::StripAndReport;
        m_scratch.erase(m_scratch.begin() + 12, m_scratch.begin() + 12 + kTag);
    }
    const std::size_t bytes = oversize ? std::min<std::size_t>(length, q.bufferSize) : m_scratch.size();
    // Header-data split: headers up to the context's header buffer size go
    // to the header buffer of the first descriptor, the rest to the data
    // buffers; a longer header is not split (status bit 2).
    std::size_t header = 0;
    bool splitRefused = false;
    if (!oversize && q.descType != 0 && q.headerBuffer != 0) {
        header = SplitPoint(m_scratch.data(), bytes, q.descType, q.splitMode);
        if (header > q.headerBuffer) {
            header = 0;
            splitRefused = true;
        }
    }
    const std::size_t dataBytes = bytes - header;
    const std::uint32_t need = std::uint32_t(std::max<std::size_t>(1, (dataBytes + q.bufferSize - 1) / q.bufferSize));

    const std::uint32_t tail = m_registers.Tail(queue);
    const std::uint32_t posted = tail < q.length ? (tail + q.length - q.head) % q.length : 0;
    if (posted < need) {
        ++q.counters.noDescriptor;
        return RxOutcome::NoDescriptor;
    }

    RxWriteBack wb;
    const std::optional<Classified> tunnel = ClassifyTunnel(m_scratch.data(), m_scratch.size(), m_tunnelPort);
    const Classified c = tunnel ? *tunnel : Classify(m_scratch.data(), m_scratch.size());
    wb.profile = std::uint8_t(m_registers.Profile(queue));
    wb.addressKind = AddressKind(frame);
    wb.packetType = c.packetType;
    wb.status = std::uint16_t(kDone | c.status);
    if (header == 0 || splitRefused) wb.status |= kHeaderNotSplit;
    if (reported) {
        wb.status |= kTagStripped;
        wb.vlanTag = tag;
    }
    if (oversize) wb.status |= kReceiveError;
    if (m_registers.Profile(queue) & kProfileTimestamps) wb.timestamp = std::uint32_t(sim::Now());
    if (hash) {
        wb.hash = *hash;
        wb.status |= kHashValid;
    }
    const std::optional<RxWriteBackFault> fault = NextFault(queue);

    // The data first, descriptor by descriptor.
    m_writeBacks.clear();
    std::size_t offset = header;
    for (std::uint32_t i = 0; i < need; ++i) {
        const std::uint32_t index = (q.head + i) % q.length;
        std::array<std::uint8_t, kDescriptorSize> read{};
        const std::size_t chunk = std::min<std::size_t>(q.bufferSize, bytes - offset);
        // A descriptor the driver left without a buffer sends the data to
        // address 0, as the hardware would: the DMA map reports it.
        std::uint64_t buffer = 0;
        std::uint64_t headerAddress = 0;
        const bool fetched = m_dma.Read(q.base + std::uint64_t(index) * kDescriptorSize, read.data(), read.size());
        for (int b = 0; b < 8; ++b) buffer |= std::uint64_t(read[b]) << (8 * b);
        for (int b = 0; b < 8; ++b) headerAddress |= std::uint64_t(read[8 + b]) << (8 * b);
        // The header goes to the first descriptor's header buffer, at any
        // alignment; one without a header buffer sends it to address 0.
        const bool headerWritten = i != 0 || header == 0 || m_dma.Write(headerAddress, m_scratch.data(), header);
        if (!fetched || !headerWritten || (chunk != 0 && !m_dma.Write(buffer, m_scratch.data() + offset, chunk))) {
            ++q.counters.dmaFaults;
            return RxOutcome::DmaFault;
        }
        RxWriteBack d = wb;
        d.packetLength = std::uint16_t(chunk);
        if (i == 0 && header != 0) d.headerWord = std::uint16_t((header & kHeaderLengthMask) | kSplitHeader);
        if (i + 1 == need) d.status |= kEndOfPacket;
        if (fault) fault->Apply(d);
        m_writeBacks.push_back(d);
        offset += chunk;
    }
    // Then the write-backs: every descriptor but the first whole, then the
    // first without its status word, and that word last.
    std::array<std::uint8_t, kDescriptorSize> out{};
    for (std::uint32_t i = need; i-- > 0;) {
        const std::uint64_t at = q.base + std::uint64_t((q.head + i) % q.length) * kDescriptorSize;
        m_writeBacks[i].Encode(out.data());
        if (i != 0) {
            m_dma.Write(at, out.data(), out.size());
            continue;
        }
        m_dma.Write(at, out.data(), 8);
        m_dma.Write(at + 10, out.data() + 10, kDescriptorSize - 10);
        m_dma.Write(at + 8, out.data() + 8, 2);
    }
    q.head = (q.head + need) % q.length;
    ++q.counters.frames;
    q.counters.bytes += bytes;
    q.counters.descriptors += need;
    if (oversize) ++q.counters.oversize;
    if (fault) ++q.counters.faulted;
    if (header != 0) ++q.counters.split;
    m_interrupts.RaiseQueueCause(registers::CauseKind::Receive, queue);
    return RxOutcome::Written;
}

std::uint16_t ReceiveEngine::PacketType(const std::uint8_t* frame, std::size_t length) const {
    if (frame == nullptr || length < kEthernetHeader) return kPtypeUnknown;
    const std::optional<Classified> tunnel = ClassifyTunnel(frame, length, m_tunnelPort);
    return tunnel ? tunnel->packetType : Classify(frame, length).packetType;
}

RxQueueCounters ReceiveEngine::Totals() const {
    RxQueueCounters t;
    for (const Queue& q : m_queues) {
        t.frames += q.counters.frames;
        t.bytes += q.counters.bytes;
        t.descriptors += q.counters.descriptors;
        t.noDescriptor += q.counters.noDescriptor;
        t.notReady += q.counters.notReady;
        t.oversize += q.counters.oversize;
        t.dmaFaults += q.counters.dmaFaults;
        t.faulted += q.counters.faulted;
        t.split += q.counters.split;
    }
    return t;
}

}  // namespace device::lan
