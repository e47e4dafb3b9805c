// The product's receive filter: the tunnel UDP ports, which the device's
// parser takes as VXLAN, through the hardware layer's tunnel table
// (qel_tunnel.h).
#pragma once

#include <ndis.h>

#include "ReceiveFilter.h"

class ReceiveFilterQel : public ReceiveFilter {
public:
    explicit ReceiveFilterQel(AdapterContext* adapter) : ReceiveFilter(adapter) {}
    ~ReceiveFilterQel() override = default;

    // Opens a VXLAN tunnel on the port, or takes another reference on it:
    // STATUS_UNSUCCESSFUL when the hardware layer cannot.
    NTSTATUS AddTunnelPort(USHORT udpPort) override;
    // Drops one reference on the port's tunnel: STATUS_UNSUCCESSFUL when no
    // tunnel is open on it.
    NTSTATUS RemoveTunnelPort(USHORT udpPort) override;
    // Closes every tunnel whatever its references.
    void RemoveAllTunnelPorts() override;

protected:
    BOOLEAN IsTunnelPortOpen(USHORT udpPort) override;
    void ReplayTunnelPorts() override;
};
