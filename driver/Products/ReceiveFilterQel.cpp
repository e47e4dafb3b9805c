#include "ReceiveFilterQel.h"

#include "AdapterContext.h"
#include "HardwareLayer/qel_switch_rules.h"
#include "Trace.h"
#include "VsiType.h"
#include "qel_osdep.h"

NTSTATUS ReceiveFilterQel::StandInDirectedReception()
{
    // The packet filter will add the port's MAC rule for directed
    // reception; until then the main VSI is made the port's default
    // receive VSI, which it reaches first.
    m_adapter->TraceStandIn("ReceiveFilter::SetPacketFilter");
    if (m_adapter->m_hw.port_info == NULL) {
        return STATUS_DEVICE_NOT_READY;
    }
    const int ret = qel_set_dflt_vsi(m_adapter->m_hw.port_info, static_cast<uint16_t>(MAIN_VSI_ID), 1, QEL_FLTR_RX);
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), ret == 0 ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR,
                       KORVU_TRACE_FLAG_GENERAL,
                       "directed reception (stand-in): main VSI %s the default receive VSI (%d)",
                       ret == 0 ? "is" : "could not be made", ret);
    return ret == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
