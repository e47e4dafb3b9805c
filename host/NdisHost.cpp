/*
 * Builds one simulation, gives each machine its driver module and a HostMachine around both, and
 * takes everything down again in a fixed order.
 */
#include "host/NdisHost.h"

#include <stdexcept>

namespace host {

NdisHost::NdisHost(HostOptions options) : m_options(std::move(options)) {
    const std::uint32_t count = m_options.machines == 0 ? 1 : m_options.machines;
    DriverImages images = m_options.driverImages;
    // A count of 0 or 1 resolves to Linked and 2 or more to PrivateCopies, so the check below can
    // only trip on an explicit Linked.
    if (images == DriverImages::Automatic) images = count > 1 ? DriverImages::PrivateCopies : DriverImages::Linked;
    if (images == DriverImages::Linked && count > 1)
        throw std::runtime_error("machines cannot share the linked driver image: each needs a copy of its own");
    m_sim = std::make_unique<sim::Simulation>(m_options.simulation);
    for (std::uint32_t i = 0; i < count; ++i) {
        sim::MachineOptions machineOptions = m_options.machine;
        if (i != 0) machineOptions.name = "host" + std::to_string(i);
        sim::Machine& machine = m_sim->CreateMachine(machineOptions);
        DriverModule* module = &DriverModule::Linked();
        if (images == DriverImages::PrivateCopies) {
            std::string error;
            std::unique_ptr<DriverModule> copy = DriverModule::LoadCopy(machine.Name(), &error);
            if (!copy) throw std::runtime_error(machine.Name() + ": " + error);
            // Taken before the move empties copy; the module itself stays where it is when
            // m_copies grows.
            module = copy.get();
            m_copies.push_back(std::move(copy));
        }
        m_machines.push_back(std::make_unique<HostMachine>(machine, m_options.devices, *module, i));
    }
    sim::SetTestMachine(Machine());
}

NdisHost::~NdisHost() {
    for (auto& machine : m_machines) machine->TearDown();
    // Left to themselves the members would go in reverse order of declaration, m_copies before
    // m_sim, so the order is spelled out.
    m_sim.reset();
    m_machines.clear();
    m_copies.clear();
}

}  // namespace host
