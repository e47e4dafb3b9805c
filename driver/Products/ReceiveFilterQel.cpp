#include "ReceiveFilterQel.h"

#include "AdapterContext.h"
#include "Trace.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VsiType.h"

NTSTATUS ReceiveFilterQel::StandInDirectedReception()
{
    // The packet filter will add the port's MAC rule when NDIS sets
    // directed reception; until then it is added here.
    m_adapter->TraceStandIn("ReceiveFilter::SetPacketFilter");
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
