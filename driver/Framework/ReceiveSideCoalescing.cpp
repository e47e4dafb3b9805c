#include "ReceiveSideCoalescing.h"

#include "AdapterContext.h"
#include "DriverGlobals.h"
#include "HeaderDataSplitConfiguration.h"
#include "OffloadConfiguration.h"
#include "Products/ProductReceiveSideCoalescingQel.h"
#include "QueuePairMgmt.h"
#include "ReadRegKey.h"
#include "Receive.h"
#include "ReceiveData.h"
#include "ReceiveSideScaling.h"
#include "Trace.h"

namespace {

constexpr USHORT kRscEtherTypeIpv4 = 0x0800;
constexpr USHORT kRscEtherTypeIpv6 = 0x86DD;
constexpr UCHAR kProtocolTcp = 6;
// Bytes the IP length field of the first segment counts beyond the payload.
constexpr ULONG kIpv4LengthOverhead = ReceiveSideCoalescing::kIpv4Header + ReceiveSideCoalescing::kTcpHeader;
constexpr ULONG kIpv6LengthOverhead = ReceiveSideCoalescing::kTcpHeader;
constexpr ULONG kIpLengthMax = 0xFFFF;

ULONG Be16(const UCHAR* p) { return static_cast<ULONG>(p[0]) << 8 | p[1]; }
ULONG Be32(const UCHAR* p)
{
    return static_cast<ULONG>(p[0]) << 24 | static_cast<ULONG>(p[1]) << 16 | static_cast<ULONG>(p[2]) << 8 | p[3];
}
void PutBe16(UCHAR* p, ULONG v)
{
    p[0] = static_cast<UCHAR>(v >> 8);
    p[1] = static_cast<UCHAR>(v);
}

}  // namespace

ReceiveSideCoalescing::ReceiveSideCoalescing(AdapterContext* adapter, ProductReceiveSideCoalescingQel* productRsc)
    : m_adapter(adapter), m_productRsc(productRsc), m_ipv4Enabled(FALSE), m_ipv6Enabled(FALSE)
{
    ConfigurationEnvironment* environment = adapter != NULL ? adapter->GetConfigurationEnvironment() : NULL;
    const NDIS_HANDLE config = adapter != NULL ? adapter->GetConfigurationHandle() : NULL;
    ReadRegKeyU8(&m_forceRscEnabled, environment, config, "ForceRscEnabled", 0, 1, 0, FALSE, FALSE);
    ReadRegKeyU32(&m_mode, environment, config, "RscMode", 0, 2, kModeSoftware, FALSE, FALSE);
    ReadRegKeyU8(&m_rscIpv4, environment, config, "*RSCIPv4", 0, 1, 0, FALSE, FALSE);
    ReadRegKeyU8(&m_rscIpv6, environment, config, "*RSCIPv6", 0, 1, 0, FALSE, FALSE);
}

// ---------------------------------------------------------------- configuration and NDIS

void ReceiveSideCoalescing::Validate()
{
    if (DriverNdisVersion() >= kNdisVersion630) {
        // NDIS turns coalescing on through the offload parameters.
        m_ipv4Enabled = FALSE;
        m_ipv6Enabled = FALSE;
    }
    // Coalescing runs in software on the receive path only.
    m_mode.currentValue = kModeSoftware;
    if (m_forceRscEnabled.currentValue != 0) {
        m_rscIpv4.currentValue = 1;
        m_rscIpv6.currentValue = 1;
        m_ipv4Enabled = TRUE;
        m_ipv6Enabled = TRUE;
    } else if (m_rscIpv4.currentValue == 0 && m_rscIpv6.currentValue == 0) {
        return;
    }
    OffloadConfiguration* offload = m_adapter != NULL ? m_adapter->OffloadConfiguration : NULL;
    if (offload != NULL) {
        offload->EnableRxChecksumsForRsc();
    }
    if (m_adapter != NULL && m_adapter->HeaderSplitConfiguration != NULL) {
        m_adapter->HeaderSplitConfiguration->Disable();
    }
    QEL_CHECK(offload != NULL && offload->IsRxIpv4ChecksumEnabled() &&
              offload->IsRxTcpIpv4ChecksumEnabled());  // "RSC_PREREQUISITES_MET(m_adapterContext)"
}

