// What the physical functions of one controller share: its identity, whether
// it is still on the bus, and how many device-wide resets it went through.
// Later parts add the package, the NVM, the resources and the resets here.
#pragma once

#include <cstdint>
#include <string>

namespace device {

struct DeviceIdentity {
    std::uint16_t vendorId = 0;
    std::uint16_t deviceId = 0;
    std::uint16_t subsystemVendorId = 0;
    std::uint16_t subsystemId = 0;
    std::uint8_t revisionId = 0;
    std::uint64_t serialNumber = 0;
};

struct SharedState {
    std::string name;
    DeviceIdentity identity;
    bool removed = false;                // surprise-removed: the device answers nothing any more
    std::uint64_t resetGeneration = 0;  // device-wide resets so far
};

}  // namespace device
