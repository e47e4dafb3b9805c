// The firmware's PHY and link: per port the PHY capabilities (topology,
// media, active and default configuration), the PHY configuration the
// driver applied, the MAC configuration, the link that trains up after a
// virtual delay and goes down and up on request, the link status with its
// one-shot link-status events on the admin receive queue, the event mask,
// the port-cage lookup of the link topology and the port identification
// indicator. Commands 0x0600, 0x0601, 0x0603, 0x0605, 0x0607, 0x0613,
// 0x06E0 and 0x06E9.
//
// Port p belongs to physical function p. The link comes up at the speed,
// FEC and pause of the device profile (LinkPlan); the PHY type it comes up
// with must be among the module's types and, once the driver applied a
// configuration, among the configuration's types, else the link stays down.
//
// Link status (32 bytes, answer and event payload): byte 0 link
// configuration errors (bit 5 module power, bit 7 module incompatible),
// byte 1 topology conflict, byte 2 link information (bit 0 up, bit 6 media
// available), byte 3 auto-negotiation information (bit 0 completed, bit 5
// transmit pause, bit 6 receive pause, bit 7 qualified module), byte 4 FEC
// information (bit 0 BASE-R, bit 1 RS), bytes 6-7 maximum frame size,
// bytes 10-11 speed code, bytes 16-31 the current PHY type (two u64).
//
// Link-status events are one-shot: the firmware posts one when events are
// on and the cause is not masked, and then turns events off until the
// driver asks for them again (0x0607 with flags 3).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "device/DeviceEvents.h"
#include "device/DeviceProfile.h"
#include "device/firmware/Firmware.h"

namespace device::fw {

namespace op {
constexpr std::uint16_t kGetPhyCaps = 0x0600;
constexpr std::uint16_t kSetPhyConfig = 0x0601;
constexpr std::uint16_t kSetMacConfig = 0x0603;
constexpr std::uint16_t kRestartAutoneg = 0x0605;
constexpr std::uint16_t kGetLinkStatus = 0x0607;
constexpr std::uint16_t kSetEventMask = 0x0613;
constexpr std::uint16_t kGetLinkTopoHandle = 0x06E0;
constexpr std::uint16_t kSetPortIdLed = 0x06E9;
}  // namespace op

namespace rc {
// A PHY configuration change the firmware does not take in its current mode.
constexpr std::uint16_t kModeRefused = 21;
}  // namespace rc

// Causes of a link-status event: the bits of the 0x0613 mask (a set bit
// masks the cause).
namespace linkevent {
constexpr std::uint16_t kLinkUpDown = 0x0002;
constexpr std::uint16_t kMediaChange = 0x0004;
}  // namespace linkevent

struct PhyOptions {
    // Virtual time from a (re)start of the link to link up; longer than a
    // PF's bring-up with its NVM reads, so the bring-up finds the link down.
    sim::VTime trainingTime = 100 * sim::kNsPerMs;

    // The module in the cage: present, qualified, and its module type bytes
    // when they differ from those of the cable the profile's speed gives
    // (byte 1: 1 passive, 2 active copper).
    bool mediaPresent = true;
    bool moduleQualified = true;
    std::optional<std::array<std::uint8_t, 3>> moduleType;
    // Capabilities: pause ability (bit 0 transmit, bit 1 receive), automatic
    // FEC, the FEC option byte, module compliance of the default configuration.
    std::uint8_t pauseAbility = 0x03;
    bool autoFec = true;
    std::uint8_t fecOptions = 0xDF;
    std::uint8_t moduleCompliance = 0;
    // The port sits behind a cage: the topology's port-cage lookup succeeds.
    bool portCage = true;
    // PHY configuration changes are refused in the current mode (0x0601
    // answers kModeRefused and changes nothing).
    bool refuseConfigChanges = false;

