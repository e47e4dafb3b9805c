// The adapter's receive segment coalescing component; it consults the
// product RSC hook. Not part of the driver yet: no RSC is offered.
#pragma once

#include <ndis.h>

class AdapterContext;
class ProductReceiveSideCoalescingQel;

class ReceiveSideCoalescing {
public:
    ReceiveSideCoalescing(AdapterContext* adapter, ProductReceiveSideCoalescingQel* productRsc)
        : m_adapter(adapter), m_productRsc(productRsc)
    {
    }
    virtual ~ReceiveSideCoalescing() = default;

    ReceiveSideCoalescing(const ReceiveSideCoalescing&) = delete;
    ReceiveSideCoalescing& operator=(const ReceiveSideCoalescing&) = delete;

    // The RSC keyword cross-check.
    void Validate() {}
    // The RSC fields of the current and hardware NDIS_OFFLOAD.
    void FillOffloadAttributes(PVOID offloadAttributes, PVOID currentOffload, PVOID hardwareOffload) {}

    ProductReceiveSideCoalescingQel* GetProductRsc() const { return m_productRsc; }
    // Receive segment coalescing is not built: never on.
    BOOLEAN IsEnabled() const { return FALSE; }

protected:
    AdapterContext* m_adapter;
    ProductReceiveSideCoalescingQel* m_productRsc;
};
