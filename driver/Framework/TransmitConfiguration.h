// The adapter's transmit settings. The keywords are not read by the driver
// yet: every value is 0.
#pragma once

#include <ndis.h>

class AdapterContext;

class TransmitConfiguration {
public:
    explicit TransmitConfiguration(AdapterContext* adapter)
        : m_adapter(adapter), m_enableTss(0), m_enableLocklessTx(0), m_allowFlowControlFrames(0),
          m_enableLanCompletionQueues(0)
    {
    }
    virtual ~TransmitConfiguration() = default;

    TransmitConfiguration(const TransmitConfiguration&) = delete;
    TransmitConfiguration& operator=(const TransmitConfiguration&) = delete;

    // The keyword cross-check.
    void Validate() {}
    // The current "EnableTss".
    UCHAR GetEnableTss() const { return m_enableTss; }
    // Clears the current "EnableLocklessTx".
    void DisableLocklessTx() { m_enableLocklessTx = 0; }
    UCHAR GetEnableLocklessTx() const { return m_enableLocklessTx; }
    // "AllowFlowControlFrames" (0 to 1, default 0).
    BOOLEAN IsRegKeyAllowFlowControlFrames() const { return m_allowFlowControlFrames != 0; }
    // LAN completion queues are used.
    bool IsRegKeyEnableLanCompletionQueues() const { return m_enableLanCompletionQueues != 0; }

protected:
    AdapterContext* m_adapter;
    UCHAR m_enableTss;
    UCHAR m_enableLocklessTx;
    UCHAR m_allowFlowControlFrames;
    UCHAR m_enableLanCompletionQueues;
};
