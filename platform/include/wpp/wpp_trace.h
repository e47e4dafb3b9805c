// Software tracing: one control block per driver, switched on by a trace
// session that picks a level and a set of flag bits. A trace line is written
// only when its level is at or below the session's level and one of its flag
// bits is enabled. Lines are formatted printf-style; besides the C
// conversions, %ws takes a NUL-terminated UTF-16 string and %wZ a
// PCUNICODE_STRING.
//
// The in-flight recorder keeps the last lines of a driver in a default log
// that the driver may ask to be created.
#pragma once

#include "../ntdef.h"
#include "../ntstatus.h"
#include "../km/etw.h"

#define WPP_FLAG(bit) ((ULONG)1 << (bit))

typedef struct _RECORDER_CONFIGURE_PARAMS {
    ULONG Size;
    BOOLEAN CreateDefaultLog;
} RECORDER_CONFIGURE_PARAMS, *PRECORDER_CONFIGURE_PARAMS;

#define RECORDER_CONFIGURE_PARAMS_INIT(Params)              \
    do {                                                    \
        (Params)->Size = sizeof(RECORDER_CONFIGURE_PARAMS); \
        (Params)->CreateDefaultLog = TRUE;                  \
    } while (0)

KORVU_EXTERN_C_BEGIN

// Starts and stops the driver's control block.
VOID WppInitTracing(PVOID DriverObject, PCUNICODE_STRING RegistryPath);
VOID WppCleanupTracing(PVOID DriverObject);

// TRUE when a line of this level with any of these flag bits would be written.
BOOLEAN WppTraceEnabled(UCHAR Level, ULONG Flags);
// Writes one line (the caller has checked WppTraceEnabled).
VOID WppTraceMessage(UCHAR Level, ULONG Flags, PCSTR Format, ...);

BOOLEAN WppRecorderIsDefaultLogAvailable(VOID);
NTSTATUS WppRecorderConfigure(PRECORDER_CONFIGURE_PARAMS ConfigureParams);

KORVU_EXTERN_C_END

#define WPP_INIT_TRACING(DriverObject, RegistryPath) \
    WppInitTracing((PVOID)(DriverObject), (PCUNICODE_STRING)(RegistryPath))
#define WPP_CLEANUP(DriverObject) WppCleanupTracing((PVOID)(DriverObject))
#define WPP_LEVEL_FLAGS_ENABLED(Level, Flags) WppTraceEnabled((UCHAR)(Level), (ULONG)(Flags))

// TraceEvents(TRACE_LEVEL_ERROR, FLAG, "format", arguments...)
#define TraceEvents(Level, Flags, ...)                                           \
    do {                                                                         \
        if (WppTraceEnabled((UCHAR)(Level), (ULONG)(Flags)))                     \
            WppTraceMessage((UCHAR)(Level), (ULONG)(Flags), __VA_ARGS__);        \
    } while (0)
