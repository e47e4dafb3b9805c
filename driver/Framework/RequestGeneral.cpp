// The request component's handlers of the general and statistics OIDs: the
// medium, the sizes, the link speed, the addresses, the vendor data, the
// packet filter, the lookahead, the multicast list, the byte counters by
// destination type and the NDIS_STATISTICS_INFO block.
#include "AdapterConfiguration.h"
#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "Products/ProductGeneralQel.h"
#include "QueuePairMgmt.h"
#include "Receive.h"
#include "ReceiveData.h"
#include "ReceiveFilter.h"
#include "Request.h"
#include "TraceGlue.h"
#include "Transmit.h"
#include "TxQ.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VlanConfiguration.h"
#include "VsiType.h"

namespace {

constexpr ULONG kMacBytes = VirtualStationInterfaceData::kMacAddressBytes;
constexpr ULONG kMulticastListBytes = Request::kMaximumMulticastAddresses * kMacBytes;

// A product of two 32-bit counts that does not fit 32 bits answers the
// largest value.
ULONG SaturatedProduct(ULONG a, ULONG b)
{
    const ULONG64 product = static_cast<ULONG64>(a) * b;
    return product > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(product);
}

BOOLEAN SameAddress(const UCHAR* a, const UCHAR* b)
{
    USHORT a16 = 0;
    USHORT b16 = 0;
    ULONG a32 = 0;
    ULONG b32 = 0;
    RtlCopyMemory(&a16, a, sizeof(a16));
    RtlCopyMemory(&b16, b, sizeof(b16));
    RtlCopyMemory(&a32, a + sizeof(a16), sizeof(a32));
    RtlCopyMemory(&b32, b + sizeof(b16), sizeof(b32));
    return a16 == b16 && a32 == b32 ? TRUE : FALSE;
}

BOOLEAN ListHolds(const UCHAR* list, ULONG count, const UCHAR* address)
{
    for (ULONG i = 0; i < count; ++i) {
        if (SameAddress(list + i * kMacBytes, address)) {
            return TRUE;
        }
    }
    return FALSE;
}

VirtualStationInterfaceData* MainVsi(AdapterContext* adapter)
{
    return adapter->VsiMgmt != NULL ? adapter->VsiMgmt->GetVsiByIndex(MAIN_VSI_ID) : NULL;
}

}  // namespace

// ---------------------------------------------------------------- medium, sizes, link

