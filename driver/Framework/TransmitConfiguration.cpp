/*
 * Loads the adapter's transmit keywords into their settings and then adjusts the few that must
 * obey a further rule. Both constructors end in ReadRegistry, which gives each setting its range
 * and its default. Validate works on those results and on the environment kept in m_environment,
 * so it has to run after the read. Until it has run, the current ring size need not be a power of
 * two.
 */
#include "TransmitConfiguration.h"

#include "AdapterContext.h"
#include "OsalUtilities.h"
#include "ReadRegKey.h"

namespace {

constexpr ULONG kNdis680 = (6u << 16) | 80u;

}  // namespace

// Without an adapter, both the environment and the handle go on as NULL.
TransmitConfiguration::TransmitConfiguration(AdapterContext* adapter) : m_adapter(adapter), m_environment(NULL)
{
    ReadRegistry(adapter != NULL ? adapter->GetConfigurationEnvironment() : NULL,
                 adapter != NULL ? adapter->GetConfigurationHandle() : NULL);
}

TransmitConfiguration::TransmitConfiguration(ConfigurationEnvironment* environment, NDIS_HANDLE configHandle)
    : m_adapter(NULL), m_environment(NULL)
{
    ReadRegistry(environment, configHandle);
}

void TransmitConfiguration::ReadRegistry(ConfigurationEnvironment* environment, NDIS_HANDLE configHandle)
{
    m_environment = environment;
    ConfigurationEnvironment* e = environment;
    NDIS_HANDLE h = configHandle;
    ReadRegKeyU32(&m_coalesceChunkCount, e, h, "CoalesceChunkCount", 64, 512, 64, TRUE, FALSE);
    ReadRegKeyU8(&m_mallocCoalesceSgList, e, h, "MallocCoalesceSGList", 0, 1, 0, FALSE, FALSE);
    ReadRegKeyU8(&m_enableTss, e, h, "EnableTss", 0, 1, 1, FALSE, FALSE);
    ReadRegKeyU8(&m_enableLanCompletionQueues, e, h, "EnableLanCompletionQueues", 0, 1, 0, FALSE, FALSE);
    ReadRegKeyU32(&m_lanCompletionQueueDescriptorCount, e, h, "LanCompletionQueueDescriptorCount", 128, 4000000, 1280,
                  TRUE, FALSE);
    ReadRegKeyU8(&m_enableLocklessTx, e, h, "EnableLocklessTx", 0, 1, 0, FALSE, FALSE);
    ReadRegKeyU8(&m_enableUdpTxScaling, e, h, "EnableUdpTxScaling", 0, 1, 1, FALSE, FALSE);
    ReadRegKeyU8(&m_enableIntlessTxCleanup, e, h, "EnableIntlessTxCleanup", 0, 1, 0, FALSE, FALSE);
    ReadRegKeyU32(&m_maxTxPacketsToFlush, e, h, "MaxTxPacketsToFlush", 10, 2000, 512, TRUE, FALSE);
    ReadRegKeyU32(&m_transmitBuffers, e, h, "*TransmitBuffers", 128, 4096, kDefaultTransmitBuffers, TRUE, FALSE);
    // The arguments after the name are lowest value, highest value and default. While a
    // constructor runs, the virtual call for the default resolves to this class's own version, so
    // an override in a derived class does not reach this read.
    ReadRegKeyU32(&m_rsInterval, e, h, "RsInterval", 1, 32, GetDefaultRsInterval(), TRUE, FALSE);
    ReadRegKeyU32(&m_txCleanupInterval, e, h, "TxCleanupInterval", 1, 64, 8, TRUE, FALSE);
    ReadRegKeyU8(&m_allowFlowControlFrames, e, h, "AllowFlowControlFrames", 0, 1, 0, FALSE, FALSE);
}

void TransmitConfiguration::Validate()
{
    // Starts from the configured value, so running Validate twice gives the same ring: 1000
    // becomes 512 both times.
    ULONG ring = m_transmitBuffers.configuredValue;
    RoundToPowerOfTwo(&ring, FALSE);
    m_transmitBuffers.currentValue = ring;

    if (m_coalesceChunkCount.outcome == RegKeyOutcome::Read) {
        const ULONG configured = m_coalesceChunkCount.configuredValue;
        if (configured % kCoalesceChunkGranule != 0) {
            // The mask works because the granule is a power of two: 200 becomes 192.
            m_coalesceChunkCount.currentValue = configured & ~(kCoalesceChunkGranule - 1);
        }
        if (m_coalesceChunkCount.currentValue < kCoalesceChunkGranule) {
            m_coalesceChunkCount.currentValue = kCoalesceChunkGranule;
        }
    }
    if (ConfigurationNdisVersion(m_environment) >= kNdis680) {
        m_enableUdpTxScaling.currentValue = 0;
    }
}
