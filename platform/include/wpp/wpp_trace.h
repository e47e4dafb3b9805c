// Software tracing: one control block per driver, switched on by a trace
// session that picks a level and a set of flag bits. A trace line is written
// only when its level is at or below the session's level and one of its flag
// bits is enabled. Lines are formatted printf-style; besides the C
// conversions, %ws takes a NUL-terminated UTF-16 string and %wZ a
// PCUNICODE_STRING.
//
// Every line carries the trace message GUID of the source file that wrote it
// (WPP_THIS_FILE_GUID): a fixed value per file, derived from the file's name
// without its folders, so it is the same in every build and checkout and
// changes only when the file is renamed.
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
// The same with the trace message GUID of the writing source file.
VOID WppTraceFileMessage(UCHAR Level, ULONG Flags, LPCGUID MessageGuid, PCSTR Format, ...);

BOOLEAN WppRecorderIsDefaultLogAvailable(VOID);
NTSTATUS WppRecorderConfigure(PRECORDER_CONFIGURE_PARAMS ConfigureParams);

KORVU_EXTERN_C_END

#define WPP_INIT_TRACING(DriverObject, RegistryPath) \
    WppInitTracing((PVOID)(DriverObject), (PCUNICODE_STRING)(RegistryPath))
#define WPP_CLEANUP(DriverObject) WppCleanupTracing((PVOID)(DriverObject))
#define WPP_LEVEL_FLAGS_ENABLED(Level, Flags) WppTraceEnabled((UCHAR)(Level), (ULONG)(Flags))

// ---------------------------------------------------------------- trace message GUIDs
#ifdef __cplusplus
// 64-bit FNV-1a of the file name in `path` (the part after the last '/' or '\\').
constexpr unsigned long long WppFileNameHash(const char* path, unsigned long long basis) {
    const char* name = path;
    for (const char* p = path; *p != 0; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    unsigned long long hash = basis;
    for (const char* p = name; *p != 0; ++p) {
        hash ^= static_cast<unsigned char>(*p);
        hash *= 0x100000001B3ull;
    }
    return hash;
}

// A name-based GUID (version 5 layout, RFC 4122 variant) from two hashes.
constexpr GUID WppGuidFromHashes(unsigned long long high, unsigned long long low) {
    GUID guid = {};
    guid.Data1 = static_cast<ULONG>(high >> 32);
    guid.Data2 = static_cast<USHORT>(high >> 16);
    guid.Data3 = static_cast<USHORT>((high & 0x0FFF) | 0x5000);
    guid.Data4[0] = static_cast<UCHAR>(((low >> 56) & 0x3F) | 0x80);
    for (int i = 1; i < 8; ++i) guid.Data4[i] = static_cast<UCHAR>(low >> (8 * (7 - i)));
    return guid;
}

constexpr GUID WppFileMessageGuid(const char* path) {
    return WppGuidFromHashes(WppFileNameHash(path, 0xCBF29CE484222325ull), WppFileNameHash(path, 0x84222325CBF29CE4ull));
}

// One GUID object per file name.
template <unsigned long long High, unsigned long long Low>
inline constexpr GUID kWppFileMessageGuid = WppGuidFromHashes(High, Low);

#define WPP_THIS_FILE_GUID                                                      \
    (&kWppFileMessageGuid<WppFileNameHash(__FILE__, 0xCBF29CE484222325ull),     \
                          WppFileNameHash(__FILE__, 0x84222325CBF29CE4ull)>)
#else
#define WPP_THIS_FILE_GUID ((LPCGUID)0)
#endif

// TraceEvents(TRACE_LEVEL_ERROR, FLAG, "format", arguments...)
#define TraceEvents(Level, Flags, ...)                                                          \
    do {                                                                                        \
        if (WppTraceEnabled((UCHAR)(Level), (ULONG)(Flags)))                                    \
            WppTraceFileMessage((UCHAR)(Level), (ULONG)(Flags), WPP_THIS_FILE_GUID, __VA_ARGS__); \
    } while (0)
