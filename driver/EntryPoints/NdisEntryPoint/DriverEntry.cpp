// Driver entry, the NDIS version choice and registration, SetOptions and unload.
#include "NdisEntryPoint.h"

#include "DriverGlobals.h"
#include "EtwProvider.h"
#include "OsalRoutines.h"
#include "PerfCounters.h"
#include "Trace.h"
#include "TraceGlue.h"

namespace {

constexpr ULONG kOsVersionInfoSize = 284;
constexpr ULONG kPoolZeroingQueryBuild = 19041;
constexpr ULONG kSystemPoolZeroingInformation = 227;
constexpr UCHAR kMajorDriverVersion = 1;
constexpr UCHAR kMinorDriverVersion = 11;

typedef NTSTATUS (*NtQuerySystemInformationRoutine)(ULONG SystemInformationClass, PVOID SystemInformation,
                                                    ULONG SystemInformationLength, PULONG ReturnLength);

constexpr OsalRoutineName kNtQuerySystemInformation("NtQuerySystemInformation");
constexpr OsalRoutineName kNdisCurrentProcessorIndex("NdisCurrentProcessorIndex");
constexpr OsalRoutineName kNdisGetProcessorInformationEx("NdisGetProcessorInformationEx");
constexpr OsalRoutineName kNdisGetRssProcessorInformation("NdisGetRssProcessorInformation");
constexpr OsalRoutineName kNdisMConfigMSIXTableEntry("NdisMConfigMSIXTableEntry");
constexpr OsalRoutineName kNdisGetProcessorInformation("NdisGetProcessorInformation");
constexpr OsalRoutineName kNdisMEnableVirtualization("NdisMEnableVirtualization");
constexpr OsalRoutineName kNdisMGetVirtualDeviceLocation("NdisMGetVirtualDeviceLocation");
constexpr OsalRoutineName kNdisMGetVirtualFunctionBusData("NdisMGetVirtualFunctionBusData");
constexpr OsalRoutineName kNdisMQueryProbedBars("NdisMQueryProbedBars");
constexpr OsalRoutineName kNdisMSetVirtualFunctionBusData("NdisMSetVirtualFunctionBusData");

template <SIZE_T N>
PVOID LookUpNdisRoutine(const OsalRoutineName<N>& name) {
    NDIS_STRING text = name.AsUnicodeString();
    return NdisGetRoutineAddress(&text);
}

// Step 4 of the entry: the OS version, and whether an older kernel zeroes
// pool allocations itself.
VOID ReadOsVersion(DriverGlobals& g) {
    g.osVersion.dwOSVersionInfoSize = kOsVersionInfoSize;
    NTSTATUS status = RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&g.osVersion));
    if (!NT_SUCCESS(status)) {
        KORVU_TRACE(TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_INIT, "RtlGetVersion failed 0x%08X", status);
        return;
    }
    if (g.osVersion.dwBuildNumber >= kPoolZeroingQueryBuild) return;
    UNICODE_STRING name = kNtQuerySystemInformation.AsUnicodeString();
    auto query = reinterpret_cast<NtQuerySystemInformationRoutine>(MmGetSystemRoutineAddress(&name));
    if (query == nullptr) return;
    UCHAR zeroing = 0;
    if (NT_SUCCESS(query(kSystemPoolZeroingInformation, &zeroing, sizeof zeroing, nullptr)) && zeroing != 0)
        g.poolZeroingSupported = TRUE;
}

}  // namespace

ULONG ChooseNdisVersion(ULONG systemVersion) {
    if (systemVersion < kNdisVersion620) return 0;
    ULONG version = systemVersion < kNdisVersion685 ? systemVersion : kNdisVersion685;
    switch (version) {
        case kNdisVersion640:
            return kNdisVersion630;
        case kNdisVersion670:
            return kNdisVersion660;
        case kNdisVersion681:
            return kNdisVersion680;
        default:
            return version;
    }
}

