/*
 * Keeps track of whether the miniport or the protocols hold each received list, and reports misuse
 * in both directions. NdisMIndicateReceiveNetBufferLists checks the call and passes it to
 * Indicate, which marks the lists as held and then runs the sink or, with no sink bound, returns
 * them itself. ReturnNetBufferLists leads to Return, which filters the chain against the same
 * m_lists entries and calls the miniport's handler once with what is left. Indications can nest,
 * so the working chains are kept per depth.
 */
#include "ndis/ReceiveIndications.h"

#include "kernel/Kernel.h"
#include "memory/CallChecks.h"
#include "memory/SharedMemoryState.h"
#include "ndis/AdapterRecords.h"
#include "ndis/MiniportHandle.h"
#include "ndis/MiniportRegistration.h"
#include "ndis/ndis_adapter.h"
#include "sim/Scheduler.h"

namespace sim {
namespace {

constexpr const char kIndicate[] = "NdisMIndicateReceiveNetBufferLists";
constexpr const char kReturn[] = "ReturnNetBufferLists";
// Segments of one net buffer's shared-memory description looked at.
constexpr unsigned kMaxSharedSegments = 16;

std::string ListText(const NET_BUFFER_LIST* list) { return "list " + HexText(reinterpret_cast<std::uintptr_t>(list)); }

// Each segment a net buffer of the list describes names live shared memory
// of the adapter and lies inside it.
void CheckSharedMemoryInfo(const NET_BUFFER_LIST* list, const void* adapter) {
    // Null when the machine has no shared-memory state; a segment then resolves to no block and is
    // reported below.
    const auto* shared = CurrentMachine().FindState<SharedMemoryState>();
    for (const NET_BUFFER* nb = list->FirstNetBuffer; nb != nullptr; nb = nb->Next) {
        unsigned segments = 0;
        for (auto* s = static_cast<const NET_BUFFER_SHARED_MEMORY*>(nb->SharedMemoryInfo); s != nullptr;
             s = s->NextSharedMemorySegment) {
            // The 17th segment of one net buffer ends the check of the whole list, so a looped
            // segment chain cannot hang the walk.
            if (++segments > kMaxSharedSegments) {
                Report(Rule::Other, kIndicate, ListText(list) + ": its shared-memory segments do not end");
                return;
            }
            const SharedMemoryState::Block* block =
                shared != nullptr ? shared->FindBySharedHandle(reinterpret_cast<std::uintptr_t>(s->SharedMemoryHandle))
                                  : nullptr;
            if (block == nullptr) {
                Report(Rule::Other, kIndicate,
                       ListText(list) + ": shared-memory handle " +
                           HexText(reinterpret_cast<std::uintptr_t>(s->SharedMemoryHandle)) +
                           " names no allocated shared memory");
                // The segment is already counted, so a bad handle does not also raise the report
                // about a net buffer without shared memory.
                continue;
            }
            if (block->ownerHandle != adapter)
                Report(Rule::Other, kIndicate, ListText(list) + ": its shared memory belongs to another adapter");
            // The sum is taken in 64 bits: offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10
            // in 32 bits and pass. A segment ending exactly at the block's length is accepted,
            // such as offset 3000 and length 1096 in 4096 bytes.
            if (std::uint64_t(s->SharedMemoryOffset) + s->SharedMemoryLength > block->length)
                Report(Rule::Other, kIndicate,
                       ListText(list) + ": segment of " + std::to_string(s->SharedMemoryLength) + " bytes at offset " +
                           std::to_string(s->SharedMemoryOffset) + " ends beyond its " +
                           std::to_string(block->length) + "-byte allocation");
        }
        if (list->FirstNetBuffer != nullptr && segments == 0)
            Report(Rule::Other, kIndicate,
                   ListText(list) + ": NDIS_RECEIVE_FLAGS_SHARED_MEMORY_INFO_VALID, yet a net buffer describes no "
                                    "shared memory");
    }
}

}  // namespace

// A list without an entry counts as not held. One indicated with NDIS_RECEIVE_FLAGS_RESOURCES
// answers true while its indication runs, because Indicate marks it Protocol first and changes it
// back at the end.
bool ReceiveIndications::IsHeldByProtocol(const NET_BUFFER_LIST* list) const {
    auto it = m_lists.find(list);
    return it != m_lists.end() && it->second.holder == Holder::Protocol;
}

std::size_t ReceiveIndications::HeldCount(const void* miniportAdapterHandle) const {
    std::size_t held = 0;
    for (const auto& [list, entry] : m_lists)
        if (entry.adapter == miniportAdapterHandle && entry.holder == Holder::Protocol) ++held;
    return held;
}

std::string ReceiveIndications::Describe(const NET_BUFFER_LIST* list, const Entry& entry) const {
    return ListText(list) + " (indication " + std::to_string(entry.indication) + " at " + std::to_string(entry.when) +
           " ns" + (entry.resources ? ", with NDIS_RECEIVE_FLAGS_RESOURCES)" : ")");
}

// Held lists are counted into one report, while entries the miniport already has back are dropped
// silently. A second call for the same adapter therefore finds nothing and returns 0.
std::size_t ReceiveIndications::CheckReturned(const void* miniportAdapterHandle, const char* call) {
    std::size_t missing = 0;
    std::string first;
    for (auto it = m_lists.begin(); it != m_lists.end();) {
        if (it->second.adapter != miniportAdapterHandle) {
            ++it;
            continue;
        }
        if (it->second.holder == Holder::Protocol) {
            // The map is unordered, so the list named in the report is the first one met, not the
            // one indicated earliest.
            if (missing++ == 0) first = Describe(it->first, it->second);
        }
        it = m_lists.erase(it);
    }
    if (missing != 0)
        Report(Rule::MissingReturn, call,
               std::to_string(missing) + " indicated list(s) never returned to the miniport; the first " + first);
    return missing;
}

void ReceiveIndications::Indicate(NDIS_HANDLE adapter, PNET_BUFFER_LIST lists, NDIS_PORT_NUMBER port, ULONG count,
                                  ULONG flags) {
    // A nested indication works one level deeper and may grow m_chains, which moves the vectors.
    // The reference `chain` must not be used after the sink or the handler has run.
    if (m_chains.size() <= m_depth) m_chains.resize(m_depth + 1);
    std::vector<PNET_BUFFER_LIST>& chain = m_chains[m_depth];
    chain.clear();
    // The chain must end within a bound no real indication reaches.
    const std::size_t bound = std::size_t(count) + m_lists.size() + 1;
    for (PNET_BUFFER_LIST nbl = lists; nbl != nullptr; nbl = nbl->Next) {
        // This return comes before any entry is written, so an endless chain changes no holder and
        // never reaches the sink. With count 2 and no known lists the bound is 3, and a fourth
        // list triggers the report.
        if (chain.size() == bound) {
            Report(Rule::ListCorruption, kIndicate, "the chain of lists does not end");
            return;
        }
        chain.push_back(nbl);
    }
    if (chain.size() != count)
        Report(Rule::Other, kIndicate,
               "NumberOfNetBufferLists is " + std::to_string(count) + ", the chain holds " +
                   std::to_string(chain.size()));

    const bool resources = (flags & NDIS_RECEIVE_FLAGS_RESOURCES) != 0;
    const std::uint64_t indication = ++m_indications;
    for (PNET_BUFFER_LIST nbl : chain) {
        if (nbl->FirstNetBuffer == nullptr) Report(Rule::Other, kIndicate, ListText(nbl) + " has no net buffer");
        if (nbl->SourceHandle != adapter)
            Report(Rule::Other, kIndicate, ListText(nbl) + ": SourceHandle is not the miniport adapter handle");
        if ((flags & NDIS_RECEIVE_FLAGS_SHARED_MEMORY_INFO_VALID) != 0) CheckSharedMemoryInfo(nbl, adapter);
        // A list seen for the first time gets a default entry, whose holder is Miniport, so it
        // does not trip the check below.
        Entry& entry = m_lists[nbl];
        if (entry.holder == Holder::Protocol)
            Report(Rule::ReceiveHeld, kIndicate,
                   Describe(nbl, entry) + " is indicated again while the protocols still hold it");
        // The entry is overwritten even after a report, so the list now belongs to this
        // indication. It must be marked Protocol before the sink runs, or a return made inside the
        // sink would be taken for a double return.
        entry = Entry{adapter, Holder::Protocol, resources, indication, Now()};
    }
    m_listsIndicated += chain.size();

    // Raised around the callbacks so that an indication made from inside them uses its own scratch
    // chain.
    ++m_depth;
    if (m_sink) {
        m_sink(ReceiveIndication{adapter, lists, port, count, flags});
    } else if (!resources) {
        // No protocol is bound: the lists go straight back.
        m_listsDropped += chain.size();
        // Goes through the public call, so the lists get the same checks as a protocol's return,
        // and those accepted are counted in ListsReturned as well.
        ReturnNetBufferLists(adapter, lists, 0);
    }
    --m_depth;

    if (resources) {
        // The lists are the miniport's again (the chain of this indication,
        // whatever a nested indication did to the scratch vectors above it).
        for (PNET_BUFFER_LIST nbl : m_chains[m_depth]) {
            auto it = m_lists.find(nbl);
            // The list may have been freed or indicated again by a nested call; the indication
            // number keeps this loop from taking back a list that belongs to a newer indication.
            if (it != m_lists.end() && it->second.indication == indication) it->second.holder = Holder::Miniport;
        }
    }
}

// Rebuilds the chain in place from the lists that pass. If A, B and C come in and B was returned
// already, B is reported and the handler gets A linked to C.
void ReceiveIndications::Return(NDIS_HANDLE adapter, PNET_BUFFER_LIST lists, ULONG returnFlags) {
    PNET_BUFFER_LIST head = nullptr;
    PNET_BUFFER_LIST* tail = &head;
    std::size_t passed = 0;
    std::size_t guard = m_lists.size() + 1;
    for (PNET_BUFFER_LIST nbl = lists, next = nullptr; nbl != nullptr; nbl = next) {
        // A chain of distinct known lists cannot be longer than m_lists. With two entries, three
        // lists are looked at and a fourth ends the walk; those accepted so far still go to the
        // handler.
        if (guard-- == 0) {
            Report(Rule::ListCorruption, kReturn, "the chain of lists does not end");
            break;
        }
        next = nbl->Next;
        auto it = m_lists.find(nbl);
        if (it == m_lists.end() || it->second.adapter != adapter) {
            Report(Rule::ReturnNotIndicated, kReturn,
                   ListText(nbl) + (it == m_lists.end() ? " was never indicated" : " was indicated by another adapter"));
            continue;
        }
        Entry& entry = it->second;
        // Tested before the holder: after its indication such a list is marked Miniport and would
        // otherwise be reported as a double return.
        if (entry.resources) {
            Report(Rule::ReceiveHeld, kReturn,
                   Describe(nbl, entry) +
                       " is the miniport's once the indication returns: the protocol may not keep or return it");
            continue;
        }
        if (entry.holder != Holder::Protocol) {
            Report(Rule::DoubleReturn, kReturn, Describe(nbl, entry) + " was returned already");
            continue;
        }
        // The holder changes before the handler runs, so the miniport may indicate or free the
        // list again from inside it.
        entry.holder = Holder::Miniport;
        *tail = nbl;
        tail = &nbl->Next;
        ++passed;
    }
    *tail = nullptr;
    // Nothing passed the checks, so the handler is not called with an empty chain.
    if (head == nullptr) return;
    m_listsReturned += passed;

    Machine& machine = CurrentMachine();
    const AdapterRecord* record = machine.State<AdapterRecords>().Find(adapter);
    const auto handler = machine.State<MiniportRegistration>().characteristics.ReturnNetBufferListsHandler;
    if (record == nullptr || record->context == nullptr || handler == nullptr) {
        Report(Rule::Other, kReturn, "the adapter has no ReturnNetBufferLists handler to take the lists back");
        return;
    }
    // IRQL and spin-lock count are noted before the handler runs, for CheckCallbackReturn to
    // compare with the state afterwards.
    Context& self = CurrentContext();
    const std::uint8_t irql = self.irql;
    const std::uint32_t locks = self.spinLocksHeld;
    // The caller's own dispatch bit is dropped first, so the flag the handler sees follows the
    // actual IRQL; the other bits pass unchanged.
    ULONG flags = returnFlags & ~ULONG(NDIS_RETURN_FLAGS_DISPATCH_LEVEL);
    if (irql >= kDispatchLevel) flags |= NDIS_RETURN_FLAGS_DISPATCH_LEVEL;
    handler(record->context, head, flags);
    CheckCallbackReturn(&self, irql, locks, "ReturnNetBufferLists handler");
}

// A list without an entry is ignored. Erasing the entry matters because a new list allocated at
// the same address would otherwise inherit the old holder.
void ReceiveIndications::Forget(const NET_BUFFER_LIST* list, const char* call) {
    auto it = m_lists.find(list);
    if (it == m_lists.end()) return;
    if (it->second.holder == Holder::Protocol)
        Report(Rule::ReceiveHeld, call, Describe(list, it->second) + " is freed while the protocols still hold it");
    m_lists.erase(it);
}

void ReturnNetBufferLists(NDIS_HANDLE miniportAdapterHandle, PNET_BUFFER_LIST lists, ULONG returnFlags) {
    if (!CheckIrql(kReturn, kDispatchLevel)) return;
    if (MiniportHandle::From(miniportAdapterHandle) == nullptr) {
        Report(Rule::Other, kReturn,
               HexText(reinterpret_cast<std::uintptr_t>(miniportAdapterHandle)) + " is not a miniport handle");
        return;
    }
    if (lists == nullptr) {
        Report(Rule::Other, kReturn, "no lists to return");
        return;
    }
    CurrentMachine().State<ReceiveIndications>().Return(miniportAdapterHandle, lists, returnFlags);
}

}  // namespace sim

