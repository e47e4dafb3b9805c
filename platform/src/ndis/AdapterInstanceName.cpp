// NdisMQueryAdapterInstanceName over the host's names (AdapterInstanceNames).
#include "ndis/ndis_adapter_name.h"

#include "memory/PoolState.h"
#include "ndis/AdapterInstanceNames.h"
#include "ndis/MiniportHandle.h"
#include "sim/FaultPlan.h"
#include "sim/Sim.h"

namespace {

// Tag of the name memory NDIS hands out ("NDin").
constexpr ULONG kInstanceNameTag = 'N' | ('D' << 8) | ('i' << 16) | (ULONG('n') << 24);

}  // namespace

extern "C" {

// Resolves the handle to its live record, looks the name up in that machine's AdapterInstanceNames
// and copies it into a new block from the same machine's pool.
NDIS_STATUS NdisMQueryAdapterInstanceName(PNDIS_STRING AdapterInstanceName, NDIS_HANDLE MiniportHandle) {
    static const char* const kCall = "NdisMQueryAdapterInstanceName";
    sim::RequireIrqlAtMost(sim::kPassiveLevel, kCall);
    if (AdapterInstanceName == nullptr) {
        sim::Report(sim::Rule::Other, kCall, "NULL string");
        return NDIS_STATUS_FAILURE;
    }
    // Emptied before the remaining checks, so a later failure return leaves no stale pointer or
    // length in the string.
    AdapterInstanceName->Buffer = nullptr;
    AdapterInstanceName->Length = 0;
    AdapterInstanceName->MaximumLength = 0;
    sim::MiniportHandle* handle = sim::MiniportHandle::From(MiniportHandle);
    if (handle == nullptr) {
        sim::Report(sim::Rule::Other, kCall, "not a miniport handle");
        return NDIS_STATUS_FAILURE;
    }
    // Planned failures come after handle validation, so a bad handle is still reported, and before
    // the allocation, so there is nothing to undo.
    if (sim::ShouldFail(std::string("call:") + kCall)) return NDIS_STATUS_RESOURCES;
    const std::optional<std::u16string> name = handle->machine->State<sim::AdapterInstanceNames>().Find(*handle);
    if (!name) return NDIS_STATUS_FAILURE;
    const std::size_t bytes = (name->size() + 1) * sizeof(WCHAR);
    // The byte counts must fit a USHORT: with two-byte WCHARs, 32766 characters need 65534 bytes
    // and pass, while 32767 need 65536 and fail.
    if (bytes > 0xFFFF) return NDIS_STATUS_FAILURE;

    sim::PoolRequest request;
    request.kind = sim::PoolKind::NonPaged;
    request.size = bytes;
    request.tag = kInstanceNameTag;
    // Zeroing is unnecessary because the copy and the terminator fill the whole block.
    request.zero = false;
    request.call = kCall;
    request.caller = __builtin_return_address(0);
    auto* buffer = static_cast<WCHAR*>(handle->machine->State<sim::PoolState>().Allocate(request));
    if (buffer == nullptr) return NDIS_STATUS_RESOURCES;
    for (std::size_t i = 0; i < name->size(); ++i) buffer[i] = static_cast<WCHAR>((*name)[i]);
    buffer[name->size()] = 0;
    AdapterInstanceName->Buffer = buffer;
    // Length leaves out the terminator and MaximumLength includes it: a four-character name gives
    // 8 and 10.
    AdapterInstanceName->Length = static_cast<USHORT>(name->size() * sizeof(WCHAR));
    AdapterInstanceName->MaximumLength = static_cast<USHORT>(bytes);
    return NDIS_STATUS_SUCCESS;
}

}  // extern "C"
