// Receive-side scaling version 2 (NDIS 6.80 and later): the two requests
// and one entry of the indirection-entry request, which moves one
// indirection-table entry (or the primary or default processor) of a vPort
// to another processor.
#pragma once

#include "ndis_types.h"
#include "ndis_memory.h"
#include "../km/ke.h"

#define OID_GEN_RECEIVE_SCALE_PARAMETERS_V2 0x00010214
#define OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES 0x000102C0

// The vPort of the default (PF) port.
#define NDIS_DEFAULT_VPORT_ID 0

#define NDIS_RSS_SET_INDIRECTION_ENTRY_FLAG_PRIMARY_PROCESSOR 0x00000001
#define NDIS_RSS_SET_INDIRECTION_ENTRY_FLAG_DEFAULT_PROCESSOR 0x00000002

typedef struct _NDIS_RSS_SET_INDIRECTION_ENTRY {
    ULONG SwitchId;
    NDIS_NIC_SWITCH_VPORT_ID VPortId;
    ULONG Flags;
    USHORT IndirectionTableIndex;
    PROCESSOR_NUMBER TargetProcessorNumber;
    NDIS_STATUS EntryStatus;  // written by the miniport
} NDIS_RSS_SET_INDIRECTION_ENTRY, *PNDIS_RSS_SET_INDIRECTION_ENTRY;

#ifdef __cplusplus
#define KORVU_NDIS_RSS_ASSERT static_assert
#else
#define KORVU_NDIS_RSS_ASSERT _Static_assert
#endif
KORVU_NDIS_RSS_ASSERT(sizeof(NDIS_RSS_SET_INDIRECTION_ENTRY) == 24, "NDIS_RSS_SET_INDIRECTION_ENTRY");
KORVU_NDIS_RSS_ASSERT(FIELD_OFFSET(NDIS_RSS_SET_INDIRECTION_ENTRY, TargetProcessorNumber) == 14,
                      "NDIS_RSS_SET_INDIRECTION_ENTRY.TargetProcessorNumber");
#undef KORVU_NDIS_RSS_ASSERT
