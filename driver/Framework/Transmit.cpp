// The send path: the send handler's checks, the scatter-gather request per
// net buffer, the callback that picks a transmit queue and hands the net
// buffer to the product's descriptor writer or parks it, and the completion
// of net buffers and lists to NDIS.
#include "Transmit.h"

#include <ndis/ndis_adapter.h>

#include "AdapterConfiguration.h"
#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "DataCenterBridging.h"
#include "DeviceResourceContext.h"
#include "DriverGlobals.h"
#include "EtwProvider.h"
#include "Interrupt/InterruptCtrl.h"
#include "OffloadConfiguration.h"
#include "OsalMemory.h"
#include "Products/ProductCapabilitiesQel.h"
#include "QueuePairMgmt.h"
#include "ReceiveSideScaling.h"
#include "ReceiveSideScalingConfiguration.h"
#include "Trace.h"
#include "TransmitConfiguration.h"
#include "TransmitPacket.h"
#include "TxQ.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "VmqConfiguration.h"
#include "VsiTrafficClassMap.h"

namespace {

// The request words of a list, as the NDIS records read them.
NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO ChecksumInfo(PNET_BUFFER_LIST nbl)
{
    NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO info;
    info.Value = NET_BUFFER_LIST_INFO(nbl, TcpIpChecksumNetBufferListInfo);
    return info;
}

NDIS_TCP_LARGE_SEND_OFFLOAD_NET_BUFFER_LIST_INFO LsoInfo(PNET_BUFFER_LIST nbl)
{
    NDIS_TCP_LARGE_SEND_OFFLOAD_NET_BUFFER_LIST_INFO info;
    info.Value = NET_BUFFER_LIST_INFO(nbl, TcpLargeSendNetBufferListInfo);
    return info;
}

// The UDP segmentation word is read only from NDIS 6.83.
NDIS_UDP_SEGMENTATION_OFFLOAD_NET_BUFFER_LIST_INFO UsoInfo(PNET_BUFFER_LIST nbl)
{
    NDIS_UDP_SEGMENTATION_OFFLOAD_NET_BUFFER_LIST_INFO info;
    info.Value = DriverNdisVersion() >= kNdisVersion683 ? NET_BUFFER_LIST_INFO(nbl, UdpSegmentationOffloadInfo) : NULL;
    return info;
}

// The supplemental word is read only from NDIS 6.30.
NDIS_TCP_SEND_OFFLOADS_SUPPLEMENTAL_NET_BUFFER_LIST_INFO SupplementalInfo(PNET_BUFFER_LIST nbl)
{
    NDIS_TCP_SEND_OFFLOADS_SUPPLEMENTAL_NET_BUFFER_LIST_INFO info;
    info.Value = DriverNdisVersion() >= kNdisVersion630
                     ? NET_BUFFER_LIST_INFO(nbl, TcpSendOffloadsSupplementalNetBufferListInfo)
                     : NULL;
    return info;
}

// Keeps the low 32 bits of a pointer-sized list word; ComputeQueueHash reads the hash value
// through it.
ULONG InfoWord(PVOID value) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(value)); }

// A TCP header without options. IsOffloadBeyondNetBuffer adds it to the header offset to find how
// many bytes a request needs at least.
constexpr ULONG kTcpMinHeaderBytes = 20;
constexpr ULONG kUdpHeaderBytes = 8;
// The outer IPv4 header checksum: bytes 10-11 of the header.
constexpr ULONG kIpv4ChecksumOffset = 10;
constexpr ULONG kTrafficClasses = 8;

}  // namespace

Transmit::Transmit(AdapterContext* adapter) : m_adapter(adapter), m_oversizedFragmentCount(0), m_transmitLock() {}

// ================================================================ the send handler

void Transmit::SendChain(PNET_BUFFER_LIST netBufferLists, NDIS_PORT_NUMBER portNumber, ULONG sendFlags)
{
    if (netBufferLists == NULL) {
        return;
    }
    const BOOLEAN atDispatch = (sendFlags & NDIS_SEND_FLAGS_DISPATCH_LEVEL) != 0 ? TRUE : FALSE;
    // The whole chain is judged before anything in it is changed. One list that cannot be sent
    // refuses all of them, and the chain goes back to NDIS in one call with its links intact.
    const NDIS_STATUS refused = ValidateSendList(netBufferLists);
    if (refused != NDIS_STATUS_SUCCESS) {
        CompleteNetBufferLists(netBufferLists, atDispatch, refused);
        return;
    }
    if (EtwProviderEventEnabled(kEtwEventTransmitPacketTransmit)) {
        const BOOLEAN etw = m_adapter->AdapterConfiguration != NULL && m_adapter->AdapterConfiguration->IsEtwEnabled();
        const ULONG64 instance =
            m_adapter->m_deviceResourceContext != NULL ? m_adapter->m_deviceResourceContext->GetDeviceOrdinal() : 0;
        EtwWriteAdapterEvent(kEtwEventTransmitPacketTransmit, EtwAdapterIndex(etw, instance));
    }
    // This first loop only prepares the lists and needs the links between them. It has to end
    // before the first net buffer is mapped, because mapping can complete a list and hand it back
    // to NDIS.
    ULONG queue = SelectTxQueue(NET_BUFFER_LIST_FIRST_NB(netBufferLists), netBufferLists);
    for (PNET_BUFFER_LIST nbl = netBufferLists; nbl != NULL; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
        LONG count = 0;
        PNET_BUFFER last = NULL;
        for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl); nb != NULL; nb = NET_BUFFER_NEXT_NB(nb)) {
            // Marks left in the net buffer from an earlier send are cleared; the mark is set again
            // below only where a run ends.
            TransmitPacket::SetEndOfRun(nb, FALSE);
            last = nb;
            ++count;
        }
        QEL_CHECK(count != 0);  // "netBufferCount"
        // The last net buffer of each run of lists for one queue asks for a
        // report: the call may be the last traffic that queue sees.
        PNET_BUFFER_LIST following = NET_BUFFER_LIST_NEXT_NBL(nbl);
        // Lists A and B for queue 1 followed by C for queue 2 mark the last net buffer of B and
        // that of C. SendMapped chooses the queue again for the actual send; the choice here only
        // places the marks.
        const ULONG followingQueue =
            following != NULL ? SelectTxQueue(NET_BUFFER_LIST_FIRST_NB(following), following) : queue;
        if (last != NULL && (following == NULL || followingQueue != queue)) {
            TransmitPacket::SetEndOfRun(last, TRUE);
        }
        queue = followingQueue;
        NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[TransmitPacket::kListAdapterSlot] = m_adapter;
        // The count is the list's reference count: each net buffer gives back one reference in
        // FinishNetBuffer, and the last one completes the list. It must be complete before the
        // first net buffer is mapped.
        TransmitPacket::SetCount(nbl, count);
        // Success is also the "no failure yet" value that RecordNetBufferStatus compares against,
        // so it must be in place before a net buffer can finish.
        NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_SUCCESS;
    }

    KIRQL oldIrql = DISPATCH_LEVEL;
    // The scatter-gather request is made at DISPATCH_LEVEL, and the queue lock taken further down
    // the path uses the AtDpcLevel form, which does not raise the level itself.
    if (!atDispatch) {
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    }
    PNET_BUFFER_LIST next = NULL;
    for (PNET_BUFFER_LIST nbl = netBufferLists; nbl != NULL; nbl = next) {
        // A list may be completed while its last net buffer is mapped: read
        // the links first.
        next = NET_BUFFER_LIST_NEXT_NBL(nbl);
        // Lists complete one by one from here on, so each is cut out of the chain before its own
        // net buffers are mapped.
        NET_BUFFER_LIST_NEXT_NBL(nbl) = NULL;
        PNET_BUFFER nextBuffer = NULL;
        for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl); nb != NULL; nb = nextBuffer) {
            nextBuffer = NET_BUFFER_NEXT_NB(nb);
            // On failure MapNetBuffer has already finished this net buffer. The unmapped rest
            // still holds references, so the list is alive and nextBuffer is valid until
            // FailRemainingNetBuffers has released them.
            if (MapNetBuffer(nb, nbl) != NDIS_STATUS_SUCCESS) {
                // The rest of the list is not mapped and fails with it.
                FailRemainingNetBuffers(nextBuffer, nbl, NDIS_STATUS_FAILURE);
                break;
            }
        }
    }
    if (!atDispatch) {
        KeLowerIrql(oldIrql);
    }
}

