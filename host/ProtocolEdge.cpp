/*
 * Stands in for the protocol above a miniport: it installs itself as the machine's sink for
 * receive indications, copies what each indicated list holds, and decides when the list goes back.
 * Indicate records through Record, then queues the lists the protocol owns per adapter handle in
 * m_held. The return policy either empties that queue through ReturnList at once or once enough
 * lists have gathered, or leaves it for ReturnHeld. Forget drops an adapter's queue without
 * returning anything.
 */
#include "host/ProtocolEdge.h"

#include <algorithm>
#include <string>

#include "km/ke.h"
#include "ndis/ReceiveIndications.h"
#include "ndis/ndis_adapter.h"

namespace host {

ProtocolEdge::ProtocolEdge(sim::Machine& machine) : m_machine(machine) {
    // The sink captures this, so the destructor has to take it out again before the object is
    // gone.
    machine.State<sim::ReceiveIndications>().SetSink([this](const sim::ReceiveIndication& r) {
        Indicate(r.miniportAdapterHandle, r.lists, r.port, r.count, r.flags);
    });
}

ProtocolEdge::~ProtocolEdge() {
    if (sim::ReceiveIndications* receive = m_machine.FindState<sim::ReceiveIndications>()) receive->SetSink({});
}

void ProtocolEdge::SetReturnPolicy(ReturnPolicy policy, std::size_t k) {
    m_policy = policy;
    // A count of 0 is stored as 1. Lists already held stay queued until the next indication that
    // keeps a list, or until ReturnHeld.
    m_k = k == 0 ? 1 : k;
}

// Copies out everything later checks need, because the miniport may reuse the list once it has it
// back. Only the first net buffer's data is copied; the others are just counted.
ReceivedList ProtocolEdge::Record(PNET_BUFFER_LIST list) {
    ReceivedList r;
    r.status = NET_BUFFER_LIST_STATUS(list);
    r.nblFlags = NET_BUFFER_LIST_NBL_FLAGS(list);
    r.flags = NET_BUFFER_LIST_FLAGS(list);
    r.checksumInfo = reinterpret_cast<std::uintptr_t>(NET_BUFFER_LIST_INFO(list, TcpIpChecksumNetBufferListInfo));
    r.ieee8021q = reinterpret_cast<std::uintptr_t>(NET_BUFFER_LIST_INFO(list, Ieee8021QNetBufferListInfo));
    r.hashValue = reinterpret_cast<std::uintptr_t>(NET_BUFFER_LIST_INFO(list, NetBufferListHashValue));
    r.hashInfo = reinterpret_cast<std::uintptr_t>(NET_BUFFER_LIST_INFO(list, NetBufferListHashInfo));
    r.filteringInfo = reinterpret_cast<std::uintptr_t>(NET_BUFFER_LIST_INFO(list, NetBufferListFilteringInfo));
    r.coalescedSegments = reinterpret_cast<std::uintptr_t>(NET_BUFFER_LIST_INFO(list, TcpRecvSegCoalesceInfo));
    // The cap also ends the count on a chain that loops back on itself.
    for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(list); nb != nullptr && r.netBuffers < kMaxMdlsPerFrame;
         nb = NET_BUFFER_NEXT_NB(nb))
        ++r.netBuffers;
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(list);
    if (nb == nullptr) return r;
    r.dataLength = NET_BUFFER_DATA_LENGTH(nb);
    r.frame.reserve(r.dataLength);
    ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(nb);
    for (PMDL mdl = NET_BUFFER_CURRENT_MDL(nb); mdl != nullptr && r.frame.size() < r.dataLength; mdl = mdl->Next) {
        // Leaves mdls one above the limit, which is how Indicate recognises a chain that does not
        // end.
        if (++r.mdls > kMaxMdlsPerFrame) break;
        const ULONG bytes = MmGetMdlByteCount(mdl);
        // Skips MDLs that lie wholly before the data. With offset 100 and MDLs of 64 and 1500
        // bytes, the first is skipped, offset becomes 36, and copying starts 36 bytes into the
        // second. Skipped MDLs count in mdls but add nothing to mdlBytes.
        if (offset >= bytes) {
            offset -= bytes;
            continue;
        }
        const auto* start = static_cast<const std::uint8_t*>(MmGetMdlVirtualAddress(mdl)) + offset;
        const std::size_t take = std::min<std::size_t>(bytes - offset, r.dataLength - r.frame.size());
        r.frame.insert(r.frame.end(), start, start + take);
        r.mdlBytes.push_back(static_cast<ULONG>(take));
        offset = 0;
    }
    r.complete = r.frame.size() == r.dataLength;
    return r;
}

