// The product's DCB object: DCBX records, the firmware LLDP agent and the
// QoS parameters. Not part of the driver yet beyond its traffic-class limit:
// the framework's answers stand.
#pragma once

#include <ndis.h>

#include "DataCenterBridging.h"

class DataCenterBridgingQel : public DataCenterBridging {
public:
    static constexpr ULONG kMaxTrafficClasses = 8;

    DataCenterBridgingQel(AdapterContext* adapter, ProductCapabilitiesQel* capabilities)
        : DataCenterBridging(adapter, capabilities)
    {
    }
    ~DataCenterBridgingQel() override = default;

    ULONG GetMaxTrafficClasses() override { return kMaxTrafficClasses; }
};
