/*
 * Turns the receive filter's VXLAN port requests into calls on the hardware layer's tunnel table,
 * and its return codes into status values and traces. The class keeps no port list of its own:
 * opening, closing, lookup and replay all go through m_adapter->m_hw, so a replay after a reset
 * takes no ports from here.
 */
#include "ReceiveFilterQel.h"

#include "AdapterContext.h"
#include "HardwareLayer/qel_tunnel.h"
#include "Trace.h"

NTSTATUS ReceiveFilterQel::AddTunnelPort(USHORT udpPort)
{
    const int ret = qel_create_tunnel_port(&m_adapter->m_hw, QEL_TNL_VXLAN, udpPort);
    if (ret != 0) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "VXLAN UDP port %u not opened: %d", static_cast<unsigned>(udpPort), ret);
        QEL_CHECK(FALSE);
        return STATUS_UNSUCCESSFUL;
    }
    USHORT index = 0;
    // The lookup confirms the entry and fetches its index for the trace; the returned status does
    // not depend on it.
    if (!qel_tunnel_port_in_use(&m_adapter->m_hw, udpPort, &index)) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "VXLAN UDP port %u opened but not in the tunnel table", static_cast<unsigned>(udpPort));
        QEL_CHECK(FALSE);
    } else {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                           "VXLAN UDP port %u open: tunnel table index %u", static_cast<unsigned>(udpPort),
                           static_cast<unsigned>(index));
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReceiveFilterQel::RemoveTunnelPort(USHORT udpPort)
{
    const int ret = qel_destroy_tunnel_port(&m_adapter->m_hw, udpPort, false);
    // Tested ahead of the general failure below, because a port without a tunnel is the caller's
    // mismatch and gets a warning without a QEL_CHECK.
    if (ret == QEL_TUNNEL_NOT_OPEN) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "VXLAN UDP port %u not removed: no tunnel is open on it", static_cast<unsigned>(udpPort));
        return STATUS_UNSUCCESSFUL;
    }
    if (ret != 0) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "VXLAN UDP port %u not removed: %d", static_cast<unsigned>(udpPort), ret);
        QEL_CHECK(FALSE);
        return STATUS_SUCCESS;
    }
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                       "VXLAN UDP port %u removed", static_cast<unsigned>(udpPort));
    return STATUS_SUCCESS;
}

void ReceiveFilterQel::RemoveAllTunnelPorts()
{
    // The last argument asks for all tunnels, so the port number 0 selects nothing.
    const int ret = qel_destroy_tunnel_port(&m_adapter->m_hw, 0, true);
    // Having no tunnel open already is the wanted end state, so it is not traced as an error.
    if (ret != 0 && ret != QEL_TUNNEL_NOT_OPEN) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "tunnel ports not all removed: %d", ret);
    }
}

BOOLEAN ReceiveFilterQel::IsTunnelPortOpen(USHORT udpPort)
{
    // Only the yes or no matters here, so no index is asked for.
    return qel_tunnel_port_in_use(&m_adapter->m_hw, udpPort, NULL) ? TRUE : FALSE;
}

void ReceiveFilterQel::ReplayTunnelPorts()
{
    const int ret = qel_replay_tunnel_ports(&m_adapter->m_hw);
    if (ret != 0) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "open tunnel ports not programmed again after the reset: %d", ret);
    }
}
