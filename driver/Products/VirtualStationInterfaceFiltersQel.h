// The product's receive filters of a VSI: switch rules through the hardware
// layer. Not part of the driver yet: the framework's answers stand.
#pragma once

#include <ndis.h>

#include "VirtualStationInterfaceFilters.h"

class VirtualStationInterfaceFiltersQel : public VirtualStationInterfaceFilters {
public:
    explicit VirtualStationInterfaceFiltersQel(AdapterContext* adapter) : VirtualStationInterfaceFilters(adapter) {}
    ~VirtualStationInterfaceFiltersQel() override = default;
};
