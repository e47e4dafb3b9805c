// Memory descriptor lists. Here a system virtual address is the host address
// itself: mapping an MDL hands out the address of the buffer it describes.
#include "km/mm.h"
#include "ndis/ndis_nbl.h"

#include <algorithm>

#include "CallChecks.h"
#include "PoolState.h"
#include "sim/FaultPlan.h"
#include "sim/Memory.h"

namespace {

// 'Mdl ' as it reads in memory.
constexpr std::uint32_t kMdlTag = 'M' | 'd' << 8 | 'l' << 16 | std::uint32_t(' ') << 24;
// The Size field is a CSHORT: an MDL with its page array must fit in it.
constexpr std::size_t kMaxMdlBytes = 0x7FFF;

// Shared by IoAllocateMdl and NdisAllocateMdl. A too high IRQL is reported but does not stop the
// allocation; a planned failure, a descriptor too big for Size and a failed pool allocation each
// give null. The caller's address is passed in, because one taken here would point into the
// exported function.
PMDL AllocateMdl(const char* call, PVOID va, ULONG length, const void* caller) {
    sim::CheckIrql(call, sim::kDispatchLevel);
    if (sim::ShouldFail(std::string("call:") + call)) return nullptr;
    // The page array has a slot for each page touched, so the size depends on the start within the
    // page too: 2 bytes at page offset 0xFFF need two slots.
    const std::size_t bytes = MmSizeOfMdl(va, length);
    if (bytes > kMaxMdlBytes) return nullptr;
    auto* mdl = static_cast<PMDL>(sim::CurrentMachine().State<sim::PoolState>().Allocate(
        {sim::PoolKind::NonPaged, bytes, kMdlTag, true, call, caller}));
    if (mdl == nullptr) return nullptr;
    MmInitializeMdl(mdl, va, length);
    return mdl;
}

void FreeMdl(const char* call, PMDL mdl) {
    sim::CheckIrql(call, sim::kDispatchLevel);
    if (mdl == nullptr) {
        sim::Report(sim::Rule::Other, call, "NULL MDL freed");
        return;
    }
    sim::CurrentMachine().State<sim::PoolState>().Free(mdl, kMdlTag, call);
}

// Needs an MDL already set up by MmInitializeMdl, since it reads the start, byte count and Size
// from it.
void BuildForNonPagedPool(PMDL mdl) {
    auto* va = static_cast<std::uint8_t*>(MmGetMdlVirtualAddress(mdl));
    mdl->MappedSystemVa = va;
    mdl->MdlFlags = static_cast<CSHORT>(mdl->MdlFlags | MDL_SOURCE_IS_NONPAGED_POOL);
    // Page-frame numbers: the physical page where the buffer lies in shared
    // memory, else a stand-in derived from the host address.
    const auto* dma = sim::CurrentMachine().FindState<sim::DmaMap>();
    // Size covers the header and the page array, so what is left after the header gives the slots.
    // The test keeps the unsigned subtraction from wrapping when there is no array.
    const std::size_t slots = mdl->Size > static_cast<CSHORT>(sizeof(MDL))
                                  ? (static_cast<std::size_t>(mdl->Size) - sizeof(MDL)) / sizeof(PFN_NUMBER)
                                  : 0;
    // Bounded by the slots, so the loop cannot write past the end of the descriptor. A buffer of
    // 0x2000 bytes at 0x7010 spans three pages: 0x7000, 0x8000 and 0x9000.
    const std::size_t pages = std::min<std::size_t>(slots, ADDRESS_AND_SIZE_TO_SPAN_PAGES(va, mdl->ByteCount));
    PPFN_NUMBER pfns = MmGetMdlPfnArray(mdl);
    for (std::size_t i = 0; i < pages; ++i) {
        const std::uint8_t* page = static_cast<std::uint8_t*>(mdl->StartVa) + i * PAGE_SIZE;
        // The first page is looked up by the buffer's own address, because the page start may lie
        // before the mapped memory, where PhysicalOf finds nothing.
        const std::uint8_t* probe = i == 0 ? va : page;
        const std::uint64_t physical = dma != nullptr ? dma->PhysicalOf(probe) : 0;
        pfns[i] = physical != 0 ? static_cast<PFN_NUMBER>(physical >> PAGE_SHIFT)
                                : reinterpret_cast<PFN_NUMBER>(page) >> PAGE_SHIFT;
    }
}

}  // namespace