// Reads the chain without changing it. The adapter's state is checked first, then the requests of
// each list, then each of its net buffers; the first failure is the answer for the whole chain.
NDIS_STATUS Transmit::ValidateSendList(PNET_BUFFER_LIST netBufferLists)
{
    const NDIS_STATUS gate = CheckAdapterCanSend();
    if (gate != NDIS_STATUS_SUCCESS) {
        return gate;
    }
    for (PNET_BUFFER_LIST nbl = netBufferLists; nbl != NULL; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
        if (IsChecksumRequestUnsupported(nbl) || IsLsoRequestUnsupported(nbl) || IsUsoRequestUnsupported(nbl)) {
            return NDIS_STATUS_FAILURE;
        }
        PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
        if (nb == NULL) {
            // A list without packets would never finish.
            return NDIS_STATUS_FAILURE;
        }
        for (; nb != NULL; nb = NET_BUFFER_NEXT_NB(nb)) {
            // Both tests are needed per net buffer: the offload words belong to the list, but a
            // header offset that fits one net buffer can lie beyond the end of a shorter one.
            if (NET_BUFFER_DATA_LENGTH(nb) < kMinNetBufferBytes || IsOffloadBeyondNetBuffer(nbl, nb)) {
                return NDIS_STATUS_FAILURE;
            }
        }
    }
    return NDIS_STATUS_SUCCESS;
}

// The order of the tests decides which status NDIS sees. A paused data path is reported before a
// reset, and link and DCB are looked at only when both state machines are running.
NDIS_STATUS Transmit::CheckAdapterCanSend()
{
    const AdapterStateMachine* state = m_adapter->State;
    if (state == NULL) {
        return NDIS_STATUS_FAILURE;
    }
    // Each state is copied once, so that all tests below judge the same value even if it changes
    // meanwhile.
    const ULONG ndisState = state->m_ndisState;
    const ULONG adapterState = state->m_adapterState;
    if (ndisState == NdisState::Paused || ndisState == NdisState::Pausing || ndisState == NdisState::Restarting ||
        !m_adapter->m_dataPathEnabled) {
        return NDIS_STATUS_PAUSED;
    }
    if (adapterState == AdapterState::Resetting) {
        return NDIS_STATUS_RESET_IN_PROGRESS;
    }
    if (ndisState != NdisState::Running) {
        return NDIS_STATUS_FAILURE;
    }
    // In this case SendMapped later finds the queue blocked and completes each net buffer with
    // NDIS_STATUS_PAUSED.
    if (adapterState != AdapterState::Running) {
        // The lists go on; their queues answer (IsQueueBlocked).
        return NDIS_STATUS_SUCCESS;
    }
    if (m_adapter->m_linkState.mediaState != LinkStateRecord::kMediaConnected) {
        return NDIS_STATUS_MEDIA_DISCONNECTED;
    }
    // While traffic classes are being rearranged the chain is refused at once and is not parked on
    // a queue.
    if (m_adapter->Dcb != NULL && m_adapter->Dcb->IsReconfigurationInProgress()) {
        return NDIS_STATUS_RESOURCES;
    }
    return NDIS_STATUS_SUCCESS;
}

// TRUE refuses the chain. A list that asks for no checksum passes even without an offload
// configuration; one that asks for TCP and UDP together is refused, as a packet has one transport
// header.
BOOLEAN Transmit::IsChecksumRequestUnsupported(PNET_BUFFER_LIST netBufferList)
{
    const NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO checksum = ChecksumInfo(netBufferList);
    const BOOLEAN tcp = checksum.Transmit.TcpChecksum;
    const BOOLEAN udp = checksum.Transmit.UdpChecksum;
    const BOOLEAN ip = checksum.Transmit.IpHeaderChecksum;
    if (!tcp && !udp && !ip) {
        return FALSE;
    }
    const OffloadConfiguration* offload = m_adapter->OffloadConfiguration;
    if (offload == NULL || (tcp && udp)) {
        return TRUE;
    }
    BOOLEAN ipv4 = checksum.Transmit.IsIPv4;
    BOOLEAN ipv6 = checksum.Transmit.IsIPv6;
    if (ipv4 && ipv6) {
        // Both families name an encapsulated packet; the inner one is asked for.
        const NDIS_TCP_SEND_OFFLOADS_SUPPLEMENTAL_NET_BUFFER_LIST_INFO supplemental = SupplementalInfo(netBufferList);
        if (!supplemental.EncapsulatedPacketOffsets.IsEncapsulatedPacket ||
            !offload->IsEncapsulatedPacketTaskOffloadEnabled()) {
            return TRUE;
        }
        // From here on the flags describe the inner packet. With an inner IPv6 header, a TCP
        // request is checked against the IPv6 setting, although the outer header may be IPv4.
        ipv6 = supplemental.EncapsulatedPacketOffsets.InnerIsIPv6;
        ipv4 = !ipv6;
    }
    if (!ipv4 && !ipv6) {
        return TRUE;
    }
    // An IP header checksum concerns IPv4 alone, since an IPv6 header has none; with IPv6 the
    // request bit is passed over.
    if (ip && ipv4 && !offload->IsTxIpv4ChecksumEnabled()) {
        return TRUE;
    }
    if (tcp && !(ipv4 ? offload->IsTxTcpIpv4ChecksumEnabled() : offload->IsTxTcpIpv6ChecksumEnabled())) {
        return TRUE;
    }
    if (udp && !(ipv4 ? offload->IsTxUdpIpv4ChecksumEnabled() : offload->IsTxUdpIpv6ChecksumEnabled())) {
        return TRUE;
    }
    return FALSE;
}

