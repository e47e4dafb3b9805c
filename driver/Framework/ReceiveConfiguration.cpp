#include "ReceiveConfiguration.h"

#include "OsalUtilities.h"
#include "ReadRegKey.h"

ReceiveConfiguration::ReceiveConfiguration(ConfigurationEnvironment* adapter, NDIS_HANDLE configHandle)
    : m_adapter(adapter), m_ringSize(kDefaultReceiveBuffers)
{
    ReadRegKeyU8(&m_enableRxDescriptorChaining, adapter, configHandle, "EnableRxDescriptorChaining", 0, 1, 1, FALSE,
                 FALSE);
    ReadRegKeyU8(&m_receiveBuffersOverride, adapter, configHandle, "ReceiveBuffersOverride", 0, 1, 1, FALSE, FALSE);
    ReadRegKeyU8(&m_forceRxPathSerialization, adapter, configHandle, "RegForceRxPathSerialization", 0, 1, 0, FALSE,
                 FALSE);
    ReadRegKeyU32(&m_rxBufferPad, adapter, configHandle, "RxBufferPad", 0, 63, 10, TRUE, FALSE);
    ReadRegKeyU32(&m_minHardwareOwnedPacketCount, adapter, configHandle, "MinHardwareOwnedPacketCount", 8, 4096, 32,
                  TRUE, FALSE);
    ReadRegKeyU32(&m_maxPacketCountPerDpc, adapter, configHandle, "MaxPacketCountPerDPC", 8, 65535, 256, TRUE, FALSE);
    ReadRegKeyU32(&m_maxPacketCountPerIndicate, adapter, configHandle, "MaxPacketCountPerIndicate", 1, 65535, 64, TRUE,
                  FALSE);
    ReadRegKeyU32(&m_receiveBuffers, adapter, configHandle, "*ReceiveBuffers", 128, 4096, kDefaultReceiveBuffers, TRUE,
                  FALSE);
    ReadRegKeyU32(&m_rxDescriptorCountPerTailWrite, adapter, configHandle, "RxDescriptorCountPerTailWrite", 4, 4096, 8,
                  TRUE, FALSE);
    ReadRegKeyU32(&m_enableAdaptiveQueuing, adapter, configHandle, "EnableAdaptiveQueuing", 0, 1, 1, FALSE, FALSE);
    ReadRegKeyU32(&m_adaptiveQSize, adapter, configHandle, "AdaptiveQSize", 64, 8192, 128, FALSE, FALSE);
    ReadRegKeyU32(&m_adaptiveQWorkSet, adapter, configHandle, "AdaptiveQWorkSet", 32, 8192, 96, FALSE, FALSE);
    ReadRegKeyU32(&m_adaptiveQHysteresis, adapter, configHandle, "AdaptiveQHysteresis", 16, 1024, 64, FALSE, FALSE);
    ReadRegKeyU8(&m_storeBadPackets, adapter, configHandle, "StoreBadPackets", 0, 1, 0, FALSE, FALSE);
    ReadRegKeyU8(&m_padReceiveBuffer, adapter, configHandle, "PadReceiveBuffer", 0, 1, 0, FALSE, FALSE);
    m_ringSize = m_receiveBuffers.currentValue;
}

void ReceiveConfiguration::Validate()
{
    ULONG ring = m_receiveBuffers.configuredValue;
    RoundToPowerOfTwo(&ring, FALSE);
    m_receiveBuffers.currentValue = ring;
    m_ringSize = ring;

    if (m_ringSize < m_rxDescriptorCountPerTailWrite.currentValue) {
        m_rxDescriptorCountPerTailWrite.currentValue = m_ringSize / 2;
    }
    if (m_rxDescriptorCountPerTailWrite.currentValue >= m_minHardwareOwnedPacketCount.currentValue) {
        // The whole setting follows the minimum's, halved.
        m_rxDescriptorCountPerTailWrite = m_minHardwareOwnedPacketCount;
        m_rxDescriptorCountPerTailWrite.currentValue /= 2;
    }
    if (m_maxPacketCountPerDpc.currentValue < m_maxPacketCountPerIndicate.currentValue) {
        m_maxPacketCountPerIndicate = m_maxPacketCountPerDpc;
    }
}