extern "C" {

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, struct _IRP* Irp) {
    // Chaining into an IRP is not offered: the driver's MDLs stand alone.
    return AllocateMdl("IoAllocateMdl", VirtualAddress, Length, __builtin_return_address(0));
}

VOID IoFreeMdl(PMDL Mdl) { FreeMdl("IoFreeMdl", Mdl); }

VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    sim::CheckIrql("MmBuildMdlForNonPagedPool", sim::kDispatchLevel);
    BuildForNonPagedPool(MemoryDescriptorList);
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE CacheType,
                                   PVOID RequestedAddress, ULONG BugCheckOnFailure, ULONG Priority) {
    static const char kCall[] = "MmMapLockedPagesSpecifyCache";
    PMDL mdl = MemoryDescriptorList;
    sim::CheckIrql(kCall, sim::kDispatchLevel);
    if (AccessMode != KernelMode) {
        sim::Report(sim::Rule::Other, kCall, "only kernel-mode mappings are offered");
        return nullptr;
    }
    // Only a report: the mapping still goes ahead, so the driver runs on after the broken rule is
    // recorded.
    if ((mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL)) == 0)
        sim::Report(sim::Rule::Other, kCall, "the MDL does not describe locked pages");
    if (sim::ShouldFail(std::string("call:") + kCall)) {
        if (BugCheckOnFailure) sim::FailFast(std::string(kCall) + " failed with BugCheckOnFailure set");
        return nullptr;
    }
    // An MDL that is already mapped keeps its address. Mappings are not counted: after two calls a
    // single unmap clears the flag.
    if ((mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) == 0) {
        mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
        int flags = mdl->MdlFlags | MDL_MAPPED_TO_SYSTEM_VA;
        if (flags & MDL_PARTIAL) flags |= MDL_PARTIAL_HAS_BEEN_MAPPED;
        mdl->MdlFlags = static_cast<CSHORT>(flags);
    }
    return mdl->MappedSystemVa;
}

VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
    static const char kCall[] = "MmUnmapLockedPages";
    PMDL mdl = MemoryDescriptorList;
    sim::CheckIrql(kCall, sim::kDispatchLevel);
    // Clearing the flag below means that a second unmap of the same mapping is reported here.
    if ((mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) == 0 || BaseAddress != mdl->MappedSystemVa) {
        sim::Report(sim::Rule::Other, kCall, "the address is not the MDL's mapping");
        return;
    }
    mdl->MdlFlags = static_cast<CSHORT>(mdl->MdlFlags & ~(MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED));
    // A nonpaged-pool MDL got its system address from BuildForNonPagedPool, not from a mapping, so
    // the address outlives the unmap.
    if ((mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) == 0) mdl->MappedSystemVa = nullptr;
}

// The MDL comes back ready for use, with its system address and page numbers filled in, so no
// MmBuildMdlForNonPagedPool call is needed.
PMDL NdisAllocateMdl(NDIS_HANDLE NdisHandle, PVOID VirtualAddress, UINT Length) {
    PMDL mdl = AllocateMdl("NdisAllocateMdl", VirtualAddress, Length, __builtin_return_address(0));
    if (mdl != nullptr) BuildForNonPagedPool(mdl);
    return mdl;
}

VOID NdisFreeMdl(PMDL Mdl) { FreeMdl("NdisFreeMdl", Mdl); }

}  // extern "C"