// TRUE refuses the chain. An MSS of 0 means that the list asks for no segmentation.
BOOLEAN Transmit::IsLsoRequestUnsupported(PNET_BUFFER_LIST netBufferList)
{
    const NDIS_TCP_LARGE_SEND_OFFLOAD_NET_BUFFER_LIST_INFO lso = LsoInfo(netBufferList);
    // The V1 and V2 layouts keep the MSS, the TCP header offset and the type in the same bits, so
    // the V1 view serves for both until the type is known.
    const ULONG mss = lso.LsoV1Transmit.MSS;
    if (mss == 0) {
        return FALSE;
    }
    const OffloadConfiguration* offload = m_adapter->OffloadConfiguration;
    if (offload == NULL || mss > kMaxSegmentSize) {
        return TRUE;
    }
    if (SupplementalInfo(netBufferList).EncapsulatedPacketOffsets.IsEncapsulatedPacket &&
        !offload->IsEncapsulatedPacketTaskOffloadEnabled()) {
        return TRUE;
    }
    // V1 exists for IPv4 only, so a single setting decides; V2 names its IP version and has a
    // setting for each.
    if (lso.LsoV1Transmit.Type == NDIS_TCP_LARGE_SEND_OFFLOAD_V1_TYPE) {
        return !offload->IsLsoV1Ipv4Enabled();
    }
    return lso.LsoV2Transmit.IPVersion == NDIS_TCP_LARGE_SEND_OFFLOAD_IPv6 ? !offload->IsLsoV2Ipv6Enabled()
                                                                           : !offload->IsLsoV2Ipv4Enabled();
}

// TRUE refuses the chain. Below NDIS 6.83 UsoInfo answers with an empty word, so the MSS is 0 and
// no list is refused here.
BOOLEAN Transmit::IsUsoRequestUnsupported(PNET_BUFFER_LIST netBufferList)
{
    const NDIS_UDP_SEGMENTATION_OFFLOAD_NET_BUFFER_LIST_INFO uso = UsoInfo(netBufferList);
    const ULONG mss = uso.Transmit.MSS;
    if (mss == 0) {
        return FALSE;
    }
    const OffloadConfiguration* offload = m_adapter->OffloadConfiguration;
    // A list that asks for TCP and UDP segmentation at once is refused, together with one whose
    // MSS is too large or that arrives while the product has not requested USO.
    if (offload == NULL || m_adapter->ProductCapabilities == NULL ||
        !m_adapter->ProductCapabilities->IsUsoRequested() || mss > kMaxSegmentSize ||
        LsoInfo(netBufferList).LsoV1Transmit.MSS != 0) {
        return TRUE;
    }
    const RegKeyValueU8& enabled =
        uso.Transmit.IPVersion == NDIS_UDP_SEGMENTATION_OFFLOAD_IPV6 ? offload->GetUsoIpv6() : offload->GetUsoIpv4();
    return enabled.currentValue == 0 ? TRUE : FALSE;
}

// Compares the end of the transport header named by the request with the packet length. A TCP
// header at offset 54 needs 54 + 20 = 74 bytes, so a net buffer of 60 bytes is refused and one of
// 74 passes.
BOOLEAN Transmit::IsOffloadBeyondNetBuffer(PNET_BUFFER_LIST netBufferList, PNET_BUFFER netBuffer)
{
    const ULONG length = NET_BUFFER_DATA_LENGTH(netBuffer);
    const NDIS_TCP_LARGE_SEND_OFFLOAD_NET_BUFFER_LIST_INFO lso = LsoInfo(netBufferList);
    if (lso.LsoV1Transmit.MSS != 0 && lso.LsoV1Transmit.TcpHeaderOffset + kTcpMinHeaderBytes > length) {
        return TRUE;
    }
    const NDIS_UDP_SEGMENTATION_OFFLOAD_NET_BUFFER_LIST_INFO uso = UsoInfo(netBufferList);
    if (uso.Transmit.MSS != 0 && uso.Transmit.UdpHeaderOffset + kUdpHeaderBytes > length) {
        return TRUE;
    }
    const NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO checksum = ChecksumInfo(netBufferList);
    if (checksum.Transmit.TcpChecksum && checksum.Transmit.TcpHeaderOffset + kTcpMinHeaderBytes > length) {
        return TRUE;
    }
    return FALSE;
}

// ================================================================ mapping

NDIS_STATUS Transmit::MapNetBuffer(PNET_BUFFER netBuffer, PNET_BUFFER_LIST netBufferList)
{
    // The three fields are set before the request, because the callback can run before
    // RequestSgList returns and SendMapped finds the list through the net buffer.
    TransmitPacket::SetFlags(netBuffer, TransmitPacket::FlagsOf(netBuffer) & ~TransmitPacket::kFlagsClearedAtMap);
    TransmitPacket::SetList(netBuffer, netBufferList);
    TransmitPacket::SetSgList(netBuffer, NULL);
    // The header is changed before the buffer is mapped for the device. If that fails, the net
    // buffer is finished here and the caller must not finish it again.
    if (NeedsOuterIpv4ChecksumCleared(netBufferList) && !NT_SUCCESS(ClearOuterIpv4Checksum(netBuffer, netBufferList))) {
        TransmitPacket::SetFlags(netBuffer, TransmitPacket::FlagsOf(netBuffer) | TransmitPacket::kFlagNoSgList);
        FinishNetBuffer(netBuffer, NDIS_STATUS_FAILURE);
        return NDIS_STATUS_FAILURE;
    }
    const NDIS_STATUS status = RequestSgList(netBuffer);
    if (status != NDIS_STATUS_SUCCESS) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "send: no scatter-gather list for a net buffer (0x%08x)", static_cast<unsigned>(status));
        // Records that there is no scatter-gather list to give back, which is what
        // CompleteNetBuffer looks at. The list is failed with the general failure status, while
        // the trace line carries the one NDIS returned.
        TransmitPacket::SetFlags(netBuffer, TransmitPacket::FlagsOf(netBuffer) | TransmitPacket::kFlagNoSgList);
        FinishNetBuffer(netBuffer, NDIS_STATUS_FAILURE);
    }
    return status;
}

