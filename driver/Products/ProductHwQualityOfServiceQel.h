// The product hook of hardware QoS offload: the bandwidth limits of the
// scheduler queues. Not part of the driver yet.
#pragma once

#include <ndis.h>

class AdapterContext;
class SchedulerQueue;
class VirtualStationInterfaceData;

class ProductHwQualityOfServiceQel {
public:
    virtual ~ProductHwQualityOfServiceQel() = default;
    explicit ProductHwQualityOfServiceQel(AdapterContext* adapter) : m_adapter(adapter) {}

    ProductHwQualityOfServiceQel(const ProductHwQualityOfServiceQel&) = delete;
    ProductHwQualityOfServiceQel& operator=(const ProductHwQualityOfServiceQel&) = delete;

    virtual BOOLEAN IsSupported() { return FALSE; }
    virtual NTSTATUS CreateSq(SchedulerQueue* queue, ULONG flags, UCHAR trafficClass) { return STATUS_NOT_SUPPORTED; }
    virtual NTSTATUS UpdateSq(SchedulerQueue* queue, VirtualStationInterfaceData* vsi) { return STATUS_NOT_SUPPORTED; }

private:
    AdapterContext* m_adapter;
};
