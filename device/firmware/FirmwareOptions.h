// How the firmware of a simulated controller behaves: the versions it
// reports, the addresses it hands out, its reset timings, and the firmware
// latency of a command.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "device/firmware/NvmImage.h"
#include "sim/Sim.h"

namespace device::fw {

struct FirmwareVersion {
    std::uint8_t branch = 0;
    std::uint8_t major = 4;
    std::uint8_t minor = 20;
    std::uint8_t patch = 1;
    std::uint32_t build = 0x0001F2A3;
};

// The API version; the default is one the driver accepts without a warning.
struct ApiVersion {
    std::uint8_t branch = 0;
    std::uint8_t major = 1;
    std::uint8_t minor = 7;
    std::uint8_t patch = 3;
};

// A table the internal-data command reads: entries of raw bytes.
struct InternalTable {
    std::uint8_t id = 0;
    std::vector<std::vector<std::uint8_t>> entries;
};

struct FirmwareOptions {
    FirmwareVersion firmware;
    ApiVersion api;

    // What the device's NVM holds (NvmImage.h).
    NvmImageOptions nvm;

    // LAN address of function 0; function f adds f to the last byte.
    std::array<std::uint8_t, 6> macBase{0x02, 0x4B, 0x56, 0x00, 0x10, 0x00};

    // The RDMA part of the firmware loads (firmware-status bit 10).
    bool rdma = true;
    // Extra 100-ms polls a reset wait is given (reset-control bits 5:0).
    std::uint8_t resetExtraPolls = 8;
    // Firmware-mode register bits 2:0 (1 debug, 2 recovery, 4 rollback).
    std::uint32_t modeBits = 0;
    // Interrupt-control bits 31:30 (3 selects the fine rate-limit granularity).
    std::uint8_t interruptGranularityCode = 0;

    // Firmware time: the answer to a command (several of the driver's 100-us
    // head polls), a PF reset, a core or global reset until the reset status
    // clears, reloading the firmware after it, and the RDMA part of the
    // firmware, which loads after the rest.
    sim::VTime commandLatency = 350 * sim::kNsPerUs;
    sim::VTime pfResetTime = 5 * sim::kNsPerMs;
    sim::VTime coreResetTime = 300 * sim::kNsPerMs;
    sim::VTime globalResetTime = 400 * sim::kNsPerMs;
    sim::VTime firmwareLoadTime = 100 * sim::kNsPerMs;
    sim::VTime rdmaLoadTime = 200 * sim::kNsPerMs;

    // Ids of each allocatable resource type (commands 0x0208/0x0209): ids 0
    // to capacity - 1, shared by the functions of the device.
    std::map<std::uint16_t, std::uint16_t> resourceCapacity{{7, 8}};
    std::uint16_t defaultResourceCapacity = 64;

    std::vector<InternalTable> internalTables{
        {0, {std::vector<std::uint8_t>(96, 0xA5), std::vector<std::uint8_t>(40, 0x5A)}},
    };
};

}  // namespace device::fw
