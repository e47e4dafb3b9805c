// The interface statistics block a miniport fills (revision 1).
#pragma once

#include "ndis_types.h"

// A fixed-layout record of 64-bit counters, headed by a revision and size and by a mask that says
// which counters are supported.
#define NDIS_STATISTICS_INFO_REVISION_1 1

typedef struct _NDIS_STATISTICS_INFO {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    ULONG SupportedStatistics;
    ULONG64 ifInDiscards;
    ULONG64 ifInErrors;
    ULONG64 ifHCInOctets;
    ULONG64 ifHCInUcastPkts;
    ULONG64 ifHCInMulticastPkts;
    ULONG64 ifHCInBroadcastPkts;
    ULONG64 ifHCOutOctets;
    ULONG64 ifHCOutUcastPkts;
    ULONG64 ifHCOutMulticastPkts;
    ULONG64 ifHCOutBroadcastPkts;
    // Errors come before discards here, the reverse of the receive pair above. All counters have
    // the same type, so a swap would pass the size check.
    ULONG64 ifOutErrors;
    ULONG64 ifOutDiscards;
    ULONG64 ifHCInUcastOctets;
    ULONG64 ifHCInMulticastOctets;
    ULONG64 ifHCInBroadcastOctets;
    ULONG64 ifHCOutUcastOctets;
    ULONG64 ifHCOutMulticastOctets;
    ULONG64 ifHCOutBroadcastOctets;
} NDIS_STATISTICS_INFO, *PNDIS_STATISTICS_INFO;

#define NDIS_SIZEOF_STATISTICS_INFO_REVISION_1 RTL_SIZEOF_THROUGH_FIELD(NDIS_STATISTICS_INFO, ifHCOutBroadcastOctets)

#ifdef __cplusplus
// The 4-byte header and the 4-byte mask, then 18 counters of 8 bytes: 8 + 144 = 152.
static_assert(NDIS_SIZEOF_STATISTICS_INFO_REVISION_1 == 152, "statistics information, revision 1");
#else
_Static_assert(NDIS_SIZEOF_STATISTICS_INFO_REVISION_1 == 152, "statistics information, revision 1");
#endif
