#include "device/firmware/Firmware.h"
#include "device/firmware/CapabilityCommands.h"
#include "device/firmware/FwLogCommands.h"
#include "device/firmware/LldpCommands.h"
#include "device/firmware/MailboxCommands.h"
#include "device/firmware/NvmCommands.h"
#include "device/firmware/RssCommands.h"
#include "device/firmware/PackageCommands.h"
#include "device/firmware/PhyCommands.h"
#include "device/firmware/QueueCommands.h"
#include "device/firmware/VlanModeCommands.h"
#include "device/firmware/SwitchCommands.h"
#include "device/firmware/SchedulerCommands.h"
#include "device/firmware/SidebandCommands.h"

#include <stdexcept>

#include "device/Device.h"
#include "device/pci/PciFunction.h"
#include "device/firmware/SwitchDelivery.h"
#include "device/registers/QueueContextRegisters.h"

namespace device::fw {

namespace {

// Which firmware belongs to which device of a machine.
struct FirmwareRegistry {
    explicit FirmwareRegistry(sim::Machine&) {}
    std::map<const Device*, std::weak_ptr<Firmware>> byDevice;
};

constexpr QueueKind kQueueKinds[] = {QueueKind::Admin, QueueKind::Mailbox, QueueKind::Sideband};

std::size_t QueueIndex(QueueKind kind) { return static_cast<std::size_t>(kind) - 1; }

}  // namespace

Firmware& Firmware::Attach(Device& device, FirmwareOptions options) {
    if (Firmware* existing = Find(device)) return *existing;
    auto firmware = std::make_shared<Firmware>(Token{}, device, std::move(options));
    firmware->Install(firmware);
    device.Machine().State<FirmwareRegistry>().byDevice[&device] = firmware;
    InstallPackageCommands(*firmware);
    InstallPhyCommands(*firmware);
    InstallNvmCommands(*firmware, firmware->Options().nvm);
    InstallRssCommands(*firmware);
    InstallVlanModeCommands(*firmware);
    InstallSwitchCommands(*firmware);
    InstallSchedulerCommands(*firmware);
    InstallQueueCommands(*firmware);
    InstallFwLogCommands(*firmware);
    InstallMailboxCommands(*firmware);
    InstallSidebandCommands(*firmware);
    InstallLldpCommands(*firmware);
    InstallSwitchDelivery(*firmware);
    return *firmware;  // the device's register handlers keep it
}

Firmware* Firmware::Find(Device& device) {
    auto& registry = device.Machine().State<FirmwareRegistry>().byDevice;
    auto it = registry.find(&device);
    if (it == registry.end()) return nullptr;
    if (auto firmware = it->second.lock()) return firmware.get();
    registry.erase(it);
    return nullptr;
}

Firmware::Firmware(Token, Device& device, FirmwareOptions options) : m_device(device), m_options(std::move(options)) {
    m_shared.loadedBits = regs::kLoadedBits | (m_options.rdma ? regs::kRdmaLoadedBit : 0);
    m_functions.resize(device.FunctionCount());
    for (std::size_t i = 0; i < m_functions.size(); ++i) {
        PerFunction& f = m_functions[i];
        f.function = &device.Function(i);
        for (QueueKind kind : kQueueKinds) f.queues.push_back(std::make_unique<ControlQueue>(*this, *f.function, kind));
        InitialFunctionState(i);
    }
    InstallCommonCommands(*this);
    InstallCapabilityCommands(*this);
}

Firmware::~Firmware() = default;

sim::Machine& Firmware::Machine() { return m_device.Machine(); }

DeviceEvents& Firmware::Events() { return m_device.Events(); }

ControlQueue& Firmware::Queue(std::size_t function, QueueKind kind) {
    return *m_functions.at(function).queues.at(QueueIndex(kind));
}

void Firmware::InitialFunctionState(std::size_t index) {
    FunctionState& s = m_functions[index].state;
    const std::uint64_t pfResets = s.pfResets;
    s = FunctionState{};
    s.pfResets = pfResets;
    s.lanAddress = m_options.macBase;
    s.lanAddress[5] = static_cast<std::uint8_t>(s.lanAddress[5] + index);
    s.permanentAddress = s.lanAddress;
}

void Firmware::Install(const std::shared_ptr<Firmware>& self) {
    for (std::size_t i = 0; i < m_functions.size(); ++i) DefineFunctionRegisters(self, i);
}

void Firmware::DefineFunctionRegisters(const std::shared_ptr<Firmware>& self, std::size_t index) {
    PciFunction& fn = *m_functions[index].function;
    auto& file = fn.Registers();
    for (auto& queue : m_functions[index].queues) queue->DefineRegisters();

    // Every register handler holds the firmware, so it lives as long as the registers.
    file.Define(registers::ReadOnly("pf.function", regs::kPfFunctionId, fn.Number()));

    registers::RegisterDef pfReset = registers::ReadWrite("pf.reset", regs::kPfSoftwareReset);
    pfReset.writable = 0x1;
    pfReset.onWrite = [self, index](const registers::RegisterWrite& w) {
        if ((w.written & 0x1) && !(w.oldValue & 0x1)) self->StartPfReset(index);
    };
    file.Define(pfReset);

    registers::RegisterDef trigger = registers::ReadWrite("device.resetTrigger", regs::kResetTrigger);
    trigger.writable = 0x3;
    trigger.selfClear = 0x3;
    trigger.onWrite = [self, index](const registers::RegisterWrite& w) {
        if (w.written & 0x2)
            self->StartDeviceReset(DeviceResetKind::Global, index);
        else if (w.written & 0x1)
            self->StartDeviceReset(DeviceResetKind::Core, index);
    };
    file.Define(trigger);

    auto readOnly = [&](const char* name, std::uint32_t offset, std::function<std::uint32_t()> value) {
        registers::RegisterDef def = registers::ReadWrite(name, offset);
        def.writable = 0;
        def.onRead = [self, value = std::move(value)](std::uint64_t, std::uint32_t, std::uint32_t) { return value(); };
        file.Define(def);
    };
    Firmware* fw = this;
    readOnly("device.resetControl", regs::kResetControl, [fw] { return std::uint32_t(fw->m_options.resetExtraPolls & 0x3F); });
    readOnly("device.resetStatus", regs::kResetStatus, [fw] { return std::uint32_t(fw->m_shared.resetRunning); });
    readOnly("firmware.status", regs::kFirmwareStatus, [fw] { return fw->m_shared.loadedBits; });
    readOnly("firmware.mode", regs::kFirmwareMode, [fw] { return fw->m_options.modeBits & 0x7; });
    readOnly("interrupt.control", regs::kInterruptControl,
             [fw] { return std::uint32_t(fw->m_options.interruptGranularityCode & 0x3) << 30; });
    file.Define(registers::ReadOnly("device.status", regs::kGeneralStatus, 0));
    registers::RegisterDef congestion = registers::ReadWrite("device.portCongestion", regs::kPortCongestion);
    congestion.onRead = [fw](std::uint64_t, std::uint32_t, std::uint32_t) { return fw->m_shared.portCongestion; };
    congestion.onWrite = [fw](const registers::RegisterWrite& w) { fw->m_shared.portCongestion = w.value; };
    file.Define(congestion);
    registers::DefineQueueContextRegisters(file);
    // The pause-received counters: each 64-bit total read in two halves.
    const auto pauseCounter = [fw](std::size_t slot) {
        return [fw, slot](std::uint64_t, std::uint32_t index, std::uint32_t) {
            const std::uint64_t total = fw->m_shared.pauseReceived[index / 2][slot];
            return std::uint32_t(index % 2 == 0 ? total : total >> 32);
        };
    };
    for (std::uint32_t priority = 0; priority < 8; ++priority) {
        registers::RegisterDef def = registers::ReadWrite("mac.pauseReceived.up" + std::to_string(priority),
                                                          regs::kPriorityPauseReceived + regs::kPriorityPauseStride * priority);
        def.count = 2 * FirmwareShared::kPausePorts;
        def.writable = 0;
        def.onRead = pauseCounter(priority);
        file.Define(def);
    }
    registers::RegisterDef linkPause = registers::ReadWrite("mac.pauseReceived.link", regs::kLinkPauseReceived);
    linkPause.count = 2 * FirmwareShared::kPausePorts;
    linkPause.writable = 0;
    linkPause.onRead = pauseCounter(FirmwareShared::kLinkPause);
    file.Define(linkPause);

    fn.OnReset([self, index] { self->FunctionWasReset(index); });
}

void Firmware::SetHandler(QueueKind queue, std::uint16_t opcode, Handler handler) {
    if (handler)
        m_handlers[{queue, opcode}] = std::move(handler);
    else
        m_handlers.erase({queue, opcode});
}

bool Firmware::HasHandler(QueueKind queue, std::uint16_t opcode) const {
    return m_handlers.count({queue, opcode}) != 0;
}

void Firmware::Execute(Command& cmd) {
    auto it = m_handlers.find({cmd.queue, cmd.desc.opcode});
    if (it == m_handlers.end()) {
        cmd.returnValue = rc::kNotSupported;
        cmd.dataLength = 0;
        return;
    }
    it->second(*this, cmd);
}

void Firmware::Record(const CommandRecord& record) {
    m_log.push_back(record);
    if (m_observer) m_observer(record);
}

bool Firmware::PostEvent(std::size_t function, QueueKind queue, Event event) {
    return Queue(function, queue).Post(std::move(event));
}

bool Firmware::RaiseHealthStatus(std::size_t function, const std::vector<std::uint16_t>& codes) {
    if (State(function).healthSources == 0) return false;  // health events are off
    Event event;
    event.opcode = ev::kHealthStatus;
    event.params[0] = static_cast<std::uint8_t>(codes.size());
    event.params[1] = static_cast<std::uint8_t>(codes.size() >> 8);
    event.data.assign(codes.size() * ev::kHealthRecordSize, 0);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        event.data[i * ev::kHealthRecordSize] = static_cast<std::uint8_t>(codes[i]);
        event.data[i * ev::kHealthRecordSize + 1] = static_cast<std::uint8_t>(codes[i] >> 8);
    }
    return PostEvent(function, QueueKind::Admin, std::move(event));
}