extern "C" {

VOID NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferLists,
                                        NDIS_PORT_NUMBER PortNumber, ULONG NumberOfNetBufferLists,
                                        ULONG ReceiveFlags) {
    using namespace sim;
    if (!CheckIrql(kIndicate, kDispatchLevel)) return;
    if (MiniportHandle::From(MiniportAdapterHandle) == nullptr) {
        Report(Rule::Other, kIndicate,
               HexText(reinterpret_cast<std::uintptr_t>(MiniportAdapterHandle)) + " is not a miniport handle");
        return;
    }
    const bool atDispatch = CurrentContext().irql >= kDispatchLevel;
    // A mismatch in either direction is reported, flag set below DISPATCH_LEVEL or clear at it,
    // but the indication still goes ahead.
    if (((ReceiveFlags & NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL) != 0) != atDispatch)
        Report(Rule::Other, kIndicate, "the DISPATCH_LEVEL flag does not match the caller's IRQL");
    if (NetBufferLists == nullptr || NumberOfNetBufferLists == 0) {
        Report(Rule::Other, kIndicate, "no lists to indicate");
        return;
    }
    CurrentMachine().State<ReceiveIndications>().Indicate(MiniportAdapterHandle, NetBufferLists, PortNumber,
                                                          NumberOfNetBufferLists, ReceiveFlags);
}

}  // extern "C"
