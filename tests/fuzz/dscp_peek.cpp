// Fuzz target: the send-path DSCP peek over a random frame split into a
// random MDL chain. Each MDL describes its own heap allocation of exactly its
// byte count, so any read outside the MDLs is caught by the address
// sanitizer. Mapping failures are injected at random.
//
// Input: [pieces-1 (low 3 bits) | source (bits 3-4) | UseDSCPAsUP (bit 5) |
//         known EtherType (bits 6-7)]
//        [offset into the first MDL (bits 0-4) | failing mapping 1-4 (bits 5-6) |
//         inject a mapping failure (bit 7)]
//         [piece lengths...] [frame bytes...]
#include "FuzzMachine.h"
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "OsalMemory.h"
#include "memory/MdlChain.h"
#include "sim/FaultPlan.h"
#include "sim/Sim.h"

namespace {

sim::Machine* g_machine = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_machine = &fuzzsupport::StartMachine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const std::uint8_t control = data[0];
    const std::uint8_t firstOffset = data[1];
    data += 2;
    size -= 2;

    const std::size_t pieceCount = (control & 7u) + 1;
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i + 1 < pieceCount && size > 0; ++i) {
        lengths.push_back(data[0] % 24u);  // pieces around the 16 bytes the peek reads
        ++data;
        --size;
    }
    // The rest of the frame goes into the last piece.
    std::size_t used = 0;
    for (std::size_t& length : lengths) {
        length = std::min(length, size - used);
        used += length;
    }
    lengths.push_back(size - used);

    std::vector<std::unique_ptr<std::uint8_t[]>> buffers;
    std::vector<std::pair<void*, std::size_t>> pieces;
    std::size_t at = 0;
    for (std::size_t length : lengths) {
        buffers.push_back(std::make_unique<std::uint8_t[]>(length));
        if (length != 0) {
            std::memcpy(buffers.back().get(), data + at, length);
        }
        pieces.emplace_back(buffers.back().get(), length);
        at += length;
    }

    static const sim::MdlChain::Source kSources[] = {sim::MdlChain::Source::NonPagedPool,
                                                     sim::MdlChain::Source::Mapped,
                                                     sim::MdlChain::Source::LockedOnly,
                                                     sim::MdlChain::Source::LockedOnly};
    const sim::MdlChain chain(pieces, kSources[(control >> 3) & 3u]);

    NET_BUFFER nb;
    std::memset(&nb, 0, sizeof(nb));
    nb.MdlChain = chain.Head();
    nb.CurrentMdl = chain.Head();
    // Offsets past the first MDL's byte count are allowed on purpose.
    nb.CurrentMdlOffset = firstOffset % 32u;
    nb.DataLength = static_cast<ULONG>(size);

    if ((firstOffset & 0x80u) != 0) {
        sim::FaultPlan& faults = g_machine->State<sim::FaultPlan>();
        faults.ClearAll();
        faults.FailNth("call:MmMapLockedPagesSpecifyCache", ((firstOffset >> 5) & 3u) + 1);
    }

    DataCenterBridgingConfiguration dcb;
    dcb.SetUseDscpAsUp((control & 0x20u) != 0 ? 1 : 0);
    static const USHORT kKnownTypes[] = {0, kEtherTypeIpv4, kEtherTypeIpv6, 0x8100};
    USHORT etherType = kKnownTypes[control >> 6];
    SwPacket packet;
    packet.m_priority = 0xF8;

    ParseEtherTypeAndDscpPriority(&dcb, &nb, &packet, &etherType);

    // Only the low three bits may change.
    if ((packet.m_priority & 0xF8u) != 0xF8u) {
        __builtin_trap();
    }
    g_machine->State<sim::FaultPlan>().ClearAll();
    return 0;
}
