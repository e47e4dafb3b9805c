// The product hook of receive segment coalescing. Not part of the driver yet:
// RSC is not supported.
#pragma once

#include <ndis.h>

class AdapterContext;

class ProductReceiveSideCoalescingQel {
public:
    virtual ~ProductReceiveSideCoalescingQel() = default;
    explicit ProductReceiveSideCoalescingQel(AdapterContext* adapter) : m_adapter(adapter) {}

    ProductReceiveSideCoalescingQel(const ProductReceiveSideCoalescingQel&) = delete;
    ProductReceiveSideCoalescingQel& operator=(const ProductReceiveSideCoalescingQel&) = delete;

    virtual BOOLEAN IsRscSupported() { return FALSE; }

private:
    AdapterContext* m_adapter;
};
