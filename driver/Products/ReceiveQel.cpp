/*
 * Turns receive write-backs into parse flags, lengths, checksum results and counters, and keeps
 * the receive ring filled. The packet type indexes a table built at compile time, whose entry
 * tells the parser which protocol results to look for. Parse copies the write-back into the buffer
 * first; the code that joins a frame's descriptors and reads its header length and VLAN tag works
 * from that copy and the stored flags. PostRing takes back the packets the ring held and posts
 * free ones, and the last function stops or starts the queues of whole VSIs.
 */
#include "ReceiveQel.h"

#include "AdapterContext.h"
#include "HeaderDataSplitConfiguration.h"
#include "OffloadConfiguration.h"
#include "ReceiveData.h"
#include "ReceiveSideScalingConfiguration.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "qel_osdep.h"

// ---------------------------------------------------------------- the packet-type table

namespace {

constexpr ULONG kPtypeLayer2Payload = 0x8001;     // known, no IP
constexpr ULONG kPtypeGroupOuterMark = 0x10;
constexpr ULONG kPtypeGroupInnerMark = 0x400;
constexpr ULONG kPtypeLayer3 = 0x10000;            // payload: IP without protocol
constexpr ULONG kPtypeUdp = 0x18800;               // payload with protocol 1
constexpr ULONG kPtypeTcp = 0x19000;               // protocol 2
constexpr ULONG kPtypeProtocol3 = 0x19800;
constexpr ULONG kPtypeProtocol4 = 0x1A000;
// The inner version uses the same codes as the outer one, 1 for IPv4 and 2 for IPv6, in a field of
// its own.
constexpr ULONG kPtypeInnerIpv4 = 1u << ReceiveQel::kPtypeInnerIpShift;
constexpr ULONG kPtypeInnerIpv6 = 2u << ReceiveQel::kPtypeInnerIpShift;

// The array sits in a struct because a function cannot return a bare array, and the table is
// returned by value from a constexpr function.
struct PacketTypeTable {
    ULONG entries[ReceiveQel::kPacketTypes];
};

// One IP group of seven entries for the bits b, from `at`.
constexpr ULONG AddIpGroup(PacketTypeTable& table, ULONG at, ULONG b, ULONG mark)
{
    // The order of the seven entries is fixed by the packet type numbers, so an entry cannot be
    // moved or left out without shifting the meaning of those after it. The fourth stays 0 and so
    // parses as an unknown type.
    table.entries[at + 0] = kPtypeLayer3 | mark | b;
    table.entries[at + 1] = kPtypeLayer3 | b;
    table.entries[at + 2] = kPtypeUdp | b;
    table.entries[at + 3] = 0;
    table.entries[at + 4] = kPtypeTcp | b;
    table.entries[at + 5] = kPtypeProtocol3 | b;
    table.entries[at + 6] = kPtypeProtocol4 | b;
    // The next free index, so that calls chain: a group started at 22 returns 29.
    return at + 7;
}

// The 66 entries of one outer IP version from `start`.
constexpr void AddOuterIp(PacketTypeTable& table, ULONG start, ULONG version)
{
    const ULONG o = ReceiveQel::kPtypeKnown | ReceiveQel::kPtypeOuterIp |
                    (version << ReceiveQel::kPtypeOuterIpVersionShift);
    // From start 22 the blocks are: no tunnel 22 to 28, kind 1 at 29 to 42, kind 2 at 43 to 57,
    // kind 3 at 58 to 72 and kind 4 at 73 to 87. That is 7 + 14 + 3 * 15 = 66 entries.
    ULONG at = AddIpGroup(table, start, o, kPtypeGroupOuterMark);
    // Tunnel kind 1 has no entry for a tunnel without inner IP.
    const ULONG kind1 = 1u << ReceiveQel::kPtypeTunnelShift;
    at = AddIpGroup(table, at, o | kind1 | kPtypeInnerIpv4, kPtypeGroupInnerMark);
    at = AddIpGroup(table, at, o | kind1 | kPtypeInnerIpv6, kPtypeGroupInnerMark);
    for (ULONG kind = 2; kind <= 4; ++kind) {
        const ULONG tunnel = kind << ReceiveQel::kPtypeTunnelShift;
        // The tunnel without inner IP comes ahead of its two inner groups, which makes 15 entries
        // for each of these kinds.
        table.entries[at++] = kPtypeLayer3 | o | tunnel;
        at = AddIpGroup(table, at, o | tunnel | kPtypeInnerIpv4, kPtypeGroupInnerMark);
        at = AddIpGroup(table, at, o | tunnel | kPtypeInnerIpv6, kPtypeGroupInnerMark);
    }
}

constexpr PacketTypeTable BuildPacketTypeTable()
{
    // Value initialization leaves each index not filled below at 0, which the parser takes as
    // neither known nor IP.
    PacketTypeTable table{};
    table.entries[1] = kPtypeLayer2Payload;
    table.entries[6] = ReceiveQel::kPtypeKnown;
    table.entries[7] = ReceiveQel::kPtypeKnown;
    table.entries[10] = ReceiveQel::kPtypeKnown;
    table.entries[11] = ReceiveQel::kPtypeKnown;
    // The IPv4 block ends at 87, so the IPv6 block must start at 88; it ends at 153.
    AddOuterIp(table, 22, 1);
    AddOuterIp(table, 88, 2);
    return table;
}

// Evaluated by the compiler, so a write past the end of the array would fail the build instead of
// corrupting memory.
constexpr PacketTypeTable kPacketTypeTable = BuildPacketTypeTable();

// These pin the layout. Index 58 is the first entry of tunnel kind 3, without inner IP; 63 is TCP
// in its inner IPv4 group, 59 + 4; 92 is TCP over outer IPv6, 88 + 4; 154 is the first index after
// both blocks. A slip in any group size moves one of them.
static_assert(kPacketTypeTable.entries[23] == 0x10007);
static_assert(kPacketTypeTable.entries[24] == 0x18807);
static_assert(kPacketTypeTable.entries[26] == 0x19007);
static_assert(kPacketTypeTable.entries[58] == 0x10067);
static_assert(kPacketTypeTable.entries[63] == 0x19167);
static_assert(kPacketTypeTable.entries[92] == 0x1900B);
static_assert(kPacketTypeTable.entries[154] == 0);

// A layer-4 checksum result of the parse flags: the NDIS result and the
// counter it raises while its offload is on.
struct Layer4Result {
    ULONG flag;
    BOOLEAN tcp;
    ULONG checksum;
    // A pointer to member lets one loop in ParseWriteBack raise the right counter for each row.
    UCHAR ReceiveQel::ParseResult::*counter;
};

constexpr Layer4Result kLayer4Results[] = {
    {RxParseFlags::TcpChecksumGood, TRUE, ReceiveQel::kTcpChecksumSucceeded,
     &ReceiveQel::ParseResult::tcpChecksumSucceeded},
    {RxParseFlags::TcpChecksumBad, TRUE, ReceiveQel::kTcpChecksumFailed, &ReceiveQel::ParseResult::tcpChecksumFailed},
    {RxParseFlags::UdpChecksumGood, FALSE, ReceiveQel::kUdpChecksumSucceeded,
     &ReceiveQel::ParseResult::udpChecksumSucceeded},
    {RxParseFlags::UdpChecksumBad, FALSE, ReceiveQel::kUdpChecksumFailed, &ReceiveQel::ParseResult::udpChecksumFailed},
};

USHORT ReadU16(const UCHAR* bytes, ULONG offset)
{
    // Low byte first and byte by byte, so the offset needs no alignment: the bytes 0x34, 0x12 give
    // 0x1234.
    return static_cast<USHORT>(bytes[offset] | (bytes[offset + 1] << 8));
}

}  // namespace

