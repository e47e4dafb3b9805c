#include "ReceiveSettings.h"

#include "AdapterContext.h"
#include "ReceiveConfiguration.h"

ReceiveSettings ReceiveSettings::Of(const AdapterContext* adapter)
{
    const ReceiveConfiguration* receive = adapter != NULL ? adapter->ReceiveConfiguration : NULL;
    ReceiveSettings s;
    if (receive == NULL) {
        // No configuration object: the keywords' defaults.
        s.ringSize = ReceiveConfiguration::kDefaultReceiveBuffers;
        s.tailWriteBatch = 8;
        s.minHardwareOwned = 32;
        s.maxPerDpc = 256;
        s.maxPerIndicate = 64;
        s.bufferPad = 10;
        s.adaptiveQueuing = TRUE;
        s.chaining = TRUE;
        s.storeBadPackets = FALSE;
        s.padReceiveBuffer = FALSE;
        s.adaptiveSize = 128;
        s.adaptiveWorkSet = 96;
        s.adaptiveHysteresis = 64;
        return s;
    }
    s.ringSize = receive->GetReceiveBuffers();
    s.tailWriteBatch = receive->GetRxDescriptorCountPerTailWrite();
    s.minHardwareOwned = receive->GetMinHardwareOwnedPacketCount();
    s.maxPerDpc = receive->GetMaxPacketCountPerDpc();
    s.maxPerIndicate = receive->GetMaxPacketCountPerIndicate();
    s.bufferPad = receive->GetRxBufferPad();
    s.adaptiveQueuing = receive->IsRegKeyEnableAdaptiveQueuing();
    s.chaining = receive->IsRxDescriptorChainingEnabled();
    s.storeBadPackets = receive->IsRegKeyStoreBadPackets();
    s.padReceiveBuffer = receive->IsPadReceiveBuffer();
    s.adaptiveSize = receive->GetAdaptiveQSize();
    s.adaptiveWorkSet = receive->GetAdaptiveQWorkSet();
    s.adaptiveHysteresis = receive->GetAdaptiveQHysteresis();
    return s;
}
