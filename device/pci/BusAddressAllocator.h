// Hands out bus addresses for the BARs of the devices of one machine, as the
// machine's firmware does when it assigns resources: each block naturally
// aligned (to its size rounded up to a power of two), one after the other,
// from a base above 4 GB where 64-bit BARs live.
#pragma once

#include <cstdint>

#include "sim/Sim.h"

namespace device::pci {

class BusAddressAllocator {
public:
    static constexpr std::uint64_t kDefaultBase = 0x0000'0040'0000'0000ull;

    explicit BusAddressAllocator(sim::Machine&) {}
    static BusAddressAllocator& Of(sim::Machine& machine) { return machine.State<BusAddressAllocator>(); }

    // Where the next blocks go (a test that wants them elsewhere sets this
    // before it builds a device).
    void SetBase(std::uint64_t base) { m_next = base; }
    std::uint64_t Allocate(std::uint64_t size);

private:
    std::uint64_t m_next = kDefaultBase;
};

}  // namespace device::pci
