// One simulated Korvu controller on a machine's bus: one or more PCI
// physical functions sharing the device-wide state, the model's events on
// the virtual clock, and surprise removal.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "device/DeviceEvents.h"
#include "device/DeviceOptions.h"
#include "device/SharedState.h"
#include "device/lan/ReceiveEngine.h"
#include "device/lan/TransmitEngine.h"
#include "device/pci/PciFunction.h"
#include "device/registers/InterruptRegisters.h"
#include "device/registers/RxQueueRegisters.h"
#include "device/registers/VfRegisters.h"
#include "device/registers/StatisticsRegisters.h"
#include "device/registers/VsiRegisters.h"
#include "device/registers/WakeRegisters.h"
#include "device/wire/Port.h"
#include "sim/Sim.h"

namespace device {

class Device {
public:
    // Builds the functions with their configuration space at power-on and
    // their BARs assigned and decoded, as the machine's firmware leaves them.
    // Throws std::invalid_argument for options that cannot be built.
    Device(sim::Machine& machine, DeviceOptions options = {});
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    sim::Machine& Machine() { return m_machine; }
    const DeviceOptions& Options() const { return m_options; }
    // The device's profile; the firmware reads it whenever it answers, so a
    // test may change it before the driver asks.
    DeviceProfile& Profile() { return m_options.profile; }
    const DeviceProfile& Profile() const { return m_options.profile; }
    SharedState& Shared() { return m_shared; }
    const SharedState& Shared() const { return m_shared; }

    std::size_t FunctionCount() const { return m_functions.size(); }
    PciFunction& Function(std::size_t index) { return *m_functions.at(index); }

    DeviceEvents& Events() { return m_events; }

    // The interrupt block of function `index`.
    registers::InterruptRegisters& Interrupts(std::size_t index) { return *m_interrupts.at(index); }
    // The per-VSI and per-VF registers of function `index`.
    registers::VsiRegisters& Vsis(std::size_t index) { return *m_vsis.at(index); }
    // The VFs of function `index`: their configuration spaces, resets and
    // malicious-driver events.
    registers::VfRegisters& Vfs(std::size_t index) { return *m_vfs.at(index); }
    registers::StatisticsRegisters& Statistics(std::size_t index) { return *m_statistics.at(index); }
    // The wake block of function `index`.
    registers::WakeRegisters& Wake(std::size_t index) { return *m_wake.at(index); }
    // The receive queue block of function `index`.
    registers::RxQueueRegisters& RxQueues(std::size_t index) { return *m_rxQueues.at(index); }
    // The receive engine of function `index` (lan/ReceiveEngine.h).
    lan::ReceiveEngine& RxEngine(std::size_t index) { return *m_rxEngines.at(index); }
    // The transmit engine of function `index` (lan/TransmitEngine.h).
    lan::TransmitEngine& TxEngine(std::size_t index) { return *m_txEngines.at(index); }

    // The network port of function `index`, where the wire attaches.
    wire::Port& Port(std::size_t index) { return *m_ports.at(index); }
    // Every port captures what it sends and receives into its own pcap file
    // in `directory`, named by CaptureFileName ("host0-korvu0-port1.pcap");
    // false when a file cannot be created.
    bool StartCapture(const std::string& directory);
    void StopCapture();
    std::string CaptureFileName(std::size_t index) const;

    // The device leaves the bus at once: every register and configuration
    // read returns all ones, writes are dropped, no DMA, no interrupts, and
    // pending model events are dropped.
    void SurpriseRemove();
    bool Removed() const { return m_shared.removed; }

    // A device-wide reset: the shared reset generation counts it and every
    // function is reset (PciFunction::Reset).
    void Reset();

private:
    void TagVfQueueDma(std::uint8_t function);

    sim::Machine& m_machine;
    DeviceOptions m_options;
    SharedState m_shared;
    DeviceEvents m_events;
    std::vector<std::unique_ptr<PciFunction>> m_functions;
    std::vector<std::unique_ptr<wire::Port>> m_ports;
    std::vector<std::unique_ptr<registers::InterruptRegisters>> m_interrupts;
    std::vector<std::unique_ptr<registers::WakeRegisters>> m_wake;
    std::vector<std::unique_ptr<registers::RxQueueRegisters>> m_rxQueues;
    std::vector<std::unique_ptr<lan::ReceiveEngine>> m_rxEngines;
    std::vector<std::unique_ptr<lan::TransmitEngine>> m_txEngines;
    std::vector<std::unique_ptr<registers::VsiRegisters>> m_vsis;
    std::vector<std::unique_ptr<registers::VfRegisters>> m_vfs;
    std::vector<std::unique_ptr<registers::StatisticsRegisters>> m_statistics;
};

}  // namespace device
