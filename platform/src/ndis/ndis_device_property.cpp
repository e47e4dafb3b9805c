// The device objects of a miniport and the PnP properties of its device.
#include "ndis/ndis_device_property.h"

#include <cstring>

#include "memory/CallChecks.h"
#include "ndis/DeviceLocations.h"
#include "ndis/MiniportHandle.h"

extern "C" {

VOID NdisMGetDeviceProperty(NDIS_HANDLE MiniportAdapterHandle, PDEVICE_OBJECT* PhysicalDeviceObject,
                            PDEVICE_OBJECT* FunctionalDeviceObject, PDEVICE_OBJECT* NextDeviceObject,
                            PCM_RESOURCE_LIST* AllocatedResources, PCM_RESOURCE_LIST* AllocatedResourcesTranslated) {
    static const char* const kCall = "NdisMGetDeviceProperty";
    sim::CheckIrql(kCall, sim::kPassiveLevel);
    // Stays null both for a handle that is no miniport, which is reported, and for a miniport
    // without a recorded location, which is not.
    PDEVICE_OBJECT physical = nullptr;
    if (sim::MiniportHandle::From(MiniportAdapterHandle) == nullptr) {
        sim::Report(sim::Rule::Other, kCall,
                    sim::HexText(reinterpret_cast<std::uintptr_t>(MiniportAdapterHandle)) + " is not a miniport handle");
    } else if (sim::DeviceLocation* location =
                   sim::CurrentMachine().State<sim::DeviceLocations>().Find(MiniportAdapterHandle)) {
        // Points into the location record itself; IoGetDeviceProperty later finds the record again
        // from this address.
        physical = &location->physicalDeviceObject;
    }
    if (PhysicalDeviceObject != nullptr) *PhysicalDeviceObject = physical;
    // The driver stack above the bus is NDIS's own; this system hands out
    // the physical object for both.
    if (FunctionalDeviceObject != nullptr) *FunctionalDeviceObject = physical;
    if (NextDeviceObject != nullptr) *NextDeviceObject = physical;
    // No resource lists are provided, so a driver has to cope with null here even for a valid
    // handle.
    if (AllocatedResources != nullptr) *AllocatedResources = nullptr;
    if (AllocatedResourcesTranslated != nullptr) *AllocatedResourcesTranslated = nullptr;
}

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength) {
    static const char* const kCall = "IoGetDeviceProperty";
    sim::CheckIrql(kCall, sim::kPassiveLevel);
    sim::DeviceLocation* location =
        DeviceObject != nullptr ? sim::CurrentMachine().State<sim::DeviceLocations>().FindByObject(DeviceObject)
                                : nullptr;
    if (location == nullptr) {
        sim::Report(sim::Rule::Other, kCall, "not a physical device object");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Counted before the property is examined, so unsupported properties and short buffers count
    // as queries too.
    ++location->propertyQueries;
    ULONG value = 0;
    switch (DeviceProperty) {
    case DevicePropertyBusNumber: value = location->busNumber; break;
    // Device number in the high word, function number in the low: device 3, function 1 gives
    // 0x00030001.
    case DevicePropertyAddress: value = location->deviceNumber << 16 | (location->functionNumber & 0xFFFF); break;
    case DevicePropertyUINumber: value = location->uiNumber; break;
    default: return STATUS_INVALID_PARAMETER_2;
    }
    // Set before the buffer is checked, so a caller can pass a null buffer, get
    // STATUS_BUFFER_TOO_SMALL and learn the size needed. An unsupported property returns earlier
    // and leaves it untouched.
    if (ResultLength != nullptr) *ResultLength = sizeof(value);
    if (PropertyBuffer == nullptr || BufferLength < sizeof(value)) return STATUS_BUFFER_TOO_SMALL;
    // Copied bytewise because the caller's buffer need not be aligned for a ULONG.
    std::memcpy(PropertyBuffer, &value, sizeof(value));
    return STATUS_SUCCESS;
}

}  // extern "C"
