// The product's receive object: receive indications and buffer posting. Not
// part of the driver yet: the framework's answers stand.
#pragma once

#include <ndis.h>

#include "Receive.h"

class ReceiveQel : public Receive {
public:
    explicit ReceiveQel(AdapterContext* adapter) : Receive(adapter) {}
    ~ReceiveQel() override = default;
};
