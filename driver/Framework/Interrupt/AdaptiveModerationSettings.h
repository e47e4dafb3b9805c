// The interrupt-moderation settings of an adapter: the moderation keywords,
// whether adaptive moderation runs, and its two threshold sets (receive and
// transmit) of the 1 Gb/s level table.
#pragma once

#include <ndis.h>

#include "RegKeyValue.h"

struct AimThresholds {
    static constexpr ULONG kCount = 9;
    ULONG t[kCount];  // T0 to T8
};

struct AdaptiveModerationSettings {
    static constexpr ULONG kAdaptiveItr = 65535;  // the "ITR" value that asks for adaptive moderation

    RegKeyValueU8 interruptModeration;   // "*InterruptModeration"
    RegKeyValueU32 itr;                  // "ITR"
    RegKeyValueU8 advancedDynamicItr;    // "EnableAdvancedDynamicITR"
    RegKeyValueU8 lowestLatency;         // "AIMLowestLatency"
    RegKeyValueU32 pingPongSize;         // "AIMPingPongSize"
    RegKeyValueU32 smallPacketSize;      // "AIMSmallPacketSize"
    RegKeyValueU32 bulkPacketSize;       // "AIMBulkPacketSize"
    RegKeyValueU8 vmqLowLatency;         // "VMQLowLatencyAIM"
    RegKeyValueU8 ndis61MsixConfig;      // "Ndis61MsixConfig"
    BOOLEAN msixConfigEffective;         // table-entry remapping in use
    BOOLEAN m_aimActive;
    AimThresholds receive;
    AimThresholds transmit;

    BOOLEAN ModerationOn() const { return interruptModeration.currentValue != 0; }
};
