// The ones'-complement sums of IP, TCP and UDP headers as the device's
// checksum units compute and check them; bytes in network order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/wire/Ethernet.h"

namespace device::wire {

// The ones'-complement sum of `length` bytes added to `sum` (not folded).
inline std::uint32_t Sum(const std::uint8_t* p, std::size_t length, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += Be16(p + i);
    if (length % 2 != 0) sum += std::uint32_t(p[length - 1]) << 8;
    return sum;
}
inline std::uint16_t Fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return std::uint16_t(sum);
}
inline bool SumsToOnes(std::uint32_t sum) { return Fold(sum) == 0xFFFF; }
// The checksum field's value for data whose sum (the field counted as 0) is `sum`.
inline std::uint16_t Checksum(std::uint32_t sum) { return std::uint16_t(~Fold(sum)); }
inline void PutBe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}

}  // namespace device::wire
