// The product's VSI management: the VSI objects of the table, the
// malicious-driver and VF-reset work items. Not part of the driver yet: the
// framework's defaults stand, and those the product must replace report a
// failed check.
#pragma once

#include <ndis.h>

#include "VirtualStationInterfaceManagement.h"

class VirtualStationInterfaceManagementQel : public VirtualStationInterfaceManagement {
public:
    explicit VirtualStationInterfaceManagementQel(AdapterContext* adapter) : VirtualStationInterfaceManagement(adapter) {}
    ~VirtualStationInterfaceManagementQel() override = default;
};
