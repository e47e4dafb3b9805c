#include "device/lan/RssHash.h"

#include <algorithm>

namespace device::lan {

namespace {
constexpr std::size_t kEthernetHeader = 14;
constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr std::uint16_t kTpidCustomer = 0x8100;
constexpr std::uint16_t kTpidService = 0x88A8;
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

std::uint16_t Be16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }

void Append(RssInput& in, const std::uint8_t* p, std::size_t n) {
    std::copy(p, p + n, in.bytes.begin() + std::ptrdiff_t(in.length));
    in.length += n;
}
}  // namespace

std::uint32_t ToeplitzHash(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* data,
                           std::size_t length) {
    auto keyBit = [&](std::size_t bit) -> std::uint32_t {
        const std::size_t byte = bit / 8;
        return byte < keyLength ? (key[byte] >> (7 - bit % 8)) & 1u : 0u;
    };
    // The 32 key bits that start at the input bit being looked at.
    std::uint32_t window = 0;
    for (std::size_t b = 0; b < 32; ++b) window = (window << 1) | keyBit(b);
    std::uint32_t hash = 0;
    for (std::size_t i = 0; i < length * 8; ++i) {
        if ((data[i / 8] >> (7 - i % 8)) & 1u) hash ^= window;
        window = (window << 1) | keyBit(i + 32);
    }
    return hash;
}

std::optional<RssInput> RssHashInput(const std::uint8_t* frame, std::size_t length) {
    if (frame == nullptr || length < kEthernetHeader) return std::nullopt;
    std::size_t at = 12;
    std::uint16_t type = Be16(frame + at);
    if ((type == kTpidCustomer || type == kTpidService) && length >= kEthernetHeader + 4) {
        at += 4;
        type = Be16(frame + at);
    }
    at += 2;
    const std::uint8_t* ip = frame + at;
    const std::size_t left = length - at;
    RssInput in;
    std::uint8_t protocol = 0;
    std::size_t transport = 0;
    bool ports = false;
    if (type == kEtherTypeIpv4) {
        if (left < 20 || (ip[0] >> 4) != 4) return std::nullopt;
        const std::size_t header = std::size_t(ip[0] & 0xF) * 4;
        if (header < 20 || header > left) return std::nullopt;
        Append(in, ip + 12, 8);
        protocol = ip[9];
        const bool fragment = (Be16(ip + 6) & 0x3FFF) != 0;
        transport = header;
        ports = !fragment && (protocol == kTcp || protocol == kUdp) && left >= header + 4;
        in.flow = !ports ? RssFlow::Ipv4 : protocol == kTcp ? RssFlow::Ipv4Tcp : RssFlow::Ipv4Udp;
    } else if (type == kEtherTypeIpv6) {
        if (left < 40 || (ip[0] >> 4) != 6) return std::nullopt;
        Append(in, ip + 8, 32);
        protocol = ip[6];
        transport = 40;
        ports = (protocol == kTcp || protocol == kUdp) && left >= 44;
        in.flow = !ports ? RssFlow::Ipv6 : protocol == kTcp ? RssFlow::Ipv6Tcp : RssFlow::Ipv6Udp;
    } else {
        return std::nullopt;
    }
    if (ports) Append(in, ip + transport, 4);
    return in;
}

// ---- the headers of a frame by protocol id

