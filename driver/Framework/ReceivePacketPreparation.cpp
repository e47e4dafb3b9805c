// Descriptor completion and packet preparation of the receive component:
// one completed descriptor per call, chains followed, errored frames
// dropped, the frame's net buffer built and its per-packet information
// filled for the indication. Runs on the DPC with the vector's vLock and
// the queue's in-process flag held; allocates nothing.
#include "Receive.h"

#include "AdapterContext.h"
#include "DriverGlobals.h"
#include "Interrupt/InterruptCtrl.h"
#include "Interrupt/InterruptQueueMap.h"
#include "MonitorMode.h"
#include "ReceiveConfiguration.h"
#include "ReceiveData.h"
#include "ReceiveFilter.h"
#include "ReceiveSideCoalescing.h"
#include "ReceiveSideScaling.h"
#include "ReceiveSideScalingConfiguration.h"
#include "SwitchMgmt.h"
#include "Timestamp.h"
#include "VirtualStationInterfaceData.h"
#include "VmqConfiguration.h"

namespace {

// The NBL flags the preparation leaves to NDIS (the low byte is the
// miniport's and NDIS's own).
constexpr ULONG kNblFlagsKept = 0xFF;
// The top four bits of the NBL's Flags word are cleared for the indication.
constexpr ULONG kNblIndicationFlagsMask = 0x0FFFFFFF;

}  // namespace

PNET_BUFFER_LIST Receive::GetNextPacket(ReceiveData* queue, BOOLEAN* ringDry)
{
    RxPacket* packet = NULL;
    *ringDry = ProcessDescriptor(queue, &packet);
    if (packet == NULL) {
        return NULL;
    }
    PrepareIndication(queue, packet);
    PNET_BUFFER_LIST nbl = packet->NetBufferList;
    NET_BUFFER_LIST_NEXT_NBL(nbl) = NULL;
    NET_BUFFER_LIST_FLAGS(nbl) &= kNblIndicationFlagsMask;
    nbl->SourceHandle = m_adapter->m_miniportAdapterHandle;
    return nbl;
}

BOOLEAN Receive::ProcessDescriptor(ReceiveData* queue, RxPacket** packetOut)
{
    *packetOut = NULL;
    ReceiveDescriptors& descriptors = queue->m_descriptors;
    if (descriptors.GetHardwareDescriptorCount() == 0) {
        return TRUE;
    }
    const ULONG clean = descriptors.GetCleanIndex();
    RxPacket* packet = queue->m_packets.Get(clean);
    if (packet == NULL) {
        QEL_CHECK(FALSE);
        return TRUE;
    }
    if (packet->NetBufferList == NULL) {
        // A packet built without its list cannot be indicated: its
        // descriptors stay in the ring.
        m_adapter->TraceStandIn("ReceiveNetBufferList::AllocateNbl");
        return TRUE;
    }
    RxBuffer* buffer = packet->Buffer;
    PUCHAR descriptor = descriptors.GetRing() + static_cast<SIZE_T>(clean) * m_descriptorSize;
    ULONG length = ParseRxDescriptor(queue, &buffer->ParseFlags, descriptor, packet);
    if ((buffer->ParseFlags & RxParseFlags::DescriptorDone) == 0) {
        return TRUE;
    }
    buffer->Descriptor = descriptor;
    packet->Length = length;
    if (queue->m_queueVectorActive.Defined()) {
        InterruptQueueMap* map = m_adapter->InterruptCtrl.GetQueueMap(queue->m_queueVectorActive.Value());
        if (map != NULL) {
            map->AddAimBytes(AimDirectionReceive, length);
            map->AddAimPackets(AimDirectionReceive, 1);
        }
    }
    QEL_CHECK(packet->Owner == RxPacketOwner::Hardware);
    // The data MDL counts the bytes of the data buffer; a split header went
    // to the header buffer and counts in the length once. Only a frame's
    // first descriptor carries its header.
    // A header length the device reports without splitting (or on a later
    // descriptor) wrote nothing: it does not count.
    ULONG headerBytes = 0;
    GetHeaderLength(buffer, &headerBytes);
    headerBytes = headerBytes < length ? headerBytes : length;
    if ((buffer->ParseFlags & RxParseFlags::HeaderSplit) == 0 || packet->FirstRxPacket != packet) {
        length -= headerBytes;
        headerBytes = 0;
        packet->Length = length;
    }
    NdisAdjustMdlLength(buffer->NdisMdl.Mdl, length - headerBytes);
    NET_BUFFER_DATA_LENGTH(NET_BUFFER_LIST_FIRST_NB(packet->NetBufferList)) = length;

    if (LinkChainedDescriptor(queue, packet, buffer)) {
        // The frame goes on in the next descriptor.
        descriptors.AdvanceClean();
        return FALSE;
    }
    RxPacket* first = MergeChainDescriptor(packet);
    RxBuffer* firstBuffer = first->Buffer;
    if (ShouldDropPacket(firstBuffer)) {
        // The descriptor is consumed before its buffers go back to the ring.
        descriptors.AdvanceClean();
        DropPacket(first, firstBuffer, queue);
        return FALSE;
    }
    SetIndicationStatus(queue, first);
    descriptors.AdvanceClean();
    PNET_BUFFER_LIST nbl = first->NetBufferList;
    NET_BUFFER_LIST_NBL_FLAGS(nbl) &= kNblFlagsKept;
    const BOOLEAN split = (firstBuffer->ParseFlags & RxParseFlags::HeaderSplit) != 0 ? TRUE : FALSE;
    if (split && !CanDeliverSplit(queue, first)) {
        // No header buffer to point at, or no room to copy the header back
        // in front of the data: the frame is dropped and counted.
        DropPacket(first, firstBuffer, queue);
        return FALSE;
    }
    const BOOLEAN taken = split ? BuildSplitPacket(queue, first, firstBuffer, NET_BUFFER_LIST_FIRST_NB(nbl))
                                : BuildPacket(queue, first, firstBuffer, NET_BUFFER_LIST_FIRST_NB(nbl));
    if (taken) {
        queue->CountReceivedPacket(first);
        return FALSE;
    }
    *packetOut = first;
    return FALSE;
}

