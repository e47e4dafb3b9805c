#include "Attributes.h"

#include <ndis/ndis_adapter.h>

#include "AdapterContext.h"
#include "DriverGlobals.h"
#include "ResetAdapter.h"
#include "TraceGlue.h"

NDIS_STATUS Attributes::RegisterRegistrationAttributes()
{
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES attributes;
    RtlZeroMemory(&attributes, sizeof(attributes));
    attributes.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES;
    attributes.Header.Revision = NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1;
    attributes.Header.Size = NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1;
    attributes.MiniportAdapterContext = m_adapter;
    attributes.AttributeFlags = DriverNdisVersion() >= kNdisVersion630 ? kRegistrationFlags630 : kRegistrationFlags;
    attributes.CheckForHangTimeInSeconds =
        m_adapter->ResetAdapter != NULL ? m_adapter->ResetAdapter->GetCheckForHangTimeInSeconds() : 0;
    attributes.InterfaceType = NdisInterfacePci;
    NDIS_STATUS status = NdisMSetMiniportAttributes(
        m_adapter->m_miniportAdapterHandle, reinterpret_cast<PNDIS_MINIPORT_ADAPTER_ATTRIBUTES>(&attributes));
    if (status != NDIS_STATUS_SUCCESS) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                           "Registration attributes not set: 0x%08X", status);
    }
    return status;
}
