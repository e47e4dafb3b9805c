// The record the physical function keeps of one of its VFs. The VF records
// are not part of the driver yet: the operations the product must replace
// report a failed check.
#pragma once

#include <ndis.h>

#include "Trace.h"

class VfData {
public:
    VfData() = default;
    virtual ~VfData() = default;

    VfData(const VfData&) = delete;
    VfData& operator=(const VfData&) = delete;

    // Resets the VF in the device; TRUE when it reported itself active
    // again in time.
    virtual BOOLEAN TriggerReset()
    {
        QEL_CHECK(FALSE);
        return FALSE;
    }
};
