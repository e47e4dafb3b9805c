// The 4 KB configuration space of one PCI function: the bytes, which bits a
// write may change, which bits a write of 1 clears, and per-dword hooks
// through which the function gives registers their behaviour (a filter that
// may refuse part of a write, and an action once the write has landed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

#include "device/pci/ConfigLayout.h"

namespace device::pci {

class ConfigSpace {
public:
    // Filter(old, proposed) -> the dword to store. `proposed` already has the
    // read-only bits kept and the write-1-to-clear bits applied.
    using Filter = std::function<std::uint32_t(std::uint32_t oldValue, std::uint32_t proposed)>;
    // After(old, now): runs once the whole write is stored.
    using After = std::function<void(std::uint32_t oldValue, std::uint32_t newValue)>;

    ConfigSpace();

    // Model side: sets the value and the behaviour of `width` (1, 2 or 4)
    // bytes at `offset`. Bits outside `writable` and `w1c` are read-only.
    void Define(std::uint16_t offset, unsigned width, std::uint32_t value, std::uint32_t writable = 0,
                std::uint32_t w1c = 0);
    // Changes the writable bits alone (the value keeps only what stays valid:
    // the bits that are not writable keep their value).
    void SetWritable(std::uint16_t offset, unsigned width, std::uint32_t writable);
    void OnWrite(std::uint16_t dwordOffset, Filter filter, After after = {});

    // Raw model-side access, without masks or hooks.
    std::uint32_t Get(std::uint16_t offset, unsigned width) const;
    void Set(std::uint16_t offset, unsigned width, std::uint32_t value);
    std::uint8_t Get8(std::uint16_t o) const { return static_cast<std::uint8_t>(Get(o, 1)); }
    std::uint16_t Get16(std::uint16_t o) const { return static_cast<std::uint16_t>(Get(o, 2)); }
    std::uint32_t Get32(std::uint16_t o) const { return Get(o, 4); }

    // Bus side. Both clip to the end of the space and return the number of
    // bytes transferred (0 when offset lies beyond it).
    std::size_t Read(std::uint32_t offset, void* buffer, std::size_t length) const;
    std::size_t Write(std::uint32_t offset, const void* buffer, std::size_t length);

private:
    struct Hooks {
        Filter filter;
        After after;
    };
    std::uint8_t m_bytes[kConfigSpaceSize];
    std::uint8_t m_writable[kConfigSpaceSize];
    std::uint8_t m_w1c[kConfigSpaceSize];
    std::map<std::uint16_t, Hooks> m_hooks;
};

}  // namespace device::pci