RxPacket* Receive::MergeChainDescriptor(RxPacket* lastPacket)
{
    CopyDescriptorToFirstPacket(lastPacket);
    RxPacket* first = lastPacket->FirstRxPacket;
    RxBuffer* firstBuffer = first->Buffer;
    RxBuffer* lastBuffer = lastPacket->Buffer;
    lastBuffer->ParseFlags |= firstBuffer->ParseFlags & (RxParseFlags::HeaderSplit | RxParseFlags::ReceiveError);
    firstBuffer->ParseFlags = lastBuffer->ParseFlags;
    return first;
}

BOOLEAN Receive::ShouldDropPacket(const RxBuffer* buffer)
{
    if ((buffer->ParseFlags & RxParseFlags::ReceiveError) == 0) {
        return FALSE;
    }
    const BOOLEAN promiscuous =
        m_adapter->ReceiveFilter != NULL &&
                (m_adapter->ReceiveFilter->GetCurrentPacketFilter() & NDIS_PACKET_TYPE_PROMISCUOUS) != 0
            ? TRUE
            : FALSE;
    const BOOLEAN monitoring = m_adapter->MonitorMode != NULL && m_adapter->MonitorMode->IsEnabled() ? TRUE : FALSE;
    return promiscuous && monitoring ? FALSE : TRUE;
}

void Receive::DropPacket(RxPacket* packet, RxBuffer* buffer, ReceiveData* queue)
{
    ++queue->m_statistics.droppedPackets;
    // The frame's packets go straight back to the queue that took them, as
    // a returned list does.
    packet->Owner = RxPacketOwner::Ndis;
    RxPacket* first = ReturnOneNetBufferList(packet->NetBufferList);
    if (first == NULL) {
        return;
    }
    GenericQueue<RxPacket> run(m_adapter);
    first->Link = NULL;
    run.PushBack(first);
    ReturnRunToQueue(&run, queue, TRUE);
}

