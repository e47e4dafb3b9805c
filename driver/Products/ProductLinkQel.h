// The product link hook: the port's link status, PHY capabilities, PCIe
// bandwidth and the VF link messages. Only the VF link messages are part of
// the driver yet.
#pragma once

#include <ndis.h>

#include "LinkStateRecord.h"

class AdapterContext;

class ProductLinkQel {
public:
    virtual ~ProductLinkQel() = default;
    ProductLinkQel(AdapterContext* adapter, NDIS_HANDLE configurationHandle)
        : m_adapter(adapter), m_configurationHandle(configurationHandle)
    {
    }

    ProductLinkQel(const ProductLinkQel&) = delete;
    ProductLinkQel& operator=(const ProductLinkQel&) = delete;

    // The port's maximum speed in bits per second.
    virtual ULONG64 GetMaxLinkSpeed() { return 0; }
    virtual NTSTATUS GetLinkState(LinkStateRecord* record) { return STATUS_NOT_SUPPORTED; }
    virtual NTSTATUS ReadPhyCapabilities() { return STATUS_NOT_SUPPORTED; }
    virtual bool IsPcieBandwidthSufficient() { return true; }
    virtual void RestartAutoNegotiation() {}
    // The port's link state to the VFs (ProductLinkQelVf.cpp): a VF number
    // below 256 for that VF alone, whose mutex the caller holds (its
    // enable-queues message); any larger one for every VF whose VSI has its
    // queues started, each under its own mutex.
    virtual void NotifyVfLinkState(ULONG vfNumber);
    static constexpr ULONG kAllVfs = 0xFFFFFFFF;

private:
    AdapterContext* m_adapter;
    NDIS_HANDLE m_configurationHandle;
};
