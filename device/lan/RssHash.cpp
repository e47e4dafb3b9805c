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

}  // namespace device::lan
