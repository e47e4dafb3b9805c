// SR-IOV of the PCI function behind a miniport handle. Virtualisation, as
// NDIS sets it: the function's SR-IOV extended capability gets NumVFs and VF
// Enable with VF memory space (and VF migration when the function offers it),
// or loses them when virtualisation goes off. The device sees the writes on
// its configuration space, as a bus driver makes them. Then the VFs: their
// place on the bus, their configuration spaces (the device answers them) and
// the PF's BARs as the bus driver probed them.
#include "ndis/ndis_nic_switch.h"
#include "ndis/ndis_sriov.h"

#include <cstdint>

#include "memory/CallChecks.h"
#include "ndis/MiniportHandle.h"
#include "ndis/PnpDevices.h"
#include "sim/FaultPlan.h"

namespace sim {
namespace {

// Switches SR-IOV on and off through the configuration space of the device behind a miniport
// handle, and answers queries about its VFs and BARs. Each exported call first resolves the handle
// with DeviceOf, which reports a bad handle itself. NdisMEnableVirtualization then finds the
// SR-IOV capability, lets Enable or Disable change its registers, and records the new state on the
// device only when that succeeded. VF configuration reads and writes share VfBusData, which checks
// the range before it passes them to the device.
constexpr std::uint32_t kExtendedCapabilities = 0x100;
constexpr std::uint32_t kConfigSpaceEnd = 0x1000;
constexpr std::uint16_t kSriovCapabilityId = 0x0010;
// Offsets in the SR-IOV capability and its bits.
constexpr std::uint32_t kSriovCapabilities = 0x04;
// This and the other register offsets count from the start of the capability, so each access adds
// the offset that FindSriovCapability returned.
constexpr std::uint32_t kSriovControl = 0x08;
constexpr std::uint32_t kSriovTotalVfs = 0x0E;
constexpr std::uint32_t kSriovNumVfs = 0x10;
constexpr std::uint32_t kVfMigrationCapable = 1u << 0;
constexpr std::uint16_t kVfEnable = 1u << 0;
constexpr std::uint16_t kVfMigrationEnable = 1u << 1;
constexpr std::uint16_t kVfMigrationInterruptEnable = 1u << 2;
constexpr std::uint16_t kVfMemorySpaceEnable = 1u << 3;

constexpr const char* kCall = "NdisMEnableVirtualization";
constexpr std::uint32_t kVfConfigSpaceSize = 0x1000;

// The device behind a miniport handle, or nullptr after the call was reported.
PnpDevice* DeviceOf(NDIS_HANDLE handle, const char* call) {
    // The handle is validated before it is used for the device lookup, so the two reports tell a
    // wrong handle from a miniport without a device.
    if (MiniportHandle::From(handle) == nullptr) {
        Report(Rule::Other, call, HexText(reinterpret_cast<std::uintptr_t>(handle)) + " is not a miniport handle");
        return nullptr;
    }
    PnpDevice* device = CurrentMachine().State<PnpDevices>().Find(handle);
    if (device == nullptr || device->config == nullptr) {
        Report(Rule::Other, call, "no device is attached to the miniport handle");
        return nullptr;
    }
    return device;
}

// A VF bus-data access: the bytes moved, 0 for an access outside the VF's
// 4 KB space.
ULONG VfBusData(NDIS_HANDLE handle, USHORT vf, PVOID buffer, ULONG offset, ULONG length, bool write, const char* call) {
    CheckIrql(call, kPassiveLevel);
    PnpDevice* device = DeviceOf(handle, call);
    if (device == nullptr) return 0;
    // A null buffer is accepted for a length of 0, where nothing is to be moved.
    if (buffer == nullptr && length != 0) {
        Report(Rule::Other, call, "no buffer");
        return 0;
    }
    // Subtracting from the size avoids the wrap that offset + length could have in 32 bits. Offset
    // 0xFFC with length 8 is refused because 8 > 4, and the offset test first keeps the
    // subtraction from going below 0.
    if (offset >= kVfConfigSpaceSize || length > kVfConfigSpaceSize - offset) return 0;
    if (write) {
        // Only accesses that passed the checks are counted, whatever number of bytes the device
        // then moves.
        ++device->vfBusWrites;
        return static_cast<ULONG>(device->config->WriteVfConfig(vf, offset, buffer, length));
    }
    ++device->vfBusReads;
    return static_cast<ULONG>(device->config->ReadVfConfig(vf, offset, buffer, length));
}

template <class T>
bool Read(BusConfigAccess& config, std::uint32_t offset, T* value) {
    *value = 0;
    // Fewer bytes than the type holds count as a failed read, so callers do not act on a partial
    // register value.
    return config.ReadConfig(offset, value, sizeof(T)) == sizeof(T);
}

template <class T>
bool Write(BusConfigAccess& config, std::uint32_t offset, T value) {
    return config.WriteConfig(offset, &value, sizeof(T)) == sizeof(T);
}

// The SR-IOV capability's offset; 0 when the function has none. The walk
// visits each dword of the extended space at most once.
std::uint32_t FindSriovCapability(BusConfigAccess& config) {
    std::uint32_t offset = kExtendedCapabilities;
    // The bound is (0x1000 - 0x100) / 4 = 960 steps, so a list that links back to itself still
    // ends.
    for (std::uint32_t steps = 0; steps < (kConfigSpaceEnd - kExtendedCapabilities) / 4; ++steps) {
        std::uint32_t header = 0;
        // The offset comes from the device, so its range and alignment are tested before each
        // read. A header of 0 means an empty list, and all ones is what a read from an absent
        // function gives.
        if (offset < kExtendedCapabilities || offset >= kConfigSpaceEnd || (offset & 3) != 0 ||
            !Read(config, offset, &header) || header == 0 || header == 0xFFFFFFFFu)
            return 0;
        if ((header & 0xFFFF) == kSriovCapabilityId) return offset;
        // The top 12 bits link to the next capability: header 0x14010001 has ID 0x0001 and
        // continues at 0x140. A link of 0 ends the list.
        offset = header >> 20;
        if (offset == 0) return 0;
    }
    return 0;
}

// Reads and checks everything before the first write, so a refused request leaves the registers as
// they were.
NDIS_STATUS Enable(BusConfigAccess& config, std::uint32_t cap, USHORT numVfs, bool migration, bool migrationInterrupt) {
    std::uint32_t capabilities = 0;
    std::uint16_t total = 0;
    std::uint16_t control = 0;
    if (!Read(config, cap + kSriovCapabilities, &capabilities) || !Read(config, cap + kSriovTotalVfs, &total) ||
        !Read(config, cap + kSriovControl, &control))
        return NDIS_STATUS_FAILURE;
    // The allowed range is 1 to TotalVFs: with a total of 8, both 0 and 9 are refused.
    if (numVfs == 0 || numVfs > total) return NDIS_STATUS_INVALID_PARAMETER;
    // Either migration flag needs the capability bit, even when only the interrupt is asked for.
    if ((migration || migrationInterrupt) && (capabilities & kVfMigrationCapable) == 0)
        return NDIS_STATUS_NOT_SUPPORTED;
    if ((control & kVfEnable) != 0) {
        // NumVFs keeps its value while VF Enable is set.
        std::uint16_t current = 0;
        if (!Read(config, cap + kSriovNumVfs, &current)) return NDIS_STATUS_FAILURE;
        // Asking again for the same count succeeds without a write, and the migration flags are
        // not compared. Another count requires virtualisation to be disabled first.
        return current == numVfs ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_DEVICE_REQUEST;
    }
    // Bits are added to the value just read, which keeps the other control bits.
    control |= kVfEnable | kVfMemorySpaceEnable;
    if (migration) control |= kVfMigrationEnable;
    if (migrationInterrupt) control |= kVfMigrationInterruptEnable;
    // NumVFs has to be written before VF Enable, which fixes it. If the first write fails, the
    // second is not tried and the VFs stay off.
    if (!Write(config, cap + kSriovNumVfs, static_cast<std::uint16_t>(numVfs)) ||
        !Write(config, cap + kSriovControl, control))
        return NDIS_STATUS_FAILURE;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Disable(BusConfigAccess& config, std::uint32_t cap) {
    std::uint16_t control = 0;
    if (!Read(config, cap + kSriovControl, &control)) return NDIS_STATUS_FAILURE;
    control &= static_cast<std::uint16_t>(
        ~(kVfEnable | kVfMigrationEnable | kVfMigrationInterruptEnable | kVfMemorySpaceEnable));
    // The reverse order of Enable: VF Enable must be clear before NumVFs can go to 0. It also
    // works when virtualisation was already off.
    if (!Write(config, cap + kSriovControl, control) || !Write(config, cap + kSriovNumVfs, std::uint16_t{0}))
        return NDIS_STATUS_FAILURE;
    return NDIS_STATUS_SUCCESS;
}

}  // namespace
}  // namespace sim

extern "C" {

NDIS_STATUS NdisMEnableVirtualization(NDIS_HANDLE NdisMiniportHandle, USHORT NumVFs, BOOLEAN EnableVFMigration,
                                      BOOLEAN EnableMigrationInterrupt, BOOLEAN EnableVirtualization) {
    sim::CheckIrql(sim::kCall, sim::kPassiveLevel);
    sim::PnpDevice* device = sim::DeviceOf(NdisMiniportHandle, sim::kCall);
    if (device == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    // Counts each call that reached a device, including those that fail below.
    ++device->virtualizationCalls;
    if (sim::ShouldFail(std::string("call:") + sim::kCall)) return NDIS_STATUS_RESOURCES;
    const std::uint32_t cap = sim::FindSriovCapability(*device->config);
    // A function without the capability cannot be switched either way, so disabling also gives
    // this status.
    if (cap == 0) return NDIS_STATUS_NOT_SUPPORTED;
    const NDIS_STATUS status =
        EnableVirtualization
            ? sim::Enable(*device->config, cap, NumVFs, EnableVFMigration != FALSE, EnableMigrationInterrupt != FALSE)
            : sim::Disable(*device->config, cap);
    // After a failure the recorded state keeps its previous values.
    if (status == NDIS_STATUS_SUCCESS) {
        device->virtualizationEnabled = EnableVirtualization != FALSE;
        device->virtualizationNumVfs = EnableVirtualization ? NumVFs : 0;
    }
    return status;
}

NDIS_STATUS NdisMGetVirtualDeviceLocation(NDIS_HANDLE NdisMiniportHandle, USHORT VFId, PUSHORT SegmentNumber,
                                          PUCHAR BusNumber, PUCHAR DeviceNumber, PUCHAR FunctionNumber) {
    constexpr const char* call = "NdisMGetVirtualDeviceLocation";
    sim::CheckIrql(call, sim::kPassiveLevel);
    sim::PnpDevice* device = sim::DeviceOf(NdisMiniportHandle, call);
    if (device == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    // All four outputs are required and checked before any is written, so a failed call changes
    // none of them.
    if (SegmentNumber == nullptr || BusNumber == nullptr || DeviceNumber == nullptr || FunctionNumber == nullptr) {
        sim::Report(sim::Rule::Other, call, "an output pointer is null");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    std::uint16_t routingId = 0;
    // The routing ID packs 8 bits of bus, 5 of device and 3 of function: 0x0312 gives bus 3,
    // device 2, function 2. The segment is always given as 0.
    if (!device->config->VfRoutingId(VFId, &routingId)) return NDIS_STATUS_INVALID_PARAMETER;
    *SegmentNumber = 0;
    *BusNumber = static_cast<UCHAR>(routingId >> 8);
    *DeviceNumber = static_cast<UCHAR>((routingId >> 3) & 0x1F);
    *FunctionNumber = static_cast<UCHAR>(routingId & 0x7);
    return NDIS_STATUS_SUCCESS;
}

ULONG NdisMGetVirtualFunctionBusData(NDIS_HANDLE NdisMiniportHandle, USHORT VFId, PVOID Buffer, ULONG Offset,
                                     ULONG Length) {
    return sim::VfBusData(NdisMiniportHandle, VFId, Buffer, Offset, Length, false, "NdisMGetVirtualFunctionBusData");
}

ULONG NdisMSetVirtualFunctionBusData(NDIS_HANDLE NdisMiniportHandle, USHORT VFId, PVOID Buffer, ULONG Offset,
                                     ULONG Length) {
    return sim::VfBusData(NdisMiniportHandle, VFId, Buffer, Offset, Length, true, "NdisMSetVirtualFunctionBusData");
}

NDIS_STATUS NdisMQueryProbedBars(NDIS_HANDLE NdisMiniportHandle, PULONG BaseRegisterValues) {
    constexpr const char* call = "NdisMQueryProbedBars";
    sim::CheckIrql(call, sim::kPassiveLevel);
    sim::PnpDevice* device = sim::DeviceOf(NdisMiniportHandle, call);
    if (device == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    if (BaseRegisterValues == nullptr) {
        sim::Report(sim::Rule::Other, call, "no buffer");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    if (sim::ShouldFail(std::string("call:") + call)) return NDIS_STATUS_FAILURE;
    // Probed into a local array first, so the caller's buffer stays unchanged when the device has
    // no probed values. That buffer needs room for PCI_TYPE0_BAR_COUNT entries, as no size is
    // passed in.
    std::uint32_t values[PCI_TYPE0_BAR_COUNT] = {};
    if (!device->config->ProbedBars(values)) return NDIS_STATUS_NOT_SUPPORTED;
    for (unsigned i = 0; i < PCI_TYPE0_BAR_COUNT; ++i) BaseRegisterValues[i] = values[i];
    return NDIS_STATUS_SUCCESS;
}

}  // extern "C"
