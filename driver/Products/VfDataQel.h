// The product's record of one VF: its parameters, VSI, mailbox version and
// malicious-driver state, and the VF reset. Not part of the driver yet: a
// reset is not triggered and says so.
#pragma once

#include <ndis.h>

#include "VfData.h"

class VfDataQel : public VfData {
public:
    VfDataQel() = default;
    ~VfDataQel() override = default;

    BOOLEAN TriggerReset() override
    {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VF reset not triggered (the VF records are not in the driver yet)");
        return FALSE;
    }
};
