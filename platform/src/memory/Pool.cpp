// ExAllocatePool* / ExFreePool* over the machine's PoolState.
#include "km/ex.h"

#include "CallChecks.h"
#include "PoolState.h"

namespace {

using sim::PoolKind;

// Low-half bits that AllocateWithFlags lets through. Past that check, only the three pool type
// bits and POOL_FLAG_UNINITIALIZED shape the allocation.
constexpr POOL_FLAGS kKnownRequiredFlags = POOL_FLAG_USE_QUOTA | POOL_FLAG_UNINITIALIZED | POOL_FLAG_SESSION |
                                           POOL_FLAG_CACHE_ALIGNED | POOL_FLAG_RAISE_ON_FAILURE | POOL_FLAG_NON_PAGED |
                                           POOL_FLAG_NON_PAGED_EXECUTE | POOL_FLAG_PAGED;
// Bits in this half must be known or the request is refused; unknown bits in the upper half are
// ignored. Flags 0x100000040, for example, are checked as 0x40.
constexpr POOL_FLAGS kRequiredFlags = 0x00000000FFFFFFFFULL;

// Touching paged memory can cause a page fault, which cannot be serviced at DISPATCH_LEVEL, hence
// the lower limit for paged pool. Allocation and free share this limit.
std::uint8_t MaxIrql(PoolKind kind) { return kind == PoolKind::Paged ? sim::kApcLevel : sim::kDispatchLevel; }

// Both allocation paths end here once their parameters are translated. The braces fill PoolRequest
// by position, so the order must follow its member order.
PVOID Allocate(const char* call, PoolKind kind, SIZE_T size, ULONG tag, bool zero, const void* caller) {
    sim::CheckIrql(call, MaxIrql(kind));
    return sim::CurrentMachine().State<sim::PoolState>().Allocate({kind, size, tag, zero, call, caller});
}

// A refused request shows up in the tag's failures, but since it never reaches PoolState::Allocate
// it uses up no fault site and leaves no entry in the attempt log.
void Refuse(const char* call, ULONG tag, const std::string& why) {
    sim::Report(sim::Rule::Other, call, why);
    sim::CurrentMachine().State<sim::PoolState>().CountRefusal(tag);
}

PVOID AllocateWithFlags(const char* call, POOL_FLAGS flags, SIZE_T size, ULONG tag,
                        PCPOOL_EXTENDED_PARAMETER parameters, ULONG count, const void* caller) {
    if ((flags & kRequiredFlags & ~kKnownRequiredFlags) != 0) {
        Refuse(call, tag, "unknown required pool flags " + sim::HexText(flags & kRequiredFlags & ~kKnownRequiredFlags));
        return nullptr;
    }
    const POOL_FLAGS type = flags & (POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE | POOL_FLAG_PAGED);
    // Comparing for equality demands exactly one type bit: 0 (none) and POOL_FLAG_NON_PAGED |
    // POOL_FLAG_PAGED both match none of the three and are refused.
    if (type != POOL_FLAG_NON_PAGED && type != POOL_FLAG_NON_PAGED_EXECUTE && type != POOL_FLAG_PAGED) {
        Refuse(call, tag, "pool flags " + sim::HexText(flags) + " name no single pool type");
        return nullptr;
    }
    if (count != 0 && parameters == nullptr) {
        Refuse(call, tag, std::to_string(count) + " extended parameters without a parameter array");
        return nullptr;
    }
    // Priority and NUMA node parameters are accepted by type alone; their values do not affect the
    // allocation.
    for (ULONG i = 0; i < count; ++i) {
        const auto kind = static_cast<POOL_EXTENDED_PARAMETER_TYPE>(parameters[i].Type);
        if (kind == PoolExtendedParameterPriority || kind == PoolExtendedParameterNumaNode) continue;
        // Secure pool and unknown parameter types are not offered here.
        Refuse(call, tag, "extended parameter " + std::to_string(i) + " has unsupported type " + std::to_string(kind));
        return nullptr;
    }
    const PoolKind kind = type == POOL_FLAG_PAGED ? PoolKind::Paged : PoolKind::NonPaged;
    // Memory is zeroed unless the caller opts out, the reverse of AllocateWithType, where zeroing
    // has to be requested with POOL_ZERO_ALLOCATION.
    return Allocate(call, kind, size, tag, (flags & POOL_FLAG_UNINITIALIZED) == 0, caller);
}

PVOID AllocateWithType(const char* call, POOL_TYPE poolType, SIZE_T size, ULONG tag, const void* caller) {
    const ULONG type = static_cast<ULONG>(poolType);
    // The low three bits hold the base type and the higher ones are modifiers, so NonPagedPoolNx
    // (512) has base 0.
    const ULONG base = type & 7;
    if (base == DontUseThisType || base == MaxPoolType) {
        Refuse(call, tag, "invalid pool type " + std::to_string(type));
        return nullptr;
    }
    // Odd base types are the paged ones: PagedPoolCacheAligned is 5, and 5 & 1 is 1. The odd
    // values 3 and 7 are not usable types and were refused above.
    const PoolKind kind = (base & 1) != 0 ? PoolKind::Paged : PoolKind::NonPaged;
    return Allocate(call, kind, size, tag, (type & POOL_ZERO_ALLOCATION) != 0, caller);
}

void Free(const char* call, PVOID p, ULONG tag) {
    if (p == nullptr) {
        sim::Report(sim::Rule::Other, call, "NULL pointer freed");
        return;
    }
    auto& pool = sim::CurrentMachine().State<sim::PoolState>();
    // The kind has to be looked up while the block is still registered. An unknown pointer counts
    // as NonPaged here, and pool.Free then reports it.
    sim::CheckIrql(call, MaxIrql(pool.KindOf(p)));
    pool.Free(p, tag, call);
}

}  // namespace

extern "C" {

PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag) {
    // The return address is taken in the exported function itself, because inside a helper it
    // could point back into this file instead of into the driver.
    return AllocateWithFlags("ExAllocatePool2", Flags, NumberOfBytes, Tag, nullptr, 0, __builtin_return_address(0));
}

PVOID ExAllocatePool3(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag, PCPOOL_EXTENDED_PARAMETER ExtendedParameters,
                      ULONG ExtendedParametersCount) {
    return AllocateWithFlags("ExAllocatePool3", Flags, NumberOfBytes, Tag, ExtendedParameters, ExtendedParametersCount,
                             __builtin_return_address(0));
}

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return AllocateWithType("ExAllocatePoolWithTag", PoolType, NumberOfBytes, Tag, __builtin_return_address(0));
}

PVOID ExAllocatePoolWithTagPriority(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag, EX_POOL_PRIORITY Priority) {
    return AllocateWithType("ExAllocatePoolWithTagPriority", PoolType, NumberOfBytes, Tag, __builtin_return_address(0));
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) { Free("ExFreePoolWithTag", P, Tag); }

VOID ExFreePool(PVOID P) { Free("ExFreePool", P, 0); }

}  // extern "C"
