// Failed-check reporter and minimal trace output of the driver.
//
// Every internal check of the driver goes through QEL_CHECK: a check that
// does not hold is reported with its expression text, source file and line,
// and execution continues on the caller's failure path. The check is an
// expression that yields whether the condition held, so a caller can write
//     if (!QEL_CHECK(p != NULL)) { return STATUS_INVALID_PARAMETER; }
#pragma once

#include <ndis.h>
#include <km/etw.h>  // the trace levels (TRACE_LEVEL_ERROR ...)

// Tag of trace lines written without an adapter.
#define QEL_DRIVER_TAG "qela[?]"

// Reports a failed internal check. Never stops the system.
void TraceAssertionFailure(const char* expression, const char* sourceFile, int line);

// The debug-print level a trace level is written at.
inline ULONG TraceDebugPrintLevel(ULONG level)
{
    if (level <= TRACE_LEVEL_ERROR) {
        return DPFLTR_ERROR_LEVEL;
    }
    return level == TRACE_LEVEL_WARNING ? DPFLTR_WARNING_LEVEL : DPFLTR_INFO_LEVEL;
}

#define QEL_CHECK(expr) \
    ((expr) ? true : (TraceAssertionFailure(#expr, __FILE__, __LINE__), false))

// A trace line of code that has no adapter at hand (printf-style format).
#define QEL_TRACE(level, format, ...) \
    DbgPrintEx(DPFLTR_IHVNETWORK_ID, TraceDebugPrintLevel(level), QEL_DRIVER_TAG " " format "\n" __VA_OPT__(, ) __VA_ARGS__)
