// The adapter's receive settings: the receive keywords, read once when the
// object is built, their cross-check (Validate) and the typed answers the
// receive path asks for.
#pragma once

#include <ndis.h>

#include "ConfigurationEnvironment.h"
#include "RegKeyValue.h"

class ReceiveConfiguration {
public:
    // The "*ReceiveBuffers" default.
    static constexpr ULONG kDefaultReceiveBuffers = 512;

    ReceiveConfiguration(ConfigurationEnvironment* adapter, NDIS_HANDLE configHandle);
    virtual ~ReceiveConfiguration() = default;

    ReceiveConfiguration(const ReceiveConfiguration&) = delete;
    ReceiveConfiguration& operator=(const ReceiveConfiguration&) = delete;

    // The keyword cross-check: the ring size becomes the power of two at or
    // below "*ReceiveBuffers"; a tail-write batch above the ring is halved
    // to ring / 2, one at or above "MinHardwareOwnedPacketCount" becomes
    // half of that setting; a per-indication count above the per-DPC count
    // becomes the per-DPC count.
    void Validate();

    // The ring size and packet count of a receive queue (the validated
    // "*ReceiveBuffers").
    ULONG GetReceiveBuffers() const { return m_receiveBuffers.currentValue; }
    ULONG GetRingSize() const { return m_ringSize; }
    ULONG GetRxDescriptorCountPerTailWrite() const { return m_rxDescriptorCountPerTailWrite.currentValue; }
    ULONG GetMinHardwareOwnedPacketCount() const { return m_minHardwareOwnedPacketCount.currentValue; }
    ULONG GetMaxPacketCountPerDpc() const { return m_maxPacketCountPerDpc.currentValue; }
    ULONG GetMaxPacketCountPerIndicate() const { return m_maxPacketCountPerIndicate.currentValue; }
    ULONG GetRxBufferPad() const { return m_rxBufferPad.currentValue; }
    BOOLEAN IsRegKeyEnableAdaptiveQueuing() const { return m_enableAdaptiveQueuing.currentValue != 0; }
    ULONG GetAdaptiveQSize() const { return m_adaptiveQSize.currentValue; }
    ULONG GetAdaptiveQWorkSet() const { return m_adaptiveQWorkSet.currentValue; }
    ULONG GetAdaptiveQHysteresis() const { return m_adaptiveQHysteresis.currentValue; }
    BOOLEAN IsRegKeyStoreBadPackets() const { return m_storeBadPackets.currentValue != 0; }
    BOOLEAN IsPadReceiveBuffer() const { return m_padReceiveBuffer.currentValue != 0; }
    BOOLEAN IsRxDescriptorChainingEnabled() const { return m_enableRxDescriptorChaining.currentValue != 0; }
    // Every list is indicated with the resources status.
    BOOLEAN IsRxPathSerializationForced() const { return m_forceRxPathSerialization.currentValue != 0; }
    // "ReceiveBuffersOverride": a VM queue's suggested buffer count may size
    // its ring.
    BOOLEAN IsReceiveBuffersOverride() const { return m_receiveBuffersOverride.currentValue != 0; }

protected:
    ConfigurationEnvironment* m_adapter;
    RegKeyValueU8 m_enableRxDescriptorChaining;      // "EnableRxDescriptorChaining"
    RegKeyValueU8 m_receiveBuffersOverride;          // "ReceiveBuffersOverride"
    RegKeyValueU8 m_forceRxPathSerialization;        // "RegForceRxPathSerialization"
    RegKeyValueU32 m_rxBufferPad;                    // "RxBufferPad"
    RegKeyValueU32 m_minHardwareOwnedPacketCount;    // "MinHardwareOwnedPacketCount"
    RegKeyValueU32 m_maxPacketCountPerDpc;           // "MaxPacketCountPerDPC"
    RegKeyValueU32 m_maxPacketCountPerIndicate;      // "MaxPacketCountPerIndicate"
    RegKeyValueU32 m_receiveBuffers;                 // "*ReceiveBuffers"
    RegKeyValueU32 m_rxDescriptorCountPerTailWrite;  // "RxDescriptorCountPerTailWrite"
    RegKeyValueU32 m_enableAdaptiveQueuing;          // "EnableAdaptiveQueuing"
    RegKeyValueU32 m_adaptiveQSize;                  // "AdaptiveQSize"
    RegKeyValueU32 m_adaptiveQWorkSet;               // "AdaptiveQWorkSet"
    RegKeyValueU32 m_adaptiveQHysteresis;            // "AdaptiveQHysteresis"
    RegKeyValueU8 m_storeBadPackets;                 // "StoreBadPackets"
    RegKeyValueU8 m_padReceiveBuffer;                // "PadReceiveBuffer"
    ULONG m_ringSize;                                // the validated ring size
};
