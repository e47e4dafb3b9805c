// The receive-filter and VM-queue OIDs of the adapter. VM queues are not
// part of the driver yet: every such OID is refused.
#pragma once

#include <ndis.h>
#include <ndis/ndis_oid.h>

class AdapterContext;

class VmdqOidHandler {
public:
    explicit VmdqOidHandler(AdapterContext* adapter) : m_adapter(adapter) {}
    virtual ~VmdqOidHandler() = default;

    VmdqOidHandler(const VmdqOidHandler&) = delete;
    VmdqOidHandler& operator=(const VmdqOidHandler&) = delete;

    NDIS_STATUS HandleQueryOid(PNDIS_OID_REQUEST request, PVOID buffer, PULONG bytesWritten, PULONG bytesNeeded)
    {
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    NDIS_STATUS HandleSetOid(PNDIS_OID_REQUEST request, PVOID buffer, PULONG bytesRead, PULONG bytesNeeded)
    {
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    NDIS_STATUS HandleMethodOid(PNDIS_OID_REQUEST request, PVOID buffer, PULONG bytesWritten, PULONG bytesNeeded)
    {
        return NDIS_STATUS_NOT_SUPPORTED;
    }

protected:
    AdapterContext* m_adapter;
};
