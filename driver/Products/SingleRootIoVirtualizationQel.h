// The product's SR-IOV object: VF records, VF vectors and the VF BAR layout.
// Of it only the constant answers of the VF BAR layout are part of the
// driver yet; the framework's defaults stand for the rest, and those the
// product must replace report a failed check.
#pragma once

#include <ndis.h>

#include "SingleRootIoVirtualization.h"

class SingleRootIoVirtualizationQel : public SingleRootIoVirtualization {
public:
    // The configuration-space offset of the first VF BAR register of the
    // SR-IOV capability, and the VF BAR that holds the MSI-X table.
    static constexpr ULONG kVfBarConfigOffset = 0x184;
    static constexpr ULONG kVfMsixBarIndex = 3;

    explicit SingleRootIoVirtualizationQel(AdapterContext* adapter) : SingleRootIoVirtualization(adapter) {}
    ~SingleRootIoVirtualizationQel() override = default;

    ULONG GetVfBarConfigOffset() override { return kVfBarConfigOffset; }
    ULONG GetVfMsixBarIndex() override { return kVfMsixBarIndex; }
};
