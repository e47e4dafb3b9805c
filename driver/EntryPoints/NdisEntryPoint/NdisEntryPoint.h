// The driver's entry points: driver entry and unload, the miniport driver
// registration, and every handler of the registered characteristics. Each
// handler forwards to the component concerned; where that component is not
// part of the driver yet, the handler answers as a driver without it would.
#pragma once

#include <ndis.h>
#include <km/iomgr.h>
#include <ndis/ndis_miniport.h>

extern "C" DRIVER_INITIALIZE DriverEntry;

// The NDIS version the driver registers with for a system version: the
// smaller of the system version and 6.85, with 6.40 taken as 6.30, 6.70 as
// 6.60 and 6.81 as 6.80; 0 for a system below 6.20.
ULONG ChooseNdisVersion(ULONG systemVersion);

// Fills the zeroed characteristics for the version; FALSE (header left zero)
// when no characteristics revision is defined for it.
BOOLEAN FillMiniportCharacteristics(PNDIS_MINIPORT_DRIVER_CHARACTERISTICS characteristics, ULONG ndisVersion);

// Chooses the NDIS version and registers the miniport driver; the NDIS
// status of the registration, or STATUS_UNSUCCESSFUL for a too-old NDIS.
NTSTATUS RegisterMiniportDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

// Looks up the optional NDIS routines: the first group always, the
// virtualisation group when the driver registers with NDIS 6.30 or later.
VOID ResolveOptionalNdisRoutines(ULONG systemNdisVersion);

MINIPORT_SET_OPTIONS MiniportSetOptions;
MINIPORT_UNLOAD MiniportDriverUnload;
MINIPORT_CANCEL_SEND MiniportCancelSend;

// Adapter handlers.
MINIPORT_INITIALIZE MiniportInitializeEx;
MINIPORT_HALT MiniportHaltEx;
MINIPORT_PAUSE MiniportPause;
MINIPORT_RESTART MiniportRestart;
MINIPORT_OID_REQUEST MiniportOidRequest;
MINIPORT_SEND_NET_BUFFER_LISTS MiniportSendNetBufferLists;
MINIPORT_RETURN_NET_BUFFER_LISTS MiniportReturnNetBufferLists;
MINIPORT_CHECK_FOR_HANG MiniportCheckForHangEx;
MINIPORT_RESET MiniportResetEx;
MINIPORT_DEVICE_PNP_EVENT_NOTIFY MiniportDevicePnPEventNotify;
MINIPORT_SHUTDOWN MiniportShutdownEx;
MINIPORT_CANCEL_OID_REQUEST MiniportCancelOidRequest;

// The scatter-gather list handler, registered with scatter-gather DMA.
VOID MiniportProcessSgList(struct _DEVICE_OBJECT* DeviceObject, PVOID Reserved,
                           struct _SCATTER_GATHER_LIST* ScatterGatherList, PVOID Context);

// Interrupt handlers, registered by the interrupt component; their context is
// the adapter.
BOOLEAN MiniportIsr(NDIS_HANDLE MiniportInterruptContext, PBOOLEAN QueueDefaultInterruptDpc, PULONG TargetProcessors);
VOID MiniportInterruptDpc(NDIS_HANDLE MiniportInterruptContext, PVOID MiniportDpcContext,
                          PVOID ReceiveThrottleParameters, PVOID NdisReserved2);
VOID MiniportEnableInterruptEx(NDIS_HANDLE MiniportInterruptContext);
VOID MiniportDisableInterruptEx(NDIS_HANDLE MiniportInterruptContext);
BOOLEAN MiniportMessageInterrupt(NDIS_HANDLE MiniportInterruptContext, ULONG MessageId,
                                 PBOOLEAN QueueDefaultInterruptDpc, PULONG TargetProcessors);
VOID MiniportMessageInterruptDpc(NDIS_HANDLE MiniportInterruptContext, ULONG MessageId, PVOID MiniportDpcContext,
                                 PVOID ReceiveThrottleParameters, PVOID NdisReserved2);
VOID MiniportEnableMessageInterrupt(NDIS_HANDLE MiniportInterruptContext, ULONG MessageId);
VOID MiniportDisableMessageInterrupt(NDIS_HANDLE MiniportInterruptContext, ULONG MessageId);

// PnP handlers, added from SetOptions.
MINIPORT_ADD_DEVICE MiniportAddDevice;
MINIPORT_REMOVE_DEVICE MiniportRemoveDevice;
MINIPORT_FILTER_RESOURCE_REQUIREMENTS MiniportFilterResourceRequirements;
MINIPORT_START_DEVICE MiniportStartDevice;

// NDK handlers, added from SetOptions from NDIS 6.30.
MINIPORT_OPEN_NDK_ADAPTER MiniportOpenNdkAdapter;
MINIPORT_CLOSE_NDK_ADAPTER MiniportCloseNdkAdapter;

// RDMA glue reached from the entry points.
NDIS_STATUS RegisterNdkHandlers(NDIS_HANDLE ndisDriverHandle);
VOID UnloadRdmaLibrary();
