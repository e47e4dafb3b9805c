/*
 * Turns run options into a host and takes its machines through load, start and unload, holding the
 * output back until the end. The banner depends on the traces of the whole run, so steps store
 * their lines through m_hold, and Finish prints the banner first and the stored lines after it.
 * Step results pass through Expect, where one failure settles the exit code at 1. Unloading
 * belongs before Finish, or its lines are stored too late to be printed.
 */
#include "host/DemoHost.h"

#include <algorithm>
#include <utility>

#include "device/DeviceProfile.h"
#include "host/DemoText.h"

namespace host {
namespace {

// The banner's names, joined and wrapped under its heading.
std::vector<std::string> BannerLines(const std::vector<std::string>& names) {
    constexpr std::size_t kWidth = 110;
    std::vector<std::string> lines;
    if (names.empty()) {
        lines.push_back("stand-ins (not part of the driver yet): none traced in this run");
        return lines;
    }
    lines.push_back(
        Format("stand-ins (not part of the driver yet), %zu traced by the driver in this run:", names.size()));
    std::string line(1, ' ');
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Counts the leading space, the name and the comma that follows all but the last name:
        // "abc" takes 5 columns in the middle of the list and 4 at its end.
        const std::size_t length = 1 + names[i].size() + (i + 1 < names.size() ? 1 : 0);
        // A line holding just the indent is not flushed, so a name wider than the limit gets a
        // line of its own without a blank one before it.
        if (line.size() > 1 && line.size() + length > kWidth) {
            lines.push_back(line);
            line.resize(1);  // the indent
        }
        line.append(" ").append(names[i]);
        if (i + 1 < names.size()) line.append(",");
    }
    lines.push_back(line);
    return lines;
}

}  // namespace

HostOptions HostOptionsFor(const DemoOptions& options) {
    HostOptions host;
    host.simulation.seed = options.seed;
    host.machine.topology = options.topology;
    host.machines = options.machines == 0 ? 1 : options.machines;
    host.devices[0].functions = static_cast<std::uint8_t>(options.ports == 0 ? 1 : options.ports);
    // An unknown profile name is not reported here; the device keeps the profile HostOptions gave
    // it.
    if (auto profile = device::FindProfile(options.profile)) host.devices[0].profile = *profile;
    return host;
}

// Text without a space has no tag to drop and comes back whole. At most one level prefix is
// removed: "korvu0 INF ERR x" gives "ERR x".
std::string TraceMessage(const std::string& text) {
    const std::size_t space = text.find(' ');
    if (space == std::string::npos) return text;
    std::string message = text.substr(space + 1);
    for (const char* prefix : {"ERR ", "WRN ", "INF ", "VRB "})
        if (message.compare(0, 4, prefix) == 0) return message.substr(4);
    return message;
}

std::vector<std::string> StandInsTraced(const std::vector<sim::TraceRecord>& traces) {
    static const std::string kMark = ": stand-in";
    std::vector<std::string> names;
    for (const sim::TraceRecord& t : traces) {
        const std::string message = TraceMessage(t.text);
        const std::size_t at = message.find(kMark);
        if (at == 0 || at == std::string::npos) continue;
        const std::size_t after = at + kMark.size();
        if (after != message.size() && message[after] != ',') continue;
        std::string name = message.substr(0, at);
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

// m_hold captures this object's address, so a copy of it would still append to the lines of the
// object it was copied from.
DemoHost::DemoHost(const DemoOptions& options, Sayer say)
    : m_options(options), m_host(HostOptionsFor(options)), m_say(std::move(say)),
      m_hold([this](const std::string& line) { m_lines.push_back(line); }) {}

DemoHost::~DemoHost() { Finish(); }

std::string DemoHost::Prefix(std::size_t machine) {
    return m_host.MachineCount() > 1 ? m_host.On(machine).Name() + ": " : "";
}

bool DemoHost::LoadDriver() {
    const std::uint32_t version = m_options.ndisVersion;
    for (std::size_t m = 0; m < m_host.MachineCount(); ++m) {
        HostMachine& machine = m_host.On(m);
        const NTSTATUS load = machine.LoadDriver(version);
        m_hold(Format("%s %sdriver loaded at NDIS %u.%u: 0x%08X%s", At(m_host).c_str(), Prefix(m).c_str(),
                      version >> 16, version & 0xFFFF, static_cast<unsigned>(load),
                      machine.Module().IsCopy() ? ", from the machine's own copy of the driver" : ""));
        // The first failed load ends the loop, so later machines are left without a driver.
        if (!Expect(NT_SUCCESS(load), "DriverEntry")) return false;
    }
    return true;
}

// A failed step does not stop the later ones. Expect stands to the left of && so that each step
// still runs and is reported once ok is false.
bool DemoHost::StartDevice(PnpManager& pnp, const InterruptGrantChoice& choice, std::uint32_t offeredMessages) {
    bool ok = Expect(pnp.AddDevice() == NDIS_STATUS_SUCCESS, "AddDevice");
    std::vector<RequirementsAlternative> requirements = pnp.DefaultRequirements();
    // The offered count replaces that of the first alternative; further alternatives keep their
    // own.
    if (offeredMessages != 0 && !requirements.empty()) requirements[0].messageInterrupts = offeredMessages;
    pnp.FilterResourceRequirements(requirements);
    ok = Expect(pnp.GrantResources(choice), "resources granted") && ok;
    return Expect(pnp.StartDevice() == NDIS_STATUS_SUCCESS, "StartDevice") && ok;
}

// Needs a host of at least two machines. If machine 0's capture is asked for and fails, machine
// 1's is not started.
bool DemoHost::WireFirstPortsAndCapture(const std::string& captureDirectory, bool bothMachines) {
    HostMachine& a = m_host.On(0);
    HostMachine& b = m_host.On(1);
    a.Device().Port(0).ConnectTo(b.Device().Port(0));
    const bool captured =
        (!bothMachines || a.Device().StartCapture(captureDirectory)) && b.Device().StartCapture(captureDirectory);
    return Expect(captured, "the captures in " + captureDirectory);
}

void DemoHost::UnloadDrivers() {
    for (std::size_t m = 0; m < m_host.MachineCount(); ++m) {
        HostMachine& machine = m_host.On(m);
        const std::size_t leaked = machine.UnloadDriver();
        // Read after the unload, so violations reported while unloading are counted too.
        const std::size_t violations = machine.Machine().Verify().Violations().size();
        m_hold(Format("%sdriver unloaded: %zu block(s) leaked, %zu verifier violation(s)", Prefix(m).c_str(), leaked,
                      violations));
        Expect(leaked == 0 && violations == 0, "nothing leaked, no verifier violation");
    }
}

bool DemoHost::Expect(bool ok, const std::string& what) {
    if (!ok) {
        m_hold("  unexpected: " + what);
        m_result = 1;
    }
    return ok;
}

int DemoHost::Finish() {
    // Set before anything is printed, so the destructor's call after an explicit Finish prints
    // nothing twice.
    if (m_finished) return m_result;
    m_finished = true;
    std::vector<std::string> names;
    for (std::size_t m = 0; m < m_host.MachineCount(); ++m)
        for (std::string& name : StandInsTraced(m_host.On(m).Records().Traces()))
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    for (const std::string& line : BannerLines(names)) m_say(line);
    for (const std::string& line : m_lines) m_say(line);
    m_lines.clear();
    return m_result;
}

}  // namespace host
