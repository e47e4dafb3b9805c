// The product hook of VLAN filtering: the main VSI's VLAN filters, as
// counted VLAN entries of its filter list.
#pragma once

#include <ndis.h>

class AdapterContext;

class ProductVlanQel {
public:
    explicit ProductVlanQel(AdapterContext* adapter);
    virtual ~ProductVlanQel() = default;

    ProductVlanQel(const ProductVlanQel&) = delete;
    ProductVlanQel& operator=(const ProductVlanQel&) = delete;

    // A VLAN reference of the main VSI for each id; STATUS_UNSUCCESSFUL when
    // an id is left without its rule in the switch.
    virtual NTSTATUS AddVlans(const USHORT* vlanIds, ULONG count);
    // Drops the main VSI's reference of each id.
    virtual void RemoveVlans(const USHORT* vlanIds, ULONG count);

private:
    AdapterContext* m_adapter;
};
