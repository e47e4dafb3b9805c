// Frames a test endpoint puts on a wire: Ethernet II with an optional
// 802.1Q tag, over IPv4 or IPv6 with TCP or UDP (checksums as a sender
// computes them, or made wrong on purpose), or a bare EtherType payload.
//
//   host::FrameSpec spec;
//   spec.destination = mac; spec.protocol = host::FrameSpec::Protocol::Udp;
//   spec.vlanId = 291; spec.priority = 3; spec.payloadBytes = 100;
//   std::vector<std::uint8_t> frame = host::BuildFrame(spec);
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace host {

using MacAddress = std::array<std::uint8_t, 6>;

struct FrameSpec {
    enum class Network : std::uint8_t { None, Ipv4, Ipv6 };
    enum class Protocol : std::uint8_t { None, Tcp, Udp };

    MacAddress destination{};
    MacAddress source{0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};
    // An 802.1Q tag when vlanId or priority is nonzero.
    std::uint16_t vlanId = 0;
    std::uint8_t priority = 0;
    Network network = Network::Ipv4;
    Protocol protocol = Protocol::Tcp;
    std::uint16_t etherType = 0x88B5;  // with Network::None
    std::uint32_t sourceIpv4 = 0xC0A80001;       // 192.168.0.1
    std::uint32_t destinationIpv4 = 0xC0A80002;  // 192.168.0.2
    std::uint16_t sourcePort = 40000;
    std::uint16_t destinationPort = 5001;
    // Bytes after the TCP or UDP header (after the IP header without a
    // protocol, after the Ethernet header without a network).
    std::uint32_t payloadBytes = 64;
    // The IPv4 header checksum, or the TCP or UDP checksum, made wrong.
    bool badIpChecksum = false;
    bool badL4Checksum = false;
};

std::vector<std::uint8_t> BuildFrame(const FrameSpec& spec);

// The ones' complement sum of bytes folded to 16 bits, not inverted.
std::uint32_t OnesComplementSum(const std::uint8_t* data, std::size_t length, std::uint32_t sum = 0);

// "02:4b:56:00:10:00".
std::string FormatMac(const MacAddress& mac);

}  // namespace host
