/*
 * Builds a frame from front to back in one zero-filled vector that grows as headers are added, so
 * a field left unwritten is 0. Offsets of later layers follow from the sizes before them. The
 * payload and transport header are written before the transport checksum, because it covers both.
 * Padding comes last, which keeps it out of the IP lengths and the checksums.
 */
#include "device/wire/FrameBuilder.h"

#include <algorithm>

namespace device::wire {

namespace {

void PutBe16(std::vector<std::uint8_t>& f, std::size_t at, std::uint16_t v) {
    f[at] = std::uint8_t(v >> 8);
    f[at + 1] = std::uint8_t(v);
}

// Adds big-endian 16-bit words without folding the carries. An odd last byte counts as the high
// half of a word: 01 02 03 gives 0x0102 + 0x0300 = 0x0402.
std::uint32_t Sum(const std::uint8_t* p, std::size_t length, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += std::uint32_t((p[i] << 8) | p[i + 1]);
    if (length % 2 != 0) sum += std::uint32_t(p[length - 1]) << 8;
    return sum;
}

// Folds and also complements, unlike the Fold in InternetChecksum.h: 0x1FFFE folds to 0xFFFF and
// returns 0. Including that header here would make the calls in BuildFrame ambiguous.
std::uint16_t Fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return std::uint16_t(~sum);
}

std::uint8_t ProtocolOf(FrameSpec::Transport t, bool ipv6) {
    switch (t) {
    case FrameSpec::Transport::Udp: return 17;
    case FrameSpec::Transport::Tcp: return 6;
    case FrameSpec::Transport::Icmp: return ipv6 ? 58 : 1;
    case FrameSpec::Transport::None: break;
    }
    return 59;  // no next header
}

std::size_t TransportHeader(FrameSpec::Transport t) {
    switch (t) {
    case FrameSpec::Transport::Udp: return 8;
    case FrameSpec::Transport::Tcp: return 20;
    case FrameSpec::Transport::Icmp: return 8;
    case FrameSpec::Transport::None: break;
    }
    return 0;
}

}  // namespace

