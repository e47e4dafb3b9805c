// Mappings of device I/O space (BAR windows) for the driver.
#include "km/mm.h"
#include "ndis/ndis_memory.h"

#include "memory/CallChecks.h"
#include "sim/FaultPlan.h"
#include "sim/Memory.h"

namespace {

// The result depends on the address and the length alone, so both Mm mapping calls share this
// body. The call name also forms the fault-plan key: "call:MmMapIoSpaceEx" names one entry point
// and leaves MmMapIoSpace under its own key.
PVOID Map(const char* call, PHYSICAL_ADDRESS physical, SIZE_T length) {
    sim::CheckIrql(call, sim::kDispatchLevel);
    if (sim::ShouldFail(std::string("call:") + call)) return nullptr;
    return sim::CurrentMachine().State<sim::MmioMap>().MapIoSpace(static_cast<std::uint64_t>(physical.QuadPart), length);
}

}  // namespace

extern "C" {

PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE CacheType) {
    return Map("MmMapIoSpace", PhysicalAddress, NumberOfBytes);
}

PVOID MmMapIoSpaceEx(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, ULONG Protect) {
    return Map("MmMapIoSpaceEx", PhysicalAddress, NumberOfBytes);
}

VOID MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes) {
    sim::CheckIrql("MmUnmapIoSpace", sim::kDispatchLevel);
    sim::CurrentMachine().State<sim::MmioMap>().UnmapIoSpace(BaseAddress, NumberOfBytes);
}

NDIS_STATUS NdisMMapIoSpace(PVOID* VirtualAddress, NDIS_HANDLE MiniportAdapterHandle,
                            NDIS_PHYSICAL_ADDRESS PhysicalAddress, UINT Length) {
    sim::CheckIrql("NdisMMapIoSpace", sim::kPassiveLevel);
    // Must come before the store that follows. From that store on, each failure leaves the caller
    // a null address instead of a stale one.
    if (VirtualAddress == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    *VirtualAddress = nullptr;
    // A planned failure returns a different status than a mapping the MmioMap refuses, so the
    // caller's two error paths can be told apart.
    if (sim::ShouldFail("call:NdisMMapIoSpace")) return NDIS_STATUS_RESOURCES;
    void* va = sim::CurrentMachine().State<sim::MmioMap>().MapIoSpace(static_cast<std::uint64_t>(PhysicalAddress.QuadPart),
                                                                      Length);
    if (va == nullptr) return NDIS_STATUS_RESOURCE_CONFLICT;
    *VirtualAddress = va;
    return NDIS_STATUS_SUCCESS;
}

// Checked against passive level like its mapping call, whereas the Mm pair is checked against
// dispatch level.
VOID NdisMUnmapIoSpace(NDIS_HANDLE MiniportAdapterHandle, PVOID VirtualAddress, UINT Length) {
    sim::CheckIrql("NdisMUnmapIoSpace", sim::kPassiveLevel);
    sim::CurrentMachine().State<sim::MmioMap>().UnmapIoSpace(VirtualAddress, Length);
}

}  // extern "C"
