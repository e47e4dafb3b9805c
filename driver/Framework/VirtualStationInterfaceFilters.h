// The receive filters of one VSI: its MAC, VLAN and promiscuous rules, the
// LLDP rules and the flow-control drop rule of the main VSI.
//
// The filter list is not part of the driver yet: the VSI holds no filter,
// and the operations that would program one say so and answer
// STATUS_NOT_SUPPORTED.
#pragma once

#include <ndis.h>

#include "Trace.h"

class AdapterContext;
class VirtualStationInterfaceData;

class VirtualStationInterfaceFilters {
public:
    explicit VirtualStationInterfaceFilters(AdapterContext* adapter) : m_adapter(adapter), m_vsi(NULL) {}
    virtual ~VirtualStationInterfaceFilters() = default;

    VirtualStationInterfaceFilters(const VirtualStationInterfaceFilters&) = delete;
    VirtualStationInterfaceFilters& operator=(const VirtualStationInterfaceFilters&) = delete;

    void SetOwner(VirtualStationInterfaceData* vsi) { m_vsi = vsi; }
    VirtualStationInterfaceData* GetOwner() const { return m_vsi; }

    // Programs every filter of the list not yet applied.
    virtual NTSTATUS ApplyFilters() { return NotBuilt("ApplyFilters"); }
    // Forgets that the filters of the list were applied (after a reset).
    virtual void MarkFiltersNotApplied() { NotBuilt("MarkFiltersNotApplied"); }
    // The list holds an entry with the receive-filter id.
    virtual BOOLEAN HoldsFilter(ULONG filterId) { return FALSE; }
    // Removes every entry from the hardware and frees it.
    virtual NTSTATUS RemoveAllFilters() { return NotBuilt("RemoveAllFilters"); }
    // The main VSI's LLDP rules: added (remove FALSE) or removed.
    virtual NTSTATUS ConfigureLldpRules(BOOLEAN remove) { return NotBuilt("ConfigureLldpRules"); }
    // The main VSI's rule that drops flow-control frames sent by the host.
    virtual NTSTATUS SetFlowControlDropRule(BOOLEAN remove) { return NotBuilt("SetFlowControlDropRule"); }

protected:
    static NTSTATUS NotBuilt(const CHAR* operation)
    {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VSI filters: %s not done (the filter list is not in the driver yet)",
                  operation);
        return STATUS_NOT_SUPPORTED;
    }

    AdapterContext* m_adapter;
    VirtualStationInterfaceData* m_vsi;
};