std::vector<std::uint8_t> BuildFrame(const FrameSpec& spec) {
    std::vector<std::uint8_t> f(12);
    std::copy(spec.destination.begin(), spec.destination.end(), f.begin());
    std::copy(spec.source.begin(), spec.source.end(), f.begin() + 6);
    if (spec.tag) {
        f.resize(16);
        PutBe16(f, 12, 0x8100);
        PutBe16(f, 14, *spec.tag);
    }
    // The EtherType sits at 12, or at 16 when a tag was put between it and the source address.
    const std::size_t typeAt = f.size();
    f.resize(typeAt + 2);
    PutBe16(f, typeAt, spec.etherType);
    const std::size_t ip = f.size();
    const bool ipv4 = spec.etherType == 0x0800, ipv6 = spec.etherType == 0x86DD;
    if (!ipv4 && !ipv6) {
        f.resize(ip + spec.payload);
    } else {
        // With the defaults this is 8 + 18 = 26, and 14 + 20 + 26 makes a frame of exactly 60
        // bytes.
        const std::size_t l4Size = TransportHeader(spec.transport) + spec.payload;
        const std::uint8_t protocol = ProtocolOf(spec.transport, ipv6);
        // The hop-by-hop request has no effect on an IPv4 frame.
        const std::size_t extension = ipv6 && spec.ipv6HopByHop ? 8 : 0;
        const std::size_t ipHeader = ipv4 ? 20 : 40 + extension;
        f.resize(ip + ipHeader + l4Size);
        std::uint32_t pseudo = 0;
        if (ipv4) {
            f[ip] = 0x45;
            PutBe16(f, ip + 2, std::uint16_t(20 + l4Size));
            PutBe16(f, ip + 4, 0x1234);
            f[ip + 8] = 64;
            f[ip + 9] = protocol;
            const std::uint8_t addresses[8] = {192, 168, 1, 2, 192, 168, 1, 1};
            std::copy(addresses, addresses + 8, f.begin() + std::ptrdiff_t(ip + 12));
            // The checksum field is still 0 while the header is summed, as the algorithm requires,
            // so all other header fields must be set before this line.
            PutBe16(f, ip + 10, std::uint16_t(Fold(Sum(&f[ip], 20)) + (spec.badIpChecksum ? 1 : 0)));
            // Source and destination addresses are the first part of the pseudo-header; protocol
            // and length join it at the transport checksum.
            pseudo = Sum(&f[ip + 12], 8);
        } else {
            f[ip] = 0x60;
            // The IPv6 payload length leaves out the fixed 40-byte header but counts the
            // extension.
            PutBe16(f, ip + 4, std::uint16_t(extension + l4Size));
            // Next header 0 announces the hop-by-hop header, whose own first byte then names the
            // transport.
            f[ip + 6] = extension ? 0 : protocol;
            f[ip + 7] = 64;
            for (std::size_t i = 0; i < 16; ++i) {
                f[ip + 8 + i] = std::uint8_t(i == 0 ? 0xFD : i == 15 ? 2 : 0);
                f[ip + 24 + i] = std::uint8_t(i == 0 ? 0xFD : i == 15 ? 1 : 0);
            }
            if (extension) {
                f[ip + 40] = protocol;  // its options: PadN fills the rest
                // PadN takes type, length and 4 zero bytes, filling the 8-byte extension after its
                // first two bytes. The extension's length byte stays 0, which means 8 bytes.
                f[ip + 42] = 1;
                f[ip + 43] = 4;
            }
            pseudo = Sum(&f[ip + 8], 32);
        }
        const std::size_t l4 = ip + ipHeader;
        for (std::size_t i = 0; i < spec.payload; ++i) f[l4 + TransportHeader(spec.transport) + i] = std::uint8_t(i);
        // 0 means no checksum to write; a real position lies beyond the Ethernet and IP headers.
        std::size_t checksumAt = 0;
        switch (spec.transport) {
        case FrameSpec::Transport::Udp:
            PutBe16(f, l4, 40000);
            PutBe16(f, l4 + 2, 9);  // discard
            PutBe16(f, l4 + 4, std::uint16_t(l4Size));
            checksumAt = l4 + 6;
            break;
        case FrameSpec::Transport::Tcp:
            PutBe16(f, l4, 40000);
            PutBe16(f, l4 + 2, 80);
            f[l4 + 4] = std::uint8_t(spec.tcpSequence >> 24);
            f[l4 + 5] = std::uint8_t(spec.tcpSequence >> 16);
            f[l4 + 6] = std::uint8_t(spec.tcpSequence >> 8);
            f[l4 + 7] = std::uint8_t(spec.tcpSequence);
            // Data offset 5, in 32-bit words, matches the 20 bytes TransportHeader reserves.
            f[l4 + 12] = 0x50;
            f[l4 + 13] = spec.tcpFlags;
            PutBe16(f, l4 + 14, 0xFFFF);
            checksumAt = l4 + 16;
            break;
        case FrameSpec::Transport::Icmp:
            f[l4] = ipv6 ? 128 : 8;  // echo request
            checksumAt = l4 + 2;
            break;
        case FrameSpec::Transport::None: break;
        }
        if (checksumAt != 0) {
            // ICMP over IPv4 sums its message alone, whereas ICMPv6 includes the pseudo-header as
            // UDP and TCP do.
            const bool pseudoHeader = spec.transport != FrameSpec::Transport::Icmp || ipv6;
            const std::uint32_t start = pseudoHeader ? pseudo + protocol + std::uint32_t(l4Size) : 0;
            std::uint16_t sum = Fold(Sum(&f[l4], l4Size, start));
            // A UDP checksum of 0 means none was computed, so a computed 0 is sent as its
            // ones'-complement equal 0xFFFF.
            if (spec.transport == FrameSpec::Transport::Udp && sum == 0) sum = 0xFFFF;
            // The spoiling applies to ICMP too.
            PutBe16(f, checksumAt, std::uint16_t(sum + (spec.badTransportChecksum ? 1 : 0)));
        }
    }
    if (f.size() < 60) f.resize(60);
    return f;
}

}  // namespace device::wire
