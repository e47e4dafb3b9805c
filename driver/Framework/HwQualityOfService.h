// The adapter's hardware QoS offload component: the scheduler queues of the
// NIC switch. It consults the product hook for the bandwidth limits.
//
// Hardware QoS offload is not part of the driver yet: it reports itself
// disabled and keeps no scheduler queues.
#pragma once

#include <ndis.h>

class AdapterContext;
class ProductHwQualityOfServiceQel;
class SchedulerQueue;

class HwQualityOfService {
public:
    HwQualityOfService(AdapterContext* adapter, ProductHwQualityOfServiceQel* productHwQos,
                       NDIS_HANDLE configurationHandle)
        : m_adapter(adapter), m_productHwQos(productHwQos), m_configurationHandle(configurationHandle)
    {
    }
    virtual ~HwQualityOfService() = default;

    HwQualityOfService(const HwQualityOfService&) = delete;
    HwQualityOfService& operator=(const HwQualityOfService&) = delete;

    // "*QosOffload", the capability blocks and their indication.
    NTSTATUS Initialize() { return STATUS_SUCCESS; }
    // "*QosOffload" set, the product supports it and NDIS above 6.83.
    BOOLEAN IsEnabled() const { return FALSE; }
    NTSTATUS CreateDefaultSq() { return STATUS_NOT_SUPPORTED; }
    void DeleteAllSqs() {}
    SchedulerQueue* FindSq(ULONG schedulerQueueId) { return NULL; }
    UCHAR SelectSqTrafficClass(SchedulerQueue* schedulerQueue) { return 0; }

    ProductHwQualityOfServiceQel* GetProductHwQos() const { return m_productHwQos; }

protected:
    AdapterContext* m_adapter;
    ProductHwQualityOfServiceQel* m_productHwQos;
    NDIS_HANDLE m_configurationHandle;
};