// After success the net buffer belongs to the callback, and it may already be completed when this
// returns. The net buffer is also passed as the callback's context; with a NULL buffer of size 0,
// NDIS provides the memory of the list.
NDIS_STATUS Transmit::RequestSgList(PNET_BUFFER netBuffer)
{
    return NdisMAllocateNetBufferSGList(m_adapter->m_scatterGatherDmaHandle, netBuffer, netBuffer,
                                        NDIS_SG_LIST_WRITE_TO_DEVICE, NULL, 0);
}

// TRUE when the list is an encapsulated packet with an offload request and one of the tests below
// takes its outer header to be IPv4. An outer IPv6 header has no checksum, and zeroing two bytes
// there would damage the packet.
BOOLEAN Transmit::NeedsOuterIpv4ChecksumCleared(PNET_BUFFER_LIST netBufferList)
{
    if (DriverNdisVersion() < kNdisVersion630) {
        return FALSE;
    }
    const NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO checksum = ChecksumInfo(netBufferList);
    const NDIS_TCP_LARGE_SEND_OFFLOAD_NET_BUFFER_LIST_INFO lso = LsoInfo(netBufferList);
    if ((checksum.Value == NULL && lso.Value == NULL) ||
        !SupplementalInfo(netBufferList).EncapsulatedPacketOffsets.IsEncapsulatedPacket) {
        return FALSE;
    }
    // A checksum request without the IPv6 bit names IPv4 headers only, so the outer one is IPv4 as
    // well.
    if (checksum.Value != NULL && !checksum.Transmit.IsIPv6) {
        return TRUE;
    }
    // Both bits are set when the inner and outer families differ. With an inner IPv6 header, the
    // outer one must be the IPv4 one.
    if (checksum.Transmit.IsIPv4 && checksum.Transmit.IsIPv6 &&
        SupplementalInfo(netBufferList).EncapsulatedPacketOffsets.InnerIsIPv6) {
        return TRUE;
    }
    // Covers a segmentation request of type V1, or of type V2 for IPv4. It also decides for lists
    // whose checksum word is empty.
    if (lso.LsoV1Transmit.MSS != 0 && !(lso.LsoV2Transmit.Type == NDIS_TCP_LARGE_SEND_OFFLOAD_V2_TYPE &&
                                        lso.LsoV2Transmit.IPVersion == NDIS_TCP_LARGE_SEND_OFFLOAD_IPv6)) {
        return TRUE;
    }
    ProductCapabilitiesQel* capabilities = m_adapter->ProductCapabilities;
    if (capabilities != NULL && capabilities->IsUsoRequested()) {
        const NDIS_UDP_SEGMENTATION_OFFLOAD_NET_BUFFER_LIST_INFO uso = UsoInfo(netBufferList);
        if (uso.Transmit.MSS != 0 && uso.Transmit.IPVersion == NDIS_UDP_SEGMENTATION_OFFLOAD_IPV4) {
            return TRUE;
        }
    }
    return FALSE;
}

// Without an offload configuration the plain Ethernet header size is used.
ULONG Transmit::GetMacHeaderSize(BOOLEAN ipv6) const
{
    const OffloadConfiguration* offload = m_adapter != NULL ? m_adapter->OffloadConfiguration : NULL;
    return offload != NULL ? offload->GetMacHeaderSize(ipv6) : kEthernetMacHeaderSize;
}

// Zeroes the two checksum bytes in place, in the buffer that came with the packet. Nothing is
// written unless the bytes are proven to lie in the packet and in its first MDL.
NTSTATUS Transmit::ClearOuterIpv4Checksum(PNET_BUFFER netBuffer, PNET_BUFFER_LIST netBufferList)
{
    PMDL mdl = NET_BUFFER_CURRENT_MDL(netBuffer);
    // Counted from the start of the MDL, which is where the mapped address points. With an MDL
    // offset of 32 and a MAC header of 14 bytes the position is 32 + 14 + 10 = 56.
    const ULONG position = NET_BUFFER_CURRENT_MDL_OFFSET(netBuffer) + GetMacHeaderSize(FALSE) + kIpv4ChecksumOffset;
    // The checksum word lies in the packet and in its first MDL.
    if (mdl == NULL ||
        GetMacHeaderSize(FALSE) + kIpv4ChecksumOffset + sizeof(USHORT) > NET_BUFFER_DATA_LENGTH(netBuffer) ||
        position + sizeof(USHORT) > MmGetMdlByteCount(mdl)) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "send: the outer IPv4 header of an encapsulated packet is not in its first buffer");
        return STATUS_UNSUCCESSFUL;
    }
    PUCHAR mdlVirtAddr =
        static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute));
    // Mapping an MDL can fail when system address space is short, so the result must be tested
    // before the write.
    if (mdlVirtAddr == NULL) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "send: the first buffer of an encapsulated packet cannot be mapped");
        return STATUS_UNSUCCESSFUL;
    }
    RtlZeroMemory(mdlVirtAddr + position, sizeof(USHORT));
    return STATUS_SUCCESS;
}

// ================================================================ the scatter-gather callback

