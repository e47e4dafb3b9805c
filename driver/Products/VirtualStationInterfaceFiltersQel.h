// The product's receive filters of a VSI: the entries programmed as switch
// rules through the VSI's building blocks, the VLAN reference counts, the
// hand-over of the port's own MAC address between the main VSI and the VSI
// that asks for it, and the main VSI's LLDP and flow-control rules.
#pragma once

#include <ndis.h>

#include "VirtualStationInterfaceFilters.h"

class VirtualStationInterfaceDataQel;

class VirtualStationInterfaceFiltersQel : public VirtualStationInterfaceFilters {
public:
    // Firmware answer of an LLDP filter control the port already has.
    static constexpr ULONG kLldpFilterAlreadySet = 14;
    static constexpr USHORT kEtherTypeLldp = 0x88CC;
    static constexpr USHORT kEtherTypeFlowControl = 0x8808;

    explicit VirtualStationInterfaceFiltersQel(AdapterContext* adapter);
    ~VirtualStationInterfaceFiltersQel() override = default;

    // Called with the mutex held.
    void RemoveFilter(VsiFilterEntry* entry) override { RemoveEntryRule(entry); }
    void ApplyFilters() override { ApplyEntries(); }
    void AddVlans(ULONG ownerId, const USHORT* vlanIds, ULONG count) override { AddVlanList(ownerId, vlanIds, count); }
    void RemoveVlans(const USHORT* vlanIds, ULONG count) override { RemoveVlanList(vlanIds, count); }
    void AddVlan(ULONG ownerId, USHORT vlanId) override { AddVlanEntry(ownerId, vlanId); }
    void RemoveVlan(USHORT vlanId) override { RemoveVlanEntry(vlanId); }
    void ConfigureLldpRules(BOOLEAN remove) override { ConfigureLldp(remove); }
    NTSTATUS SetFlowControlDropRule(BOOLEAN remove) override { return SetFlowControlRule(remove); }

    // A VLAN entry's reference count (under the mutex); STATUS_UNSUCCESSFUL
    // for a null or non-VLAN entry.
    NTSTATUS AddVlanReference(VsiFilterEntry* entry);
    NTSTATUS ReleaseVlanReference(VsiFilterEntry* entry, BOOLEAN* wasLast);
    // The LLDP receive rule (receive TRUE: the port's LLDP frames to the VSI)
    // or transmit rule (the VSI's LLDP frames dropped).
    NTSTATUS SetLldpRules(BOOLEAN remove, BOOLEAN receive);

    BOOLEAN IsFlowControlRuleAdded() const { return m_flowControlRuleAdded; }

private:
    void RemoveEntryRule(VsiFilterEntry* entry);
    void ApplyEntries();
    void AddVlanList(ULONG ownerId, const USHORT* vlanIds, ULONG count);
    void RemoveVlanList(const USHORT* vlanIds, ULONG count);
    void AddVlanEntry(ULONG ownerId, USHORT vlanId);
    void RemoveVlanEntry(USHORT vlanId);
    void ConfigureLldp(BOOLEAN remove);
    NTSTATUS SetFlowControlRule(BOOLEAN remove);
    VirtualStationInterfaceDataQel* Vsi() const;
    VirtualStationInterfaceFiltersQel* MainFilters() const;
    VirtualStationInterfaceDataQel* MainVsi() const;
    // The entry's MAC is the port's own and this is not the main VSI.
    BOOLEAN HoldsPortMac(const VsiFilterEntry* entry) const;
    // Under the mutex: the walk of ApplyFilters, and one entry's rule.
    void ApplyLocked();
    NTSTATUS ProgramLocked(VsiFilterEntry* entry);
    int EtherTypeRule(USHORT etherType, BOOLEAN receive, BOOLEAN remove);

    BOOLEAN m_flowControlRuleAdded;
};
