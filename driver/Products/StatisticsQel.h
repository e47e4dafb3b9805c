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

    void Reset() override
    {
        for (ULONG i = 0; i < kUserPriorities; ++i) {
            m_pauseReceived[i] = 0;
        }
        m_linkPauseReceived = 0;
        Statistics::Reset();
    }
};
