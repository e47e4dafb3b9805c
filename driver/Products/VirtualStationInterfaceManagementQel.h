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

    // The malicious-driver-detection and VF-reset work items, queued by the
    // other-cause interrupt once the run-down gate admitted their purpose
    // (3 and 5). Neither work item is in the driver yet: each stand-in says
    // so and gives its gate purpose (and the VF-reset counter) back.
    void QueueMddWorkItem();
    void QueueVflrWorkItem();
};
