// The adapter handlers of the characteristics. Each is a one-line forwarder
// to the framework manager of the adapter context NDIS passes; only
// InitializeEx, which creates that adapter, has work of its own.
#include "NdisEntryPoint.h"

#include <ndis/ndis_adapter.h>

#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "Attributes.h"
#include "DeviceResourceContext.h"
#include "DriverGlobals.h"
#include "FrameworkManager.h"
#include "KorvuMessages.h"
#include "Message.h"
#include "Products/AdapterContextQel.h"
#include "Products/ProductGeneralQel.h"
#include "Trace.h"
#include "TransmitPacket.h"
#include "TraceGlue.h"

namespace {

// The event-log message of a failed initialisation.
ULONG InitializeFailureEvent(NTSTATUS status)
{
    if (status == STATUS_INSUFFICIENT_RESOURCES) {
        return static_cast<ULONG>(EVENT_MEMORY_FAILED);
    }
    if (status == NDIS_STATUS_NOT_ACCEPTED) {
        return static_cast<ULONG>(EVENT_NO_MSIX_RESOURCES);
    }
    return static_cast<ULONG>(EVENT_START_FAILED);
}

NDIS_STATUS InitializeAdapter(NDIS_HANDLE miniportAdapterHandle, PNDIS_MINIPORT_INIT_PARAMETERS parameters)
{
    DeviceResourceContext* device =
        parameters != NULL ? static_cast<DeviceResourceContext*>(parameters->MiniportAddDeviceContext) : NULL;
    if (!QEL_CHECK(device != NULL)) {
        return NDIS_STATUS_FAILURE;
    }
    if (!device->FilterSucceeded()) {
        // A device whose resources were never filtered has no interrupt
        // plan: it fails like one whose filtering failed.
        const NTSTATUS filterStatus = NT_SUCCESS(device->GetFilterStatus()) ? STATUS_UNSUCCESSFUL : device->GetFilterStatus();
        KORVU_TRACE(TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT, "InitializeEx: resource filtering failed 0x%08X",
                    filterStatus);
        return filterStatus;
    }

    AdapterContext* adapter = NULL;
    NTSTATUS status = CreateAdapter(miniportAdapterHandle, &adapter, device->GetDeviceOrdinal(), device);
    if (!NT_SUCCESS(status)) {
        KORVU_TRACE(TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT, "InitializeEx: adapter not created 0x%08X", status);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    status = adapter->Initialize(parameters, device);
    if (status != STATUS_SUCCESS) {
        KORVU_TRACE_TAGGED(adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                           "InitializeEx failed 0x%08X", status);
        adapter->Message->LogEvent(InitializeFailureEvent(status));
        adapter->ProductGeneral->OnInitializeFailed();
        adapter->State->m_ndisState = NdisState::Halted;
        adapter->State->m_adapterState = AdapterState::Failed;
        AdapterContext::ReleaseResources(adapter);
        return status;
    }
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS MiniportInitializeEx(NDIS_HANDLE NdisMiniportHandle, NDIS_HANDLE MiniportDriverContext,
                                 struct _NDIS_MINIPORT_INIT_PARAMETERS* MiniportInitParameters) {
    AdapterContext::ReleaseParkedAdapters();
    return InitializeAdapter(NdisMiniportHandle, MiniportInitParameters);
}

VOID MiniportHaltEx(NDIS_HANDLE MiniportAdapterContext, NDIS_HALT_ACTION HaltAction) {
    FrameworkManager::From(MiniportAdapterContext)->Halt(HaltAction);
    AdapterContext::ReleaseParkedAdapters();
}

NDIS_STATUS MiniportPause(NDIS_HANDLE MiniportAdapterContext, struct _NDIS_MINIPORT_PAUSE_PARAMETERS* PauseParameters) {
    return FrameworkManager::From(MiniportAdapterContext)->Pause(PauseParameters);
}

NDIS_STATUS MiniportRestart(NDIS_HANDLE MiniportAdapterContext,
                            struct _NDIS_MINIPORT_RESTART_PARAMETERS* RestartParameters) {
    return FrameworkManager::From(MiniportAdapterContext)->Restart(RestartParameters);
}

NDIS_STATUS MiniportOidRequest(NDIS_HANDLE MiniportAdapterContext, struct _NDIS_OID_REQUEST* OidRequest) {
    return FrameworkManager::From(MiniportAdapterContext)->OidRequest(OidRequest);
}

VOID MiniportSendNetBufferLists(NDIS_HANDLE MiniportAdapterContext, struct _NET_BUFFER_LIST* NetBufferList,
                                NDIS_PORT_NUMBER PortNumber, ULONG SendFlags) {
    FrameworkManager::From(MiniportAdapterContext)->SendNetBufferLists(NetBufferList, PortNumber, SendFlags);
}

VOID MiniportReturnNetBufferLists(NDIS_HANDLE MiniportAdapterContext, struct _NET_BUFFER_LIST* NetBufferLists,
                                  ULONG ReturnFlags) {
    FrameworkManager::From(MiniportAdapterContext)->ReturnNetBufferLists(NetBufferLists, ReturnFlags);
}

BOOLEAN MiniportCheckForHangEx(NDIS_HANDLE MiniportAdapterContext) {
    return FrameworkManager::From(MiniportAdapterContext)->CheckForHang();
}

NDIS_STATUS MiniportResetEx(NDIS_HANDLE MiniportAdapterContext, PBOOLEAN AddressingReset) {
    return FrameworkManager::From(MiniportAdapterContext)->Reset(AddressingReset);
}

VOID MiniportDevicePnPEventNotify(NDIS_HANDLE MiniportAdapterContext, struct _NET_DEVICE_PNP_EVENT* NetDevicePnPEvent) {
    FrameworkManager::From(MiniportAdapterContext)->DevicePnPEventNotify(NetDevicePnPEvent);
}

VOID MiniportShutdownEx(NDIS_HANDLE MiniportAdapterContext, NDIS_SHUTDOWN_ACTION ShutdownAction) {
    FrameworkManager::From(MiniportAdapterContext)->Shutdown(ShutdownAction);
}

// NDIS cancels a request (regular or direct); only the pending one is the
// miniport's to complete.
VOID MiniportCancelOidRequest(NDIS_HANDLE MiniportAdapterContext, PVOID RequestId) {
    FrameworkManager::From(MiniportAdapterContext)->CancelOidRequest(RequestId);
}

// ---------------------------------------------------------------- scatter-gather and interrupts

VOID MiniportProcessSgList(struct _DEVICE_OBJECT* DeviceObject, PVOID Reserved,
                           struct _SCATTER_GATHER_LIST* ScatterGatherList, PVOID Context) {
    // The context is the packet the list maps; its record names the adapter.
    const PNET_BUFFER packet = static_cast<PNET_BUFFER>(Context);
    AdapterContext* adapter = TransmitPacket::AdapterOf(packet);
    if (!QEL_CHECK(adapter != NULL && adapter->FrameworkManager != NULL)) {
        return;
    }
    adapter->FrameworkManager->ProcessSgList(DeviceObject, Reserved, ScatterGatherList, packet);
}

BOOLEAN MiniportIsr(NDIS_HANDLE MiniportInterruptContext, PBOOLEAN QueueDefaultInterruptDpc, PULONG TargetProcessors) {
    return FrameworkManager::From(MiniportInterruptContext)->Isr(QueueDefaultInterruptDpc, TargetProcessors);
}

VOID MiniportInterruptDpc(NDIS_HANDLE MiniportInterruptContext, PVOID MiniportDpcContext,
                          PVOID ReceiveThrottleParameters, PVOID NdisReserved2) {
    FrameworkManager::From(MiniportInterruptContext)->InterruptDpc(MiniportDpcContext, ReceiveThrottleParameters,
                                                                   NdisReserved2);
}

VOID MiniportEnableInterruptEx(NDIS_HANDLE MiniportInterruptContext) {
    FrameworkManager::From(MiniportInterruptContext)->EnableInterrupt();
}

VOID MiniportDisableInterruptEx(NDIS_HANDLE MiniportInterruptContext) {
    FrameworkManager::From(MiniportInterruptContext)->DisableInterrupt();
}

BOOLEAN MiniportMessageInterrupt(NDIS_HANDLE MiniportInterruptContext, ULONG MessageId,
                                 PBOOLEAN QueueDefaultInterruptDpc, PULONG TargetProcessors) {
    return FrameworkManager::From(MiniportInterruptContext)->MessageInterrupt(MessageId, QueueDefaultInterruptDpc,
                                                                              TargetProcessors);
}

VOID MiniportMessageInterruptDpc(NDIS_HANDLE MiniportInterruptContext, ULONG MessageId, PVOID MiniportDpcContext,
                                 PVOID ReceiveThrottleParameters, PVOID NdisReserved2) {
    FrameworkManager::From(MiniportInterruptContext)->MessageInterruptDpc(MessageId, MiniportDpcContext,
                                                                          ReceiveThrottleParameters, NdisReserved2);
}

VOID MiniportEnableMessageInterrupt(NDIS_HANDLE MiniportInterruptContext, ULONG MessageId) {
    FrameworkManager::From(MiniportInterruptContext)->EnableMessageInterrupt(MessageId);
}

VOID MiniportDisableMessageInterrupt(NDIS_HANDLE MiniportInterruptContext, ULONG MessageId) {
    FrameworkManager::From(MiniportInterruptContext)->DisableMessageInterrupt(MessageId);
}
