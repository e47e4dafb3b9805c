// The product's transmit descriptors: the offload, tag and context fields of
// a packet, the coalescing rule of the device (at most 8 data descriptors
// per packet or per segment), and the descriptors and tail write of one
// packet. Runs at DISPATCH_LEVEL from the scatter-gather callback or a
// pending drain; nothing here allocates.
#include "TransmitQel.h"

#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "DataCenterBridging.h"
#include "DriverGlobals.h"
#include "SwPacket.h"
#include "TransmitConfiguration.h"
#include "TransmitPacket.h"
#include "TxHeaderLayout.h"
#include "TxOffloadRequest.h"
#include "TxQ.h"
#include "TxSendContext.h"
#include "VlanConfiguration.h"
#include "VmqConfiguration.h"
#include "qel_osdep.h"

namespace {

using D = TransmitDataDescriptor;
using C = TransmitContextDescriptor;

constexpr ULONG kUdpHeader = 8;
constexpr ULONG kGreTunnelLength = 8;
constexpr USHORT kEtherTypeLldp = 0x88CC;
constexpr USHORT kEtherTypeSlowProtocols = 0x8809;
constexpr ULONG_PTR kTcpIpProtocolId = 2;
constexpr ULONG kUserPriorityShift = 13;
// NBL flag: capture a timestamp on transmit.
constexpr ULONG kNblTimestampFlag = 0x00010000;
// Bits 68-74 of a context descriptor (bits 4-10 of its second quadword).
constexpr ULONG64 kContextCommandBits = 0x7F0;

// The length of scatter-gather element i as the descriptors see it: the
// first one from the current MDL offset unless the list is the driver's own.
ULONG ElementLength(const TxSendContext& c, ULONG i, ULONG firstOffset)
{
    const ULONG length = c.sgList->Elements[i].Length;
    if (i != 0) {
        return length;
    }
    return length > firstOffset ? length - firstOffset : 0;
}

ULONG PiecesOf(ULONG length) { return length == 0 ? 0 : (length + D::kMaxBufferSize - 1) / D::kMaxBufferSize; }

}  // namespace

// ---------------------------------------------------------------- Send

NDIS_STATUS TransmitQel::SendNetBuffer(PNET_BUFFER netBuffer, TxQ* txQ)
{
    const BOOLEAN coalesced = TransmitPacket::IsCoalesced(netBuffer);
    auto refuse = [&](NDIS_STATUS status) {
        if (coalesced) {
            UnlockTxQueue(txQ);
        }
        return status;
    };
    if (m_adapter->State != NULL && m_adapter->State->m_adapterState == static_cast<ULONG>(AdapterState::Stopped)) {
        return refuse(NDIS_STATUS_RESOURCES);
    }
    TxSendContext context;
    RtlZeroMemory(&context, sizeof(context));
    context.txQ = txQ;
    context.netBuffer = netBuffer;
    context.netBufferList = TransmitPacket::ListOf(netBuffer);
    context.sgList = TransmitPacket::SgListOf(netBuffer);
    context.coalesced = coalesced;
    context.contextDescriptor.command = C::kDataTypeContext;
    if (!QEL_CHECK(context.netBufferList != NULL && context.sgList != NULL && context.sgList->NumberOfElements != 0)) {
        return refuse(NDIS_STATUS_FAILURE);
    }
    PNET_BUFFER_LIST list = context.netBufferList;

    // Priority tags, unless DCB tags traffic and the frame is one of the
    // link's own protocols.
    const BOOLEAN dcbTagging = m_adapter->Dcb != NULL && m_adapter->Dcb->IsTrafficTagged() ? TRUE : FALSE;
    BOOLEAN priorityAllowed = TRUE;
    if (dcbTagging) {
        const ULONG_PTR frameType = reinterpret_cast<ULONG_PTR>(NET_BUFFER_LIST_INFO(list, NetBufferListFrameType));
        if (frameType != kTcpIpProtocolId) {
            // The frame type is in network order.
            const USHORT type = static_cast<USHORT>(((frameType & 0xFF) << 8) | ((frameType >> 8) & 0xFF));
            priorityAllowed = type == kEtherTypeLldp || type == kEtherTypeSlowProtocols ? FALSE : TRUE;
        }
    }
    ULONG ieee8021q =
        static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(NET_BUFFER_LIST_INFO(list, Ieee8021QNetBufferListInfo)));
    const VlanConfiguration* vlan = m_adapter->Vlan;
    const BOOLEAN vmq =
        m_adapter->VmqConfiguration != NULL && m_adapter->VmqConfiguration->IsVmqEnabled() ? TRUE : FALSE;
    if (vlan != NULL && vlan->GetVlanModeWord() != 1 && ((ieee8021q >> kIeee8021qVlanShift) & kVlanIdMask) == 0 &&
        !vmq && (vlan->GetVlanId() & kVlanIdMask) != 0) {
        ieee8021q |= (vlan->GetVlanId() & kVlanIdMask) << kIeee8021qVlanShift;
    }
    if (ieee8021q != 0 || (dcbTagging && priorityAllowed)) {
        InsertVlanTag(&context, ieee8021q, dcbTagging && priorityAllowed);
    }

    // The offload context.
    const TxOffloadRequest request = ReadOffloadRequest(list);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    if (TxOffloadRequest::Mss(request.uso) != 0) {
        status = BuildUsoContext(&context, request);
    } else if (TxOffloadRequest::Mss(request.lso) != 0) {
        status = BuildLsoContext(&context, request);
    } else if (request.checksum != 0) {
        status = BuildChecksumOffload(&context, request);
    }
    if (status != NDIS_STATUS_SUCCESS) {
        return refuse(status);
    }
    // Transmit timestamps are not part of the driver yet: no packet asks
    // for one.
    return BuildDataDescriptors(&context);
}

