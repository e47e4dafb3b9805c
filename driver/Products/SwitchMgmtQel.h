// The product's NIC switch management: rebuilds the switch after a reset. Not
// part of the driver yet: the framework's answers stand.
#pragma once

#include <ndis.h>

#include "SwitchMgmt.h"

class SwitchMgmtQel : public SwitchMgmt {
public:
    explicit SwitchMgmtQel(AdapterContext* adapter) : SwitchMgmt(adapter) {}
    ~SwitchMgmtQel() override = default;
};
