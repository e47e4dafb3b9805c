// The adapter's monitor-mode component; it consults the product monitor-mode
// hook. Monitor mode is not offered by the driver yet.
#pragma once

#include <ndis.h>

class AdapterContext;
class ProductMonitorModeQel;

class MonitorMode {
public:
    MonitorMode(AdapterContext* adapter, ProductMonitorModeQel* productMonitorMode, NDIS_HANDLE configurationHandle)
        : m_adapter(adapter), m_productMonitorMode(productMonitorMode), m_configurationHandle(configurationHandle)
    {
    }
    virtual ~MonitorMode() = default;

    MonitorMode(const MonitorMode&) = delete;
    MonitorMode& operator=(const MonitorMode&) = delete;

    virtual BOOLEAN IsEnabled() const { return FALSE; }
    // Entered with a promiscuous packet filter and left with any other; not
    // configured until monitor mode is offered, so both only succeed.
    virtual NTSTATUS Enter() { return STATUS_SUCCESS; }
    virtual NTSTATUS Leave() { return STATUS_SUCCESS; }

    ProductMonitorModeQel* GetProductMonitorMode() const { return m_productMonitorMode; }

protected:
    AdapterContext* m_adapter;
    ProductMonitorModeQel* m_productMonitorMode;
    NDIS_HANDLE m_configurationHandle;
};
