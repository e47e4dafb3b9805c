// Fuzz target: where the send path finds the headers of a packet, from the
// offload request words of its list and the packet's own bytes split into a
// random MDL chain (each MDL its own heap allocation of exactly its byte
// count, so any read outside them is caught by the address sanitizer).
// Every routine must stay inside the net buffer's data and answer only
// lengths that lie in it.
//
// Input: [pieces-1 (low 3 bits) | source (bits 3-4) | NDIS 6.30 or later (bit 5)]
//        [offset into the first MDL]
//        [checksum word u32][LSO word u32][supplemental word u32] (little-endian)
//        [piece lengths...] [frame bytes...]
#include "FuzzMachine.h"
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "DriverGlobals.h"
#include "Transmit.h"
#include "TxHeaderLayout.h"
#include "TxOffloadRequest.h"
#include "memory/MdlChain.h"
#include "sim/Sim.h"

namespace {

sim::Machine* g_machine = nullptr;

std::uint32_t Le32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }

void Check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_machine = &fuzzsupport::StartMachine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 14) {
        return 0;
    }
    const std::uint8_t control = data[0];
    const std::uint8_t firstOffset = data[1];
    TxOffloadRequest request{Le32(data + 2), Le32(data + 6), 0, Le32(data + 10)};
    data += 14;
    size -= 14;
    g_driverGlobals.ndisVersion = (control & 0x20u) != 0 ? kNdisVersion685 : kNdisVersion620;

    const std::size_t pieceCount = (control & 7u) + 1;
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i + 1 < pieceCount && size > 0; ++i) {
        lengths.push_back(data[0] % 64u);
        ++data;
        --size;
    }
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
    static const sim::MdlChain::Source kSources[] = {sim::MdlChain::Source::NonPagedPool, sim::MdlChain::Source::Mapped,
                                                     sim::MdlChain::Source::LockedOnly,
                                                     sim::MdlChain::Source::NonPagedPool};
    const sim::MdlChain chain(pieces, kSources[(control >> 3) & 3u]);
    NET_BUFFER nb;
    std::memset(&nb, 0, sizeof(nb));
    nb.MdlChain = chain.Head();
    nb.CurrentMdl = chain.Head();
    nb.CurrentMdlOffset = std::min<ULONG>(firstOffset, static_cast<ULONG>(lengths[0]));
    nb.DataLength = static_cast<ULONG>(size - nb.CurrentMdlOffset);
    const ULONG dataLength = nb.DataLength;

    if (request.checksum != 0 || request.lso != 0) {
        TxHeaderLayout layout;
        Check(Transmit::GetHeaderLayout(request, &layout) == TRUE);
        Check(layout.macLength <= 0x3F && layout.tunnelOffset <= 0xFF);
    }
    ULONG length = 0;
    for (ULONG offset : {Transmit::GetTcpHeaderOffset(request), Transmit::GetLsoHeaderOffset(request)}) {
        if (Transmit::GetTcpHeaderLength(&nb, request, offset, &length)) {
            Check(length >= 20 && offset <= dataLength && length <= dataLength - offset);
        }
        if (Transmit::GetIpHeaderLength(&nb, offset, &length)) {
            Check(length >= 20 && length <= dataLength - offset);
        }
        if (Transmit::GetIpv6HeaderChainLength(&nb, offset, &length)) {
            Check(length >= 40 && length <= dataLength - offset);
        }
    }
    std::uint8_t bytes[64];
    const ULONG from = request.supplemental % 128u;
    Check(Transmit::ReadPacketBytes(&nb, from, sizeof(bytes), bytes) == (from + sizeof(bytes) <= dataLength));
    return 0;
}
