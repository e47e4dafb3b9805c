/*
 * Holds the single driver-wide record, prepares its adapter list, two of its mutexes and its build
 * text, and wraps optional NDIS routines. Each wrapper reads its pointer from the record at call
 * time and forwards the arguments unchanged, or traces the missing routine and returns a fixed
 * answer. A caller can therefore use the wrappers without testing for the routine first.
 */
#include "DriverGlobals.h"

#include "TraceGlue.h"

// Static storage starts zeroed, so each optional routine pointer is null until a lookup fills it.
DriverGlobals g_driverGlobals;

NTSTATUS InitDriverGlobals(DriverGlobals* globals) {
    // A zeroed list head is not a valid empty list; it must point to itself before any insertion
    // or walk. Running this again would drop the adapters already linked.
    InitializeListHead(&globals->adapterList);
    KeInitializeMutex(&globals->adapterListMutex, kDriverMutexLevel);
    KeInitializeMutex(&globals->deviceHardwareMutex, kDriverMutexLevel);
    globals->deviceResetDone = FALSE;
    const CHAR* build = KORVU_BUILD_STRING;
    SIZE_T i = 0;
    // Copies at most 16 characters, so the terminator lands at index 16 at the latest, inside the
    // 32-byte buffer. The present 14-character text ends with its terminator at index 14.
    for (; i < kBuildStringCopyLimit && build[i] != 0; ++i) globals->buildString[i] = build[i];
    globals->buildString[i] = 0;
    return STATUS_SUCCESS;
}

namespace {

VOID TraceMissing(const CHAR* routine) {
    KORVU_TRACE(TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL, "%s is not available", routine);
}

}  // namespace

NDIS_STATUS OptionalNdisMEnableVirtualization(NDIS_HANDLE miniportHandle, USHORT numVFs, BOOLEAN enableVfMigration,
                                              BOOLEAN enableMigrationInterrupt, BOOLEAN enableVirtualization) {
    NdisMEnableVirtualizationRoutine routine = g_driverGlobals.optionalNdisRoutines.ndisMEnableVirtualization;
    if (routine == nullptr) {
        TraceMissing("NdisMEnableVirtualization");
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    return routine(miniportHandle, numVFs, enableVfMigration, enableMigrationInterrupt, enableVirtualization);
}

NDIS_STATUS OptionalNdisMGetVirtualDeviceLocation(NDIS_HANDLE miniportHandle, USHORT vfId, PUSHORT segmentNumber,
                                                  PUCHAR busNumber, PUCHAR deviceNumber, PUCHAR functionNumber) {
    NdisMGetVirtualDeviceLocationRoutine routine = g_driverGlobals.optionalNdisRoutines.ndisMGetVirtualDeviceLocation;
    // On this path the location outputs are left unwritten, so they are meaningful only after a
    // successful status.
    if (routine == nullptr) {
        TraceMissing("NdisMGetVirtualDeviceLocation");
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    return routine(miniportHandle, vfId, segmentNumber, busNumber, deviceNumber, functionNumber);
}

ULONG OptionalNdisMGetVirtualFunctionBusData(NDIS_HANDLE miniportHandle, USHORT vfId, PVOID buffer, ULONG offset,
                                             ULONG length) {
    NdisMGetVirtualFunctionBusDataRoutine routine = g_driverGlobals.optionalNdisRoutines.ndisMGetVirtualFunctionBusData;
    // The result is a byte count, not a status: 0 means nothing was read, and the buffer is left
    // as the caller passed it.
    if (routine == nullptr) {
        TraceMissing("NdisMGetVirtualFunctionBusData");
        return 0;
    }
    return routine(miniportHandle, vfId, buffer, offset, length);
}

ULONG OptionalNdisMSetVirtualFunctionBusData(NDIS_HANDLE miniportHandle, USHORT vfId, PVOID buffer, ULONG offset,
                                             ULONG length) {
    NdisMSetVirtualFunctionBusDataRoutine routine = g_driverGlobals.optionalNdisRoutines.ndisMSetVirtualFunctionBusData;
    // Here 0 means that no bytes were written to the virtual function.
    if (routine == nullptr) {
        TraceMissing("NdisMSetVirtualFunctionBusData");
        return 0;
    }
    return routine(miniportHandle, vfId, buffer, offset, length);
}

NDIS_STATUS OptionalNdisMQueryProbedBars(NDIS_HANDLE miniportHandle, PULONG baseRegisterValues) {
    NdisMQueryProbedBarsRoutine routine = g_driverGlobals.optionalNdisRoutines.ndisMQueryProbedBars;
    // The caller's array is not filled when the routine is missing.
    if (routine == nullptr) {
        TraceMissing("NdisMQueryProbedBars");
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    return routine(miniportHandle, baseRegisterValues);
}
