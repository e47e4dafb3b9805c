// The adapter's receive settings. The keywords are not read by the driver
// yet.
#pragma once

#include <ndis.h>

class AdapterContext;

class ReceiveConfiguration {
public:
    explicit ReceiveConfiguration(AdapterContext* adapter) : m_adapter(adapter) {}
    virtual ~ReceiveConfiguration() = default;

    ReceiveConfiguration(const ReceiveConfiguration&) = delete;
    ReceiveConfiguration& operator=(const ReceiveConfiguration&) = delete;

    // The keyword cross-check.
    void Validate() {}

protected:
    AdapterContext* m_adapter;
};
