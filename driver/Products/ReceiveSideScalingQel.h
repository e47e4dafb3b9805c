// The product's RSS object: the indirection-table sizes and the default hash
// configuration. Not part of the driver yet: the framework's answers stand.
#pragma once

#include <ndis.h>

#include "ReceiveSideScaling.h"

class ReceiveSideScalingQel : public ReceiveSideScaling {
public:
    explicit ReceiveSideScalingQel(AdapterContext* adapter) : ReceiveSideScaling(adapter) {}
    ~ReceiveSideScalingQel() override = default;
};
