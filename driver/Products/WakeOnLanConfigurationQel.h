// The product's wake-on-LAN object: the wake patterns and the wake-up filter
// word. Not part of the driver yet: the framework's answers stand.
#pragma once

#include <ndis.h>

#include "WakeOnLanConfiguration.h"

class WakeOnLanConfigurationQel : public WakeOnLanConfiguration {
public:
    WakeOnLanConfigurationQel(ConfigurationEnvironment* adapter, NDIS_HANDLE configHandle)
        : WakeOnLanConfiguration(adapter, configHandle)
    {
    }
    ~WakeOnLanConfigurationQel() override = default;
};
