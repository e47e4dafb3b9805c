// The product link hook: the port's link status, PHY capabilities, PCIe
// bandwidth and the VF link messages. Not part of the driver yet.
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
    // A VF number below 256 for that VF alone, any larger one for all VFs.
    virtual void NotifyVfLinkState(ULONG vfNumber) {}

private:
    AdapterContext* m_adapter;
    NDIS_HANDLE m_configurationHandle;
};
