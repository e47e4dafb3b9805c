/*
 * Builds a complete Ethernet frame front to back in one growing byte vector. Length fields are
 * worked out before they are written, while checksum fields go in as zero and are overwritten once
 * the bytes they cover exist. The IP step leaves behind a partial sum of the addresses, which the
 * TCP or UDP step continues over protocol, length and segment. Multi-byte fields are written high
 * byte first, as networks expect.
 */
#include "host/TestFrames.h"

#include <cstdio>

namespace host {

namespace {

void Put16(std::vector<std::uint8_t>& f, std::uint16_t v) {
    f.push_back(static_cast<std::uint8_t>(v >> 8));
    f.push_back(static_cast<std::uint8_t>(v));
}

void Put32(std::vector<std::uint8_t>& f, std::uint32_t v) {
    Put16(f, static_cast<std::uint16_t>(v >> 16));
    Put16(f, static_cast<std::uint16_t>(v));
}

// Overwrites two bytes already in the frame; at + 1 must lie inside it.
void Store16(std::vector<std::uint8_t>& f, std::size_t at, std::uint16_t v) {
    f[at] = static_cast<std::uint8_t>(v >> 8);
    f[at + 1] = static_cast<std::uint8_t>(v);
}

// Folds the carries back in, then inverts: 0x1FFFE folds to 0xFFFF and gives 0.
std::uint16_t Finish(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

}  // namespace

// An odd last byte counts as the high half of a word padded with zero. A sum can be carried from
// one call to the next only if the earlier piece had an even length. Folding waits until after the
// loop, so from zero the 32-bit sum has room for 65,537 words of 0xFFFF.
std::uint32_t OnesComplementSum(const std::uint8_t* data, std::size_t length, std::uint32_t sum) {
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += (std::uint32_t(data[i]) << 8) | data[i + 1];
    if (length & 1) sum += std::uint32_t(data[length - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

std::vector<std::uint8_t> BuildFrame(const FrameSpec& spec) {
    std::vector<std::uint8_t> f;
    f.insert(f.end(), spec.destination.begin(), spec.destination.end());
    f.insert(f.end(), spec.source.begin(), spec.source.end());
    if (spec.vlanId != 0 || spec.priority != 0) {
        Put16(f, 0x8100);
        // Priority 3 with VLAN 291 (0x123) gives 0x6000 | 0x0123 = 0x6123.
        Put16(f, static_cast<std::uint16_t>((spec.priority & 7) << 13 | (spec.vlanId & 0xFFF)));
    }
    const bool tcp = spec.protocol == FrameSpec::Protocol::Tcp;
    const bool udp = spec.protocol == FrameSpec::Protocol::Udp;
    const std::uint32_t l4Header = tcp ? 20 : udp ? 8 : 0;
    // 59 is IPv6's "no next header", used here when neither TCP nor UDP follows.
    const std::uint8_t protocolNumber = tcp ? 6 : udp ? 17 : 59;
    std::size_t ipStart = 0;
    std::uint32_t pseudo = 0;
    switch (spec.network) {
    case FrameSpec::Network::None:
        Put16(f, spec.etherType);
        for (std::uint32_t i = 0; i < spec.payloadBytes; ++i) f.push_back(static_cast<std::uint8_t>(i));
        return f;
    case FrameSpec::Network::Ipv4: {
        Put16(f, 0x0800);
        ipStart = f.size();
        const std::uint32_t total = 20 + l4Header + spec.payloadBytes;
        f.push_back(0x45);
        f.push_back(0);
        Put16(f, static_cast<std::uint16_t>(total));
        Put16(f, 0x1234);  // identification
        Put16(f, 0x4000);  // don't fragment
        f.push_back(64);
        f.push_back(protocolNumber);
        Put16(f, 0);  // checksum below
        Put32(f, spec.sourceIpv4);
        Put32(f, spec.destinationIpv4);
        // Relies on the checksum field still being zero. With the defaults the header words add up
        // to 0x25909, which folds to 0x590B and inverts to 0xA6F4.
        std::uint16_t check = Finish(OnesComplementSum(&f[ipStart], 20));
        if (spec.badIpChecksum) check = static_cast<std::uint16_t>(check ^ 0x5A5A);
        Store16(f, ipStart + 10, check);
        // Only the two addresses of the pseudo header; protocol and length are added once the
        // segment is complete.
        pseudo = OnesComplementSum(&f[ipStart + 12], 8);
        break;
    }
    case FrameSpec::Network::Ipv6: {
        Put16(f, 0x86DD);
        ipStart = f.size();
        Put32(f, 0x60000000);
        // Unlike the IPv4 total, this length leaves out the IP header itself.
        Put16(f, static_cast<std::uint16_t>(l4Header + spec.payloadBytes));
        f.push_back(protocolNumber);
        f.push_back(64);
        for (int side = 0; side < 2; ++side) {
            Put32(f, 0xFD000000);
            Put32(f, 0);
            Put32(f, 0);
            Put32(f, side == 0 ? spec.sourceIpv4 : spec.destinationIpv4);
        }
        pseudo = OnesComplementSum(&f[ipStart + 8], 32);
        break;
    }
    }
    const std::size_t l4Start = f.size();
    if (tcp) {
        Put16(f, spec.sourcePort);
        Put16(f, spec.destinationPort);
        Put32(f, 1);       // sequence
        Put32(f, 0);       // acknowledgement
        Put16(f, 0x5018);  // data offset 5, PSH ACK
        Put16(f, 0xFFFF);  // window
        Put16(f, 0);       // checksum below
        Put16(f, 0);
    } else if (udp) {
        Put16(f, spec.sourcePort);
        Put16(f, spec.destinationPort);
        Put16(f, static_cast<std::uint16_t>(8 + spec.payloadBytes));
        Put16(f, 0);
    }
    for (std::uint32_t i = 0; i < spec.payloadBytes; ++i) f.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    if (tcp || udp) {
        const std::uint32_t l4Length = static_cast<std::uint32_t>(f.size() - l4Start);
        std::uint32_t sum = pseudo + protocolNumber + (l4Length >> 16) + (l4Length & 0xFFFF);
        sum = OnesComplementSum(&f[l4Start], l4Length, sum);
        std::uint16_t check = Finish(sum);
        // Zero in a UDP checksum means that none was computed, so a computed zero is sent as
        // 0xFFFF, its equal in ones' complement.
        if (udp && check == 0) check = 0xFFFF;
        if (spec.badL4Checksum) check = static_cast<std::uint16_t>(check ^ 0x0F0F);
        Store16(f, l4Start + (tcp ? 16 : 6), check);
    }
    return f;
}

std::string FormatMac(const MacAddress& mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

}  // namespace host
