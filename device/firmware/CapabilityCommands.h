// The firmware's capability lists: the function's (0x000A) and the device's
// (0x000B), each a list of 32-byte elements {id u16, major, minor, number
// u32, logical id u32, physical id u32, 16 reserved bytes} built from the
// device's profile. The element count is answered in parameter bytes 4-7,
// also when the caller's buffer is too small (then with "no memory").
#pragma once

#include <cstdint>
#include <vector>

#include "device/DeviceProfile.h"

namespace device::fw {

class Firmware;

namespace op {
constexpr std::uint16_t kListFunctionCaps = 0x000A;
constexpr std::uint16_t kListDeviceCaps = 0x000B;
}  // namespace op

namespace caps {
constexpr std::uint16_t kValidFunctions = 0x0005;
constexpr std::uint16_t kSriov = 0x0012;
constexpr std::uint16_t kVfs = 0x0013;
constexpr std::uint16_t kVsi = 0x0017;
constexpr std::uint16_t kDcb = 0x0018;
constexpr std::uint16_t kRss = 0x0040;
constexpr std::uint16_t kRxQueues = 0x0041;
constexpr std::uint16_t kTxQueues = 0x0042;
constexpr std::uint16_t kMsix = 0x0043;
constexpr std::uint16_t kPtp = 0x0046;
constexpr std::uint16_t kMaxMtu = 0x0047;
constexpr std::uint16_t kRdma = 0x0051;
constexpr std::uint16_t kLedPin = 0x0061;
constexpr std::uint16_t kSdpPin = 0x0062;
constexpr std::size_t kElementSize = 32;
}  // namespace caps

struct CapabilityElement {
    std::uint16_t id = 0;
    std::uint8_t major = 1;
    std::uint8_t minor = 0;
    std::uint32_t number = 0;
    std::uint32_t logicalId = 0;
    std::uint32_t physicalId = 0;
};

// The lists the firmware answers for a profile.
std::vector<CapabilityElement> DeviceCapabilities(const DeviceProfile& profile);
std::vector<CapabilityElement> FunctionCapabilities(const DeviceProfile& profile, std::uint8_t function);
// The elements as the firmware writes them.
std::vector<std::uint8_t> EncodeCapabilities(const std::vector<CapabilityElement>& elements);

// Installs 0x000A and 0x000B (the Firmware does it when it is built).
void InstallCapabilityCommands(Firmware& firmware);

}  // namespace device::fw