ULONG ReceiveQel::GetPacketTypeEntry(ULONG packetType)
{
    // The index comes from the device, so it is bounded here; a type beyond the table is treated
    // like an unknown one.
    return packetType < kPacketTypes ? kPacketTypeTable.entries[packetType] : 0;
}

// Works only from its arguments and fills only *result, so the caller applies the counters and the
// NDIS information. The checks run from the least trustworthy descriptor on: not done, receive
// error, lengths too large; each of these returns before any protocol field is read.
void ReceiveQel::ParseWriteBack(const UCHAR* writeBack, const ParseSettings& settings, ParseResult* result)
{
    RtlZeroMemory(result, sizeof(*result));
    const USHORT status = ReadU16(writeBack, kWbStatus);
    const ULONG packetLength = ReadU16(writeBack, kWbPacketLength) & kPacketLengthMask;
    const USHORT headerWord = ReadU16(writeBack, kWbHeaderLength);
    // Each part is cut to its own buffer before the sum: with a 2048-byte data buffer and a
    // 256-byte header buffer, lengths of 3000 and 54 give 2048 + 54 = 2102.
    const ULONG headerLength = headerWord & kHeaderLengthMask;
    // The lengths come from the device: the length never leaves the
    // buffers it was given, whatever else the write-back says.
    result->length = (packetLength < settings.dataBufferSize ? packetLength : settings.dataBufferSize) +
                     (headerLength < settings.headerBufferSize ? headerLength : settings.headerBufferSize);
    // The flags are still 0 from the zeroing above, which tells the caller that the descriptor is
    // not done. The length is already set, but means nothing yet.
    if ((status & kStatusDone) == 0) {
        return;
    }
    ULONG flags = RxParseFlags::DescriptorDone;
    if ((status & kStatusEndOfPacket) != 0) {
        flags |= RxParseFlags::EndOfPacket;
    }
    const ULONG entry = GetPacketTypeEntry(ReadU16(writeBack, kWbPacketType) & kPacketTypeMask);
    // Done and end of packet are kept with the error, because LinkChain still needs the end of
    // packet to find where the frame stops. Address kind, checksums and VLAN are not reported.
    if ((status & kStatusReceiveError) != 0) {
        result->flags = flags | RxParseFlags::ReceiveError;
        return;
    }
    // Bytes beyond the buffers make the descriptor a receive error.
    if (packetLength > settings.dataBufferSize || headerLength > settings.headerBufferSize) {
        // With header split off the header buffer size is 0, so any header length other than 0
        // ends here.
        result->flags = flags | RxParseFlags::ReceiveError;
        return;
    }
    switch ((writeBack[kWbAddressKind] >> 6) & 0x3) {
    case 0:
        flags |= RxParseFlags::Unicast;
        break;
    case 1:
        flags |= RxParseFlags::Multicast;
        break;
    case 2:
        flags |= RxParseFlags::Broadcast;
        break;
    default:
        // Kind 3 sets no address flag, but parsing goes on; Parse only traces it.
        result->addressKindUnsupported = 1;
        break;
    }
    // An encapsulated frame with the encapsulated-packet task offload off
    // carries no checksum or protocol results; the rest of the descriptor
    // (header length, split, VLAN tag) still holds.
    BOOLEAN protocolResults = TRUE;
    // The tunnel kind comes from the table entry, so an entry of 0 has kind 0.
    if (((entry >> kPtypeTunnelShift) & 0x7) == kTunnelEncapsulated) {
        flags |= RxParseFlags::Encapsulated;
        if (settings.encapsulatedOffload) {
            result->encapsulated = 1;
        } else {
            protocolResults = FALSE;
        }
    }
    // Both bits are required: the known layer-2 types, such as indexes 6 and 7, have no outer IP
    // and skip the protocol results and header split.
    if ((entry & (kPtypeKnown | kPtypeOuterIp)) == (kPtypeKnown | kPtypeOuterIp)) {
        if (protocolResults) {
            // Without this bit the error bits say nothing, so neither a good nor a bad checksum is
            // reported, and NDIS is told of no result.
            const BOOLEAN evaluated = (status & kStatusChecksumsEvaluated) != 0 ? TRUE : FALSE;
            const BOOLEAN l4Error = (status & kStatusL4ChecksumError) != 0 ? TRUE : FALSE;
            ULONG checksum = 0;
            const ULONG version = (entry >> kPtypeOuterIpVersionShift) & 0x3;
            if (version == 1) {
                flags |= RxParseFlags::Ipv4;
                if (evaluated) {
                    // One of the two IP error bits is enough to make the result bad. The parse
                    // flag is set either way; only the counter and the NDIS bit depend on the
                    // offload setting.
                    if ((status & (kStatusIpChecksumError | kStatusOuterIpChecksumError)) == 0) {
                        flags |= RxParseFlags::Ipv4ChecksumGood;
                        if (settings.rxIpv4Checksum) {
                            result->ipv4ChecksumSucceeded = 1;
                            checksum |= kIpChecksumSucceeded;
                        }
                    } else {
                        flags |= RxParseFlags::Ipv4ChecksumBad;
                        if (settings.rxIpv4Checksum) {
                            result->ipv4ChecksumFailed = 1;
                            checksum |= kIpChecksumFailed;
                        }
                    }
                }
            } else if (version == 2) {
                // IPv6 has no header checksum, so no IP result is set for it.
                flags |= RxParseFlags::Ipv6;
            }
            const ULONG protocol = (entry >> kPtypeProtocolShift) & 0xF;
            if (protocol == 1) {
                flags |= RxParseFlags::Udp;
            } else if (protocol == 2) {
                flags |= RxParseFlags::Tcp;
            }
            if (evaluated) {
                if ((flags & RxParseFlags::Tcp) != 0) {
                    if (!l4Error) {
                        flags |= RxParseFlags::TcpChecksumGood;
                    } else if ((flags & RxParseFlags::Ipv6) == 0 || (status & kStatusIpv6NoTcpError) == 0) {
                        // A TCP error over IPv6 with kStatusIpv6NoTcpError set gets neither flag:
                        // the checksum is left unjudged and the stack has to check it.
                        flags |= RxParseFlags::TcpChecksumBad;
                    }
                } else if ((flags & RxParseFlags::Udp) != 0) {
                    flags |= l4Error ? RxParseFlags::UdpChecksumBad : RxParseFlags::UdpChecksumGood;
                }
            }
            // The layer-4 results reach NDIS and the counters only while
            // their receive checksum offload is on.
            const BOOLEAN v4 = (flags & RxParseFlags::Ipv4) != 0 ? TRUE : FALSE;
            // The outer IP version picks the settings, even for a tunnelled frame.
            const BOOLEAN tcpOn = v4 ? settings.rxTcpIpv4Checksum : settings.rxTcpIpv6Checksum;
            const BOOLEAN udpOn = v4 ? settings.rxUdpIpv4Checksum : settings.rxUdpIpv6Checksum;
            const ULONG ip = flags & (RxParseFlags::Ipv4 | RxParseFlags::Ipv6);
            // The branches above set at most one of these four flags, so comparing l4 for equality
            // with one row is enough.
            const ULONG l4 = flags & (RxParseFlags::TcpChecksumGood | RxParseFlags::TcpChecksumBad |
                                      RxParseFlags::UdpChecksumGood | RxParseFlags::UdpChecksumBad);
            // No layer-4 result at all is a normal case, not an unexpected one.
            BOOLEAN matched = l4 == 0 ? TRUE : FALSE;
            if (ip == RxParseFlags::Ipv4 || ip == RxParseFlags::Ipv6) {
                for (const Layer4Result& row : kLayer4Results) {
                    if (l4 == row.flag) {
                        matched = TRUE;
                        // A row counts as matched even when its offload is off; only the counter
                        // and the NDIS bit are held back. For a good IPv4 TCP frame with both
                        // offloads on, checksum ends as kIpChecksumSucceeded |
                        // kTcpChecksumSucceeded.
                        if (row.tcp ? tcpOn : udpOn) {
                            checksum |= row.checksum;
                            result->*row.counter = 1;
                        }
                    }
                }
            }
            result->unexpectedChecksumCombination = matched ? 0 : 1;
            if ((flags & (RxParseFlags::Tcp | RxParseFlags::Udp)) != 0) {
                flags |= RxParseFlags::Layer4;
            }
            if (ip != 0) {
                flags |= RxParseFlags::Layer3;
            }
            result->checksumInfo = checksum;
            // Set even when checksum is 0, so that Parse overwrites whatever the NET_BUFFER_LIST
            // held before.
            result->storeChecksumInfo = TRUE;
        }
        if ((headerWord & kSplitHeaderPresent) != 0 && (status & kStatusHeaderNotSplit) == 0) {
            flags |= RxParseFlags::HeaderSplit;
        }
    }
    // Outside the IP branch, because a tag can be stripped from any frame, also one without IP.
    if ((status & kStatusVlanStripped) != 0) {
        flags |= RxParseFlags::VlanStripped;
    }
    result->flags = flags;
}