void Receive::SetIndicationStatus(ReceiveData* queue, RxPacket* packet)
{
    const ReceiveConfiguration* configuration = m_adapter->ReceiveConfiguration;
    const BOOLEAN serialised =
        configuration != NULL && configuration->IsRxPathSerializationForced() ? TRUE : FALSE;
    const BOOLEAN short_ = queue->m_descriptors.GetHardwareDescriptorCount() <
                                   queue->m_packetConfig.GetMinHardwareOwnedCount()
                               ? TRUE
                               : FALSE;
    NET_BUFFER_LIST_STATUS(packet->NetBufferList) =
        short_ || serialised ? NDIS_STATUS_RESOURCES : NDIS_STATUS_SUCCESS;
}

ULONG Receive::GetNblFlags(ULONG parseFlags)
{
    ULONG flags = 0;
    if ((parseFlags & RxParseFlags::Ipv4) != 0) {
        flags |= NDIS_NBL_FLAGS_IS_IPV4;
    }
    if ((parseFlags & RxParseFlags::Ipv6) != 0) {
        flags |= NDIS_NBL_FLAGS_IS_IPV6;
    }
    if ((parseFlags & RxParseFlags::Tcp) != 0) {
        flags |= NDIS_NBL_FLAGS_IS_TCP | NDIS_NBL_FLAGS_SPLIT_AT_UPPER_LAYER_PROTOCOL_PAYLOAD;
    }
    if ((parseFlags & RxParseFlags::Udp) != 0) {
        flags |= NDIS_NBL_FLAGS_IS_UDP | NDIS_NBL_FLAGS_SPLIT_AT_UPPER_LAYER_PROTOCOL_PAYLOAD;
    }
    if ((parseFlags & (RxParseFlags::Ipv4 | RxParseFlags::Ipv6)) != 0 &&
        (parseFlags & (RxParseFlags::Tcp | RxParseFlags::Udp)) == 0) {
        flags |= NDIS_NBL_FLAGS_SPLIT_AT_UPPER_LAYER_PROTOCOL_HEADER;
    }
    return flags;
}

BOOLEAN Receive::BuildPacket(ReceiveData* queue, RxPacket* packet, RxBuffer* buffer, PNET_BUFFER netBuffer)
{
    PMDL mdl = buffer->NdisMdl.Mdl;
    mdl->ByteOffset = buffer->NdisMdl.MdlByteOffset;
    QEL_CHECK(mdl->StartVa == buffer->NdisMdl.MdlStartVa);
    mdl->MappedSystemVa = static_cast<PUCHAR>(mdl->StartVa) + mdl->ByteOffset;
    if (IsRscCandidate(queue, packet, FALSE, 0) && m_adapter->Rsc->ProcessRxPacket(queue, packet)) {
        // It belongs to a coalesced list now.
        packet->Owner = RxPacketOwner::Ndis;
        return TRUE;
    }
    NET_BUFFER_CURRENT_MDL(netBuffer) = mdl;
    NET_BUFFER_FIRST_MDL(netBuffer) = mdl;
    NET_BUFFER_LIST_NBL_FLAGS(packet->NetBufferList) |= GetNblFlags(buffer->ParseFlags);
    NET_BUFFER_LIST_NBL_FLAGS(packet->NetBufferList) &=
        ~static_cast<ULONG>(NDIS_NBL_FLAGS_HD_SPLIT | NDIS_NBL_FLAGS_SPLIT_AT_UPPER_LAYER_PROTOCOL_HEADER |
                            NDIS_NBL_FLAGS_SPLIT_AT_UPPER_LAYER_PROTOCOL_PAYLOAD);
    netBuffer->DataPhysicalAddress.QuadPart = static_cast<LONGLONG>(buffer->DataMemory.PhysicalAddress);
    return FALSE;
}

ULONG Receive::SplitHeaderBytes(const RxPacket* packet)
{
    const ULONG data = MmGetMdlByteCount(packet->Buffer->NdisMdl.Mdl);
    return packet->Length > data ? packet->Length - data : 0;
}

BOOLEAN Receive::DeliversSplit(const ReceiveData* queue) const
{
    const ReceiveHeaderBuffers& headers = queue->m_headerBuffers;
    const BOOLEAN legacy =
        m_adapter->VmqConfiguration != NULL && m_adapter->VmqConfiguration->IsVmqActiveLegacy() ? TRUE : FALSE;
    return headers.IsActive() || (legacy && headers.IsEnabled()) ? TRUE : FALSE;
}