bool Firmware::RaiseLldpMibChange(std::size_t function, std::vector<std::uint8_t> mib) {
    Event event;
    event.opcode = ev::kLldpMibChange;
    event.data = std::move(mib);
    return PostEvent(function, QueueKind::Admin, std::move(event));
}

bool Firmware::SendVfMessage(std::size_t function, std::uint16_t vf, std::uint32_t opcode,
                             std::vector<std::uint8_t> body) {
    Event event;
    event.opcode = ev::kVfMessage;
    event.returnValue = vf;
    event.cookieHigh = opcode;
    event.data = std::move(body);
    return PostEvent(function, QueueKind::Mailbox, std::move(event));
}

void Firmware::SetCriticalError(std::size_t function, bool on) {
    ControlQueue& admin = Queue(function, QueueKind::Admin);
    const std::uint32_t bits = on ? regs::kLengthCritical : 0;
    admin.SetErrorBits(true, (admin.ErrorBits(true) & ~regs::kLengthCritical) | bits);
    admin.SetErrorBits(false, (admin.ErrorBits(false) & ~regs::kLengthCritical) | bits);
    admin.SetStalled(on);
}

bool Firmware::Answering() const {
    const std::uint32_t loaded = regs::kLoadedBits;
    return m_shared.resetRunning == DeviceResetKind::None && (m_shared.loadedBits & loaded) == loaded &&
           !m_device.Removed();
}