void Transmit::SendMapped(struct _SCATTER_GATHER_LIST* scatterGatherList, PNET_BUFFER netBuffer)
{
    if (!QEL_CHECK(netBuffer != NULL)) {
        return;
    }
    // There is no list to free, so the flag is set and the net buffer goes to FinishNetBuffer
    // directly.
    if (!QEL_CHECK(scatterGatherList != NULL)) {  // "SgList"
        TransmitPacket::SetFlags(netBuffer, TransmitPacket::FlagsOf(netBuffer) | TransmitPacket::kFlagNoSgList);
        FinishNetBuffer(netBuffer, NDIS_STATUS_FAILURE);
        return;
    }
    // Stored before the first path that can complete the net buffer, because CompleteNetBuffer
    // takes the list to free from there.
    TransmitPacket::SetSgList(netBuffer, scatterGatherList);
    PNET_BUFFER_LIST nbl = TransmitPacket::ListOf(netBuffer);
    const ULONG queueNumber = SelectTxQueue(netBuffer, nbl);
    TxQ* txQ = m_adapter->QueuePairMgmt != NULL ? m_adapter->QueuePairMgmt->GetTxQueue(queueNumber) : NULL;
    if (txQ == NULL) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "send: no transmit queue %u", queueNumber);
        CompleteNetBuffer(netBuffer, NDIS_STATUS_PAUSED);
        return;
    }
    // Counted before the queue's state is tested. In the reverse order the queue could be stopped
    // between test and count, with this sender inside it and not visible in the counter. Every
    // return below takes the count back.
    InterlockedIncrement(&txQ->m_inFlightSenders);
    if (IsQueueBlocked(txQ)) {
        FailNetBufferQueueStopped(netBuffer, txQ, queueNumber);
        InterlockedDecrement(&txQ->m_inFlightSenders);
        return;
    }
    BOOLEAN lockHeld = FALSE;
    // From here a coalesced net buffer travels with the queue's transmit lock held, while the
    // others go on without it.
    if (NeedsCoalescing(netBuffer, scatterGatherList)) {
        // On failure the lock is already released and the net buffer still has the list NDIS gave
        // it, so it is completed the ordinary way.
        if (CoalesceUnderLock(netBuffer, txQ) != NDIS_STATUS_SUCCESS) {
            CompleteNetBuffer(netBuffer, NDIS_STATUS_RESOURCES);
            InterlockedDecrement(&txQ->m_inFlightSenders);
            return;
        }
        lockHeld = TRUE;
    }
    if (!txQ->m_pendingNbQueue.IsEmpty()) {
        // Behind what waits already: the order of arrival is kept.
        txQ->m_pendingNbQueue.Enqueue(netBuffer);
        // Released before TrySendPending, because draining takes the same lock again for a
        // coalesced net buffer, and a spin lock cannot be taken twice by one processor.
        if (lockHeld) {
            UnlockTxQueue(txQ);
        }
        TrySendPending(txQ);
    } else {
        const NDIS_STATUS status = Send(netBuffer, txQ);
        // STATUS_PENDING means that the queue has taken the net buffer and will complete it later.
        // NDIS_STATUS_RESOURCES parks it for a later drain, and any other status ends it at once.
        if (status == NDIS_STATUS_RESOURCES) {
            txQ->m_pendingNbQueue.Enqueue(netBuffer);
        } else if (status != STATUS_PENDING) {
            FailUnsentNetBuffer(netBuffer, txQ, status);
        }
    }
    InterlockedDecrement(&txQ->m_inFlightSenders);
    CleanUpWithoutInterrupt(txQ);
}

// The states are tested again per net buffer, since they can change after ValidateSendList has
// passed the chain. A queue without a VSI, or one owned by a VF's VSI, is blocked as well.
BOOLEAN Transmit::IsQueueBlocked(TxQ* txQ)
{
    const AdapterStateMachine* state = m_adapter->State;
    const VirtualStationInterfaceData* vsi = txQ->m_owningVsi;
    return txQ->m_queueState != QueueState::Running || state == NULL || state->m_ndisState != NdisState::Running ||
                   state->m_adapterState != AdapterState::Running || txQ->m_stopFlag != 0 || vsi == NULL ||
                   vsi->GetType() == VsiType::Vf
               ? TRUE
               : FALSE;
}

// On success the lock stays held and the caller has to see to its release; on failure it is
// released here.
NDIS_STATUS Transmit::CoalesceUnderLock(PNET_BUFFER netBuffer, TxQ* txQ)
{
    LockTxQueue(txQ);
    const NDIS_STATUS status = CoalesceNetBuffer(netBuffer, txQ);
    if (status != NDIS_STATUS_SUCCESS) {
        UnlockTxQueue(txQ);
    }
    return status;
}

// Lets the sending processor reap completions itself, when the registry setting asks for it.
void Transmit::CleanUpWithoutInterrupt(TxQ* txQ)
{
    const TransmitConfiguration* configuration = m_adapter->TransmitConfiguration;
    if (configuration == NULL || !configuration->IsRegKeyEnableIntlessTxCleanup()) {
        return;
    }
    const ULONG interval = configuration->GetTxCleanupInterval();
    // With an interval of 64 the clean-up runs when the counter stands at 64, 128 and so on. The
    // test for 0 also keeps the remainder from dividing by zero.
    if (interval == 0 || txQ->m_counters.sentPackets % interval != 0) {
        return;
    }
    const ULONG vector = txQ->m_queueVectorActive.Value();
    // Completions are processed under the lock of the queue's interrupt vector, so that two
    // processors do not work through the same vector together. A vector without a lock is left
    // alone.
    SpinLock* vLock = m_adapter->InterruptCtrl.GetVectorLock(vector);
    if (vLock == NULL) {
        return;
    }
    vLock->Acquire();
    // A scratch bitmap that ProcessCompletions requires; its content is not used afterwards.
    TransmitCompletionBitmap bitmap;
    bitmap.Clear();
    ProcessCompletions(txQ, &bitmap, vector);
    vLock->Release();
}

// ================================================================ queue choice

ULONG Transmit::SelectTxQueue(PNET_BUFFER netBuffer, PNET_BUFFER_LIST netBufferList)
{
    const QueuePairMgmt* queuePairs = m_adapter->QueuePairMgmt;
    // With a single queue pair there is nothing to choose, and the VSI and traffic class lookups
    // are saved.
    if (queuePairs == NULL || queuePairs->GetNumQueuePairs() < 2) {
        return 0;
    }
    const ULONG vsiIndex = FindVsiIndexForVPort(netBufferList);
    VirtualStationInterfaceData* vsi = GetSendVsi(vsiIndex);
    if (vsi == NULL || vsi->GetQueues() == NULL) {
        return 0;
    }
    const BOOLEAN vmq = m_adapter->VmqConfiguration != NULL && m_adapter->VmqConfiguration->IsVmqEnabled();
    // While the queues of the default VSI are suspended under VMQ, its traffic is kept on the
    // first queue of traffic class 0.
    if (vmq && vsiIndex == 0 && vsi->GetQueues()->IsSuspended()) {
        return GetTcTxQueueNumber(vsi, 0, 0);
    }
    ULONG trafficClass = SelectTrafficClass(vsi, netBuffer, netBufferList);
    // A class without queues cannot send. The packet then moves to VSI 0 and to the lowest class
    // there that has a queue: with queues only in classes 2 and 5, class 2 is taken.
    if (vsi->GetQueues()->GetTcQueueCount(trafficClass) == 0) {
        vsi = GetSendVsi(0);
        if (vsi == NULL || vsi->GetQueues() == NULL) {
            return 0;
        }
        trafficClass = 0;
        for (ULONG tc = 0; tc < kTrafficClasses; ++tc) {
            if (vsi->GetQueues()->GetTcQueueCount(tc) != 0) {
                trafficClass = tc;
                break;
            }
        }
    }
    ULONG count = vsi->GetQueues()->GetTcQueueCount(trafficClass);
    // Sending spreads over no more queues than RSS uses. With 8 queues in the class and an RSS
    // count of 4, the hash picks among local indexes 0 to 3.
    if (m_adapter->RssConfiguration != NULL && m_adapter->RssConfiguration->GetRssQueueCount() < count) {
        count = m_adapter->RssConfiguration->GetRssQueueCount();
    }
    const ULONG localIndex = count == 0 ? 1 : ComputeQueueHash(netBufferList, count, vsi);
    return GetTcTxQueueNumber(vsi, trafficClass, localIndex);
}

