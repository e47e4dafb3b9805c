// The firmware of a simulated controller: the control queues of every
// physical function with a command table (one handler per opcode and
// queue), the state behind the commands (per function, and per device for
// what the functions share), the PF, core and global resets as the
// registers give them, and faults on demand per opcode through DeviceFaults
// ("fw:0xOOOO": Fail answers an I/O error, Status the chosen return value,
// Busy the busy return value, Timeout no answer at all - the head stays
// until the ring is set up again -, Late the answer after the delay).
//
// Firmware::Attach builds it on a device once; it lives as long as the
// device's registers. Register handlers run in the accessing context; the
// answers come on the virtual clock as events of the device.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device/firmware/ControlQueue.h"
#include "device/firmware/FirmwareOptions.h"
#include "device/firmware/FirmwareRegisters.h"
#include "device/firmware/FirmwareShared.h"
#include "sim/Sim.h"

namespace device {
class Device;
class PciFunction;
}  // namespace device

namespace device::fw {

// One command as exchanged, for tests and for korvu-sim to show.
struct CommandRecord {
    sim::VTime submitted = 0;  // when the firmware took it off the ring
    sim::VTime answered = 0;   // when the answer was written (0: never)
    std::uint8_t function = 0;
    QueueKind queue = QueueKind::Admin;
    std::uint16_t opcode = 0;
    std::uint16_t returnValue = 0;
    std::uint16_t dataLength = 0;
    bool timedOut = false;  // left unanswered on purpose
};

// The firmware's record of one physical function.
struct FunctionState {
    std::array<std::uint8_t, 6> lanAddress{};
    std::array<std::uint8_t, 6> permanentAddress{};
    std::uint16_t portFlags = 0;
    std::uint16_t badFrameVsi = 0;
    std::uint8_t healthSources = 0;
    bool pxeCleared = false;
    std::uint32_t pfConfigClears = 0;
    std::array<std::uint8_t, 4> driverVersion{};
    std::string driverText;
    bool driverUnloading = false;
    std::uint32_t queueShutdowns = 0;
    bool pfResetRunning = false;
    std::uint64_t pfResets = 0;
};

class Firmware {
    struct Token {};

public:
    using Handler = std::function<void(Firmware&, Command&)>;

    // The firmware of `device`, built on first use with `options`.
    static Firmware& Attach(Device& device, FirmwareOptions options = {});
    static Firmware* Find(Device& device);

    Firmware(Token, Device& device, FirmwareOptions options);
    ~Firmware();
    Firmware(const Firmware&) = delete;
    Firmware& operator=(const Firmware&) = delete;

    Device& Owner() { return m_device; }
    sim::Machine& Machine();
    FirmwareOptions& Options() { return m_options; }
    FirmwareShared& Shared() { return m_shared; }
    std::size_t FunctionCount() const { return m_functions.size(); }
    FunctionState& State(std::size_t function) { return m_functions.at(function).state; }
    ControlQueue& Queue(std::size_t function, QueueKind kind);

    // The command table: replaces the handler of (queue, opcode); an empty
    // handler removes it (the opcode then answers "not supported").
    void SetHandler(QueueKind queue, std::uint16_t opcode, Handler handler);
    bool HasHandler(QueueKind queue, std::uint16_t opcode) const;

    // Puts an event on a function's receive ring; false when dropped.
    bool PostEvent(std::size_t function, QueueKind queue, Event event);

    // ---- firmware events on demand
    // Health status (0xFF22) on the admin queue: one 16-byte record per code
    // (the code in its first two bytes), the record count in descriptor
    // bytes 16-17. Only while 0xFF20 has health events on (false otherwise,
    // or when the event was dropped).
    bool RaiseHealthStatus(std::size_t function, const std::vector<std::uint16_t>& codes);
    // An LLDP MIB change (0x0A01) on the admin queue with the MIB's bytes.
    bool RaiseLldpMibChange(std::size_t function, std::vector<std::uint8_t> mib);
    // A message of VF `vf` to its PF (0x0801 on the mailbox receive queue):
    // the VF number in the return-value field, the message opcode in cookie
    // high, the body as its buffer.
    bool SendVfMessage(std::size_t function, std::uint16_t vf, std::uint32_t opcode,
                       std::vector<std::uint8_t> body);
    // The admin queue of a function stops answering and both of its length
    // registers show the critical-error bit (until cleared or a device reset).
    void SetCriticalError(std::size_t function, bool on);
    // The link partner of `port` pauses it: `frames` more pause frames
    // received for user priority `priority` (0-7), or link-level pause
    // frames for kLinkPause; the pause-received counters rise.
    static constexpr int kLinkPause = -1;
    void ReceivePauseFrames(std::size_t port, int priority, std::uint64_t frames);
    std::uint64_t PauseReceived(std::size_t port, int priority) const;
    // The work the global configuration lock guards was done (or undone).
    void MarkGlobalConfigDone(bool done = true) { m_shared.globalConfigDone = done; }

    // The firmware takes commands: no device reset runs and it is loaded.
    bool Answering() const;

    const std::vector<CommandRecord>& Log() const { return m_log; }
    void ClearLog() { m_log.clear(); }
    void OnCommand(std::function<void(const CommandRecord&)> observer) { m_observer = std::move(observer); }

    // ---- used by the control queues
    void Execute(Command& cmd);
    void Record(const CommandRecord& record);
    DeviceEvents& Events();

    // ---- the resets
    void StartPfReset(std::size_t function);
    // `requester`: the function whose trigger asked for it (none: the
    // firmware's own); every other function sees other-cause bit 20.
    void StartDeviceReset(DeviceResetKind kind, std::size_t requester = ~std::size_t(0));

private:
    struct PerFunction {
        PciFunction* function = nullptr;
        FunctionState state;
        std::vector<std::unique_ptr<ControlQueue>> queues;  // admin, mailbox, sideband
    };

    void Install(const std::shared_ptr<Firmware>& self);
    void DefineFunctionRegisters(const std::shared_ptr<Firmware>& self, std::size_t index);
    void FunctionWasReset(std::size_t index);
    void FinishDeviceReset();
    void InitialFunctionState(std::size_t index);

    Device& m_device;
    FirmwareOptions m_options;
    FirmwareShared m_shared;
    std::vector<PerFunction> m_functions;
    std::map<std::pair<QueueKind, std::uint16_t>, Handler> m_handlers;
    std::vector<CommandRecord> m_log;
    std::function<void(const CommandRecord&)> m_observer;
};

// The handlers of the common commands (versions, driver version, queue
// shutdown, resources, MAC addresses, PXE and PF configuration, port
// parameters, resource allocation, internal data, health configuration).
void InstallCommonCommands(Firmware& firmware);

}  // namespace device::fw
