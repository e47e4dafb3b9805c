// The answer of one OID query, as a handler leaves it for the query path to
// copy into the caller's buffer: its length (0: nothing to copy), where the
// data is (null: the inline data) and 32 bytes of inline data. Values of 1,
// 2, 4 and 8 bytes are written inline; counters are added into the inline
// data as a 64-bit value, or with the width of the length already set.
#pragma once

#include <ndis.h>

struct OidQueryResult {
    static constexpr ULONG kInlineSize = 32;

    ULONG Length;
    const VOID* Data;
    UCHAR Inline[kInlineSize];

    void Clear()
    {
        Length = 0;
        Data = NULL;
        RtlZeroMemory(Inline, sizeof(Inline));
    }
    // A value of up to 32 bytes, copied inline.
    void SetValue(const VOID* value, ULONG size)
    {
        Clear();
        if (size > kInlineSize) {
            size = kInlineSize;
        }
        RtlCopyMemory(Inline, value, size);
        Length = size;
    }
    void SetUlong(ULONG value) { SetValue(&value, sizeof(value)); }
    // Data that stays where it is until the query path copied it.
    void SetData(const VOID* data, ULONG length)
    {
        Clear();
        Data = data;
        Length = length;
    }
    // Adds a counter: as 64 bits when nothing was set yet, else with the
    // width of the answer already set (1, 2, 4 or 8 bytes), wrapping in it.
    void AddCounter(ULONG64 value)
    {
        if (Length == 0) {
            Length = sizeof(ULONG64);
        }
        ULONG64 sum = 0;
        const ULONG width = Length < sizeof(sum) ? Length : static_cast<ULONG>(sizeof(sum));
        RtlCopyMemory(&sum, Inline, width);
        sum += value;
        RtlCopyMemory(Inline, &sum, width);
    }
};
