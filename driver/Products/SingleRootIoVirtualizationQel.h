// The product's SR-IOV object: VF records, VF vectors and the VF BAR layout.
// Not part of the driver yet: the framework's defaults stand, and those the
// product must replace report a failed check.
#pragma once

#include <ndis.h>

#include "SingleRootIoVirtualization.h"

class SingleRootIoVirtualizationQel : public SingleRootIoVirtualization {
public:
    explicit SingleRootIoVirtualizationQel(AdapterContext* adapter) : SingleRootIoVirtualization(adapter) {}
    ~SingleRootIoVirtualizationQel() override = default;
};