// ---------------------------------------------------------------- the product's operations

ReceiveQel::ParseSettings ReceiveQel::GetParseSettings(const ReceiveData* queue) const
{
    // Zeroed first: without an offload configuration each offload counts as off, and an
    // encapsulated frame gets no protocol results. Parse calls this for each descriptor, so a
    // changed setting holds from the next one on.
    ParseSettings settings{};
    settings.dataBufferSize = queue->m_bufferConfig.GetBufferSize();
    settings.headerBufferSize = queue->m_headerBuffers.IsEnabled() ? queue->m_headerBuffers.GetSlotSize() : 0;
    const OffloadConfiguration* offload = m_adapter->OffloadConfiguration;
    if (offload != NULL) {
        settings.encapsulatedOffload = offload->GetSettings().encapsulatedTaskOffload.currentValue != 0 ? TRUE : FALSE;
        settings.rxIpv4Checksum = offload->IsRxIpv4ChecksumEnabled();
        settings.rxTcpIpv4Checksum = offload->IsRxTcpIpv4ChecksumEnabled();
        settings.rxTcpIpv6Checksum = offload->IsRxTcpIpv6ChecksumEnabled();
        settings.rxUdpIpv4Checksum = offload->IsRxUdpIpv4ChecksumEnabled();
        settings.rxUdpIpv6Checksum = offload->IsRxUdpIpv6ChecksumEnabled();
    }
    return settings;
}

