// Transmit: where the headers of a packet to send lie, from its offload
// request words and, where they do not say, from the packet's own bytes.
// Every read of the packet stays inside the net buffer's data; a header that
// does not fit is reported (FALSE) for the caller to fail the packet.
#include "AdapterContext.h"
#include "DriverGlobals.h"
#include "Transmit.h"
#include "TransmitPacket.h"
#include "TxHeaderLayout.h"
#include "TxOffloadRequest.h"
#include "TxQ.h"
#include "Products/ProductCapabilitiesQel.h"

namespace {

constexpr ULONG kIpv4MinHeader = 20;
constexpr ULONG kIpv6Header = 40;
constexpr ULONG kTcpMinHeader = 20;
constexpr ULONG kTcpDataOffsetByte = 12;
// The longest IPv6 extension chain walked (the encapsulation limit).
constexpr ULONG kMaxIpv6Extensions = 8;
// The highest 32-bit offset; the parsers compare against it before adding a field's position, so
// that the sum cannot wrap to a small offset.
constexpr ULONG kLastOffset = 0xFFFFFFFFu;

// NDIS keeps these values in pointer-sized slots of the list; the request is the low 32 bits of
// the slot.
ULONG InfoWord(PNET_BUFFER_LIST netBufferList, NDIS_NET_BUFFER_LIST_INFO id)
{
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(NET_BUFFER_LIST_INFO(netBufferList, id)));
}

}  // namespace

BOOLEAN Transmit::ReadPacketBytes(PNET_BUFFER netBuffer, ULONG offset, ULONG length, PUCHAR buffer)
{
    // The offset is compared first, so the subtraction for the length cannot go below zero. Adding
    // offset and length instead could wrap and let a far offset through.
    if (netBuffer == NULL || buffer == NULL || offset > NET_BUFFER_DATA_LENGTH(netBuffer) ||
        length > NET_BUFFER_DATA_LENGTH(netBuffer) - offset) {
        return FALSE;
    }
    PMDL mdl = NET_BUFFER_CURRENT_MDL(netBuffer);
    // Counted from the start of the current MDL, since the packet's data may begin inside it.
    ULONG skip = NET_BUFFER_CURRENT_MDL_OFFSET(netBuffer) + offset;
    ULONG copied = 0;
    while (copied < length) {
        if (mdl == NULL) {
            return FALSE;
        }
        const ULONG count = MmGetMdlByteCount(mdl);
        // Passes over MDLs that end before the wanted bytes, empty ones included. With 34 bytes in
        // the first MDL and a skip of 40, reading starts at byte 6 of the second.
        if (skip >= count) {
            skip -= count;
            mdl = mdl->Next;
            continue;
        }
        const PUCHAR va = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
        if (va == NULL) {
            return FALSE;
        }
        const ULONG take = count - skip < length - copied ? count - skip : length - copied;
        RtlCopyMemory(buffer + copied, va + skip, take);
        copied += take;
        // The next MDL continues the same run of bytes, so it is read from its first byte.
        skip = 0;
        mdl = mdl->Next;
    }
    return TRUE;
}

ULONG Transmit::ParseChecksumInfo(PNET_BUFFER_LIST netBufferList)
{
    return InfoWord(netBufferList, TcpIpChecksumNetBufferListInfo);
}

ULONG Transmit::ParseLsoInfo(PNET_BUFFER_LIST netBufferList)
{
    return InfoWord(netBufferList, TcpLargeSendNetBufferListInfo);
}

// Answers 0, meaning nothing is asked for, below NDIS 6.83 or when the product does not request
// this offload. The list slot is not read in those cases.
ULONG Transmit::ParseUsoInfo(PNET_BUFFER_LIST netBufferList)
{
    if (DriverNdisVersion() < kNdisVersion683 || m_adapter->ProductCapabilities == NULL ||
        !m_adapter->ProductCapabilities->IsUsoRequested()) {
        return 0;
    }
    return InfoWord(netBufferList, UdpSegmentationOffloadInfo);
}

TxOffloadRequest Transmit::ReadOffloadRequest(PNET_BUFFER_LIST netBufferList)
{
    TxOffloadRequest request;
    request.checksum = ParseChecksumInfo(netBufferList);
    request.lso = ParseLsoInfo(netBufferList);
    request.uso = ParseUsoInfo(netBufferList);
    request.supplemental = DriverNdisVersion() >= kNdisVersion630
                               ? InfoWord(netBufferList, TcpSendOffloadsSupplementalNetBufferListInfo)
                               : 0;
    return request;
}

// The supplemental word counts only beside a checksum or large-send request; a segmentation
// request in the uso word alone does not make a packet encapsulated.
BOOLEAN Transmit::IsEncapsulatedPacket(const TxOffloadRequest& request)
{
    return DriverNdisVersion() >= kNdisVersion630 && (request.checksum != 0 || request.lso != 0) &&
                   (request.supplemental & TxOffloadRequest::kEncapsulated) != 0
               ? TRUE
               : FALSE;
}

