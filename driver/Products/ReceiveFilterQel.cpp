#include "ReceiveFilterQel.h"

#include "AdapterContext.h"
#include "Trace.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VsiType.h"

NDIS_STATUS ReceiveFilterQel::SetPacketFilter(ULONG filter)
{
    // The packet filter is not built: of what NDIS sets only directed and
    // broadcast reception take effect, through the port's MAC rule and the
    // broadcast rule, and neither is taken back when its bit goes.
    m_adapter->TraceStandIn("ReceiveFilter::SetPacketFilter");
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                       "packet filter 0x%08X (stand-in): only directed and broadcast reception are applied, and the "
                       "multicast list when it is set with the multicast bit on; all-multicast and promiscuous "
                       "reception are not, nor is a cleared bit",
                       static_cast<unsigned>(filter));
    if ((filter & (NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST)) == 0) {
        m_currentPacketFilter = filter;
        return NDIS_STATUS_SUCCESS;
    }
    // The rules go through the firmware under the VSI's filter mutex: not
    // from a request made above PASSIVE_LEVEL.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "packet filter 0x%08X: its rules need PASSIVE_LEVEL (IRQL %u)",
                           static_cast<unsigned>(filter), static_cast<unsigned>(KeGetCurrentIrql()));
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if ((filter & NDIS_PACKET_TYPE_DIRECTED) != 0) {
        status = StandInDirectedReception();
    }
    if (NT_SUCCESS(status) && (filter & NDIS_PACKET_TYPE_BROADCAST) != 0) {
        status = StandInBroadcastReception();
    }
    if (NT_SUCCESS(status)) {
        m_currentPacketFilter = filter;
    }
    return status;
}

NTSTATUS ReceiveFilterQel::StandInBroadcastReception()
{
    return StandInReception(&VirtualStationInterfaceData::AddBroadcastFilter,
                            "broadcast reception (stand-in): the main VSI's broadcast rule");
}

NTSTATUS ReceiveFilterQel::StandInDirectedReception()
{
    return StandInReception(&VirtualStationInterfaceData::AddPortMacFilter,
                            "directed reception (stand-in): the port's MAC rule for the main VSI");
}

NTSTATUS ReceiveFilterQel::StandInReception(NTSTATUS (VirtualStationInterfaceData::*addRule)(), const char* what)
{
    VirtualStationInterfaceData* vsi =
        m_adapter->VsiMgmt != NULL ? m_adapter->VsiMgmt->GetVsiByIndex(MAIN_VSI_ID) : NULL;
    if (vsi == NULL) {
        return STATUS_DEVICE_NOT_READY;
    }
    const NTSTATUS status = (vsi->*addRule)();
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR,
                       KORVU_TRACE_FLAG_GENERAL, "%s: 0x%08X", what, static_cast<unsigned>(status));
    return status;
}
