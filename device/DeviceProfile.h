// What kind of controller a simulated device is: its ports with their speed,
// FEC and pause, and the resources its firmware hands out (functions, VFs,
// VSIs, queues, MSI-X vectors, DCB, PTP, RDMA). The firmware answers the
// capability lists from it; the PHY and link model trains the links to it. Tests
// choose a profile through DeviceOptions (or change Device::Profile() before
// the driver asks), korvu-sim through --profile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace device {

struct DeviceProfile {
    std::string name = "4x100G";

    // Ports of the controller, one physical function each (1 to 8), and the
    // link speed of every port in Mb/s.
    std::uint8_t ports = 4;
    std::uint32_t portSpeedMbps = 100000;
    // What each port's link runs once trained: its FEC and the pause frames
    // it negotiates in each direction.
    enum class LinkFec : std::uint8_t { None = 0, BaseR = 1, Rs = 2 };
    LinkFec linkFec = LinkFec::Rs;
    bool txPause = true;
    bool rxPause = true;

    // Virtualisation: SR-IOV, VFs given to each physical function (the device
    // has ports x that many), and VSIs of the whole device.
    bool sriov = true;
    std::uint16_t vfsPerFunction = 64;
    std::uint16_t vsis = 768;

    // Queues: receive and transmit queues and MSI-X vectors of each function;
    // the device has ports x that many, function f's first is f x count.
    std::uint16_t queuesPerFunction = 256;
    std::uint16_t msixPerFunction = 1024;

    // RSS lookup table of a function (entries, entry width in bits).
    std::uint16_t rssTableSize = 512;
    std::uint8_t rssEntryWidth = 8;
    std::uint16_t maxMtu = 9728;

    // DCB: offered, the traffic classes enabled (bitmap) and the most.
    bool dcb = true;
    std::uint8_t enabledTcMap = 0x01;
    std::uint8_t maxTc = 8;

    // PTP: offered; function 0 owns timer 0; the time reference of the
    // functions (0 to 5).
    bool ptp = true;
    std::uint8_t timeReference = 1;

    // RDMA offered by the firmware.
    bool rdma = true;

    // Bitmap of the device's PCI functions: one bit per port.
    std::uint32_t ValidFunctions() const { return ports >= 32 ? 0xFFFFFFFFu : (1u << ports) - 1u; }
};

// The profiles korvu-sim offers by name ("4x100G" is the default).
std::vector<DeviceProfile> KnownProfiles();
std::optional<DeviceProfile> FindProfile(const std::string& name);

}  // namespace device
