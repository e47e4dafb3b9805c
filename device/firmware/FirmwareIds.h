// Device ids of family members the firmware model knows beyond those of
// device/pci/DeviceIds.h. Like those, they are this project's own settings;
// the driver's MAC-type table carries the same numbers.
#pragma once

#include <cstdint>

namespace device::fw::ids {

constexpr std::uint16_t kDevice100GBackplane = 0x0A50;  // 2 x 100 Gb/s, backplane
constexpr std::uint16_t kDevice25GSfp = 0x0A60;         // 2 x 25 Gb/s, SFP28

}  // namespace device::fw::ids
