/*
 * Pairs the machine's fault plan, which decides whether a use fails, with a map of what a failure
 * does at each site. The Fail calls store the action and then arm the plan; Check asks the plan
 * first and looks up the action only for a failing use. A site holds one action, so a later Fail
 * call replaces the earlier one.
 */
#include "device/faults/DeviceFaults.h"

#include <cstdio>

namespace device {

namespace faults {

// Bus 3, device 0, function 1 gives "bus:config:03:00.1"; hex digits are lower case, and sites
// match by exact text.
std::string ConfigReadOf(std::uint8_t bus, std::uint8_t device, std::uint8_t function) {
    char text[32];
    std::snprintf(text, sizeof text, "bus:config:%02x:%02x.%x", bus, device, function);
    return text;
}

std::string FirmwareOpcode(std::uint16_t opcode) {
    char text[16];
    std::snprintf(text, sizeof text, "fw:0x%04x", opcode);
    return text;
}

}  // namespace faults

DeviceFaults::DeviceFaults(sim::Machine& machine) : m_plan(machine.State<sim::FaultPlan>()) {}

DeviceFaults& DeviceFaults::Of(sim::Machine& machine) { return machine.State<DeviceFaults>(); }

void DeviceFaults::FailNth(const std::string& site, std::uint64_t k, FaultAction action) {
    m_actions[site] = action;
    m_plan.FailNth(site, k);
}

void DeviceFaults::FailFrom(const std::string& site, std::uint64_t k, FaultAction action) {
    m_actions[site] = action;
    m_plan.FailFrom(site, k);
}

void DeviceFaults::FailNext(const std::string& site, std::uint64_t n, FaultAction action) {
    m_actions[site] = action;
    m_plan.FailNext(site, n);
}

void DeviceFaults::Clear(const std::string& site) {
    m_actions.erase(site);
    m_plan.Clear(site);
}

void DeviceFaults::ClearAll() {
    m_actions.clear();
    m_plan.ClearAll();
}

std::optional<FaultAction> DeviceFaults::Check(const std::string& site) {
    // Call Check once per operation, as a second call would shift the count.
    if (!m_plan.ShouldFail(site)) return std::nullopt;
    auto it = m_actions.find(site);
    return it == m_actions.end() ? FaultAction{} : it->second;
}

std::uint64_t DeviceFaults::Uses(const std::string& site) const { return m_plan.Uses(site); }

std::uint64_t DeviceFaults::Failures(const std::string& site) const { return m_plan.Failures(site); }

}  // namespace device
