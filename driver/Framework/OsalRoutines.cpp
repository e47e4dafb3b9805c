#include "OsalRoutines.h"

OsalRoutines g_osalRoutines;

namespace {

constexpr OsalRoutineName kNdisAllocateSharedMemory("NdisAllocateSharedMemory");
constexpr OsalRoutineName kNdisFreeSharedMemory("NdisFreeSharedMemory");

}  // namespace

void OsalInitializeRoutines(ULONG ndisVersion)
{
    g_osalRoutines.exAllocatePool3 = NULL;
    InterlockedExchange(&g_osalRoutines.exAllocatePool3LookedUp, 0);
    g_osalRoutines.ndisVersion = ndisVersion;

    NDIS_STRING name = kNdisAllocateSharedMemory.AsUnicodeString();
    g_osalRoutines.ndisAllocateSharedMemory =
        reinterpret_cast<OsalNdisAllocateSharedMemoryRoutine>(NdisGetRoutineAddress(&name));
    name = kNdisFreeSharedMemory.AsUnicodeString();
    g_osalRoutines.ndisFreeSharedMemory = reinterpret_cast<OsalNdisFreeSharedMemoryRoutine>(NdisGetRoutineAddress(&name));
}
