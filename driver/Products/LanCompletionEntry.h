// One entry of a LAN completion ring as the device writes it: 6 bytes, entry
// i at byte 6 x i of the ring. Every packet of the named transmit queue whose
// descriptors lie before the descriptor index is sent; the phase byte tells
// an entry of the current lap from one of the previous lap.
#pragma once

#include <ndis.h>

struct LanCompletionEntry {
    static constexpr ULONG kSize = 6;
    static constexpr ULONG kQueueOffset = 0;
    static constexpr ULONG kPhaseOffset = 2;
    static constexpr ULONG kIndexOffset = 3;

    USHORT queueNumber;
    UCHAR phase;
    USHORT descriptorIndex;

    // The little-endian fields of the 6 bytes at `entry` (the index is not
    // aligned).
    static LanCompletionEntry Read(const volatile UCHAR* entry)
    {
        LanCompletionEntry e;
        e.queueNumber = static_cast<USHORT>(entry[kQueueOffset] | (entry[kQueueOffset + 1] << 8));
        e.phase = entry[kPhaseOffset];
        e.descriptorIndex = static_cast<USHORT>(entry[kIndexOffset] | (entry[kIndexOffset + 1] << 8));
        return e;
    }
};