NDIS_STATUS Request::QueryHardwareStatus(OidQueryContext& context)
{
    context.Result.SetUlong(NdisHardwareStatusReady);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Request::QueryMedium(OidQueryContext& context)
{
    context.Result.SetUlong(NdisMedium802_3);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Request::QueryFrameSizes(OidQueryContext& context)
{
    const ::AdapterConfiguration* configuration = m_adapterContext->AdapterConfiguration;
    if (!QEL_CHECK(configuration != NULL)) {
        return NDIS_STATUS_FAILURE;
    }
    context.Result.SetUlong(configuration->GetJumboPacket() + configuration->GetEncapOverhead());
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Request::QueryMaximumFrameSize(OidQueryContext& context)
{
    const ::AdapterConfiguration* configuration = m_adapterContext->AdapterConfiguration;
    if (!QEL_CHECK(configuration != NULL)) {
        return NDIS_STATUS_FAILURE;
    }
    context.Result.SetUlong(configuration->GetJumboPacket() - kEthernetHeaderSize);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Request::QueryLinkSpeed(OidQueryContext& context)
{
    m_adapterContext->m_linkStateLock.Lock();
    const ULONG64 speed = m_adapterContext->m_linkState.speed;
    m_adapterContext->m_linkStateLock.Unlock();
    // In units of 100 bits per second.
    const ULONG64 units = speed / 100;
    context.Result.SetUlong(units > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(units));
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Request::QueryMediaConnectStatus(OidQueryContext& context)
{
    m_adapterContext->m_linkStateLock.Lock();
    const LONG media = m_adapterContext->m_linkState.mediaState;
    m_adapterContext->m_linkStateLock.Unlock();
    context.Result.SetUlong(media == LinkStateRecord::kMediaConnected ? NdisMediaStateConnected
                                                                      : NdisMediaStateDisconnected);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Request::QueryTransmitBufferSpace(OidQueryContext& context)
{
    ::Transmit* transmit = m_adapterContext->Transmit;
    const ::AdapterConfiguration* configuration = m_adapterContext->AdapterConfiguration;
    if (!QEL_CHECK(transmit != NULL && configuration != NULL)) {
        return NDIS_STATUS_FAILURE;
    }
    context.Result.SetUlong(SaturatedProduct(transmit->GetTotalDescriptorCount(), configuration->GetJumboPacket()));
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Request::QueryReceiveBufferSpace(OidQueryContext& context)
{
    ::Receive* receive = m_adapterContext->Receive;
    if (!QEL_CHECK(receive != NULL)) {
        return NDIS_STATUS_FAILURE;
    }
    const ReceiveData* first =
        m_adapterContext->QueuePairMgmt != NULL ? m_adapterContext->QueuePairMgmt->GetRxQueue(0) : NULL;
    const ULONG bufferSize = first != NULL ? first->GetBufferSize() : 0;
    context.Result.SetUlong(SaturatedProduct(bufferSize, receive->GetTotalDescriptorCount()));
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Request::QueryMaximumSendPackets(OidQueryContext& context)
{
    context.Result.SetUlong(0);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Request::QueryTransmitQueueLength(OidQueryContext& context)
{
    ::Transmit* transmit = m_adapterContext->Transmit;
    if (!QEL_CHECK(transmit != NULL)) {
        return NDIS_STATUS_FAILURE;
    }
    context.Result.SetUlong(transmit->GetPendingNbCount(-1) + transmit->GetDescriptorsInUse(-1));
    return NDIS_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- addresses and vendor data

NDIS_STATUS Request::QueryMacAddress(OidQueryContext& context)
{
    const ULONG type = context.Request->DATA.QUERY_INFORMATION.Oid == OID_802_3_PERMANENT_ADDRESS
                           ? ProductGeneralQel::MacAddressPermanent
                           : ProductGeneralQel::MacAddressCurrent;
    const UCHAR* address =
        m_adapterContext->ProductGeneral != NULL ? m_adapterContext->ProductGeneral->GetMacAddress(type) : NULL;
    if (address == NULL) {
        KORVU_TRACE_TAGGED(m_adapterContext->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "No MAC address (type %u) to answer", type);
        return NDIS_STATUS_FAILURE;
    }
    context.Result.SetValue(address, kMacBytes);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Request::QueryVendorId(OidQueryContext& context)
{
    const UCHAR* MacAddrCurrent =
        m_adapterContext->ProductGeneral != NULL
            ? m_adapterContext->ProductGeneral->GetMacAddress(ProductGeneralQel::MacAddressCurrent)
            : NULL;
    ULONG vendor = 0;
    if (QEL_CHECK(MacAddrCurrent)) {
        vendor = MacAddrCurrent[0] | (static_cast<ULONG>(MacAddrCurrent[1]) << 8) |
                 (static_cast<ULONG>(MacAddrCurrent[2]) << 16);
    }
    context.Result.SetUlong(vendor);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Request::QueryVendorDescription(OidQueryContext& context)
{
    const ::AdapterConfiguration* configuration = m_adapterContext->AdapterConfiguration;
    if (!QEL_CHECK(configuration != NULL)) {
        return NDIS_STATUS_FAILURE;
    }
    // The text with its terminating zero, as the configuration keeps it.
    context.Result.SetData(configuration->GetDriverDescription(), configuration->GetDriverDescriptionLength());
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Request::QueryVendorDriverVersion(OidQueryContext& context)
{
    context.Result.SetUlong(kDriverVersion);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Request::QueryMacOptions(OidQueryContext& context)
{
    const VlanConfiguration* vlan = m_adapterContext->Vlan;
    context.Result.SetUlong(AdapterConfiguration::GetNdisMacOptions(vlan != NULL ? vlan->GetPriorityVlanTagMode() : 0));
    return NDIS_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- packet filter and lookahead

NDIS_STATUS Request::QueryCurrentPacketFilter(OidQueryContext& context)
{
    const ::ReceiveFilter* filter = m_adapterContext->ReceiveFilter;
    context.Result.SetUlong(filter != NULL ? filter->GetCurrentPacketFilter() : 0);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Request::QueryReceiveFilterGlobalParameters(OidQueryContext& context) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS Request::QueryPrivateNoOperation(OidQueryContext& context) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS Request::SetCurrentLookahead(OidSetContext& context)
{
    if (context.InformationBuffer == NULL || context.InformationBufferLength < sizeof(ULONG)) {
        return context.RefuseShort(sizeof(ULONG));
    }
    // The whole frame is always indicated: nothing to keep.
    context.BytesRead = context.InformationBufferLength;
    return NDIS_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- counters

NDIS_STATUS Request::QueryTransmitErrors(OidQueryContext& context)
{
    context.Result.SetUlong(0);
    context.Strict = FALSE;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Request::QueryTransmitDiscards(OidQueryContext& context)
{
    context.Result.SetUlong(0);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Request::QueryReceiveErrorAlignment(OidQueryContext& context)
{
    context.Result.SetUlong(0);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Request::QueryMaximumListSize(OidQueryContext& context)
{
    context.Result.SetUlong(kMaximumMulticastAddresses);
    return NDIS_STATUS_SUCCESS;
}

namespace {

// The sum over the active queues (walked with `next` from none) of the
// counter `pick` chooses, as a 64-bit answer a 4-byte buffer may take the
// low half of.
template <class Queue, class Next, class Pick>
NDIS_STATUS SumOverActiveQueues(OidQueryContext& context, Next next, Pick pick)
{
    context.Result.AddCounter(0);
    context.Strict = FALSE;
    for (Queue* queue = next(nullptr); queue != nullptr; queue = next(queue)) {
        context.Result.AddCounter(pick(queue));
    }
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS Request::QueryTransmitByteCounter(OidQueryContext& context)
{
    const ULONG oid = context.Request->DATA.QUERY_INFORMATION.Oid;
    QueuePairMgmt* pairs = m_adapterContext->QueuePairMgmt;
    return SumOverActiveQueues<TxQ>(
        context, [pairs](const TxQ* previous) { return pairs != NULL ? pairs->GetNextActiveTxQueue(previous) : NULL; },
        [oid](const TxQ* queue) {
            const TxQueueCounters& counters = queue->m_counters;
            return oid == OID_GEN_DIRECTED_BYTES_XMIT    ? counters.unicastBytes
                   : oid == OID_GEN_MULTICAST_BYTES_XMIT ? counters.multicastBytes
                                                         : counters.broadcastBytes;
        });
}

NDIS_STATUS Request::QueryReceiveByteCounter(OidQueryContext& context)
{
    const ULONG oid = context.Request->DATA.QUERY_INFORMATION.Oid;
    QueuePairMgmt* pairs = m_adapterContext->QueuePairMgmt;
    return SumOverActiveQueues<ReceiveData>(
        context,
        [pairs](const ReceiveData* previous) { return pairs != NULL ? pairs->GetNextActiveRxQueue(previous) : NULL; },
        [oid](const ReceiveData* queue) {
            const ReceiveQueueStatistics& counters = queue->m_statistics;
            return oid == OID_GEN_DIRECTED_BYTES_RCV    ? counters.unicastBytes
                   : oid == OID_GEN_MULTICAST_BYTES_RCV ? counters.multicastBytes
                                                        : counters.broadcastBytes;
        });
}

NDIS_STATUS Request::QueryReceiveDiscards(OidQueryContext& context)
{
    const ULONG parts[] = {OID_GEN_RCV_ERROR, OID_GEN_RCV_NO_BUFFER};
    ULONG64 sum = 0;
    for (ULONG oid : parts) {
        ULONG64 value = 0;
        const NDIS_STATUS status = QueryStatisticsCounter(oid, &value);
        if (status != NDIS_STATUS_SUCCESS) {
            return status;
        }
        sum += value;
    }
    context.Result.AddCounter(sum);
    context.Strict = FALSE;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Request::QueryStatistics(OidQueryContext& context)
{
    if (context.InformationBuffer == NULL || context.InformationBufferLength < kStatisticsInfoSize) {
        context.BytesWritten = 0;
        context.BytesNeeded = kStatisticsInfoSize;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    // Built aside and copied: the caller's buffer need not be aligned.
    NDIS_STATISTICS_INFO info;
    BuildStatisticsInfo(&info);
    RtlCopyMemory(context.InformationBuffer, &info, kStatisticsInfoSize);
    context.BytesWritten = kStatisticsInfoSize;
    context.Result.SetData(context.InformationBuffer, kStatisticsInfoSize);
    return NDIS_STATUS_SUCCESS;
}

void Request::BuildStatisticsInfo(NDIS_STATISTICS_INFO* info)
{
    RtlZeroMemory(info, sizeof(*info));
    info->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    info->Header.Revision = NDIS_STATISTICS_INFO_REVISION_1;
    info->Header.Size = static_cast<USHORT>(kStatisticsInfoSize);
    info->SupportedStatistics = kStatisticsSupported;
    const struct {
        ULONG oid;
        ULONG64 NDIS_STATISTICS_INFO::*member;
    } members[] = {
        {OID_GEN_RCV_NO_BUFFER, &NDIS_STATISTICS_INFO::ifInDiscards},
        {OID_GEN_RCV_ERROR, &NDIS_STATISTICS_INFO::ifInErrors},
        {OID_GEN_BYTES_RCV, &NDIS_STATISTICS_INFO::ifHCInOctets},
        {OID_GEN_DIRECTED_FRAMES_RCV, &NDIS_STATISTICS_INFO::ifHCInUcastPkts},
        {OID_GEN_MULTICAST_FRAMES_RCV, &NDIS_STATISTICS_INFO::ifHCInMulticastPkts},
        {OID_GEN_BROADCAST_FRAMES_RCV, &NDIS_STATISTICS_INFO::ifHCInBroadcastPkts},
        {OID_GEN_BYTES_XMIT, &NDIS_STATISTICS_INFO::ifHCOutOctets},
        {OID_GEN_DIRECTED_FRAMES_XMIT, &NDIS_STATISTICS_INFO::ifHCOutUcastPkts},
        {OID_GEN_MULTICAST_FRAMES_XMIT, &NDIS_STATISTICS_INFO::ifHCOutMulticastPkts},
        {OID_GEN_BROADCAST_FRAMES_XMIT, &NDIS_STATISTICS_INFO::ifHCOutBroadcastPkts},
        {OID_GEN_XMIT_ERROR, &NDIS_STATISTICS_INFO::ifOutErrors},
        {OID_GEN_XMIT_DISCARDS, &NDIS_STATISTICS_INFO::ifOutDiscards},
        {OID_GEN_DIRECTED_BYTES_RCV, &NDIS_STATISTICS_INFO::ifHCInUcastOctets},
        {OID_GEN_MULTICAST_BYTES_RCV, &NDIS_STATISTICS_INFO::ifHCInMulticastOctets},
        {OID_GEN_BROADCAST_BYTES_RCV, &NDIS_STATISTICS_INFO::ifHCInBroadcastOctets},
        {OID_GEN_DIRECTED_BYTES_XMIT, &NDIS_STATISTICS_INFO::ifHCOutUcastOctets},
        {OID_GEN_MULTICAST_BYTES_XMIT, &NDIS_STATISTICS_INFO::ifHCOutMulticastOctets},
        {OID_GEN_BROADCAST_BYTES_XMIT, &NDIS_STATISTICS_INFO::ifHCOutBroadcastOctets},
    };
    for (const auto& entry : members) {
        ULONG64 value = 0;
        // A member whose query fails stays 0; the others go on.
        if (QueryStatisticsCounter(entry.oid, &value) == NDIS_STATUS_SUCCESS) {
            info->*entry.member = value;
        }
    }
}

// ---------------------------------------------------------------- the multicast list

NDIS_STATUS Request::QueryMulticastList(OidQueryContext& context)
{
    const VirtualStationInterfaceData* vsi = MainVsi(m_adapterContext);
    if (vsi == NULL) {
        return NDIS_STATUS_FAILURE;
    }
    ULONG count = vsi->GetMulticastCount();
    if (count > kMaximumMulticastAddresses) {
        count = kMaximumMulticastAddresses;
    }
    context.Result.SetData(vsi->GetMulticastList(), count * kMacBytes);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Request::SetMulticastList(OidSetContext& context)
{
    const ULONG given = context.Request->DATA.SET_INFORMATION.InformationBufferLength;
    if (context.InformationBuffer == NULL && given != 0) {
        context.BytesRead = 0;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // No buffer and length 0: the list is cleared.
    const ULONG length = context.InformationBufferLength;
    context.BytesRead = length;
    if (length % kMacBytes != 0 || length > kMulticastListBytes) {
        context.BytesNeeded = kMacBytes;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    VirtualStationInterfaceData* vsi = MainVsi(m_adapterContext);
    if (vsi == NULL) {
        return NDIS_STATUS_FAILURE;
    }
    const ULONG count = length / kMacBytes;
    UCHAR addresses[kMulticastListBytes];
    RtlZeroMemory(addresses, sizeof(addresses));
    if (length != 0) {
        RtlCopyMemory(addresses, context.InformationBuffer, length);
    }
    const NTSTATUS applied = ApplyMulticastList(addresses, count);
    if (!NT_SUCCESS(applied)) {
        // The stored list stays the one the hardware had: a second set of
        // the same list converges, since filters already there and filters
        // already gone count as done.
        KORVU_TRACE_TAGGED(m_adapterContext->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "Multicast list of %u addresses not applied: 0x%08X", count, static_cast<unsigned>(applied));
        return applied;
    }
    QEL_CHECK(NT_SUCCESS(vsi->SetMulticastList(addresses, count)));
    m_productRequest->OnMulticastListChanged(addresses, count);
    return NDIS_STATUS_SUCCESS;
}

NTSTATUS Request::ApplyMulticastList(const UCHAR* addresses, ULONG count)
{
    const ::ReceiveFilter* filter = m_adapterContext->ReceiveFilter;
    if (m_adapterContext->State->m_adapterState != AdapterState::Running || filter == NULL ||
        (filter->GetCurrentPacketFilter() & NDIS_PACKET_TYPE_MULTICAST) == 0) {
        return STATUS_SUCCESS;
    }
    // The filters go through the firmware under the VSI's filter mutex.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    NTSTATUS status = STATUS_SUCCESS;
    const ULONG removed = RemoveStaleMulticastAddresses(addresses, count, &status);
    const ULONG added = NT_SUCCESS(status) ? AddNewMulticastAddresses(addresses, count, &status) : 0;
    KORVU_TRACE_TAGGED(m_adapterContext->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                       "Multicast list: %u filters removed, %u added (0x%08X)", removed, added,
                       static_cast<unsigned>(status));
    return status;
}

ULONG Request::RemoveStaleMulticastAddresses(const UCHAR* addresses, ULONG count, NTSTATUS* status)
{
    VirtualStationInterfaceData* vsi = MainVsi(m_adapterContext);
    if (vsi == NULL) {
        return 0;
    }
    const ULONG stored = vsi->GetMulticastCount();
    const UCHAR* list = vsi->GetMulticastList();
    ULONG removed = 0;
    for (ULONG i = 0; i < stored && i < kMaximumMulticastAddresses; ++i) {
        const UCHAR* address = list + i * kMacBytes;
        if (ListHolds(addresses, count, address)) {
            continue;
        }
        const NTSTATUS result = vsi->RemoveMacFilter(address, 1);
        if (!NT_SUCCESS(result)) {
            *status = NT_SUCCESS(*status) ? result : *status;
            continue;
        }
        ++removed;
    }
    return removed;
}

ULONG Request::AddNewMulticastAddresses(const UCHAR* addresses, ULONG count, NTSTATUS* status)
{
    VirtualStationInterfaceData* vsi = MainVsi(m_adapterContext);
    if (vsi == NULL) {
        return 0;
    }
    const ULONG stored =
        vsi->GetMulticastCount() < kMaximumMulticastAddresses ? vsi->GetMulticastCount() : kMaximumMulticastAddresses;
    const UCHAR* list = vsi->GetMulticastList();
    ULONG added = 0;
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR* address = addresses + i * kMacBytes;
        if (ListHolds(list, stored, address)) {
            continue;
        }
        const NTSTATUS result = vsi->AddMacFilterList(address, 1, FALSE, 0);
        if (!NT_SUCCESS(result)) {
            *status = NT_SUCCESS(*status) ? result : *status;
            continue;
        }
        ++added;
    }
    return added;
}
