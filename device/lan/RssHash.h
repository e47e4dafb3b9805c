// The receive hash of the controller: the standard Toeplitz hash of the
// platform's RSS definition, with the key the driver programmed (0x0B02),
// over the fields the RSS block's extraction sequence selects for the
// frame (ExtractRssFields; the sequence comes from the pipeline tables,
// fw::RssExtractionWords).
//
// RssHashInput gives the standard field set of a flow type, in network byte
// order: IPv4 or IPv6 source and destination addresses, then for TCP and UDP
// (an IPv4 frame that is no fragment, an IPv6 frame whose next header is the
// transport) the source and destination ports; frames of other kinds (not
// IP, an IP header the engine cannot read) have none. One 802.1Q or 802.1ad
// tag is skipped. What the driver asks the device to hash is checked
// against it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace device::lan {

enum class RssFlow : std::uint8_t { Ipv4, Ipv4Tcp, Ipv4Udp, Ipv6, Ipv6Tcp, Ipv6Udp };

struct RssInput {
    RssFlow flow = RssFlow::Ipv4;
    std::array<std::uint8_t, 36> bytes{};
    std::size_t length = 0;
};

// The hash of `length` bytes with a key of `keyLength` bytes (at least 4 more
// than the input bytes; missing key bits count as zero).
std::uint32_t ToeplitzHash(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* data,
                           std::size_t length);
// The fields a frame is hashed over; none for a frame without them.
std::optional<RssInput> RssHashInput(const std::uint8_t* frame, std::size_t length);

// ---- the fields the RSS block's extraction sequences select
// Where the headers the parser knows start in a frame, by the protocol id an
// extraction word names: 1 and 4 the outer and inner Ethernet header, 9 and
// 10 the outer and inner EtherType, 32 and 33 the outer and inner IPv4
// header, 40 and 41 the outer and inner IPv6 header, 49 TCP, 53 UDP, 98
// ICMP, 100 ICMPv6 (each the innermost one), 64 GRE, 118 ARP. An inner
// frame is one a VXLAN port (the tunnel table) or NVGRE carries.
struct HeaderPositions {
    static constexpr std::int32_t kAbsent = -1;
    std::array<std::int32_t, 256> at;
    HeaderPositions() { at.fill(kAbsent); }
};
HeaderPositions LocateHeaders(const std::uint8_t* frame, std::size_t length,
                              const std::function<bool(std::uint16_t)>& isTunnelPort);

// One word of an extraction sequence: two bytes at `offset` from the start
// of the header of `protocol`.
struct ExtractionWord {
    std::uint8_t protocol = 0;
    std::uint16_t offset = 0;
};

// The bytes the words select, in the order given; none when a word's header
// is not in the frame or its bytes run past the frame's end.
struct RssFields {
    std::array<std::uint8_t, 96> bytes{};
    std::size_t length = 0;
};
std::optional<RssFields> ExtractRssFields(const std::uint8_t* frame, std::size_t length, const HeaderPositions& headers,
                                          const std::vector<ExtractionWord>& words);

}  // namespace device::lan
