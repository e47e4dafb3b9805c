/*
 * Keeps an array of vector entries from which owners take and return contiguous runs. Allocate
 * builds the array, TakeRun marks entries with their owner, ReleaseRuns clears them by VSI, and
 * FreeTable drops the array. The scans run under m_lock and test m_entries for NULL, so they find
 * nothing when there is no table.
 */
#include "InterruptToVfMap.h"

#include "OsalMemory.h"
#include "Products/qel_osdep.h"

NTSTATUS InterruptToVfMap::Allocate(ULONG count, ULONG firstVector)
{
    FreeTable();
    m_firstVector = firstVector;
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    Entry* entries = static_cast<Entry*>(
        OsalAllocatePool(static_cast<SIZE_T>(count) * sizeof(Entry), QEL_POOL_TAG, NormalPoolPriority, NonPagedPoolNx));
    if (entries == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(entries, static_cast<SIZE_T>(count) * sizeof(Entry));
    for (ULONG i = 0; i < count; ++i) {
        entries[i].Vector = firstVector + i;
        entries[i].OwnerVsi = kNoOwnerVsi;
        entries[i].OwnerVf = kNoOwnerVf;
        entries[i].InUse = 0;
    }
    // The new table is filled in before it is published; pointer and count change under one lock
    // hold, so a scan cannot see one without the other.
    m_lock.Acquire();
    m_entries = entries;
    m_hwNumInts = count;
    m_lock.Release();
    return STATUS_SUCCESS;
}

ULONG InterruptToVfMap::TakeRun(ULONG ownerVsi, ULONG ownerVf, ULONG count, PULONG remaining)
{
    if (count == 0) {
        return kNoRun;
    }
    ULONG found = kNoRun;
    m_lock.Acquire();
    ULONG run = 0;
    for (ULONG i = 0; m_entries != NULL && i < m_hwNumInts; ++i) {
        // Counts free entries in a row and restarts at each used one. With entries used, free,
        // free and count 2, the run reaches 2 at i = 2, so found = 2 + 1 - 2 = 1.
        run = m_entries[i].InUse != 0 ? 0 : run + 1;
        if (run == count) {
            found = i + 1 - count;
            break;
        }
    }
    if (found != kNoRun) {
        for (ULONG i = found; i < found + count; ++i) {
            m_entries[i].OwnerVsi = ownerVsi;
            m_entries[i].OwnerVf = static_cast<USHORT>(ownerVf);
            m_entries[i].InUse = 1;
        }
        if (remaining != NULL) {
            *remaining = m_hwNumInts - found;
        }
    }
    m_lock.Release();
    return found;
}

void InterruptToVfMap::ReleaseRuns(ULONG ownerVsi)
{
    m_lock.Acquire();
    for (ULONG i = 0; m_entries != NULL && i < m_hwNumInts; ++i) {
        if (m_entries[i].OwnerVsi == ownerVsi) {
            m_entries[i].OwnerVsi = kNoOwnerVsi;
            m_entries[i].OwnerVf = kNoOwnerVf;
            m_entries[i].InUse = 0;
        }
    }
    m_lock.Release();
}

// Returns vector numbers, not entry indexes. If a VSI holds several runs, the range spans from the
// first to the last and includes whatever lies between.
void InterruptToVfMap::FindRange(ULONG ownerVsi, PULONG first, PULONG last)
{
    BOOLEAN seen = FALSE;
    ULONG low = 0;
    ULONG high = 0;
    m_lock.Acquire();
    for (ULONG i = 0; m_entries != NULL && i < m_hwNumInts; ++i) {
        if (m_entries[i].InUse != 0 && m_entries[i].OwnerVsi == ownerVsi) {
            if (!seen) {
                low = m_entries[i].Vector;
                seen = TRUE;
            }
            high = m_entries[i].Vector;
        }
    }
    m_lock.Release();
    if (seen) {
        *first = low;
        *last = high;
    }
}

BOOLEAN InterruptToVfMap::IsInUse(ULONG IntIndex)
{
    if (!QEL_CHECK(IntIndex < m_hwNumInts)) {
        return FALSE;
    }
    m_lock.Acquire();
    const BOOLEAN inUse = m_entries != NULL && m_entries[IntIndex].InUse != 0 ? TRUE : FALSE;
    m_lock.Release();
    return inUse;
}

// Detaches the table under the lock and frees it afterwards, so later scans see no table. Calling
// it again does nothing.
void InterruptToVfMap::FreeTable()
{
    m_lock.Acquire();
    Entry* entries = m_entries;
    m_entries = NULL;
    m_hwNumInts = 0;
    m_lock.Release();
    if (entries != NULL) {
        OsalFreePool(entries);
    }
}
