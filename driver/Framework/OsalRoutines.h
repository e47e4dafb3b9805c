// Driver-global record of the kernel and NDIS routines that the system and
// memory services look up at run time, and of the NDIS version the driver
// registered with. Driver entry fills it; the pool service completes the
// "ExAllocatePool3" look-up on its first call.
#pragma once

#include <ndis.h>

typedef PVOID (*OsalExAllocatePool3Routine)(POOL_FLAGS flags, SIZE_T numberOfBytes, ULONG tag,
                                            PCPOOL_EXTENDED_PARAMETER extendedParameters,
                                            ULONG extendedParametersCount);
typedef NDIS_STATUS (*OsalNdisAllocateSharedMemoryRoutine)(NDIS_HANDLE ndisHandle,
                                                           PNDIS_SHARED_MEMORY_PARAMETERS parameters,
                                                           PNDIS_HANDLE allocationHandle);
typedef VOID (*OsalNdisFreeSharedMemoryRoutine)(NDIS_HANDLE ndisHandle, NDIS_HANDLE allocationHandle);

struct OsalRoutines {
    // "ExAllocatePool3": looked up once, on the first pool allocation.
    LONG exAllocatePool3LookedUp;  // once-flag, set by interlocked exchange
    OsalExAllocatePool3Routine exAllocatePool3;

    // Optional NDIS routines of the shared-memory service; null when absent.
    OsalNdisAllocateSharedMemoryRoutine ndisAllocateSharedMemory;
    OsalNdisFreeSharedMemoryRoutine ndisFreeSharedMemory;

    // The NDIS version the driver registered with (major << 16 | minor).
    ULONG ndisVersion;
};

extern OsalRoutines g_osalRoutines;

// Clears the record, stores the NDIS version and looks up the optional NDIS
// shared-memory routines by name. The "ExAllocatePool3" look-up is left to
// the first pool allocation. Called at PASSIVE_LEVEL from driver entry.
void OsalInitializeRoutines(ULONG ndisVersion);

// The NDIS version the driver registered with.
inline ULONG OsalNdisVersion()
{
    return g_osalRoutines.ndisVersion;
}

// A routine name as the look-up routines take it: an ASCII literal widened
// at compile time, so the code does not depend on the width of wchar_t.
template <SIZE_T N>
struct OsalRoutineName {
    WCHAR text[N];
    constexpr OsalRoutineName(const char (&ascii)[N]) : text{}
    {
        for (SIZE_T i = 0; i < N; ++i) {
            text[i] = static_cast<WCHAR>(static_cast<UCHAR>(ascii[i]));
        }
    }
    UNICODE_STRING AsUnicodeString() const
    {
        UNICODE_STRING s;
        s.Length = static_cast<USHORT>((N - 1) * sizeof(WCHAR));
        s.MaximumLength = static_cast<USHORT>(N * sizeof(WCHAR));
        s.Buffer = const_cast<PWSTR>(text);
        return s;
    }
};