    // The two MAC registers the driver passes on in 0x0603.
    std::uint32_t pauseQuantaRegister = 0x0000FFFF;
    std::uint32_t pauseRefreshRegister = 0x00007FFF;
};

// A PHY configuration as the driver applied it (24 bytes).
struct PhyConfig {
    std::uint64_t typeLow = 0;
    std::uint64_t typeHigh = 0;
    std::uint8_t caps = 0;
    std::uint8_t lowPower = 0;
    std::uint16_t eee = 0;
    std::uint16_t eeer = 0;
    std::uint8_t fecOptions = 0;
    std::uint8_t moduleCompliance = 0;
    bool operator==(const PhyConfig&) const = default;
};

struct PortLink {
    bool up = false;
    bool enabled = true;   // the link may train (restart with enable, or an applied configuration with bit 3)
    bool training = false;
    DeviceEvents::Token trainingEvent = 0;
    bool eventsOn = false;  // link-status events (one-shot)
    std::uint16_t eventMask = 0;
    bool configApplied = false;
    PhyConfig config;
    std::uint16_t maxFrameSize = 9728;
    std::uint16_t macQuanta = 0;
    std::uint16_t macRefresh = 0;
    bool autoDrop = false;
    bool indicatorBlinking = false;
    // What happened, for tests and korvu-sim.
    std::uint32_t configsApplied = 0;
    std::uint32_t configsRefused = 0;
    std::uint32_t macConfigs = 0;
    std::uint32_t restarts = 0;
    std::uint32_t linkUps = 0;
    std::uint32_t linkDowns = 0;
    std::uint32_t eventsPosted = 0;
    sim::VTime lastUp = 0;
};

// What the device profile's port speed makes of a port: the speed code and
// the PHY type its link trains with (a direct-attach cable from 10 Gb/s up,
// BASE-T below), the cable's PHY types (that one and those of the lower
// speeds), the port's PHY types (the cable's and the fibre types of the
// same speeds), the module type bytes, and the FEC and pause the profile
// chose. A speed the model has no PHY type for gives none: no link.
struct LinkPlan {
    std::uint16_t speedCode = 0x8000;
    std::uint64_t linkLow = 0;
    std::uint64_t linkHigh = 0;
    std::uint64_t mediaLow = 0;
    std::uint64_t mediaHigh = 0;
    std::uint64_t topologyLow = 0;
    std::uint64_t topologyHigh = 0;
    std::array<std::uint8_t, 3> moduleType{};
    DeviceProfile::LinkFec fec = DeviceProfile::LinkFec::None;
    bool txPause = false;
    bool rxPause = false;
};
LinkPlan PlanLink(const DeviceProfile& profile, const PhyOptions& options);

class PhyModel {
public:
    explicit PhyModel(PhyOptions options) : m_options(std::move(options)) {}

    PhyOptions& Options() { return m_options; }
    // The link of the device's profile and these options.
    LinkPlan Plan() const;
    std::size_t PortCount() const { return m_ports.size(); }
    PortLink& Port(std::size_t port) { return m_ports.at(port); }

    // The link status of a port as the firmware reports it.
    std::array<std::uint8_t, 32> Status(std::size_t port) const;

    // ---- the device side: the module is plugged in or pulled out; the link
    // is taken down (as by the peer) or retrained.
    void SetMediaPresent(Firmware& fw, std::size_t port, bool present);
    void DropLink(Firmware& fw, std::size_t port);
    void Retrain(Firmware& fw, std::size_t port);
    // A device reset: every link down, configuration and events back to
    // their power-on state, training again.
    void DeviceWasReset(Firmware& fw);

    // ---- command handlers
    void GetPhyCaps(Firmware& fw, Command& c);
    void SetPhyConfig(Firmware& fw, Command& c);
    void SetMacConfig(Firmware& fw, Command& c);
    void RestartAutoneg(Firmware& fw, Command& c);
    void GetLinkStatus(Firmware& fw, Command& c);
    void SetEventMask(Firmware& fw, Command& c);
    void GetLinkTopoHandle(Firmware& fw, Command& c);
    void SetPortIdLed(Firmware& fw, Command& c);

    // Sets the ports up (one per function) and starts their training.
    void Start(Firmware& fw);

private:
    bool ValidPort(const Command& c, std::size_t& port) const;
    bool MediaHasLinkType(const LinkPlan& plan) const;
    void LinkDown(Firmware& fw, std::size_t port, std::uint16_t cause);
    void TrainingDone(Firmware& fw, std::size_t port);
    void Notify(Firmware& fw, std::size_t port, std::uint16_t cause);

    PhyOptions m_options;
    Firmware* m_firmware = nullptr;
    std::vector<PortLink> m_ports;
};

// Installs the PHY and link commands in the firmware's command table
// (Firmware::Attach does it) and starts the links; the model lives as long as
// the firmware. A second call returns the same model.
PhyModel& InstallPhyCommands(Firmware& firmware, PhyOptions options = {});
PhyModel* FindPhyModel(Firmware& firmware);

}  // namespace device::fw
