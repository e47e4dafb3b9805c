// The firmware's log: 32 modules per function, each at a level (0 off, 1 to
// 4), a resolution, delivery on the admin receive queue and on the UART, and
// the registration for log events. Configure (0xFF30), register (0xFF31) and
// query (0xFF32) change and read it; the log data event (0xFF33) carries
// log bytes to the driver once it asked for admin-queue delivery and
// registered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/firmware/Firmware.h"

namespace device::fw {

namespace op {
constexpr std::uint16_t kFwLogConfigure = 0xFF30;
constexpr std::uint16_t kFwLogRegister = 0xFF31;
constexpr std::uint16_t kFwLogQuery = 0xFF32;
constexpr std::uint16_t kFwLogData = 0xFF33;
}  // namespace op

struct FwLogState {
    static constexpr std::size_t kModules = 32;
    std::array<std::uint8_t, kModules> levels{};  // by module id
    std::uint8_t resolution = 10;
    bool adminQueue = false;  // deliver log events on the admin receive queue
    bool uart = false;
    bool registered = false;
    std::uint32_t configures = 0;  // accepted configure commands
    std::uint64_t eventsPosted = 0;
};

class FwLogModel {
public:
    static constexpr std::size_t kModules = FwLogState::kModules;
    static constexpr std::uint8_t kLevelLimit = 5;
    static constexpr std::uint8_t kResolutionMax = 128;
    // Bytes of one log data event at most (the admin receive buffer).
    static constexpr std::size_t kMaxEventBytes = 4096;
    static constexpr std::size_t kEntryLength = 4;

    explicit FwLogModel(std::size_t functions) : m_states(functions) {}

    FwLogState& State(std::size_t function) { return m_states.at(function); }

    // Puts one log data event with `bytes` on the function's admin receive
    // queue when the driver asked for admin-queue delivery and registered;
    // false when it did not, the data is too long, or the event was dropped.
    bool EmitLog(Firmware& fw, std::size_t function, const std::vector<std::uint8_t>& bytes);

    void Configure(Firmware& fw, Command& c);
    void Register(Firmware& fw, Command& c);
    void Query(Firmware& fw, Command& c);
    // A function reset drops the function's registration.
    void FunctionReset(std::size_t function);

private:
    std::vector<FwLogState> m_states;
};

// Installs the three commands (Firmware::Attach does it); a second call
// returns the same model.
FwLogModel& InstallFwLogCommands(Firmware& firmware);
FwLogModel* FindFwLogModel(Firmware& firmware);

}  // namespace device::fw
