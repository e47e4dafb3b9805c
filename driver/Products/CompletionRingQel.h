// The product's LAN completion ring: programs the ring's completion-queue
// context. Not part of the driver yet: a ring is never initialised.
#pragma once

#include <ndis.h>

#include "CompletionRing.h"

class CompletionRingQel : public CompletionRing {
public:
    explicit CompletionRingQel(AdapterContext* adapter) : CompletionRing(adapter) {}
    ~CompletionRingQel() override = default;
};
