// The adapter's receive-side scaling component. The product RSS object
// (ReceiveSideScalingQel) sets the table sizes and the default hashing.
//
// RSS is not part of the driver yet: no parameters are kept and no
// capabilities are reported.
#pragma once

#include <ndis.h>

class AdapterContext;
class RssParameters;

class ReceiveSideScaling {
public:
    explicit ReceiveSideScaling(AdapterContext* adapter) : m_adapter(adapter), m_pending(0) {}
    virtual ~ReceiveSideScaling() = default;

    ReceiveSideScaling(const ReceiveSideScaling&) = delete;
    ReceiveSideScaling& operator=(const ReceiveSideScaling&) = delete;

    // ---- operations of the product RSS object
    virtual void InitializeTableSizes() {}
    // TRUE below NDIS 6.80.
    virtual BOOLEAN IsLegacyRssMode() { return FALSE; }
    virtual NTSTATUS SetDefaultHashConfig(ULONG vPortId, BOOLEAN isDefault) { return STATUS_NOT_SUPPORTED; }

    // The default parameters' processor-to-queue buffer.
    NTSTATUS Initialize() { return STATUS_SUCCESS; }
    void ReleaseResources() {}
    void RestoreConfiguration() {}
    BOOLEAN FillCapabilities(PVOID capabilities) { return FALSE; }
    RssParameters* GetRssParams(ULONG vPortId) { return NULL; }
    void FreeRssParams(RssParameters* params) {}

    // The pending flag CreateSwitch clears.
    UCHAR GetPending() const { return m_pending; }
    void SetPending(UCHAR pending) { m_pending = pending; }

protected:
    AdapterContext* m_adapter;
    UCHAR m_pending;
};
