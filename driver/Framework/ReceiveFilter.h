// The adapter's receive filter component: the packet filter and, in the
// product object, the tunnel UDP ports. Not part of the driver yet.
#pragma once

#include <ndis.h>

class AdapterContext;

class ReceiveFilter {
public:
    explicit ReceiveFilter(AdapterContext* adapter) : m_adapter(adapter), m_currentPacketFilter(0) {}
    virtual ~ReceiveFilter() = default;

    ReceiveFilter(const ReceiveFilter&) = delete;
    ReceiveFilter& operator=(const ReceiveFilter&) = delete;

    // Clears the stored packet filter and sets it again.
    virtual NTSTATUS ReapplyPacketFilter() { return STATUS_NOT_SUPPORTED; }
    // The packet filter NDIS last set (NDIS_PACKET_TYPE_...) that was
    // accepted; 0 at creation.
    ULONG GetCurrentPacketFilter() const { return m_currentPacketFilter; }
    // ---- operations of the product receive filter
    virtual NTSTATUS AddTunnelPort(USHORT udpPort) { return STATUS_NOT_SUPPORTED; }
    virtual void RemoveAllTunnelPorts() {}
    // The body of the OID_GEN_CURRENT_PACKET_FILTER set. Until the packet
    // filter is built the product stands in for it: directed reception
    // (NDIS_PACKET_TYPE_DIRECTED) gives the main VSI the frames addressed to
    // the port, nothing else of the filter is applied, and it traces so.
    virtual NDIS_STATUS SetPacketFilter(ULONG filter) { return NDIS_STATUS_NOT_SUPPORTED; }

    // ---- removal of one tunnel port (the VXLAN port moves)
    virtual NTSTATUS RemoveTunnelPort(USHORT udpPort) { return STATUS_NOT_SUPPORTED; }

protected:
    AdapterContext* m_adapter;
    ULONG m_currentPacketFilter;
};
