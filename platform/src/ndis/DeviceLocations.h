// Where each device the machine's NDIS plays PnP for sits on its bus, by the
// device's miniport handle: its physical device object and the properties
// the PnP manager answers for it (NdisMGetDeviceProperty,
// IoGetDeviceProperty). The host places a device before AddDevice and
// removes it with the device:
//   machine.State<sim::DeviceLocations>().Place(handle, bus, device, function, uiNumber);
//   machine.State<sim::DeviceLocations>().Remove(handle);
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "ndis/ndis_device_property.h"
#include "sim/Sim.h"

namespace sim {

struct DeviceLocation {
    DEVICE_OBJECT physicalDeviceObject{};
    ULONG busNumber = 0;
    ULONG deviceNumber = 0;
    ULONG functionNumber = 0;
    ULONG uiNumber = 0;
    std::uint32_t propertyQueries = 0;  // IoGetDeviceProperty calls
};

class DeviceLocations {
public:
    explicit DeviceLocations(Machine&) {}

    // Replaces an earlier place of the handle.
    DeviceLocation& Place(const void* miniportHandle, ULONG bus, ULONG device, ULONG function, ULONG uiNumber) {
        auto location = std::make_unique<DeviceLocation>();
        location->physicalDeviceObject.Type = 3;  // a device object
        location->physicalDeviceObject.Size = sizeof(DEVICE_OBJECT);
        location->busNumber = bus;
        location->deviceNumber = device;
        location->functionNumber = function;
        location->uiNumber = uiNumber;
        DeviceLocation& placed = *location;
        m_byHandle[miniportHandle] = std::move(location);
        return placed;
    }
    void Remove(const void* miniportHandle) { m_byHandle.erase(miniportHandle); }
    // nullptr when the handle is no placed device.
    DeviceLocation* Find(const void* miniportHandle) {
        auto it = m_byHandle.find(miniportHandle);
        return it == m_byHandle.end() ? nullptr : it->second.get();
    }
    // nullptr when the object is no placed device's physical device object.
    DeviceLocation* FindByObject(const DEVICE_OBJECT* object) {
        for (auto& entry : m_byHandle)
            if (&entry.second->physicalDeviceObject == object) return entry.second.get();
        return nullptr;
    }

private:
    std::map<const void*, std::unique_ptr<DeviceLocation>> m_byHandle;
};

}  // namespace sim
