// What the physical functions of one controller share in its firmware: the
// device-wide resources with their holders and hold times, the
// firmware-loaded bits, a running device reset and the allocated resource
// ids. One per device, kept by its Firmware.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>

#include "sim/Sim.h"

namespace device::fw {

struct ResourceHolder {
    std::uint8_t function = 0;
    std::uint16_t access = 0;
    sim::VTime until = 0;  // the hold ends at this virtual time
};

enum class DeviceResetKind : std::uint8_t { None = 0, Core = 1, Global = 2 };

struct FirmwareShared {
    std::map<std::uint16_t, ResourceHolder> resources;  // by resource id
    bool globalConfigDone = false;  // the work of the global configuration lock was done
    std::uint32_t loadedBits = 0;   // firmware-status register
    DeviceResetKind resetRunning = DeviceResetKind::None;
    std::uint64_t coreResets = 0;
    std::uint64_t globalResets = 0;
    std::map<std::uint16_t, std::set<std::uint16_t>> allocated;  // resource ids by bare type
    // Told of every resource id a function frees (type, id).
    std::function<void(std::uint16_t, std::uint16_t)> onIdFreed;
    // The receive-congestion register (0x122100) that every function's BAR
    // reaches: one field per port (8 bits each below 5 ports, else 4).
    std::uint32_t portCongestion = 0xFFFFFFFF;
    // Pause frames each port received: per user priority (0-7) and, at
    // index 8, link-level pause; the MAC's running 64-bit totals.
    static constexpr std::size_t kPausePorts = 8;
    static constexpr std::size_t kLinkPause = 8;
    std::array<std::array<std::uint64_t, 9>, kPausePorts> pauseReceived{};
};

}  // namespace device::fw
