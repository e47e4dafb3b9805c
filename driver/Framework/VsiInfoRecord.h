// One VSI of the VSI-information diagnostic reply: 16 bytes, little-endian.
#pragma once

#include <ndis.h>

#pragma pack(push, 1)
struct VsiInfoRecord {
    USHORT flags;  // bit 0 loopback allowed
    USHORT vsiType;
    USHORT slotState;
    USHORT vsiIndex;
    USHORT reserved;
    USHORT hwNumber;
    USHORT queuePairCount;
    USHORT trafficClassCount;
};
#pragma pack(pop)
static_assert(sizeof(VsiInfoRecord) == 16, "a VSI-information record is 16 bytes");

constexpr USHORT kVsiInfoLoopbackAllowed = 0x1;
