// Splits a bus access of 1, 2, 4 or 8 bytes into accesses of the 32-bit
// registers it covers: an 8-byte access is the low dword then the high one,
// a 1- or 2-byte access reads the whole dword and writes it with a byte mask.
// An access that is misaligned or of another size is refused (false).
#pragma once

#include <cstdint>

namespace device::registers {

// All ones in an access of `size` bytes (what a read of a missing device returns).
constexpr std::uint64_t AllOnes(unsigned size) { return size >= 8 ? ~0ull : (1ull << (8 * size)) - 1; }

// Read(dwordOffset) -> value; Write(dwordOffset, value, byteMask) where
// byteMask has 0xFF in every byte lane the access writes.
template <class ReadFn>
bool ReadBySize(std::uint64_t offset, unsigned size, std::uint64_t& value, ReadFn&& read) {
    if (size == 8) {
        if (offset % 4 != 0) return false;
        std::uint64_t lo = read(offset);
        std::uint64_t hi = read(offset + 4);
        value = lo | (hi << 32);
        return true;
    }
    if ((size != 1 && size != 2 && size != 4) || offset % size != 0) return false;
    unsigned shift = 8 * static_cast<unsigned>(offset % 4);
    std::uint32_t dword = read(offset & ~std::uint64_t(3));
    std::uint64_t mask = size == 4 ? 0xFFFFFFFFull : ((1ull << (8 * size)) - 1);
    value = (dword >> shift) & mask;
    return true;
}

template <class WriteFn>
bool WriteBySize(std::uint64_t offset, unsigned size, std::uint64_t value, WriteFn&& write) {
    if (size == 8) {
        if (offset % 4 != 0) return false;
        write(offset, static_cast<std::uint32_t>(value), 0xFFFFFFFFu);
        write(offset + 4, static_cast<std::uint32_t>(value >> 32), 0xFFFFFFFFu);
        return true;
    }
    if ((size != 1 && size != 2 && size != 4) || offset % size != 0) return false;
    unsigned shift = 8 * static_cast<unsigned>(offset % 4);
    std::uint32_t lanes = size == 4 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(((1ull << (8 * size)) - 1) << shift);
    write(offset & ~std::uint64_t(3), static_cast<std::uint32_t>(value << shift) & lanes, lanes);
    return true;
}

}  // namespace device::registers
