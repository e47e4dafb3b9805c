// Scatter-gather lists of sent net buffers.
#include <cstdlib>
#include <cstring>

#include "memory/CallChecks.h"
#include "ndis/AdapterRecords.h"
#include "ndis/SendScatterGather.h"
#include "ndis/ndis_attributes.h"
#include "sim/FaultPlan.h"
#include "sim/Memory.h"

namespace sim {

namespace {

// Builds scatter-gather lists for net buffers being sent and tracks each one until it is given
// back. Allocate cuts the MDL chain into pieces, maps each through the machine's DmaMap, records
// the list in m_lists and hands it to the handler from the adapter record, either inline or from a
// scheduled event. Free and CheckFreed work from the same m_lists entries, which hold the mappings
// to undo. The exported calls check the IRQL and then use the SendScatterGather state of the
// current machine.
constexpr const char kAllocate[] = "NdisMAllocateNetBufferSGList";
constexpr const char kFree[] = "NdisMFreeNetBufferSGList";

}  // namespace

// Frees only the memory of lists still held, without unmapping or reporting; CheckFreed does both
// for an adapter.
SendScatterGather::~SendScatterGather() {
    for (auto& [list, held] : m_lists) std::free(list);
}

// Does not touch m_lists: held refers into the map entry, so the caller erases that entry only
// afterwards.
void SendScatterGather::Release(PSCATTER_GATHER_LIST list, Held& held) {
    DmaMap& dma = m_machine.State<DmaMap>();
    for (std::uint64_t pa : held.mappings) dma.Unmap(pa);
    std::free(list);
}

NDIS_STATUS SendScatterGather::Allocate(NDIS_HANDLE dmaHandle, PNET_BUFFER netBuffer, PVOID context) {
    AdapterRecord* record = m_machine.State<AdapterRecords>().Find(dmaHandle);
    // The handler is tested here because it is later called without a further check.
    if (record == nullptr || record->scatterGatherRegistrations == 0 || record->processSgList == nullptr) {
        Report(Rule::Other, kAllocate, "the DMA handle is not registered for scatter-gather DMA");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    if (netBuffer == nullptr) {
        Report(Rule::Other, kAllocate, "no net buffer");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    static const std::string kAllocateSite = std::string("call:") + kAllocate;
    // Fails before anything is mapped or allocated, so there is nothing to undo.
    if (ShouldFail(kAllocateSite)) return NDIS_STATUS_RESOURCES;

    // The pieces of the data: from the current MDL at its offset, DataLength bytes.
    struct Piece {
        std::uint8_t* va;
        ULONG length;
    };
    std::vector<Piece> pieces;
    ULONG remaining = NET_BUFFER_DATA_LENGTH(netBuffer);
    ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(netBuffer);
    // With offset 100, length 150 and MDLs of 60 and 200 bytes, the first MDL is skipped and
    // leaves offset 40, and the second yields one piece of 150 bytes at 40.
    for (PMDL mdl = NET_BUFFER_CURRENT_MDL(netBuffer); mdl != nullptr && remaining != 0; mdl = mdl->Next) {
        const ULONG count = MmGetMdlByteCount(mdl);
        // Also passes over MDLs of zero bytes, which would otherwise add empty pieces.
        if (offset >= count) {
            offset -= count;
            continue;
        }
        const ULONG length = std::min(count - offset, remaining);
        pieces.push_back({static_cast<std::uint8_t*>(MmGetMdlVirtualAddress(mdl)) + offset, length});
        remaining -= length;
        offset = 0;
    }
    // Checked before any mapping is made, so a short chain leaves no state behind. A data length
    // of 0 passes and yields a list without elements.
    if (remaining != 0) {
        Report(Rule::Other, kAllocate, "the MDL chain ends before the net buffer's data");
        return NDIS_STATUS_INVALID_PARAMETER;
    }

    const std::size_t bytes = sizeof(SCATTER_GATHER_LIST) + pieces.size() * sizeof(SCATTER_GATHER_ELEMENT);
    auto* list = static_cast<PSCATTER_GATHER_LIST>(std::calloc(1, bytes));
    Held held{dmaHandle, netBuffer, {}};
    DmaMap& dma = m_machine.State<DmaMap>();
    list->NumberOfElements = static_cast<ULONG>(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::uint64_t pa = dma.Map(pieces[i].va, pieces[i].length, "sent net buffer");
        held.mappings.push_back(pa);
        list->Elements[i].Address.QuadPart = static_cast<LONGLONG>(pa);
        list->Elements[i].Length = pieces[i].length;
    }
    // The list must be recorded before the handler runs, since an inline handler may free it at
    // once and Free looks it up here. For the same reason the list is not touched after the
    // handler returns.
    m_lists.emplace(list, std::move(held));
    ++m_allocated;

    MINIPORT_PROCESS_SG_LIST_HANDLER handler = record->processSgList;
    if (m_delivery == Delivery::Inline) {
        handler(nullptr, nullptr, list, context);
        return NDIS_STATUS_SUCCESS;
    }
    // The handler pointer is captured by value, so the event does not depend on the adapter
    // record. Success is returned before the handler has run, and the event raises to
    // DISPATCH_LEVEL around it.
    CurrentSimulation().ScheduleAfter(m_machine, m_delay, kAllocate, [handler, list, context] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        handler(nullptr, nullptr, list, context);
        KeLowerIrql(old);
    });
    return NDIS_STATUS_SUCCESS;
}

void SendScatterGather::Free(NDIS_HANDLE dmaHandle, PSCATTER_GATHER_LIST list, PNET_BUFFER netBuffer) {
    // The pointer serves only as a key and is not dereferenced, so a list already freed is simply
    // not found.
    auto it = m_lists.find(list);
    if (it == m_lists.end()) {
        Report(Rule::DoubleFree, kFree, "list " + HexText(reinterpret_cast<std::uintptr_t>(list)) + " is not held");
        return;
    }
    // On a mismatch the list stays held and mapped, and CheckFreed will still count it.
    if (it->second.netBuffer != netBuffer || it->second.adapter != dmaHandle) {
        Report(Rule::DoubleFree, kFree,
               "list " + HexText(reinterpret_cast<std::uintptr_t>(list)) + " was given for another net buffer");
        return;
    }
    Release(list, it->second);
    m_lists.erase(it);
}

// Releases whatever this adapter still holds and leaves other adapters' lists alone. The result is
// the number released, reported once as a sum rather than per list.
std::size_t SendScatterGather::CheckFreed(const void* miniportAdapterHandle, const char* call) {
    std::size_t missing = 0;
    for (auto it = m_lists.begin(); it != m_lists.end();) {
        if (it->second.adapter != miniportAdapterHandle) {
            ++it;
            continue;
        }
        Release(it->first, it->second);
        // erase returns the next entry, which keeps the loop valid while entries disappear.
        it = m_lists.erase(it);
        ++missing;
    }
    if (missing != 0)
        Report(Rule::MissingCompletion, call,
               std::to_string(missing) + " scatter-gather list(s) of sent net buffers never freed");
    return missing;
}

}  // namespace sim

extern "C" {

NDIS_STATUS NdisMAllocateNetBufferSGList(NDIS_HANDLE NdisMiniportDmaHandle, PNET_BUFFER NetBuffer, PVOID Context,
                                         ULONG Flags, PVOID ScatterGatherListBuffer,
                                         ULONG ScatterGatherListBufferSize) {
    if (!sim::CheckIrql(sim::kAllocate, sim::kDispatchLevel)) return NDIS_STATUS_FAILURE;
    if (ScatterGatherListBuffer != nullptr) {
        sim::Report(sim::Rule::Other, sim::kAllocate, "preallocated list buffers are not offered");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    return sim::CurrentMachine().State<sim::SendScatterGather>().Allocate(NdisMiniportDmaHandle, NetBuffer, Context);
}

VOID NdisMFreeNetBufferSGList(NDIS_HANDLE NdisMiniportDmaHandle, PSCATTER_GATHER_LIST ScatterGatherList,
                              PNET_BUFFER NetBuffer) {
    if (!sim::CheckIrql(sim::kFree, sim::kDispatchLevel)) return;
    sim::CurrentMachine().State<sim::SendScatterGather>().Free(NdisMiniportDmaHandle, ScatterGatherList, NetBuffer);
}

}  // extern "C"
