// The PnP manager of the simulated host for one PCI function: it gives the
// function a miniport handle (with the function's registry key and its
// configuration space behind NdisMGetBusData), and plays what the system's
// PnP manager and NDIS do to a miniport before and after an adapter exists:
// AddDevice, FilterResourceRequirements with the function's resource
// requirements, granting the resources of the filtered requirements (BAR
// memory and translated message interrupts with vectors of the machine's
// interrupt controller), StartDevice and RemoveDevice.
//
//   host::PnpManager pnp(host.Machine(), host.Driver(), host.Device().Function(0));
//   pnp.AddDevice();
//   pnp.FilterResourceRequirements(pnp.DefaultRequirements());
//   pnp.GrantResources();
//   pnp.StartDevice();
//   ... InitializeEx with pnp.AddDeviceContext() and pnp.GrantedResources() ...
//   pnp.RemoveDevice();
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/pci/PciFunction.h"
#include "host/DriverImage.h"
#include "ndis/MiniportHandle.h"
#include "ndis/ndis_pnp.h"
#include "sim/Sim.h"

namespace host {

// One alternative of a function's resource requirements.
struct RequirementsAlternative {
    bool registerMemory = true;       // BAR 0 memory
    bool msixMemory = true;           // BAR 3 memory (the MSI-X table)
    std::uint32_t messageInterrupts = 0;
    bool lineInterrupt = false;       // a line-based interrupt after the messages
};

// What a FilterResourceRequirements call gave back.
struct FilterResult {
    NDIS_STATUS handlerStatus = NDIS_STATUS_FAILURE;
    NTSTATUS irpStatus = STATUS_PENDING;  // as the IRP's status block holds it afterwards
    std::vector<std::uint8_t> list;       // the list the IRP carries afterwards; empty when none

    const IO_RESOURCE_REQUIREMENTS_LIST* List() const;
    std::uint32_t Alternatives() const;
    // The descriptors of an alternative (empty when the list does not hold it
    // within its ListSize).
    std::vector<IO_RESOURCE_DESCRIPTOR> Descriptors(std::uint32_t alternative) const;
    std::vector<IO_RESOURCE_DESCRIPTOR> MessageDescriptors(std::uint32_t alternative) const;
};

// How the system grants the interrupts the filtered requirements ask for.
struct InterruptGrantChoice {
    bool lineBased = false;      // one line-based interrupt instead of the messages
    std::uint32_t messages = 0;  // at most this many messages (0: every one asked for)
    // Messages granted on another processor than the one their descriptor asks for.
    std::map<std::uint32_t, std::uint32_t> processorOf;
};

// One granted message interrupt.
struct GrantedMessage {
    std::uint32_t processor = 0;  // system-wide index
    sim::MsiMessage message;
};

class PnpManager {
public:
    // `registryPath` is the function's key in the machine's registry (a key
    // of its own is made up when empty).
    PnpManager(sim::Machine& machine, DriverImage& driver, device::PciFunction& function,
               std::string registryPath = {});
    ~PnpManager();
    PnpManager(const PnpManager&) = delete;
    PnpManager& operator=(const PnpManager&) = delete;

    NDIS_HANDLE MiniportHandle() { return m_handle->AsNdisHandle(); }
    const std::string& RegistryPath() const { return m_handle->registryPath; }
    device::PciFunction& Function() { return m_function; }

    // The requirements the bus reports for the function: one alternative with
    // both BARs and one message interrupt per MSI-X table entry, then one
    // with the BARs and a line interrupt.
    std::vector<RequirementsAlternative> DefaultRequirements() const;
    // The requirements list of those alternatives, as the bus driver builds it.
    std::vector<std::uint8_t> BuildRequirements(const std::vector<RequirementsAlternative>& alternatives) const;

    // The driver's AddDevice handler; its status.
    NDIS_STATUS AddDevice();
    bool Added() const { return m_added; }
    // What the driver registered from AddDevice.
    NDIS_HANDLE AddDeviceContext() const { return m_addDeviceContext; }

    // The driver's FilterResourceRequirements handler with the list in the
    // IRP's information field (in pool, as the system hands it over) or,
    // with `inParameters`, only in the request's parameters. The list that
    // comes back is kept for GrantResources.
    FilterResult FilterResourceRequirements(const std::vector<RequirementsAlternative>& alternatives,
                                            bool inParameters = false);
    // The handler with no requirements list at all.
    FilterResult FilterResourceRequirementsWithoutList();
    // The message interrupts the last filtered list asks for in an
    // alternative (0 when there is no list or no such alternative).
    std::size_t FilteredMessages(std::uint32_t alternative = 0) const;

    // Grants the first alternative of the last filtered list: its memory
    // resources at the BAR addresses, and for each message descriptor a
    // vector on the processor its affinity names (round robin without one),
    // or as `choice` says. The grant goes to the machine's NDIS, which
    // points the device's MSI-X table entries at the messages when the
    // miniport registers its interrupt. False when there is no filtered list.
    bool GrantResources(const InterruptGrantChoice& choice = {});
    // Grants only the function's BAR memory, as a system would whose
    // resource filtering never reached the driver; needs no filtered list.
    bool GrantMemoryResources();
    // The translated resources (the partial list InitializeEx receives);
    // nullptr before GrantResources.
    const CM_PARTIAL_RESOURCE_LIST* GrantedResources() const;
    PCM_PARTIAL_RESOURCE_LIST GrantedResources();
    const std::vector<GrantedMessage>& GrantedMessages() const { return m_messages; }
    // What runs when the device raises granted message `index` while no
    // miniport interrupt is registered.
    void SetMessageRoutine(std::function<void(std::size_t index)> routine) { m_messageRoutine = std::move(routine); }

    // The driver's StartDevice handler with the granted resources.
    NDIS_STATUS StartDevice();
    // The driver's RemoveDevice handler; the granted messages are freed.
    void RemoveDevice();

private:
    class ConfigAccess;
    void FreeMessages();
    // Points the device's MSI-X table entries at the messages (a line-based
    // grant: every entry at its one vector) and enables MSI-X, or masks
    // every entry and disables it again.
    void ConnectDevice(bool connect, bool lineBased, const std::vector<sim::MsiMessage>& messages);
    void WriteTableEntry(std::uint32_t entry, const sim::MsiMessage* message);
    FilterResult RunFilter(const std::vector<std::uint8_t>* bytes, bool inParameters);

    sim::Machine& m_machine;
    DriverImage& m_driver;
    device::PciFunction& m_function;
    std::unique_ptr<ConfigAccess> m_config;
    std::unique_ptr<sim::MiniportHandle> m_handle;
    bool m_added = false;
    NDIS_HANDLE m_addDeviceContext = nullptr;
    std::vector<std::uint8_t> m_filtered;  // the last filtered requirements list
    std::vector<std::uint8_t> m_granted;   // a CM_RESOURCE_LIST with one full descriptor
    std::vector<GrantedMessage> m_messages;
    std::function<void(std::size_t)> m_messageRoutine;
};

}  // namespace host
