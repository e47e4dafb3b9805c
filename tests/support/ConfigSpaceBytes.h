// A function's configuration space as the bus shows it, held in 256 bytes
// of its own: reads and writes reach those bytes and stop at their end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ndis/PnpDevices.h"

class ConfigSpaceBytes : public sim::BusConfigAccess {
public:
    std::size_t ReadConfig(std::uint32_t offset, void* buffer, std::size_t length) override
    {
        const std::size_t n = Within(offset, length);
        if (n != 0) std::memcpy(buffer, bytes + offset, n);
        return n;
    }
    std::size_t WriteConfig(std::uint32_t offset, const void* buffer, std::size_t length) override
    {
        const std::size_t n = Within(offset, length);
        if (n != 0) std::memcpy(bytes + offset, buffer, n);
        return n;
    }
    void Put16(std::uint32_t offset, std::uint16_t v)
    {
        bytes[offset] = static_cast<std::uint8_t>(v);
        bytes[offset + 1] = static_cast<std::uint8_t>(v >> 8);
    }

    std::uint8_t bytes[256] = {};

protected:
    // How many of `length` bytes from `offset` lie within the space.
    std::size_t Within(std::uint32_t offset, std::size_t length) const
    {
        return offset < sizeof bytes ? std::min<std::size_t>(length, sizeof bytes - offset) : 0;
    }
};
