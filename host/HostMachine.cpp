/*
 * Builds one simulated machine's controllers with their firmware, and creates its driver image on
 * demand. The other calls go to the driver image or to state kept in the sim::Machine.
 */
#include "host/HostMachine.h"

#include "device/firmware/Firmware.h"
#include "memory/PoolState.h"

namespace host {

HostMachine::HostMachine(sim::Machine& machine, const std::vector<device::DeviceOptions>& devices,
                         DriverModule& module, std::uint32_t index)
    : m_machine(machine), m_module(module) {
    // Each controller runs its firmware from the start.
    for (const device::DeviceOptions& d : devices) {
        m_devices.push_back(std::make_unique<device::Device>(m_machine, d));
        device::fw::FirmwareOptions options;
        // Index 0 keeps the default base and index 1 adds one to the fourth byte, so two wired
        // machines do not share addresses.
        options.macBase[3] = std::uint8_t(options.macBase[3] + index);
        device::fw::Firmware::Attach(*m_devices.back(), options);
    }
}

HostMachine::~HostMachine() { TearDown(); }

void HostMachine::TearDown() {
    // The driver goes before the devices it runs on. Both steps do nothing when repeated, so the
    // destructor can follow an explicit call.
    m_driver.reset();
    m_devices.clear();
}

sim::Sinks& HostMachine::Records() { return m_machine.State<sim::Sinks>(); }

DriverImage& HostMachine::Driver() {
    if (!m_driver) m_driver = std::make_unique<DriverImage>(m_machine, m_module);
    return *m_driver;
}

NTSTATUS HostMachine::LoadDriver(std::uint32_t ndisVersion) { return Driver().Load(ndisVersion); }

std::size_t HostMachine::UnloadDriver() { return Driver().Unload(); }

void HostMachine::CallOnNdisThread(const std::string& name, const std::function<void()>& fn) {
    m_machine.Sim().CallOnThread(m_machine, name, fn);
}

std::size_t HostMachine::CheckLeaks(const std::string& when) {
    return m_machine.State<sim::PoolState>().CheckLeaks(when);
}

void HostMachine::Select() { sim::SetTestMachine(m_machine); }

}  // namespace host