void TransmitQel::InsertVlanTag(TxSendContext* context, ULONG ieee8021q, BOOLEAN dcbTagging)
{
    const ULONG mode = m_adapter->Vlan != NULL ? m_adapter->Vlan->GetPriorityVlanTagMode() : 0;
    QEL_CHECK(ieee8021q != 0 || mode != 0 || dcbTagging);
    if (mode == kPriorityVlanTagNone && !dcbTagging) {
        return;
    }
    const ULONG vlanId = (ieee8021q >> kIeee8021qVlanShift) & kVlanIdMask;
    const ULONG priority = ieee8021q & kUserPriorityMask;
    ULONG tag = 0;
    BOOLEAN set = FALSE;
    if (vlanId != 0 && (mode == kPriorityVlanTagVlan || mode == kPriorityVlanTagBoth)) {
        tag = vlanId;
        set = TRUE;
    }
    if ((priority != 0 && (mode == kPriorityVlanTagPriority || mode == kPriorityVlanTagBoth)) || dcbTagging) {
        tag |= priority << kUserPriorityShift;
        set = TRUE;
    }
    if (set) {
        context->templateDescriptor |= D::kInsertL2Tag1 | D::L2Tag1(static_cast<USHORT>(tag));
        ++context->txQ->m_counters.vlanTaggedPackets;
    }
}

// ---------------------------------------------------------------- offloads

