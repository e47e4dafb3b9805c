/*
 * Builds each named profile from the defaults of DeviceProfile and overrides some fields, so a
 * changed default reaches the profiles that leave that field alone. FindProfile matches the exact
 * name and returns a copy.
 */
#include "device/DeviceProfile.h"

namespace device {

std::vector<DeviceProfile> KnownProfiles() {
    DeviceProfile quad100;  // the default

    DeviceProfile octo25;
    octo25.name = "8x25G";
    octo25.ports = 8;
    octo25.portSpeedMbps = 25000;
    // Twice the default's ports with half the share each keeps the device totals: 8 x 32 = 256
    // VFs, 8 x 128 = 1024 queues.
    octo25.vfsPerFunction = 32;
    octo25.queuesPerFunction = 128;
    octo25.msixPerFunction = 512;

    DeviceProfile dual25;
    dual25.name = "2x25G";
    dual25.ports = 2;
    dual25.portSpeedMbps = 25000;
    dual25.linkFec = DeviceProfile::LinkFec::BaseR;
    dual25.vfsPerFunction = 128;

    DeviceProfile single10;
    single10.name = "1x10G";
    single10.ports = 1;
    single10.portSpeedMbps = 10000;
    single10.linkFec = DeviceProfile::LinkFec::None;
    single10.txPause = false;
    single10.sriov = false;
    single10.vfsPerFunction = 0;
    single10.queuesPerFunction = 64;
    single10.msixPerFunction = 128;
    single10.rdma = false;
    single10.ptp = false;

    return {quad100, octo25, dual25, single10};
}

std::optional<DeviceProfile> FindProfile(const std::string& name) {
    for (const DeviceProfile& p : KnownProfiles())
        if (p.name == name) return p;
    return std::nullopt;
}

}  // namespace device
