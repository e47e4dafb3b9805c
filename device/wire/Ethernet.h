// The Ethernet fields the device model reads from frames: header sizes, tag
// protocol ids and the EtherTypes it knows; frames carry them in network
// order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace device::wire {

constexpr std::size_t kUntaggedHeader = 14;
constexpr std::size_t kTagSize = 4;
constexpr std::size_t kTaggedHeader = kUntaggedHeader + kTagSize;
constexpr std::uint16_t kTpidCustomer = 0x8100;
constexpr std::uint16_t kTpidService = 0x88A8;
constexpr std::uint16_t kVlanIdMask = 0x0FFF;
constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr std::uint16_t kEtherTypeLldp = 0x88CC;
constexpr std::uint16_t kEtherTypeMacControl = 0x8808;

inline std::uint16_t Be16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }

}  // namespace device::wire
