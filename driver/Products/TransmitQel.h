// The product's transmit object: the transmit descriptors. Not part of the
// driver yet: the framework's answers stand.
#pragma once

#include <ndis.h>

#include "Transmit.h"

class TransmitQel : public Transmit {
public:
    explicit TransmitQel(AdapterContext* adapter) : Transmit(adapter) {}
    ~TransmitQel() override = default;
};
