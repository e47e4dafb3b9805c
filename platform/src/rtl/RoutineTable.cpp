/*
 * Answers run-time routine lookups from one table of names and addresses per module.
 * MmGetSystemRoutineAddress and NdisGetRoutineAddress both pass through LookUp, which converts the
 * counted UTF-16 name to ASCII and asks the current machine's RoutineTable. Find hides an entry
 * while the machine's NDIS version is below the minimum stored with it. Reset installs the
 * defaults, and Add and Remove adjust them afterwards, so a routine can be replaced or made to
 * look absent.
 */
#include "RoutineTable.h"

#include "km/ex.h"
#include "km/io.h"
#include "km/mm.h"
#include "km/rtl.h"
#include "memory/CallChecks.h"
#include "memory/NdisSettings.h"
#include "ndis/ndis_memory.h"
#include "ndis/ndis_nbl.h"
#include "ndis/ndis_nic_switch.h"
#include "ndis/ndis_sriov.h"
#include "ndis/ndis_interrupt.h"
#include "ndis/ndis_processor.h"

namespace sim {

namespace {

// F is deduced, so a routine of any signature fits. C++ has no implicit conversion from a function
// pointer to void*, so the cast has to be explicit.
template <class F>
void* Address(F* function) {
    return reinterpret_cast<void*>(function);
}

// The major version sits in the high 16 bits and the minor in the low 16, so a plain integer
// comparison orders versions: 6.20 is 0x00060014 and 6.30 is 0x0006001E. Find compares these
// directly with NdisSettings::ndisVersion, which has to use the same packing.
constexpr std::uint32_t kNdis620 = (6u << 16) | 20u;
constexpr std::uint32_t kNdis630 = (6u << 16) | 30u;

// The name a counted UTF-16 string holds, when it is plain ASCII.
bool AsciiName(PCUNICODE_STRING name, std::string* out) {
    if (name == nullptr || name->Buffer == nullptr) return false;
    // Length counts bytes, so 20 bytes are 10 characters. The count alone bounds the loop; no
    // terminator is expected.
    const std::size_t count = name->Length / sizeof(WCHAR);
    out->clear();
    out->reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const WCHAR c = name->Buffer[i];
        // An embedded null fails the whole name instead of shortening it, so "Ex" followed by a
        // null and more text cannot match an entry called "Ex". After a failure, out may hold the
        // characters before the bad one.
        if (c == 0 || c > 0x7F) return false;
        out->push_back(static_cast<char>(c));
    }
    return true;
}

void* LookUp(RoutineModule module, PCUNICODE_STRING name, const char* call) {
    // Runs before any return, so the IRQL requirement applies even when the name is unusable or
    // unknown.
    CheckIrql(call, kPassiveLevel);
    std::string text;
    // A name that is null or not plain ASCII gives the same null result as a routine that is not
    // in the table.
    if (!AsciiName(name, &text)) return nullptr;
    return CurrentMachine().State<RoutineTable>().Find(module, text);
}

}  // namespace

RoutineTable::RoutineTable(Machine& machine) : m_machine(machine) { Reset(); }

