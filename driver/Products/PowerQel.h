// The product's power object: wake arming, low power and the RDMA pause and
// resume around power changes. Not part of the driver yet: the framework's
// defaults stand, and those the product must replace report a failed check.
#pragma once

#include <ndis.h>

#include "Power.h"

class PowerQel : public Power {
public:
    explicit PowerQel(AdapterContext* adapter) : Power(adapter) {}
    ~PowerQel() override = default;
};
