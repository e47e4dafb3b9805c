// The product hook of monitor mode. Not part of the driver yet.
#pragma once

#include <ndis.h>

class AdapterContext;

class ProductMonitorModeQel {
public:
    virtual ~ProductMonitorModeQel() = default;
    explicit ProductMonitorModeQel(AdapterContext* adapter) : m_adapter(adapter) {}

    ProductMonitorModeQel(const ProductMonitorModeQel&) = delete;
    ProductMonitorModeQel& operator=(const ProductMonitorModeQel&) = delete;

    virtual NTSTATUS Enable() { return STATUS_NOT_SUPPORTED; }
    virtual NTSTATUS Disable() { return STATUS_NOT_SUPPORTED; }

private:
    AdapterContext* m_adapter;
};
