// The product hook of VLAN filtering. Not part of the driver yet.
#pragma once

#include <ndis.h>

class AdapterContext;

class ProductVlanQel {
public:
    virtual ~ProductVlanQel() = default;
    explicit ProductVlanQel(AdapterContext* adapter) : m_adapter(adapter) {}

    ProductVlanQel(const ProductVlanQel&) = delete;
    ProductVlanQel& operator=(const ProductVlanQel&) = delete;

    virtual NTSTATUS ApplyVlanFilters() { return STATUS_NOT_SUPPORTED; }

private:
    AdapterContext* m_adapter;
};
