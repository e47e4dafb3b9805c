// The receive filters of one VSI: the list of its filter entries (MAC,
// MAC and VLAN, VLAN references) under the list's guarded mutex, and the
// operations the product fills: programming the entries in the switch, the
// VLAN reference counts, the LLDP rules and the flow-control drop rule of
// the main VSI.
#pragma once

#include <ndis.h>

#include "SystemServices/Synchronization/GuardedMutex.h"
#include "Trace.h"

class AdapterContext;
class VirtualStationInterfaceData;

// One filter of a VSI; the adders copy it whole from a template.
struct VsiFilterEntry {
    LIST_ENTRY link;
    // The NDIS receive-filter id; 0 for a VLAN reference entry.
    ULONG filterId;
    // The filter tests the destination MAC address.
    UCHAR isMac;
    // A VLAN reference entry (VLAN filtering).
    UCHAR isVlan;
    UCHAR mac[6];
    // A MAC filter: the VLAN it also tests (0 none); a VLAN entry: the VLAN.
    USHORT vlanId;
    // Users of a VLAN entry.
    USHORT refCount;
    // The entry is programmed in the switch.
    UCHAR applied;
    // The vPort or VM-queue id that asked for a VLAN entry.
    ULONG ownerId;
    // The MAC filter tests the inner destination of encapsulated frames (an
    // advanced rule).
    UCHAR advanced;
    // Added by the VF mailbox for the VF's own list: programming and removing
    // it leave the VF's port VLAN, which the host set, alone.
    UCHAR fromVfMailbox;
};

class VirtualStationInterfaceFilters {
public:
    // Pool tag of the entries ("A029").
    static constexpr ULONG kEntryTag = 0x39323041;

    explicit VirtualStationInterfaceFilters(AdapterContext* adapter);
    virtual ~VirtualStationInterfaceFilters() { FreeEntries(); }

    VirtualStationInterfaceFilters(const VirtualStationInterfaceFilters&) = delete;
    VirtualStationInterfaceFilters& operator=(const VirtualStationInterfaceFilters&) = delete;

    void SetOwner(VirtualStationInterfaceData* vsi) { m_vsi = vsi; }
    VirtualStationInterfaceData* GetOwner() const { return m_vsi; }

    // ---- virtual operations, in slot order
    // Takes the entry's rule out of the switch (the entry stays linked).
    virtual void RemoveFilter(VsiFilterEntry* entry) { QEL_CHECK(FALSE); }
    // Programs every entry of the list not yet applied.
    virtual void ApplyFilters() { QEL_CHECK(FALSE); }
    virtual void AddVlans(ULONG ownerId, const USHORT* vlanIds, ULONG count) {}
    virtual void RemoveVlans(const USHORT* vlanIds, ULONG count) {}
    virtual void AddVlan(ULONG ownerId, USHORT vlanId) {}
    virtual void RemoveVlan(USHORT vlanId) {}
    // The main VSI's LLDP rules: added (remove FALSE) or removed.
    virtual void ConfigureLldpRules(BOOLEAN remove) {}
    // The main VSI's rule that drops flow-control frames the host sends.
    virtual NTSTATUS SetFlowControlDropRule(BOOLEAN remove) { return STATUS_SUCCESS; }

    // ---- the entry list (each under the mutex)
    // A copy of the template at the list's tail; NULL without memory.
    VsiFilterEntry* AddFilterEntry(const VsiFilterEntry* entry);
    // TRUE when an entry with the filter id was found and copied to `out`.
    BOOLEAN CopyFilterEntry(ULONG filterId, VsiFilterEntry* out);
    VsiFilterEntry* FindFilterEntry(ULONG filterId);
    // The first entry with this MAC address, whatever its flags.
    VsiFilterEntry* FindMacFilterEntry(const UCHAR* mac);
    // The first VLAN entry of the VLAN.
    VsiFilterEntry* FindVlanFilterEntry(USHORT vlanId);
    // The VF mailbox's own entries: the first MAC entry it added with this
    // address, and how many it holds.
    VsiFilterEntry* FindVfMailboxEntry(const UCHAR* mac);
    ULONG CountVfMailboxEntries();
    ULONG GetFilterCount();
    // The VLAN has its entry and the entry is programmed.
    BOOLEAN IsVlanFilterApplied(USHORT vlanId);
    // RemoveFilter, then unlinked and freed; a NULL entry does nothing.
    void RemoveFilterEntry(VsiFilterEntry* entry);
    void RemoveFilterById(ULONG filterId);
    // RemoveFilter for every entry; with `free` each is also unlinked and
    // freed.
    void RemoveAllFilters(BOOLEAN free);
    // Forgets that the entries were applied (the switch forgot them in a
    // device reset).
    void ClearAppliedMarks();

    // Set on the main VSI's object while another VSI holds a filter for the
    // port's own MAC address.
    void SetPortMacRemoved(BOOLEAN removed) { m_portMacRemoved = removed ? TRUE : FALSE; }
    BOOLEAN IsPortMacRemoved() const { return m_portMacRemoved; }

    // The mutex of the list and of every entry.
    GuardedMutex& Mutex() { return m_mutex; }

protected:
    // Under the mutex.
    // A copy of the template linked at the tail; NULL without memory.
    VsiFilterEntry* LinkNewEntryLocked(const VsiFilterEntry* entry);
    VsiFilterEntry* FindEntryLocked(ULONG filterId);
    VsiFilterEntry* FindVlanEntryLocked(USHORT vlanId);
    void UnlinkAndFreeLocked(VsiFilterEntry* entry);
    // The first entry with the address; with vfMailboxOnly only a MAC entry
    // the VF mailbox added. Takes the mutex.
    VsiFilterEntry* FindMacEntry(const UCHAR* mac, BOOLEAN vfMailboxOnly);
    // What is left goes with the object; the switch rules went with the VSI.
    void FreeEntries();
    static VsiFilterEntry* EntryOf(PLIST_ENTRY link) { return CONTAINING_RECORD(link, VsiFilterEntry, link); }

    AdapterContext* m_adapter;
    VirtualStationInterfaceData* m_vsi;
    LIST_ENTRY m_entries;
    ULONG m_entryCount;
    GuardedMutex m_mutex;
    BOOLEAN m_portMacRemoved;
};
