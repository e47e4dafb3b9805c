#include "Request.h"

#include "AdapterContext.h"
#include "OsalTime.h"
#include "Products/ProductRequestQel.h"
#include "TraceGlue.h"

ULONG Request::GetOid(const NDIS_OID_REQUEST* request)
{
    if (request == NULL) {
        return 0;
    }
    ULONG type = 0;
    RtlCopyMemory(&type, &request->RequestType, sizeof(type));
    switch (type) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics:
        return request->DATA.QUERY_INFORMATION.Oid;
    case NdisRequestSetInformation:
        return request->DATA.SET_INFORMATION.Oid;
    case NdisRequestMethod:
        return request->DATA.METHOD_INFORMATION.Oid;
    default:
        return 0;
    }
}

NDIS_STATUS Request::QueryPath(PNDIS_OID_REQUEST request)
{
    request->DATA.QUERY_INFORMATION.BytesWritten = 0;
    request->DATA.QUERY_INFORMATION.BytesNeeded = 0;
    NDIS_STATUS status = m_productRequest != NULL ? m_productRequest->QueryOid(request) : NDIS_STATUS_INVALID_OID;
    if (status == NDIS_STATUS_INVALID_OID) {
        status = QueryOid(request);
    }
    if (status != NDIS_STATUS_SUCCESS) {
        request->DATA.QUERY_INFORMATION.BytesWritten = 0;
    }
    return status;
}

NDIS_STATUS Request::SetPath(PNDIS_OID_REQUEST request)
{
    NDIS_STATUS status = EnterSerialisedRequest();
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    request->DATA.SET_INFORMATION.BytesRead = 0;
    request->DATA.SET_INFORMATION.BytesNeeded = 0;
    status = m_productRequest != NULL ? m_productRequest->SetOid(request) : NDIS_STATUS_INVALID_OID;
    if (status == NDIS_STATUS_INVALID_OID) {
        status = SetOid(request);
    }
    if (status == NDIS_STATUS_SUCCESS || status == NDIS_STATUS_PENDING) {
        request->DATA.SET_INFORMATION.BytesNeeded = 0;
    } else {
        request->DATA.SET_INFORMATION.BytesRead = 0;
    }
    LeaveSerialisedRequest();
    return status;
}

NDIS_STATUS Request::MethodPath(PNDIS_OID_REQUEST request)
{
    NDIS_STATUS status = EnterSerialisedRequest();
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    request->DATA.METHOD_INFORMATION.BytesRead = 0;
    request->DATA.METHOD_INFORMATION.BytesWritten = 0;
    request->DATA.METHOD_INFORMATION.BytesNeeded = 0;
    status = m_productRequest != NULL ? m_productRequest->MethodOid(request) : NDIS_STATUS_INVALID_OID;
    if (status == NDIS_STATUS_INVALID_OID) {
        status = MethodOid(request);
        if (status != NDIS_STATUS_SUCCESS && status != NDIS_STATUS_PENDING) {
            request->DATA.METHOD_INFORMATION.BytesRead = 0;
            request->DATA.METHOD_INFORMATION.BytesWritten = 0;
        }
    }
    LeaveSerialisedRequest();
    return status;
}

NDIS_STATUS Request::EnterSerialisedRequest()
{
    const BOOLEAN atDispatch = OsalGetCurrentIrql() >= DISPATCH_LEVEL ? TRUE : FALSE;
    PRKEVENT resetDone = &m_adapter->m_resetDoneEvent.Event;
    if (KeReadStateEvent(resetDone) == 0) {
        if (atDispatch) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                               "Request at DISPATCH_LEVEL during a reset: not waited for");
            return NDIS_STATUS_RESET_IN_PROGRESS;
        }
        if (!NdisWaitEvent(&m_adapter->m_resetDoneEvent, kResetWaitMs)) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                               "Reset still in progress after %u ms", kResetWaitMs);
            return NDIS_STATUS_RESET_IN_PROGRESS;
        }
    }
    // At DISPATCH_LEVEL one attempt only: a time-out of 0 makes exactly one.
    if (!m_adapter->m_requestLock.TryAcquire(atDispatch ? 0 : kRequestLockTimeoutMs)) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "Request lock not obtained%s", atDispatch ? " at DISPATCH_LEVEL" : "");
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    return NDIS_STATUS_SUCCESS;
}

void Request::LeaveSerialisedRequest() { m_adapter->m_requestLock.Release(); }
