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
    // The event is the admin queue's qel_ctrlq_event.
    void HandleLldpMibChange(PVOID event, BOOLEAN fromEvent) override
    {
        const qel_ctrlq_event* mibEvent = static_cast<const qel_ctrlq_event*>(event);
        QEL_TRACE(TRACE_LEVEL_WARNING, "DCBX not built: LLDP MIB change (%u bytes, from event %u) dropped",
                  mibEvent != nullptr ? mibEvent->msg_len : 0u, static_cast<unsigned>(fromEvent));
    }
};
