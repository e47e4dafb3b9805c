/*
 * Lays out one test frame in a zeroed buffer and derives the offload words that describe it.
 * BuildSendFrame computes the offsets first, then writes the inner headers, the payload and the
 * transport checksum field, and last the outer headers of a tunnel. The helpers write at a given
 * offset into space already allocated, so the same IPv4 writer serves the inner and the outer
 * packet. Fields they do not write stay 0, and the checksum sums count on that.
 */
#include "host/SendFrames.h"

#include "device/wire/InternetChecksum.h"

namespace host {

namespace {

// Fixed sizes: the IPv4 and TCP headers built here carry no options.
constexpr std::size_t kMacHeader = 14;
constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kTcpHeader = 20;
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kVxlanHeader = 8;
constexpr std::size_t kNvgreHeader = 8;  // GRE with its key
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kGre = 47;
constexpr std::uint16_t kTransparentEthernet = 0x6558;

// A length field: 0 when the length does not fit (a large send's).
std::uint32_t LengthField(std::size_t length) { return length > 0xFFFF ? 0 : static_cast<std::uint32_t>(length); }

void MacHeader(std::vector<std::uint8_t>& f, std::size_t at, const device::wire::MacAddress& destination,
               const device::wire::MacAddress& source, std::uint16_t etherType) {
    for (std::size_t i = 0; i < 6; ++i) {
        f[at + i] = destination[i];
        f[at + 6 + i] = source[i];
    }
    PutBig16(f, at + 12, etherType);
}

// An IPv4 header of `total` bytes with the protocol; its checksum when asked.
void Ipv4Header(std::vector<std::uint8_t>& f, std::size_t at, std::size_t total, std::uint8_t protocol,
                std::uint16_t id, std::uint8_t lastAddressByte, bool checksum) {
    // Version 4 and a header length of five 32-bit words, 20 bytes.
    f[at] = 0x45;
    PutBig16(f, at + 2, LengthField(total));
    PutBig16(f, at + 4, id);
    PutBig16(f, at + 6, 0x4000);  // don't fragment
    f[at + 8] = 64;
    f[at + 9] = protocol;
    const std::uint8_t addresses[8] = {10, 0, 0, lastAddressByte,
                                       10, 0, 0, static_cast<std::uint8_t>(lastAddressByte + 1)};
    for (std::size_t i = 0; i < 8; ++i) f[at + 12 + i] = addresses[i];
    // Must come last: the sum covers the fields above, with the checksum field itself still 0.
    // Without it the field stays 0 for the adapter to fill.
    if (checksum)
        PutBig16(f, at + 10, static_cast<std::uint16_t>(~device::wire::Fold(device::wire::Sum(&f[at], kIpv4Header))));
}

// The payload length leaves out these 40 bytes, unlike the IPv4 total length, which includes its
// header.
void Ipv6Header(std::vector<std::uint8_t>& f, std::size_t at, std::size_t payload, std::uint8_t next) {
    f[at] = 0x60;
    PutBig16(f, at + 4, LengthField(payload));
    f[at + 6] = next;
    f[at + 7] = 64;
    for (std::size_t i = 0; i < 2; ++i) {
        f[at + 8 + 16 * i] = 0xFD;
        f[at + 8 + 16 * i + 15] = static_cast<std::uint8_t>(1 + i);
    }
}

// The pseudo-header sum of the (inner) packet at `ip`, with the transport
// length or without it.
std::uint32_t PseudoHeader(const std::vector<std::uint8_t>& f, std::size_t ip, bool ipv6, std::uint8_t protocol,
                           std::size_t transportLength, bool withLength) {
    // Source and destination lie side by side, so one sum covers both: 32 bytes from offset 8 in
    // IPv6, 8 bytes from offset 12 in IPv4.
    std::uint32_t sum = ipv6 ? device::wire::Sum(&f[ip + 8], 32) : device::wire::Sum(&f[ip + 12], 8);
    sum += protocol;
    if (withLength) {
        // The length is added as two 16-bit halves, so one above 65535 still counts in full: 70000
        // adds 1 and 4464.
        sum += static_cast<std::uint32_t>(transportLength >> 16);
        sum += static_cast<std::uint32_t>(transportLength & 0xFFFF);
    }
    return sum;
}

}  // namespace

SendFrame BuildSendFrame(const SendFrameSpec& spec) {
    using Offload = SendFrameSpec::Offload;
    SendFrame out;
    const bool tcp = spec.transport == SendFrameSpec::Transport::Tcp;
    const bool tunnel = spec.tunnel != SendFrameSpec::Tunnel::None;
    const bool vxlan = spec.tunnel == SendFrameSpec::Tunnel::Vxlan;
    const std::size_t transportHeader = tcp ? kTcpHeader : kUdpHeader;
    const std::size_t ipHeader = spec.ipv6 ? kIpv6Header : kIpv4Header;
    // With the default 64-byte payload, TCP over IPv4 takes 14 + 20 + 20 + 64 = 118 bytes. VXLAN
    // puts 14 + 20 + 16 = 50 bytes before it, NVGRE 42.
    const std::size_t inner = kMacHeader + ipHeader + transportHeader + spec.payload;
    const std::size_t tunnelHeader = vxlan ? kUdpHeader + kVxlanHeader : kNvgreHeader;
    const std::size_t innerFrame = tunnel ? kMacHeader + kIpv4Header + tunnelHeader : 0;
    std::vector<std::uint8_t>& f = out.frame;
    f.assign(innerFrame + inner, 0);

    // The (inner) frame.
    const std::size_t ip = innerFrame + kMacHeader;
    const std::size_t l4 = ip + ipHeader;
    const std::size_t payload = l4 + transportHeader;
    MacHeader(f, innerFrame, spec.destination, spec.source, spec.ipv6 ? 0x86DD : 0x0800);
    const std::uint8_t protocol = tcp ? kTcp : kUdp;
    const std::size_t transportLength = transportHeader + spec.payload;
    if (spec.ipv6)
        Ipv6Header(f, ip, transportLength, protocol);
    else
        Ipv4Header(f, ip, ipHeader + transportLength, protocol, spec.ipId, 1, spec.offload == Offload::None);
    PutBig16(f, l4, spec.sourcePort);
    PutBig16(f, l4 + 2, spec.destinationPort);
    std::size_t checksumField = 0;
    if (tcp) {
        PutBig32(f, l4 + 4, spec.sequence);
        PutBig32(f, l4 + 8, 1);
        // The header length in 32-bit words goes in the upper four bits: 5 gives 0x50.
        f[l4 + 12] = static_cast<std::uint8_t>((kTcpHeader / 4) << 4);
        f[l4 + 13] = spec.tcpFlags;
        PutBig16(f, l4 + 14, 0xFFFF);
        checksumField = l4 + 16;
    } else {
        PutBig16(f, l4 + 4, LengthField(transportLength));
        checksumField = l4 + 6;
    }
    for (std::size_t i = 0; i < spec.payload; ++i) f[payload + i] = PayloadByte(i);
    const bool large = spec.offload == Offload::LsoV1 || spec.offload == Offload::LsoV2;
    // A large send leaves the length out of the pseudo-header sum, because each segment will have
    // its own. The other offloads, UDP segmentation among them, keep it in.
    const std::uint32_t pseudo = PseudoHeader(f, ip, spec.ipv6, protocol, transportLength, !large);
    if (spec.offload == Offload::None) {
        // Needs the payload and the pseudo-header's addresses in place, and the checksum field
        // still 0.
        std::uint16_t sum =
            static_cast<std::uint16_t>(~device::wire::Fold(device::wire::Sum(&f[l4], transportLength, pseudo)));
        // In UDP a checksum of 0 means none was computed, so a computed 0 is sent as its ones'
        // complement equal, 0xFFFF.
        if (!tcp && sum == 0) sum = 0xFFFF;
        PutBig16(f, checksumField, sum);
    } else {
        // Folded but not inverted: the adapter goes on summing over the segment from this value
        // and inverts the result.
        PutBig16(f, checksumField, device::wire::Fold(pseudo));
    }

    // The tunnel around it: outer IPv4, then UDP and VXLAN or GRE with its key.
    if (tunnel) {
        MacHeader(f, 0, spec.destination, spec.source, 0x0800);
        const std::size_t outerIp = kMacHeader;
        const std::size_t outer = outerIp + kIpv4Header;
        if (vxlan) {
            // The low 14 bits of the inner source port keep the result within 49152 to 65535:
            // 40000 gives 49152 + 7232 = 56384. The outer UDP checksum stays 0, which over IPv4
            // means none.
            PutBig16(f, outer, 49152 + (spec.sourcePort & 0x3FFF));
            PutBig16(f, outer + 2, spec.vxlanPort);
            PutBig16(f, outer + 4, LengthField(f.size() - outer));
            f[outer + kUdpHeader] = 0x08;  // the VNI is valid
            // The 24-bit identifier sits above a reserved byte: 0x123456 is written as 0x12345600.
            // Higher bits of a larger value are lost.
            PutBig32(f, outer + kUdpHeader + 4, spec.virtualNetwork << 8);
        } else {
            PutBig16(f, outer, 0x2000);  // key present
            PutBig16(f, outer + 2, kTransparentEthernet);
            PutBig32(f, outer + 4, spec.virtualNetwork << 8);
        }
        // The changed ID tells the outer header from the inner one: 0x1234 becomes 0x4761. Its
        // checksum covers this header alone, so the packet inside does not affect it.
        Ipv4Header(f, outerIp, f.size() - outerIp, vxlan ? kUdp : kGre, static_cast<std::uint16_t>(spec.ipId ^ 0x5555),
                   101, spec.offload == Offload::None);
    }

    // Set before the early return, so a frame without offloads has its offsets too, with all four
    // words 0.
    out.ipOffset = ip;
    out.transportOffset = l4;
    out.payloadOffset = payload;
    out.transportHeader = transportHeader;
    if (spec.offload == Offload::None) return out;

    // The information words.
    using namespace txinfo;
    std::uint32_t family = spec.ipv6 ? kIsIpv6 : kIsIpv4;
    if (tunnel && spec.ipv6) family |= kIsIpv4;  // an IPv6 packet in an IPv4 tunnel
    switch (spec.offload) {
    case Offload::Checksum:
        // The header offset counts from the start of the whole frame, tunnel included: 34 for
        // plain IPv4, 84 inside VXLAN. Plain TCP over IPv4 gives 0x00220015. IPv6 has no header
        // checksum to ask for.
        out.checksumWord = family | (tcp ? kTcpChecksum : kUdpChecksum) | (spec.ipv6 ? 0 : kIpHeaderChecksum) |
                           static_cast<std::uint32_t>(l4) << kTcpHeaderOffsetShift;
        break;
    case Offload::LsoV1:
    case Offload::LsoV2:
        // In a tunnel (outer IPv4) the word's IP version is the outer
        // packet's; the encapsulation word names the inner one's.
        out.lsoWord = (spec.mss & 0xFFFFF) | static_cast<std::uint32_t>(l4) << kLsoOffsetShift |
                      (spec.offload == Offload::LsoV2 ? kLsoV2 : 0) |
                      (spec.offload == Offload::LsoV2 && spec.ipv6 && !tunnel ? kLsoIpv6 : 0);
        break;
    case Offload::Uso:
        // UDP over IPv6 without a tunnel, at offset 54 with an MSS of 1460, gives 0x836005B4.
        out.usoWord =
            (spec.mss & 0xFFFFF) | static_cast<std::uint32_t>(l4) << kLsoOffsetShift | (spec.ipv6 ? kUsoIpv6 : 0);
        break;
    case Offload::None: break;
    }
    // Each offset here counts from the layer before it, not from the frame's start. IPv4 in VXLAN
    // has 50, 14 and 20, which gives 0x001438C9.
    if (tunnel)
        out.encapsulationWord = kEncapsulated | static_cast<std::uint32_t>(innerFrame) << kInnerFrameShift |
                                static_cast<std::uint32_t>(kMacHeader) << kInnerIpShift |
                                static_cast<std::uint32_t>(ipHeader) << kInnerTransportShift |
                                (spec.ipv6 ? kInnerIpv6 : 0);
    return out;
}

}  // namespace host
