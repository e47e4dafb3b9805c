// The firmware's pipeline package: download of package buffers (0x0C40)
// under the global configuration lock, upload of sections (0x0C41), package
// updates under the change lock (0x0C42), and the package information list
// (0x0C43). One package model per device, shared by its functions; the
// downloaded package stays active across resets.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device/firmware/Firmware.h"

namespace device::fw {

namespace op {
constexpr std::uint16_t kDownloadPackage = 0x0C40;
constexpr std::uint16_t kUploadSection = 0x0C41;
constexpr std::uint16_t kUpdatePackage = 0x0C42;
constexpr std::uint16_t kGetPackageInfoList = 0x0C43;
}  // namespace op

// Return values of a refused download buffer, and the error information the
// model writes beside the error offset.
namespace rc {
constexpr std::uint16_t kPackageSecurityRevision = 24;
constexpr std::uint16_t kPackageSignature = 25;
constexpr std::uint16_t kPackageNoRoom = 26;
constexpr std::uint16_t kPackageDeviceError = 27;
constexpr std::uint16_t kPackageBadBuffer = 28;
}  // namespace rc
namespace pkgerr {
constexpr std::uint32_t kBufferHeader = 1;       // section count or data end out of range
constexpr std::uint32_t kSectionBounds = 2;      // a section outside the buffer's data
constexpr std::uint32_t kDescriptive = 3;        // a descriptive section (bit 31) sent
constexpr std::uint32_t kNoMetadata = 4;         // the last buffer came without package metadata
constexpr std::uint32_t kTooManyBuffers = 5;     // more buffers than the pipeline memory holds
constexpr std::uint32_t kTableBounds = 6;        // an update entry outside its table or of the wrong size
constexpr std::uint32_t kUnknownEntry = 7;       // an update of a boost entry the package does not have
}  // namespace pkgerr

// The tables of a classification block as the firmware keeps them: the
// section types (base + 2 XLT1, + 3 XLT2, + 4 profile TCAM, + 5 profile
// redirection, + 6 extraction sequences, + 7 extraction masks), their sizes,
// and the resource types of its extraction-sequence and TCAM ids (0: none).
struct PipelineBlock {
    std::uint32_t base;
    std::uint32_t xlt1, xlt2, tcam, redir, sequences, words;
    std::uint16_t sequenceResource, tcamResource;
};
const std::vector<PipelineBlock>& PipelineBlocks();

// A package as the information list names it.
struct PackageIdentity {
    std::array<std::uint8_t, 4> version{};
    std::string name;  // up to 28 characters
    std::uint32_t buildId = 0;
};

struct PackageOptions {
    // The packages stored in the device's NVM, in the order the information
    // list names them (the first is the one active until a download); empty:
    // the list names none. The list has room for four entries with the active
    // package, so at most three are named after a download.
    std::vector<PackageIdentity> nvmPackages{PackageIdentity{{1, 3, 20, 0}, "QEL OS Default Package", 0x0013F4A2}};
    // Buffers the pipeline memory holds.
    std::size_t capacityBuffers = 160;
    // Reported as the active package after a download in place of the
    // downloaded one (a device whose firmware runs another package).
    std::optional<PackageIdentity> activeOverride;
};

// A download buffer the model refuses on purpose: the index within a
// download, the return value, and the error offset and information written
// into the first 8 bytes of the buffer.
struct BufferRefusal {
    std::size_t index = 0;
    std::uint16_t returnValue = rc::kPackageDeviceError;
    std::uint32_t errorOffset = 0;
    std::uint32_t errorInfo = 0;
};

struct DownloadCommandRecord {
    std::uint8_t function = 0;
    std::size_t index = 0;  // within its download
    bool last = false;
    std::uint16_t returnValue = 0;
};

class PackageModel {
public:
    explicit PackageModel(PackageOptions options) : m_options(std::move(options)) {}

    PackageOptions& Options() { return m_options; }

