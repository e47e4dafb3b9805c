// Failed-check reporter and the plain trace line of the driver.
//
// Every internal check of the driver goes through QEL_CHECK: a check that
// does not hold is reported with its expression text, source file and line,
// and execution continues on the caller's failure path. The check is an
// expression that yields whether the condition held, so a caller can write
//     if (!QEL_CHECK(p != NULL)) { return STATUS_INVALID_PARAMETER; }
//
// QEL_TRACE is a trace line of code that has no adapter at hand: the same
// software-trace line as KORVU_TRACE (TraceGlue.h), with the driver tag and
// the level tag, written only when a trace session takes its level and the
// general flag bit.
#pragma once

#include <ndis.h>
#include <km/etw.h>  // the trace levels (TRACE_LEVEL_ERROR ...)

#include "TraceGlue.h"

// Reports a failed internal check. Never stops the system.
void TraceAssertionFailure(const char* expression, const char* sourceFile, int line);

#define QEL_CHECK(expr) \
    ((expr) ? true : (TraceAssertionFailure(#expr, __FILE__, __LINE__), false))

// A trace line of code that has no adapter at hand (printf-style format).
#define QEL_TRACE(level, format, ...) KORVU_TRACE((level), KORVU_TRACE_FLAG_GENERAL, format __VA_OPT__(, ) __VA_ARGS__)
