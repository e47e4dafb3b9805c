// The registry keyword reader: every integer setting of the driver comes
// from the adapter's keywords through ReadRegKey, bounded by a minimum and a
// maximum, and lands in a RegKeyValue holder.
#pragma once

#include <ndis.h>

#include "ConfigurationEnvironment.h"
#include "RegKeyValue.h"

// Reads `keyword` (8-bit characters) as an integer through the configuration
// handle. Absent, or no handle: `defaultValue`, outcome Absent. Found outside
// [minimum, maximum] (compared as unsigned 32-bit values): with `clamp` the
// nearer bound, else the default; outcome OutOfRange. Otherwise the value
// read, outcome Read. Returns STATUS_SUCCESS in all these cases; above
// PASSIVE_LEVEL, or for an empty keyword, STATUS_UNSUCCESSFUL and nothing is
// written. `traceName` may be NULL.
NTSTATUS ReadRegKey(const char* traceName, NDIS_HANDLE configHandle, const char* keyword, ULONG minimum,
                    ULONG maximum, ULONG defaultValue, BOOLEAN clamp, BOOLEAN log, RegKeyOutcome* outcome,
                    ULONG* value);

// ReadRegKey with the adapter's trace name (none without an adapter). On
// success the value, truncated to the holder's width, becomes the configured
// value and the outcome is stored; in every case the configured value is then
// copied into the current value. Returns ReadRegKey's status.
NTSTATUS ReadRegKeyU8(RegKeyValueU8* holder, const ConfigurationEnvironment* adapter, NDIS_HANDLE configHandle,
                      const char* keyword, ULONG minimum, ULONG maximum, ULONG defaultValue, BOOLEAN clamp,
                      BOOLEAN log);
NTSTATUS ReadRegKeyU16(RegKeyValueU16* holder, const ConfigurationEnvironment* adapter, NDIS_HANDLE configHandle,
                       const char* keyword, ULONG minimum, ULONG maximum, ULONG defaultValue, BOOLEAN clamp,
                       BOOLEAN log);
NTSTATUS ReadRegKeyU32(RegKeyValueU32* holder, const ConfigurationEnvironment* adapter, NDIS_HANDLE configHandle,
                       const char* keyword, ULONG minimum, ULONG maximum, ULONG defaultValue, BOOLEAN clamp,
                       BOOLEAN log);

// Opens the configuration of the device or adapter behind a miniport handle
// (AddDevice's or InitializeEx's); null when it cannot be opened.
NDIS_HANDLE OpenAdapterConfiguration(NDIS_HANDLE miniportHandle);