NDIS_STATUS TransmitQel::BuildTunnelFields(TxSendContext* context, const TxHeaderLayout& layout, BOOLEAN lso)
{
    PNET_BUFFER netBuffer = context->netBuffer;
    ULONG outerIpLength = 0;
    BOOLEAN ok = layout.outerIpv6 ? GetIpv6HeaderChainLength(netBuffer, layout.outerMacLength, &outerIpLength)
                                  : GetIpHeaderLength(netBuffer, layout.outerMacLength, &outerIpLength);
    if (!ok || layout.tunnelOffset < outerIpLength + layout.outerMacLength) {
        return NDIS_STATUS_FAILURE;
    }
    const ULONG tunnelLength = layout.tunnelOffset - outerIpLength - layout.outerMacLength;
    const ULONG tunnelHalfWords = (tunnelLength + layout.macLength) / 2;
    if (outerIpLength / 4 > C::kOuterIpLengthMax || tunnelHalfWords > C::kTunnelLengthMax ||
        (tunnelLength + layout.macLength) % 2 != 0) {
        return NDIS_STATUS_FAILURE;
    }
    TxQueueCounters& counters = context->txQ->m_counters;
    ULONG tunnelType = C::kTunnelTypeUdp;
    if (tunnelLength == kGreTunnelLength) {
        tunnelType = C::kTunnelTypeGre;
        ++(lso ? counters.lsoGreTunnelPackets : counters.greTunnelPackets);
    } else {
        ++(lso ? counters.lsoUdpTunnelPackets : counters.udpTunnelPackets);
    }
    context->contextDescriptor.tunnelParams =
        C::Tunnel(layout.outerIpv6 ? C::kOuterIpTypeIpv6 : C::kOuterIpTypeIpv4Checksum, outerIpLength / 4, tunnelType,
                  tunnelHalfWords);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS TransmitQel::SetOffsets(TxSendContext* context, ULONG macLength, ULONG ipLength, ULONG l4Type,
                                    ULONG l4Length)
{
    if (macLength % 2 != 0 || macLength / 2 > D::kMacLengthMax || ipLength == 0 || ipLength % 4 != 0 ||
        ipLength / 4 > D::kIpLengthMax || l4Length % 4 != 0 || l4Length / 4 > D::kL4LengthMax) {
        return NDIS_STATUS_FAILURE;
    }
    context->templateDescriptor |=
        D::L4Type(l4Type) | D::L4Length(l4Length / 4) | D::MacLength(macLength / 2) | D::IpLength(ipLength / 4);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS TransmitQel::BuildChecksumOffload(TxSendContext* context, const TxOffloadRequest& request)
{
    TxHeaderLayout layout;
    if (!GetHeaderLayout(request, &layout, GetMacHeaderSize(FALSE), GetMacHeaderSize(TRUE))) {
        return NDIS_STATUS_FAILURE;
    }
    PNET_BUFFER netBuffer = context->netBuffer;
    TxQueueCounters& counters = context->txQ->m_counters;
    const ULONG inner = layout.tunnelOffset + layout.macLength;
    ULONG ipLength = 0;
    ULONG l4Type = 0;
    ULONG l4Length = 0;
    if ((request.checksum & TxOffloadRequest::kTcpChecksum) != 0) {
        const ULONG tcpOffset = GetTcpHeaderOffset(request);
        if (tcpOffset <= inner || !GetTcpHeaderLength(netBuffer, request, tcpOffset, &l4Length)) {
            return NDIS_STATUS_FAILURE;
        }
        l4Type = D::kL4TypeTcp;
        ipLength = tcpOffset - inner;
        ++counters.tcpChecksumPackets;
    } else if ((request.checksum & TxOffloadRequest::kUdpChecksum) != 0) {
        l4Type = D::kL4TypeUdp;
        l4Length = kUdpHeader;
        BOOLEAN ok = TRUE;
        if (layout.encapsulated && TxOffloadRequest::InnerTransportOffset(request.supplemental) != 0) {
            ipLength = TxOffloadRequest::InnerTransportOffset(request.supplemental);
        } else if (layout.ipv6) {
            ok = GetIpv6HeaderChainLength(netBuffer, inner, &ipLength);
        } else {
            ok = GetIpHeaderLength(netBuffer, inner, &ipLength);
        }
        if (!ok || !QEL_CHECK(ipLength != 0) || inner + ipLength + kUdpHeader > NET_BUFFER_DATA_LENGTH(netBuffer)) {
            return NDIS_STATUS_FAILURE;
        }
        ++counters.udpChecksumPackets;
    } else {
        // The IP header checksum alone.
        if (!(layout.ipv6 ? GetIpv6HeaderChainLength(netBuffer, inner, &ipLength)
                          : GetIpHeaderLength(netBuffer, inner, &ipLength))) {
            return NDIS_STATUS_FAILURE;
        }
    }
    ULONG ipType = D::kIpTypeIpv4;
    if (layout.ipv6) {
        ipType = D::kIpTypeIpv6;
    } else if (layout.ipv4Checksum) {
        ipType = D::kIpTypeIpv4Checksum;
        ++counters.ipv4ChecksumPackets;
    }
    context->templateDescriptor |= D::IpType(ipType);
    const NDIS_STATUS status = SetOffsets(context, layout.macLength, ipLength, l4Type, l4Length);
    if (status != NDIS_STATUS_SUCCESS || !layout.encapsulated) {
        return status;
    }
    context->contextKind = TxSendContext::kOneContext;
    return BuildTunnelFields(context, layout, FALSE);
}

NDIS_STATUS TransmitQel::BuildSegmentation(TxSendContext* context, ULONG headerEnd, ULONG mss)
{
    const ULONG dataLength = NET_BUFFER_DATA_LENGTH(context->netBuffer);
    if (mss == 0 || mss > C::kSegmentSizeMax || headerEnd >= dataLength ||
        dataLength - headerEnd > C::kSegmentationLengthMax) {
        return NDIS_STATUS_FAILURE;
    }
    context->contextKind = TxSendContext::kOneContext;
    context->contextDescriptor.command |=
        C::kSegmentOffload | C::SegmentationLength(dataLength - headerEnd) | C::SegmentSize(mss);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS TransmitQel::BuildLsoContext(TxSendContext* context, const TxOffloadRequest& request)
{
    TxHeaderLayout layout;
    if (!GetHeaderLayout(request, &layout, GetMacHeaderSize(FALSE), GetMacHeaderSize(TRUE))) {
        return NDIS_STATUS_FAILURE;
    }
    const ULONG tcpOffset = GetLsoHeaderOffset(request);
    const ULONG inner = layout.tunnelOffset + layout.macLength;
    ULONG tcpLength = 0;
    if (tcpOffset <= inner || !GetTcpHeaderLength(context->netBuffer, request, tcpOffset, &tcpLength)) {
        return NDIS_STATUS_FAILURE;
    }
    const BOOLEAN v6 = layout.ipv6 && (request.lso & TxOffloadRequest::kLsoV2) != 0 ? TRUE : FALSE;
    context->templateDescriptor |= D::IpType(v6 ? D::kIpTypeIpv6 : D::kIpTypeIpv4Checksum);
    NDIS_STATUS status = SetOffsets(context, layout.macLength, tcpOffset - inner, D::kL4TypeTcp, tcpLength);
    if (status == NDIS_STATUS_SUCCESS) {
        status = BuildSegmentation(context, tcpOffset + tcpLength, TxOffloadRequest::Mss(request.lso));
    }
    if (status == NDIS_STATUS_SUCCESS && layout.encapsulated) {
        status = BuildTunnelFields(context, layout, TRUE);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        ++context->txQ->m_counters.lsoPackets;
    }
    return status;
}

NDIS_STATUS TransmitQel::BuildUsoContext(TxSendContext* context, const TxOffloadRequest& request)
{
    TxHeaderLayout layout;
    if (!GetHeaderLayout(request, &layout, GetMacHeaderSize(FALSE), GetMacHeaderSize(TRUE))) {
        return NDIS_STATUS_FAILURE;
    }
    const ULONG udpOffset = TxOffloadRequest::HeaderOffset(request.uso);
    const ULONG inner = layout.tunnelOffset + layout.macLength;
    if (udpOffset <= inner) {
        return NDIS_STATUS_FAILURE;
    }
    const BOOLEAN v6 = (request.uso & TxOffloadRequest::kIpVersion6) != 0 ? TRUE : FALSE;
    context->templateDescriptor |= D::IpType(v6 ? D::kIpTypeIpv6 : D::kIpTypeIpv4Checksum);
    NDIS_STATUS status = SetOffsets(context, layout.macLength, udpOffset - inner, D::kL4TypeUdp, kUdpHeader);
    if (status == NDIS_STATUS_SUCCESS) {
        status = BuildSegmentation(context, udpOffset + kUdpHeader, TxOffloadRequest::Mss(request.uso));
    }
    if (status == NDIS_STATUS_SUCCESS) {
        ++context->txQ->m_counters.usoPackets;
    }
    return status;
}

// ---------------------------------------------------------------- coalescing

BOOLEAN TransmitQel::CheckCoalescing(PNET_BUFFER netBuffer, struct _SCATTER_GATHER_LIST* sgList)
{
    PNET_BUFFER_LIST list = TransmitPacket::ListOf(netBuffer);
    if (!QEL_CHECK(list != NULL && sgList != NULL)) {
        return FALSE;
    }
    const TxOffloadRequest request = ReadOffloadRequest(list);
    const ULONG lsoMss = TxOffloadRequest::Mss(request.lso);
    const ULONG usoMss = TxOffloadRequest::Mss(request.uso);
    const ULONG elements = sgList->NumberOfElements;
    if (lsoMss == 0 && usoMss == 0) {
        return elements > kMaxDataDescriptors ? TRUE : FALSE;
    }
    QEL_CHECK(lsoMss == 0 || usoMss == 0);
    ULONG header = 0;
    ULONG mss = 0;
    if (usoMss != 0) {
        header = TxOffloadRequest::HeaderOffset(request.uso) + kUdpHeader;
        mss = usoMss;
    } else {
        const ULONG tcpOffset = GetLsoHeaderOffset(request);
        ULONG tcpLength = 0;
        if (!GetTcpHeaderLength(netBuffer, request, tcpOffset, &tcpLength)) {
            // Send refuses the packet; copying it would not help.
            return FALSE;
        }
        header = tcpOffset + tcpLength;
        mss = lsoMss;
    }
    if (elements < kMaxDataDescriptors) {
        return FALSE;
    }
    const ULONG firstOffset = NET_BUFFER_CURRENT_MDL_OFFSET(netBuffer);
    // The header: within the first three elements.
    ULONG remaining = header;
    ULONG headerElements = 0;
    ULONG count = 0;
    ULONG window = 0;
    BOOLEAN atBoundary = FALSE;
    for (ULONG i = 0; i < elements && i < kMaxHeaderElements; ++i) {
        const ULONG length =
            sgList->Elements[i].Length - (i == 0 && sgList->Elements[0].Length > firstOffset ? firstOffset : 0);
        if (length < remaining) {
            remaining -= length;
            continue;
        }
        headerElements = i + 1;
        ULONG after = length - remaining;
        atBoundary = after == 0 ? TRUE : FALSE;
        if (after >= mss) {
            after %= mss;
            count = after != 0 ? 1 : 0;
        }
        window = after;
        break;
    }
    if (headerElements == 0) {
        return TRUE;
    }
    const ULONG limit = (atBoundary ? kMaxDataDescriptors : kMaxDataDescriptors - 1) - headerElements;
    for (ULONG i = headerElements; i < elements; ++i) {
        const ULONG length = sgList->Elements[i].Length;
        // An element longer than a descriptor takes one per 16383 bytes.
        count += length > D::kMaxBufferSize ? PiecesOf(length) : 1;
        window += length;
        if (count > limit) {
            return TRUE;
        }
        if (window >= mss) {
            window %= mss;
            count = window != 0 ? 1 : 0;
        }
    }
    return FALSE;
}

// ---------------------------------------------------------------- descriptors

NDIS_STATUS TransmitQel::WriteDescriptors(TxSendContext* sendContext)
{
    TxSendContext& c = *sendContext;
    TxQ* txQ = c.txQ;
    const ULONG elements = c.sgList->NumberOfElements;
    const ULONG firstOffset = c.coalesced ? 0 : NET_BUFFER_CURRENT_MDL_OFFSET(c.netBuffer);
    ULONG needed = 0;
    for (ULONG i = 0; i < elements; ++i) {
        const ULONG length = ElementLength(c, i, firstOffset);
        if (length > D::kMaxBufferSize) {
            ++m_oversizedFragmentCount;
        }
        needed += PiecesOf(length);
    }
    BOOLEAN refused = needed == 0 ? TRUE : FALSE;
    if (c.contextKind == TxSendContext::kOneContext) {
        ++needed;
    } else if (c.contextKind != TxSendContext::kNoContext) {
        // A kind that reserves slots without writing them would leave the
        // device descriptors it cannot read.
        QEL_CHECK(c.contextKind == TxSendContext::kNoContext || c.contextKind == TxSendContext::kOneContext);
        refused = TRUE;
    }
    const ULONG count = txQ->m_descriptorCount;
    // A packet that cannot fit even an empty ring with the free slots kept.
    if (refused || !QEL_CHECK(needed < count) || needed + kFreeDescriptorsKept > count) {
        if (c.coalesced) {
            UnlockTxQueue(txQ);
        }
        return NDIS_STATUS_FAILURE;
    }
    if (!c.coalesced) {
        LockTxQueue(txQ);
    }
    const ULONG tail = static_cast<ULONG>(txQ->m_descriptorTail);
    const ULONG head = static_cast<ULONG>(txQ->m_descriptorHeadVirtual);
    QEL_CHECK(static_cast<LONG>(tail - head) < static_cast<LONG>(count));
    const ULONG inUse = (tail - head) & (count - 1);
    if (count - inUse < needed + kFreeDescriptorsKept) {
        UnlockTxQueue(txQ);
        return NDIS_STATUS_RESOURCES;
    }
    const ULONG first = tail & (count - 1);
    const ULONG last = (first + needed - 1) & (count - 1);
    TransmitDataDescriptor* ring = txQ->m_descriptorRing;
    SwPacket* firstSlot = &txQ->m_swPackets[first];
    SwPacket* lastSlot = &txQ->m_swPackets[last];
    firstSlot->m_lastDescriptorIndex = last;
    firstSlot->m_descriptorCount = needed;
    QEL_CHECK(lastSlot->NetBuffer == NULL);
    lastSlot->NetBufferList = c.netBufferList;
    lastSlot->NetBuffer = c.netBuffer;
    lastSlot->m_descriptorCount = needed;
    lastSlot->m_firstDescriptor = &ring[first];
    lastSlot->m_lastDescriptor = &ring[last];
    lastSlot->m_timestampIndex = kSwPacketNoTimestamp;
    if ((NET_BUFFER_LIST_FLAGS(c.netBufferList) & kNblTimestampFlag) != 0 &&
        (c.contextDescriptor.command & kContextCommandBits) == C::kTimestampRequest) {
        lastSlot->m_timestampIndex =
            static_cast<UCHAR>((c.contextDescriptor.command >> C::kTimestampIndexShift) & C::kTimestampIndexMax);
    }
    SWP_SET_FLAG(lastSlot, SWP_USED);

    ULONG at = first;
    if (c.contextKind == TxSendContext::kOneContext) {
        ring[at].bufferAddress = c.contextDescriptor.tunnelParams;
        ring[at].command = c.contextDescriptor.command;
        at = (at + 1) & (count - 1);
    }
    TransmitDataDescriptor* written = NULL;
    for (ULONG i = 0; i < elements; ++i) {
        ULONG64 address = static_cast<ULONG64>(c.sgList->Elements[i].Address.QuadPart) + (i == 0 ? firstOffset : 0);
        ULONG remaining = ElementLength(c, i, firstOffset);
        while (remaining != 0) {
            const ULONG piece = remaining < D::kMaxBufferSize ? remaining : D::kMaxBufferSize;
            written = &ring[at];
            written->bufferAddress = address;
            written->command = c.templateDescriptor | D::BufferSize(piece);
            address += piece;
            remaining -= piece;
            at = (at + 1) & (count - 1);
        }
    }
    CountTxFrame(txQ, c.netBuffer);
    QEL_CHECK(written == &ring[last]);
    ULONG64 end = D::kEndOfPacket;
    const ULONG interval = txQ->m_rsInterval != 0 ? txQ->m_rsInterval : 1;
    // A report every "RsInterval" packets, on the last packet of a run (else
    // a lone packet would wait for traffic that may never come), and before
    // half the ring is unreported (else a full ring could hold no report and
    // its parked packets would wait for ever).
    const ULONG unreported = static_cast<ULONG>(static_cast<LONG>(tail + needed) - txQ->m_reportedTail);
    if ((txQ->m_counters.sentPackets + 1) % interval == 0 || TransmitPacket::IsEndOfRun(c.netBuffer) ||
        unreported >= count / 2) {
        end |= D::kReportStatus;
        SWP_SET_FLAG(lastSlot, SWP_REPORTS);
        txQ->m_reportedTail = static_cast<LONG>(tail + needed);
    }
    written->command |= end;

    txQ->m_descriptorTail = static_cast<LONG>(tail + needed);
    txQ->m_lastTailWritten = (tail + needed) & (count - 1);
    qel_reg_write32(&m_adapter->m_hw, kTailRegister + 4 * txQ->m_hwQueueIndex, txQ->m_lastTailWritten);
    ++txQ->m_counters.sentPackets;
    UnlockTxQueue(txQ);
    return STATUS_PENDING;
}
