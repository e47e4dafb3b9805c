// The product's receive filter: the packet filter and the tunnel UDP ports.
// Not part of the driver yet: the framework's answers stand.
#pragma once

#include <ndis.h>

#include "ReceiveFilter.h"

class ReceiveFilterQel : public ReceiveFilter {
public:
    explicit ReceiveFilterQel(AdapterContext* adapter) : ReceiveFilter(adapter) {}
    ~ReceiveFilterQel() override = default;
};
