// The PnP-side NDIS calls of a miniport: the add-device attributes and the
// bus data of the device behind a miniport handle.
#include "ndis/ndis_pnp.h"

#include "memory/CallChecks.h"
#include "ndis/AdapterRecords.h"
#include "ndis/MiniportHandle.h"
#include "ndis/PnpDevices.h"
#include "sim/FaultPlan.h"

namespace sim {
namespace {

// Separates two failures, a value that is no miniport handle and a genuine handle without a
// device, and reports each under the name of the public call. Callers just test for null and need
// not report again.
PnpDevice* DeviceOf(NDIS_HANDLE handle, const char* call) {
    if (MiniportHandle::From(handle) == nullptr) {
        Report(Rule::Other, call, HexText(reinterpret_cast<std::uintptr_t>(handle)) + " is not a miniport handle");
        return nullptr;
    }
    PnpDevice* device = CurrentMachine().State<PnpDevices>().Find(handle);
    if (device == nullptr) Report(Rule::Other, call, "no device is attached to the miniport handle");
    return device;
}

NDIS_STATUS SetAddDeviceAttributes(PnpDevice& device, const NDIS_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES& a) {
    // Revision and Size are checked before any field past the header is read. Later revisions
    // pass, but just the context is taken from them.
    if (a.Header.Revision < NDIS_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES_REVISION_1 ||
        a.Header.Size < NDIS_SIZEOF_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES_REVISION_1)
        return NDIS_STATUS_INVALID_PARAMETER;
    // The device carries the state that says whether its AddDevice is running. Outside it the
    // attributes are refused and the stored context is left alone.
    if (!device.inAddDevice) {
        Report(Rule::Other, "NdisMSetMiniportAttributes", "add-device attributes outside AddDevice");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    device.addDeviceContext = a.MiniportAddDeviceContext;
    // Kept apart from the pointer so that a null context can be told from one that was never set.
    device.addDeviceContextSet = true;
    return NDIS_STATUS_SUCCESS;
}

// Shared body of both bus data calls. The result is the number of bytes moved, so each refusal
// returns 0 instead of a status.
ULONG BusTransfer(NDIS_HANDLE handle, ULONG whichSpace, PVOID buffer, ULONG offset, ULONG length, bool write) {
    const char* call = write ? "NdisMSetBusData" : "NdisMGetBusData";
    CheckIrql(call, kDispatchLevel);
    PnpDevice* device = DeviceOf(handle, call);
    if (device == nullptr || device->config == nullptr || buffer == nullptr) return 0;
    // Attempts are counted, not successes: a request for another space or one hit by a planned
    // failure still raises the counter, while one without a device, config or buffer does not.
    if (write)
        ++device->busWrites;
    else
        ++device->busReads;
    if (whichSpace != PCI_WHICHSPACE_CONFIG) return 0;
    if (ShouldFail(std::string("call:") + call)) return 0;
    std::size_t done = write ? device->config->WriteConfig(offset, buffer, length)
                             : device->config->ReadConfig(offset, buffer, length);
    // Caps the result at the requested length: for a length of 4, a done of 2 returns 2 and a done
    // above 4 returns 4.
    return static_cast<ULONG>(done < length ? done : length);
}

}  // namespace
}  // namespace sim

extern "C" {

NDIS_STATUS NdisMSetMiniportAttributes(NDIS_HANDLE NdisMiniportHandle,
                                       PNDIS_MINIPORT_ADAPTER_ATTRIBUTES MiniportAttributes) {
    sim::CheckIrql("NdisMSetMiniportAttributes", sim::kPassiveLevel);
    if (MiniportAttributes == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    // Checked here for both kinds of attributes, before the header type is looked at, so the
    // adapter path also starts from a genuine miniport handle.
    if (sim::MiniportHandle::From(NdisMiniportHandle) == nullptr) {
        sim::Report(sim::Rule::Other, "NdisMSetMiniportAttributes",
                    sim::HexText(reinterpret_cast<std::uintptr_t>(NdisMiniportHandle)) + " is not a miniport handle");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // One planned failure covers both kinds of attributes, and it strikes before either kind has
    // stored anything.
    if (sim::ShouldFail("call:NdisMSetMiniportAttributes")) return NDIS_STATUS_RESOURCES;
    // Every attribute structure begins with this header, so its Type can be read before the real
    // structure is known.
    const auto* header = reinterpret_cast<const NDIS_OBJECT_HEADER*>(MiniportAttributes);
    if (header->Type != NDIS_OBJECT_TYPE_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES) {
        // The adapter attributes of InitializeEx.
        return sim::SetAdapterAttributes(NdisMiniportHandle, header);
    }
    // Just the add-device path needs an attached device. DeviceOf has already reported a missing
    // one, so returning the status is enough.
    sim::PnpDevice* device = sim::DeviceOf(NdisMiniportHandle, "NdisMSetMiniportAttributes");
    if (device == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    return sim::SetAddDeviceAttributes(
        *device, *reinterpret_cast<const NDIS_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES*>(header));
}

// A return below Length, including 0, means that not all the bytes were read; there is no separate
// error status.
ULONG NdisMGetBusData(NDIS_HANDLE NdisMiniportHandle, ULONG WhichSpace, PVOID Buffer, ULONG Offset, ULONG Length) {
    return sim::BusTransfer(NdisMiniportHandle, WhichSpace, Buffer, Offset, Length, false);
}

ULONG NdisMSetBusData(NDIS_HANDLE NdisMiniportHandle, ULONG WhichSpace, PVOID Buffer, ULONG Offset, ULONG Length) {
    return sim::BusTransfer(NdisMiniportHandle, WhichSpace, Buffer, Offset, Length, true);
}

}  // extern "C"