// Searches the VSIs in use for the virtual port named in the list's filtering word. The first
// match wins; an unknown port falls back to VSI 0, the default one.
ULONG Transmit::FindVsiIndexForVPort(PNET_BUFFER_LIST netBufferList)
{
    const VirtualStationInterfaceManagement* vsis = m_adapter->VsiMgmt;
    if (vsis == NULL) {
        return 0;
    }
    NDIS_NET_BUFFER_LIST_FILTERING_INFO filtering;
    filtering.Value = NET_BUFFER_LIST_INFO(netBufferList, NetBufferListFilteringInfo);
    const USHORT vPortId = filtering.FilteringInfo.VPortId;
    const ULONG slots = vsis->GetMaxVsiSupport();
    for (ULONG i = 0; i < slots; ++i) {
        if (vsis->IsVsiInUse(i) && vsis->GetVsiVPortId(i) == vPortId) {
            return i;
        }
    }
    return 0;
}

// A VSI other than 0 is used only under VMQ and while its queues exist and are not suspended. In
// every other case the traffic goes out through VSI 0, so the result can differ from the index
// asked for.
VirtualStationInterfaceData* Transmit::GetSendVsi(ULONG vsiIndex)
{
    VirtualStationInterfaceManagement* vsis = m_adapter->VsiMgmt;
    if (vsis == NULL) {
        return NULL;
    }
    const BOOLEAN vmq = m_adapter->VmqConfiguration != NULL && m_adapter->VmqConfiguration->IsVmqEnabled();
    if (vmq && vsiIndex != 0) {
        VirtualStationInterfaceData* vsi = vsis->GetVsiByIndex(vsiIndex);
        if (vsi != NULL && vsi->GetQueues() != NULL && !vsi->GetQueues()->IsSuspended()) {
            return vsi;
        }
    }
    return vsis->GetVsiByIndex(0);
}

// The result is below kTrafficClasses on every path, as the callers use it to look up queues per
// class.
ULONG Transmit::SelectTrafficClass(VirtualStationInterfaceData* vsi, PNET_BUFFER netBuffer,
                                   PNET_BUFFER_LIST netBufferList)
{
    const VsiTrafficClassMap* map = vsi->GetTcMap();
    if (map == NULL) {
        return 0;
    }
    NDIS_NET_BUFFER_LIST_8021Q_INFO tag;
    tag.Value = NET_BUFFER_LIST_INFO(netBufferList, Ieee8021QNetBufferListInfo);
    if (DriverNdisVersion() < kNdisVersion630) {
        // The priority from the frame itself (DSCP as user priority).
        SwPacket peek{};
        // The priority of the tag is the starting value that the parser may replace.
        peek.m_priority = static_cast<UCHAR>(tag.TagHeader.UserPriority);
        USHORT etherType = 0;
        ParseEtherTypeAndDscpPriority(m_adapter->DcbConfiguration, netBuffer, &peek, &etherType);
        tag.TagHeader.UserPriority = peek.m_priority & 0x7;
        // Written back to the list, so later readers of the tag see the priority found in the
        // frame. Only the three priority bits are kept.
        NET_BUFFER_LIST_INFO(netBufferList, Ieee8021QNetBufferListInfo) = tag.Value;
    }
    ULONG priority = 0;
    // Unless the map is in this state and the traffic is tagged, priority 0 decides and all
    // packets of the VSI share one class.
    if (map->GetReconfigState() == VsiTrafficClassMap::kReconfigApplying && m_adapter->Dcb != NULL &&
        m_adapter->Dcb->IsTrafficTagged()) {
        priority = tag.TagHeader.UserPriority & 0x7;
    }
    const ULONG trafficClass = map->GetTcForPriority(priority);
    return trafficClass < kTrafficClasses ? trafficClass : 0;
}

// Turns an index within a traffic class into the adapter-wide queue number by following the
// class's chain of queues. Without a first queue the answer is 0.
ULONG Transmit::GetTcTxQueueNumber(VirtualStationInterfaceData* vsi, ULONG trafficClass, ULONG localIndex)
{
    const VirtualStationInterfaceQueues* queues = vsi->GetQueues();
    TxQ* queue = queues != NULL ? queues->GetTcFirstTxQueue(trafficClass) : NULL;
    if (queue == NULL) {
        return 0;
    }
    // Stops at the last queue when the index is too large. In a class with queues 4, 5 and 6,
    // index 1 gives 5 and index 9 gives 6.
    for (ULONG i = 0; i < localIndex; ++i) {
        TxQ* next = queues->GetNextTcTxQueue(queue);
        if (next == NULL) {
            break;
        }
        queue = next;
    }
    return queue->m_queueIndex;
}

