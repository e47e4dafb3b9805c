// One PCI physical function of a Korvu controller: its configuration space
// (type-0 header; power management, MSI-X and PCI Express capabilities; the
// device serial number and SR-IOV extended capabilities), its register BAR
// (BAR 0, the register file) and its MSI-X BAR (BAR 3, table and pending
// bits), both decoded at their bus addresses in the machine's MMIO map while
// memory space is enabled and the function is in D0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/DeviceDma.h"
#include "device/pci/ConfigLayout.h"
#include "device/pci/ConfigSpace.h"
#include "device/pci/MsixTable.h"
#include "device/registers/RegisterFile.h"
#include "sim/Memory.h"

namespace device {

class Device;

class PciFunction {
public:
    PciFunction(Device& device, std::uint8_t number);
    ~PciFunction();
    PciFunction(const PciFunction&) = delete;
    PciFunction& operator=(const PciFunction&) = delete;

    Device& Owner() { return m_device; }
    std::uint8_t Number() const { return m_number; }
    std::uint8_t Bus() const;
    std::uint8_t Slot() const;
    std::uint16_t RoutingId() const;  // bus << 8 | slot << 3 | function
    std::string Location() const;     // "03:00.1"

    // ---- configuration space, bus side: offsets and lengths as a bus
    // driver asks them. Returns the bytes transferred: fewer than asked when
    // the access runs past the 4 KB space or when a short read is injected
    // ("bus:config"); a removed device reads all ones and takes no writes.
    std::size_t ReadConfig(std::uint32_t offset, void* buffer, std::size_t length);
    std::size_t WriteConfig(std::uint32_t offset, const void* buffer, std::size_t length);
    // Shorthands (a short read yields what arrived, the rest zero).
    std::uint8_t ReadConfig8(std::uint32_t offset);
    std::uint16_t ReadConfig16(std::uint32_t offset);
    std::uint32_t ReadConfig32(std::uint32_t offset);
    void WriteConfig16(std::uint32_t offset, std::uint16_t value);
    void WriteConfig32(std::uint32_t offset, std::uint32_t value);
    // Model side: the space itself, without faults or removal.
    pci::ConfigSpace& Config() { return m_config; }
    const pci::ConfigSpace& Config() const { return m_config; }

    // ---- BARs
    std::uint64_t BarAddress(unsigned bar) const;  // of a 64-bit BAR (0 or 3), flags cleared
    std::uint64_t BarSize(unsigned bar) const;     // 0 for an unimplemented BAR
    // VF BAR 0 and VF BAR 3: the base of the VFs' blocks and the size of one
    // VF's block (at least the system page size). The device assigns them for
    // 4 KB pages; a host that sets larger pages assigns the VF BARs anew.
    std::uint64_t VfBarAddress(unsigned vfBar) const;
    std::uint64_t VfBarSize(unsigned vfBar) const;
    registers::RegisterFile& Registers() { return m_registers; }
    pci::MsixTable& Msix() { return m_msix; }
    // Register-window accesses turned away because the function was not
    // decoding memory (memory space disabled or not in D0). They read all ones.
    const std::vector<registers::RegisterAccess>& RefusedAccesses() const { return m_refused; }

    // ---- state the model consults
    bool Gone() const;  // the device was surprise-removed
    bool MemorySpaceEnabled() const;
    bool BusMasterEnabled() const;
    bool Decoding() const;  // memory space enabled, D0, present
    pci::PowerState Power() const;
    bool VfEnabled() const;
    std::uint16_t NumVfs() const;
    std::uint16_t TotalVfs() const;

    // ---- interrupts and wake
    pci::MsixTable::Raised RaiseInterrupt(std::uint16_t vector) { return m_msix.Raise(vector); }
    // A wake event: sets PME status when the function can signal PME from
    // its power state; true when PME is also enabled (the wake goes out).
    bool SignalPme();

    // ---- DMA
    DeviceDma& Dma() { return m_dma; }

    // ---- function reset: every register of the register file back to its
    // power-on value, then the listeners run (in the order added). The PCI
    // configuration space and the MSI-X table are bus state and stay.
    void Reset();
    std::uint64_t ResetGeneration() const { return m_resetGeneration; }
    void OnReset(std::function<void()> listener) { m_resetListeners.push_back(std::move(listener)); }
    // VF Enable of the SR-IOV capability changed (enabled, NumVFs).
    void OnVfEnable(std::function<void(bool, std::uint16_t)> listener) {
        m_vfEnableListeners.push_back(std::move(listener));
    }

    // The device was removed (Device::SurpriseRemove).
    void MarkGone();

private:
    // A BAR's window in the MMIO map: decodes only while the function does.
    class Window : public sim::MmioRegion {
    public:
        Window(PciFunction& function, sim::MmioRegion& target) : m_function(function), m_target(target) {}
        std::uint64_t MmioRead(std::uint64_t offset, unsigned size) override;
        void MmioWrite(std::uint64_t offset, unsigned size, std::uint64_t value) override;

    private:
        PciFunction& m_function;
        sim::MmioRegion& m_target;
    };
    struct BarWindow {
        unsigned bar;
        std::uint64_t size;
        std::unique_ptr<Window> region;
        std::uint64_t registeredAt = 0;  // 0: not registered
    };

    void BuildHeader();
    void BuildPowerManagement();
    void BuildMsix();
    void BuildPciExpress();
    void BuildExtended();
    void DefineBar64(std::uint16_t offset, std::uint64_t size, std::uint32_t flags, std::uint64_t address);
    void SetVfBarMasks();
    void UpdateWindows();
    void UpdateMsixState();

    Device& m_device;
    sim::Machine& m_machine;
    std::uint8_t m_number;
    std::string m_configSite;
    pci::ConfigSpace m_config;
    registers::RegisterFile m_registers;
    pci::MsixTable m_msix;
    DeviceDma m_dma;
    std::vector<BarWindow> m_windows;
    std::vector<registers::RegisterAccess> m_refused;
    std::uint64_t m_resetGeneration = 0;
    std::vector<std::function<void()>> m_resetListeners;
    std::vector<std::function<void(bool, std::uint16_t)>> m_vfEnableListeners;
};

}  // namespace device