// With both family bits set, the checksum word does not tell which family is the outer one, so it
// is taken as the opposite of the inner one. For example, both bits with kInnerIpv6 set give an
// IPv4 outer header and ipv4MacLength. With one bit or none the layout stays as it was.
void Transmit::ResolveOuterFamily(const TxOffloadRequest& request, TxHeaderLayout* layout, ULONG ipv4MacLength,
                                  ULONG ipv6MacLength)
{
    const ULONG both = TxOffloadRequest::kIsIpv4 | TxOffloadRequest::kIsIpv6;
    if (DriverNdisVersion() < kNdisVersion630 || (request.checksum & both) != both) {
        return;
    }
    const BOOLEAN innerIpv6 = (request.supplemental & TxOffloadRequest::kInnerIpv6) != 0 ? TRUE : FALSE;
    layout->outerIpv6 = innerIpv6 ? FALSE : TRUE;
    layout->outerMacLength = layout->outerIpv6 ? ipv6MacLength : ipv4MacLength;
}

// Fills the layout from the request words alone, without reading the packet. The layout is zeroed
// before the check, so a request that asks for nothing leaves it all zero and returns FALSE.
BOOLEAN Transmit::GetHeaderLayout(const TxOffloadRequest& request, TxHeaderLayout* layout, ULONG ipv4MacLength,
                                  ULONG ipv6MacLength)
{
    RtlZeroMemory(layout, sizeof(*layout));
    const ULONG uso = request.uso;
    if (!QEL_CHECK(request.checksum != 0 || request.lso != 0 || uso != 0)) {
        return FALSE;
    }
    // The family and MAC header of the first word that asks for something.
    BOOLEAN ipv6 = FALSE;
    if (request.checksum != 0) {
        // When both family bits are set this gives IPv4 for now; ResolveOuterFamily settles the
        // outer family at the end.
        ipv6 =
            (request.checksum & TxOffloadRequest::kIsIpv4) == 0 && (request.checksum & TxOffloadRequest::kIsIpv6) != 0
                ? TRUE
                : FALSE;
    } else if (request.lso != 0) {
        // The IPv6 bit is believed only for version 2 of large send, as version 1 covers IPv4
        // only.
        ipv6 = (request.lso & TxOffloadRequest::kLsoV2) != 0 && (request.lso & TxOffloadRequest::kIpVersion6) != 0
                   ? TRUE
                   : FALSE;
    } else {
        ipv6 = (uso & TxOffloadRequest::kIpVersion6) != 0 ? TRUE : FALSE;
    }
    const ULONG macLength = ipv6 ? ipv6MacLength : ipv4MacLength;
    layout->encapsulated = IsEncapsulatedPacket(request);
    if (layout->encapsulated) {
        // For a tunnel, the plain fields describe the inner frame and the outer ones keep the
        // family and MAC length found above. This macLength counts from the start of the inner
        // frame, not of the packet.
        layout->macLength = TxOffloadRequest::InnerIpOffset(request.supplemental);
        layout->tunnelOffset = TxOffloadRequest::InnerFrameOffset(request.supplemental);
        layout->ipv6 = (request.supplemental & TxOffloadRequest::kInnerIpv6) != 0 ? TRUE : FALSE;
        layout->outerIpv6 = ipv6;
        layout->outerMacLength = macLength;
        layout->ipv4Checksum = (request.checksum & TxOffloadRequest::kIpHeaderChecksum) != 0 && !layout->ipv6;
    } else {
        layout->macLength = macLength;
        layout->ipv6 = ipv6;
        layout->ipv4Checksum = (request.checksum & (TxOffloadRequest::kIsIpv4 | TxOffloadRequest::kIpHeaderChecksum)) ==
                               (TxOffloadRequest::kIsIpv4 | TxOffloadRequest::kIpHeaderChecksum);
    }
    // Has to come last, because it overwrites the outer fields set above.
    ResolveOuterFamily(request, layout, ipv4MacLength, ipv6MacLength);
    return TRUE;
}

// The three inner offsets are each relative to the header before, so they add up: an inner frame
// at 50, its IP header 14 further and the transport header 20 after that give 84.
ULONG Transmit::GetTcpHeaderOffset(const TxOffloadRequest& request)
{
    if (IsEncapsulatedPacket(request)) {
        return TxOffloadRequest::InnerTransportOffset(request.supplemental) +
               TxOffloadRequest::InnerFrameOffset(request.supplemental) +
               TxOffloadRequest::InnerIpOffset(request.supplemental);
    }
    return TxOffloadRequest::ChecksumTcpOffset(request.checksum);
}

ULONG Transmit::GetLsoHeaderOffset(const TxOffloadRequest& request)
{
    if (IsEncapsulatedPacket(request)) {
        return GetTcpHeaderOffset(request);
    }
    return TxOffloadRequest::HeaderOffset(request.lso);
}

