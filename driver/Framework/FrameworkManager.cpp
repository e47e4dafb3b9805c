/*
 * Passes each NDIS entry point on to the adapter component that does the work and hands its result
 * back unchanged. Control arrives with an adapter context, From turns that into the manager, and
 * the manager reaches the component through the adapter pointer it holds. OID dispatch, PnP
 * notification and halt add steps of their own. The component pointers are used without a test, so
 * the components must be in place before NDIS can call these operations.
 */
#include "FrameworkManager.h"

#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "Interrupt/Interrupt.h"
#include "KorvuMessages.h"
#include "Message.h"
#include "RdmaMgmt.h"
#include "Receive.h"
#include "Request.h"
#include "ResetAdapter.h"
#include "Trace.h"
#include "Transmit.h"

namespace {

// The request type as NDIS wrote it: any 32-bit value, read as a number so
// that a value outside the type's enumerators is answered, not misread.
ULONG RequestTypeOf(const NDIS_OID_REQUEST* request)
{
    ULONG type = 0;
    RtlCopyMemory(&type, &request->RequestType, sizeof(type));
    return type;
}

ULONG PnpEventOf(const NET_DEVICE_PNP_EVENT* event)
{
    ULONG code = 0;
    RtlCopyMemory(&code, &event->DevicePnPEvent, sizeof(code));
    return code;
}

// Both helpers copy as many bytes as a ULONG has; a field of another size would be cut short or
// read past its end.
static_assert(sizeof(NDIS_REQUEST_TYPE) == sizeof(ULONG) && sizeof(NDIS_DEVICE_PNP_EVENT) == sizeof(ULONG),
              "32-bit request type and PnP event code");

}  // namespace

// The result needs a test before use: it is null for a null adapter and also while the adapter's
// own manager pointer is null.
FrameworkManager* FrameworkManager::From(NDIS_HANDLE miniportAdapterContext)
{
    AdapterContext* adapter = AdapterContext::FromHandle(miniportAdapterContext);
    return adapter != NULL ? adapter->FrameworkManager : NULL;
}

void FrameworkManager::Halt(NDIS_HALT_ACTION haltAction)
{
    // A request still pending is NDIS's to have back before the adapter goes.
    m_adapter->Request->AbortPendedRequest();
    // This has to stay the last statement. The adapter is gone when the call returns, so m_adapter
    // may not be used after it.
    m_adapter->Halt();
}

// The action is not passed on, so the adapter shuts down in the same way whatever reason NDIS
// gives.
void FrameworkManager::Shutdown(NDIS_SHUTDOWN_ACTION shutdownAction) { m_adapter->Shutdown(); }

NDIS_STATUS FrameworkManager::Pause(PNDIS_MINIPORT_PAUSE_PARAMETERS pauseParameters)
{
    return m_adapter->State->Pause(pauseParameters);
}

NDIS_STATUS FrameworkManager::Restart(PNDIS_MINIPORT_RESTART_PARAMETERS restartParameters)
{
    return m_adapter->State->Restart(restartParameters);
}

NDIS_STATUS FrameworkManager::OidRequest(PNDIS_OID_REQUEST request)
{
    if (request == NULL) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "OID request without a request");
        return NDIS_STATUS_INVALID_DATA;
    }
    // Read once into a local, so that the switch and the trace of an unknown type work on the same
    // value.
    const ULONG type = RequestTypeOf(request);
    switch (type) {
    // Statistics queries take the same path as plain queries; the handler gets the whole request
    // and can still tell them apart by its type.
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics:
        return m_adapter->Request->HandleQueryRequest(request);
    case NdisRequestSetInformation:
        return m_adapter->Request->HandleSetRequest(request);
    case NdisRequestMethod:
        return m_adapter->Request->HandleMethodRequest(request);
    default:
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "OID request of type %u", type);
        // Any status but NDIS_STATUS_PENDING completes the request on return, so a rejected
        // request must not also be completed through NdisMOidRequestComplete.
        return NDIS_STATUS_INVALID_DATA;
    }
}

void FrameworkManager::CancelOidRequest(PVOID requestId) { m_adapter->Request->CancelRequest(requestId); }

void FrameworkManager::SendNetBufferLists(PNET_BUFFER_LIST netBufferLists, NDIS_PORT_NUMBER portNumber,
                                          ULONG sendFlags)
{
    m_adapter->Transmit->SendNetBufferLists(netBufferLists, portNumber, sendFlags);
}

void FrameworkManager::ReturnNetBufferLists(PNET_BUFFER_LIST netBufferLists, ULONG returnFlags)
{
    m_adapter->Receive->ReturnNetBufferLists(netBufferLists, returnFlags);
}

