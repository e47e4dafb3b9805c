// NdisMAllocateSharedMemory / NdisAllocateSharedMemory and their frees over
// the machine's SharedMemoryState.
#include <algorithm>
#include <cstring>

#include "ndis/ndis_memory.h"

#include "CallChecks.h"
#include "NdisSettings.h"
#include "SharedMemoryState.h"
#include "sim/FaultPlan.h"

namespace {

// The table is indexed by the enum value, so its order must follow NDIS_SHARED_MEMORY_USAGE. The
// unsigned cast turns a negative value into a large index, which yields "?" like any other value
// past the end.
const char* UsageName(NDIS_SHARED_MEMORY_USAGE usage) {
    static const char* const names[] = {"Undefined",        "Xmit",        "XmitHeader",          "XmitData",
                                        "Receive",          "ReceiveLookahead", "ReceivePostLookahead", "ReceiveHeader",
                                        "ReceiveData",      "Other"};
    const auto index = static_cast<unsigned>(usage);
    return index < sizeof names / sizeof names[0] ? names[index] : "?";
}

sim::SharedMemoryState& Shared() { return sim::CurrentMachine().State<sim::SharedMemoryState>(); }

// The parameter sizes this NDIS knows per revision (0: revision unknown).
ULONG RequiredSize(UCHAR revision, std::uint32_t ndisVersion) {
    // Revision 2 counts only from NDIS 6.30 on. A machine set to 6.20 gets 0 for it, which
    // NdisAllocateSharedMemory turns into an invalid parameter.
    if (revision == NDIS_SHARED_MEMORY_PARAMETERS_REVISION_1) return NDIS_SIZEOF_SHARED_MEMORY_PARAMETERS_REVISION_1;
    if (revision == NDIS_SHARED_MEMORY_PARAMETERS_REVISION_2 && ndisVersion >= sim::NdisSettings::Version(6, 30))
        return NDIS_SIZEOF_SHARED_MEMORY_PARAMETERS_REVISION_2;
    return 0;
}

// Writes the scatter-gather list of a block, one element per fragment, into
// the caller's buffer, whose size was checked (memcpy: the caller's buffer
// need not be aligned).
void FillList(PSCATTER_GATHER_LIST list, const sim::SharedMemoryState::Block& block) {
    SCATTER_GATHER_LIST header{};
    header.NumberOfElements = static_cast<ULONG>(block.fragments.size());
    std::memcpy(list, &header, sizeof header);
    // The elements follow directly after the list header, so element i lies at
    // sizeof(SCATTER_GATHER_LIST) + i * sizeof(SCATTER_GATHER_ELEMENT), the same layout the
    // caller's buffer length was checked against.
    auto* out = reinterpret_cast<std::uint8_t*>(list) + sizeof(SCATTER_GATHER_LIST);
    for (std::size_t i = 0; i < block.fragments.size(); ++i) {
        // Value initialisation also clears the members not set below, so no stack contents reach
        // the caller's buffer.
        SCATTER_GATHER_ELEMENT element{};
        element.Address.QuadPart = static_cast<LONGLONG>(block.fragments[i].physical);
        element.Length = static_cast<ULONG>(block.fragments[i].length);
        std::memcpy(out + i * sizeof element, &element, sizeof element);
    }
}

}  // namespace

