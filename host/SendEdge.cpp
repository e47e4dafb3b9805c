/*
 * Turns described frames into heap-held net buffer lists and keeps them in a map keyed by list
 * address until their completions come back. Send goes through Prepare, which has Build make each
 * list, then gives it an id and links it to the chain. Collect matches the machine's completion
 * records to the map by pointer, copies out what the miniport left and erases the entry, which
 * frees the list. A list must therefore keep its address, and its place in the map, until Collect
 * has seen it.
 */
#include "host/SendEdge.h"

#include <algorithm>
#include <cstring>

#include "ndis/AdapterRecords.h"

namespace host {

namespace {

// What the bytes before a frame in its first MDL hold: never frame data.
constexpr std::uint8_t kLeadingFill = 0xEE;

}  // namespace

// Owns one list and the memory it points to, so erasing one map entry frees it all. The list is a
// member: moving the unique_ptr keeps its address, moving the Built itself would not.
struct SendEdge::Built {
    std::uint64_t id = 0;
    NET_BUFFER_LIST nbl{};
    std::vector<std::unique_ptr<NET_BUFFER>> netBuffers;
    std::vector<std::unique_ptr<std::uint64_t[]>> mdls;  // each MDL with its page array
    std::vector<std::unique_ptr<std::uint8_t[]>> data;   // each MDL's buffer
};

SendEdge::SendEdge(sim::Machine& machine) : m_machine(machine) {}

// Defaulted here because deleting a Built needs its full type, which the header only declares.
SendEdge::~SendEdge() = default;

std::unique_ptr<SendEdge::Built> SendEdge::Build(const SendList& list) {
    auto built = std::make_unique<Built>();
    NET_BUFFER_LIST& nbl = built->nbl;
    for (std::size_t i = 0; i < list.info.size(); ++i) nbl.NetBufferListInfo[i] = reinterpret_cast<PVOID>(list.info[i]);
    nbl.NblFlags = list.nblFlags;
    PNET_BUFFER* link = &nbl.FirstNetBuffer;
    for (const SendBuffer& buffer : list.buffers) {
        // The MDLs' byte counts: the leading bytes in the first, the rest of
        // the frame in the last.
        std::vector<std::size_t> sizes = buffer.mdlSizes;
        // Sizes are clamped to what is left of the frame: 100 bytes with {14, 20} give 14, 20, 66,
        // and {60, 60} give 60, 40 with nothing added. A size past the frame's end becomes an MDL
        // of 0 bytes.
        std::size_t listed = 0;
        for (std::size_t& size : sizes) {
            size = std::min(size, buffer.frame.size() - listed);
            listed += size;
        }
        if (sizes.empty() || listed < buffer.frame.size()) sizes.push_back(buffer.frame.size() - listed);
        if (sizes.size() > kMaxMdls) return nullptr;
        // Added after the clamping, so the leading bytes do not count as frame bytes.
        sizes.front() += buffer.leadingBytes;

        auto nb = std::make_unique<NET_BUFFER>();
        std::memset(nb.get(), 0, sizeof(NET_BUFFER));
        PMDL* mdlLink = &nb->MdlChain;
        std::size_t taken = 0;
        for (std::size_t m = 0; m < sizes.size(); ++m) {
            const std::size_t bytes = sizes[m];
            // At least one byte, so that an empty MDL still has an address of its own.
            auto data = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(bytes, 1));
            std::size_t at = 0;
            if (m == 0) {
                std::memset(data.get(), kLeadingFill, buffer.leadingBytes);
                at = buffer.leadingBytes;
            }
            std::memcpy(data.get() + at, buffer.frame.data() + taken, bytes - at);
            taken += bytes - at;
            const std::size_t mdlBytes = MmSizeOfMdl(data.get(), bytes);
            // The MDL's size depends on how many pages the buffer touches. It is rounded up to
            // whole 64-bit words, which also align the structure.
            auto mdlMemory = std::make_unique<std::uint64_t[]>((mdlBytes + 7) / 8);
            auto* mdl = reinterpret_cast<PMDL>(mdlMemory.get());
            MmInitializeMdl(mdl, data.get(), static_cast<ULONG>(bytes));
            if (buffer.mapped) {
                mdl->MappedSystemVa = data.get();
                mdl->MdlFlags = static_cast<CSHORT>(MDL_SOURCE_IS_NONPAGED_POOL);
            } else {
                mdl->MdlFlags = static_cast<CSHORT>(MDL_PAGES_LOCKED);
            }
            *mdlLink = mdl;
            mdlLink = &mdl->Next;
            built->mdls.push_back(std::move(mdlMemory));
            built->data.push_back(std::move(data));
        }
        // The leading bytes all lie in the first MDL, so the current MDL is the chain's head and
        // both offsets are equal.
        nb->CurrentMdl = nb->MdlChain;
        nb->CurrentMdlOffset = static_cast<ULONG>(buffer.leadingBytes);
        nb->DataOffset = static_cast<ULONG>(buffer.leadingBytes);
        nb->DataLength = static_cast<ULONG>(buffer.frame.size());
        *link = nb.get();
        link = &nb->Next;
        built->netBuffers.push_back(std::move(nb));
    }
    return built;
}