    // ---- what the firmware holds
    // The package running in the pipeline after a complete download.
    const std::optional<PackageIdentity>& Active() const { return m_active; }
    std::uint8_t ActiveLoadedBy() const { return m_loadedBy; }
    // The buffers of the last complete download.
    const std::vector<std::vector<std::uint8_t>>& Downloaded() const { return m_downloaded; }
    // Every download command, in order.
    const std::vector<DownloadCommandRecord>& Downloads() const { return m_downloadLog; }
    // Every update buffer accepted (0x0C42), as sent.
    const std::vector<std::vector<std::uint8_t>>& Updates() const { return m_updates; }

    // The current table entries of a section type: entry index -> bytes. Boost
    // TCAM entries (56, 66) are indexed by their address.
    const std::map<std::uint32_t, std::vector<std::uint8_t>>* Table(std::uint32_t type) const;

    // The UDP ports the boost entries of a section type (56 or 66) match:
    // address -> port, for every entry whose key bytes 15 and 16 match one
    // value exactly (key byte ~v, inverse byte v, little-endian).
    std::map<std::uint16_t, std::uint16_t> BoostPorts(std::uint32_t type) const;

    // The ids of a pipeline resource type (extraction sequences, TCAM
    // entries) the package itself uses: never handed out.
    const std::set<std::uint16_t>& PackageIds(std::uint16_t resourceType) const;

    // After a core or global reset: the tables hold the downloaded package
    // again and its ids are reserved again.
    void AfterDeviceReset(Firmware& fw);
    // A pipeline id freed by a function: a TCAM entry stops matching.
    void IdFreed(std::uint16_t resourceType, std::uint16_t id);

    // ---- faults
    void RefuseBuffer(BufferRefusal refusal) { m_refusals.push_back(refusal); }
    void ClearRefusals() { m_refusals.clear(); }

    // ---- command handlers
    void Download(Firmware& fw, Command& c);
    void Upload(Firmware& fw, Command& c);
    void Update(Firmware& fw, Command& c);
    void InfoList(Firmware& fw, Command& c);

private:
    struct Session {
        std::uint8_t function = 0;
        std::vector<std::vector<std::uint8_t>> buffers;
    };
    // 0 or the error information of a malformed buffer; offset receives where.
    std::uint32_t CheckBuffer(const std::vector<std::uint8_t>& buf, bool allowDescriptive,
                              std::uint32_t& offset) const;
    void Activate(Firmware& fw, std::uint8_t function, std::vector<std::vector<std::uint8_t>> buffers);
    void LoadTables();
    void ReservePackageIds(Firmware& fw);
    void StoreSection(std::uint32_t type, const std::uint8_t* data, std::size_t size, bool update);
    // 0 or the error information of an update section the tables cannot take.
    std::uint32_t CheckUpdateSection(std::uint32_t type, const std::uint8_t* data, std::size_t size) const;
    static bool HoldsResource(Firmware& fw, std::uint8_t function, std::uint16_t resource);

    PackageOptions m_options;
    std::optional<PackageIdentity> m_active;
    std::uint8_t m_loadedBy = 0;
    std::optional<Session> m_session;
    std::vector<std::vector<std::uint8_t>> m_downloaded;
    std::vector<DownloadCommandRecord> m_downloadLog;
    std::vector<std::vector<std::uint8_t>> m_updates;
    std::vector<BufferRefusal> m_refusals;
    std::map<std::uint32_t, std::map<std::uint32_t, std::vector<std::uint8_t>>> m_tables;
    std::map<std::uint16_t, std::set<std::uint16_t>> m_packageIds;
};

// Installs the package commands in the firmware's command table (Firmware::
// Attach does it); the model lives as long as the firmware. A second call
// returns the same model with its options unchanged.
PackageModel& InstallPackageCommands(Firmware& firmware, PackageOptions options = {});
// The model installed on this firmware, or null.
PackageModel* FindPackageModel(Firmware& firmware);

}  // namespace device::fw
