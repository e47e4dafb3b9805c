// The protocol side of the simulated NDIS for sends: what a protocol stack
// hands a miniport's SendNetBufferLists handler. A test or korvu-sim
// describes each net buffer list (its net buffers' frames, how each frame's
// bytes are cut into MDLs, whether those MDLs have a system address, and the
// per-packet information words of the list: checksum, LSO, USO, encapsulation,
// 802.1Q, frame type, hash, filtering); the edge builds the lists in memory
// of its own, links them into one chain, hands the chain to the adapter as
// NDIS does (AdapterDriver::Send: every list outstanding until the miniport
// completes it), and takes back the lists NdisMSendNetBufferListsComplete
// handed back: their status, the completion flags and the information words
// as the miniport left them (an LSO V1 list carries its payload length).
//
//   host::SendEdge edge(machine.Machine());
//   host::SendList list;
//   list.buffers.push_back({frame, {14, 20}});   // three MDLs: 14, 20, the rest
//   list.info[TcpIpChecksumNetBufferListInfo] = checksumWord;
//   std::vector<std::uint64_t> ids = edge.Send(adapter, {list});
//   ... traffic ...
//   edge.Collect();  edge.Completions();     // in completion order
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "host/AdapterDriver.h"
#include "ndis/ndis_nbl.h"
#include "sim/Sim.h"

namespace host {

// One net buffer: its frame and how its bytes lie in MDLs.
struct SendBuffer {
    std::vector<std::uint8_t> frame;
    // Bytes of each MDL in turn; the frame's rest goes into one more MDL
    // (none when the sizes already hold it all). Empty: one MDL.
    std::vector<std::size_t> mdlSizes;
    // Bytes before the frame in the first MDL (the net buffer's DataOffset
    // and current MDL offset).
    std::size_t leadingBytes = 0;
    // The MDLs have a system address; when false, they describe locked
    // pages only and the miniport must map them.
    bool mapped = true;
};

// One net buffer list and its per-packet information, by
// NDIS_NET_BUFFER_LIST_INFO index.
struct SendList {
    std::vector<SendBuffer> buffers;
    std::array<std::uintptr_t, MaxNetBufferListInfo> info{};
    ULONG nblFlags = 0;
};

struct SendCompletion {
    std::uint64_t id = 0;  // what Send returned for the list
    NDIS_STATUS status = 0;
    ULONG completeFlags = 0;  // the NdisMSendNetBufferListsComplete flags
    std::array<std::uintptr_t, MaxNetBufferListInfo> info{};
};

class SendEdge {
public:
    // An MDL chain longer than this is refused (the frame is not sent).
    static constexpr std::size_t kMaxMdls = 256;

    explicit SendEdge(sim::Machine& machine);
    // Frees the lists never completed (the adapter's halt reported them).
    ~SendEdge();
    SendEdge(const SendEdge&) = delete;
    SendEdge& operator=(const SendEdge&) = delete;

    // Builds the lists, links them in order into one chain and sends it to
    // the adapter with the port and send flags; the id of each list, in
    // order (ids count from 1 per edge). An empty chain sends nothing.
    std::vector<std::uint64_t> Send(AdapterDriver& adapter, const std::vector<SendList>& lists,
                                    NDIS_PORT_NUMBER port = 0, ULONG sendFlags = 0);
    // Builds the lists and links them as Send does, without sending: the
    // chain (nullptr when empty), the ids in *ids. The lists are the edge's
    // until Collect takes their completion.
    PNET_BUFFER_LIST Prepare(const std::vector<SendList>& lists, std::vector<std::uint64_t>* ids);

    // Takes what the machine's NDIS recorded as completed, keeps the
    // completions of this edge's lists (in completion order) and frees the
    // lists; the number taken. Completions of lists that are not the edge's
    // are left out.
    std::size_t Collect();
    const std::vector<SendCompletion>& Completions() const { return m_completions; }
    void ClearCompletions() { m_completions.clear(); }
    // Lists sent and not yet collected.
    std::size_t Outstanding() const { return m_lists.size(); }

    // The list an id stands for while outstanding (nullptr otherwise).
    PNET_BUFFER_LIST Find(std::uint64_t id) const;

    // The bytes of a net buffer as a receiver reads them from its MDL chain
    // (DataLength bytes from the current MDL offset); fewer when the chain
    // ends early.
    static std::vector<std::uint8_t> BytesOf(PNET_BUFFER netBuffer);

private:
    struct Built;
    static std::unique_ptr<Built> Build(const SendList& list);

    sim::Machine& m_machine;
    std::uint64_t m_nextId = 1;
    std::map<PNET_BUFFER_LIST, std::unique_ptr<Built>> m_lists;
    std::vector<SendCompletion> m_completions;
};

}  // namespace host
