// How a simulated Korvu controller is built: its place on the bus, its
// identity, its functions and their BARs, interrupts, SR-IOV and link, and
// its profile.
#pragma once

#include <cstdint>
#include <string>

#include "device/DeviceProfile.h"
#include "device/pci/DeviceIds.h"

namespace device {

struct DeviceOptions {
    std::string name = "korvu0";

    // Bus location; function f of the device is bus:slot.f.
    std::uint8_t bus = 0x03;
    std::uint8_t slot = 0x00;
    std::uint8_t functions = 1;  // physical functions, 1 to 8

    // Identity (see DeviceIds.h).
    std::uint16_t deviceId = ids::kDevice100G;
    std::uint16_t subsystemVendorId = ids::kSubsystemVendorId;
    std::uint16_t subsystemId = ids::kSubsystemDefault;
    std::uint8_t revisionId = ids::kRevisionB0;
    std::uint64_t serialNumber = 0x4B56'0000'0000'0001ull;  // device serial number capability

    // BAR 0, the register BAR (64-bit, prefetchable), and BAR 3, the MSI-X
    // BAR (64-bit); powers of two of at least 4 KB.
    std::uint64_t bar0Size = 128ull << 20;
    std::uint64_t bar3Size = 64ull << 10;
    // MSI-X vectors of each function (1 to 2048); the table sits at the
    // start of BAR 3, the pending bits at the next 4 KB boundary after it.
    std::uint16_t msixVectors = 1024;

    // Command word as the machine's firmware and bus driver leave it before
    // a driver starts (memory space and bus master enabled).
    std::uint16_t command = 0x0006;

    // Power management capabilities word (PMC): version 3, no D1 or D2, PME
    // from D0, D3hot and D3cold.
    std::uint16_t pmc = 0xC803;

    // SR-IOV: TotalVFs and InitialVFs of each function (0: no SR-IOV
    // capability) and the per-VF sizes of VF BAR 0 and VF BAR 3.
    std::uint16_t maxVfs = 64;
    std::uint32_t vfBar0Size = 64u << 10;
    std::uint32_t vfBar3Size = 16u << 10;

    // PCI Express link: speeds as link-speed codes (1 2.5 GT/s, 2 5 GT/s,
    // 3 8 GT/s, 4 16 GT/s), widths in lanes. The current values are what the
    // link trained to and may be below the maximum.
    std::uint8_t maxLinkSpeed = 4;
    std::uint8_t maxLinkWidth = 16;
    std::uint8_t linkSpeed = 4;
    std::uint8_t linkWidth = 16;

    // What kind of controller it is: ports, speeds and the resources its
    // firmware reports (DeviceProfile.h).
    DeviceProfile profile;
};

}  // namespace device