extern "C" {

VOID NdisMAllocateSharedMemory(NDIS_HANDLE MiniportAdapterHandle, ULONG Length, BOOLEAN Cached, PVOID* VirtualAddress,
                               PNDIS_PHYSICAL_ADDRESS PhysicalAddress) {
    static const char kCall[] = "NdisMAllocateSharedMemory";
    sim::CheckIrql(kCall, sim::kPassiveLevel);
    if (VirtualAddress == nullptr || PhysicalAddress == nullptr) {
        sim::Report(sim::Rule::Other, kCall, "NULL output pointer");
        return;
    }
    *VirtualAddress = nullptr;
    // Both outputs are cleared before anything can fail: the function returns no status, so a null
    // virtual address is how the caller learns of a failure.
    PhysicalAddress->QuadPart = 0;
    auto& shared = Shared();
    // The fault site is asked first, so a call with length 0 also counts as a use of it.
    if (sim::ShouldFail(std::string("call:") + kCall) || Length == 0) {
        ++shared.failures;
        return;
    }
    // Passing false for withHandles leaves the block's handle at 0, which is how
    // NdisMFreeSharedMemory later tells the two kinds of allocation apart.
    const auto* block = shared.Allocate(Length, kCall, kCall, MiniportAdapterHandle, false);
    if (block == nullptr) {
        ++shared.failures;
        return;
    }
    *VirtualAddress = block->va;
    PhysicalAddress->QuadPart = static_cast<LONGLONG>(block->physical);
}

VOID NdisMFreeSharedMemory(NDIS_HANDLE MiniportAdapterHandle, ULONG Length, BOOLEAN Cached, PVOID VirtualAddress,
                           NDIS_PHYSICAL_ADDRESS PhysicalAddress) {
    static const char kCall[] = "NdisMFreeSharedMemory";
    sim::CheckIrql(kCall, sim::kPassiveLevel);
    auto& shared = Shared();
    // Only the start address of a block is found; a pointer into its middle is reported as not
    // allocated.
    const auto* block = shared.FindByAddress(VirtualAddress);
    if (block == nullptr) {
        sim::Report(sim::Rule::DoubleFree, kCall,
                    sim::HexText(reinterpret_cast<std::uintptr_t>(VirtualAddress)) + " is not allocated shared memory");
        return;
    }
    if (block->handle != 0)
        sim::Report(sim::Rule::Other, kCall, "the block was allocated with NdisAllocateSharedMemory");
    // A mismatch here, like the wrong kind of block above, is reported but does not stop the
    // release, which works from the recorded length and addresses rather than the caller's.
    if (Length != block->length || static_cast<std::uint64_t>(PhysicalAddress.QuadPart) != block->physical)
        sim::Report(sim::Rule::Other, kCall,
                    "freed as " + std::to_string(Length) + " bytes at " +
                        sim::HexText(static_cast<std::uint64_t>(PhysicalAddress.QuadPart)) + ", allocated as " +
                        std::to_string(block->length) + " bytes at " + sim::HexText(block->physical));
    shared.Release(block, kCall);
}

NDIS_STATUS NdisAllocateSharedMemory(NDIS_HANDLE NdisHandle, PNDIS_SHARED_MEMORY_PARAMETERS SharedMemoryParameters,
                                     PNDIS_HANDLE AllocationHandle) {
    static const char kCall[] = "NdisAllocateSharedMemory";
    sim::CheckIrql(kCall, sim::kPassiveLevel);
    auto& shared = Shared();
    // Pairs every failing return with a count in the shared state, so a new error path should go
    // through it too.
    auto refuse = [&shared](NDIS_STATUS status) {
        ++shared.failures;
        return status;
    };
    if (SharedMemoryParameters == nullptr || AllocationHandle == nullptr) return refuse(NDIS_STATUS_INVALID_PARAMETER);
    PNDIS_SHARED_MEMORY_PARAMETERS p = SharedMemoryParameters;
    const std::uint32_t ndisVersion = sim::CurrentMachine().State<sim::NdisSettings>().ndisVersion;
    // The header decides which revision the structure has, so it is checked before the other
    // members are used. A Size above the required one is accepted.
    const ULONG required = RequiredSize(p->Header.Revision, ndisVersion);
    if (p->Header.Type != NDIS_OBJECT_TYPE_DEFAULT || required == 0 || p->Header.Size < required)
        return refuse(NDIS_STATUS_INVALID_PARAMETER);
    // Through the unsigned cast, negative usages are rejected along with NdisSharedMemoryUsageMax
    // and above.
    if (p->Length == 0 || static_cast<unsigned>(p->Usage) >= NdisSharedMemoryUsageMax)
        return refuse(NDIS_STATUS_INVALID_PARAMETER);

    // A contiguous block is one element; any other one per fragment.
    const bool contiguous = (p->Flags & NDIS_SHARED_MEM_PARAMETERS_CONTIGOUS) != 0;
    // The count must come out the same as the number of fragments Allocate will create, as
    // FillList writes that many elements. With fragmentBytes at 4096, a non-contiguous block of
    // 10000 bytes needs 3 elements (4096, 4096 and 1808 bytes).
    const std::uint64_t elements = shared.FragmentCount(p->Length, contiguous);
    const std::uint64_t listBytes = sizeof(SCATTER_GATHER_LIST) + elements * sizeof(SCATTER_GATHER_ELEMENT);
    // Checked before allocating, so a short buffer leaves no block behind that would have to be
    // released.
    if (p->SGListBuffer == nullptr || p->SGListBufferLength < listBytes) return refuse(NDIS_STATUS_BUFFER_TOO_SHORT);

    // Asked only after validation: calls with bad parameters do not use up this fault site, unlike
    // in NdisMAllocateSharedMemory.
    if (sim::ShouldFail(std::string("call:") + kCall)) return refuse(NDIS_STATUS_RESOURCES);
    const std::string owner = std::string(kCall) + " " + UsageName(p->Usage);
    auto* block = shared.Allocate(p->Length, kCall, owner, NdisHandle, true, contiguous);
    if (block == nullptr) return refuse(NDIS_STATUS_RESOURCES);
    // Allocate returns the stored block, not a copy, so these request details end up in the
    // machine's record.
    block->usage = static_cast<std::uint32_t>(p->Usage);
    block->queueId = p->QueueId;
    block->preferredNode = p->PreferredNode;
    // VPortId belongs to the revision 2 layout; a revision 1 structure may end before it, so it
    // must not be read there.
    block->vPortId = p->Header.Revision >= NDIS_SHARED_MEMORY_PARAMETERS_REVISION_2 ? p->VPortId : 0;

    FillList(p->SGListBuffer, *block);
    p->VirtualAddress = block->va;
    // Two different handles go out. This one identifies the shared memory, while the allocation
    // handle below is the one NdisFreeSharedMemory looks up.
    p->SharedMemoryHandle = reinterpret_cast<NDIS_HANDLE>(block->sharedHandle);
    *AllocationHandle = reinterpret_cast<NDIS_HANDLE>(block->handle);
    return NDIS_STATUS_SUCCESS;
}

VOID NdisFreeSharedMemory(NDIS_HANDLE NdisHandle, NDIS_HANDLE AllocationHandle) {
    static const char kCall[] = "NdisFreeSharedMemory";
    sim::CheckIrql(kCall, sim::kPassiveLevel);
    auto& shared = Shared();
    const auto* block = shared.FindByHandle(reinterpret_cast<std::uintptr_t>(AllocationHandle));
    if (block == nullptr) {
        sim::Report(sim::Rule::DoubleFree, kCall,
                    "allocation handle " + sim::HexText(reinterpret_cast<std::uintptr_t>(AllocationHandle)) +
                        " names no allocated shared memory");
        return;
    }
    // Reported only; the block is released all the same, so it does not turn up again as a leak.
    if (block->ownerHandle != NdisHandle)
        sim::Report(sim::Rule::Other, kCall, "freed through another handle than it was allocated with");
    shared.Release(block, kCall);
}

}  // extern "C"
