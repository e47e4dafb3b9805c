// Received lists between the miniport and the protocols above it: the
// machine's NDIS passes every NdisMIndicateReceiveNetBufferLists to the
// receive sink the host's protocol edge registers, keeps who holds each
// indicated list, and hands lists back to the miniport's
// ReturnNetBufferLists handler when the protocol edge returns them.
//
// For the protocol edge of the host:
//
//   auto& receive = machine.State<sim::ReceiveIndications>();
//   receive.SetSink([&](const sim::ReceiveIndication& r) {
//       // Runs inside NdisMIndicateReceiveNetBufferLists, in the miniport's
//       // context and at its IRQL (DISPATCH_LEVEL or below): record what is
//       // needed of r.lists (the frames through their MDLs, the per-list
//       // information) and keep or return each list.
//       if (r.flags & NDIS_RECEIVE_FLAGS_RESOURCES) return;  // copy only: never keep these
//       sim::ReturnNetBufferLists(r.miniportAdapterHandle, r.lists);  // at once, or later
//   });
//   ...
//   sim::ReturnNetBufferLists(handle, heldChain);  // later, from any context of the machine
//   receive.SetSink({});  // the edge goes away
//
// - One sink per machine; it receives the indications of every adapter of
//   the machine (r.miniportAdapterHandle tells them apart). With no sink
//   registered, no protocol is bound: NDIS hands every list not indicated
//   with NDIS_RECEIVE_FLAGS_RESOURCES straight back, before the indication
//   returns, and counts it (ListsDropped).
// - A list indicated without NDIS_RECEIVE_FLAGS_RESOURCES belongs to the
//   protocols until sim::ReturnNetBufferLists gives it back: inside the
//   sink (as a protocol returning in its receive handler) or at any later
//   time, from any context on the machine at DISPATCH_LEVEL or below.
// - A list indicated with NDIS_RECEIVE_FLAGS_RESOURCES is the miniport's
//   again as soon as the indication returns: the sink reads it and keeps
//   nothing; returning one (inside the sink or later) is a verifier report
//   (Rule::ReceiveHeld) and the list is not passed to the miniport.
// - sim::ReturnNetBufferLists takes a chain linked through the lists' Next
//   pointers and relinks it: read a list's Next before returning it. Each
//   list in it that the protocols do not hold is reported and left out:
//   one returned already (Rule::DoubleReturn), one never indicated by that
//   adapter (Rule::ReturnNotIndicated); the others go to the miniport's
//   ReturnNetBufferLists handler in one call, in the chain's order, with
//   NDIS_RETURN_FLAGS_DISPATCH_LEVEL set when the caller runs at
//   DISPATCH_LEVEL (extra flags, e.g. NDIS_RETURN_FLAGS_SINGLE_QUEUE, are
//   passed on); the handler must return at the IRQL it was called at.
// - The verifier also reports (Rule::ReceiveHeld) a list indicated again
//   while the protocols still hold it and a list the miniport frees while
//   they hold it; and, when the adapter halts, every list it indicated that
//   the protocols never returned (Rule::MissingReturn).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ndis/ndis_nbl.h"
#include "sim/Sim.h"

namespace sim {

// One NdisMIndicateReceiveNetBufferLists call, as the miniport made it.
struct ReceiveIndication {
    NDIS_HANDLE miniportAdapterHandle;
    PNET_BUFFER_LIST lists;  // linked through Next, `count` of them
    NDIS_PORT_NUMBER port;
    ULONG count;
    ULONG flags;  // NDIS_RECEIVE_FLAGS_*
};

using ReceiveSink = std::function<void(const ReceiveIndication&)>;

class ReceiveIndications {
public:
    explicit ReceiveIndications(Machine&) {}

    // The protocol edge; an empty function unbinds it.
    void SetSink(ReceiveSink sink) { m_sink = std::move(sink); }
    bool HasSink() const { return static_cast<bool>(m_sink); }

    // True while the protocols hold the list (indicated, not returned).
    bool IsHeldByProtocol(const NET_BUFFER_LIST* list) const;
    // Lists of the adapter the protocols hold.
    std::size_t HeldCount(const void* miniportAdapterHandle) const;

    std::uint64_t Indications() const { return m_indications; }
    std::uint64_t ListsIndicated() const { return m_listsIndicated; }
    std::uint64_t ListsReturned() const { return m_listsReturned; }
    // Handed back at once because no protocol was bound.
    std::uint64_t ListsDropped() const { return m_listsDropped; }

    // What NDIS checks when the adapter halts (`call`): every list it
    // indicated came back. Reports Rule::MissingReturn for those that did
    // not and forgets every list of the adapter; their number.
    std::size_t CheckReturned(const void* miniportAdapterHandle, const char* call);

    // ---- for the platform calls
    void Indicate(NDIS_HANDLE miniportAdapterHandle, PNET_BUFFER_LIST lists, NDIS_PORT_NUMBER port, ULONG count,
                  ULONG flags);
    void Return(NDIS_HANDLE miniportAdapterHandle, PNET_BUFFER_LIST lists, ULONG returnFlags);
    // The miniport frees the list (NdisFreeNetBufferList): it is forgotten.
    void Forget(const NET_BUFFER_LIST* list, const char* call);

private:
    enum class Holder : std::uint8_t { Protocol, Miniport };
    struct Entry {
        const void* adapter = nullptr;
        Holder holder = Holder::Miniport;
        bool resources = false;  // last indicated with NDIS_RECEIVE_FLAGS_RESOURCES
        std::uint64_t indication = 0;  // the indication it was last part of
        VTime when = 0;
    };
    std::string Describe(const NET_BUFFER_LIST* list, const Entry& entry) const;

    ReceiveSink m_sink;
    // Every list ever indicated and not freed since; entries stay when a
    // list comes back, so that a list re-used by its miniport costs no
    // allocation.
    std::unordered_map<const NET_BUFFER_LIST*, Entry> m_lists;
    // The chains of the indications in progress (one per nesting level).
    std::vector<std::vector<PNET_BUFFER_LIST>> m_chains;
    std::size_t m_depth = 0;
    std::uint64_t m_indications = 0, m_listsIndicated = 0, m_listsReturned = 0, m_listsDropped = 0;
};

// The protocol edge returns received lists to the adapter's miniport (see
// above). Runs on the caller's context; IRQL <= DISPATCH_LEVEL.
void ReturnNetBufferLists(NDIS_HANDLE miniportAdapterHandle, PNET_BUFFER_LIST lists, ULONG returnFlags = 0);

}  // namespace sim
