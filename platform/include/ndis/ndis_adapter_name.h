// The adapter's instance name: the friendly name NDIS gives the adapter
// behind a miniport handle (the name the system shows for the network
// connection's device).
#pragma once

#include "ndis_types.h"

KORVU_EXTERN_C_BEGIN

// Copies the adapter's instance name into memory that NDIS allocates; the
// caller frees AdapterInstanceName->Buffer with NdisFreeMemory once it has
// copied the text. On failure the string is left empty (Buffer NULL).
// PASSIVE_LEVEL.
NDIS_STATUS NdisMQueryAdapterInstanceName(PNDIS_STRING AdapterInstanceName, NDIS_HANDLE MiniportHandle);

KORVU_EXTERN_C_END
