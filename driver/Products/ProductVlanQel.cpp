/*
 * Adds and removes VLAN filters on the main VSI through that VSI's own filter object. Both
 * operations look the VSI up afresh on each call and change nothing when it or its filter object
 * is missing. Adding then checks each id against the switch, while removing gives its caller no
 * result.
 */
#include "ProductVlanQel.h"

#include "AdapterContext.h"
#include "Trace.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceFilters.h"
#include "VirtualStationInterfaceManagement.h"

namespace {

VirtualStationInterfaceData* MainVsi(AdapterContext* adapter)
{
    if (adapter == NULL || adapter->VsiMgmt == NULL) {
        return NULL;
    }
    VirtualStationInterfaceData* main = adapter->VsiMgmt->GetVsi(MAIN_VSI_ID);
    return main != NULL && main->m_filters != NULL ? main : NULL;
}

}  // namespace

ProductVlanQel::ProductVlanQel(AdapterContext* adapter) : m_adapter(adapter) { QEL_CHECK(m_adapter != nullptr); }

NTSTATUS ProductVlanQel::AddVlans(const USHORT* vlanIds, ULONG count)
{
    VirtualStationInterfaceData* main = MainVsi(m_adapter);
    if (main == NULL || (vlanIds == NULL && count != 0)) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VLAN filters not added: no main VSI");
        return STATUS_UNSUCCESSFUL;
    }
    VirtualStationInterfaceFilters* filters = main->m_filters;
    filters->AddVlans(main->GetNdisVPortId(), vlanIds, count);
    NTSTATUS status = STATUS_SUCCESS;
    // The loop goes on after a miss, so each missing rule is traced, and nothing is rolled back:
    // if only 20 of 10, 20 and 30 misses, the references added stay.
    for (ULONG i = 0; i < count; ++i) {
        if (!filters->IsVlanFilterApplied(vlanIds[i])) {
            QEL_TRACE(TRACE_LEVEL_ERROR, "VLAN %u: no filter in the switch", static_cast<ULONG>(vlanIds[i]));
            status = STATUS_UNSUCCESSFUL;
        }
    }
    return status;
}

void ProductVlanQel::RemoveVlans(const USHORT* vlanIds, ULONG count)
{
    VirtualStationInterfaceData* main = MainVsi(m_adapter);
    if (main == NULL || (vlanIds == NULL && count != 0)) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VLAN filters not removed: no main VSI");
        return;
    }
    main->m_filters->RemoveVlans(vlanIds, count);
}
