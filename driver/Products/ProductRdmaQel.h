// The product RDMA hook: whether this adapter offers RDMA and NDK, and the
// RDMA configuration the RDMA component works with.
#pragma once

#include <ndis.h>

class AdapterContext;
class RdmaConfiguration;

class ProductRdmaQel {
public:
    ProductRdmaQel(AdapterContext* adapter, RdmaConfiguration* rdmaConfiguration)
        : m_adapter(adapter), m_rdmaConfiguration(rdmaConfiguration)
    {
    }
    // (Inline: the class has no key function, so each user emits its own
    // tables.)
    virtual ~ProductRdmaQel() { CheckHeldConfiguration(); }

    ProductRdmaQel(const ProductRdmaQel&) = delete;
    ProductRdmaQel& operator=(const ProductRdmaQel&) = delete;

    // NDIS 6.30 or later, RDMA supported and "*NetworkDirect" enabled.
    virtual BOOLEAN IsNdkEnabled() { return NdkEnabled(); }
    // FALSE in limited mode; otherwise the adapter's RDMA capability.
    virtual BOOLEAN IsRdmaSupported() { return RdmaSupported(); }
    // The event-log report of a device whose ports cannot offer RDMA.
    virtual void ReportRdmaUnavailable() {}

    RdmaConfiguration* GetRdmaConfiguration() const { return m_rdmaConfiguration; }

private:
    // The RDMA configuration this hook holds outlives it.
    void CheckHeldConfiguration() const;
    BOOLEAN NdkEnabled();
    BOOLEAN RdmaSupported() const;

    AdapterContext* m_adapter;
    RdmaConfiguration* m_rdmaConfiguration;
};