// Clearing first makes this a full return to the defaults: entries made with Add disappear, and
// defaults that were removed or replaced come back. The constructor uses it for the initial fill.
void RoutineTable::Reset() {
    for (auto& table : m_tables) table.clear();
    // Pairs each name with the address of the function declared in the headers above, so a driver
    // calling through a looked-up pointer reaches the same code as one calling the routine by
    // name.
    const struct {
        RoutineModule module;
        const char* name;
        void* address;
        // Lowest NDIS version that can find the routine; 0 means no minimum. The kernel routines
        // all use 0.
        std::uint32_t minNdisVersion;
    } defaults[] = {
        {RoutineModule::Kernel, "ExAllocatePool2", Address(&ExAllocatePool2), 0},
        {RoutineModule::Kernel, "ExAllocatePool3", Address(&ExAllocatePool3), 0},
        {RoutineModule::Kernel, "ExAllocatePoolWithTag", Address(&ExAllocatePoolWithTag), 0},
        {RoutineModule::Kernel, "ExAllocatePoolWithTagPriority", Address(&ExAllocatePoolWithTagPriority), 0},
        {RoutineModule::Kernel, "ExFreePoolWithTag", Address(&ExFreePoolWithTag), 0},
        {RoutineModule::Kernel, "ExFreePool", Address(&ExFreePool), 0},
        {RoutineModule::Kernel, "IoAllocateMdl", Address(&IoAllocateMdl), 0},
        {RoutineModule::Kernel, "IoFreeMdl", Address(&IoFreeMdl), 0},
        {RoutineModule::Kernel, "MmBuildMdlForNonPagedPool", Address(&MmBuildMdlForNonPagedPool), 0},
        {RoutineModule::Kernel, "MmMapLockedPagesSpecifyCache", Address(&MmMapLockedPagesSpecifyCache), 0},
        {RoutineModule::Kernel, "MmUnmapLockedPages", Address(&MmUnmapLockedPages), 0},
        {RoutineModule::Kernel, "MmMapIoSpace", Address(&MmMapIoSpace), 0},
        {RoutineModule::Kernel, "MmMapIoSpaceEx", Address(&MmMapIoSpaceEx), 0},
        {RoutineModule::Kernel, "MmUnmapIoSpace", Address(&MmUnmapIoSpace), 0},
        {RoutineModule::Kernel, "MmGetSystemRoutineAddress", Address(&MmGetSystemRoutineAddress), 0},
        {RoutineModule::Kernel, "RtlGetVersion", Address(&RtlGetVersion), 0},
        {RoutineModule::Kernel, "RtlCompareMemory", Address(&RtlCompareMemory), 0},
        {RoutineModule::Kernel, "RtlInitUnicodeString", Address(&RtlInitUnicodeString), 0},
        {RoutineModule::Kernel, "RtlInitAnsiString", Address(&RtlInitAnsiString), 0},
        {RoutineModule::Kernel, "DbgPrint", Address(&DbgPrint), 0},
        {RoutineModule::Kernel, "DbgPrintEx", Address(&DbgPrintEx), 0},
        {RoutineModule::Ndis, "NdisAllocateSharedMemory", Address(&NdisAllocateSharedMemory), kNdis620},
        {RoutineModule::Ndis, "NdisFreeSharedMemory", Address(&NdisFreeSharedMemory), kNdis620},
        {RoutineModule::Ndis, "NdisMAllocateSharedMemory", Address(&NdisMAllocateSharedMemory), 0},
        {RoutineModule::Ndis, "NdisMFreeSharedMemory", Address(&NdisMFreeSharedMemory), 0},
        {RoutineModule::Ndis, "NdisMMapIoSpace", Address(&NdisMMapIoSpace), 0},
        {RoutineModule::Ndis, "NdisMUnmapIoSpace", Address(&NdisMUnmapIoSpace), 0},
        {RoutineModule::Ndis, "NdisAllocateMdl", Address(&NdisAllocateMdl), 0},
        {RoutineModule::Ndis, "NdisFreeMdl", Address(&NdisFreeMdl), 0},
        {RoutineModule::Ndis, "NdisGetRoutineAddress", Address(&NdisGetRoutineAddress), 0},
        {RoutineModule::Ndis, "NdisGetRssProcessorInformation", Address(&NdisGetRssProcessorInformation), 0},
        {RoutineModule::Ndis, "NdisMConfigMSIXTableEntry", Address(&NdisMConfigMSIXTableEntry), 0},
        {RoutineModule::Ndis, "NdisGetProcessorInformationEx", Address(&NdisGetProcessorInformationEx), 0},
        {RoutineModule::Ndis, "NdisGetProcessorInformation", Address(&NdisGetProcessorInformation), 0},
        {RoutineModule::Ndis, "NdisCurrentProcessorIndex", Address(&NdisCurrentProcessorIndex), 0},
        {RoutineModule::Ndis, "NdisSystemActiveProcessorCount", Address(&NdisSystemActiveProcessorCount), 0},
        {RoutineModule::Ndis, "NdisMEnableVirtualization", Address(&NdisMEnableVirtualization), kNdis630},
        {RoutineModule::Ndis, "NdisMGetVirtualDeviceLocation", Address(&NdisMGetVirtualDeviceLocation), kNdis630},
        {RoutineModule::Ndis, "NdisMGetVirtualFunctionBusData", Address(&NdisMGetVirtualFunctionBusData), kNdis630},
        {RoutineModule::Ndis, "NdisMSetVirtualFunctionBusData", Address(&NdisMSetVirtualFunctionBusData), kNdis630},
        {RoutineModule::Ndis, "NdisMQueryProbedBars", Address(&NdisMQueryProbedBars), kNdis630},
    };
    for (const auto& entry : defaults) Add(entry.module, entry.name, entry.address, entry.minNdisVersion);
}

// Assigning through the index operator replaces an existing entry, address and minimum version
// together. The numeric value of module is the index into m_tables, so each enumerator must stay
// within that array.
void RoutineTable::Add(RoutineModule module, const std::string& name, void* address, std::uint32_t minNdisVersion) {
    m_tables[static_cast<int>(module)][name] = Entry{address, minNdisVersion};
}

// Returns false when the name was not there. A removed default stays absent until Add or Reset
// restores it.
bool RoutineTable::Remove(RoutineModule module, const std::string& name) {
    return m_tables[static_cast<int>(module)].erase(name) != 0;
}

// Finds the entry without looking at its version minimum, which is left to Find. The pointer
// refers into the table itself, so it must not be kept across Remove or Reset.
const RoutineTable::Entry* RoutineTable::Lookup(RoutineModule module, const std::string& name) const {
    const auto& table = m_tables[static_cast<int>(module)];
    auto it = table.find(name);
    return it == table.end() ? nullptr : &it->second;
}

void* RoutineTable::Find(RoutineModule module, const std::string& name) const {
    const Entry* entry = Lookup(module, name);
    if (entry == nullptr) return nullptr;
    // With ndisVersion at 6.20, NdisMEnableVirtualization gives null (0x00060014 < 0x0006001E)
    // while NdisAllocateSharedMemory is found. The version is read at each lookup, so changing the
    // setting takes effect without a Reset. Entries with minimum 0 skip the comparison.
    if (entry->minNdisVersion != 0 && m_machine.State<NdisSettings>().ndisVersion < entry->minNdisVersion) return nullptr;
    return entry->address;
}

// Applies no version check, so the list can include routines for which Find currently returns
// null.
std::vector<std::string> RoutineTable::Names(RoutineModule module) const {
    std::vector<std::string> names;
    for (const auto& [name, entry] : m_tables[static_cast<int>(module)]) names.push_back(name);
    return names;
}

}  // namespace sim

extern "C" {

// Searches only the Kernel table; a name registered just for Ndis gives null here, and the reverse
// holds for NdisGetRoutineAddress. The literal passed along names the call for the IRQL check.
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName) {
    return sim::LookUp(sim::RoutineModule::Kernel, SystemRoutineName, "MmGetSystemRoutineAddress");
}

PVOID NdisGetRoutineAddress(PNDIS_STRING NdisRoutineName) {
    return sim::LookUp(sim::RoutineModule::Ndis, NdisRoutineName, "NdisGetRoutineAddress");
}

}  // extern "C"
