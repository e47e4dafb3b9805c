// The power and wake-on-LAN OIDs of the request component: the PnP power
// OIDs (capabilities, query and set power), the PM parameters (query and
// set), wake patterns and protocol offloads (add and remove). Each buffer is
// checked against its record's size before it is read; a short one answers
// NDIS_STATUS_INVALID_LENGTH with the bytes needed.
#pragma once

#include <ndis.h>
#include <ndis/ndis_oid.h>

class AdapterContext;

class PowerRequest {
public:
    // NDIS_STATUS_INVALID_OID for an OID that is not one of these.
    static NDIS_STATUS Query(AdapterContext* adapter, PNDIS_OID_REQUEST request);
    static NDIS_STATUS Set(AdapterContext* adapter, PNDIS_OID_REQUEST request);
};
