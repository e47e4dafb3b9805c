// One machine of the simulated host: the sim::Machine with the controllers
// on its bus and the driver it loads. NdisHost makes one per machine it
// simulates; each machine's driver runs from its own image (see
// DriverModule), so two machines never share the driver's globals.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/Device.h"
#include "device/DeviceOptions.h"
#include "host/DriverImage.h"
#include "host/DriverModule.h"
#include "sim/Sim.h"
#include "sim/Sinks.h"

namespace host {

class HostMachine {
public:
    // The controllers are built on the machine's bus at once; the driver
    // runs from `module`. Machine `index` of a host gives its ports addresses
    // of their own (the fourth byte of the firmware's address base).
    HostMachine(sim::Machine& machine, const std::vector<device::DeviceOptions>& devices, DriverModule& module,
                std::uint32_t index = 0);
    ~HostMachine();
    HostMachine(const HostMachine&) = delete;
    HostMachine& operator=(const HostMachine&) = delete;

    sim::Machine& Machine() { return m_machine; }
    const std::string& Name() const { return m_machine.Name(); }
    sim::Sinks& Records();
    std::size_t DeviceCount() const { return m_devices.size(); }
    device::Device& Device(std::size_t index = 0) { return *m_devices.at(index); }
    DriverModule& Module() { return m_module; }

    // The driver image on this machine (built on first use).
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

    // Makes this machine the one the Test context works on.
    void Select();

    // Ends the driver image and the devices (before the simulation goes).
    void TearDown();

private:
    sim::Machine& m_machine;
    DriverModule& m_module;
    std::vector<std::unique_ptr<device::Device>> m_devices;
    std::unique_ptr<DriverImage> m_driver;
};

}  // namespace host
