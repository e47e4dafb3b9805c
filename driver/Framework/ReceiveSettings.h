// The receive settings a receive queue takes from the adapter's receive
// configuration, gathered once per use.
#pragma once

#include <ndis.h>

class AdapterContext;

struct ReceiveSettings {
    ULONG ringSize;            // "*ReceiveBuffers"
    ULONG tailWriteBatch;      // "RxDescriptorCountPerTailWrite"
    ULONG minHardwareOwned;    // "MinHardwareOwnedPacketCount"
    ULONG maxPerDpc;           // "MaxPacketCountPerDPC"
    ULONG maxPerIndicate;      // "MaxPacketCountPerIndicate"
    ULONG bufferPad;           // "RxBufferPad"
    BOOLEAN adaptiveQueuing;   // "EnableAdaptiveQueuing"
    BOOLEAN chaining;          // "EnableRxDescriptorChaining"
    BOOLEAN storeBadPackets;   // "StoreBadPackets"
    BOOLEAN padReceiveBuffer;  // "PadReceiveBuffer"
    ULONG adaptiveSize;        // "AdaptiveQSize"
    ULONG adaptiveWorkSet;     // "AdaptiveQWorkSet"
    ULONG adaptiveHysteresis;  // "AdaptiveQHysteresis"

    static ReceiveSettings Of(const AdapterContext* adapter);
};
