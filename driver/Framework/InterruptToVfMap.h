// The physical function's table of the MSI-X vectors it lends to its VFs,
// with the owner of each: a VF's VSI takes one contiguous run (the first run
// of free entries long enough) when it enters the device and gives it back
// when it leaves.
//
// The VSI add and remove paths run under different locks (the request lock,
// a VF's mutex, the adapter's reset path), so the table has a lock of its
// own: a run is found and taken in one step, and two VFs never share one.
#pragma once

#include <ndis.h>

#include "SpinLock.h"
#include "Trace.h"

class InterruptToVfMap {
public:
    // No run of free vectors.
    static constexpr ULONG kNoRun = 0xFFFF;
    static constexpr ULONG kNoOwnerVsi = 0xFFFFFFFF;
    static constexpr USHORT kNoOwnerVf = 0xFFFF;

    struct Entry {
        ULONG Vector;
        ULONG OwnerVsi;
        USHORT OwnerVf;
        ULONG InUse;
    };

    InterruptToVfMap() : m_entries(NULL), m_hwNumInts(0), m_firstVector(0) {}
    virtual ~InterruptToVfMap() { FreeTable(); }

    InterruptToVfMap(const InterruptToVfMap&) = delete;
    InterruptToVfMap& operator=(const InterruptToVfMap&) = delete;

    // A table of `count` free entries for the vectors from `firstVector`
    // (an earlier table is freed first); STATUS_INSUFFICIENT_RESOURCES with
    // no table when it cannot be had. A count of 0 gives an empty table.
    NTSTATUS Allocate(ULONG count, ULONG firstVector);
    // The entry index of a run of `count` free vectors now owned by the VSI
    // and VF, or kNoRun; *remaining: the entries from that index to the end.
    virtual ULONG AllocateVectors(ULONG ownerVsi, ULONG ownerVf, ULONG count, PULONG remaining)
    {
        return TakeRun(ownerVsi, ownerVf, count, remaining);
    }
    // Every vector the VSI owns becomes free.
    virtual void ReleaseVfVectors(ULONG ownerVsi) { ReleaseRuns(ownerVsi); }
    // The vector numbers of the VSI's first and last vectors; the outputs
    // are left alone when it owns none.
    virtual void GetVectorRange(ULONG ownerVsi, PULONG first, PULONG last) { FindRange(ownerVsi, first, last); }
    BOOLEAN IsInUse(ULONG IntIndex);
    void FreeTable();

    ULONG GetCount() const { return m_hwNumInts; }
    ULONG GetFirstVector() const { return m_firstVector; }

private:
    // (The table's operations are inline: the class has no key function,
    // so each user emits its own tables.)
    ULONG TakeRun(ULONG ownerVsi, ULONG ownerVf, ULONG count, PULONG remaining);
    void ReleaseRuns(ULONG ownerVsi);
    void FindRange(ULONG ownerVsi, PULONG first, PULONG last);

    Entry* m_entries;
    ULONG m_hwNumInts;
    ULONG m_firstVector;
    SpinLock m_lock;
};
