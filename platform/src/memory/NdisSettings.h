// What the machine's NDIS reports about itself.
#pragma once

#include <cstdint>

#include "sim/Sim.h"

namespace sim {

struct NdisSettings {
    explicit NdisSettings(Machine&) {}

    // The NDIS version the host reports, major << 16 | minor (NdisGetVersion).
    std::uint32_t ndisVersion = (6u << 16) | 85u;

    static constexpr std::uint32_t Version(std::uint32_t major, std::uint32_t minor) { return major << 16 | minor; }
};

}  // namespace sim
