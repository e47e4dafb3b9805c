// The system version the machine reports through RtlGetVersion.
#pragma once

#include <cstdint>
#include <string>

#include "sim/Sim.h"

namespace sim {

struct OsVersion {
    explicit OsVersion(Machine&) {}

    std::uint32_t major = 10;
    std::uint32_t minor = 0;
    std::uint32_t build = 20348;
    std::uint32_t platformId = 2;  // VER_PLATFORM_WIN32_NT
    std::string servicePack;       // szCSDVersion, ASCII
    std::uint16_t servicePackMajor = 0;
    std::uint16_t servicePackMinor = 0;
    std::uint16_t suiteMask = 0;
    std::uint8_t productType = 3;  // VER_NT_SERVER
};

}  // namespace sim
