// The firmware's answers to the firmware-log commands and its log data events.
#include "device/firmware/FwLogCommands.h"

#include <algorithm>
#include <memory>

#include "device/Device.h"
#include "device/firmware/FirmwareModels.h"
#include "device/pci/PciFunction.h"

namespace device::fw {

namespace {

// Configure, descriptor byte 16.
constexpr std::uint8_t kConfigureSet = 0x08;
constexpr std::uint8_t kConfigureAdminQueue = 0x02;
constexpr std::uint8_t kConfigureUart = 0x01;
// Query answer, descriptor byte 16.
constexpr std::uint8_t kAnswerAdminQueue = 0x02;
constexpr std::uint8_t kAnswerUart = 0x01;
constexpr std::uint8_t kAnswerRegistered = 0x04;
constexpr std::uint8_t kQueryFlag = 0x04;

}  // namespace

// Descriptor bytes 16-23 are params 0-7: byte 16 the flags, 20-21 the
// resolution, 22-23 the number of entries of 4 bytes in the buffer.
void FwLogModel::Configure(Firmware&, Command& c) {
    FwLogState& s = State(c.function);
    c.dataLength = 0;
    const std::uint8_t flags = c.desc.params[0];
    const std::uint16_t resolution = c.desc.Param16(4);
    const std::size_t count = c.desc.Param16(6);
    // The set bit is mandatory, and the buffer must match the entry count exactly: 3 entries need
    // 12 bytes, neither more nor less. A resolution of 0 is refused as well.
    if (!(flags & kConfigureSet) || !c.readsBuffer || count == 0 || count > kModules ||
        c.buffer.size() != count * kEntryLength || resolution == 0 || resolution > kResolutionMax) {
        c.returnValue = rc::kInvalid;
        return;
    }
    // This pass only checks. One bad entry refuses the whole command before any level is written,
    // so a failed configure leaves the earlier settings intact.
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* e = &c.buffer[i * kEntryLength];
        const std::uint16_t module = std::uint16_t(e[0] | (e[1] << 8));
        if (module >= kModules || e[2] >= kLevelLimit) {
            c.returnValue = rc::kInvalid;
            return;
        }
    }
    // Modules the command does not list keep their level; if a module is listed twice, the later
    // entry wins.
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* e = &c.buffer[i * kEntryLength];
        s.levels[std::uint16_t(e[0] | (e[1] << 8))] = e[2];
    }
    s.resolution = static_cast<std::uint8_t>(resolution);
    // Both outputs are replaced on every configure: flags 0x0A turn the admin queue on and the
    // UART off, even if the UART was on before.
    s.adminQueue = (flags & kConfigureAdminQueue) != 0;
    s.uart = (flags & kConfigureUart) != 0;
    ++s.configures;
}

// Bit 0 set registers the function for log events, clear unregisters it. EmitLog needs this as
// well as the admin-queue output from Configure.
void FwLogModel::Register(Firmware&, Command& c) {
    c.dataLength = 0;
    State(c.function).registered = (c.desc.params[0] & 0x01) != 0;
}

void FwLogModel::Query(Firmware&, Command& c) {
    const FwLogState& s = State(c.function);
    // The flag byte must be exactly 0x04, and the buffer must have room for every module; a larger
    // one is accepted, and dataLength then tells how much of it was filled.
    if (c.desc.params[0] != kQueryFlag || !c.hasBuffer || c.buffer.size() < kModules * kEntryLength) {
        c.returnValue = rc::kInvalid;
        c.dataLength = 0;
        return;
    }
    std::uint8_t flags = 0;
    if (s.adminQueue) flags |= kAnswerAdminQueue;
    if (s.uart) flags |= kAnswerUart;
    if (s.registered) flags |= kAnswerRegistered;
    // The answer overwrites the request's flag byte, where 0x04 now means registered: admin queue
    // on, UART off and registered gives 0x06.
    c.desc.params[0] = flags;
    c.desc.params[4] = s.resolution;
    c.desc.SetParam16(6, std::uint16_t(kModules));
    for (std::size_t m = 0; m < kModules; ++m) {
        std::uint8_t* e = &c.buffer[m * kEntryLength];
        e[0] = std::uint8_t(m);
        e[1] = 0;
        e[2] = s.levels[m];
        e[3] = 0;
    }
    c.dataLength = std::uint16_t(kModules * kEntryLength);
}

bool FwLogModel::EmitLog(Firmware& fw, std::size_t function, const std::vector<std::uint8_t>& bytes) {
    FwLogState& s = State(function);
    if (!s.adminQueue || !s.registered || bytes.empty() || bytes.size() > kMaxEventBytes) return false;
    Event e;
    e.opcode = op::kFwLogData;
    e.data = bytes;
    if (!fw.PostEvent(function, QueueKind::Admin, std::move(e))) return false;
    // Counts only events that reached the ring; a dropped one returns false above.
    ++s.eventsPosted;
    return true;
}

// Only the registration ends with a reset; levels, resolution and outputs stay, so registering
// again is enough to resume events.
void FwLogModel::FunctionReset(std::size_t function) { State(function).registered = false; }

FwLogModel& InstallFwLogCommands(Firmware& firmware) {
    // A second call must not add the reset callbacks again.
    if (FwLogModel* existing = FindFwLogModel(firmware)) return *existing;
    auto model = std::make_shared<FwLogModel>(firmware.FunctionCount());
    const QueueKind admin = QueueKind::Admin;
    // The three handlers share ownership of the model; it lives until the last of them is replaced
    // or removed.
    firmware.SetHandler(admin, op::kFwLogConfigure, [model](Firmware& fw, Command& c) { model->Configure(fw, c); });
    firmware.SetHandler(admin, op::kFwLogRegister, [model](Firmware& fw, Command& c) { model->Register(fw, c); });
    firmware.SetHandler(admin, op::kFwLogQuery, [model](Firmware& fw, Command& c) { model->Query(fw, c); });
    for (std::size_t i = 0; i < firmware.FunctionCount(); ++i) {
        // Weak, so that the reset callback does not prolong the model's life.
        std::weak_ptr<FwLogModel> weak = model;
        firmware.Owner().Function(i).OnReset([weak, i] {
            if (auto m = weak.lock()) m->FunctionReset(i);
        });
    }
    FirmwareModels<FwLogModel>::Register(firmware, model);
    return *model;
}

FwLogModel* FindFwLogModel(Firmware& firmware) { return FirmwareModels<FwLogModel>::Find(firmware); }

}  // namespace device::fw
