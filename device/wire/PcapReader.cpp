/*
 * Loads the whole file into memory and walks it by offset, from the file header through the
 * records. Errors return early with the records gathered so far, and ok is set once the walk ends
 * exactly at the last byte. A file with a header and no records is therefore valid.
 */
#include "device/wire/PcapReader.h"

#include <fstream>
#include <iterator>

namespace device::wire {

namespace {

constexpr std::uint32_t kMicroseconds = 0xA1B2C3D4;
constexpr std::uint32_t kNanoseconds = 0xA1B23C4D;
constexpr std::uint32_t kEthernet = 1;
constexpr std::uint32_t kLargestRecord = 262144;
constexpr std::size_t kFileHeader = 24;
constexpr std::size_t kRecordHeader = 16;

std::uint32_t Le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}
// Reverses the four bytes: 0xD4C3B2A1 becomes 0xA1B2C3D4.
std::uint32_t Swap(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

}  // namespace

PcapContents ParsePcap(const std::vector<std::uint8_t>& bytes) {
    PcapContents c;
    if (bytes.size() < kFileHeader) {
        c.error = "shorter than a pcap file header";
        return c;
    }
    // The magic settles two things at once: whether later fields need swapping and the unit of the
    // timestamps' fractions.
    const std::uint32_t magic = Le32(bytes.data());
    bool swapped = false, nanoseconds = false;
    if (magic == kMicroseconds || magic == kNanoseconds) {
        nanoseconds = magic == kNanoseconds;
    } else if (Swap(magic) == kMicroseconds || Swap(magic) == kNanoseconds) {
        swapped = true;
        nanoseconds = Swap(magic) == kNanoseconds;
    } else {
        c.error = "not a pcap file (magic)";
        return c;
    }
    // Does no bounds check itself, so the size must be checked before it is called.
    auto field = [&](std::size_t at) { return swapped ? Swap(Le32(&bytes[at])) : Le32(&bytes[at]); };
    const std::uint32_t snap = field(16);
    if (field(20) != kEthernet) {
        c.error = "link type " + std::to_string(field(20)) + " is not Ethernet";
        return c;
    }
    std::size_t at = kFileHeader;
    while (at < bytes.size()) {
        // The loop condition keeps at below the size, so this subtraction cannot wrap.
        if (bytes.size() - at < kRecordHeader) {
            c.error = "record " + std::to_string(c.records.size() + 1) + ": header cut short";
            return c;
        }
        const std::uint32_t seconds = field(at), fraction = field(at + 4);
        const std::uint32_t captured = field(at + 8), original = field(at + 12);
        at += kRecordHeader;
        // A snap length of 0 sets no limit, leaving the fixed maximum and the bytes left.
        // Comparing with the remainder avoids an overflowing sum of offset and length.
        if (captured > kLargestRecord || (snap != 0 && captured > snap) || captured > bytes.size() - at) {
            c.error = "record " + std::to_string(c.records.size() + 1) + ": captured length " +
                      std::to_string(captured) + " beyond the snap length or the file";
            return c;
        }
        PcapRecord r;
        // Widening before the multiplication keeps large times intact. In a microsecond file, 1 s
        // and 500000 give 1500000000 ns.
        r.ns = std::uint64_t(seconds) * 1000000000u + std::uint64_t(fraction) * (nanoseconds ? 1u : 1000u);
        r.originalLength = original;
        r.frame.assign(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + captured));
        c.records.push_back(std::move(r));
        // Advances by the captured length, since the original length may exceed what the file
        // holds.
        at += captured;
    }
    c.ok = true;
    return c;
}

PcapContents ReadPcap(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        PcapContents c;
        c.error = "cannot be opened";
        return c;
    }
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ParsePcap(bytes);
}

}  // namespace device::wire
