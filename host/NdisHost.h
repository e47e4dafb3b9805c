// The simulated NDIS host: owns the simulation, its machines with the
// devices on their buses and the driver each one loads, and plays what NDIS
// and the PnP manager do to a miniport. Tests and korvu-sim script it.
//
// With more than one machine, each loads a private copy of the driver (see
// DriverModule); there is still one simulation, one seed and one baton, so a
// run stays deterministic. A single machine runs the image linked into the
// program unless told otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/Device.h"
#include "device/DeviceOptions.h"
#include "host/DriverImage.h"
#include "host/DriverModule.h"
#include "host/HostMachine.h"
#include "sim/Sim.h"
#include "sim/Sinks.h"

namespace host {

// Where each machine's driver runs from.
enum class DriverImages : std::uint8_t {
    Automatic,     // the linked image for one machine, private copies for more
    Linked,        // the image linked into the program (one machine only)
    PrivateCopies  // a private copy of the driver module for every machine
};

struct HostOptions {
    sim::SimulationOptions simulation;
    // The first machine; the others take its topology and are named host1,
    // host2 ...
    sim::MachineOptions machine;
    std::uint32_t machines = 1;
    DriverImages driverImages = DriverImages::Automatic;
    // One entry per controller on each machine's bus.
    std::vector<device::DeviceOptions> devices{device::DeviceOptions{}};
};

class NdisHost {
public:
    // Throws std::runtime_error when a private copy of the driver cannot be
    // loaded or the options ask for the linked image on several machines.
    explicit NdisHost(HostOptions options = {});
    ~NdisHost();
    NdisHost(const NdisHost&) = delete;
    NdisHost& operator=(const NdisHost&) = delete;

    sim::Simulation& Sim() { return *m_sim; }

    std::size_t MachineCount() const { return m_machines.size(); }
    // Machine `index` of the host (0: the first).
    HostMachine& On(std::size_t index) { return *m_machines.at(index); }

    // ---- the first machine
    sim::Machine& Machine() { return On(0).Machine(); }
    sim::Sinks& Records() { return On(0).Records(); }
    std::size_t DeviceCount() const { return m_machines.front()->DeviceCount(); }
    device::Device& Device(std::size_t index = 0) { return On(0).Device(index); }

    // The Korvu driver image on the first machine (built on first use).
    DriverImage& Driver() { return On(0).Driver(); }
    // Loads the driver at the NDIS version the system reports (major << 16 |
    // minor); the entry's status.
    NTSTATUS LoadDriver(std::uint32_t ndisVersion = (6u << 16) | 85u) { return On(0).LoadDriver(ndisVersion); }
    // Unloads it and checks what it left behind; the pool blocks leaked.
    std::size_t UnloadDriver() { return On(0).UnloadDriver(); }

    // Runs fn on a PASSIVE_LEVEL thread of the first machine and waits for
    // it: the thread NDIS calls a miniport handler on.
    void CallOnNdisThread(const std::string& name, const std::function<void()>& fn) {
        On(0).CallOnNdisThread(name, fn);
    }

    // The pool and shared memory the driver still holds; each leaked tag is a
    // verifier violation. Returns the number of leaked blocks.
    std::size_t CheckLeaks(const std::string& when) { return On(0).CheckLeaks(when); }

private:
    HostOptions m_options;
    std::unique_ptr<sim::Simulation> m_sim;
    // The private copies outlive the simulation: contexts that ran driver
    // code are ended with it.
    std::vector<std::unique_ptr<DriverModule>> m_copies;
    std::vector<std::unique_ptr<HostMachine>> m_machines;
};

}  // namespace host
