// The firmware's LLDP agent and DCBX, per port (port p belongs to physical
// function p): the local MIB (the DCB TLVs the driver set, or the
// firmware's own), the remote MIB (the last LLDP frame the link partner
// sent), MIB-change events (0x0A01) on the admin receive queue, the DCBX
// status register, and the CEE operational configuration, which the
// firmware answers when it runs CEE and says "not present" (return value 2)
// otherwise.
//
// Commands: 0x0301 TC bitmap (descriptor byte 16 the bitmap, byte 17 0x80
// set or 0 clear; the answer's byte 16 the resulting bitmap), 0x0306 DCB
// parameters (byte 16 the flag, byte 17 must be 1), 0x0A00 read a MIB (byte
// 16 bits 1:0 local 0 or remote 1, bits 3:2 the bridge type, only 0; answer
// bytes 18-19 the local and 20-21 the remote MIB length; a missing remote
// MIB answers 2), 0x0A01 MIB-change events (byte 16 bit 0 stops them),
// 0x0A05 stop the agent (bit 0 shut down, bit 1 persistent), 0x0A06 start
// it (byte 16 1, or 3 persistent), 0x0A07 the CEE configuration (32
// bytes), 0x0A08 set the local MIB (byte 16 the MIB type, bytes 18-19 the
// length; its TLVs must fit the buffer), 0x0A09 DCBX agent control (byte 16
// 1 start, 0 stop; the answer's byte 16 is 1 while it runs).
//
// The agent puts its local MIB on the wire when it starts and whenever the
// local MIB is set. While it runs, an LLDP frame the port takes from the
// wire becomes the remote MIB (one longer than 1500 bytes is dropped and
// counted) and raises a MIB-change event carrying it when the events are on.
// The simulated link partner sends any frame at all: PartnerSends.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "device/firmware/Firmware.h"
#include "device/firmware/LldpFrames.h"

namespace device::fw {

namespace op {
constexpr std::uint16_t kDcbTcBitmap = 0x0301;
constexpr std::uint16_t kSetDcbParams = 0x0306;
constexpr std::uint16_t kLldpGetMib = 0x0A00;
constexpr std::uint16_t kLldpMibChangeEvents = 0x0A01;
constexpr std::uint16_t kLldpStop = 0x0A05;
constexpr std::uint16_t kLldpStart = 0x0A06;
constexpr std::uint16_t kGetCeeDcbConfig = 0x0A07;
constexpr std::uint16_t kLldpSetLocalMib = 0x0A08;
constexpr std::uint16_t kDcbxAgentControl = 0x0A09;
}  // namespace op

namespace lldp {
constexpr std::uint32_t kDcbxStatusRegister = 0x00083020;  // bits 2:0
constexpr std::uint8_t kDcbxDone = 2;
constexpr std::uint8_t kDcbxDisabled = 7;
constexpr std::size_t kCeeConfigSize = 32;
using CeeConfig = std::array<std::uint8_t, kCeeConfigSize>;
}  // namespace lldp

struct LldpPortState {
    bool agentRunning = true;
    bool agentShutDown = false;  // the last stop shut the agent down
    bool persistent = false;     // the last start or stop was to persist
    std::uint8_t dcbxStatus = lldp::kDcbxDone;
    bool dcbxAgentRunning = true;
    bool mibChangeEvents = true;
    std::uint8_t tcBitmap = 0x01;
    std::optional<std::uint8_t> dcbParamsFlag;
    std::uint8_t localMibType = 0;
    lldp::Bytes localTlvs;                   // the DCB TLVs of the local MIB
    std::optional<lldp::Bytes> remoteMib;    // the partner's last LLDP frame
    std::optional<lldp::CeeConfig> ceeConfig;  // none: the firmware does not run CEE
    std::uint32_t localMibWrites = 0;
    std::uint32_t framesSent = 0;
    std::uint32_t remoteMibs = 0;        // LLDP frames taken as the remote MIB
    std::uint32_t oversizedDropped = 0;  // LLDP frames longer than a MIB
    std::uint32_t mibChangeEventsPosted = 0;
};

class LldpModel {
public:
    explicit LldpModel(std::size_t functions);

    LldpPortState& State(std::size_t function) { return m_states.at(function); }

    // The firmware's own DCB TLVs: willing ETS with every priority on TC 0
    // at 100 %, the same recommendation, willing PFC for 8 classes, none on.
    static lldp::Bytes DefaultLocalTlvs();
    // The local MIB as the firmware reads it back and sends it: a frame from
    // the port's LAN address carrying the local DCB TLVs.
    lldp::Bytes LocalMib(Firmware& fw, std::size_t function) const;

    // The port's link partner sends `frame` (any bytes): the port takes it
    // from the wire.
    void PartnerSends(Firmware& fw, std::size_t function, const lldp::Bytes& frame);

    // Frames the port took from the wire.
    void Received(Firmware& fw, std::size_t function, const lldp::Bytes& frame);

    void TcBitmap(Firmware& fw, Command& c);
    void SetDcbParams(Firmware& fw, Command& c);
    void GetMib(Firmware& fw, Command& c);
    void MibChangeEvents(Firmware& fw, Command& c);
    void Stop(Firmware& fw, Command& c);
    void Start(Firmware& fw, Command& c);
    void GetCeeConfig(Firmware& fw, Command& c);
    void SetLocalMib(Firmware& fw, Command& c);
    void DcbxAgentControl(Firmware& fw, Command& c);

private:
    void SendLocalMib(Firmware& fw, std::size_t function);

    std::vector<LldpPortState> m_states;
};

// Installs the commands and the DCBX status register (Firmware::Attach does
// it); a second call returns the same model.
LldpModel& InstallLldpCommands(Firmware& firmware);
LldpModel* FindLldpModel(Firmware& firmware);

}  // namespace device::fw
