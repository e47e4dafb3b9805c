/*
 * Keeps the receive filters of one VSI as a linked list of pool-allocated entries behind one
 * mutex. Methods ending in Locked do the list work and leave the mutex to their caller; the public
 * ones hold it around that work. Programming the switch belongs to the virtual operations, so
 * RemoveFilterEntry, RemoveFilterById and RemoveAllFilters call RemoveFilter while the entry is
 * still linked, and unlink and free it only afterwards.
 */
#include "VirtualStationInterfaceFilters.h"

#include "OsalMemory.h"

VirtualStationInterfaceFilters::VirtualStationInterfaceFilters(AdapterContext* adapter)
    : m_adapter(adapter), m_vsi(NULL), m_entries{}, m_entryCount(0), m_mutex(), m_portMacRemoved(FALSE)
{
    // The member initializer only zeroes the head. An empty list must point to itself, or
    // IsListEmpty would report entries and the loops would follow a NULL link.
    InitializeListHead(&m_entries);
}

// Runs from the destructor without the mutex and without RemoveFilter, so no other user of the
// object may remain by then.
void VirtualStationInterfaceFilters::FreeEntries()
{
    while (!IsListEmpty(&m_entries)) {
        UnlinkAndFreeLocked(EntryOf(m_entries.Flink));
    }
}

VsiFilterEntry* VirtualStationInterfaceFilters::LinkNewEntryLocked(const VsiFilterEntry* entry)
{
    VsiFilterEntry* added = static_cast<VsiFilterEntry*>(
        OsalAllocatePool(sizeof(VsiFilterEntry), kEntryTag, NormalPoolPriority, NonPagedPoolNx));
    if (added == NULL) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VSI filter entry (filter %u) not added: no memory", entry->filterId);
        return NULL;
    }
    RtlCopyMemory(added, entry, sizeof(*added));
    // The copy above also brought the template's link fields; inserting overwrites them, so the
    // template need not be on a list.
    InsertTailList(&m_entries, &added->link);
    ++m_entryCount;
    return added;
}

VsiFilterEntry* VirtualStationInterfaceFilters::AddFilterEntry(const VsiFilterEntry* entry)
{
    if (entry == NULL) {
        QEL_CHECK(entry != NULL);
        return NULL;
    }
    m_mutex.Acquire();
    VsiFilterEntry* added = LinkNewEntryLocked(entry);
    m_mutex.Release();
    return added;
}

// VLAN reference entries carry filter id 0, so a search for 0 would return the first of them.
VsiFilterEntry* VirtualStationInterfaceFilters::FindEntryLocked(ULONG filterId)
{
    for (PLIST_ENTRY link = m_entries.Flink; link != &m_entries; link = link->Flink) {
        VsiFilterEntry* entry = EntryOf(link);
        if (entry->filterId == filterId) {
            return entry;
        }
    }
    return NULL;
}

VsiFilterEntry* VirtualStationInterfaceFilters::FindVlanEntryLocked(USHORT vlanId)
{
    for (PLIST_ENTRY link = m_entries.Flink; link != &m_entries; link = link->Flink) {
        VsiFilterEntry* entry = EntryOf(link);
        // The flag must be tested as well: a MAC filter for VLAN 100 also has vlanId 100 but is no
        // VLAN reference.
        if (entry->isVlan != 0 && entry->vlanId == vlanId) {
            return entry;
        }
    }
    return NULL;
}

BOOLEAN VirtualStationInterfaceFilters::CopyFilterEntry(ULONG filterId, VsiFilterEntry* out)
{
    if (out == NULL) {
        QEL_CHECK(out != NULL);
        return FALSE;
    }
    m_mutex.Acquire();
    const VsiFilterEntry* entry = FindEntryLocked(filterId);
    if (entry != NULL) {
        // Copying under the mutex gives the caller a snapshot that stays usable after the entry is
        // freed. Its link fields are copied too and must not be followed. On a miss `out` is left
        // as it was.
        RtlCopyMemory(out, entry, sizeof(*out));
    }
    m_mutex.Release();
    return entry != NULL ? TRUE : FALSE;
}

VsiFilterEntry* VirtualStationInterfaceFilters::FindFilterEntry(ULONG filterId)
{
    m_mutex.Acquire();
    VsiFilterEntry* entry = FindEntryLocked(filterId);
    m_mutex.Release();
    return entry;
}

VsiFilterEntry* VirtualStationInterfaceFilters::FindMacFilterEntry(const UCHAR* mac)
{
    return FindMacEntry(mac, FALSE);
}

