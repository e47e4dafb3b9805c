// Receive-side scaling settings and the RSS queue plan. Knows the VMQ
// configuration; without one, VMQ counts as off.
#pragma once

#include <ndis.h>

#include "ConfigurationEnvironment.h"
#include "RegKeyValue.h"
#include "VmqConfiguration.h"

class ReceiveSideScalingConfiguration {
public:
    ReceiveSideScalingConfiguration(ConfigurationEnvironment* adapter, NDIS_HANDLE configHandle,
                                    VmqConfiguration* vmq);
    virtual ~ReceiveSideScalingConfiguration() = default;

    // The effective RSS queue count set by ComputeRssQueueCount; never below
    // 1 (1 until the queue pairs are planned).
    ULONG GetRssQueueCount() const { return m_effectiveQueueCount; }
    // The current "*NumRssQueues" ("NumRssQueues" below NDIS 6.30).
    ULONG GetNumRssQueues() const { return m_numRssQueues.currentValue; }
    const RegKeyValueU32& GetNumRssQueuesValue() const { return m_numRssQueues; }

    BOOLEAN IsRssEnabled() const { return m_rss.currentValue != 0; }
    const RegKeyValueU8& GetRssValue() const { return m_rss; }
    ULONG GetRssBaseProcNumber() const { return m_rssBaseProcNumber.currentValue; }
    ULONG GetMaxRssProcessors() const { return m_maxRssProcessors.currentValue; }
    ULONG GetNumaNodeId() const { return m_numaNodeId.currentValue; }
    BOOLEAN IsSecretKeyInitNonZero() const { return m_secretKeyInitNonZero.currentValue != 0; }
    BOOLEAN IsRssV2Strict() const { return m_rssV2Strict.currentValue != 0; }
    BOOLEAN IsPreconfigRxHash() const { return m_preconfigRxHash.currentValue != 0; }
    BOOLEAN IsAlwaysFillRssHash() const { return m_alwaysFillRssHash.currentValue != 0; }
    ULONG GetReceiveScalingMode() const { return m_receiveScalingMode.currentValue; }
    ULONG GetMaxNumRssQueuesPerVPort() const { return m_maxNumRssQueuesPerVPort.currentValue; }
    // "*RSS" set and "*RssOrVmqPreference" clear, as of ValidateQueueCounts.
    BOOLEAN IsRssActive() const { return m_rssActive; }

    // VMQ enabled, NDIS 6.60 or later and "*RssOnHostVPorts" = 1.
    BOOLEAN IsRssOnHostVPorts() const;
    // IsRssOnHostVPorts, NDIS 6.82 or later and "RssV2" = 1.
    BOOLEAN IsRssV2Enabled() const;

    // Interrupt registration's override of the current "ReceiveScalingMode".
    void SetReceiveScalingModeValue(ULONG mode) { m_receiveScalingMode.currentValue = mode; }
    // The interrupt plan left one vector: RSS off, one queue.
    void ForceSingleQueue();

    // The adapter's configuration check: bounds the queue count and the RSS
    // processor maximum by the processors and the device's vectors.
    void ValidateQueueCounts();
    // Queue-pair planning with the queue pairs available for RSS; returns the
    // effective count (also answered by GetRssQueueCount).
    ULONG ComputeRssQueueCount(ULONG availableQueues);

    NDIS_HANDLE GetConfigHandle() const { return m_configHandle; }

private:
    BOOLEAN IsVmqEnabled() const { return m_vmq != NULL && m_vmq->IsVmqEnabled(); }

    ConfigurationEnvironment* m_adapter;
    NDIS_HANDLE m_configHandle;
    VmqConfiguration* m_vmq;
    RegKeyValueU8 m_rss;                       // "*RSS"
    RegKeyValueU32 m_numRssQueues;             // "*NumRssQueues" / "NumRssQueues"
    RegKeyValueU32 m_rssBaseProcNumber;        // "*RssBaseProcNumber"
    RegKeyValueU32 m_maxRssProcessors;         // "*MaxRssProcessors"
    RegKeyValueU32 m_numaNodeId;               // "*NumaNodeId"
    RegKeyValueU8 m_rssOnHostVPorts;           // "*RssOnHostVPorts"
    RegKeyValueU8 m_secretKeyInitNonZero;      // "SecretKeyInitNonZero"
    RegKeyValueU8 m_rssV2;                     // "RssV2"
    RegKeyValueU8 m_rssV2Strict;               // "RssV2Strict"
    RegKeyValueU8 m_preconfigRxHash;           // "PreconfigRxHash"
    RegKeyValueU8 m_alwaysFillRssHash;         // "AlwaysFillRssHash"
    RegKeyValueU32 m_receiveScalingMode;       // "ReceiveScalingMode"
    RegKeyValueU32 m_maxNumRssQueuesPerVPort;  // "MaxNumRssQueuesPerVPort"
    ULONG m_effectiveQueueCount;
    BOOLEAN m_rssActive;
};