namespace {

namespace pid {
constexpr std::uint8_t kMacOuter = 1;
constexpr std::uint8_t kMacInner = 4;
constexpr std::uint8_t kEtherTypeOuter = 9;
constexpr std::uint8_t kEtherTypeInner = 10;
constexpr std::uint8_t kIpv4Outer = 32;
constexpr std::uint8_t kIpv4Inner = 33;
constexpr std::uint8_t kIpv6Outer = 40;
constexpr std::uint8_t kIpv6Inner = 41;
constexpr std::uint8_t kTcp = 49;
constexpr std::uint8_t kUdp = 53;
constexpr std::uint8_t kGre = 64;
constexpr std::uint8_t kIcmp = 98;
constexpr std::uint8_t kIcmpv6 = 100;
constexpr std::uint8_t kArp = 118;
}  // namespace pid

constexpr std::uint16_t kEtherTypeArp = 0x0806;
constexpr std::uint8_t kIcmp = 1;
constexpr std::uint8_t kGre = 47;
constexpr std::uint8_t kIcmpv6 = 58;
constexpr std::uint16_t kGreTransparentEthernet = 0x6558;
constexpr std::size_t kVxlanHeader = 8;

// Records the headers of the Ethernet frame at `start` (an inner one when
// `inner`); a tunnel of the outer frame is followed once.
void Locate(const std::uint8_t* frame, std::size_t length, std::size_t start, bool inner,
            const std::function<bool(std::uint16_t)>& isTunnelPort, HeaderPositions& h) {
    auto mark = [&](std::uint8_t id, std::size_t at) { h.at[id] = std::int32_t(at); };
    if (length < start + kEthernetHeader) return;
    mark(inner ? pid::kMacInner : pid::kMacOuter, start);
    std::size_t at = start + 12;
    std::uint16_t type = Be16(frame + at);
    if ((type == kTpidCustomer || type == kTpidService) && length >= at + 4 + 2) {
        at += 4;
        type = Be16(frame + at);
    }
    mark(inner ? pid::kEtherTypeInner : pid::kEtherTypeOuter, at);
    at += 2;
    std::uint8_t protocol = 0;
    std::size_t end = 0;
    if (type == kEtherTypeIpv4) {
        if (length < at + 20 || (frame[at] >> 4) != 4) return;
        const std::size_t header = std::size_t(frame[at] & 0xF) * 4;
        end = at + Be16(frame + at + 2);
        if (header < 20 || end > length || end < at + header) return;
        mark(inner ? pid::kIpv4Inner : pid::kIpv4Outer, at);
        if ((Be16(frame + at + 6) & 0x3FFF) != 0) return;  // a fragment: no transport header
        protocol = frame[at + 9];
        at += header;
    } else if (type == kEtherTypeIpv6) {
        if (length < at + 40 || (frame[at] >> 4) != 6) return;
        end = at + 40 + Be16(frame + at + 4);
        if (end > length) return;
        mark(inner ? pid::kIpv6Inner : pid::kIpv6Outer, at);
        protocol = frame[at + 6];
        at += 40;
        // Hop-by-hop options, routing and destination options; a fragment
        // header ends the walk.
        while (protocol == 0 || protocol == 43 || protocol == 60) {
            if (at + 8 > end) return;
            protocol = frame[at];
            at += (std::size_t(frame[at + 1]) + 1) * 8;
        }
        if (protocol == 44 || at > end) return;
    } else {
        if (type == kEtherTypeArp && !inner && length >= at + 28) mark(pid::kArp, at);
        return;
    }
    const std::size_t left = end - at;
    if (protocol == kTcp && left >= 20) {
        mark(pid::kTcp, at);
    } else if (protocol == kUdp && left >= 8) {
        mark(pid::kUdp, at);
        if (!inner && left >= 8 + kVxlanHeader && isTunnelPort && isTunnelPort(Be16(frame + at + 2)))
            Locate(frame, end, at + 8 + kVxlanHeader, true, isTunnelPort, h);
    } else if (protocol == kIcmp && left >= 4 && type == kEtherTypeIpv4) {
        mark(pid::kIcmp, at);
    } else if (protocol == kIcmpv6 && left >= 4 && type == kEtherTypeIpv6) {
        mark(pid::kIcmpv6, at);
    } else if (protocol == kGre && left >= 4) {
        mark(pid::kGre, at);
        const std::uint16_t flags = Be16(frame + at);
        if (inner || (flags & 0x0007) != 0 || Be16(frame + at + 2) != kGreTransparentEthernet) return;
        // Checksum, key and sequence number words, when their flags say so.
        const std::size_t words = ((flags & 0x8000) ? 4 : 0) + ((flags & 0x2000) ? 4 : 0) + ((flags & 0x1000) ? 4 : 0);
        Locate(frame, end, at + 4 + words, true, isTunnelPort, h);
    }
}

}  // namespace

HeaderPositions LocateHeaders(const std::uint8_t* frame, std::size_t length,
                              const std::function<bool(std::uint16_t)>& isTunnelPort) {
    HeaderPositions h;
    if (frame != nullptr) Locate(frame, length, 0, false, isTunnelPort, h);
    return h;
}

std::optional<RssFields> ExtractRssFields(const std::uint8_t* frame, std::size_t length, const HeaderPositions& headers,
                                          const std::vector<ExtractionWord>& words) {
    RssFields fields;
    if (frame == nullptr || words.empty()) return std::nullopt;
    for (const ExtractionWord& w : words) {
        const std::int32_t header = headers.at[w.protocol];
        if (header == HeaderPositions::kAbsent || fields.length + 2 > fields.bytes.size()) return std::nullopt;
        const std::size_t at = std::size_t(header) + w.offset;
        if (at + 2 > length) return std::nullopt;
        fields.bytes[fields.length++] = frame[at];
        fields.bytes[fields.length++] = frame[at + 1];
    }
    return fields;
}

}  // namespace device::lan