VsiFilterEntry* VirtualStationInterfaceFilters::FindVfMailboxEntry(const UCHAR* mac) { return FindMacEntry(mac, TRUE); }

VsiFilterEntry* VirtualStationInterfaceFilters::FindMacEntry(const UCHAR* mac, BOOLEAN vfMailboxOnly)
{
    if (mac == NULL) {
        return NULL;
    }
    VsiFilterEntry* found = NULL;
    m_mutex.Acquire();
    for (PLIST_ENTRY link = m_entries.Flink; link != &m_entries && found == NULL; link = link->Flink) {
        VsiFilterEntry* entry = EntryOf(link);
        if (vfMailboxOnly && (entry->fromVfMailbox == 0 || entry->isMac == 0)) {
            continue;
        }
        // RtlCompareMemory returns the number of leading bytes that match: 6 for the same address,
        // 3 when the fourth byte is the first to differ.
        if (RtlCompareMemory(entry->mac, mac, sizeof(entry->mac)) == sizeof(entry->mac)) {
            found = entry;
        }
    }
    m_mutex.Release();
    return found;
}

ULONG VirtualStationInterfaceFilters::CountVfMailboxEntries()
{
    ULONG count = 0;
    m_mutex.Acquire();
    for (PLIST_ENTRY link = m_entries.Flink; link != &m_entries; link = link->Flink) {
        count += EntryOf(link)->fromVfMailbox != 0 ? 1 : 0;
    }
    m_mutex.Release();
    return count;
}

VsiFilterEntry* VirtualStationInterfaceFilters::FindVlanFilterEntry(USHORT vlanId)
{
    m_mutex.Acquire();
    VsiFilterEntry* entry = FindVlanEntryLocked(vlanId);
    m_mutex.Release();
    return entry;
}

BOOLEAN VirtualStationInterfaceFilters::IsVlanFilterApplied(USHORT vlanId)
{
    m_mutex.Acquire();
    const VsiFilterEntry* entry = FindVlanEntryLocked(vlanId);
    // Read before the mutex is released, because the entry may be freed after that. A missing
    // entry and one not yet programmed both give FALSE.
    const BOOLEAN applied = entry != NULL && entry->applied != 0 ? TRUE : FALSE;
    m_mutex.Release();
    return applied;
}

ULONG VirtualStationInterfaceFilters::GetFilterCount()
{
    m_mutex.Acquire();
    const ULONG count = m_entryCount;
    m_mutex.Release();
    return count;
}

void VirtualStationInterfaceFilters::UnlinkAndFreeLocked(VsiFilterEntry* entry)
{
    RemoveEntryList(&entry->link);
    // The count is unsigned; a decrement at 0 would wrap to a huge value.
    if (m_entryCount != 0) {
        --m_entryCount;
    }
    OsalFreePool(entry);
}

// The entry must still be linked in this object's list. RemoveFilter reads it, so it runs before
// the free, and it runs with the mutex held.
void VirtualStationInterfaceFilters::RemoveFilterEntry(VsiFilterEntry* entry)
{
    if (entry == NULL) {
        return;
    }
    m_mutex.Acquire();
    RemoveFilter(entry);
    UnlinkAndFreeLocked(entry);
    m_mutex.Release();
}

// Lookup and removal share one hold of the mutex, so no other thread can free the entry in
// between.
void VirtualStationInterfaceFilters::RemoveFilterById(ULONG filterId)
{
    m_mutex.Acquire();
    VsiFilterEntry* entry = FindEntryLocked(filterId);
    if (entry != NULL) {
        RemoveFilter(entry);
        UnlinkAndFreeLocked(entry);
    }
    m_mutex.Release();
}

void VirtualStationInterfaceFilters::RemoveAllFilters(BOOLEAN free)
{
    m_mutex.Acquire();
    PLIST_ENTRY link = m_entries.Flink;
    while (link != &m_entries) {
        if (link == NULL) {
            TraceAssertionFailure("receiveFilterLink", __FILE__, __LINE__);
            break;
        }
        // Saved first, since with `free` set the entry that holds this link is gone before the
        // loop advances.
        PLIST_ENTRY next = link->Flink;
        VsiFilterEntry* entry = EntryOf(link);
        RemoveFilter(entry);
        if (free) {
            UnlinkAndFreeLocked(entry);
        }
        link = next;
    }
    m_mutex.Release();
}

void VirtualStationInterfaceFilters::ClearAppliedMarks()
{
    m_mutex.Acquire();
    for (PLIST_ENTRY link = m_entries.Flink; link != &m_entries; link = link->Flink) {
        EntryOf(link)->applied = 0;
    }
    m_mutex.Release();
}