void ReceiveSideCoalescing::FillOffloadAttributes(PVOID offloadAttributes, PVOID currentOffload, PVOID hardwareOffload)
{
    (void)offloadAttributes;
    if (DriverNdisVersion() < kNdisVersion630 || currentOffload == NULL || hardwareOffload == NULL) {
        return;
    }
    NDIS_OFFLOAD* current = static_cast<NDIS_OFFLOAD*>(currentOffload);
    NDIS_OFFLOAD* hardware = static_cast<NDIS_OFFLOAD*>(hardwareOffload);
    if (current->Header.Revision < NDIS_OFFLOAD_REVISION_3) {
        return;
    }
    current->Rsc.IPv4Enabled = FALSE;
    current->Rsc.IPv6Enabled = FALSE;
    if (m_productRsc == NULL || !m_productRsc->IsRscSupported()) {
        m_ipv4Enabled = FALSE;
        m_ipv6Enabled = FALSE;
        hardware->Rsc.IPv4Enabled = FALSE;
        hardware->Rsc.IPv6Enabled = FALSE;
        return;
    }
    hardware->Rsc.IPv4Enabled = m_rscIpv4.outcome != RegKeyOutcome::Absent ? TRUE : FALSE;
    hardware->Rsc.IPv6Enabled = m_rscIpv6.outcome != RegKeyOutcome::Absent ? TRUE : FALSE;
}

void ReceiveSideCoalescing::SetOffloadParameters(ULONG revision, UCHAR rscIpv4, UCHAR rscIpv6,
                                                 NDIS_TCP_RECV_SEG_COALESCE_OFFLOAD* current)
{
    constexpr ULONG kParametersRevision3 = 3;
    constexpr UCHAR kDisabled = 1;  // NDIS_OFFLOAD_PARAMETERS_RSC_DISABLED
    constexpr UCHAR kEnabled = 2;   // NDIS_OFFLOAD_PARAMETERS_RSC_ENABLED
    if (current != NULL) {
        current->IPv4Enabled = FALSE;
        current->IPv6Enabled = FALSE;
    }
    if (revision < kParametersRevision3 || m_productRsc == NULL || !m_productRsc->IsRscSupported()) {
        return;
    }
    if (rscIpv4 == kDisabled) {
        m_ipv4Enabled = FALSE;
    } else if (rscIpv4 == kEnabled) {
        m_ipv4Enabled = TRUE;
    }
    if (rscIpv6 == kDisabled) {
        m_ipv6Enabled = FALSE;
    } else if (rscIpv6 == kEnabled) {
        m_ipv6Enabled = TRUE;
    }
    if (current != NULL) {
        current->IPv4Enabled = m_ipv4Enabled;
        current->IPv6Enabled = m_ipv6Enabled;
    }
}

void ReceiveSideCoalescing::QueryStatistics(PVOID buffer)
{
    if (!QEL_CHECK(buffer != NULL)) {
        return;
    }
    NDIS_RSC_STATISTICS_INFO* info = static_cast<NDIS_RSC_STATISTICS_INFO*>(buffer);
    RtlZeroMemory(info, sizeof(*info));
    info->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    info->Header.Revision = NDIS_RSC_STATISTICS_REVISION_1;
    info->Header.Size = NDIS_SIZEOF_RSC_STATISTICS_REVISION_1;
    QueuePairMgmt* pairs = m_adapter != NULL ? m_adapter->QueuePairMgmt : NULL;
    if (pairs == NULL) {
        return;
    }
    ULONG visited = 0;
    for (ReceiveData* rx = pairs->GetNextActiveRxQueue(NULL); rx != NULL && visited < pairs->GetNumQueuePairs();
         rx = pairs->GetNextActiveRxQueue(rx), ++visited) {
        info->CoalescedPkts += rx->m_statistics.coalescedPackets;
        info->CoalescedOctets += rx->m_statistics.coalescedBytes;
        info->CoalesceEvents += rx->m_statistics.coalescingEvents;
        info->Aborts += rx->m_statistics.coalescingAborts;
    }
}

// ---------------------------------------------------------------- the receive path

