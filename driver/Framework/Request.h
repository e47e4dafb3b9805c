// The adapter's OID request component. Every request of the adapter (query,
// query-statistics, set and method, through the regular, the direct or the
// synchronous handler) enters here: the product hook answers first and the
// framework's own handler runs when the hook answers NDIS_STATUS_INVALID_OID.
// Sets and methods first wait for a reset in progress and then hold the
// adapter's request lock.
//
// Direct and synchronous requests may arrive at DISPATCH_LEVEL, where
// nothing may wait: there a set or method that finds a reset in progress is
// answered NDIS_STATUS_RESET_IN_PROGRESS at once, and one that finds the
// request lock taken NDIS_STATUS_NOT_ACCEPTED, instead of waiting for either.
//
// Of the framework's OID handlers only the power and wake-on-LAN OIDs are
// part of the driver yet (PowerRequest); the product hook and the framework
// switch answer every other OID with NDIS_STATUS_INVALID_OID.
#pragma once

#include <ndis.h>
#include <ndis/ndis_oid.h>

#include "PowerRequest.h"

class AdapterContext;
class ProductRequestQel;

class Request {
public:
    // Longest wait of a set or method for a reset in progress, and for the
    // request lock, below DISPATCH_LEVEL.
    static constexpr ULONG kResetWaitMs = 10000;
    static constexpr ULONG kRequestLockTimeoutMs = 5000;

    Request(AdapterContext* adapter, ProductRequestQel* productRequest)
        : m_adapter(adapter), m_productRequest(productRequest)
    {
    }
    virtual ~Request() = default;

    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // The three OID paths the framework manager dispatches to by request
    // type; each returns an NDIS status, NDIS_STATUS_PENDING allowed.
    virtual NDIS_STATUS HandleQueryRequest(PNDIS_OID_REQUEST request) { return QueryPath(request); }
    virtual NDIS_STATUS HandleSetRequest(PNDIS_OID_REQUEST request) { return SetPath(request); }
    virtual NDIS_STATUS HandleMethodRequest(PNDIS_OID_REQUEST request) { return MethodPath(request); }

    // The OID of a query, set, query-statistics or method request, else 0.
    static ULONG GetOid(const NDIS_OID_REQUEST* request);

    // Stores the supported-OID list and its length into the general
    // attributes.
    NTSTATUS GetSupportedOidList(PVOID generalAttributes) { return STATUS_NOT_SUPPORTED; }

    // The framework's per-OID switches; they answer NDIS_STATUS_INVALID_OID
    // for an OID they do not serve.
    virtual NDIS_STATUS QueryOid(PNDIS_OID_REQUEST request) { return PowerRequest::Query(m_adapter, request); }
    virtual NDIS_STATUS SetOid(PNDIS_OID_REQUEST request) { return PowerRequest::Set(m_adapter, request); }
    virtual NDIS_STATUS MethodOid(PNDIS_OID_REQUEST request) { return NDIS_STATUS_INVALID_OID; }

    ProductRequestQel* GetProductRequest() const { return m_productRequest; }

protected:
    NDIS_STATUS QueryPath(PNDIS_OID_REQUEST request);
    NDIS_STATUS SetPath(PNDIS_OID_REQUEST request);
    NDIS_STATUS MethodPath(PNDIS_OID_REQUEST request);
    // Waits for a reset in progress and takes the request lock; on success
    // the caller releases the lock. At DISPATCH_LEVEL neither is waited for.
    NDIS_STATUS EnterSerialisedRequest();
    void LeaveSerialisedRequest();

    AdapterContext* m_adapter;
    ProductRequestQel* m_productRequest;
};
