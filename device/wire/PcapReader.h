// Reads a capture file in the classic pcap format, as a port replays it: the
// frames of its records in order. The file is outside input: each field is
// checked before it is used (magic of either byte order, micro- or
// nanosecond timestamps, Ethernet link type, a record's captured length not
// above the snap length, 262144 bytes, nor beyond the file); a record that
// breaks a rule ends the reading with the frames before it and the reason.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace device::wire {

struct PcapRecord {
    std::uint64_t ns = 0;              // its timestamp
    std::uint32_t originalLength = 0;  // on the wire (the frame may be cut shorter)
    std::vector<std::uint8_t> frame;
};

struct PcapContents {
    bool ok = false;    // the whole file was read
    std::string error;  // why not
    std::vector<PcapRecord> records;
};

PcapContents ReadPcap(const std::string& path);
PcapContents ParsePcap(const std::vector<std::uint8_t>& bytes);

}  // namespace device::wire
