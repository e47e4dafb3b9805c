// The packet counts of one receive queue: the minimum number the hardware
// should own, the packets built, the per-DPC and per-indication limits, and
// the adaptive queue size (previous and current) that bounds posting.
#pragma once

#include <ndis.h>

class ReceivePacketConfig {
public:
    ReceivePacketConfig()
        : m_minHardwareOwned(0), m_packetCount(0), m_maxPerDpc(0), m_maxPerIndicate(0), m_previousAdaptiveSize(0),
          m_currentAdaptiveSize(0)
    {
    }

    ULONG GetMinHardwareOwnedCount() const { return m_minHardwareOwned; }
    ULONG GetPacketCount() const { return m_packetCount; }
    ULONG GetMaxPacketCountPerDpc() const { return m_maxPerDpc; }
    ULONG GetMaxPacketCountPerIndicate() const { return m_maxPerIndicate; }
    ULONG GetPreviousAdaptiveSize() const { return m_previousAdaptiveSize; }
    ULONG GetCurrentAdaptiveSize() const { return m_currentAdaptiveSize; }

    void SetMinHardwareOwnedCount(ULONG count) { m_minHardwareOwned = count; }
    void SetPacketCount(ULONG count) { m_packetCount = count; }
    void SetMaxPacketCountPerDpc(ULONG count) { m_maxPerDpc = count; }
    void SetMaxPacketCountPerIndicate(ULONG count) { m_maxPerIndicate = count; }
    void SetPreviousAdaptiveSize(ULONG size) { m_previousAdaptiveSize = size; }
    void SetCurrentAdaptiveSize(ULONG size) { m_currentAdaptiveSize = size; }

private:
    ULONG m_minHardwareOwned;
    ULONG m_packetCount;
    ULONG m_maxPerDpc;
    ULONG m_maxPerIndicate;
    ULONG m_previousAdaptiveSize;
    ULONG m_currentAdaptiveSize;
};
