// What the machine's NDIS knows of each device it plays PnP for, by the
// device's miniport handle (the address of its sim::MiniportHandle): where
// its PCI configuration space is (NdisMGetBusData and NdisMSetBusData reach
// it) and the add-device context the driver registered from AddDevice.
//
// The host attaches a device before it calls AddDevice and detaches it when
// the device is removed:
//   sim::PnpDevices& devices = machine.State<sim::PnpDevices>();
//   devices.Attach(handle.AsNdisHandle(), &configAccess);
//   ... AddDevice ... devices.Find(handle.AsNdisHandle())->addDeviceContext ...
//   devices.Detach(handle.AsNdisHandle());
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "ndis/ndis_types.h"
#include "sim/Sim.h"

namespace sim {

// A function's configuration space as the bus reaches it: both calls return
// the bytes transferred, fewer than asked when the bus does not deliver them
// all.
class BusConfigAccess {
public:
    virtual ~BusConfigAccess() = default;
    virtual std::size_t ReadConfig(std::uint32_t offset, void* buffer, std::size_t length) = 0;
    virtual std::size_t WriteConfig(std::uint32_t offset, const void* buffer, std::size_t length) = 0;

    // The function's VFs, while its VF Enable is set: a VF's configuration
    // space (the bytes transferred, 0 for a VF that does not exist) and its
    // routing id (false for a VF that does not exist). A function without
    // VFs answers 0 and false.
    virtual std::size_t ReadVfConfig(std::uint16_t /*vf*/, std::uint32_t /*offset*/, void* /*buffer*/,
                                     std::size_t /*length*/) {
        return 0;
    }
    virtual std::size_t WriteVfConfig(std::uint16_t /*vf*/, std::uint32_t /*offset*/, const void* /*buffer*/,
                                      std::size_t /*length*/) {
        return 0;
    }
    virtual bool VfRoutingId(std::uint16_t /*vf*/, std::uint16_t* /*routingId*/) { return false; }
    // The six BAR registers as the bus driver probed them at enumeration
    // (what each read back after all ones were written); false when the
    // function was not probed.
    virtual bool ProbedBars(std::uint32_t /*values*/[6]) { return false; }
};

struct PnpDevice {
    BusConfigAccess* config = nullptr;  // not owned
    // AddDevice is running: the only time the add-device attributes may be set.
    bool inAddDevice = false;
    bool addDeviceContextSet = false;
    NDIS_HANDLE addDeviceContext = nullptr;
    std::uint32_t busReads = 0;   // NdisMGetBusData calls
    std::uint32_t busWrites = 0;  // NdisMSetBusData calls
    // NdisMEnableVirtualization: the calls and what the last one that
    // succeeded left in the SR-IOV capability.
    std::uint32_t virtualizationCalls = 0;
    bool virtualizationEnabled = false;
    std::uint16_t virtualizationNumVfs = 0;
    // NdisMGetVirtualFunctionBusData and NdisMSetVirtualFunctionBusData calls.
    std::uint32_t vfBusReads = 0;
    std::uint32_t vfBusWrites = 0;
};

class PnpDevices {
public:
    explicit PnpDevices(Machine&) {}

    // Replaces an earlier entry of the handle.
    PnpDevice& Attach(const void* miniportHandle, BusConfigAccess* config) {
        PnpDevice& device = m_devices[miniportHandle];
        device = PnpDevice{};
        device.config = config;
        return device;
    }
    void Detach(const void* miniportHandle) { m_devices.erase(miniportHandle); }
    // nullptr when the handle is no attached device.
    PnpDevice* Find(const void* miniportHandle) {
        auto it = m_devices.find(miniportHandle);
        return it == m_devices.end() ? nullptr : &it->second;
    }
    std::size_t Count() const { return m_devices.size(); }

private:
    std::map<const void*, PnpDevice> m_devices;
};

}  // namespace sim
