#include "ReceiveSettings.h"

#include "AdapterContext.h"
#include "ReceiveConfiguration.h"

ReceiveSettings ReceiveSettings::Of(const AdapterContext* adapter)
{
    const ReceiveConfiguration* receive = adapter != NULL ? adapter->ReceiveConfiguration : NULL;
    ReceiveSettings s;
    s.ringSize = receive != NULL ? receive->GetReceiveBuffers() : ReceiveConfiguration::kDefaultReceiveBuffers;
    // The other receive keywords are not read yet: their defaults.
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
