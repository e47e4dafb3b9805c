#include "device/pci/ConfigSpace.h"

#include <cstring>
#include <stdexcept>
#include <vector>

namespace device::pci {

namespace {

void CheckRange(std::uint16_t offset, unsigned width) {
    if ((width != 1 && width != 2 && width != 4) || offset % width != 0 || offset + width > kConfigSpaceSize)
        throw std::out_of_range("configuration field outside the space or misaligned");
}

std::uint32_t Pack(const std::uint8_t* p, unsigned width) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= std::uint32_t(p[i]) << (8 * i);
    return v;
}

void Unpack(std::uint8_t* p, unsigned width, std::uint32_t v) {
    for (unsigned i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

ConfigSpace::ConfigSpace() {
    std::memset(m_bytes, 0, sizeof m_bytes);
    std::memset(m_writable, 0, sizeof m_writable);
    std::memset(m_w1c, 0, sizeof m_w1c);
}

void ConfigSpace::Define(std::uint16_t offset, unsigned width, std::uint32_t value, std::uint32_t writable,
                         std::uint32_t w1c) {
    CheckRange(offset, width);
    Unpack(m_bytes + offset, width, value);
    Unpack(m_writable + offset, width, writable);
    Unpack(m_w1c + offset, width, w1c);
}

void ConfigSpace::SetWritable(std::uint16_t offset, unsigned width, std::uint32_t writable) {
    CheckRange(offset, width);
    std::uint32_t old = Pack(m_writable + offset, width);
    std::uint32_t value = Pack(m_bytes + offset, width);
    // Bits that stop being writable read as zero, as address bits below a
    // BAR's size do.
    value &= ~(old & ~writable);
    Unpack(m_writable + offset, width, writable);
    Unpack(m_bytes + offset, width, value);
}

void ConfigSpace::OnWrite(std::uint16_t dwordOffset, Filter filter, After after) {
    CheckRange(dwordOffset, 4);
    m_hooks[dwordOffset] = Hooks{std::move(filter), std::move(after)};
}

std::uint32_t ConfigSpace::Get(std::uint16_t offset, unsigned width) const {
    CheckRange(offset, width);
    return Pack(m_bytes + offset, width);
}

void ConfigSpace::Set(std::uint16_t offset, unsigned width, std::uint32_t value) {
    CheckRange(offset, width);
    Unpack(m_bytes + offset, width, value);
}

std::size_t ConfigSpace::Read(std::uint32_t offset, void* buffer, std::size_t length) const {
    if (offset >= kConfigSpaceSize) return 0;
    std::size_t n = length < kConfigSpaceSize - offset ? length : kConfigSpaceSize - offset;
    std::memcpy(buffer, m_bytes + offset, n);
    return n;
}

std::size_t ConfigSpace::Write(std::uint32_t offset, const void* buffer, std::size_t length) {
    if (offset >= kConfigSpaceSize) return 0;
    std::size_t n = length < kConfigSpaceSize - offset ? length : kConfigSpaceSize - offset;
    const auto* in = static_cast<const std::uint8_t*>(buffer);

    // Dword by dword: merge the written bytes, give the filter its say, store.
    struct Landed {
        std::uint16_t dword;
        std::uint32_t oldValue;
        std::uint32_t newValue;
    };
    std::vector<Landed> landed;
    std::uint32_t first = offset & ~3u;
    std::uint32_t end = static_cast<std::uint32_t>(offset + n);
    for (std::uint32_t d = first; d < end; d += 4) {
        std::uint32_t oldValue = Pack(m_bytes + d, 4);
        std::uint32_t proposed = oldValue;
        for (unsigned i = 0; i < 4; ++i) {
            std::uint32_t at = d + i;
            if (at < offset || at >= end) continue;
            std::uint8_t data = in[at - offset];
            std::uint8_t keep = static_cast<std::uint8_t>(m_bytes[at] & ~m_writable[at]);
            std::uint8_t b = static_cast<std::uint8_t>(keep | (data & m_writable[at]));
            b = static_cast<std::uint8_t>(b & ~(data & m_w1c[at]));
            proposed = (proposed & ~(0xFFu << (8 * i))) | (std::uint32_t(b) << (8 * i));
        }
        auto hook = m_hooks.find(static_cast<std::uint16_t>(d));
        if (hook != m_hooks.end() && hook->second.filter) proposed = hook->second.filter(oldValue, proposed);
        Unpack(m_bytes + d, 4, proposed);
        landed.push_back({static_cast<std::uint16_t>(d), oldValue, proposed});
    }
    for (const Landed& l : landed) {
        auto hook = m_hooks.find(l.dword);
        if (hook != m_hooks.end() && hook->second.after) hook->second.after(l.oldValue, l.newValue);
    }
    return n;
}

}  // namespace device::pci