// Parses one descriptor for the packet and returns its byte count, cut to the buffers. The caller
// must test DescriptorDone in *flags before it uses that count.
ULONG ReceiveQel::Parse(ReceiveData* queue, ULONG* flags, PVOID descriptor, RxPacket* packet)
{
    RxBuffer* buffer = packet->Buffer;
    // The device may still write the ring: the write-back is read once,
    // into the buffer, and only that copy is parsed.
    RtlCopyMemory(buffer->WriteBack, descriptor, kDescriptorBytes);
    ParseResult result;
    ParseWriteBack(buffer->WriteBack, GetParseSettings(queue), &result);
    *flags = result.flags;
    // Nothing is counted or stored for a descriptor the device has not finished, so polling the
    // same one again does not count it twice.
    if ((result.flags & RxParseFlags::DescriptorDone) == 0) {
        return result.length;
    }
    ReceiveQueueStatistics& stats = queue->m_statistics;
    // Each counter in the result is 0 or 1, so adding them needs no branches.
    stats.ipv4ChecksumFailed += result.ipv4ChecksumFailed;
    stats.ipv4ChecksumSucceeded += result.ipv4ChecksumSucceeded;
    stats.tcpChecksumFailed += result.tcpChecksumFailed;
    stats.tcpChecksumSucceeded += result.tcpChecksumSucceeded;
    stats.udpChecksumFailed += result.udpChecksumFailed;
    stats.udpChecksumSucceeded += result.udpChecksumSucceeded;
    stats.encapsulatedPackets += result.encapsulated;
    if (result.storeChecksumInfo) {
        NET_BUFFER_LIST_INFO(packet->NetBufferList, TcpIpChecksumNetBufferListInfo) =
            reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(result.checksumInfo));
    }
    if (result.addressKindUnsupported != 0) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL,
                           "receive queue %u: destination address kind 3 not supported (profile %u)",
                           queue->m_queueIndex, buffer->WriteBack[kWbProfileId]);
    }
    if (result.unexpectedChecksumCombination != 0) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL,
                           "receive queue %u: checksum results 0x%X", queue->m_queueIndex,
                           result.flags & 0x7E00u);
    }
    return result.length;
}

