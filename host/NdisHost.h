// The simulated NDIS host: owns the simulation, the machine, the devices on
// its bus and the loaded driver, and plays what NDIS and the PnP manager do
// to a miniport. Tests and korvu-sim script it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/Device.h"
#include "device/DeviceOptions.h"
#include "host/DriverImage.h"
#include "sim/Sim.h"
#include "sim/Sinks.h"

namespace host {

struct HostOptions {
    sim::SimulationOptions simulation;
    sim::MachineOptions machine;
    // One entry per controller on the machine's bus.
    std::vector<device::DeviceOptions> devices{device::DeviceOptions{}};
};

class NdisHost {
public:
    explicit NdisHost(HostOptions options = {});
    ~NdisHost();
    NdisHost(const NdisHost&) = delete;
    NdisHost& operator=(const NdisHost&) = delete;

    sim::Simulation& Sim() { return *m_sim; }
    sim::Machine& Machine() { return *m_machine; }
    sim::Sinks& Records();
    std::size_t DeviceCount() const { return m_devices.size(); }
    device::Device& Device(std::size_t index = 0) { return *m_devices.at(index); }

    // The Korvu driver image on this machine (built on first use).
    DriverImage& Driver();
    // Loads the driver at the NDIS version the system reports (major << 16 |
    // minor); the entry's status.
    NTSTATUS LoadDriver(std::uint32_t ndisVersion = (6u << 16) | 85u);
    // Unloads it and checks what it left behind; the pool blocks leaked.
    std::size_t UnloadDriver();

    // Runs fn on a PASSIVE_LEVEL thread of the machine and waits for it: the
    // thread NDIS calls a miniport handler on.
    void CallOnNdisThread(const std::string& name, const std::function<void()>& fn);

    // The pool and shared memory the driver still holds; each leaked tag is a
    // verifier violation. Returns the number of leaked blocks.
    std::size_t CheckLeaks(const std::string& when);

private:
    HostOptions m_options;
    std::unique_ptr<sim::Simulation> m_sim;
    sim::Machine* m_machine = nullptr;
    std::vector<std::unique_ptr<device::Device>> m_devices;
    std::unique_ptr<DriverImage> m_driver;
};

}  // namespace host
