// The adapter's SR-IOV component: the physical function's VF records, the
// SR-IOV and NIC-switch OIDs and the operations the product SR-IOV object
// provides. SR-IOV is not part of the driver yet: no VF exists and every
// SR-IOV OID is refused; the defaults the product must replace report a
// failed check.
#pragma once

#include <ndis.h>
#include <ndis/ndis_oid.h>

#include "Trace.h"

class AdapterContext;
class VfData;

class SingleRootIoVirtualization {
public:
    explicit SingleRootIoVirtualization(AdapterContext* adapter) : m_adapter(adapter), m_buffer(NULL) {}
    virtual ~SingleRootIoVirtualization() = default;

    SingleRootIoVirtualization(const SingleRootIoVirtualization&) = delete;
    SingleRootIoVirtualization& operator=(const SingleRootIoVirtualization&) = delete;

    // ---- the table of the product SR-IOV object
    virtual void Reset() {}
    virtual BOOLEAN IsSriovCapable() { return FALSE; }
    virtual void ComputeVfBarSizes() {}
    virtual USHORT GetVfDeviceId()
    {
        QEL_CHECK(FALSE);
        return 0;
    }
    virtual NTSTATUS WriteVfConfigBlock(ULONG vfId, ULONG blockId, PVOID buffer, ULONG length)
    {
        QEL_CHECK(FALSE);
        return STATUS_SUCCESS;
    }
    virtual NTSTATUS ReadVfConfigBlock(ULONG vfId, ULONG blockId, PVOID buffer, ULONG length)
    {
        QEL_CHECK(FALSE);
        return STATUS_SUCCESS;
    }
    virtual VfData* GetVfData(ULONG vfIndex)
    {
        QEL_CHECK(FALSE);
        return NULL;
    }
    virtual BOOLEAN IsVfMiniport() { return FALSE; }
    virtual void OnVfAllocated(ULONG vfIndex) {}
    virtual ULONG GetVfBarConfigOffset()
    {
        QEL_CHECK(FALSE);
        return 0;
    }
    virtual ULONG GetVfMsixBarIndex()
    {
        QEL_CHECK(FALSE);
        return FALSE;
    }
    // The interrupt moderation of the vectors a VF was lent.
    virtual NTSTATUS ConfigureVfVectors(ULONG vfIndex)
    {
        QEL_CHECK(FALSE);
        return STATUS_NOT_SUPPORTED;
    }
    virtual void OnVfFreed(ULONG vfIndex) {}
    virtual BOOLEAN ReservedOperation()
    {
        QEL_CHECK(FALSE);
        return FALSE;
    }

    NDIS_STATUS HandleQueryOid(PNDIS_OID_REQUEST request) { return NDIS_STATUS_NOT_SUPPORTED; }
    NDIS_STATUS HandleSetOid(PNDIS_OID_REQUEST request) { return NDIS_STATUS_NOT_SUPPORTED; }
    NDIS_STATUS HandleMethodOid(PNDIS_OID_REQUEST request) { return NDIS_STATUS_NOT_SUPPORTED; }
    BOOLEAN GetSriovCapabilities(PVOID hardwareAssistAttributes) { return FALSE; }
    NTSTATUS ResetVf(ULONG vfIndex) { return STATUS_NOT_SUPPORTED; }

    // Frees the one buffer the component allocates; its destruction runs
    // after this.
    void FreeBuffer();

protected:
    AdapterContext* m_adapter;
    PVOID m_buffer;
};
