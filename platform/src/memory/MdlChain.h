// MDL chains over bytes a test owns (for example a frame split at given
// offsets), and NET_BUFFERs that describe them. The MDLs live in host memory
// owned by the chain, not in pool: never pass them to IoFreeMdl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ndis/ndis_nbl.h"

namespace sim {

class MdlChain {
public:
    // How the MDLs look to the code that maps them.
    enum class Source {
        NonPagedPool,  // MDL_SOURCE_IS_NONPAGED_POOL, MappedSystemVa set
        Mapped,        // MDL_MAPPED_TO_SYSTEM_VA, MappedSystemVa set
        LockedOnly,    // MDL_PAGES_LOCKED only: a system address needs MmMapLockedPagesSpecifyCache
    };

    // One MDL per piece (a piece may be empty), linked in order.
    explicit MdlChain(const std::vector<std::pair<void*, std::size_t>>& pieces, Source source = Source::NonPagedPool);
    // [data, data+length) cut at the ascending offsets: {10, 20} gives the
    // MDLs [0,10), [10,20) and [20,length).
    static MdlChain Split(void* data, std::size_t length, const std::vector<std::size_t>& offsets,
                          Source source = Source::NonPagedPool);

    PMDL Head() const { return m_mdls.empty() ? nullptr : At(0); }
    PMDL At(std::size_t index) const { return reinterpret_cast<PMDL>(m_mdls.at(index).get()); }
    std::size_t Count() const { return m_mdls.size(); }
    std::size_t TotalBytes() const;

    // Points nb (all other fields zeroed) at this chain: the data starts
    // dataOffset bytes into the chain and runs `length` bytes (by default to
    // the end). CurrentMdl/CurrentMdlOffset locate the first data byte; with
    // dataOffset at or past the end CurrentMdl is NULL.
    void Describe(NET_BUFFER& nb, std::size_t dataOffset = 0, std::size_t length = ~std::size_t(0)) const;

    // The data bytes a NET_BUFFER describes, walked from its current MDL
    // (bounded by the chain).
    static std::vector<std::uint8_t> Gather(const NET_BUFFER& nb);

private:
    MdlChain() = default;
    std::vector<std::unique_ptr<std::uint8_t[]>> m_mdls;
};

}  // namespace sim
