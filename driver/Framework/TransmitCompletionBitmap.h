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
};
