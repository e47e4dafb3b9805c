// Hooks the RDMA hardware library calls where this driver has nothing to do.
#pragma once

#include <ntdef.h>

KORVU_EXTERN_C_BEGIN

// The debug hook of the RDMA hardware library (device, debug-mask bit, label
// such as "QP_CREATE WQE", address, length): does nothing.
VOID StubDoNothing(PVOID device, ULONG64 debugMask, const CHAR* label, const VOID* address, ULONG length);

// A set-up step with nothing to set up (the MPA CRC context of an IEQ): 0.
INT StubReturnZero(PVOID context);

KORVU_EXTERN_C_END
