// The product's NIC switch component. Its budgets (VFs, vPorts, available
// VSIs) and the firmware switch it may own are not part of the driver yet:
// the framework's answers stand.
#pragma once

#include <ndis.h>

#include "SwitchComp.h"

class SwitchCompQel : public SwitchComp {
public:
    explicit SwitchCompQel(AdapterContext* adapter) : SwitchComp(adapter) {}
    ~SwitchCompQel() override = default;
};