// ---------------------------------------------------------------- resets

void Firmware::StartPfReset(std::size_t function) {
    FunctionState& s = State(function);
    if (s.pfResetRunning) return;
    s.pfResetRunning = true;
    Events().After(m_options.pfResetTime, "pf-reset", [this, function] {
        // Every register of the function back to its power-on value (the
        // reset bit reads 0 again); the listeners clear the firmware's record.
        m_functions[function].function->Reset();
    });
}

void Firmware::FunctionWasReset(std::size_t index) {
    PerFunction& f = m_functions[index];
    for (auto& queue : f.queues) queue->Reset();
    for (auto it = m_shared.resources.begin(); it != m_shared.resources.end();) {
        if (it->second.function == index)
            it = m_shared.resources.erase(it);
        else
            ++it;
    }
    const std::array<std::uint8_t, 6> lan = f.state.lanAddress;
    const bool pfReset = f.state.pfResetRunning;
    InitialFunctionState(index);
    if (pfReset) {
        f.state.lanAddress = lan;  // a PF reset keeps the address the driver wrote
        ++f.state.pfResets;
    }
}

void Firmware::ReceivePauseFrames(std::size_t port, int priority, std::uint64_t frames) {
    if (port >= FirmwareShared::kPausePorts || priority < kLinkPause || priority > 7) return;
    m_shared.pauseReceived[port][priority == kLinkPause ? FirmwareShared::kLinkPause : std::size_t(priority)] += frames;
}

