// What the machine's NDIS keeps of the miniport driver registered on it: the
// characteristics as registered (copied as far as their header's size), the
// driver context, the optional PnP and NDK handlers added from SetOptions.
// The host reads it to call the driver's handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ndis/ndis_miniport.h"
#include "sim/Sim.h"

namespace sim {

class MiniportRegistration {
public:
    explicit MiniportRegistration(Machine&) {}

    bool registered = false;
    PDRIVER_OBJECT driverObject = nullptr;
    std::string registryPath;
    NDIS_HANDLE driverContext = nullptr;
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS characteristics{};  // zero beyond the registered size
    std::optional<NDIS_MINIPORT_PNP_CHARACTERISTICS> pnp;
    std::optional<NDIS_MINIPORT_NDK_CHARACTERISTICS> ndk;
    bool inSetOptions = false;  // SetOptions is running

    std::uint32_t registrations = 0;    // successful NdisMRegisterMiniportDriver calls
    std::uint32_t deregistrations = 0;  // NdisMDeregisterMiniportDriver calls that matched

    // The handles NDIS gives the driver: the one passed to SetOptions and the
    // miniport driver handle returned by the registration.
    NDIS_HANDLE NdisDriverHandle() { return &m_ndisDriverToken; }
    NDIS_HANDLE MiniportDriverHandle() { return &m_miniportDriverToken; }

    // The registered version, major << 16 | minor (0 when not registered).
    std::uint32_t Version() const {
        return registered ? (std::uint32_t(characteristics.MajorNdisVersion) << 16) | characteristics.MinorNdisVersion
                          : 0;
    }

    void Clear() {
        registered = false;
        driverObject = nullptr;
        registryPath.clear();
        driverContext = nullptr;
        characteristics = NDIS_MINIPORT_DRIVER_CHARACTERISTICS{};
        pnp.reset();
        ndk.reset();
        inSetOptions = false;
    }

private:
    int m_ndisDriverToken = 0;
    int m_miniportDriverToken = 0;
};

}  // namespace sim
