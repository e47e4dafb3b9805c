// The product's DCB object: DCBX records, the firmware LLDP agent and the
// QoS parameters. Not part of the driver yet beyond its traffic-class limit:
// the framework's answers stand.
#pragma once

#include <ndis.h>

#include "DataCenterBridging.h"
#include "HardwareLayer/qel_ctrlq.h"
#include "Trace.h"

class DataCenterBridgingQel : public DataCenterBridging {
public:
    static constexpr ULONG kMaxTrafficClasses = 8;

    DataCenterBridgingQel(AdapterContext* adapter, ProductCapabilitiesQel* capabilities)
        : DataCenterBridging(adapter, capabilities)
    {
    }
    ~DataCenterBridgingQel() override = default;

    ULONG GetMaxTrafficClasses() override { return kMaxTrafficClasses; }

    // The firmware's LLDP MIB-change event (fromEvent TRUE when it came on
    // the admin queue). Stand-in: DCBX is not built yet, so the change is
    // traced and dropped.
    void HandleLldpMibChange(const qel_ctrlq_event* event, BOOLEAN fromEvent)
    {
        QEL_TRACE(TRACE_LEVEL_WARNING, "DCBX not built: LLDP MIB change (%u bytes, from event %u) dropped",
                  event->msg_len, static_cast<unsigned>(fromEvent));
    }
};
