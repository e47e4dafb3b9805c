// The adapter's receive settings. The keywords are not read by the driver
// yet: each answers its default.
#pragma once

#include <ndis.h>

class AdapterContext;

class ReceiveConfiguration {
public:
    // The "*ReceiveBuffers" default.
    static constexpr ULONG kDefaultReceiveBuffers = 512;

    explicit ReceiveConfiguration(AdapterContext* adapter)
        : m_adapter(adapter), m_receiveBuffers(kDefaultReceiveBuffers), m_receiveBuffersOverride(1)
    {
    }
    virtual ~ReceiveConfiguration() = default;

    ReceiveConfiguration(const ReceiveConfiguration&) = delete;
    ReceiveConfiguration& operator=(const ReceiveConfiguration&) = delete;

    // The keyword cross-check.
    void Validate() {}
    // The ring size and packet count of a receive queue ("*ReceiveBuffers").
    ULONG GetReceiveBuffers() const { return m_receiveBuffers; }
    // "ReceiveBuffersOverride": a VM queue's suggested buffer count may size
    // its ring.
    BOOLEAN IsReceiveBuffersOverride() const { return m_receiveBuffersOverride != 0; }
    // "RegForceRxPathSerialization": every list is indicated with resources
    // status. Not read yet: its default, 0.
    BOOLEAN IsRegKeyForceRxPathSerialization() const { return FALSE; }

protected:
    AdapterContext* m_adapter;
    ULONG m_receiveBuffers;
    UCHAR m_receiveBuffersOverride;
};