ULONG Transmit::ComputeQueueHash(PNET_BUFFER_LIST netBufferList, ULONG queueCount, VirtualStationInterfaceData* vsi)
{
    // Every path below takes a remainder by queueCount, so 0 must not get through.
    if (!QEL_CHECK(queueCount != 0)) {
        return 0;
    }
    // Without the transmit lock the queue follows the processor, which keeps senders apart as long
    // as there are enough queues. With 4 queues, processor 5 shares queue 1 with processor 1.
    if (IsLocklessTx()) {
        const ULONG processor = CurrentProcessorIndex();
        return processor < queueCount ? processor : processor % queueCount;
    }
    ReceiveSideScaling* rss = m_adapter->Rss;
    if (rss == NULL) {
        return 0;
    }
    const RssParameters* params = rss->GetRssParams(DefinedValue<ULONG>());
    const TransmitConfiguration* configuration = m_adapter->TransmitConfiguration;
    // UDP traffic is spread by the sending processor through the RSS processor table and not by
    // the hash of the flow. This holds only for lists that ask for a UDP checksum.
    if (configuration != NULL && configuration->IsRegKeyEnableUdpTxScaling() &&
        ChecksumInfo(netBufferList).Transmit.UdpChecksum) {
        const ULONG processors = rss->GetNumActiveProcessors();
        if (processors == 0 || params == NULL || params->CpuToQueueTable == NULL) {
            return 0;
        }
        const UCHAR entry = params->CpuToQueueTable[CurrentProcessorIndex() % processors];
        // The low seven bits name the queue, and an entry of 0x7F gives queue 0. The remainder
        // keeps the result inside the class: entry 6 with 4 queues gives 2.
        const ULONG queue = entry == 0x7F ? 0 : (entry & 0x7Fu);
        return queue % queueCount;
    }
    const RxScalingMode mode = rss->GetScalingMode();
    const BOOLEAN vmq = m_adapter->VmqConfiguration != NULL && m_adapter->VmqConfiguration->IsVmqEnabled();
    // With no scaling mode set, or under VMQ, a VSI sends on its first queue unless VMMQ gives it
    // several.
    if ((mode == RxScalingMode::NotConfigured || vmq) && (vsi == NULL || !vsi->IsVmmqEnabled())) {
        return 0;
    }
    const ULONG hash = InfoWord(NET_BUFFER_LIST_INFO(netBufferList, NetBufferListHashValue));
    if (mode == RxScalingMode::Rss && params != NULL && params->IndirectionTableEntries > 0) {
        // The mask acts as a remainder when the table size is a power of two. With 128 entries, a
        // hash ending in 0xCD gives 0xCD & 0x7F = 0x4D, entry 77. The last mask caps the index at
        // 255.
        const ULONG entry = hash & (params->IndirectionTableEntries - 1u) & 0xFFu;
        if (m_adapter->RssConfiguration != NULL && m_adapter->RssConfiguration->IsRssOnHostVPorts() &&
            rss->IsLegacyRssMode()) {
            // The table entry names the queue itself; kept below the count.
            return entry % queueCount;
        }
        if (params->HashToQueueTable != NULL) {
            return params->HashToQueueTable[entry] % queueCount;
        }
    }
    // Used when no table applies. The same hash gives 77, and with 4 queues 77 % 4 = 1.
    return (hash & 0x7Fu) % queueCount;
}

// The NDIS routine is optional. Where it is absent every processor counts as 0, which sends all
// processor-based choices to the same queue.
ULONG Transmit::CurrentProcessorIndex()
{
    return g_driverGlobals.optionalNdisRoutines.ndisCurrentProcessorIndex != NULL
               ? g_driverGlobals.optionalNdisRoutines.ndisCurrentProcessorIndex()
               : 0;
}

// ================================================================ pending queue

ULONG Transmit::TrySendPending(TxQ* txQ)
{
    const ULONG count = txQ->m_descriptorCount;
    if (count == 0) {
        return 0;
    }
    // Adding count keeps the difference from going negative after the tail has wrapped, and the
    // mask requires a power of two. With 256 descriptors, tail 10 and head 250 give 16 in use and
    // 240 free; equal indexes mean an empty ring.
    const ULONG inUse =
        static_cast<ULONG>(txQ->m_descriptorTail + static_cast<LONG>(count) - txQ->m_descriptorHeadVirtual) &
        (count - 1);
    const ULONG availableDescriptorCount = count - inUse;
    QEL_CHECK(availableDescriptorCount <= txQ->m_descriptorCount);
    // Draining waits until a fair number of descriptors is free, so that it does not start for a
    // packet that would have to be parked again at once.
    return availableDescriptorCount >= kPendingDrainThreshold ? DrainPendingQueue(txQ) : 0;
}

ULONG Transmit::DrainPendingQueue(TxQ* txQ)
{
    if (txQ->m_pendingNbQueue.IsEmpty() || txQ->m_stopFlag != 0) {
        return 0;
    }
    // Only one processor drains a queue at a time, which keeps the packets in order. A second one
    // leaves without waiting, and what it has parked is left to the pass under way or a later one.
    if (InterlockedExchange(&txQ->m_pendingDrain, 1) == 1) {
        return 0;
    }
    // Bounds the work of one pass. Without a transmit configuration a pass sends a single packet.
    const ULONG limit =
        m_adapter->TransmitConfiguration != NULL ? m_adapter->TransmitConfiguration->GetMaxTxPacketsToFlush() : 1;
    ULONG sent = 0;
    while (sent < limit) {
        PNET_BUFFER netBuffer = txQ->m_pendingNbQueue.Dequeue();
        if (netBuffer == NULL) {
            break;
        }
        // A coalesced net buffer enters Send with the queue lock held, just as it does from
        // SendMapped.
        if (TransmitPacket::IsCoalesced(netBuffer)) {
            LockTxQueue(txQ);
        }
        // The last packet of this pass asks for a report, as a send call's
        // last one does.
        if (sent + 1 == limit || txQ->m_pendingNbQueue.IsEmpty()) {
            TransmitPacket::SetEndOfRun(netBuffer, TRUE);
        }
        const NDIS_STATUS status = Send(netBuffer, txQ);
        if (status == NDIS_STATUS_RESOURCES) {
            // Back to the front, not the end, since it is older than everything still waiting.
            txQ->m_pendingNbQueue.EnqueueHead(netBuffer);
            break;
        }
        // A refused packet is completed with its status and does not count towards the limit, so
        // the pass goes on with the next one.
        if (status != STATUS_PENDING) {
            FailUnsentNetBuffer(netBuffer, txQ, status);
            continue;
        }
        ++sent;
    }
    // Every way out of the loop passes here. A return from inside the loop would leave the flag
    // set and stop all later draining of this queue.
    InterlockedExchange(&txQ->m_pendingDrain, 0);
    return sent;
}

// ================================================================ completion to NDIS

void Transmit::CompleteNetBufferLists(PNET_BUFFER_LIST netBufferLists, BOOLEAN dispatchLevel, NDIS_STATUS status)
{
    if (!QEL_CHECK(netBufferLists != NULL)) {  // "NetBufferLists"
        return;
    }
    // The same status is written to the whole chain. FinishNetBuffer passes a single list and that
    // list's own status, so its recorded failure is kept.
    for (PNET_BUFFER_LIST nbl = netBufferLists; nbl != NULL; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
        NET_BUFFER_LIST_STATUS(nbl) = status;
    }
    NdisMSendNetBufferListsComplete(m_adapter->m_miniportAdapterHandle, netBufferLists,
                                    dispatchLevel ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0);
}