BOOLEAN FrameworkManager::CheckForHang() { return m_adapter->ResetAdapter->CheckForHang(); }

NDIS_STATUS FrameworkManager::Reset(PBOOLEAN addressingReset) { return m_adapter->ResetAdapter->Reset(addressingReset); }

void FrameworkManager::DevicePnPEventNotify(PNET_DEVICE_PNP_EVENT event)
{
    if (event == NULL) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "Device PnP notification without an event");
        return;
    }
    // The code is kept as a plain number, so one that the headers in use do not name still reaches
    // the default case and is traced with its value.
    const ULONG code = PnpEventOf(event);
    switch (code) {
    case NdisDevicePnPEventSurpriseRemoved:
        m_adapter->Message->LogEvent(static_cast<ULONG>(EVENT_ADAPTER_REMOVED));
        // The stop still touches the device; afterwards register reads
        // answer all ones without reaching it.
        m_adapter->StopAdapter(TRUE);
        m_adapter->State->m_adapterState = AdapterState::Removed;
        // RDMA management is touched only with NDK enabled. It is told last, when the adapter is
        // already stopped and marked Removed, so its handler can rely on both.
        if (m_adapter->IsNdkEnabled()) {
            m_adapter->RdmaMgmt->OnAdapterRemoved();
        }
        break;
    default:
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                           "Device PnP event %u", code);
        break;
    }
}

void FrameworkManager::ProcessSgList(struct _DEVICE_OBJECT* deviceObject, PVOID reserved,
                                     struct _SCATTER_GATHER_LIST* scatterGatherList, PNET_BUFFER packet)
{
    m_adapter->Transmit->ProcessSgList(deviceObject, reserved, scatterGatherList, packet);
}

BOOLEAN FrameworkManager::Isr(PBOOLEAN queueDefaultInterruptDpc, PULONG targetProcessors)
{
    // NDIS calls this at the device's interrupt level, so nothing on this path may wait, touch
    // pageable memory or take an ordinary spin lock. Longer work belongs in the DPC that
    // queueDefaultInterruptDpc asks for.
    return m_adapter->Interrupt->LineIsr(queueDefaultInterruptDpc, targetProcessors);
}

void FrameworkManager::InterruptDpc(PVOID miniportDpcContext, PVOID receiveThrottleParameters, PVOID ndisReserved2)
{
    // Runs at DISPATCH_LEVEL as the deferred half of Isr; blocking calls are not allowed here
    // either.
    m_adapter->Interrupt->LineDpc(miniportDpcContext, receiveThrottleParameters, ndisReserved2);
}

void FrameworkManager::EnableInterrupt() { m_adapter->Interrupt->EnableInterrupt(); }

void FrameworkManager::DisableInterrupt() { m_adapter->Interrupt->DisableInterrupt(); }

BOOLEAN FrameworkManager::MessageInterrupt(ULONG messageId, PBOOLEAN queueDefaultInterruptDpc,
                                           PULONG targetProcessors)
{
    // The counterpart of Isr for message-signalled interrupts, under the same limits; messageId
    // tells which message fired and is also handed to the matching DPC.
    return m_adapter->Interrupt->MessageIsr(messageId, queueDefaultInterruptDpc, targetProcessors);
}

void FrameworkManager::MessageInterruptDpc(ULONG messageId, PVOID miniportDpcContext,
                                           PVOID receiveThrottleParameters, PVOID ndisReserved2)
{
    m_adapter->Interrupt->MessageDpc(messageId, miniportDpcContext, receiveThrottleParameters, ndisReserved2);
}

void FrameworkManager::EnableMessageInterrupt(ULONG messageId)
{
    m_adapter->Interrupt->EnableMessageInterrupt(m_adapter, messageId);
}

void FrameworkManager::DisableMessageInterrupt(ULONG messageId)
{
    m_adapter->Interrupt->DisableMessageInterrupt(m_adapter, messageId);
}

NDIS_STATUS FrameworkManager::OpenNdkAdapter(PNDIS_OID_REQUEST request, struct _NDK_ADAPTER** ndkAdapter)
{
    // The NDK open and close handlers are free functions, not methods of a component, so the
    // adapter is handed over explicitly.
    return OpenNdkAdapterHandler(m_adapter, request, ndkAdapter);
}

void FrameworkManager::CloseNdkAdapter(struct _NDK_ADAPTER* ndkAdapter)
{
    CloseNdkAdapterHandler(m_adapter, ndkAdapter);
}
