// The adapter's receive filter component: the NDIS packet filter, turned
// into operations on the main VSI together with monitor mode and the RDMA
// L2-tags override, and, in the product object, the tunnel UDP ports.
#pragma once

#include <ndis.h>

class AdapterContext;
class VirtualStationInterfaceData;

class ReceiveFilter {
public:
    // The packet types the adapter takes (OID_GEN_CURRENT_PACKET_FILTER).
    static constexpr ULONG kSupportedFilters = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST |
                                               NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_BROADCAST |
                                               NDIS_PACKET_TYPE_PROMISCUOUS;

    explicit ReceiveFilter(AdapterContext* adapter) : m_adapter(adapter), m_currentPacketFilter(0) {}
    virtual ~ReceiveFilter() = default;

    ReceiveFilter(const ReceiveFilter&) = delete;
    ReceiveFilter& operator=(const ReceiveFilter&) = delete;

    // The body of the OID_GEN_CURRENT_PACKET_FILTER set: validates the
    // filter and, while the data path is up or coming up, applies each
    // packet type that changed (every type while Initializing) to the main
    // VSI. The filter is stored only when every step succeeded, so that a
    // repeat of a failed set runs the steps again.
    NDIS_STATUS SetPacketFilter(ULONG filter);
    // Takes the stored filter, clears it and sets it again (data path
    // bring-up: every type is programmed).
    NTSTATUS ReapplyPacketFilter();
    // The packet filter NDIS last set (NDIS_PACKET_TYPE_...) that was
    // accepted; 0 at creation.
    ULONG GetCurrentPacketFilter() const { return m_currentPacketFilter; }

    // The data path bring-up's tunnel step: with VXLAN on, the current
    // VXLAN UDP port is open (after a reset, the ports that were open are
    // programmed again first, their counts kept, and the current port takes
    // no second reference); with VXLAN off no port stays open.
    NTSTATUS UpdateTunnelPorts(BOOLEAN afterReset);

    // ---- operations of the product receive filter
    virtual NTSTATUS AddTunnelPort(USHORT udpPort) { return STATUS_SUCCESS; }
    virtual NTSTATUS RemoveTunnelPort(USHORT udpPort) { return STATUS_SUCCESS; }
    virtual void RemoveAllTunnelPorts() {}

protected:
    // Called when the new filter includes / lacks the multicast bit.
    virtual NTSTATUS OnMulticastOn() { return STATUS_SUCCESS; }
    virtual NTSTATUS OnMulticastOff() { return STATUS_SUCCESS; }
    // Whether a tunnel is open on the port, and programming again every open
    // tunnel after a reset reloaded the parser's tables.
    virtual BOOLEAN IsTunnelPortOpen(USHORT udpPort) { return FALSE; }
    virtual void ReplayTunnelPorts() {}

    AdapterContext* m_adapter;
    ULONG m_currentPacketFilter;

private:
    NDIS_STATUS ApplyPacketFilter(ULONG filter);
    // The six per-type steps on the main VSI; the first failure, else the
    // broadcast step's answer.
    NTSTATUS ApplyPacketTypes(VirtualStationInterfaceData* vsi, ULONG filter, BOOLEAN all);
};