// Fills a ring entry with the addresses the device writes to. Bytes are copied, so the entry is
// not accessed through a 64-bit pointer.
void ReceiveQel::WriteReadDescriptor(RxBuffer* buffer, ReceiveData* queue, PVOID ringEntry)
{
    PUCHAR entry = static_cast<PUCHAR>(ringEntry);
    const ULONG64 packetAddress = buffer->DataMemory.PhysicalAddress;
    // No header buffer exists without header-data split.
    const ULONG64 headerAddress =
        queue->m_headerBuffers.IsEnabled() ? queue->m_headerBuffers.GetBufferAddress(buffer->HeaderBufferIndex) : 0;
    RtlCopyMemory(entry + kReadPacketAddress, &packetAddress, sizeof(packetAddress));
    RtlCopyMemory(entry + kReadHeaderAddress, &headerAddress, sizeof(headerAddress));
}

void ReceiveQel::WriteTailRegister(ReceiveData* queue)
{
    ULONG tail = 0;
    queue->m_descriptors.GetTailPosition(&tail);
    // The tail registers lie 4 bytes apart and are indexed by the hardware queue, not by
    // m_queueIndex: hardware queue 3 uses kTailRegister + 12.
    qel_reg_write32(&m_adapter->m_hw, kTailRegister + 4 * queue->m_hwQueueIndex, tail);
}

