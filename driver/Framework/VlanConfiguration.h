// The adapter's VLAN component; it consults the product VLAN hook. VLAN
// filtering is not part of the driver yet.
#pragma once

#include <ndis.h>

class AdapterContext;
class ProductVlanQel;

class VlanConfiguration {
public:
    VlanConfiguration(AdapterContext* adapter, ProductVlanQel* productVlan)
        : m_adapter(adapter), m_productVlan(productVlan)
    {
    }
    virtual ~VlanConfiguration() = default;

    VlanConfiguration(const VlanConfiguration&) = delete;
    VlanConfiguration& operator=(const VlanConfiguration&) = delete;

    NTSTATUS SetVlanId(ULONG vlanId) { return STATUS_NOT_SUPPORTED; }
    NTSTATUS SetVlanList(const USHORT* ids, ULONG count) { return STATUS_NOT_SUPPORTED; }
    // The "*PriorityVLANTag" mode (0 to 3).
    ULONG GetPriorityVlanTagMode() const { return 0; }

    ProductVlanQel* GetProductVlan() const { return m_productVlan; }

protected:
    AdapterContext* m_adapter;
    ProductVlanQel* m_productVlan;
};
