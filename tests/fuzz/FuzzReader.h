// A fuzz script read field by field; past its end every field reads as zero
// and a byte run is cut to what is left.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzzsupport {

struct ScriptReader {
    const std::uint8_t* p;
    std::size_t left;
    bool More() const { return left != 0; }
    std::uint8_t U8()
    {
        if (left == 0) {
            return 0;
        }
        --left;
        return *p++;
    }
    std::uint16_t U16()
    {
        const std::uint16_t lo = U8();
        return static_cast<std::uint16_t>(lo | (U8() << 8));
    }
    std::uint32_t U32()
    {
        const std::uint32_t lo = U16();
        return lo | (std::uint32_t(U16()) << 16);
    }
    std::vector<std::uint8_t> Bytes(std::size_t n)
    {
        n = std::min(n, left);
        std::vector<std::uint8_t> out(p, p + n);
        p += n;
        left -= n;
        return out;
    }
    // A request buffer of `length` bytes: what the input still holds of it,
    // the rest zero.
    std::vector<std::uint8_t> Padded(std::size_t length)
    {
        std::vector<std::uint8_t> out = Bytes(length);
        out.resize(length, 0);
        return out;
    }
};

}  // namespace fuzzsupport