void ProtocolEdge::Indicate(NDIS_HANDLE miniportAdapterHandle, PNET_BUFFER_LIST lists, NDIS_PORT_NUMBER port,
                            ULONG count, ULONG receiveFlags) {
    const std::uint64_t indication = m_indications++;
    const ULONG processor = KeGetCurrentProcessorIndex();
    // With this flag the miniport keeps ownership and takes the lists back when the indication
    // ends, so they are recorded but not queued.
    const bool resources = (receiveFlags & NDIS_RECEIVE_FLAGS_RESOURCES) != 0;
    std::vector<PNET_BUFFER_LIST> keep;
    ULONG seen = 0;
    // The platform checked that the chain ends and holds `count` lists.
    for (PNET_BUFFER_LIST list = lists; list != nullptr && seen < count; list = NET_BUFFER_LIST_NEXT_NBL(list)) {
        ++seen;
        ReceivedList r = Record(list);
        r.when = m_machine.Sim().Now();
        r.indication = indication;
        r.miniportAdapterHandle = miniportAdapterHandle;
        r.port = port;
        r.receiveFlags = receiveFlags;
        r.listsInIndication = count;
        r.processor = processor;
        if (r.mdls > kMaxMdlsPerFrame)
            m_machine.Verify().Report(sim::Rule::Other, "NdisMIndicateReceiveNetBufferLists",
                                      "a net buffer's MDL chain does not end");
        else if (!r.complete && r.netBuffers != 0)
            m_machine.Verify().Report(sim::Rule::Other, "NdisMIndicateReceiveNetBufferLists",
                                      "a net buffer's length is more than its MDL chain holds");
        m_received.push_back(std::move(r));
        if (!resources) keep.push_back(list);
    }
    if (keep.empty()) return;
    // The policy works on the adapter's whole queue, including lists from earlier indications.
    // With AfterCount and m_k 3, two indications of 2 lists each return nothing the first time and
    // all 4 the second.
    std::vector<PNET_BUFFER_LIST>& held = m_held[miniportAdapterHandle];
    held.insert(held.end(), keep.begin(), keep.end());
    switch (m_policy) {
    case ReturnPolicy::AtOnce: ReturnList(miniportAdapterHandle, held); break;
    case ReturnPolicy::AfterCount:
        if (held.size() >= m_k) ReturnList(miniportAdapterHandle, held);
        break;
    case ReturnPolicy::Hold: break;
    }
}

void ProtocolEdge::ReturnList(NDIS_HANDLE miniportAdapterHandle, std::vector<PNET_BUFFER_LIST>& lists) {
    if (lists.empty()) return;
    // Linked in the order received; the protocol owns the links while it
    // holds them.
    for (std::size_t i = 0; i < lists.size(); ++i)
        NET_BUFFER_LIST_NEXT_NBL(lists[i]) = i + 1 < lists.size() ? lists[i + 1] : nullptr;
    PNET_BUFFER_LIST chain = lists.front();
    m_returned += lists.size();
    // Emptied before the call below, since a return may indicate again and append to this same
    // vector; otherwise lists would go back twice.
    lists.clear();
    const ULONG returnFlags = KeGetCurrentIrql() >= DISPATCH_LEVEL ? NDIS_RETURN_FLAGS_DISPATCH_LEVEL : 0;
    m_return(m_machine, miniportAdapterHandle, chain, returnFlags);
}

// The result counts only lists held on entry, not those that arrive during the returns.
std::size_t ProtocolEdge::ReturnHeld() {
    std::size_t count = 0;
    // Taken out first: a return may indicate again (and hold anew).
    std::map<NDIS_HANDLE, std::vector<PNET_BUFFER_LIST>> held;
    held.swap(m_held);
    for (auto& [handle, lists] : held) {
        count += lists.size();
        ReturnList(handle, lists);
    }
    return count;
}

// A null handle asks for the total over all adapters.
std::size_t ProtocolEdge::Held(NDIS_HANDLE miniportAdapterHandle) const {
    if (miniportAdapterHandle != nullptr) {
        auto it = m_held.find(miniportAdapterHandle);
        return it != m_held.end() ? it->second.size() : 0;
    }
    std::size_t count = 0;
    for (const auto& [handle, lists] : m_held) count += lists.size();
    return count;
}

// These lists are not added to m_returned.
std::size_t ProtocolEdge::Forget(NDIS_HANDLE miniportAdapterHandle) {
    auto it = m_held.find(miniportAdapterHandle);
    if (it == m_held.end()) return 0;
    const std::size_t count = it->second.size();
    m_held.erase(it);
    return count;
}

void ProtocolEdge::ReturnThroughNdis(sim::Machine&, NDIS_HANDLE miniportAdapterHandle, PNET_BUFFER_LIST lists, ULONG) {
    // NDIS sets the DISPATCH_LEVEL flag by the caller's IRQL itself.
    sim::ReturnNetBufferLists(miniportAdapterHandle, lists, 0);
}

}  // namespace host
