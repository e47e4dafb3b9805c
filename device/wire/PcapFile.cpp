/*
 * Writes the capture through one FILE pointer, where null means closed. Open puts the file header
 * and Write appends records, both through Put, which reports failure if the write or the flush
 * fails.
 */
#include "device/wire/PcapFile.h"

#include <algorithm>

namespace device::wire {

namespace {

// Stores the low byte first whatever the host's byte order: 2 in two bytes becomes 02 00.
void PutLe(std::uint8_t* at, std::uint32_t v, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) at[i] = std::uint8_t(v >> (8 * i));
}

}  // namespace

PcapFile::~PcapFile() { Close(); }

bool PcapFile::Open(const std::string& path) {
    // An earlier capture ends even if the new file cannot be created; Path and Records then still
    // describe the earlier one.
    Close();
    m_file = std::fopen(path.c_str(), "wb");
    if (m_file == nullptr) return false;
    m_path = path;
    m_records = 0;
    std::uint8_t header[24] = {};
    PutLe(&header[0], kMagicNanoseconds, 4);
    PutLe(&header[4], kVersionMajor, 2);
    PutLe(&header[6], kVersionMinor, 2);
    // bytes 8-15: time zone and accuracy, both 0
    PutLe(&header[16], kSnapLength, 4);
    PutLe(&header[20], kLinkTypeEthernet, 4);
    if (!Put(header, sizeof header)) {
        Close();
        return false;
    }
    return true;
}

void PcapFile::Close() {
    if (m_file != nullptr) std::fclose(m_file);
    m_file = nullptr;
}

// Needs an open file; the callers check that.
bool PcapFile::Put(const void* data, std::size_t size) {
    return std::fwrite(data, 1, size, m_file) == size && std::fflush(m_file) == 0;
}

bool PcapFile::Write(std::uint64_t ns, const std::vector<std::uint8_t>& frame) {
    if (m_file == nullptr) return false;
    // A frame of 70000 bytes keeps 65535, while the record's last field still says 70000.
    const std::uint32_t kept = std::uint32_t(std::min<std::size_t>(frame.size(), kSnapLength));
    std::uint8_t record[16];
    PutLe(&record[0], std::uint32_t(ns / 1000000000u), 4);
    PutLe(&record[4], std::uint32_t(ns % 1000000000u), 4);
    PutLe(&record[8], kept, 4);
    PutLe(&record[12], std::uint32_t(frame.size()), 4);
    std::vector<std::uint8_t> bytes(record, record + sizeof record);
    bytes.insert(bytes.end(), frame.begin(), frame.begin() + kept);
    if (!Put(bytes.data(), bytes.size())) return false;
    ++m_records;
    return true;
}

}  // namespace device::wire