BOOLEAN FillMiniportCharacteristics(PNDIS_MINIPORT_DRIVER_CHARACTERISTICS c, ULONG ndisVersion) {
    switch (ndisVersion) {
        case kNdisVersion620:
        case kNdisVersion630:
        case kNdisVersion650:
        case kNdisVersion660:
            c->Header.Type = NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS;
            c->Header.Revision = NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
            c->Header.Size = NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
            break;
        case kNdisVersion680:
        case kNdisVersion682:
        case kNdisVersion683:
        case kNdisVersion684:
        case kNdisVersion685:
            c->Header.Type = NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS;
            c->Header.Revision = NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_3;
            c->Header.Size = NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_3;
            break;
        default:
            break;
    }
    c->MajorNdisVersion = static_cast<UCHAR>(ndisVersion >> 16);
    c->MinorNdisVersion = static_cast<UCHAR>(ndisVersion & 0xFFFF);
    c->MajorDriverVersion = kMajorDriverVersion;
    c->MinorDriverVersion = kMinorDriverVersion;
    c->Flags = 0;
    c->SetOptionsHandler = MiniportSetOptions;
    c->InitializeHandlerEx = MiniportInitializeEx;
    c->HaltHandlerEx = MiniportHaltEx;
    c->UnloadHandler = MiniportDriverUnload;
    c->PauseHandler = MiniportPause;
    c->RestartHandler = MiniportRestart;
    c->OidRequestHandler = MiniportOidRequest;
    c->DirectOidRequestHandler = MiniportOidRequest;
    c->SynchronousOidRequestHandler = MiniportOidRequest;
    c->SendNetBufferListsHandler = MiniportSendNetBufferLists;
    c->ReturnNetBufferListsHandler = MiniportReturnNetBufferLists;
    c->CancelSendHandler = MiniportCancelSend;
    c->CheckForHangHandlerEx = MiniportCheckForHangEx;
    c->ResetHandlerEx = MiniportResetEx;
    c->DevicePnPEventNotifyHandler = MiniportDevicePnPEventNotify;
    c->ShutdownHandlerEx = MiniportShutdownEx;
    c->CancelOidRequestHandler = MiniportCancelOidRequest;
    c->CancelDirectOidRequestHandler = MiniportCancelOidRequest;
    return c->Header.Type != 0 ? TRUE : FALSE;
}

VOID ResolveOptionalNdisRoutines(ULONG systemNdisVersion) {
    DriverGlobals& g = g_driverGlobals;
    OptionalNdisRoutines& r = g.optionalNdisRoutines;
    r = OptionalNdisRoutines{};
    // The shared-memory pair goes into the memory services' record.
    OsalInitializeRoutines(g.ndisVersion);
    r.ndisCurrentProcessorIndex =
        reinterpret_cast<NdisCurrentProcessorIndexRoutine>(LookUpNdisRoutine(kNdisCurrentProcessorIndex));
    r.ndisGetProcessorInformationEx =
        reinterpret_cast<NdisGetProcessorInformationExRoutine>(LookUpNdisRoutine(kNdisGetProcessorInformationEx));
    r.ndisGetRssProcessorInformation =
        reinterpret_cast<NdisGetRssProcessorInformationRoutine>(LookUpNdisRoutine(kNdisGetRssProcessorInformation));
    r.ndisMConfigMSIXTableEntry =
        reinterpret_cast<NdisMConfigMSIXTableEntryRoutine>(LookUpNdisRoutine(kNdisMConfigMSIXTableEntry));
    r.ndisGetProcessorInformation =
        reinterpret_cast<NdisGetProcessorInformationRoutine>(LookUpNdisRoutine(kNdisGetProcessorInformation));
    if (g.ndisVersion < kNdisVersion630) return;
    r.ndisMEnableVirtualization =
        reinterpret_cast<NdisMEnableVirtualizationRoutine>(LookUpNdisRoutine(kNdisMEnableVirtualization));
    r.ndisMGetVirtualDeviceLocation =
        reinterpret_cast<NdisMGetVirtualDeviceLocationRoutine>(LookUpNdisRoutine(kNdisMGetVirtualDeviceLocation));
    r.ndisMGetVirtualFunctionBusData =
        reinterpret_cast<NdisMGetVirtualFunctionBusDataRoutine>(LookUpNdisRoutine(kNdisMGetVirtualFunctionBusData));
    r.ndisMQueryProbedBars = reinterpret_cast<NdisMQueryProbedBarsRoutine>(LookUpNdisRoutine(kNdisMQueryProbedBars));
    r.ndisMSetVirtualFunctionBusData =
        reinterpret_cast<NdisMSetVirtualFunctionBusDataRoutine>(LookUpNdisRoutine(kNdisMSetVirtualFunctionBusData));
}

