// The LAN completion rings one DPC pass has drained already: one bit per
// ring index, zeroed by the caller at the start of each pass.
#pragma once

#include <ndis.h>

struct TransmitCompletionBitmap {
    static constexpr ULONG kRings = 64;

    ULONG64 words[kRings / 64];

    void Clear() { words[0] = 0; }
    BOOLEAN Test(ULONG index) const
    {
        return index < kRings && (words[index / 64] & (1ull << (index % 64))) != 0 ? TRUE : FALSE;
    }
    void Set(ULONG index)
    {
        if (index < kRings) {
            words[index / 64] |= 1ull << (index % 64);
        }
    }
    // Sets the ring's bit; TRUE when it was clear. An index the bitmap does
    // not cover is never marked (its ring is drained each time).
    BOOLEAN TestAndSet(ULONG index)
    {
        const BOOLEAN wasClear = Test(index) ? FALSE : TRUE;
        Set(index);
        return wasClear;
    }
};
