// The driver-wide record: one per driver image, zero at load, living from
// driver entry to unload. It holds the driver object and NDIS handles, the
// NDIS version the driver registered with, the optional NDIS routines found
// at entry, the build text and the driver-wide locks.
#pragma once

#include <ndis.h>
#include <km/iomgr.h>
#include <ndis/ndis_miniport.h>

// NDIS versions as the driver compares them: major << 16 | minor.
constexpr ULONG kNdisVersion620 = 0x00060014;
constexpr ULONG kNdisVersion630 = 0x0006001E;
constexpr ULONG kNdisVersion640 = 0x00060028;
constexpr ULONG kNdisVersion650 = 0x00060032;
constexpr ULONG kNdisVersion660 = 0x0006003C;
constexpr ULONG kNdisVersion670 = 0x00060046;
constexpr ULONG kNdisVersion680 = 0x00060050;
constexpr ULONG kNdisVersion681 = 0x00060051;
constexpr ULONG kNdisVersion682 = 0x00060052;
constexpr ULONG kNdisVersion683 = 0x00060053;
constexpr ULONG kNdisVersion684 = 0x00060054;
constexpr ULONG kNdisVersion685 = 0x00060055;

// Level of the driver-wide kernel mutexes.
constexpr ULONG kDriverMutexLevel = 0xFFFF;

// Records the optional routines take; they are described where they are used.
struct _NDIS_SYSTEM_PROCESSOR_INFO_EX;
struct _NDIS_RSS_PROCESSOR_INFO;
struct _NDIS_MSIX_CONFIG_PARAMETERS;
struct _NDIS_SYSTEM_PROCESSOR_INFO;

typedef ULONG (*NdisCurrentProcessorIndexRoutine)(VOID);
typedef NDIS_STATUS (*NdisGetProcessorInformationExRoutine)(NDIS_HANDLE NdisHandle,
                                                            struct _NDIS_SYSTEM_PROCESSOR_INFO_EX* SystemProcessorInfo,
                                                            SIZE_T BufferSize, PSIZE_T OutputSize);
typedef NDIS_STATUS (*NdisGetRssProcessorInformationRoutine)(NDIS_HANDLE NdisHandle,
                                                             struct _NDIS_RSS_PROCESSOR_INFO* RssProcessorInfo,
                                                             PSIZE_T Size);
typedef NDIS_STATUS (*NdisMConfigMSIXTableEntryRoutine)(NDIS_HANDLE NdisMiniportHandle,
                                                        struct _NDIS_MSIX_CONFIG_PARAMETERS* MsixConfigParameters);
typedef NDIS_STATUS (*NdisGetProcessorInformationRoutine)(struct _NDIS_SYSTEM_PROCESSOR_INFO* SystemProcessorInfo);
typedef NDIS_STATUS (*NdisMEnableVirtualizationRoutine)(NDIS_HANDLE NdisMiniportHandle, USHORT NumVFs,
                                                        BOOLEAN EnableVFMigration, BOOLEAN EnableMigrationInterrupt,
                                                        BOOLEAN EnableVirtualization);
typedef NDIS_STATUS (*NdisMGetVirtualDeviceLocationRoutine)(NDIS_HANDLE NdisMiniportHandle, USHORT VFId,
                                                            PUSHORT SegmentNumber, PUCHAR BusNumber,
                                                            PUCHAR DeviceNumber, PUCHAR FunctionNumber);
typedef ULONG (*NdisMGetVirtualFunctionBusDataRoutine)(NDIS_HANDLE NdisMiniportHandle, USHORT VFId, PVOID Buffer,
                                                       ULONG Offset, ULONG Length);
typedef ULONG (*NdisMSetVirtualFunctionBusDataRoutine)(NDIS_HANDLE NdisMiniportHandle, USHORT VFId, PVOID Buffer,
                                                       ULONG Offset, ULONG Length);
typedef NDIS_STATUS (*NdisMQueryProbedBarsRoutine)(NDIS_HANDLE NdisMiniportHandle, PULONG BaseRegisterValues);

