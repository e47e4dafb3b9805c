#include "host/NdisHost.h"

#include "memory/PoolState.h"

namespace host {

NdisHost::NdisHost(HostOptions options) : m_options(std::move(options)) {
    m_sim = std::make_unique<sim::Simulation>(m_options.simulation);
    m_machine = &m_sim->CreateMachine(m_options.machine);
    sim::SetTestMachine(*m_machine);
    for (const device::DeviceOptions& d : m_options.devices) {
        m_devices.push_back(std::make_unique<device::Device>(*m_machine, d));
    }
}

NdisHost::~NdisHost() {
    m_driver.reset();
    m_devices.clear();
    m_sim.reset();
}

sim::Sinks& NdisHost::Records() { return m_machine->State<sim::Sinks>(); }

DriverImage& NdisHost::Driver() {
    if (!m_driver) m_driver = std::make_unique<DriverImage>(*m_machine);
    return *m_driver;
}

NTSTATUS NdisHost::LoadDriver(std::uint32_t ndisVersion) { return Driver().Load(ndisVersion); }

std::size_t NdisHost::UnloadDriver() { return Driver().Unload(); }

void NdisHost::CallOnNdisThread(const std::string& name, const std::function<void()>& fn) {
    m_sim->CallOnThread(*m_machine, name, fn);
}

std::size_t NdisHost::CheckLeaks(const std::string& when) {
    return m_machine->State<sim::PoolState>().CheckLeaks(when);
}

}  // namespace host