BOOLEAN Receive::CanDeliverSplit(ReceiveData* queue, RxPacket* packet)
{
    const RxBuffer* buffer = packet->Buffer;
    const ULONG header = SplitHeaderBytes(packet);
    if (queue->m_headerBuffers.GetMdl(buffer->HeaderBufferIndex) == NULL) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "receive queue %u: a split frame without a header buffer, dropped", queue->m_queueIndex);
        return FALSE;
    }
    if (DeliversSplit(queue)) {
        return TRUE;
    }
    // The header goes back in front of the data only into the room carved
    // for this buffer, and only where the MDL can move back over it.
    const ULONG room = static_cast<ULONG>(static_cast<const UCHAR*>(buffer->DataMemory.VirtualAddress) -
                                          static_cast<const UCHAR*>(buffer->RawMemory.VirtualAddress));
    if (header > room || header > buffer->NdisMdl.MdlByteOffset) {  // "RxBuffer->NdisMdl.MdlByteOffset >= headerSize"
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "receive queue %u: a %u-byte header has %u bytes of room in front of its data, dropped",
                           queue->m_queueIndex, header, room);
        return FALSE;
    }
    return TRUE;
}

BOOLEAN Receive::IsRscCandidate(ReceiveData* queue, RxPacket* packet, BOOLEAN split, ULONG headerLength)
{
    const ReceiveSideCoalescing* rsc = m_adapter->Rsc;
    const ULONG flags = packet->Buffer->ParseFlags;
    if (rsc == NULL || (flags & RxParseFlags::Tcp) == 0 || !rsc->IsRscEnabled() ||
        rsc->GetMode() != ReceiveSideCoalescing::kModeSoftware) {
        return FALSE;
    }
    BOOLEAN ipv6;
    if ((flags & RxParseFlags::Ipv4) != 0 && rsc->IsIpv4Enabled()) {
        ipv6 = FALSE;
    } else if ((flags & RxParseFlags::Ipv6) != 0 && rsc->IsIpv6Enabled()) {
        ipv6 = TRUE;
    } else {
        return FALSE;
    }
    const ULONG expected = ipv6 ? ReceiveSideCoalescing::kIpv6HeaderLength : ReceiveSideCoalescing::kIpv4HeaderLength;
    if (split && headerLength != expected) {
        return FALSE;
    }
    // The frame's own bytes decide the rest: an untagged option-less
    // segment whose IP length is the frame's.
    const RxBuffer* buffer = packet->Buffer;
    PMDL data = buffer->NdisMdl.Mdl;
    const UCHAR* frame = split ? queue->m_headerBuffers.GetVirtualAddress(buffer->HeaderBufferIndex)
                               : static_cast<const UCHAR*>(MmGetMdlVirtualAddress(data));
    const ULONG available = split ? headerLength : MmGetMdlByteCount(data);
    const ULONG frameLength = NET_BUFFER_DATA_LENGTH(NET_BUFFER_LIST_FIRST_NB(packet->NetBufferList));
    return ReceiveSideCoalescing::IsCandidateFrame(frame, available, frameLength, ipv6);
}

