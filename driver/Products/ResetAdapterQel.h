// The product's reset object: pause-frame accounting, the device resets and
// the escalation policy. Not part of the driver yet: the framework's answers
// stand.
#pragma once

#include <ndis.h>

#include "ResetAdapter.h"

class ResetAdapterQel : public ResetAdapter {
public:
    ResetAdapterQel(AdapterContext* adapter, NDIS_HANDLE configurationHandle)
        : ResetAdapter(adapter, configurationHandle)
    {
    }
    ~ResetAdapterQel() override = default;
};
