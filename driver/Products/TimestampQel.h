// The product's timestamp object: the PTP timer hardware. Not part of the
// driver yet: the framework's answers stand.
#pragma once

#include <ndis.h>

#include "Timestamp.h"

class TimestampQel : public Timestamp {
public:
    explicit TimestampQel(AdapterContext* adapter) : Timestamp(adapter) {}
    ~TimestampQel() override = default;
};