BOOLEAN ReceiveSideCoalescing::IsCandidateFrame(const UCHAR* frame, ULONG available, ULONG frameLength, BOOLEAN ipv6)
{
    const ULONG header = ipv6 ? kIpv6HeaderLength : kIpv4HeaderLength;
    if (frame == NULL || available < header || frameLength < header) {
        return FALSE;
    }
    const UCHAR* ip = frame + kEthernetHeader;
    if (!ipv6) {
        // No tag in front of the IP header, no options, not a fragment,
        // TCP without options, and an IP length that is the frame's.
        const UCHAR* tcp = ip + kIpv4Header;
        return Be16(frame + 12) == kRscEtherTypeIpv4 && ip[0] == 0x45 && ip[9] == kProtocolTcp &&
                       (Be16(ip + 6) & 0x3FFF) == 0 && (tcp[12] >> 4) == 5 &&
                       kEthernetHeader + Be16(ip + 2) == frameLength
                   ? TRUE
                   : FALSE;
    }
    const UCHAR* tcp = ip + kIpv6Header;
    return Be16(frame + 12) == kRscEtherTypeIpv6 && (ip[0] >> 4) == 6 && ip[6] == kProtocolTcp && (tcp[12] >> 4) == 5 &&
                   kEthernetHeader + kIpv6Header + Be16(ip + 4) == frameLength
               ? TRUE
               : FALSE;
}

BOOLEAN ReceiveSideCoalescing::ReadSegment(ReceiveData* queue, RxPacket* packet, Segment* segment) const
{
    RxBuffer* buffer = packet->Buffer;
    PNET_BUFFER netBuffer = NET_BUFFER_LIST_FIRST_NB(packet->NetBufferList);
    const BOOLEAN ipv6 = (buffer->ParseFlags & RxParseFlags::Ipv6) != 0 ? TRUE : FALSE;
    segment->split = (buffer->ParseFlags & RxParseFlags::HeaderSplit) != 0 ? TRUE : FALSE;
    PMDL data = buffer->NdisMdl.Mdl;
    ULONG available = 0;
    if (segment->split) {
        // The headers went to the header buffer; the data MDL counts the rest.
        segment->frame = queue->m_headerBuffers.GetVirtualAddress(buffer->HeaderBufferIndex);
        available = packet->Length > MmGetMdlByteCount(data) ? packet->Length - MmGetMdlByteCount(data) : 0;
    } else {
        segment->frame = static_cast<PUCHAR>(MmGetMdlVirtualAddress(data));
        available = MmGetMdlByteCount(data);
    }
    const ULONG frameLength = NET_BUFFER_DATA_LENGTH(netBuffer);
    if (!IsCandidateFrame(segment->frame, available, frameLength, ipv6)) {
        return FALSE;
    }
    segment->version = ipv6 ? 6 : 4;
    segment->headerLength = ipv6 ? kIpv6HeaderLength : kIpv4HeaderLength;
    segment->payload = frameLength - segment->headerLength;
    segment->ip = segment->frame + kEthernetHeader;
    segment->tcp = segment->ip + (ipv6 ? kIpv6Header : kIpv4Header);
    segment->sequence = Be32(segment->tcp + 4);
    segment->flags = segment->tcp[13];
    ULONG priority = 0;
    ULONG vlanId = 0;
    segment->vlanTag =
        m_adapter != NULL && m_adapter->Receive != NULL && m_adapter->Receive->GetVlanTag(buffer, &priority, &vlanId)
            ? 0x10000 | priority << 13 | vlanId
            : 0;
    return TRUE;
}

BOOLEAN ReceiveSideCoalescing::ProcessRxPacket(ReceiveData* queue, RxPacket* packet)
{
    Segment segment;
    if (queue == NULL || packet == NULL || !ReadSegment(queue, packet, &segment)) {
        return FALSE;
    }
    ULONG slot = 0;
    const ULONG decision = MatchPacket(queue, packet, segment, &slot);
    RscQueueContexts& table = queue->m_rscContexts;
    if (decision == Append) {
        AppendSegment(queue, &table.contexts[slot], packet, segment);
        return TRUE;
    }
    if (decision == NewContext && table.count < RscQueueContexts::kContexts) {
        OpenContext(queue, packet, segment);
    }
    return FALSE;
}

