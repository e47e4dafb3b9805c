// The firmware's answers to the PHY and link commands, and the links.
#include "device/firmware/PhyCommands.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "device/Device.h"
#include "device/firmware/FirmwareModels.h"
#include "device/firmware/LittleEndian.h"
#include "device/registers/RegisterFile.h"

namespace device::fw {

namespace {

// Answers the PHY and link commands from one PhyModel and runs a small link state machine for each
// port. Installation binds the handlers and the pause registers, then Start creates one port per
// function and begins training. Configurations, restarts, media changes and resets end in LinkDown
// or Retrain, and a scheduled TrainingDone later raises the link. Changes are announced through
// Notify, whose event carries the same 32 bytes that Status builds for the link status query.
// Speed, cable and module are not kept per port: PlanLink derives them from the device profile and
// the options.
constexpr std::size_t kPhyCapsSize = 560;
constexpr std::size_t kPhyConfigSize = 24;
constexpr std::size_t kLinkStatusSize = 32;

// The report values below sit in place in the mode word and are not shifted: mode 0x0005 masked
// with 0x000E gives 4, the active report.
constexpr std::uint16_t kReportModeBits = 0x000E;
constexpr std::uint16_t kReportNoMedia = 0;
constexpr std::uint16_t kReportMedia = 2;
constexpr std::uint16_t kReportActive = 4;
constexpr std::uint16_t kReportDefault = 8;

constexpr std::uint8_t kCapLinkEnable = 0x08;
constexpr std::uint8_t kCapDefaultBit5 = 0x20;
constexpr std::uint8_t kCapAutoFec = 0x80;

constexpr std::uint8_t kRestartBit = 0x02;
constexpr std::uint8_t kRestartEnableLink = 0x04;

constexpr std::uint16_t kEventsChange = 0x2;  // 0x0607 flags: bit 1 changes the setting to bit 0
constexpr std::uint16_t kEventsOn = 0x1;

constexpr std::uint8_t kTopoPortCage = 0x26;

constexpr std::uint32_t kPauseQuantaRegister = 0x001E37E0;
constexpr std::uint32_t kPauseRefreshRegister = 0x001E3900;

// Zeroes the data length so a refused command reports no data. It does not end the handler, so
// callers return right after it.
void Refuse(Command& c) {
    c.returnValue = rc::kInvalid;
    c.dataLength = 0;
}

// The cable and port of each speed: speed in Mb/s, speed code, the PHY
// type the link trains with and the port's fibre type of that speed.
struct SpeedRow {
    std::uint32_t mbps;
    std::uint16_t code;
    unsigned linkBit;
    unsigned fibreBit;
};
// PlanLink visits each row, so the order does not matter. The last two columns are bit numbers in
// the low 64-bit PHY type word. Where they are equal, as for 5GBASE_T, both set the same bit.
constexpr SpeedRow kSpeeds[] = {
    {100000, 0x0400, 51, 52},  // 100GBASE_CR4, 100GBASE_SR4
    {50000, 0x0200, 36, 37},   // 50GBASE_CR2, 50GBASE_SR2
    {40000, 0x0100, 30, 31},   // 40GBASE_CR4, 40GBASE_SR4
    {25000, 0x0080, 20, 23},   // 25GBASE_CR, 25GBASE_SR
    {10000, 0x0020, 13, 14},   // 10G_SFI_DA, 10GBASE_SR
    {5000, 0x0010, 10, 10},    // 5GBASE_T
    {2500, 0x0008, 7, 7},      // 2500BASE_T
    {1000, 0x0004, 2, 3},      // 1000BASE_T, 1000BASE_SX
    {100, 0x0002, 0, 0},       // 100BASE_TX
};
constexpr std::uint32_t kDirectAttachFromMbps = 10000;

}  // namespace

// Rows above the port speed are skipped, the equal row sets the link type, and slower rows only
// widen the masks. A 25000 Mb/s port gets code 0x0080 and link bit 20, media bits 20, 13, 10, 7, 2
// and 0, and topology bits 23, 14 and 3 on top of those.
LinkPlan PlanLink(const DeviceProfile& profile, const PhyOptions& options) {
    LinkPlan plan;
    for (const SpeedRow& row : kSpeeds) {
        if (row.mbps > profile.portSpeedMbps) continue;
        if (row.mbps == profile.portSpeedMbps) {
            plan.speedCode = row.code;
            plan.linkLow = 1ull << row.linkBit;
            plan.moduleType = {0x00, std::uint8_t(row.mbps >= kDirectAttachFromMbps ? 0x01 : 0x00), 0x00};
        }
        plan.mediaLow |= 1ull << row.linkBit;
        plan.topologyLow |= (1ull << row.linkBit) | (1ull << row.fibreBit);
    }
    // A speed without a row, such as 20000, still collects the slower rows in the loop. Clearing
    // both masks leaves no low-word type for MediaHasLinkType to match.
    if (plan.linkLow == 0) plan.mediaLow = plan.topologyLow = 0;  // no cable for that speed
    // Applied after the loop so that a configured module type wins over the one derived from the
    // speed.
    if (options.moduleType) plan.moduleType = *options.moduleType;
    plan.fec = profile.linkFec;
    plan.txPause = profile.txPause;
    plan.rxPause = profile.rxPause;
    return plan;
}

// Computed anew on each call, so changed options take effect at the next command or event. Before
// Start has stored the firmware, the result is an empty plan.
LinkPlan PhyModel::Plan() const {
    return m_firmware != nullptr ? PlanLink(m_firmware->Owner().Profile(), m_options) : LinkPlan{};
}

void PhyModel::Start(Firmware& fw) {
    m_firmware = &fw;
    // Port and function share one index: port p belongs to function p, which is also where Notify
    // posts its events.
    m_ports.assign(fw.FunctionCount(), PortLink{});
    for (std::size_t p = 0; p < m_ports.size(); ++p) Retrain(fw, p);
}

// The port number is zero-based and is written even when the check fails, so callers use it only
// after a true result.
bool PhyModel::ValidPort(const Command& c, std::size_t& port) const {
    port = c.desc.params[0];
    return port < m_ports.size();
}

bool PhyModel::MediaHasLinkType(const LinkPlan& plan) const {
    return (plan.linkLow & plan.mediaLow) != 0 || (plan.linkHigh & plan.mediaHigh) != 0;
}

// Speed, FEC and PHY types stay zero while the link is down. An index outside the port list throws
// from at().
std::array<std::uint8_t, 32> PhyModel::Status(std::size_t port) const {
    const PortLink& l = m_ports.at(port);
    const LinkPlan plan = Plan();
    std::array<std::uint8_t, 32> s{};
    s[2] = std::uint8_t((l.up ? 0x01 : 0) | (m_options.mediaPresent ? 0x40 : 0));
    // Bit 7 needs a module that is both present and qualified. With the link up and pause in both
    // directions the byte becomes 0x80 + 0x01 + 0x20 + 0x40 = 0xE1.
    std::uint8_t an = m_options.mediaPresent && m_options.moduleQualified ? 0x80 : 0;
    if (l.up) {
        an |= 0x01;
        if (plan.txPause) an |= 0x20;
        if (plan.rxPause) an |= 0x40;
        s[4] = plan.fec == DeviceProfile::LinkFec::BaseR ? 0x01 : plan.fec == DeviceProfile::LinkFec::Rs ? 0x02 : 0x00;
        PutLe16(&s[10], plan.speedCode);
        PutLe64(&s[16], plan.linkLow);
        PutLe64(&s[24], plan.linkHigh);
    }
    s[3] = an;
    PutLe16(&s[6], l.maxFrameSize);
    return s;
}

void PhyModel::Notify(Firmware& fw, std::size_t port, std::uint16_t cause) {
    PortLink& l = m_ports[port];
    // A set mask bit suppresses its cause. A suppressed event leaves the port armed.
    if (!l.eventsOn || (l.eventMask & cause) != 0) return;
    Event e;
    e.opcode = op::kGetLinkStatus;
    e.params[0] = std::uint8_t(port);
    // The status is taken here, so callers must update the link state before they call Notify.
    const std::array<std::uint8_t, 32> status = Status(port);
    e.data.assign(status.begin(), status.end());
    // The port is disarmed only when the event was posted; after a failed post the next change
    // tries again.
    if (fw.PostEvent(port, QueueKind::Admin, std::move(e))) {
        ++l.eventsPosted;
        l.eventsOn = false;  // one-shot until the driver asks again
    }
}

void PhyModel::LinkDown(Firmware& fw, std::size_t port, std::uint16_t cause) {
    PortLink& l = m_ports[port];
    // Pending training is cancelled even if the link is already down. Otherwise the old callback
    // could still fire and raise a link that was just taken down.
    if (l.trainingEvent != 0) fw.Events().Cancel(l.trainingEvent);
    l.trainingEvent = 0;
    l.training = false;
    // A link that is already down is neither counted nor announced a second time.
    if (!l.up) return;
    l.up = false;
    ++l.linkDowns;
    Notify(fw, port, cause);
}

// Going through LinkDown first replaces a pending training instead of adding a second one. If the
// link was up, the down event uses up the one-shot arming, so the later up event is posted only if
// the driver has armed the port again in between.
void PhyModel::Retrain(Firmware& fw, std::size_t port) {
    LinkDown(fw, port, linkevent::kLinkUpDown);
    PortLink& l = m_ports[port];
    if (!l.enabled || !m_options.mediaPresent) return;
    l.training = true;
    // The callback holds this model and the firmware by reference, so both must still exist when
    // the training time ends.
    l.trainingEvent = fw.Events().After(m_options.trainingTime, "link-training-" + std::to_string(port),
                                        [this, &fw, port] { TrainingDone(fw, port); });
}

void PhyModel::TrainingDone(Firmware& fw, std::size_t port) {
    PortLink& l = m_ports[port];
    l.trainingEvent = 0;
    l.training = false;
    const LinkPlan plan = Plan();
    // Checked again here because the enable state, the media or the options may have changed
    // during the training time.
    if (!l.enabled || !m_options.mediaPresent || !MediaHasLinkType(plan)) return;
    // With link bit 20 planned, an applied configuration that offers only bit 13 leaves the link
    // down. As training is already cleared, sending the same configuration again starts another
    // attempt.
    if (l.configApplied && (l.config.typeLow & plan.linkLow) == 0 && (l.config.typeHigh & plan.linkHigh) == 0)
        return;  // the configuration leaves no PHY type to train with
    l.up = true;
    ++l.linkUps;
    l.lastUp = sim::Now();
    Notify(fw, port, linkevent::kLinkUpDown);
}

void PhyModel::SetMediaPresent(Firmware& fw, std::size_t port, bool present) {
    if (m_options.mediaPresent == present) return;
    // Changed before any notification, so the status inside the event already shows the new media
    // state.
    m_options.mediaPresent = present;
    if (!present) {
        // Read before LinkDown clears it. A link that was up reports its loss as a link change, so
        // the media change is posted only for a port that was already down.
        const bool wasUp = m_ports.at(port).up;
        LinkDown(fw, port, linkevent::kLinkUpDown);
        if (!wasUp) Notify(fw, port, linkevent::kMediaChange);
        return;
    }
    Notify(fw, port, linkevent::kMediaChange);
    Retrain(fw, port);
}

// Leaves the enabled flag alone and schedules no training, so the link stays down until something
// calls Retrain.
void PhyModel::DropLink(Firmware& fw, std::size_t port) { LinkDown(fw, port, linkevent::kLinkUpDown); }

void PhyModel::DeviceWasReset(Firmware& fw) {
    for (std::size_t p = 0; p < m_ports.size(); ++p) {
        PortLink& l = m_ports[p];
        l.eventsOn = false;  // nothing is told across a reset
        // Must run before the port state is replaced: it cancels the pending training, whose event
        // id would otherwise be lost.
        LinkDown(fw, p, linkevent::kLinkUpDown);
        // Only the counters survive. Configuration, event mask, frame size and the other settings
        // return to their defaults before training starts again.
        PortLink fresh;
        fresh.configsApplied = l.configsApplied;
        fresh.configsRefused = l.configsRefused;
        fresh.macConfigs = l.macConfigs;
        fresh.restarts = l.restarts;
        fresh.linkUps = l.linkUps;
        fresh.linkDowns = l.linkDowns;
        fresh.eventsPosted = l.eventsPosted;
        l = fresh;
        Retrain(fw, p);
    }
}

// ---------------------------------------------------------------- commands

void PhyModel::GetPhyCaps(Firmware& fw, Command& c) {
    const std::uint16_t mode = c.desc.Param16(2);
    const std::uint16_t report = mode & kReportModeBits;
    // Only bits 0 to 3 may be set, so mode 0x0010 is refused, as is a buffer below 560 bytes.
    if ((mode & ~(kReportModeBits | 0x1)) != 0 || !c.hasBuffer || c.buffer.size() < kPhyCapsSize) {
        Refuse(c);
        return;
    }
    const std::size_t port = std::min<std::size_t>(c.function, m_ports.size() - 1);
    std::vector<std::uint8_t>& b = c.buffer;
    // The reports below fill only some fields; the rest must read as zero and not as what the
    // caller left there.
    std::fill(b.begin(), b.end(), 0);
    const PhyOptions& o = m_options;
    const LinkPlan plan = Plan();
    // A pause ability of 3 with automatic FEC gives 0x83.
    const std::uint8_t abilities = std::uint8_t((o.pauseAbility & 0x3) | (o.autoFec ? kCapAutoFec : 0));
    switch (report) {
    case kReportNoMedia:
        PutLe64(&b[0], plan.topologyLow);
        PutLe64(&b[8], plan.topologyHigh);
        b[16] = abilities;
        b[34] = o.fecOptions;
        break;
    case kReportMedia:
        // Without media the type words and module bytes stay zero, while abilities and FEC options
        // are still reported.
        if (o.mediaPresent) {
            PutLe64(&b[0], plan.mediaLow);
            PutLe64(&b[8], plan.mediaHigh);
            std::copy(plan.moduleType.begin(), plan.moduleType.end(), &b[37]);
        }
        b[16] = abilities;
        b[34] = o.fecOptions;
        b[35] = o.moduleCompliance;
        break;
    case kReportActive: {
        const PortLink& l = m_ports[port];
        if (l.configApplied) {
            PutLe64(&b[0], l.config.typeLow);
            PutLe64(&b[8], l.config.typeHigh);
            b[16] = l.config.caps;
            b[17] = l.config.lowPower;
            PutLe16(&b[18], l.config.eee);
            PutLe16(&b[20], l.config.eeer);
            b[34] = l.config.fecOptions;
            b[35] = l.config.moduleCompliance;
            break;
        }
        [[fallthrough]];  // nothing applied yet: the default configuration is active
    }
    case kReportDefault:
        // With no media to narrow the choice, the default offers each type of the topology.
        PutLe64(&b[0], o.mediaPresent ? plan.mediaLow : plan.topologyLow);
        PutLe64(&b[8], o.mediaPresent ? plan.mediaHigh : plan.topologyHigh);
        b[16] = std::uint8_t(abilities | kCapLinkEnable | kCapDefaultBit5);
        b[34] = o.fecOptions;
        b[35] = o.moduleCompliance;
        break;
    // Combined report bits, such as 0x6, end here. The buffer has already been cleared by then.
    default:
        Refuse(c);
        return;
    }
    if (o.mediaPresent) b[36] = o.moduleQualified ? 0x01 : 0x00;
    c.dataLength = static_cast<std::uint16_t>(kPhyCapsSize);
    (void)fw;
}

void PhyModel::SetPhyConfig(Firmware& fw, Command& c) {
    std::size_t port = 0;
    if (!ValidPort(c, port) || !c.readsBuffer || c.buffer.size() < kPhyConfigSize) {
        Refuse(c);
        return;
    }
    PortLink& l = m_ports[port];
    // The refusal is counted on the port, and its current configuration and link stay as they are.
    if (m_options.refuseConfigChanges) {
        ++l.configsRefused;
        c.returnValue = rc::kModeRefused;
        return;
    }
    const std::uint8_t* b = c.buffer.data();
    PhyConfig cfg;
    cfg.typeLow = Le64(&b[0]);
    cfg.typeHigh = Le64(&b[8]);
    cfg.caps = b[16];
    cfg.lowPower = b[17];
    cfg.eee = Le16(&b[18]);
    cfg.eeer = Le16(&b[20]);
    // FEC options and compliance sit at bytes 22 and 23 here, but at 34 and 35 in the capabilities
    // report, so the two layouts cannot be copied across as one block.
    cfg.fecOptions = b[22];
    cfg.moduleCompliance = b[23];
    // Compared before the stored configuration is overwritten. Repeating the same configuration
    // does not disturb a link that is up or training, but it restarts one that is down and idle.
    const bool changed = !l.configApplied || !(cfg == l.config);
    l.config = cfg;
    l.configApplied = true;
    ++l.configsApplied;
    l.enabled = (cfg.caps & kCapLinkEnable) != 0;
    if (!l.enabled)
        LinkDown(fw, port, linkevent::kLinkUpDown);
    else if (changed || (!l.up && !l.training))
        Retrain(fw, port);
}

void PhyModel::SetMacConfig(Firmware&, Command& c) {
    const std::uint16_t maxFrame = c.desc.Param16(0);
    if (maxFrame == 0 || m_ports.empty()) {
        Refuse(c);
        return;
    }
    PortLink& l = m_ports[std::min<std::size_t>(c.function, m_ports.size() - 1)];
    // The frame size appears in the next status; the link is not retrained for it.
    l.maxFrameSize = maxFrame;
    l.macQuanta = c.desc.Param16(4);
    l.macRefresh = c.desc.Param16(6);
    l.autoDrop = (c.desc.params[8] & 0x1) != 0;
    ++l.macConfigs;
}

void PhyModel::RestartAutoneg(Firmware& fw, Command& c) {
    std::size_t port = 0;
    const std::uint8_t flags = c.desc.params[2];
    if (!ValidPort(c, port) || (flags & kRestartBit) == 0) {
        Refuse(c);
        return;
    }
    PortLink& l = m_ports[port];
    ++l.restarts;
    // Flags 0x06 restart with the link enabled, 0x02 alone takes it down and keeps it disabled,
    // and 0x04 alone was refused above.
    l.enabled = (flags & kRestartEnableLink) != 0;
    if (l.enabled)
        Retrain(fw, port);
    else
        LinkDown(fw, port, linkevent::kLinkUpDown);
}

void PhyModel::GetLinkStatus(Firmware&, Command& c) {
    std::size_t port = 0;
    if (!ValidPort(c, port)) {
        Refuse(c);
        return;
    }
    PortLink& l = m_ports[port];
    const std::uint16_t flags = c.desc.Param16(2);
    // Flags 0x3 arm the event and 0x2 disarms it. Without bit 1 the setting stays, so 0x1 is a
    // plain query; the reply carries the resulting setting either way.
    if ((flags & kEventsChange) != 0) l.eventsOn = (flags & kEventsOn) != 0;
    c.desc.SetParam16(2, l.eventsOn ? kEventsOn : 0);
    if (c.hasBuffer) {
        const std::array<std::uint8_t, 32> status = Status(port);
        // A shorter buffer receives only the leading bytes, and the data length says how many.
        const std::size_t n = std::min(c.buffer.size(), kLinkStatusSize);
        std::copy(status.begin(), status.begin() + n, c.buffer.begin());
        c.dataLength = static_cast<std::uint16_t>(n);
    }
}

void PhyModel::SetEventMask(Firmware&, Command& c) {
    std::size_t port = 0;
    if (!ValidPort(c, port)) {
        Refuse(c);
        return;
    }
    m_ports[port].eventMask = c.desc.Param16(8);
}

void PhyModel::GetLinkTopoHandle(Firmware&, Command& c) {
    if (c.desc.params[2] != kTopoPortCage || !m_options.portCage || m_ports.empty()) {
        // Answered as a missing entry and not through Refuse, so a request for another node type
        // can be told from an invalid command.
        c.returnValue = rc::kNoEntry;
        return;
    }
    const std::size_t port = std::min<std::size_t>(c.function, m_ports.size() - 1);
    // Port 1 gets handle 0x0101.
    c.desc.SetParam16(4, std::uint16_t(0x0100 + port));
    c.desc.params[6] = std::uint8_t(port);
}

void PhyModel::SetPortIdLed(Firmware&, Command& c) {
    if (m_ports.empty()) {
        Refuse(c);
        return;
    }
    // Only the value 1 starts blinking; any other value stops it.
    m_ports[std::min<std::size_t>(c.function, m_ports.size() - 1)].indicatorBlinking = c.desc.params[2] == 1;
}

// ---------------------------------------------------------------- installation

PhyModel& InstallPhyCommands(Firmware& firmware, PhyOptions options) {
    // A second installation keeps the first model and ignores the new options.
    if (PhyModel* existing = FindPhyModel(firmware)) return *existing;
    auto model = std::make_shared<PhyModel>(std::move(options));
    const QueueKind admin = QueueKind::Admin;
    auto bind = [&](std::uint16_t opcode, void (PhyModel::*handler)(Firmware&, Command&)) {
        // Each handler holds its own shared pointer, which keeps the model alive as long as the
        // handler is installed.
        firmware.SetHandler(admin, opcode, [model, handler](Firmware& fw, Command& c) { ((*model).*handler)(fw, c); });
    };
    bind(op::kGetPhyCaps, &PhyModel::GetPhyCaps);
    bind(op::kSetPhyConfig, &PhyModel::SetPhyConfig);
    bind(op::kSetMacConfig, &PhyModel::SetMacConfig);
    bind(op::kRestartAutoneg, &PhyModel::RestartAutoneg);
    bind(op::kGetLinkStatus, &PhyModel::GetLinkStatus);
    bind(op::kSetEventMask, &PhyModel::SetEventMask);
    bind(op::kGetLinkTopoHandle, &PhyModel::GetLinkTopoHandle);
    bind(op::kSetPortIdLed, &PhyModel::SetPortIdLed);
    for (std::size_t i = 0; i < firmware.FunctionCount(); ++i) {
        auto& file = firmware.Owner().Function(i).Registers();
        registers::RegisterDef quanta = registers::ReadWrite("MAC_PAUSE_QUANTA", kPauseQuantaRegister);
        quanta.writable = 0;
        // Reads the option at each access, so a value changed later is seen without defining the
        // register again.
        quanta.onRead = [model](std::uint64_t, std::uint32_t, std::uint32_t) {
            return model->Options().pauseQuantaRegister;
        };
        if (!file.IsDefined(kPauseQuantaRegister)) file.Define(quanta);
        registers::RegisterDef refresh = registers::ReadWrite("MAC_PAUSE_REFRESH", kPauseRefreshRegister);
        refresh.writable = 0;
        refresh.onRead = [model](std::uint64_t, std::uint32_t, std::uint32_t) {
            return model->Options().pauseRefreshRegister;
        };
        if (!file.IsDefined(kPauseRefreshRegister)) file.Define(refresh);
    }
    // The register handlers keep the model as long as the registers live.
    FirmwareModels<PhyModel>::Register(firmware, model);
    // Comes last, once the model is registered and its handlers are in place, because it begins
    // training on the ports.
    model->Start(firmware);
    return *model;
}

PhyModel* FindPhyModel(Firmware& firmware) { return FirmwareModels<PhyModel>::Find(firmware); }

}  // namespace device::fw
