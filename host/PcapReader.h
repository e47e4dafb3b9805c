// Reads a capture file in the classic pcap format (microsecond or
// nanosecond timestamps, either byte order) of Ethernet frames: the frames
// and their times, in file order. A file that is not such a capture, or one
// cut short inside a record, is refused with the reason.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct PcapRecord {
    std::uint64_t ns = 0;              // time of the record
    std::uint32_t originalLength = 0;  // the frame's length on the wire
    std::vector<std::uint8_t> frame;   // the bytes captured
};

struct PcapContents {
    bool ok = false;
    std::string error;  // why the file was refused
    std::vector<PcapRecord> records;
};

// Records longer than this are refused (a file claiming more is damaged).
constexpr std::uint32_t kPcapMaxRecordBytes = 262144;

PcapContents ReadPcap(const std::string& path);

}  // namespace host
