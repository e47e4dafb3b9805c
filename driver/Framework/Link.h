// The adapter's link component: link keywords, link set-up, the link state
// indications and the link work item. It consults the product link hook.
//
// The link services are not part of the driver yet: every operation below
// answers as an adapter without link handling would (nothing indicated,
// nothing queued).
#pragma once

#include <ndis.h>

#include "LinkStateRecord.h"

class AdapterContext;
class ProductLinkQel;

class Link {
public:
    Link(AdapterContext* adapter, ProductLinkQel* productLink) : m_adapter(adapter), m_productLink(productLink) {}
    virtual ~Link() = default;

    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // The link keywords and the speed-and-duplex normalisation.
    virtual void ReadRegistry() {}
    virtual void NormalizeSpeedDuplex() {}
    // Product link set-up hooks, the link work item and the initial set-up.
    virtual NTSTATUS InitializeLink() { return STATUS_NOT_SUPPORTED; }
    // Indicates the record to NDIS (skipped when unchanged).
    virtual void IndicateLinkState(const LinkStateRecord* record) {}
    // TRUE when the link work item was queued (run-down gate purpose 4).
    virtual BOOLEAN QueueLinkWorkItem() { return FALSE; }
    // The per-second link countdowns of the watchdog.
    virtual void WatchdogTick() {}

    ProductLinkQel* GetProductLink() const { return m_productLink; }

protected:
    AdapterContext* m_adapter;
    ProductLinkQel* m_productLink;
};
