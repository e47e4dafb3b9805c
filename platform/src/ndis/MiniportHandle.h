// The record behind an NDIS miniport handle.
//
// NDIS hands the driver one opaque handle per device: AddDevice receives it
// (NdisMiniportHandle) and InitializeEx receives the same handle as the
// miniport adapter handle. Here that handle is the address of a
// MiniportHandle that the host creates for each device and keeps alive until
// the device is removed; the platform's NDIS calls turn the handle back into
// the record (MiniportHandle::From) to find the machine and the device's
// registry key.
//
// For the host:
//   sim::MiniportHandle handle(machine, "\\Registry\\Machine\\...\\0001");
//   driverAddDevice(handle.AsNdisHandle(), driverContext);
// Further fields the host's NDIS needs per device (the driver record, the
// adapter context the driver registered, the device model...) go below
// `registryPath`; the platform parts that need them add them there.
#pragma once

#include <cstdint>
#include <string>

#include "sim/Sim.h"

namespace sim {

struct MiniportHandle {
    static constexpr std::uint32_t kMagic = 0x4D48504Bu;  // "KPHM" in memory

    MiniportHandle(Machine& owner, std::string path);
    ~MiniportHandle();
    MiniportHandle(const MiniportHandle&) = delete;
    MiniportHandle& operator=(const MiniportHandle&) = delete;

    void* AsNdisHandle() { return this; }
    // The record behind an NDIS handle, or nullptr when the handle is not a
    // live MiniportHandle.
    static MiniportHandle* From(const void* ndisHandle);

    std::uint32_t magic = kMagic;
    Machine* machine;
    std::string registryPath;  // the device's registry key (sim::Registry path)

    // ---- later fields of the host's NDIS
    void* hostContext = nullptr;  // free for the host's own record
};

}  // namespace sim
