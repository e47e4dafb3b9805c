// Little-endian fields of the firmware's buffers (answers, events, package
// buffers).
#pragma once

#include <cstdint>

namespace device::fw {

// Assembled byte by byte, so p needs no alignment and the host's byte order does not matter; two
// readable bytes are required. Bytes 34 12 give 0x1234.
inline std::uint16_t Le16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
inline std::uint32_t Le32(const std::uint8_t* p) {
    // Widening before the shift keeps a top byte of 0x80 or more out of a signed int's sign bit.
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}
inline std::uint64_t Le64(const std::uint8_t* p) { return Le32(p) | (std::uint64_t(Le32(p + 4)) << 32); }
inline void PutLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
inline void PutLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline void PutLe64(std::uint8_t* p, std::uint64_t v) {
    PutLe32(p, std::uint32_t(v));
    PutLe32(p + 4, std::uint32_t(v >> 32));
}

}  // namespace device::fw