BOOLEAN Receive::BuildSplitPacket(ReceiveData* queue, RxPacket* packet, RxBuffer* buffer, PNET_BUFFER netBuffer)
{
    // The net buffer already counts the frame, its header once; the data
    // MDL counts the data buffer's bytes.
    const ULONG header = SplitHeaderBytes(packet);
    PMDL data = buffer->NdisMdl.Mdl;
    if (DeliversSplit(queue)) {
        if (IsRscCandidate(queue, packet, TRUE, header) && m_adapter->Rsc->ProcessRxPacket(queue, packet)) {
            packet->Owner = RxPacketOwner::Ndis;
            return TRUE;
        }
        ResetDataMdl(packet);
        PMDL headerMdl = queue->m_headerBuffers.GetMdl(buffer->HeaderBufferIndex);
        NdisAdjustMdlLength(headerMdl, header);
        headerMdl->Next = data;
        NET_BUFFER_CURRENT_MDL(netBuffer) = headerMdl;
        NET_BUFFER_FIRST_MDL(netBuffer) = headerMdl;
        NET_BUFFER_LIST_NBL_FLAGS(packet->NetBufferList) |= NDIS_NBL_FLAGS_HD_SPLIT | GetNblFlags(buffer->ParseFlags);
        netBuffer->DataPhysicalAddress.QuadPart = static_cast<LONGLONG>(buffer->DataMemory.PhysicalAddress);
        return FALSE;
    }
    // Copy-back: the header in front of the data, in the room
    // CanDeliverSplit found.
    ResetDataMdl(packet);
    data->ByteOffset -= header;
    data->MappedSystemVa = static_cast<PUCHAR>(data->StartVa) + data->ByteOffset;
    const PUCHAR source = queue->m_headerBuffers.GetVirtualAddress(buffer->HeaderBufferIndex);
    if (QEL_CHECK(source != NULL)) {  // "FALSE"
        RtlCopyMemory(data->MappedSystemVa, source, header);
    }
    NdisAdjustMdlLength(data, MmGetMdlByteCount(data) + header);
    NET_BUFFER_CURRENT_MDL(netBuffer) = data;
    NET_BUFFER_FIRST_MDL(netBuffer) = data;
    netBuffer->DataPhysicalAddress.QuadPart = 0;
    return FALSE;
}

void Receive::SetVlanInfo(ReceiveData* queue, RxPacket* packet)
{
    PNET_BUFFER_LIST nbl = packet->NetBufferList;
    NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo) = NULL;
    ULONG priority = 0;
    ULONG vlanId = 0;
    if (GetVlanTag(packet->Buffer, &priority, &vlanId)) {
        ++queue->m_statistics.vlanTaggedPackets;
        NDIS_NET_BUFFER_LIST_8021Q_INFO info;
        info.Value = NULL;
        info.TagHeader.UserPriority = priority & 0x7;
        info.TagHeader.VlanId = vlanId & 0xFFF;
        NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo) = info.Value;
    }
}

void Receive::PrepareIndication(ReceiveData* queue, RxPacket* packet)
{
    if (!QEL_CHECK(packet != NULL)) {
        return;
    }
    SetVlanInfo(queue, packet);
    if (m_adapter->Timestamp != NULL) {
        m_adapter->Timestamp->OnReceivePacket(packet);
    }
    if (m_adapter->RssConfiguration != NULL && m_adapter->RssConfiguration->IsRssEnabled() &&
        m_adapter->Rss != NULL) {
        m_adapter->Rss->FillReceiveHash(packet->Buffer, packet->NetBufferList);
    }
    PNET_BUFFER_LIST nbl = packet->NetBufferList;
    const VirtualStationInterfaceData* vsi = queue->m_owningVsi;
    if (DriverNdisVersion() >= kNdisVersion630 && m_adapter->SwitchMgmt != NULL &&
        m_adapter->SwitchMgmt->IsNicSwitchCreated()) {
        NDIS_NET_BUFFER_LIST_FILTERING_INFO info;
        info.Value = NET_BUFFER_LIST_INFO(nbl, NetBufferListFilteringInfo);
        info.FilteringInfo.VPortId = vsi != NULL ? vsi->GetVPortId() : 0;
        NET_BUFFER_LIST_INFO(nbl, NetBufferListFilteringInfo) = info.Value;
    } else if (m_adapter->VmqConfiguration != NULL && m_adapter->VmqConfiguration->IsVmqEnabled()) {
        NDIS_NET_BUFFER_LIST_FILTERING_INFO info;
        info.Value = NULL;
        info.FilteringInfo.VlanId = 0;
        info.FilteringInfo.QueueId =
            queue->m_queueIndex == 0 || vsi == NULL ? 0 : static_cast<USHORT>(vsi->GetQueueId());
        NET_BUFFER_LIST_INFO(nbl, NetBufferListFilteringInfo) = info.Value;
    }
    queue->CountReceivedPacket(packet);
    packet->Owner = RxPacketOwner::Ndis;
}
