#include "Trace.h"

void TraceAssertionFailure(const char* expression, const char* sourceFile, int line)
{
    DbgPrintEx(DPFLTR_IHVNETWORK_ID, DPFLTR_WARNING_LEVEL, QEL_DRIVER_TAG " Assertion failed: %s, file %s, line %d\n",
               expression != NULL ? expression : "?", sourceFile != NULL ? sourceFile : "?", line);
}
