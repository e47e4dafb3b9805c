// The adapter's copy of the last indicated link state. An all-zero record
// means link down.
#pragma once

#include <ndis.h>

struct LinkStateRecord {
    static constexpr LONG kMediaUnknown = -1;
    static constexpr LONG kMediaDisconnected = 0;
    static constexpr LONG kMediaConnected = 1;
    static constexpr ULONG kDuplexFull = 2;

    LONG mediaState;    // -1 not yet known, 0 disconnected, 1 connected
    ULONG64 speed;      // bits per second
    ULONG duplex;       // 2 full
    ULONG flowControl;
};
