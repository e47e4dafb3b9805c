// The firmware's VLAN mode: the device runs its VLAN handling in single- or
// double-VLAN mode, one mode for all its functions. Get VLAN mode parameters
// (0x020D) answers 100 bytes whose byte 0 bit 0 says double-VLAN mode is
// active; set VLAN mode parameters (0x020C) takes 100 bytes from the driver:
// byte 1 is the tag mode (4: double VLAN, outer tag first; anything else:
// single VLAN), bytes 66 and 69 the protocol ids of the inner and outer tag.
// A firmware without the VLAN-mode commands answers both "not supported".
// The mode lasts across resets; only power-on chooses it.
#pragma once

#include <cstdint>
#include <vector>

#include "device/firmware/Firmware.h"

namespace device::fw {

namespace op {
constexpr std::uint16_t kSetVlanMode = 0x020C;
constexpr std::uint16_t kGetVlanMode = 0x020D;
}  // namespace op

struct VlanModeOptions {
    // The firmware has the VLAN-mode commands.
    bool supported = true;
    // The mode at power-on.
    bool doubleVlan = false;
};

// One accepted 0x020C.
struct VlanModeSet {
    std::uint8_t function = 0;
    std::vector<std::uint8_t> parameters;  // the 100 bytes as sent
    bool globalConfigLockHeld = false;     // the function held resource 4 for writing
    std::uint16_t portFlags = 0;           // the function's port parameters at that time
};

class VlanModeModel {
public:
    explicit VlanModeModel(VlanModeOptions options) : m_options(options), m_doubleVlan(options.doubleVlan) {}

    VlanModeOptions& Options() { return m_options; }
    bool DoubleVlan() const { return m_doubleVlan; }
    const std::vector<VlanModeSet>& Sets() const { return m_sets; }

    void Get(Firmware& fw, Command& c);
    void Set(Firmware& fw, Command& c);

private:
    VlanModeOptions m_options;
    bool m_doubleVlan = false;
    std::vector<VlanModeSet> m_sets;
};

// Installs the two commands (Firmware::Attach does it); a second call
// returns the same model with its options unchanged.
VlanModeModel& InstallVlanModeCommands(Firmware& firmware, VlanModeOptions options = {});
VlanModeModel* FindVlanModeModel(Firmware& firmware);

}  // namespace device::fw
