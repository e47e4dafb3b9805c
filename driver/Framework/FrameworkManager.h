// The adapter's framework manager: every NDIS handler of an adapter is a
// one-line forwarder to one of these operations, which in turn calls the one
// component concerned. The manager itself decides only what a device PnP
// event does and how an OID request is dispatched by its type. A plain
// record holding only the adapter; it adds no locking.
#pragma once

#include <ndis.h>
#include <ndis/ndis_adapter.h>
#include <ndis/ndis_miniport.h>
#include <ndis/ndis_oid.h>

class AdapterContext;
struct _DEVICE_OBJECT;
struct _SCATTER_GATHER_LIST;
struct _NDK_ADAPTER;

class FrameworkManager {
public:
    explicit FrameworkManager(AdapterContext* adapter) : m_adapter(adapter) {}

    FrameworkManager(const FrameworkManager&) = delete;
    FrameworkManager& operator=(const FrameworkManager&) = delete;

    // The manager of an NDIS adapter context; null for null.
    static FrameworkManager* From(NDIS_HANDLE miniportAdapterContext);

    // The adapter no longer exists when Halt returns.
    void Halt(NDIS_HALT_ACTION haltAction);
    void Shutdown(NDIS_SHUTDOWN_ACTION shutdownAction);
    NDIS_STATUS Pause(PNDIS_MINIPORT_PAUSE_PARAMETERS pauseParameters);
    NDIS_STATUS Restart(PNDIS_MINIPORT_RESTART_PARAMETERS restartParameters);
    // By request type: queries and statistics queries, sets, methods; any
    // other type, and no request, NDIS_STATUS_INVALID_DATA.
    NDIS_STATUS OidRequest(PNDIS_OID_REQUEST request);
    // Cancellation is not supported: a failed check, and the request runs to
    // completion.
    void CancelOidRequest(PVOID requestId);
    void SendNetBufferLists(PNET_BUFFER_LIST netBufferLists, NDIS_PORT_NUMBER portNumber, ULONG sendFlags);
    void ReturnNetBufferLists(PNET_BUFFER_LIST netBufferLists, ULONG returnFlags);
    void CancelSend(PVOID cancelId) {}
    BOOLEAN CheckForHang();
    NDIS_STATUS Reset(PBOOLEAN addressingReset);
    // Surprise removal stops the adapter and marks it Removed; every other
    // event is only traced.
    void DevicePnPEventNotify(PNET_DEVICE_PNP_EVENT event);
    void ProcessSgList(struct _DEVICE_OBJECT* deviceObject, PVOID reserved,
                       struct _SCATTER_GATHER_LIST* scatterGatherList, PNET_BUFFER packet);
    // The interrupt handlers; their context is the adapter as well.
    BOOLEAN Isr(PBOOLEAN queueDefaultInterruptDpc, PULONG targetProcessors);
    void InterruptDpc(PVOID miniportDpcContext, PVOID receiveThrottleParameters, PVOID ndisReserved2);
    void EnableInterrupt();
    void DisableInterrupt();
    BOOLEAN MessageInterrupt(ULONG messageId, PBOOLEAN queueDefaultInterruptDpc, PULONG targetProcessors);
    void MessageInterruptDpc(ULONG messageId, PVOID miniportDpcContext, PVOID receiveThrottleParameters,
                             PVOID ndisReserved2);
    void EnableMessageInterrupt(ULONG messageId);
    void DisableMessageInterrupt(ULONG messageId);
    // The NDK handlers (from NDIS 6.30).
    NDIS_STATUS OpenNdkAdapter(PNDIS_OID_REQUEST request, struct _NDK_ADAPTER** ndkAdapter);
    void CloseNdkAdapter(struct _NDK_ADAPTER* ndkAdapter);

    AdapterContext* GetAdapter() const { return m_adapter; }

private:
    AdapterContext* m_adapter;
};
