#include "Stubs.h"

KORVU_EXTERN_C_BEGIN

VOID StubDoNothing(PVOID device, ULONG64 debugMask, const CHAR* label, const VOID* address, ULONG length) {}

INT StubReturnZero(PVOID context) { return 0; }

KORVU_EXTERN_C_END
