#include "ReceiveFilterQel.h"

#include "AdapterContext.h"
#include "Trace.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VsiType.h"

NDIS_STATUS ReceiveFilterQel::SetPacketFilter(ULONG filter)
{
    // The packet filter is not built: of what NDIS sets only directed
    // reception takes effect, through the port's MAC rule.
    m_adapter->TraceStandIn("ReceiveFilter::SetPacketFilter");
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                       "packet filter 0x%08X (stand-in): only directed reception is applied",
                       static_cast<unsigned>(filter));
    if ((filter & NDIS_PACKET_TYPE_DIRECTED) == 0) {
        return NDIS_STATUS_SUCCESS;
    }
    // The rule goes through the firmware under the VSI's filter mutex: not
    // from a request made above PASSIVE_LEVEL.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "packet filter 0x%08X: directed reception needs PASSIVE_LEVEL (IRQL %u)",
                           static_cast<unsigned>(filter), static_cast<unsigned>(KeGetCurrentIrql()));
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    return StandInDirectedReception();
}

NTSTATUS ReceiveFilterQel::StandInDirectedReception()
{
    VirtualStationInterfaceData* vsi =
        m_adapter->VsiMgmt != NULL ? m_adapter->VsiMgmt->GetVsiByIndex(MAIN_VSI_ID) : NULL;
    if (vsi == NULL) {
        return STATUS_DEVICE_NOT_READY;
    }
    const NTSTATUS status = vsi->AddPortMacFilter();
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR,
                       KORVU_TRACE_FLAG_GENERAL, "directed reception (stand-in): the port's MAC rule for the main VSI: 0x%08X",
                       static_cast<unsigned>(status));
    return status;
}
