// The protocol side of the simulated NDIS for received packets: what the
// protocol stacks above a miniport see of its receive indications. Every net
// buffer list a miniport of the machine indicates is recorded (the frame's
// bytes, its status and flags, and the per-packet information the stacks
// read: checksum results, the 802.1Q tag, the hash value and its kind, the
// receive filtering information), then given back as the test chose: at
// once, once k lists are held, or only when the test says so.
//
// A list indicated with NDIS_RECEIVE_FLAGS_RESOURCES belongs to the miniport
// again as soon as the indication returns: the edge copies what it records
// and never holds or returns such a list.
//
// The edge is the machine's receive sink (sim::ReceiveIndications) from its
// creation on; it gives lists back through sim::ReturnNetBufferLists, which
// checks what the platform's verifier checks of a return.
//
//   host::ProtocolEdge& edge = machine.State<host::ProtocolEdge>();
//   edge.SetReturnPolicy(host::ProtocolEdge::ReturnPolicy::Hold);
//   ... traffic ...
//   edge.Received();        // every list, in indication order
//   edge.ReturnHeld();      // hands the held lists back to their miniports
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "ndis/ndis_nbl.h"
#include "ndis/ndis_types.h"
#include "sim/Sim.h"

namespace host {

// One net buffer list as the protocol edge received it.
struct ReceivedList {
    sim::VTime when = 0;
    std::uint64_t indication = 0;  // the indication call it came in (0 the machine's first)
    NDIS_HANDLE miniportAdapterHandle = nullptr;
    NDIS_PORT_NUMBER port = 0;
    ULONG receiveFlags = 0;       // the indication's NDIS_RECEIVE_FLAGS_*
    ULONG listsInIndication = 0;  // the count the miniport passed with it
    ULONG processor = 0;          // index of the processor the indication ran on
    NDIS_STATUS status = 0;
    ULONG nblFlags = 0;
    ULONG flags = 0;  // the list's Flags word
    // The per-packet information, as pointer-sized values.
    std::uintptr_t checksumInfo = 0;   // TcpIpChecksumNetBufferListInfo
    std::uintptr_t ieee8021q = 0;      // Ieee8021QNetBufferListInfo
    std::uintptr_t hashValue = 0;      // NetBufferListHashValue
    std::uintptr_t hashInfo = 0;       // NetBufferListHashInfo
    std::uintptr_t filteringInfo = 0;  // NetBufferListFilteringInfo
    ULONG netBuffers = 0;              // net buffers in the list
    ULONG dataLength = 0;              // the first net buffer's DataLength
    ULONG mdls = 0;                    // MDLs the frame's bytes came from
    // The bytes each of those MDLs gave, in order (a split frame: the
    // header MDL's, then the data MDLs').
    std::vector<ULONG> mdlBytes;
    std::uintptr_t coalescedSegments = 0;  // TcpRecvSegCoalesceInfo (0 when absent)
    std::vector<std::uint8_t> frame;   // the first net buffer's bytes
    // FALSE when the MDL chain held fewer bytes than DataLength (the frame
    // is what there was).
    bool complete = false;
};

class ProtocolEdge {
public:
    enum class ReturnPolicy : std::uint8_t {
        AtOnce,      // each list is returned before its indication call returns
        AfterCount,  // held until `k` lists are held, then all returned together
        Hold,        // held until ReturnHeld
    };

    // MDLs followed per net buffer; a longer chain is a verifier report.
    static constexpr ULONG kMaxMdlsPerFrame = 64;

    // Becomes the machine's receive sink.
    explicit ProtocolEdge(sim::Machine& machine);
    ~ProtocolEdge();
    ProtocolEdge(const ProtocolEdge&) = delete;
    ProtocolEdge& operator=(const ProtocolEdge&) = delete;

    void SetReturnPolicy(ReturnPolicy policy, std::size_t k = 1);
    ReturnPolicy Policy() const { return m_policy; }

    // What a miniport's NdisMIndicateReceiveNetBufferLists hands the
    // protocols (called by the sink on the indicating context, the chain
    // checked by the platform): records each list and returns or holds it
    // by the policy.
    void Indicate(NDIS_HANDLE miniportAdapterHandle, PNET_BUFFER_LIST lists, NDIS_PORT_NUMBER port, ULONG count,
                  ULONG receiveFlags);

    // Hands every held list back to its miniport (one return call per
    // miniport, on the calling context at its IRQL); the count returned.
    std::size_t ReturnHeld();
    // Lists held now, of one miniport (nullptr: of all).
    std::size_t Held(NDIS_HANDLE miniportAdapterHandle = nullptr) const;
    // Forgets the lists held for a miniport without returning them (its
    // adapter is gone); the count forgotten.
    std::size_t Forget(NDIS_HANDLE miniportAdapterHandle);

    const std::vector<ReceivedList>& Received() const { return m_received; }
    void ClearReceived() { m_received.clear(); }
    std::uint64_t Indications() const { return m_indications; }
    std::uint64_t ListsReturned() const { return m_returned; }

    // How the edge gives lists back; by default sim::ReturnNetBufferLists
    // (a test can put itself in between).
    using ReturnRoutine = void (*)(sim::Machine& machine, NDIS_HANDLE miniportAdapterHandle, PNET_BUFFER_LIST lists,
                                   ULONG returnFlags);
    void SetReturnRoutine(ReturnRoutine routine) { m_return = routine; }

    // Records one list (exposed for the edge's own checks).
    static ReceivedList Record(PNET_BUFFER_LIST list);

private:
    void ReturnList(NDIS_HANDLE miniportAdapterHandle, std::vector<PNET_BUFFER_LIST>& lists);
    static void ReturnThroughNdis(sim::Machine& machine, NDIS_HANDLE miniportAdapterHandle, PNET_BUFFER_LIST lists,
                                  ULONG returnFlags);

    sim::Machine& m_machine;
    ReturnPolicy m_policy = ReturnPolicy::AtOnce;
    std::size_t m_k = 1;
    ReturnRoutine m_return = &ReturnThroughNdis;
    std::vector<ReceivedList> m_received;
    std::map<NDIS_HANDLE, std::vector<PNET_BUFFER_LIST>> m_held;  // by miniport, in indication order
    std::uint64_t m_indications = 0;
    std::uint64_t m_returned = 0;
};

}  // namespace host
