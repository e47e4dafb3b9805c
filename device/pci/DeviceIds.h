// PCI identity of the Korvu controller family.
//
// These values are this project's own settings, not ids assigned to anyone:
// the vendor id, the device ids of the family members and of the virtual
// function, the subsystem ids of the boards and the silicon revisions. The
// driver's own settings must carry the same numbers.
#pragma once

#include <cstdint>

namespace device::ids {

constexpr std::uint16_t kVendorId = 0x4B56;

// Physical-function device ids, one per family member.
constexpr std::uint16_t kDevice100G = 0x0A10;  // 2 x 100 Gb/s
constexpr std::uint16_t kDevice25G = 0x0A20;   // 4 x 25 Gb/s
constexpr std::uint16_t kDevice10G = 0x0A30;   // 4 x 10 Gb/s
constexpr std::uint16_t kDevice1G = 0x0A40;    // 4 x 1 Gb/s
// Every family member's virtual functions present this device id.
constexpr std::uint16_t kVfDevice = 0x0AF0;

// Boards (subsystem ids under the same subsystem vendor id).
constexpr std::uint16_t kSubsystemVendorId = kVendorId;
constexpr std::uint16_t kSubsystemDefault = 0x0001;
constexpr std::uint16_t kSubsystemOcp = 0x0002;

// Silicon revisions.
constexpr std::uint8_t kRevisionA0 = 0x01;
constexpr std::uint8_t kRevisionB0 = 0x02;

constexpr bool IsFamilyDevice(std::uint16_t deviceId) {
    return deviceId == kDevice100G || deviceId == kDevice25G || deviceId == kDevice10G || deviceId == kDevice1G;
}

}  // namespace device::ids
