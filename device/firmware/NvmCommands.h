// The firmware's NVM: reads of the shadow RAM, the flash and modules (0x0701)
// by a function that holds the NVM resource (resource 1), the answer 14
// ("beyond flash") for a flash read past the end, and the two NVM registers
// (0x000B6100 the shadow-RAM size code in bits 7:5, 0x000B6108 bit 6 set once
// the flash is programmed). One NVM per device, shared by its functions.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "device/firmware/Firmware.h"
#include "device/firmware/NvmImage.h"

namespace device::fw {

namespace op {
constexpr std::uint16_t kReadNvm = 0x0701;
}  // namespace op

namespace rc {
constexpr std::uint16_t kBeyondFlash = 14;  // the invalid-argument answer, for a read past the flash
}

// One read as the firmware took it.
struct NvmReadRecord {
    std::uint8_t function = 0;
    std::uint32_t offset = 0;
    std::uint16_t length = 0;
    std::uint8_t flags = 0;  // bit 0 last command, bit 7 the flash itself
    std::uint16_t module = 0;
    std::uint16_t returnValue = 0;
};

class NvmModel {
public:
    explicit NvmModel(NvmImageOptions options) : m_options(std::move(options)), m_image(NvmImage::Build(m_options)) {}

    // The description and the image built from it; Rebuild after changing it.
    NvmImageOptions& Options() { return m_options; }
    NvmImage& Image() { return m_image; }
    void Rebuild() { m_image = NvmImage::Build(m_options); }

    // Every read, in order.
    const std::vector<NvmReadRecord>& Reads() const { return m_reads; }
    void ClearReads() { m_reads.clear(); }
    // Called before each read is answered (a test may change the image).
    void OnRead(std::function<void(NvmImage&, const NvmReadRecord&)> hook) { m_onRead = std::move(hook); }

    void Read(Firmware& fw, Command& c);

private:
    NvmImageOptions m_options;
    NvmImage m_image;
    std::vector<NvmReadRecord> m_reads;
    std::function<void(NvmImage&, const NvmReadRecord&)> m_onRead;
};

// Installs 0x0701 and the NVM registers (Firmware::Attach does it with the
// firmware's options); a second call returns the same model.
NvmModel& InstallNvmCommands(Firmware& firmware, NvmImageOptions options = {});
NvmModel* FindNvmModel(Firmware& firmware);

}  // namespace device::fw
