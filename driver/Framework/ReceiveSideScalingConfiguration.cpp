#include "ReceiveSideScalingConfiguration.h"

#include "ReadRegKey.h"
#include "Trace.h"

namespace {

constexpr ULONG kMaxRssQueues = 64;

// The largest power of two not above `value`, and never below 1: a queue
// count of 0 has no power of two and would leave RSS without a queue.
ULONG RoundQueueCountDown(ULONG value)
{
    if (value <= 1) {
        return 1;
    }
    ULONG power = 1;
    while (power <= value / 2) {
        power <<= 1;
    }
    return power;
}

ULONG Smaller(ULONG a, ULONG b)
{
    return a < b ? a : b;
}

}  // namespace

ReceiveSideScalingConfiguration::ReceiveSideScalingConfiguration(ConfigurationEnvironment* adapter,
                                                                 NDIS_HANDLE configHandle, VmqConfiguration* vmq)
    : m_adapter(adapter), m_configHandle(configHandle), m_vmq(vmq), m_effectiveQueueCount(1), m_rssActive(FALSE)
{
    ReadRegKeyU8(&m_rss, adapter, configHandle, "*RSS", 0, 1, 0, FALSE, TRUE);
    if (ConfigurationNdisVersion(adapter) >= NDIS_RUNTIME_VERSION_630) {
        ReadRegKeyU32(&m_numRssQueues, adapter, configHandle, "*NumRssQueues", 1, 64, 1, FALSE, TRUE);
    } else {
        ReadRegKeyU32(&m_numRssQueues, adapter, configHandle, "NumRssQueues", 1, 64, 2, FALSE, TRUE);
    }
    ReadRegKeyU32(&m_rssBaseProcNumber, adapter, configHandle, "*RssBaseProcNumber", 0, 65535, 0, FALSE, TRUE);
    ReadRegKeyU32(&m_maxRssProcessors, adapter, configHandle, "*MaxRssProcessors", 1, 65535, 1, FALSE, TRUE);
    ReadRegKeyU32(&m_numaNodeId, adapter, configHandle, "*NumaNodeId", 0, 65535, 65535, FALSE, TRUE);
    ReadRegKeyU8(&m_rssOnHostVPorts, adapter, configHandle, "*RssOnHostVPorts", 0, 1, 0, FALSE, TRUE);
    ReadRegKeyU8(&m_secretKeyInitNonZero, adapter, configHandle, "SecretKeyInitNonZero", 0, 1, 0, FALSE, TRUE);
    ReadRegKeyU8(&m_rssV2, adapter, configHandle, "RssV2", 0, 1, 1, FALSE, FALSE);
    ReadRegKeyU8(&m_rssV2Strict, adapter, configHandle, "RssV2Strict", 0, 1, 0, FALSE, FALSE);
    ReadRegKeyU8(&m_preconfigRxHash, adapter, configHandle, "PreconfigRxHash", 0, 1, 1, FALSE, TRUE);
    ReadRegKeyU8(&m_alwaysFillRssHash, adapter, configHandle, "AlwaysFillRssHash", 0, 1, 0, FALSE, TRUE);
    ReadRegKeyU32(&m_receiveScalingMode, adapter, configHandle, "ReceiveScalingMode", 1, 2, 2, FALSE, TRUE);
    ReadRegKeyU32(&m_maxNumRssQueuesPerVPort, adapter, configHandle, "MaxNumRssQueuesPerVPort", 2, 16, 4, TRUE,
                  FALSE);
}

BOOLEAN ReceiveSideScalingConfiguration::IsRssOnHostVPorts() const
{
    return IsVmqEnabled() && ConfigurationNdisVersion(m_adapter) >= NDIS_RUNTIME_VERSION_660 &&
           m_rssOnHostVPorts.currentValue == 1;
}

BOOLEAN ReceiveSideScalingConfiguration::IsRssV2Enabled() const
{
    return IsRssOnHostVPorts() && ConfigurationNdisVersion(m_adapter) >= NDIS_RUNTIME_VERSION_682 &&
           m_rssV2.currentValue == 1;
}

void ReceiveSideScalingConfiguration::ForceSingleQueue()
{
    m_rss.currentValue = 0;
    m_numRssQueues.currentValue = 1;
}

void ReceiveSideScalingConfiguration::ValidateQueueCounts()
{
    if (!QEL_CHECK(m_adapter != NULL)) {
        return;
    }
    const ULONG limit = Smaller(Smaller(m_adapter->GetRssProcessorCount(), m_maxRssProcessors.currentValue),
                                m_adapter->GetDeviceRssQueueCapacity());
    if (!IsVmqEnabled() || IsRssOnHostVPorts()) {
        if (m_numRssQueues.currentValue > limit) {
            m_numRssQueues.currentValue = limit;
        }
        if (m_maxRssProcessors.currentValue > limit) {
            m_maxRssProcessors.currentValue = limit;
        }
    } else {
        m_rss.currentValue = 0;
        m_numRssQueues.currentValue = 1;
    }
    m_numRssQueues.currentValue = RoundQueueCountDown(m_numRssQueues.currentValue);

    if (m_adapter->IsQosEnabled()) {
        m_adapter->DisableLocklessTx();
    }
    m_rssActive = m_rss.currentValue != 0 && (m_vmq == NULL || !m_vmq->IsRssOrVmqPreference());
}

ULONG ReceiveSideScalingConfiguration::ComputeRssQueueCount(ULONG availableQueues)
{
    if (!QEL_CHECK(m_adapter != NULL)) {
        m_effectiveQueueCount = 1;
        return m_effectiveQueueCount;
    }
    const ULONG rssProcessors = m_adapter->GetRssProcessorCount();
    const BOOLEAN rssOn = m_rss.currentValue != 0;
    if (!rssOn || rssProcessors < m_adapter->GetActiveProcessorCount() || rssProcessors > availableQueues) {
        m_adapter->DisableLocklessTx();
    }

    ULONG count = 1;
    if (rssOn) {
        const ULONG limit = Smaller(availableQueues, kMaxRssQueues);
        if (m_numRssQueues.currentValue > limit) {
            m_numRssQueues.currentValue = limit;
        }
        m_numRssQueues.currentValue = RoundQueueCountDown(m_numRssQueues.currentValue);
        count = m_numRssQueues.currentValue;
    }
    if ((IsVmqEnabled() && !IsRssOnHostVPorts()) || m_adapter->IsLimitedMode()) {
        count = 1;
    }
    m_effectiveQueueCount = count;

    if (m_adapter->IsTransmitSideScalingEnabled() && count >= 2) {
        m_adapter->MarkTransmitSideScalingInUse();
    }
    return count;
}
