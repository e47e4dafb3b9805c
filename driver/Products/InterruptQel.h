// The product's interrupt object: programs the device's vectors, the queue and
// completion-event-queue causes and the other-cause interrupt. Not part of
// the driver yet: the framework's answers stand.
#pragma once

#include <ndis.h>

#include "Interrupt/Interrupt.h"

class InterruptQel : public Interrupt {
public:
    explicit InterruptQel(AdapterContext* adapter) : Interrupt(adapter) {}
    ~InterruptQel() override = default;
};
