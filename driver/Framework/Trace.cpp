/*
 * Hands a failed check's text, file and line to TraceFailedCheck.
 */
#include "Trace.h"

#include "TraceGlue.h"

void TraceAssertionFailure(const char* expression, const char* sourceFile, int line)
{
    TraceFailedCheck(expression, sourceFile, line);
}