// Resets the queue and posts its ring from slot 0. The device must not be using the ring
// meanwhile, because its memory is cleared and its packets are taken back.
void ReceiveQel::PostRing(ReceiveData* queue)
{
    ReceiveDescriptors& descriptors = queue->m_descriptors;
    const ULONG ringSize = descriptors.GetDescriptorCount();
    RtlZeroMemory(&queue->m_statistics, sizeof(queue->m_statistics));
    queue->m_rscContexts.count = 0;
    // Clears old write-backs, so that a done bit from the last run cannot be taken for a new
    // packet. The cast comes first to keep the product from being computed in 32 bits.
    RtlZeroMemory(descriptors.GetRing(), static_cast<SIZE_T>(kDescriptorBytes) * ringSize);

    queue->m_packetFreeList.Lock();
    // Packets the ring still holds come back to the free list first.
    while (descriptors.GetHardwareDescriptorCount() != 0) {
        const ULONG clean = descriptors.GetCleanIndex();
        RxPacket* packet = queue->m_packets.Get(clean);
        // A slot that is empty or not owned by the hardware is passed over and not pushed, since a
        // packet on the free list twice would be posted in two slots. The index still advances, or
        // the loop would not end.
        if (!QEL_CHECK(packet != NULL && packet->Owner == RxPacketOwner::Hardware)) {
            descriptors.AdvanceClean();
            continue;
        }
        packet->Owner = RxPacketOwner::Miniport;
        queue->m_packetFreeList.PushBack(packet);
        descriptors.AdvanceClean();
    }
    QEL_CHECK(queue->m_descriptors.GetHardwareDescriptorCount() == 0);
    ULONG i = 0;
    PUCHAR ring = descriptors.GetRing();
    // One slot stays empty so that a full ring and an empty one differ: a ring of 512 gets at most
    // 511 packets, and slot 511 then holds none. With only 300 free packets the loop stops at i =
    // 300.
    for (; i < ringSize - 1 && !queue->m_packetFreeList.IsEmpty(); ++i) {
        RxPacket* packet = static_cast<RxPacket*>(queue->m_packetFreeList.PopFront());
        // A reused packet may still carry the links of its last frame; they must go before
        // LinkChain builds new ones.
        packet->ResetChain();
        QEL_CHECK(packet->Owner == RxPacketOwner::Miniport);
        WriteRxDescriptor(packet->Buffer, queue, ring + static_cast<SIZE_T>(i) * kDescriptorBytes);
        packet->Owner = RxPacketOwner::Hardware;
        queue->m_packets.Set(i, packet);
    }
    // A slot not posted holds no packet; the empty slot at the tail ends
    // every chain.
    for (ULONG slot = i; slot < ringSize; ++slot) {
        queue->m_packets.Set(slot, NULL);
    }
    queue->m_packetFreeList.Unlock();

    // The queue becomes Running only after both positions are set. The tail is i, the first slot
    // not posted, and cleaning starts at slot 0.
    queue->m_queueState = QueueState::Started;
    descriptors.SetTailPosition(i);
    descriptors.SetCleanPosition(0);
    queue->m_queueState = QueueState::Running;
}

