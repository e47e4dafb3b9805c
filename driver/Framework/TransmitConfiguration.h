// The adapter's transmit settings: the transmit keywords, read once when the
// object is built, their cross-check (Validate) and the typed answers the
// send path, the completion rings and the queue-pair manager ask for. Only
// Validate and DisableLocklessTx change a current value.
#pragma once

#include <ndis.h>

#include "ConfigurationEnvironment.h"
#include "RegKeyValue.h"

class AdapterContext;

class TransmitConfiguration {
public:
    // The "*TransmitBuffers" default.
    static constexpr ULONG kDefaultTransmitBuffers = 512;
    // Coalesce chunks come in multiples of this.
    static constexpr ULONG kCoalesceChunkGranule = 64;

    // Reads the adapter's keywords.
    explicit TransmitConfiguration(AdapterContext* adapter);
    // Reads the keywords through `configHandle`; `environment` may be null.
    TransmitConfiguration(ConfigurationEnvironment* environment, NDIS_HANDLE configHandle);
    virtual ~TransmitConfiguration() = default;

    TransmitConfiguration(const TransmitConfiguration&) = delete;
    TransmitConfiguration& operator=(const TransmitConfiguration&) = delete;

    // The "RsInterval" default.
    virtual ULONG GetDefaultRsInterval() const { return 1; }

    // The keyword cross-check: the ring size becomes the power of two at or
    // below "*TransmitBuffers"; a "CoalesceChunkCount" read in range loses
    // its low six bits (at least 64); from NDIS 6.80 UDP transmit scaling
    // is off.
    void Validate();
    // Current "EnableLocklessTx" = 0 (RSS off, or too few queues for the
    // processors).
    void DisableLocklessTx() { m_enableLocklessTx.currentValue = 0; }

    BOOLEAN IsRegKeyEnableLocklessTx() const { return m_enableLocklessTx.currentValue != 0; }
    BOOLEAN IsRegKeyEnableUdpTxScaling() const { return m_enableUdpTxScaling.currentValue != 0; }
    BOOLEAN IsRegKeyMallocCoalesceSGList() const { return m_mallocCoalesceSgList.currentValue != 0; }
    BOOLEAN IsRegKeyAllowFlowControlFrames() const { return m_allowFlowControlFrames.currentValue != 0; }
    BOOLEAN IsRegKeyEnableIntlessTxCleanup() const { return m_enableIntlessTxCleanup.currentValue != 0; }
    bool IsRegKeyEnableLanCompletionQueues() const { return m_enableLanCompletionQueues.currentValue != 0; }

    ULONG GetTransmitBuffers() const { return m_transmitBuffers.currentValue; }
    ULONG GetLanCompletionQueueDescriptorCount() const { return m_lanCompletionQueueDescriptorCount.currentValue; }
    ULONG GetCoalesceChunkCount() const { return m_coalesceChunkCount.currentValue; }
    ULONG GetTxCleanupInterval() const { return m_txCleanupInterval.currentValue; }
    ULONG GetMaxTxPacketsToFlush() const { return m_maxTxPacketsToFlush.currentValue; }
    ULONG GetRsInterval() const { return m_rsInterval.currentValue; }
    UCHAR GetEnableTss() const { return m_enableTss.currentValue; }
    UCHAR GetEnableLocklessTx() const { return m_enableLocklessTx.currentValue; }

protected:
    void ReadRegistry(ConfigurationEnvironment* environment, NDIS_HANDLE configHandle);

    AdapterContext* m_adapter;
    ConfigurationEnvironment* m_environment;
    RegKeyValueU32 m_coalesceChunkCount;                 // "CoalesceChunkCount"
    RegKeyValueU8 m_mallocCoalesceSgList;                // "MallocCoalesceSGList"
    RegKeyValueU8 m_enableTss;                           // "EnableTss"
    RegKeyValueU8 m_enableLanCompletionQueues;           // "EnableLanCompletionQueues"
    RegKeyValueU32 m_lanCompletionQueueDescriptorCount;  // "LanCompletionQueueDescriptorCount"
    RegKeyValueU8 m_enableLocklessTx;                    // "EnableLocklessTx"
    RegKeyValueU8 m_enableUdpTxScaling;                  // "EnableUdpTxScaling"
    RegKeyValueU8 m_enableIntlessTxCleanup;              // "EnableIntlessTxCleanup"
    RegKeyValueU32 m_maxTxPacketsToFlush;                // "MaxTxPacketsToFlush"
    RegKeyValueU32 m_transmitBuffers;                    // "*TransmitBuffers"
    RegKeyValueU32 m_rsInterval;                         // "RsInterval"
    RegKeyValueU32 m_txCleanupInterval;                  // "TxCleanupInterval"
    RegKeyValueU8 m_allowFlowControlFrames;              // "AllowFlowControlFrames"
};