std::uint64_t Firmware::PauseReceived(std::size_t port, int priority) const {
    if (port >= FirmwareShared::kPausePorts || priority < kLinkPause || priority > 7) return 0;
    return m_shared.pauseReceived[port][priority == kLinkPause ? FirmwareShared::kLinkPause : std::size_t(priority)];
}

void Firmware::StartDeviceReset(DeviceResetKind kind, std::size_t requester) {
    if (m_shared.resetRunning != DeviceResetKind::None) return;
    m_shared.resetRunning = kind;
    m_shared.loadedBits = 0;
    // Every other function learns of the reset through its other-cause
    // interrupt; the one that asked for it knows.
    for (std::size_t i = 0; i < m_functions.size(); ++i)
        if (i != requester) m_device.Interrupts(i).RaiseOtherCause(registers::interrupts::kDeviceResetCause);
    const sim::VTime duration = kind == DeviceResetKind::Global ? m_options.globalResetTime : m_options.coreResetTime;
    Events().After(duration, kind == DeviceResetKind::Global ? "global-reset" : "core-reset",
                   [this] { FinishDeviceReset(); });
}

void Firmware::FinishDeviceReset() {
    const DeviceResetKind kind = m_shared.resetRunning;
    for (std::size_t i = 0; i < m_functions.size(); ++i) {
        m_functions[i].state.pfResetRunning = false;
        for (auto& queue : m_functions[i].queues) {
            queue->SetErrorBits(true, 0);
            queue->SetErrorBits(false, 0);
            queue->SetStalled(false);
        }
    }
    m_device.Reset();  // every function's registers; the listeners clear their records
    m_shared.resources.clear();
    m_shared.allocated.clear();
    // The downloaded package survives the reset, and with it the work done
    // under the global configuration lock.
    PackageModel* package = FindPackageModel(*this);
    m_shared.globalConfigDone = package != nullptr && package->Active().has_value();
    if (package != nullptr) package->AfterDeviceReset(*this);
    if (kind == DeviceResetKind::Global)
        ++m_shared.globalResets;
    else
        ++m_shared.coreResets;
    m_shared.resetRunning = DeviceResetKind::None;
    // The firmware loads after the reset, its RDMA part later; a reset that
    // starts meanwhile begins the load again after it.
    const std::uint64_t resets = m_shared.coreResets + m_shared.globalResets;
    auto current = [this, resets] {
        return m_shared.resetRunning == DeviceResetKind::None && m_shared.coreResets + m_shared.globalResets == resets;
    };
    Events().After(m_options.firmwareLoadTime, "firmware-load", [this, current] {
        if (!current()) return;
        m_shared.loadedBits = regs::kLoadedBits;
        if (PhyModel* phy = FindPhyModel(*this)) phy->DeviceWasReset(*this);  // the links train again
        if (!m_options.rdma) return;
        Events().After(m_options.rdmaLoadTime, "firmware-rdma-load", [this, current] {
            if (current()) m_shared.loadedBits |= regs::kRdmaLoadedBit;
        });
    });
}

}  // namespace device::fw