NTSTATUS RegisterMiniportDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    DriverGlobals& g = g_driverGlobals;
    const ULONG systemVersion = NdisGetVersion();
    if (systemVersion < kNdisVersion620) {
        KORVU_TRACE(TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT, "NDIS %u.%u is older than 6.20", systemVersion >> 16,
                    systemVersion & 0xFFFF);
        return STATUS_UNSUCCESSFUL;
    }
    g.ndisVersion = ChooseNdisVersion(systemVersion);
    ResolveOptionalNdisRoutines(systemVersion);

    NDIS_MINIPORT_DRIVER_CHARACTERISTICS characteristics;
    RtlZeroMemory(&characteristics, sizeof characteristics);
    if (!FillMiniportCharacteristics(&characteristics, g.ndisVersion))
        KORVU_TRACE(TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT, "No miniport characteristics for NDIS %u.%u",
                    g.ndisVersion >> 16, g.ndisVersion & 0xFFFF);

    NDIS_STATUS status = NdisMRegisterMiniportDriver(driverObject, registryPath, driverObject, &characteristics,
                                                     &g.miniportDriverHandle);
    if (status != NDIS_STATUS_SUCCESS) {
        KORVU_TRACE(TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT, "NdisMRegisterMiniportDriver failed 0x%08X", status);
        g.miniportDriverHandle = nullptr;
        return status;
    }
    KORVU_TRACE(TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_INIT, "Registered with NDIS %u.%u (system %u.%u)",
                g.ndisVersion >> 16, g.ndisVersion & 0xFFFF, systemVersion >> 16, systemVersion & 0xFFFF);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    DriverGlobals& g = g_driverGlobals;
    // The record is zero at every load of the image.
    RtlZeroMemory(&g, sizeof g);
    InitDriverGlobals(&g);

    TraceInitialize(DriverObject, RegistryPath);
    KORVU_TRACE(TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_INIT, "%s", g.buildString);

    g.driverObject = DriverObject;
    ReadOsVersion(g);

    NTSTATUS status = RegisterMiniportDriver(DriverObject, RegistryPath);
    if (NT_SUCCESS(status)) {
        status = PerfCountersRegister();
        if (!NT_SUCCESS(status)) {
            // The image goes away without its unload handler: take back what
            // was registered so far.
            PerfCountersUnregister();
            NdisMDeregisterMiniportDriver(g.miniportDriverHandle);
            g.miniportDriverHandle = nullptr;
        }
    }
    if (!NT_SUCCESS(status)) {
        KORVU_TRACE(TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT, "DriverEntry failed 0x%08X", status);
        TraceCleanup();
        return status;
    }
    return STATUS_SUCCESS;
}

NDIS_STATUS MiniportSetOptions(NDIS_HANDLE NdisDriverHandle, NDIS_HANDLE DriverContext) {
    DriverGlobals& g = g_driverGlobals;
    NDIS_MINIPORT_PNP_CHARACTERISTICS pnp;
    RtlZeroMemory(&pnp, sizeof pnp);
    pnp.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_PNP_CHARACTERISTICS;
    pnp.Header.Revision = NDIS_MINIPORT_PNP_CHARACTERISTICS_REVISION_1;
    pnp.Header.Size = NDIS_SIZEOF_MINIPORT_PNP_CHARACTERISTICS_REVISION_1;
    pnp.MiniportAddDeviceHandler = MiniportAddDevice;
    pnp.MiniportRemoveDeviceHandler = MiniportRemoveDevice;
    pnp.MiniportFilterResourceRequirementsHandler = MiniportFilterResourceRequirements;
    pnp.MiniportStartDeviceHandler = MiniportStartDevice;
    pnp.Flags = 0;
    NDIS_STATUS status =
        NdisSetOptionalHandlers(NdisDriverHandle, reinterpret_cast<PNDIS_DRIVER_OPTIONAL_HANDLERS>(&pnp));
    if (status != NDIS_STATUS_SUCCESS) {
        KORVU_TRACE(TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT, "NdisSetOptionalHandlers (PnP) failed 0x%08X", status);
        return status;
    }

    g.ndisDriverHandle = NdisDriverHandle;
    g.rdmaLibraryLoaded = FALSE;
    KeInitializeMutex(&g.rdmaLibraryMutex, kDriverMutexLevel);
    KeInitializeMutex(&g.deviceHardwareMutex, kDriverMutexLevel);

    if (g.ndisVersion >= kNdisVersion630) return RegisterNdkHandlers(NdisDriverHandle);
    return NDIS_STATUS_SUCCESS;
}

VOID MiniportDriverUnload(PDRIVER_OBJECT DriverObject) {
    DriverGlobals& g = g_driverGlobals;
    PerfCountersUnregister();
    if (g.rdmaLibraryLoaded) {
        UnloadRdmaLibrary();
        g.rdmaLibraryLoaded = FALSE;
    }
    if (g.miniportDriverHandle != nullptr) {
        NdisMDeregisterMiniportDriver(g.miniportDriverHandle);
        g.miniportDriverHandle = nullptr;
    }
    KORVU_TRACE(TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_INIT, "Driver unloaded");
    TraceCleanup();
}

VOID MiniportCancelSend(NDIS_HANDLE MiniportAdapterContext, PVOID CancelId) {}
