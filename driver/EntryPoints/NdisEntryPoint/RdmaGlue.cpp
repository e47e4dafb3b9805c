// The RDMA glue the entry points reach: the NDK handlers and leaving the RDMA
// library. The handlers forward to the adapter's RDMA component once it
// exists; until then NDK adapters cannot be opened.
#include "NdisEntryPoint.h"

#include "Trace.h"
#include "TraceGlue.h"

NDIS_STATUS RegisterNdkHandlers(NDIS_HANDLE ndisDriverHandle) {
    NDIS_MINIPORT_NDK_CHARACTERISTICS ndk;
    RtlZeroMemory(&ndk, sizeof ndk);
    ndk.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_NDK_CHARACTERISTICS;
    ndk.Header.Revision = NDIS_MINIPORT_NDK_CHARACTERISTICS_REVISION_1;
    ndk.Header.Size = NDIS_SIZEOF_MINIPORT_NDK_CHARACTERISTICS_REVISION_1;
    ndk.OpenNdkAdapterHandler = MiniportOpenNdkAdapter;
    ndk.CloseNdkAdapterHandler = MiniportCloseNdkAdapter;
    NDIS_STATUS status =
        NdisSetOptionalHandlers(ndisDriverHandle, reinterpret_cast<PNDIS_DRIVER_OPTIONAL_HANDLERS>(&ndk));
    if (status != NDIS_STATUS_SUCCESS) {
        QEL_CHECK(status == NDIS_STATUS_SUCCESS);
        KORVU_TRACE(TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT, "NdisSetOptionalHandlers (NDK) failed 0x%08X", status);
    }
    return status;
}

NDIS_STATUS MiniportOpenNdkAdapter(NDIS_HANDLE MiniportAdapterContext, struct _NDIS_OID_REQUEST* OidRequest,
                                   struct _NDK_ADAPTER** NdkAdapter) {
    if (NdkAdapter != nullptr) *NdkAdapter = nullptr;
    return NDIS_STATUS_NOT_SUPPORTED;
}

VOID MiniportCloseNdkAdapter(NDIS_HANDLE MiniportAdapterContext, struct _NDK_ADAPTER* NdkAdapter) {}

// Leaves the RDMA library once per driver; the library keeps nothing yet.
VOID UnloadRdmaLibrary() {
    KORVU_TRACE(TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_INIT, "Left the RDMA library");
}
