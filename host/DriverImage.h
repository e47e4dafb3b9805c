// The driver image on a simulated machine: loads it as the system would (a
// driver object, the service's registry path, the entry routine called on a
// thread at PASSIVE_LEVEL) at the NDIS version the caller picks, keeps what
// the driver registered with NDIS, and unloads it through the driver object's
// unload routine. After unload (or after a failed entry, when the image goes
// away without its unload routine) it checks that the driver left nothing
// behind: pool, ETW providers, counter sets, the miniport registration,
// error-log entries and the trace control block.
#pragma once

#include <cstdint>
#include <string>

#include "host/DriverModule.h"
#include "km/iomgr.h"
#include "ndis/MiniportRegistration.h"
#include "sim/Sim.h"

namespace host {

class DriverImage {
public:
    using EntryRoutine = NTSTATUS (*)(PDRIVER_OBJECT, PUNICODE_STRING);

    // The Korvu driver's entry in the linked image by default.
    explicit DriverImage(sim::Machine& machine, std::string serviceName = "qela", EntryRoutine entry = nullptr);
    // The driver of `module` (a private copy for this machine, or the linked image).
    DriverImage(sim::Machine& machine, DriverModule& module, std::string serviceName = "qela");
    ~DriverImage();
    DriverImage(const DriverImage&) = delete;
    DriverImage& operator=(const DriverImage&) = delete;

    // Sets the machine's NDIS version (major << 16 | minor), then runs the
    // entry routine on a Thread context; its status.
    NTSTATUS Load(std::uint32_t ndisVersion);
    // Runs the driver object's unload routine on a Thread context when the
    // entry succeeded, then the leak checks; the number of pool blocks leaked.
    std::size_t Unload();

    bool Loaded() const { return m_loaded; }
    NTSTATUS EntryStatus() const { return m_entryStatus; }
    PDRIVER_OBJECT DriverObject() { return &m_driverObject; }
    const std::string& RegistryPath() const { return m_registryPathText; }
    // The image the driver runs from: what the host calls besides the handlers it registered.
    DriverModule& Module() { return m_module; }
    // What NDIS keeps of the registration.
    sim::MiniportRegistration& Registration();

    // Runs the checks of an image that went away; reports what is left behind
    // to the machine's verifier and returns the leaked pool blocks.
    std::size_t CheckLeftovers(const std::string& when);

private:
    sim::Machine& m_machine;
    DriverModule& m_module;
    EntryRoutine m_entry;
    std::u16string m_driverName;
    std::u16string m_serviceName;
    std::u16string m_registryPath;
    std::string m_registryPathText;
    UNICODE_STRING m_registryPathString{};
    DRIVER_EXTENSION m_extension{};
    DRIVER_OBJECT m_driverObject{};
    bool m_loaded = false;
    NTSTATUS m_entryStatus = STATUS_UNSUCCESSFUL;
};

}  // namespace host
