// The product's traffic-class map of a VSI: when the port's DCB
// configuration changes, the main VSI takes every enabled traffic class and
// the port's user-priority table, every other VSI a single class.
#pragma once

#include <ndis.h>

#include "VsiTrafficClassMap.h"

class VirtualStationInterfaceTrafficClassQel : public VsiTrafficClassMap {
public:
    explicit VirtualStationInterfaceTrafficClassQel(AdapterContext* adapter) : VsiTrafficClassMap(adapter) {}
    ~VirtualStationInterfaceTrafficClassQel() override = default;

    void OnTcMapChange() override;
};
