// The product's statistics object: reads the hardware counters into the
// statistics block. Not part of the driver yet: no counter is read.
#pragma once

#include <ndis.h>

#include "Statistics.h"

class StatisticsQel : public Statistics {
public:
    explicit StatisticsQel(AdapterContext* adapter) : Statistics(adapter) {}
    ~StatisticsQel() override = default;
};
