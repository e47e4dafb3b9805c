// The adapter and PnP handlers of the characteristics. They forward to the
// adapter's framework manager once adapters exist; until then no adapter can
// be created, and each handler answers as a driver without adapters would.
#include "NdisEntryPoint.h"

#include "TraceGlue.h"

NDIS_STATUS MiniportInitializeEx(NDIS_HANDLE NdisMiniportHandle, NDIS_HANDLE MiniportDriverContext,
                                 struct _NDIS_MINIPORT_INIT_PARAMETERS* MiniportInitParameters) {
    KORVU_TRACE(TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT, "InitializeEx: adapters are not supported");
    return NDIS_STATUS_FAILURE;
}

VOID MiniportHaltEx(NDIS_HANDLE MiniportAdapterContext, NDIS_HALT_ACTION HaltAction) {}

NDIS_STATUS MiniportPause(NDIS_HANDLE MiniportAdapterContext, struct _NDIS_MINIPORT_PAUSE_PARAMETERS* PauseParameters) {
    return NDIS_STATUS_FAILURE;
}

NDIS_STATUS MiniportRestart(NDIS_HANDLE MiniportAdapterContext,
                            struct _NDIS_MINIPORT_RESTART_PARAMETERS* RestartParameters) {
    return NDIS_STATUS_FAILURE;
}

NDIS_STATUS MiniportOidRequest(NDIS_HANDLE MiniportAdapterContext, struct _NDIS_OID_REQUEST* OidRequest) {
    return NDIS_STATUS_NOT_SUPPORTED;
}

VOID MiniportSendNetBufferLists(NDIS_HANDLE MiniportAdapterContext, struct _NET_BUFFER_LIST* NetBufferList,
                                NDIS_PORT_NUMBER PortNumber, ULONG SendFlags) {}

VOID MiniportReturnNetBufferLists(NDIS_HANDLE MiniportAdapterContext, struct _NET_BUFFER_LIST* NetBufferLists,
                                  ULONG ReturnFlags) {}

BOOLEAN MiniportCheckForHangEx(NDIS_HANDLE MiniportAdapterContext) { return FALSE; }

NDIS_STATUS MiniportResetEx(NDIS_HANDLE MiniportAdapterContext, PBOOLEAN AddressingReset) {
    if (AddressingReset != nullptr) *AddressingReset = FALSE;
    return NDIS_STATUS_FAILURE;
}

VOID MiniportDevicePnPEventNotify(NDIS_HANDLE MiniportAdapterContext, struct _NET_DEVICE_PNP_EVENT* NetDevicePnPEvent) {
}

VOID MiniportShutdownEx(NDIS_HANDLE MiniportAdapterContext, NDIS_SHUTDOWN_ACTION ShutdownAction) {}

// Cancelling a request is not supported: requests complete on their own.
VOID MiniportCancelOidRequest(NDIS_HANDLE MiniportAdapterContext, PVOID RequestId) {}
