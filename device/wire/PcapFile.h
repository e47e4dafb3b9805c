// A capture file in the classic pcap format (nanosecond timestamps,
// Ethernet link type), as packet analysers read it: a file header, then one
// record per frame with its virtual time. Each record is flushed as it is
// written, so the file can be read while the capture goes on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace device::wire {

class PcapFile {
public:
    static constexpr std::uint32_t kMagicNanoseconds = 0xA1B23C4D;
    static constexpr std::uint16_t kVersionMajor = 2;
    static constexpr std::uint16_t kVersionMinor = 4;
    static constexpr std::uint32_t kSnapLength = 65535;
    static constexpr std::uint32_t kLinkTypeEthernet = 1;

    PcapFile() = default;
    ~PcapFile();
    PcapFile(const PcapFile&) = delete;
    PcapFile& operator=(const PcapFile&) = delete;

    // Creates (or truncates) the file and writes its header; false when it
    // cannot be written.
    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return m_file != nullptr; }
    const std::string& Path() const { return m_path; }

    // One frame at virtual time `ns`; a frame longer than the snap length is
    // cut there (its original length is kept in the record).
    bool Write(std::uint64_t ns, const std::vector<std::uint8_t>& frame);
    std::uint64_t Records() const { return m_records; }

private:
    bool Put(const void* data, std::size_t size);

    std::FILE* m_file = nullptr;
    std::string m_path;
    std::uint64_t m_records = 0;
};

}  // namespace device::wire