// The optional NDIS routines looked up by name at entry; null when the
// system lacks them. NdisAllocateSharedMemory and NdisFreeSharedMemory are
// looked up at the same time into the memory services' record
// (g_osalRoutines, OsalRoutines.h), which is where their users read them.
struct OptionalNdisRoutines {
    // Looked up always.
    NdisCurrentProcessorIndexRoutine ndisCurrentProcessorIndex;
    NdisGetProcessorInformationExRoutine ndisGetProcessorInformationEx;
    NdisGetRssProcessorInformationRoutine ndisGetRssProcessorInformation;
    NdisMConfigMSIXTableEntryRoutine ndisMConfigMSIXTableEntry;
    NdisGetProcessorInformationRoutine ndisGetProcessorInformation;
    // Looked up from NDIS 6.30 on; reach them through the Optional... calls
    // below, which answer when they are missing.
    NdisMEnableVirtualizationRoutine ndisMEnableVirtualization;
    NdisMGetVirtualDeviceLocationRoutine ndisMGetVirtualDeviceLocation;
    NdisMGetVirtualFunctionBusDataRoutine ndisMGetVirtualFunctionBusData;
    NdisMQueryProbedBarsRoutine ndisMQueryProbedBars;
    NdisMSetVirtualFunctionBusDataRoutine ndisMSetVirtualFunctionBusData;
};

constexpr SIZE_T kBuildStringLength = 32;
constexpr SIZE_T kBuildStringCopyLimit = 16;
// The build text traced at entry and answered by the diagnostic requests.
#define KORVU_BUILD_STRING "Free 1.11.44.0"

struct DriverGlobals {
    PDRIVER_OBJECT driverObject;
    LIST_ENTRY adapterList;  // every live adapter, guarded by adapterListMutex
    KMUTEX adapterListMutex;
    CHAR buildString[kBuildStringLength];
    NDIS_HANDLE ndisDriverHandle;      // the handle NDIS passes to SetOptions
    NDIS_HANDLE miniportDriverHandle;  // from NdisMRegisterMiniportDriver
    LONG deviceIndexCounter;           // interlocked; the first device gets 0
    KMUTEX rdmaLibraryMutex;           // entering and leaving the RDMA library
    BOOLEAN rdmaLibraryLoaded;
    KMUTEX deviceHardwareMutex;  // hardware initialisation and device resets of all adapters
    BOOLEAN deviceResetDone;     // only under deviceHardwareMutex
    OptionalNdisRoutines optionalNdisRoutines;
    RTL_OSVERSIONINFOEXW osVersion;
    ULONG ndisVersion;  // the version registered with, major << 16 | minor
    BOOLEAN poolZeroingSupported;
};

extern DriverGlobals g_driverGlobals;

// Empties the adapter list, initialises its mutex and copies the build text.
NTSTATUS InitDriverGlobals(DriverGlobals* globals);

// The NDIS version the driver registered with.
inline ULONG DriverNdisVersion() { return g_driverGlobals.ndisVersion; }

// Checked calls of the virtualisation routines: NDIS_STATUS_NOT_SUPPORTED
// (or 0 bytes for the bus-data calls) when the system does not have them.
NDIS_STATUS OptionalNdisMEnableVirtualization(NDIS_HANDLE miniportHandle, USHORT numVFs, BOOLEAN enableVfMigration,
                                              BOOLEAN enableMigrationInterrupt, BOOLEAN enableVirtualization);
NDIS_STATUS OptionalNdisMGetVirtualDeviceLocation(NDIS_HANDLE miniportHandle, USHORT vfId, PUSHORT segmentNumber,
                                                  PUCHAR busNumber, PUCHAR deviceNumber, PUCHAR functionNumber);
ULONG OptionalNdisMGetVirtualFunctionBusData(NDIS_HANDLE miniportHandle, USHORT vfId, PVOID buffer, ULONG offset,
                                             ULONG length);
ULONG OptionalNdisMSetVirtualFunctionBusData(NDIS_HANDLE miniportHandle, USHORT vfId, PVOID buffer, ULONG offset,
                                             ULONG length);
NDIS_STATUS OptionalNdisMQueryProbedBars(NDIS_HANDLE miniportHandle, PULONG baseRegisterValues);