ULONG ReceiveSideCoalescing::MatchPacket(ReceiveData* queue, RxPacket* packet, const Segment& segment, ULONG* slot)
{
    const ULONG flags = packet->Buffer->ParseFlags;
    if ((flags & RxParseFlags::TcpChecksumGood) == 0) {
        return DoNotCoalesce;
    }
    if (segment.version == 4 && ((flags & RxParseFlags::Ipv4ChecksumGood) == 0 || !m_ipv4Enabled)) {
        return DoNotCoalesce;
    }
    if (segment.version == 6 && !m_ipv6Enabled) {
        return DoNotCoalesce;
    }
    // Exactly ACK, or ACK with PSH.
    if (((segment.flags ^ kTcpAck) & ~kTcpPsh) != 0) {
        return DoNotCoalesce;
    }
    RscQueueContexts& table = queue->m_rscContexts;
    if (table.count != 0) {
        const ULONG hash = m_productRsc != NULL ? m_productRsc->GetFlowHash(packet->Buffer) : 0;
        for (ULONG k = 0; k < table.count && k < RscQueueContexts::kContexts; ++k) {
            const ULONG match = MatchContext(&table.contexts[k], hash, segment);
            if (match == NoMatch) {
                continue;
            }
            if (match == NewContext) {
                break;
            }
            *slot = k;
            return match;
        }
    }
    return segment.payload < kMinPayloadBytes ? DoNotCoalesce : NewContext;
}

ULONG ReceiveSideCoalescing::MatchContext(RscContext* context, ULONG hash, const Segment& segment)
{
    if (!context->active || context->ipVersion != segment.version) {
        return NoMatch;
    }
    const BOOLEAN hashed =
        m_adapter != NULL && m_adapter->Rss != NULL && m_adapter->Rss->GetScalingMode() != RxScalingMode::NotConfigured
            ? TRUE
            : FALSE;
    if (hashed && context->flowHash != hash) {
        return NoMatch;
    }
    const PUCHAR tcp = context->tcpHeader;
    if (RtlCompareMemory(tcp, segment.tcp, 4) != 4) {
        return NoMatch;
    }
    // The first segment's IP length must hold what is appended.
    const ULONG overhead = segment.version == 4 ? kIpv4LengthOverhead : kIpv6LengthOverhead;
    if (context->segmentCount >= kMaxSegments || context->payloadBytes >= kMaxPayloadBytes ||
        context->payloadBytes + segment.payload + overhead > kIpLengthMax) {
        return NoMatch;
    }
    const BOOLEAN sameAddresses =
        segment.version == 4 ? (RtlCompareMemory(context->ipv4Header + 12, segment.ip + 12, 8) == 8 ? TRUE : FALSE)
                             : (RtlCompareMemory(context->ipv6Header + 8, segment.ip + 8, 32) == 32 ? TRUE : FALSE);
    if (!sameAddresses) {
        // Two peers may use the same ports: a flow of its own, not a broken
        // invariant.
        return NoMatch;
    }
    if (context->vlanTag != segment.vlanTag) {
        // The same addresses and ports on another VLAN: another flow, whose
        // tag one indication could not carry.
        return NoMatch;
    }
    const LONG ahead = static_cast<LONG>(segment.sequence - context->nextSequence);
    if (ahead == 0) {
        if ((context->flags & kTcpPsh) != 0) {
            CloseContext(context);
            return NewContext;
        }
        if (segment.payload >= kMinPayloadBytes) {
            context->flags |= segment.flags;
            return Append;
        }
        CloseContext(context);
        return DoNotCoalesce;
    }
    return ahead < 0 ? DoNotCoalesce : NoMatch;
}

