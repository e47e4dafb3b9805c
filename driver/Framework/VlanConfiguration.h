// The adapter's VLAN component: the VLAN ids the physical function receives
// on its main VSI (VlanIdConfiguration), the tagging mode and the
// "VlanFiltering" switch (VlanFilteringConfiguration), and the main VSI's
// VLAN filters, which it installs and removes through the product hook.
#pragma once

#include <ndis.h>

#include "ConfigurationEnvironment.h"
#include "VlanFilteringConfiguration.h"
#include "VlanIdConfiguration.h"

class AdapterContext;
class ProductVlanQel;

class VlanConfiguration {
public:
    VlanConfiguration(AdapterContext* adapter, ProductVlanQel* productVlan, const ConfigurationEnvironment* environment,
                      NDIS_HANDLE configHandle);
    virtual ~VlanConfiguration() = default;

    VlanConfiguration(const VlanConfiguration&) = delete;
    VlanConfiguration& operator=(const VlanConfiguration&) = delete;

    // The main VSI's filters for the whole list (data-path bring-up);
    // STATUS_UNSUCCESSFUL when a VLAN of the list is left without its rule.
    NTSTATUS AddConfiguredVlans();
    // Takes them away again (before a device reset and before a new list).
    void RemoveConfiguredVlans();
    // OID_GEN_VLAN_ID: the first id of the list becomes `vlanId` (< 4096).
    NTSTATUS SetVlanId(ULONG vlanId);
    // The private VLAN list: 1 to 64 ids, each at most 4095.
    NTSTATUS SetVlanList(const USHORT* ids, ULONG count);

    // The configured VLAN id (the list's first).
    ULONG GetVlanId() const { return m_ids.GetList()[0]; }
    BOOLEAN IsUntaggedOnly() const { return m_ids.IsUntaggedOnly(); }
    // The "*PriorityVLANTag" mode (0 to 3).
    ULONG GetPriorityVlanTagMode() const { return m_filtering.GetPriorityVlanTag(); }
    const VlanFilteringConfiguration& GetFilteringConfiguration() const { return m_filtering; }
    const VlanIdConfiguration& GetVlanIdConfiguration() const { return m_ids; }
    // The VLAN mode word: 1 keeps the configured VLAN id out of transmitted
    // frames.
    ULONG GetVlanModeWord() const { return m_vlanModeWord; }
    void SetVlanModeWord(ULONG word) { m_vlanModeWord = word; }

    ProductVlanQel* GetProductVlan() const { return m_productVlan; }

protected:
    // The main VSI's filters go from the present list to `ids`, with the
    // VSI's VLAN pruning recomputed for the new list.
    NTSTATUS ReplaceList(const USHORT* ids, ULONG count);

    AdapterContext* m_adapter;
    ProductVlanQel* m_productVlan;
    VlanFilteringConfiguration m_filtering;
    VlanIdConfiguration m_ids;
    ULONG m_vlanModeWord;
};
