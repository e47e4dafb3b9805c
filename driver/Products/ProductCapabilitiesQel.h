// The product's answers to the framework's questions about what it
// supports: offload features, traffic classes, queue pairs and RSS on
// vPorts. Every operation answers at once without side effects.
#pragma once

#include <ndis.h>

class AdapterContext;

class ProductCapabilitiesQel {
public:
    virtual ~ProductCapabilitiesQel() = default;
    // The most queue pairs the product offers (2047, not 2048).
    static constexpr ULONG kMaxQueuePairs = 2047;

    explicit ProductCapabilitiesQel(AdapterContext* adapter) : m_adapter(adapter) {}

    ProductCapabilitiesQel(const ProductCapabilitiesQel&) = delete;
    ProductCapabilitiesQel& operator=(const ProductCapabilitiesQel&) = delete;

    // Bits 12, 20 and 21 of the private feature-flags answer.
    virtual BOOLEAN ReportsFeatureBit12() { return TRUE; }
    virtual BOOLEAN ReportsFeatureBit20() { return TRUE; }
    virtual BOOLEAN ReportsFeatureBit21() { return TRUE; }
    // Encapsulated-packet task offload may be reported.
    virtual BOOLEAN SupportsEncapsulationOffload() { return TRUE; }
    // The running NDIS version is 6.50 or later.
    virtual BOOLEAN IsNdis650OrLater() { return NdisVersionAtLeast650(); }
    // NDIS 6.83 or later and "*UsoIPv4" or "*UsoIPv6" present with a value
    // in range: the installation offers UDP segmentation offload.
    virtual BOOLEAN IsUsoRequested() { return UsoKeywordPresent(); }
    // max_tc of the function capabilities.
    virtual ULONG GetMaxTrafficClasses() { return FunctionMaxTrafficClasses(); }
    // 1 in limited mode; else the smaller of the function's receive and
    // transmit queue counts, at most kMaxQueuePairs.
    virtual USHORT GetMaxQueuePairs() { return FunctionMaxQueuePairs(); }
    virtual BOOLEAN SupportsRssOnVPorts() { return TRUE; }

    // The queue-pair answer for function capabilities of `receiveQueues`
    // and `transmitQueues` outside limited mode.
    static USHORT MaxQueuePairsFor(ULONG receiveQueues, ULONG transmitQueues);

private:
    BOOLEAN NdisVersionAtLeast650() const;
    BOOLEAN UsoKeywordPresent() const;
    ULONG FunctionMaxTrafficClasses() const;
    USHORT FunctionMaxQueuePairs() const;

    AdapterContext* m_adapter;
};
