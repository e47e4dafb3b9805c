/*
 * Builds linked MDLs over bytes that belong to someone else and converts between such a chain and
 * a NET_BUFFER. Split cuts one block into pieces and hands them to the constructor, Describe
 * points a NET_BUFFER into the chain, and Gather copies the described bytes back out. The MDLs
 * hold bare pointers, so the bytes must outlive the chain, and the chain any NET_BUFFER that
 * Describe filled.
 */
#include "MdlChain.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {

MdlChain::MdlChain(const std::vector<std::pair<void*, std::size_t>>& pieces, Source source) {
    PMDL previous = nullptr;
    for (const auto& [va, length] : pieces) {
        const std::size_t bytes = MmSizeOfMdl(va, length);
        // Each MDL has its own heap block, so the Next links stay valid when the vector grows.
        m_mdls.push_back(std::make_unique<std::uint8_t[]>(bytes));
        auto* mdl = reinterpret_cast<PMDL>(m_mdls.back().get());
        std::memset(mdl, 0, bytes);
        MmInitializeMdl(mdl, va, length);
        switch (source) {
            case Source::NonPagedPool:
                mdl->MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL;
                mdl->MappedSystemVa = va;
                break;
            case Source::Mapped:
                mdl->MdlFlags = MDL_MAPPED_TO_SYSTEM_VA | MDL_PAGES_LOCKED;
                mdl->MappedSystemVa = va;
                break;
            case Source::LockedOnly:
                // MappedSystemVa stays null here, so code that skips the mapping step has no
                // address to use.
                mdl->MdlFlags = MDL_PAGES_LOCKED;
                break;
        }
        if (previous != nullptr) previous->Next = mdl;
        previous = mdl;
    }
}

MdlChain MdlChain::Split(void* data, std::size_t length, const std::vector<std::size_t>& offsets, Source source) {
    std::vector<std::pair<void*, std::size_t>> pieces;
    std::size_t start = 0;
    for (std::size_t offset : offsets) {
        // Equal offsets are allowed and give an empty piece: {10, 10} over 30 bytes yields [0,10),
        // [10,10) and [10,30). The check also keeps both length subtractions from wrapping.
        if (offset < start || offset > length) throw std::invalid_argument("MdlChain::Split: offsets must ascend within the data");
        pieces.emplace_back(static_cast<std::uint8_t*>(data) + start, offset - start);
        start = offset;
    }
    pieces.emplace_back(static_cast<std::uint8_t*>(data) + start, length - start);
    return MdlChain(pieces, source);
}

std::size_t MdlChain::TotalBytes() const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < Count(); ++i) total += At(i)->ByteCount;
    return total;
}

void MdlChain::Describe(NET_BUFFER& nb, std::size_t dataOffset, std::size_t length) const {
    std::memset(&nb, 0, sizeof nb);
    const std::size_t total = TotalBytes();
    nb.MdlChain = Head();
    nb.DataOffset = static_cast<ULONG>(dataOffset);
    // Cut to what the chain holds, which also makes the huge default length mean "to the end".
    nb.DataLength = static_cast<ULONG>(dataOffset >= total ? 0 : std::min(length, total - dataOffset));
    std::size_t skipped = 0;
    for (PMDL mdl = Head(); mdl != nullptr; mdl = mdl->Next) {
        // The strict comparison steps over empty MDLs and moves an offset on a boundary to the
        // next MDL. With pieces of 10, 10 and 10 bytes, offset 12 gives the second MDL at offset
        // 2, and offset 20 the third at 0.
        if (dataOffset < skipped + mdl->ByteCount) {
            nb.CurrentMdl = mdl;
            nb.CurrentMdlOffset = static_cast<ULONG>(dataOffset - skipped);
            return;
        }
        skipped += mdl->ByteCount;
    }
}

std::vector<std::uint8_t> MdlChain::Gather(const NET_BUFFER& nb) {
    std::vector<std::uint8_t> bytes;
    std::size_t offset = nb.CurrentMdlOffset;
    for (PMDL mdl = nb.CurrentMdl; mdl != nullptr && bytes.size() < nb.DataLength; mdl = mdl->Next) {
        // Reads through the described address, not MappedSystemVa, so chains that were never
        // mapped work too.
        const auto* va = static_cast<const std::uint8_t*>(MmGetMdlVirtualAddress(mdl));
        if (offset < mdl->ByteCount) {
            const std::size_t take = std::min<std::size_t>(mdl->ByteCount - offset, nb.DataLength - bytes.size());
            bytes.insert(bytes.end(), va + offset, va + offset + take);
        }
        // Only the first MDL starts part way in; later ones are read from their first byte.
        offset = 0;
    }
    return bytes;
}

}  // namespace sim
