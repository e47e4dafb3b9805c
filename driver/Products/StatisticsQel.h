// The product's statistics object: reads the hardware counters into the
// statistics block. Not part of the driver yet beyond its reset, which
// clears the block: no counter is read.
#pragma once

#include <ndis.h>

#include "Statistics.h"

class StatisticsQel : public Statistics {
public:
    explicit StatisticsQel(AdapterContext* adapter) : Statistics(adapter) {}
    ~StatisticsQel() override = default;

    // Adds what a counter advanced since its previous value to its total,
    // keeps the value as the previous one and returns the total. A 32-bit
    // counter wraps at 2^32: its difference is taken modulo 2^32.
    static ULONG64 AccumulateCounter(PULONG64 previous, PULONG64 total, ULONG64 value, BOOLEAN wide)
    {
        const ULONG64 delta = wide ? value - *previous : static_cast<ULONG>(value - *previous);
        *total += delta;
        *previous = value;
        return *total;
    }

    void Reset() override
    {
        for (ULONG i = 0; i < kUserPriorities; ++i) {
            m_pauseReceived[i] = 0;
        }
        m_linkPauseReceived = 0;
        Statistics::Reset();
    }
};
