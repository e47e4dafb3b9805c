// The receive hash of the controller: the standard Toeplitz hash of the
// platform's RSS definition over the fields of one flow type, with the key
// the driver programmed (0x0B02).
//
// The fields, in network byte order: IPv4 or IPv6 source and destination
// addresses, then for TCP and UDP (an IPv4 frame that is no fragment, an
// IPv6 frame whose next header is the transport) the source and destination
// ports. Frames of other kinds (not IP, an IP header the engine cannot read)
// get no hash. One 802.1Q or 802.1ad tag is skipped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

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

}  // namespace device::lan
