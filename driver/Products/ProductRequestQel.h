// The product hook of the OID requests: it answers every request first; an
// OID it does not serve it answers NDIS_STATUS_INVALID_OID, and the
// framework's handler runs. No OID of the product is part of the driver yet.
#pragma once

#include <ndis.h>
#include <ndis/ndis_oid.h>

class AdapterContext;

class ProductRequestQel {
public:
    virtual ~ProductRequestQel() = default;
    explicit ProductRequestQel(AdapterContext* adapter) : m_adapter(adapter) {}

    ProductRequestQel(const ProductRequestQel&) = delete;
    ProductRequestQel& operator=(const ProductRequestQel&) = delete;

    virtual NDIS_STATUS QueryOid(PNDIS_OID_REQUEST request) { return NDIS_STATUS_INVALID_OID; }
    virtual NDIS_STATUS SetOid(PNDIS_OID_REQUEST request) { return NDIS_STATUS_INVALID_OID; }
    virtual NDIS_STATUS MethodOid(PNDIS_OID_REQUEST request) { return NDIS_STATUS_INVALID_OID; }

private:
    AdapterContext* m_adapter;
};