std::vector<std::uint64_t> SendEdge::Send(AdapterDriver& adapter, const std::vector<SendList>& lists,
                                          NDIS_PORT_NUMBER port, ULONG sendFlags) {
    std::vector<std::uint64_t> ids;
    PNET_BUFFER_LIST chain = Prepare(lists, &ids);
    // The lists are already in the map here, so Find and Outstanding know them while the adapter
    // runs.
    if (chain != nullptr) adapter.Send(chain, port, sendFlags);
    return ids;
}

PNET_BUFFER_LIST SendEdge::Prepare(const std::vector<SendList>& lists, std::vector<std::uint64_t>* ids) {
    PNET_BUFFER_LIST chain = nullptr;
    PNET_BUFFER_LIST* link = &chain;
    for (const SendList& list : lists) {
        std::unique_ptr<Built> built = Build(list);
        if (built == nullptr) {
            // A refused list gets id 0, which no built list has, so the ids stay in step with the
            // input; the chain simply skips it.
            if (ids != nullptr) ids->push_back(0);
            continue;
        }
        built->id = m_nextId++;
        if (ids != nullptr) ids->push_back(built->id);
        *link = &built->nbl;
        link = &built->nbl.Next;
        // The key is taken from the pointer before the assignment empties it. The link set above
        // stays valid because the Built does not move.
        m_lists[&built->nbl] = std::move(built);
    }
    return chain;
}

std::size_t SendEdge::Collect() {
    std::size_t taken = 0;
    for (const sim::CompletedSend& done : m_machine.State<sim::AdapterRecords>().TakeCompletedSends()) {
        auto it = m_lists.find(done.list);
        if (it == m_lists.end()) continue;
        SendCompletion completion;
        completion.id = it->second->id;
        completion.status = done.status;
        completion.completeFlags = done.flags;
        // Read before the erase below, which frees the list that done.list points to.
        for (std::size_t i = 0; i < completion.info.size(); ++i)
            completion.info[i] = reinterpret_cast<std::uintptr_t>(done.list->NetBufferListInfo[i]);
        m_completions.push_back(completion);
        m_lists.erase(it);
        ++taken;
    }
    return taken;
}

PNET_BUFFER_LIST SendEdge::Find(std::uint64_t id) const {
    for (const auto& [nbl, built] : m_lists)
        if (built->id == id) return nbl;
    return nullptr;
}

std::vector<std::uint8_t> SendEdge::BytesOf(PNET_BUFFER netBuffer) {
    std::vector<std::uint8_t> bytes;
    const ULONG length = NET_BUFFER_DATA_LENGTH(netBuffer);
    ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(netBuffer);
    std::size_t mdls = 0;
    // The MDL limit also ends the walk on a chain that loops back on itself.
    for (PMDL mdl = NET_BUFFER_CURRENT_MDL(netBuffer); mdl != nullptr && bytes.size() < length && mdls < kMaxMdls;
         mdl = mdl->Next, ++mdls) {
        const ULONG count = MmGetMdlByteCount(mdl);
        // Skips MDLs that lie wholly before the data, and empty ones: offset 20 over MDLs of 14
        // and 30 bytes starts at byte 6 of the second.
        if (offset >= count) {
            offset -= count;
            continue;
        }
        const auto* start = static_cast<const std::uint8_t*>(MmGetMdlVirtualAddress(mdl)) + offset;
        const std::size_t take = std::min<std::size_t>(count - offset, length - bytes.size());
        bytes.insert(bytes.end(), start, start + take);
        // The offset applies to the first MDL read; later ones are read from their start.
        offset = 0;
    }
    return bytes;
}

}  // namespace host