void ReceiveSideCoalescing::OpenContext(ReceiveData* queue, RxPacket* packet, const Segment& segment)
{
    RscQueueContexts& table = queue->m_rscContexts;
    RscContext* context = &table.contexts[table.count];
    RtlZeroMemory(context, sizeof(*context));
    context->active = TRUE;
    context->firstPacket = packet;
    context->lastPacket = packet->LastRxPacket;
    context->segmentCount = 1;
    context->payloadBytes = segment.payload;
    context->lastMdl = packet->LastMdl;
    context->ipVersion = segment.version;
    context->ipv4Header = segment.version == 4 ? segment.ip : NULL;
    context->ipv6Header = segment.version == 6 ? segment.ip : NULL;
    context->tcpHeader = segment.tcp;
    context->flags = segment.flags;
    context->nextSequence = segment.sequence + segment.payload;
    context->vlanTag = segment.vlanTag;
    context->flowHash = m_productRsc != NULL ? m_productRsc->GetFlowHash(packet->Buffer) : 0;
    ++table.count;
    ++queue->m_statistics.coalescedPackets;
    if (DriverNdisVersion() >= kNdisVersion630) {
        queue->m_statistics.coalescedBytes += segment.payload;
        ++queue->m_statistics.coalescingEvents;
    }
}

void ReceiveSideCoalescing::AppendSegment(ReceiveData* queue, RscContext* context, RxPacket* packet,
                                          const Segment& segment)
{
    QEL_CHECK(packet == packet->FirstRxPacket);  // "RxPacket == RxPacket->FirstRxPacket"
    RxBuffer* buffer = packet->Buffer;
    PMDL mdl = buffer->NdisMdl.Mdl;
    QEL_CHECK(mdl->StartVa == buffer->NdisMdl.MdlStartVa);  // "rxBuffer->NdisMdl.Mdl->StartVa == ..."
    // Only the payload is chained: a split packet's data buffer holds
    // nothing else.
    const ULONG skip = segment.split ? 0 : segment.headerLength;
    mdl->ByteCount -= skip;
    mdl->ByteOffset += skip;
    mdl->MappedSystemVa = static_cast<PUCHAR>(mdl->StartVa) + mdl->ByteOffset;

    PNET_BUFFER first = NET_BUFFER_LIST_FIRST_NB(context->firstPacket->NetBufferList);
    NET_BUFFER_DATA_LENGTH(first) += segment.payload;
    context->lastMdl->Next = mdl;
    context->lastMdl = packet->LastMdl;
    context->lastPacket->NextRxPacket = packet;
    context->lastPacket = packet->LastRxPacket;

    ++context->segmentCount;
    context->payloadBytes += segment.payload;
    context->nextSequence += segment.payload;

    PUCHAR tcp = context->tcpHeader;
    RtlCopyMemory(tcp + 8, segment.tcp + 8, 4);    // acknowledgement
    RtlCopyMemory(tcp + 14, segment.tcp + 14, 2);  // window
    tcp[13] |= context->flags;
    tcp[16] = 0;  // checksum
    tcp[17] = 0;

    ++queue->m_statistics.coalescedPackets;
    if (DriverNdisVersion() >= kNdisVersion630) {
        queue->m_statistics.coalescedBytes += segment.payload;
    }
}

void ReceiveSideCoalescing::CloseContext(RscContext* context)
{
    if (context->active && context->segmentCount > 1) {
        if (context->ipVersion == 4) {
            PutBe16(context->ipv4Header + 2, context->payloadBytes + kIpv4LengthOverhead);
        } else {
            PutBe16(context->ipv6Header + 4, context->payloadBytes + kIpv6LengthOverhead);
        }
        if (DriverNdisVersion() >= kNdisVersion630) {
            PNET_BUFFER_LIST nbl = context->firstPacket->NetBufferList;
            NET_BUFFER_LIST_INFO(nbl, TcpRecvSegCoalesceInfo) =
                reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(context->segmentCount));
            const ULONG_PTR checksum =
                reinterpret_cast<ULONG_PTR>(NET_BUFFER_LIST_INFO(nbl, TcpIpChecksumNetBufferListInfo));
            NET_BUFFER_LIST_INFO(nbl, TcpIpChecksumNetBufferListInfo) =
                reinterpret_cast<PVOID>(checksum | kChecksumValueInvalid);
        }
    }
    context->active = FALSE;
}

void ReceiveSideCoalescing::FlushQueue(ReceiveData* queue)
{
    if (queue == NULL) {
        return;
    }
    RscQueueContexts& table = queue->m_rscContexts;
    for (ULONG k = 0; k < table.count && k < RscQueueContexts::kContexts; ++k) {
        CloseContext(&table.contexts[k]);
    }
    table.count = 0;
}
