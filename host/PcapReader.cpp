/*
 * Parses the capture in one pass: the magic number fixes byte order and time unit, then each
 * record header is read through `word` before its frame. A failure returns with `error` set and
 * `ok` still false, and the records read before it stay in the result.
 */
#include "host/PcapReader.h"

#include <cstdio>
#include <memory>

namespace host {

namespace {

// Reverses the four bytes: 0xA1B2C3D4 becomes 0xD4C3B2A1.
std::uint32_t Swap32(std::uint32_t v) { return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24); }

}  // namespace

PcapContents ReadPcap(const std::string& path) {
    PcapContents out;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        out.error = "cannot be opened";
        return out;
    }
    std::uint32_t header[6];
    if (std::fread(header, sizeof header, 1, file.get()) != 1) {
        out.error = "shorter than a pcap file header";
        return out;
    }
    bool swapped = false, nanoseconds = false;
    switch (header[0]) {
    case 0xA1B2C3D4: break;
    case 0xA1B23C4D: nanoseconds = true; break;
    case 0xD4C3B2A1: swapped = true; break;
    case 0x4D3CB2A1: swapped = nanoseconds = true; break;
    default: out.error = "not a pcap file (magic number)"; return out;
    }
    auto word = [swapped](std::uint32_t v) { return swapped ? Swap32(v) : v; };
    const std::uint32_t linkType = word(header[5]);
    if (linkType != 1) {
        out.error = "link type " + std::to_string(linkType) + " is not Ethernet";
        return out;
    }
    for (;;) {
        std::uint32_t record[4];
        const std::size_t got = std::fread(record, 1, sizeof record, file.get());
        // Ending exactly between two records is the normal end of a file; 1 to 15 bytes of a
        // header mean it was cut.
        if (got == 0) break;
        if (got != sizeof record) {
            out.error = "cut short in the header of record " + std::to_string(out.records.size() + 1);
            return out;
        }
        PcapRecord r;
        const std::uint32_t seconds = word(record[0]), fraction = word(record[1]);
        const std::uint32_t captured = word(record[2]);
        r.originalLength = word(record[3]);
        // Checked before the resize, so a damaged length cannot ask for gigabytes of memory.
        if (captured > kPcapMaxRecordBytes) {
            out.error =
                "record " + std::to_string(out.records.size() + 1) + " claims " + std::to_string(captured) + " bytes";
            return out;
        }
        // Computed in 64 bits: 5 s and 250000 microseconds give 5250000000 ns, more than 32 bits
        // hold.
        r.ns = std::uint64_t(seconds) * 1000000000ull + (nanoseconds ? fraction : std::uint64_t(fraction) * 1000ull);
        r.frame.resize(captured);
        // A record of no bytes is accepted without a read.
        if (captured != 0 && std::fread(r.frame.data(), 1, captured, file.get()) != captured) {
            out.error = "cut short in record " + std::to_string(out.records.size() + 1);
            return out;
        }
        out.records.push_back(std::move(r));
    }
    out.ok = true;
    return out;
}

}  // namespace host