// For net buffers whose scatter-gather list came from NDIS. The list is freed first: once
// FinishNetBuffer has released the last reference, the net buffer belongs to NDIS again and must
// not be touched.
void Transmit::CompleteNetBuffer(PNET_BUFFER netBuffer, NDIS_STATUS status)
{
    if ((TransmitPacket::FlagsOf(netBuffer) & TransmitPacket::kFlagNoSgList) == 0) {
        PSCATTER_GATHER_LIST list = NB_GET_SGL(netBuffer);
        if (QEL_CHECK(list != NULL)) {  // "NB_GET_SGL(NetBuffer)"
            NdisMFreeNetBufferSGList(m_adapter->m_scatterGatherDmaHandle, list, netBuffer);
        }
    }
    TransmitPacket::SetSgList(netBuffer, NULL);
    FinishNetBuffer(netBuffer, status);
}

// The scatter-gather list here is the queue's own, built by coalescing, so it goes back to the
// queue and not to NDIS. As above, it is freed before the net buffer is finished.
void Transmit::CompleteCoalescedNetBuffer(PNET_BUFFER netBuffer, TxQ* txQ, NDIS_STATUS status)
{
    PSCATTER_GATHER_LIST list = NB_GET_SGL(netBuffer);
    if (QEL_CHECK(list != NULL)) {
        FreeCoalescedSgList(list, txQ);
    }
    TransmitPacket::SetSgList(netBuffer, NULL);
    FinishNetBuffer(netBuffer, status);
}

// Traced at the verbose level, because stopping a queue under traffic can end many net buffers in
// this way.
void Transmit::FailNetBufferQueueStopped(PNET_BUFFER netBuffer, TxQ* txQ, ULONG queueNumber)
{
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL,
                       "send: transmit queue %u cannot send, net buffer failed", queueNumber);
    CompleteByKind(netBuffer, txQ, NDIS_STATUS_PAUSED);
}

void Transmit::FailUnsentNetBuffer(PNET_BUFFER netBuffer, TxQ* txQ, NDIS_STATUS status)
{
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                       "send: transmit queue %u refused a net buffer (0x%08x)", txQ->m_queueIndex,
                       static_cast<unsigned>(status));
    CompleteByKind(netBuffer, txQ, status);
}

// Chooses by who owns the scatter-gather list. Handing a coalesced list to NDIS, or an NDIS list
// to the queue, would free memory in the wrong place.
void Transmit::CompleteByKind(PNET_BUFFER netBuffer, TxQ* txQ, NDIS_STATUS status)
{
    if (TransmitPacket::IsCoalesced(netBuffer)) {
        CompleteCoalescedNetBuffer(netBuffer, txQ, status);
    } else {
        CompleteNetBuffer(netBuffer, status);
    }
}

// The common end of every net buffer, sent or failed, and to be reached exactly once for each,
// because it gives back one reference on the list.
void Transmit::FinishNetBuffer(PNET_BUFFER netBuffer, NDIS_STATUS status)
{
    PNET_BUFFER_LIST nbl = TransmitPacket::ListOf(netBuffer);
    if (!QEL_CHECK(nbl != NULL)) {  // "netBufferList"
        return;
    }
    // Recorded before the reference is released. Afterwards another processor may complete the
    // list, and this failure would be lost or written into a list that NDIS owns again.
    RecordNetBufferStatus(nbl, status);
    // Only the caller that releases the last reference goes on to touch the list.
    if (ReleaseNetBufferReference(nbl)) {
        NET_BUFFER_LIST_NEXT_NBL(nbl) = NULL;
        const NDIS_STATUS listStatus = NET_BUFFER_LIST_STATUS(nbl);
        CompleteNetBufferLists(nbl, IsAtDispatchLevel(), listStatus);
    }
}

// Ends the net buffers that follow a failed one. MapNetBuffer has not run for them, so their
// flags, list and scatter-gather fields are set here first. NULL, when the failed one was the
// last, does nothing.
void Transmit::FailRemainingNetBuffers(PNET_BUFFER netBuffer, PNET_BUFFER_LIST netBufferList, NDIS_STATUS status)
{
    PNET_BUFFER next = NULL;
    for (PNET_BUFFER nb = netBuffer; nb != NULL; nb = next) {
        // Read first, because finishing the last net buffer completes the list.
        next = NET_BUFFER_NEXT_NB(nb);
        TransmitPacket::SetFlags(
            nb, (TransmitPacket::FlagsOf(nb) & ~TransmitPacket::kFlagsClearedAtMap) | TransmitPacket::kFlagNoSgList);
        TransmitPacket::SetList(nb, netBufferList);
        TransmitPacket::SetSgList(nb, NULL);
        FinishNetBuffer(nb, status);
    }
}

// The first failure wins. If three net buffers end with success, RESOURCES and PAUSED in this
// order, the list reports RESOURCES. The exchange is interlocked because net buffers of one list
// can finish on different processors.
void Transmit::RecordNetBufferStatus(PNET_BUFFER_LIST netBufferList, NDIS_STATUS status)
{
    if (status != NDIS_STATUS_SUCCESS) {
        InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&NET_BUFFER_LIST_STATUS(netBufferList)),
                                   static_cast<LONG>(status), static_cast<LONG>(NDIS_STATUS_SUCCESS));
    }
}

// TRUE for exactly one caller. A list of three net buffers counts 2, 1, 0, and the one that
// reaches 0 completes it.
BOOLEAN Transmit::ReleaseNetBufferReference(PNET_BUFFER_LIST netBufferList)
{
    const LONG left = InterlockedDecrement(TransmitPacket::CountOf(netBufferList));
    QEL_CHECK(left >= 0);
    return left == 0 ? TRUE : FALSE;
}

BOOLEAN Transmit::IsAtDispatchLevel() { return KeGetCurrentIrql() >= DISPATCH_LEVEL ? TRUE : FALSE; }

// ================================================================ the queue's transmit lock

BOOLEAN Transmit::IsLocklessTx() const
{
    return m_adapter->TransmitConfiguration != NULL && m_adapter->TransmitConfiguration->IsRegKeyEnableLocklessTx();
}

// Must be called at DISPATCH_LEVEL, as the AtDpcLevel form does not raise the level. In lockless
// mode it does nothing, so holding "the lock" then excludes no other processor.
void Transmit::LockTxQueue(TxQ* txQ)
{
    if (!IsLocklessTx()) {
        KeAcquireSpinLockAtDpcLevel(&txQ->m_transmitLock);
    }
}

// Asks for the mode again, so the setting must not change between lock and unlock; otherwise the
// lock would stay held or be released without having been taken.
void Transmit::UnlockTxQueue(TxQ* txQ)
{
    if (!IsLocklessTx()) {
        KeReleaseSpinLockFromDpcLevel(&txQ->m_transmitLock);
    }
}
