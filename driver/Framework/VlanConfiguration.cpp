/*
 * Keeps the configured VLAN ids and the device's VLAN filters in step. Both setters validate their
 * input and then go through ReplaceList, which removes the old ids' filters, stores the new list,
 * refreshes the main VSI's pruning and adds the new filters. Add and remove both read the stored
 * list, so it may change only between them.
 */
#include "VlanConfiguration.h"

#include "AdapterContext.h"
#include "Products/ProductVlanQel.h"
#include "TraceGlue.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"

VlanConfiguration::VlanConfiguration(AdapterContext* adapter, ProductVlanQel* productVlan,
                                     const ConfigurationEnvironment* environment, NDIS_HANDLE configHandle)
    : m_adapter(adapter), m_productVlan(productVlan), m_filtering(environment, configHandle),
      m_ids(environment, configHandle), m_vlanModeWord(0)
{
}

NTSTATUS VlanConfiguration::AddConfiguredVlans()
{
    if (m_productVlan == NULL) {
        QEL_CHECK(m_productVlan != NULL);
        return STATUS_UNSUCCESSFUL;
    }
    return m_productVlan->AddVlans(m_ids.GetList(), m_ids.GetCount());
}

void VlanConfiguration::RemoveConfiguredVlans()
{
    if (m_productVlan == NULL) {
        QEL_CHECK(m_productVlan != NULL);
        return;
    }
    m_productVlan->RemoveVlans(m_ids.GetList(), m_ids.GetCount());
}

NTSTATUS VlanConfiguration::ReplaceList(const USHORT* ids, ULONG count)
{
    // The filters are counted entries of the main VSI: the old list's
    // references go before the new list's are taken, so that an id in both
    // keeps its rule and an id left out loses it.
    RemoveConfiguredVlans();
    m_ids.SetList(ids, count);
    VirtualStationInterfaceData* main =
        m_adapter != NULL && m_adapter->VsiMgmt != NULL ? m_adapter->VsiMgmt->GetVsi(MAIN_VSI_ID) : NULL;
    if (main != NULL) {
        // The flag is read before InitVlanPruning can change it, so the hardware is updated only
        // when pruning flips. A failed update is traced and the new filters are still added; the
        // caller sees only the status of that add.
        const BOOLEAN pruning = main->IsVlanPruning();
        main->InitVlanPruning();
        if (main->IsVlanPruning() != pruning) {
            const NTSTATUS updated = main->UpdateInHardware();
            if (!NT_SUCCESS(updated)) {
                KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                                   "Main VSI: VLAN pruning not updated: 0x%08X", updated);
            }
        }
    }
    return AddConfiguredVlans();
}

NTSTATUS VlanConfiguration::SetVlanId(ULONG vlanId)
{
    if (vlanId > VlanIdConfiguration::kMaxVlanId) {
        return STATUS_INVALID_PARAMETER;
    }
    USHORT ids[VlanIdConfiguration::kMaxVlans];
    ULONG count = 0;
    m_ids.GetVlanList(ids, &count);
    // Only the first id changes: with 10, 20, 30 stored, setting 5 gives 5, 20, 30 and the count
    // stays 3.
    ids[0] = static_cast<USHORT>(vlanId);
    return ReplaceList(ids, count);
}

NTSTATUS VlanConfiguration::SetVlanList(const USHORT* ids, ULONG count)
{
    if (ids == NULL || count == 0 || count > VlanIdConfiguration::kMaxVlans) {
        return STATUS_INVALID_PARAMETER;
    }
    // Every id is checked before anything is replaced, so a rejected list leaves the stored ids
    // and their filters as they were.
    for (ULONG i = 0; i < count; ++i) {
        if (ids[i] > VlanIdConfiguration::kMaxVlanId) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    return ReplaceList(ids, count);
}