// Joins a parsed descriptor to its frame and returns TRUE while the frame goes on in the next one.
// The buffer's ParseFlags and the packet's Length must be set before the call, and the clean index
// must still stand on this packet, because the next slot is found from it.
BOOLEAN ReceiveQel::LinkChain(ReceiveData* queue, RxPacket* packet, RxBuffer* buffer)
{
    RxPacket* first = packet->FirstRxPacket;
    if (first != packet) {
        // An error in any descriptor of the frame makes the frame one.
        first->Buffer->ParseFlags |= buffer->ParseFlags & RxParseFlags::ReceiveError;
        PNET_BUFFER netBuffer = NET_BUFFER_LIST_FIRST_NB(first->NetBufferList);
        // The first packet's buffer describes the whole frame: follow-on descriptors of 2048 and
        // 500 bytes add 2548 to its length, and their MDLs are appended in ring order.
        NET_BUFFER_DATA_LENGTH(netBuffer) += packet->Length;
        first->LastMdl->Next = buffer->NdisMdl.Mdl;
        first->LastMdl = buffer->NdisMdl.Mdl;
        first->LastRxPacket->NextRxPacket = packet;
        first->LastRxPacket = packet;
    }
    if ((buffer->ParseFlags & RxParseFlags::EndOfPacket) != 0) {
        return FALSE;
    }
    // The frame goes on in the next descriptor; when that is the empty
    // slot no descriptor can complete it, and the frame is an error.
    ReceiveDescriptors& descriptors = queue->m_descriptors;
    RxPacket* next = NULL;
    // The count still includes this descriptor, so more than 1 means another is posted behind it.
    // The index wraps: in a ring of 512, slot 511 is followed by slot 0.
    if (descriptors.GetHardwareDescriptorCount() > 1) {
        next = queue->m_packets.Get((descriptors.GetCleanIndex() + 1) % descriptors.GetDescriptorCount());
    }
    if (next == NULL) {
        buffer->ParseFlags |= RxParseFlags::ReceiveError;
        return FALSE;
    }
    // Hands the head of the frame on, so the next call sees first != packet and appends to it.
    next->FirstRxPacket = first;
    return TRUE;
}

