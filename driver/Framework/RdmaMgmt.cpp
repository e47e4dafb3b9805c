#include "RdmaMgmt.h"

#include "AdapterContext.h"
#include "DeviceResourceContext.h"
#include "RdmaVectorUsage.h"
#include "Products/ProductRdmaQel.h"
#include "Trace.h"

RdmaMgmt::RdmaMgmt(AdapterContext* adapter, ProductRdmaQel* productRdma)
    : m_adapter(adapter), m_productRdma(productRdma), m_bound(FALSE), m_libraryHandle(NULL), m_started(FALSE),
      m_rdmaVectorCount(0), m_rdmaVectorUsage(0)
{
}

ULONG RdmaMgmt::GetRdmaVectorIndex(ULONG tableEntry) const
{
    if (!QEL_CHECK(m_rdmaVectorUsage != RdmaVectorUsageNone)) {
        return 0;
    }
    ULONG purpose;
    switch (m_rdmaVectorUsage) {
    case RdmaVectorUsageDedicated:
        purpose = 3;
        break;
    case RdmaVectorUsageSharedWithLan:
        purpose = 2;
        break;
    default:
        return 0;
    }
    const DeviceResourceContext* device = m_adapter != NULL ? m_adapter->m_deviceResourceContext : NULL;
    const ULONG first = device != NULL ? device->GetInterruptRanges().GetFirstTableEntry(purpose) : 0;
    return tableEntry >= first ? tableEntry - first : 0;
}

void RdmaMgmt::CheckHeldObjects() const
{
    if (m_productRdma != NULL) {
        QEL_CHECK(m_adapter->ProductRdma == m_productRdma);
        QEL_CHECK(m_adapter->RdmaConfiguration == m_productRdma->GetRdmaConfiguration());
    }
}

NDIS_STATUS OpenNdkAdapterHandler(AdapterContext* adapter, PNDIS_OID_REQUEST request, struct _NDK_ADAPTER** ndkAdapter)
{
    if (ndkAdapter != NULL) {
        *ndkAdapter = NULL;
    }
    return NDIS_STATUS_NOT_SUPPORTED;
}

VOID CloseNdkAdapterHandler(AdapterContext* adapter, struct _NDK_ADAPTER* ndkAdapter) {}

VOID RdmaApiLanQuiesceVectors(AdapterContext* adapter, BOOLEAN includeFirstEntry)
{
    if (!QEL_CHECK(adapter != NULL)) {
        return;
    }
    adapter->ResetSharedVectorState(includeFirstEntry);
}
