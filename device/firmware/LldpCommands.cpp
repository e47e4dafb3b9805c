// The firmware's answers to the DCB and LLDP commands, its LLDP agent on
// the port's wire and its MIB-change events.
#include "device/firmware/LldpCommands.h"

#include <algorithm>
#include <memory>

#include "device/Device.h"
#include "device/firmware/FirmwareModels.h"
#include "device/pci/PciFunction.h"

namespace device::fw {

namespace {

constexpr std::uint8_t kMibLocal = 0;
constexpr std::uint8_t kMibRemote = 1;
constexpr std::uint8_t kTcBitmapSet = 0x80;

// The length test comes first, so bytes 12 and 13, the EtherType in network byte order, are read
// only from a frame with a whole Ethernet header.
bool IsLldp(const lldp::Bytes& frame) {
    return frame.size() >= lldp::kHeaderLength && ((frame[12] << 8) | frame[13]) == lldp::kEtherType;
}

}  // namespace

LldpModel::LldpModel(std::size_t functions) : m_states(functions) {
    for (LldpPortState& s : m_states) s.localTlvs = DefaultLocalTlvs();
}

// Each ETS TLV takes 27 bytes (2 header, 4 OUI and subtype, 21 body) and the PFC TLV 8, so the
// result is 62 bytes, which LocalMib wraps into a 100-byte frame.
lldp::Bytes LldpModel::DefaultLocalTlvs() {
    lldp::EtsTables t;
    t.bandwidth[0] = 100;
    t.tsa.fill(2);
    lldp::Bytes tlvs = lldp::EtsConfigTlv(true, false, 0, t);
    const lldp::Bytes rec = lldp::EtsRecommendationTlv(t);
    tlvs.insert(tlvs.end(), rec.begin(), rec.end());
    const lldp::Bytes pfc = lldp::PfcTlv(true, false, 8, 0);
    tlvs.insert(tlvs.end(), pfc.begin(), pfc.end());
    return tlvs;
}

// Built anew on each call from the current LAN address and TLVs, so a change to either shows in
// the next read or transmission.
lldp::Bytes LldpModel::LocalMib(Firmware& fw, std::size_t function) const {
    return lldp::Frame(fw.State(function).lanAddress, m_states.at(function).localTlvs);
}

void LldpModel::SendLocalMib(Firmware& fw, std::size_t function) {
    ++State(function).framesSent;
    fw.Owner().Port(function).Transmit(LocalMib(fw, function));
}

void LldpModel::PartnerSends(Firmware& fw, std::size_t function, const lldp::Bytes& frame) {
    fw.Owner().Port(function).Arrive(frame);
}

void LldpModel::Received(Firmware& fw, std::size_t function, const lldp::Bytes& frame) {
    LldpPortState& s = State(function);
    // A stopped agent ignores frames entirely: the last remote MIB stays readable and no counter
    // moves.
    if (!s.agentRunning || !IsLldp(frame)) return;
    if (frame.size() > lldp::kMaxMib) {
        ++s.oversizedDropped;
        return;
    }
    // The new frame replaces the previous one whole, even with events off. The event counter below
    // moves only when RaiseLldpMibChange reports success.
    s.remoteMib = frame;
    ++s.remoteMibs;
    if (s.mibChangeEvents && fw.RaiseLldpMibChange(function, frame)) ++s.mibChangeEventsPosted;
}

// From the initial bitmap 0x01, setting 0x06 gives 0x07, and clearing 0x02 then leaves 0x05. Any
// other operation byte is refused with the bitmap unchanged.
void LldpModel::TcBitmap(Firmware&, Command& c) {
    LldpPortState& s = State(c.function);
    c.dataLength = 0;
    const std::uint8_t bitmap = c.desc.params[0];
    if (c.desc.params[1] == kTcBitmapSet)
        s.tcBitmap |= bitmap;
    else if (c.desc.params[1] == 0)
        s.tcBitmap = std::uint8_t(s.tcBitmap & ~bitmap);
    else {
        c.returnValue = rc::kInvalid;
        return;
    }
    c.desc.params[0] = s.tcBitmap;
}

void LldpModel::SetDcbParams(Firmware&, Command& c) {
    c.dataLength = 0;
    if (c.desc.params[1] != 1 || c.desc.params[0] > 1) {
        c.returnValue = rc::kInvalid;
        return;
    }
    State(c.function).dcbParamsFlag = c.desc.params[0];
}

void LldpModel::GetMib(Firmware& fw, Command& c) {
    const LldpPortState& s = State(c.function);
    const std::uint8_t type = c.desc.params[0] & 0x3;
    const std::uint8_t bridge = (c.desc.params[0] >> 2) & 0x3;
    c.dataLength = 0;
    if (!c.hasBuffer || bridge != 0 || type > kMibRemote) {
        c.returnValue = rc::kInvalid;
        return;
    }
    const lldp::Bytes local = LocalMib(fw, c.function);
    const std::uint16_t remoteLength = s.remoteMib ? std::uint16_t(s.remoteMib->size()) : 0;
    // This test must stay ahead of the selection below, which dereferences remoteMib for a remote
    // read.
    if (type == kMibRemote && !s.remoteMib) {
        c.returnValue = rc::kNoEntry;
        return;
    }
    const lldp::Bytes& mib = type == kMibLocal ? local : *s.remoteMib;
    if (mib.size() > c.buffer.size()) {
        c.returnValue = rc::kNoSpace;
        return;
    }
    std::copy(mib.begin(), mib.end(), c.buffer.begin());
    // Both lengths are reported whichever MIB was asked for, the remote one as 0 if no frame has
    // arrived; dataLength covers just the MIB that was copied.
    c.desc.SetParam16(2, std::uint16_t(local.size()));
    c.desc.SetParam16(4, remoteLength);
    c.dataLength = std::uint16_t(mib.size());
}

void LldpModel::MibChangeEvents(Firmware&, Command& c) {
    c.dataLength = 0;
    State(c.function).mibChangeEvents = (c.desc.params[0] & 0x1) == 0;
}

void LldpModel::Stop(Firmware&, Command& c) {
    LldpPortState& s = State(c.function);
    c.dataLength = 0;
    s.agentRunning = false;
    s.agentShutDown = (c.desc.params[0] & 0x1) != 0;
    s.persistent = (c.desc.params[0] & 0x2) != 0;
}

void LldpModel::Start(Firmware& fw, Command& c) {
    LldpPortState& s = State(c.function);
    c.dataLength = 0;
    // Masking out the persistent bit leaves 1 for the accepted values 1 and 3. Values 0 and 2 lack
    // the start bit, and any higher bit is refused, all before the state changes.
    if ((c.desc.params[0] & ~0x2) != 0x1) {
        c.returnValue = rc::kInvalid;
        return;
    }
    s.agentRunning = true;
    s.agentShutDown = false;
    s.persistent = (c.desc.params[0] & 0x2) != 0;
    SendLocalMib(fw, c.function);
}

void LldpModel::GetCeeConfig(Firmware&, Command& c) {
    const LldpPortState& s = State(c.function);
    c.dataLength = 0;
    // Checked before the buffer, so a port without a CEE configuration answers kNoEntry even to a
    // command that brings no buffer.
    if (!s.ceeConfig) {
        c.returnValue = rc::kNoEntry;  // the firmware does not run CEE
        return;
    }
    if (!c.hasBuffer || c.buffer.size() < lldp::kCeeConfigSize) {
        c.returnValue = rc::kInvalid;
        return;
    }
    std::copy(s.ceeConfig->begin(), s.ceeConfig->end(), c.buffer.begin());
    c.dataLength = std::uint16_t(lldp::kCeeConfigSize);
}

void LldpModel::SetLocalMib(Firmware& fw, Command& c) {
    LldpPortState& s = State(c.function);
    c.dataLength = 0;
    const std::size_t length = c.desc.Param16(2);
    bool complete = false;
    // Frame with no extra TLVs takes 38 bytes (14 header, 9 for each id, 4 TTL, 2 end), so at most
    // 1462 bytes of TLVs keep the local MIB within kMaxMib.
    if (!c.readsBuffer || length == 0 || length != c.buffer.size() ||
        length > lldp::kMaxMib - lldp::Frame(fw.State(c.function).lanAddress, {}).size()) {
        c.returnValue = rc::kInvalid;
        return;
    }
    (void)lldp::Walk(c.buffer, 0, &complete);
    // Walk clears the flag when a TLV runs past the buffer. Refusing here, before any assignment,
    // leaves the previous local MIB in force.
    if (!complete) {
        c.returnValue = rc::kInvalid;
        return;
    }
    s.localTlvs = c.buffer;
    s.localMibType = c.desc.params[0];
    ++s.localMibWrites;
    // While the agent is stopped the new TLVs are stored but not sent; the next Start transmits
    // them.
    if (s.agentRunning) SendLocalMib(fw, c.function);
}

void LldpModel::DcbxAgentControl(Firmware&, Command& c) {
    LldpPortState& s = State(c.function);
    c.dataLength = 0;
    if (c.desc.params[0] > 1) {
        c.returnValue = rc::kInvalid;
        return;
    }
    s.dcbxAgentRunning = c.desc.params[0] == 1;
    c.desc.params[0] = s.dcbxAgentRunning ? 1 : 0;
}

LldpModel& InstallLldpCommands(Firmware& firmware) {
    // Installing twice would add a second receiver to each port, and each frame would then be
    // processed twice.
    if (LldpModel* existing = FindLldpModel(firmware)) return *existing;
    auto model = std::make_shared<LldpModel>(firmware.FunctionCount());
    auto bind = [&](std::uint16_t opcode, void (LldpModel::*handler)(Firmware&, Command&)) {
        // Each handler holds a shared pointer to the model, so the model lives at least as long as
        // any handler bound to it.
        firmware.SetHandler(QueueKind::Admin, opcode,
                            [model, handler](Firmware& fw, Command& c) { ((*model).*handler)(fw, c); });
    };
    bind(op::kDcbTcBitmap, &LldpModel::TcBitmap);
    bind(op::kSetDcbParams, &LldpModel::SetDcbParams);
    bind(op::kLldpGetMib, &LldpModel::GetMib);
    bind(op::kLldpMibChangeEvents, &LldpModel::MibChangeEvents);
    bind(op::kLldpStop, &LldpModel::Stop);
    bind(op::kLldpStart, &LldpModel::Start);
    bind(op::kGetCeeDcbConfig, &LldpModel::GetCeeConfig);
    bind(op::kLldpSetLocalMib, &LldpModel::SetLocalMib);
    bind(op::kDcbxAgentControl, &LldpModel::DcbxAgentControl);
    Device& device = firmware.Owner();
    for (std::size_t i = 0; i < firmware.FunctionCount(); ++i) {
        auto& file = device.Function(i).Registers();
        registers::RegisterDef status = registers::ReadWrite("DCBX_STATUS", lldp::kDcbxStatusRegister);
        status.writable = 0;
        // Reads go to the port's current state, so a test that changes dcbxStatus through State
        // sees it in the register at once, cut to three bits.
        status.onRead = [model, i](std::uint64_t, std::uint32_t, std::uint32_t) {
            return std::uint32_t(model->State(i).dcbxStatus & 0x7);
        };
        if (!file.IsDefined(lldp::kDcbxStatusRegister)) file.Define(status);
        // The receiver keeps the model only weakly and looks the firmware up again for each frame;
        // if either is gone, the frame is ignored.
        std::weak_ptr<LldpModel> weak = model;
        device.Port(i).AddReceiver([weak, &device, i](const lldp::Bytes& frame) {
            auto m = weak.lock();
            Firmware* fw = m ? Firmware::Find(device) : nullptr;
            if (fw != nullptr) m->Received(*fw, i, frame);
        });
    }
    // FindLldpModel looks here, so the early return at the top of this function depends on this
    // registration.
    FirmwareModels<LldpModel>::Register(firmware, model);
    return *model;
}

LldpModel* FindLldpModel(Firmware& firmware) { return FirmwareModels<LldpModel>::Find(firmware); }

}  // namespace device::fw
