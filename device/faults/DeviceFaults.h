// Faults of the simulated controller on demand. A fault site is a name that a
// part of the model consults each time it does the thing that can fail:
//   "bus:config"             every configuration read of every function
//   "bus:config:BB:DD.F"     configuration reads of one function (hex numbers)
//   "fw:0xOOOO"              a firmware command by opcode
// The plan of which uses fail is the machine's sim::FaultPlan (k-th use, from
// the k-th on, the next n); beside it each site carries what a failing use
// does: plainly fail, fail with a status, time out, answer busy, come late
// by a delay, or carry the command out and answer fewer bytes than it wrote. A site that was never given an action plainly fails.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "sim/FaultPlan.h"

namespace device {

enum class FaultKind : std::uint8_t {
    Fail,     // the operation fails (a short bus read, a command error)
    Status,   // the operation answers `status`
    Timeout,  // no answer at all
    Busy,     // answers busy
    Late,     // the answer comes `delay` late
    Short,    // the command is carried out; its answer buffer comes `status` bytes short
};

struct FaultAction {
    FaultKind kind = FaultKind::Fail;
    std::uint32_t status = 0;
    sim::VTime delay = 0;

    static FaultAction Fail() { return {}; }
    static FaultAction WithStatus(std::uint32_t s) { return {FaultKind::Status, s, 0}; }
    static FaultAction Timeout() { return {FaultKind::Timeout, 0, 0}; }
    static FaultAction Busy() { return {FaultKind::Busy, 0, 0}; }
    static FaultAction Late(sim::VTime d) { return {FaultKind::Late, 0, d}; }
    static FaultAction ShortBy(std::uint32_t bytes) { return {FaultKind::Short, bytes, 0}; }
};

namespace faults {
constexpr const char* kConfigRead = "bus:config";
std::string ConfigReadOf(std::uint8_t bus, std::uint8_t device, std::uint8_t function);
std::string FirmwareOpcode(std::uint16_t opcode);
}  // namespace faults

// One per machine: DeviceFaults::Of(machine).
class DeviceFaults {
public:
    explicit DeviceFaults(sim::Machine& machine);
    static DeviceFaults& Of(sim::Machine& machine);

    // Counted from the next use of the site (as sim::FaultPlan counts).
    void FailNth(const std::string& site, std::uint64_t k, FaultAction action = {});
    void FailFrom(const std::string& site, std::uint64_t k, FaultAction action = {});
    void FailNext(const std::string& site, std::uint64_t n = 1, FaultAction action = {});
    void Clear(const std::string& site);
    void ClearAll();

    // Counts one use of the site; the action when this use must fail.
    std::optional<FaultAction> Check(const std::string& site);
    std::uint64_t Uses(const std::string& site) const;
    std::uint64_t Failures(const std::string& site) const;

private:
    sim::FaultPlan& m_plan;
    std::map<std::string, FaultAction> m_actions;
};

}  // namespace device
