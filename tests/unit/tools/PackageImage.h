// Package images for tests: the built-in package, small packages built from
// buffers of sections, and the offsets of their parts for patching.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qel_builtin_pkg.h"

namespace pkgtest {

using Bytes = std::vector<std::uint8_t>;

inline void Put16(Bytes& b, std::size_t at, std::uint16_t v)
{
    b.at(at) = std::uint8_t(v);
    b.at(at + 1) = std::uint8_t(v >> 8);
}
inline void Put32(Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) b.at(at + i) = std::uint8_t(v >> (8 * i));
}
inline std::uint16_t Get16(const Bytes& b, std::size_t at) { return std::uint16_t(b.at(at) | (b.at(at + 1) << 8)); }
inline std::uint32_t Get32(const Bytes& b, std::size_t at)
{
    return std::uint32_t(b.at(at)) | (std::uint32_t(b.at(at + 1)) << 8) | (std::uint32_t(b.at(at + 2)) << 16) |
           (std::uint32_t(b.at(at + 3)) << 24);
}

inline Bytes Builtin() { return Bytes(qel_builtin_pkg, qel_builtin_pkg + qel_builtin_pkg_len); }

struct Sect {
    std::uint32_t type;
    Bytes data;
};

// A 4096-byte buffer holding the sections back to back after its table.
inline Bytes Buffer(const std::vector<Sect>& sections)
{
    Bytes b(4096, 0);
    std::size_t offset = 4 + 8 * sections.size();
    Put16(b, 0, std::uint16_t(sections.size()));
    for (std::size_t i = 0; i < sections.size(); ++i) {
        Put32(b, 4 + 8 * i, sections[i].type);
        Put16(b, 8 + 8 * i, std::uint16_t(offset));
        Put16(b, 10 + 8 * i, std::uint16_t(sections[i].data.size()));
        std::memcpy(b.data() + offset, sections[i].data.data(), sections[i].data.size());
        offset += sections[i].data.size();
    }
    Put16(b, 2, std::uint16_t(offset));
    return b;
}

// Section data: the package metadata.
inline Bytes Metadata(std::uint8_t major = 1, std::uint8_t minor = 3, std::uint8_t update = 28, std::uint8_t fourth = 0,
                      const std::string& name = "QEL OS Default Package")
{
    Bytes d(36, 0);
    d[0] = major;
    d[1] = minor;
    d[2] = update;
    d[3] = fourth;
    std::memcpy(d.data() + 4, name.data(), std::min<std::size_t>(name.size(), 28));
    return d;
}

// Section data: a table of count entries of entrySize bytes after a header of
// headerSize bytes (count first); entry i is filled with fill(i).
template <typename Fill>
Bytes Table(std::uint16_t count, std::size_t headerSize, std::size_t entrySize, Fill fill, std::uint16_t second = 0)
{
    Bytes d(headerSize + entrySize * count, 0);
    Put16(d, 0, count);
    if (headerSize >= 4) Put16(d, 2, second);
    for (std::size_t i = 0; i < count; ++i) {
        Bytes e = fill(i);
        e.resize(entrySize, 0);
        std::memcpy(d.data() + headerSize + entrySize * i, e.data(), entrySize);
    }
    return d;
}

// A label entry: value and name.
inline Bytes Label(std::uint16_t value, const std::string& name)
{
    Bytes e(66, 0);
    Put16(e, 0, value);
    std::memcpy(e.data() + 2, name.data(), std::min<std::size_t>(name.size(), 64));
    return e;
}

struct ImageLayout {
    std::vector<Bytes> buffers;
    std::uint8_t segFormat[4] = {1, 0, 1, 0};
    std::string segName = "QEL Configuration Data";
    bool withConfig = true;
};

// A package of a metadata segment and a configuration segment holding the
// buffers, with empty device and NVM tables.
inline Bytes Image(const ImageLayout& layout)
{
    Bytes meta(84, 0);
    Put32(meta, 0, 0x1);
    meta[4] = 1;
    Put32(meta, 8, 84);
    std::memcpy(meta.data() + 12, "Global Metadata", 15);
    Bytes cfg(44 + 12, 0);
    Put32(cfg, 0, layout.withConfig ? 0x10u : 0x2u);
    std::memcpy(cfg.data() + 4, layout.segFormat, 4);
    std::memcpy(cfg.data() + 12, layout.segName.data(), std::min<std::size_t>(layout.segName.size(), 32));
    Put32(cfg, 52, std::uint32_t(layout.buffers.size()));
    for (const Bytes& b : layout.buffers) cfg.insert(cfg.end(), b.begin(), b.end());
    Put32(cfg, 8, std::uint32_t(cfg.size()));

    Bytes image(16, 0);
    image[0] = 1;
    Put32(image, 4, 2);
    Put32(image, 8, 16);
    Put32(image, 12, std::uint32_t(16 + meta.size()));
    image.insert(image.end(), meta.begin(), meta.end());
    image.insert(image.end(), cfg.begin(), cfg.end());
    return image;
}

// Offsets inside an image whose segments are in header order and whose
// configuration segment has empty device and NVM tables.
inline std::uint32_t SegmentOffset(const Bytes& image, std::uint32_t index) { return Get32(image, 8 + 4 * index); }
inline std::uint32_t ConfigOffset(const Bytes& image)
{
    const std::uint32_t count = Get32(image, 4);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (Get32(image, SegmentOffset(image, i)) == 0x10) return SegmentOffset(image, i);
    }
    return 0;
}
inline std::uint32_t BufferCountOffset(const Bytes& image) { return ConfigOffset(image) + 44 + 8; }
inline std::uint32_t BufferOffset(const Bytes& image, std::uint32_t index)
{
    return BufferCountOffset(image) + 4 + 4096 * index;
}
inline std::uint32_t SectionRefOffset(const Bytes& image, std::uint32_t buffer, std::uint32_t section)
{
    return BufferOffset(image, buffer) + 4 + 8 * section;
}

}  // namespace pkgtest