// Gives the first buffer the write-back of the frame's last descriptor, so later readers find the
// whole frame's fields in one place.
void ReceiveQel::CopyLastWriteBack(RxPacket* lastPacket)
{
    RxPacket* first = lastPacket->FirstRxPacket;
    RxBuffer* firstBuffer = first->Buffer;
    const RxBuffer* lastBuffer = lastPacket->Buffer;
    // Saved before the copy below overwrites it.
    const USHORT firstHeader = static_cast<USHORT>(ReadU16(firstBuffer->WriteBack, kWbHeaderLength) & kHeaderLengthMask);
    firstBuffer->Descriptor = lastBuffer->Descriptor;
    // The last write-back as it was read, with the first header length:
    // the ring is not read again.
    RtlCopyMemory(firstBuffer->WriteBack, lastBuffer->WriteBack, kDescriptorBytes);
    // Only the length bits are replaced; the other bits of the word stay those of the last
    // descriptor. With a first header length of 54, the result is those bits | 54.
    const USHORT word = static_cast<USHORT>((ReadU16(firstBuffer->WriteBack, kWbHeaderLength) & ~kHeaderLengthMask) |
                                            firstHeader);
    firstBuffer->WriteBack[kWbHeaderLength] = static_cast<UCHAR>(word & 0xFF);
    firstBuffer->WriteBack[kWbHeaderLength + 1] = static_cast<UCHAR>(word >> 8);
}

ULONG ReceiveQel::ReadHeaderLength(const RxBuffer* buffer)
{
    return ReadU16(buffer->WriteBack, kWbHeaderLength) & kHeaderLengthMask;
}

// Returns FALSE and leaves both outputs untouched when no tag was stripped; the caller must not
// read them then.
BOOLEAN ReceiveQel::ReadVlanTag(const RxBuffer* buffer, ULONG* priority, ULONG* vlanId)
{
    if ((buffer->ParseFlags & RxParseFlags::VlanStripped) == 0) {
        return FALSE;
    }
    // The top three bits are the priority and the low twelve the VLAN id; bit 12 is dropped. A tag
    // of 0xA064 gives priority 5 and VLAN 100.
    const USHORT tag = ReadU16(buffer->WriteBack, kWbVlanTag);
    *priority = tag >> 13;
    *vlanId = tag & 0xFFF;
    return TRUE;
}

// ---------------------------------------------------------------- pause and restart

void ReceiveQel::StopOrStartVsiRxQueues(BOOLEAN start)
{
    VirtualStationInterfaceManagement* vsis = m_adapter->VsiMgmt;
    if (vsis == NULL) {
        return;
    }
    for (ULONG index = 0; index < vsis->GetMaxVsiSupport(); ++index) {
        // Relies on the order of the VsiState values: anything up to Allocated is skipped.
        if (vsis->GetVsiState(index) <= VsiState::Allocated) {
            continue;
        }
        // A VF's queues start and stop through its mailbox; a vPort's are
        // started again only while the vPort is active.
        VirtualStationInterfaceData* vsi = vsis->GetVsiByIndex(index);
        if (vsi == NULL || vsi->GetType() == VsiType::Vf || vsi->m_queues == NULL) {
            continue;
        }
        // Only starting looks at the vPort state, so an inactive vPort's queues are still stopped.
        if (start && vsi->GetType() == VsiType::VPort &&
            vsi->GetVPortState() != VirtualStationInterfaceData::kVPortActive) {
            continue;
        }
        VirtualStationInterfaceQueues* queues = vsi->m_queues;
        for (ReceiveData* rx = queues->GetFirstRxQueue(); rx != NULL; rx = queues->GetNextRxQueue(rx)) {
            if (start) {
                queues->StartRxQueue(rx->m_queueIndex);
            } else {
                queues->StopRxQueue(rx->m_queueIndex);
            }
        }
    }
}
