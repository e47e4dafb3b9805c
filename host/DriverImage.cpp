/*
 * Builds the driver object and registry path an entry routine expects, runs entry and unload on
 * simulated threads, and looks for what the driver left behind. The strings handed to the driver
 * point into this object's own members, so it must outlive the driver's use of them. What the
 * driver registers lives in the machine's per-type state, which CheckLeftovers reads after an
 * unload.
 */
#include "host/DriverImage.h"

#include "io/ErrorLogState.h"
#include "memory/NdisSettings.h"
#include "memory/PoolState.h"
#include "ndis/AdapterRecords.h"
#include "ndis/InterruptConnections.h"
#include "registry/ConfigurationHandles.h"
#include "trace/TraceState.h"

namespace host {
namespace {

// Widens char by char without decoding, so it suits ASCII names.
std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Lengths are in bytes, and the maximum includes the terminating null: "qela" gives 8 and 10. The
// result borrows the text's buffer, so the text must neither change nor go away while it is in
// use.
UNICODE_STRING Counted(std::u16string& text) {
    UNICODE_STRING s;
    s.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    s.MaximumLength = static_cast<USHORT>((text.size() + 1) * sizeof(WCHAR));
    s.Buffer = reinterpret_cast<PWSTR>(text.data());
    return s;
}

}  // namespace

DriverImage::DriverImage(sim::Machine& machine, std::string serviceName, EntryRoutine entry)
    : DriverImage(machine, DriverModule::Linked(), std::move(serviceName)) {
    // Runs after the delegated constructor has set the module's own entry, which a null argument
    // leaves in place.
    if (entry != nullptr) m_entry = entry;
}

DriverImage::DriverImage(sim::Machine& machine, DriverModule& module, std::string serviceName)
    : m_machine(machine), m_module(module), m_entry(module.Entry()) {
    m_driverName = u"\\Driver\\" + Widen(serviceName);
    m_serviceName = Widen(serviceName);
    m_registryPathText = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + serviceName;
    m_registryPath = Widen(m_registryPathText);
    m_registryPathString = Counted(m_registryPath);

    m_driverObject.Type = IO_TYPE_DRIVER;
    m_driverObject.Size = static_cast<SHORT>(sizeof(DRIVER_OBJECT));
    m_driverObject.DriverName = Counted(m_driverName);
    m_driverObject.DriverExtension = &m_extension;
    m_extension.DriverObject = &m_driverObject;
    m_extension.ServiceKeyName = Counted(m_serviceName);
}

// The linked image outlives the machine: a machine that goes away with it
// loaded leaves its globals to the next machine of the process.
DriverImage::~DriverImage() {
    if (m_loaded && !m_module.IsCopy())
        m_machine.Verify().Report(sim::Rule::Other, "DriverImage",
                                  "the machine went away with the linked driver loaded");
}

sim::MiniportRegistration& DriverImage::Registration() { return m_machine.State<sim::MiniportRegistration>(); }

NTSTATUS DriverImage::Load(std::uint32_t ndisVersion) {
    // Set before the entry runs, so a driver that asks for the version during DriverEntry sees
    // this one.
    m_machine.State<sim::NdisSettings>().ndisVersion = ndisVersion;
    // Clears the routine of an earlier load, so Unload cannot call a stale one.
    m_driverObject.DriverUnload = nullptr;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    m_machine.Sim().CallOnThread(m_machine, "DriverEntry",
                                 [&] { status = m_entry(&m_driverObject, &m_registryPathString); });
    m_entryStatus = status;
    m_loaded = NT_SUCCESS(status);
    return status;
}

std::size_t DriverImage::Unload() {
    // After a failed entry the unload routine is skipped, but the leftover checks below still run.
    if (m_loaded && m_driverObject.DriverUnload != nullptr) {
        m_machine.Sim().CallOnThread(m_machine, "DriverUnload", [&] { m_driverObject.DriverUnload(&m_driverObject); });
    }
    m_loaded = false;
    return CheckLeftovers("driver unload");
}

// Gathers the leftover registrations into one verifier report, while configuration handles and
// pool have their own checks. The return value counts pool blocks alone, so a forgotten
// registration can come with a result of 0, and a caller must look at the verifier as well.
std::size_t DriverImage::CheckLeftovers(const std::string& when) {
    std::string left;
    if (Registration().registered) left += " the miniport driver registration;";
    if (m_machine.State<sim::EtwState>().LiveRegistrations() != 0) left += " an ETW provider registration;";
    if (m_machine.State<sim::PcwState>().LiveRegistrations() != 0) left += " a counter-set registration;";
    if (m_machine.State<sim::ErrorLogState>().Outstanding() != 0) left += " error-log entries;";
    if (m_machine.State<sim::WppState>().started) left += " the trace control block;";
    if (m_machine.State<sim::AdapterRecords>().ScatterGatherRegistrations() != 0)
        left += " a scatter-gather DMA registration;";
    if (m_machine.State<sim::InterruptConnections>().ConnectionCount() != 0) left += " an interrupt registration;";
    m_machine.State<sim::ConfigurationHandles>().CheckLeaks(when);
    if (!left.empty()) m_machine.Verify().Report(sim::Rule::Other, "DriverImage", "left behind at " + when + ":" + left);
    return m_machine.State<sim::PoolState>().CheckLeaks(when);
}

}  // namespace host
