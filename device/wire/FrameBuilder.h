// Frames as a link partner or a test puts them on the wire: Ethernet with an
// optional 802.1Q tag, carrying IPv4 or IPv6 with UDP, TCP or ICMP (correct
// checksums unless asked to spoil them), or any other EtherType with a
// payload of zeros. Frames shorter than 60 bytes are padded to 60.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace device::wire {

using MacAddress = std::array<std::uint8_t, 6>;

struct FrameSpec {
    enum class Transport : std::uint8_t { None, Udp, Tcp, Icmp };

    MacAddress destination{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    MacAddress source{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    std::optional<std::uint16_t> tag;  // the TCI of an 802.1Q tag
    std::uint16_t etherType = 0x0800;  // 0x0800 IPv4, 0x86DD IPv6, else raw
    Transport transport = Transport::Udp;
    std::size_t payload = 18;           // bytes after the transport header
    bool badIpChecksum = false;         // IPv4 header checksum off by one
    bool badTransportChecksum = false;  // TCP/UDP checksum off by one
    bool ipv6HopByHop = false;          // an IPv6 hop-by-hop options header first
    std::uint32_t tcpSequence = 0;      // TCP: the sequence number
    std::uint8_t tcpFlags = 0x18;       // TCP: the flags (PSH ACK)
};

std::vector<std::uint8_t> BuildFrame(const FrameSpec& spec);

inline constexpr MacAddress kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

}  // namespace device::wire
