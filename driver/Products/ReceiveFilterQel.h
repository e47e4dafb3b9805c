// The product's receive filter: the packet filter and the tunnel UDP ports.
// Not part of the driver yet: the framework's answers stand.
//
// Its tunnel ports go through the hardware layer's qel_create_tunnel_port
// and qel_destroy_tunnel_port (qel_tunnel.h). When it removes one port, the
// answer for a port that is not open is QEL_TUNNEL_NOT_OPEN (-1), not the
// hardware layer's "does not exist" (-15): that is the code to take as
// "already closed".
#pragma once

#include <ndis.h>

#include "ReceiveFilter.h"

class VirtualStationInterfaceData;

class ReceiveFilterQel : public ReceiveFilter {
public:
    explicit ReceiveFilterQel(AdapterContext* adapter) : ReceiveFilter(adapter) {}
    ~ReceiveFilterQel() override = default;

    NDIS_STATUS SetPacketFilter(ULONG filter) override;

private:
    // What setting directed reception will do: the port's MAC rule for the
    // main VSI.
    NTSTATUS StandInDirectedReception();
    // And broadcast reception: the main VSI's broadcast rule.
    NTSTATUS StandInBroadcastReception();
    // One rule of the main VSI, traced as `what`.
    NTSTATUS StandInReception(NTSTATUS (VirtualStationInterfaceData::*addRule)(), const char* what);
};
