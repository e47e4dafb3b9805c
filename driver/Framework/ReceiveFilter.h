// The adapter's receive filter component: the packet filter and, in the
// product object, the tunnel UDP ports. Not part of the driver yet.
#pragma once

#include <ndis.h>

class AdapterContext;

class ReceiveFilter {
public:
    explicit ReceiveFilter(AdapterContext* adapter) : m_adapter(adapter) {}
    virtual ~ReceiveFilter() = default;

    ReceiveFilter(const ReceiveFilter&) = delete;
    ReceiveFilter& operator=(const ReceiveFilter&) = delete;

    // Clears the stored packet filter and sets it again.
    virtual NTSTATUS ReapplyPacketFilter() { return STATUS_NOT_SUPPORTED; }
    // The packet filter NDIS set (NDIS_PACKET_TYPE_...). No packet filter
    // is kept yet: none.
    ULONG GetCurrentPacketFilter() const { return 0; }
    // ---- operations of the product receive filter
    virtual NTSTATUS AddTunnelPort(USHORT udpPort) { return STATUS_NOT_SUPPORTED; }
    virtual void RemoveAllTunnelPorts() {}
    // Until the packet filter is built: what setting directed reception
    // will do, the main VSI receiving the frames addressed to the port (a
    // stand-in, traced as such).
    virtual NTSTATUS StandInDirectedReception() { return STATUS_NOT_SUPPORTED; }

protected:
    AdapterContext* m_adapter;
};