// Gives the TCP header's length in bytes, options included, and FALSE when the header is too short
// or runs past the packet.
BOOLEAN Transmit::GetTcpHeaderLength(PNET_BUFFER netBuffer, const TxOffloadRequest& request, ULONG tcpOffset,
                                     ULONG* length)
{
    // A tunnelled packet without the options bit has a header of 20 bytes, so the packet is not
    // read for it.
    if (IsEncapsulatedPacket(request) && (request.supplemental & TxOffloadRequest::kInnerTcpOptions) == 0) {
        *length = kTcpMinHeader;
        return tcpOffset + kTcpMinHeader <= NET_BUFFER_DATA_LENGTH(netBuffer) ? TRUE : FALSE;
    }
    UCHAR dataOffset = 0;
    if (tcpOffset > kLastOffset - kTcpDataOffsetByte ||
        !ReadPacketBytes(netBuffer, tcpOffset + kTcpDataOffsetByte, 1, &dataOffset)) {
        return FALSE;
    }
    *length = static_cast<ULONG>(dataOffset >> 4) * 4;
    // The high four bits count 32-bit words: 0x80 gives 8 * 4 = 32 bytes. The subtraction cannot
    // go below zero, since a byte behind tcpOffset was just read.
    return *length >= kTcpMinHeader && *length <= NET_BUFFER_DATA_LENGTH(netBuffer) - tcpOffset ? TRUE : FALSE;
}

BOOLEAN Transmit::GetIpHeaderLength(PNET_BUFFER netBuffer, ULONG ipOffset, ULONG* length)
{
    UCHAR first = 0;
    if (!ReadPacketBytes(netBuffer, ipOffset, 1, &first)) {
        return FALSE;
    }
    *length = static_cast<ULONG>(first & 0x0F) * 4;
    // A first byte of 0x45 gives 5 * 4 = 20. The version bits are not checked, so the caller must
    // already know that this is IPv4.
    return *length >= kIpv4MinHeader && *length <= NET_BUFFER_DATA_LENGTH(netBuffer) - ipOffset ? TRUE : FALSE;
}

// Gives the length of the fixed header plus its extension headers, which is the distance from the
// IP header to the transport header. At most eight extensions are walked; with more, the length
// ends after the eighth.
BOOLEAN Transmit::GetIpv6HeaderChainLength(PNET_BUFFER netBuffer, ULONG ipOffset, ULONG* length)
{
    UCHAR next = 0;
    // Byte 6 of the fixed header names the header that follows it.
    if (ipOffset > kLastOffset - 6 || !ReadPacketBytes(netBuffer, ipOffset + 6, 1, &next)) {
        return FALSE;
    }
    ULONG chain = kIpv6Header;
    for (ULONG i = 0; i < kMaxIpv6Extensions; ++i) {
        ULONG size = 0;
        UCHAR header[2] = {};
        // Hop-by-hop (0), routing (43), destination options (60), fragment (44) and authentication
        // (51) are walked over; another value ends the chain.
        if (next != 0 && next != 43 && next != 60 && next != 44 && next != 51) {
            break;
        }
        if (ipOffset + chain < ipOffset || !ReadPacketBytes(netBuffer, ipOffset + chain, 2, header)) {
            return FALSE;
        }
        // Each kind measures itself differently. A fragment header has a fixed 8 bytes,
        // authentication counts 4-byte units less two (4 gives 24 bytes), and the others count
        // 8-byte units less one (0 gives 8 bytes).
        if (next == 44) {
            size = 8;
        } else if (next == 51) {
            size = (static_cast<ULONG>(header[1]) + 2) * 4;
        } else {
            size = (static_cast<ULONG>(header[1]) + 1) * 8;
        }
        next = header[0];
        chain += size;
    }
    // The chain lies in the packet (the offset was read above).
    *length = chain;
    return chain <= NET_BUFFER_DATA_LENGTH(netBuffer) - ipOffset ? TRUE : FALSE;
}

// Counts the frame by its destination address. A packet with fewer than six readable bytes is left
// out of the counters.
void Transmit::CountTxFrame(TxQ* txQ, PNET_BUFFER netBuffer)
{
    UCHAR destination[6] = {};
    if (!ReadPacketBytes(netBuffer, 0, sizeof(destination), destination)) {
        return;
    }
    const ULONG64 bytes = NET_BUFFER_DATA_LENGTH(netBuffer);
    TxQueueCounters& counters = txQ->m_counters;
    BOOLEAN broadcast = TRUE;
    for (ULONG i = 0; i < sizeof(destination); ++i) {
        broadcast = broadcast && destination[i] == 0xFF;
    }
    // Broadcast is tested first, because its address also has the group bit that marks multicast.
    if (broadcast) {
        counters.broadcastBytes += bytes;
        ++counters.broadcastFrames;
    } else if ((destination[0] & 0x01) != 0) {
        counters.multicastBytes += bytes;
        ++counters.multicastFrames;
    } else {
        counters.unicastBytes += bytes;
        ++counters.unicastFrames;
    }
}
