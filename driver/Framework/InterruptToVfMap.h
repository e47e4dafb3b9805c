// The physical function's table of the MSI-X vectors it lends to its VFs,
// with the owner of each: a VF's VSI takes one contiguous run when it enters
// the device and gives it back when it leaves.
//
// The table is not part of the driver yet: what is here is the interface
// the VSIs use; its bodies say in the trace that no vector is lent.
#pragma once

#include <ndis.h>

#include "Trace.h"

class InterruptToVfMap {
public:
    // No run of free vectors.
    static constexpr ULONG kNoRun = 0xFFFF;

    InterruptToVfMap() = default;
    virtual ~InterruptToVfMap() = default;

    InterruptToVfMap(const InterruptToVfMap&) = delete;
    InterruptToVfMap& operator=(const InterruptToVfMap&) = delete;

    // The entry index of a run of `count` free vectors now owned by the VSI
    // and VF, or kNoRun; *remaining: the entries from that index to the end.
    virtual ULONG AllocateVectors(ULONG ownerVsi, ULONG ownerVf, ULONG count, PULONG remaining)
    {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VF %u: no vectors lent (the VF vector map is not in the driver yet)", ownerVf);
        if (remaining != NULL) {
            *remaining = 0;
        }
        return kNoRun;
    }
    // Every vector the VSI owns becomes free.
    virtual void ReleaseVfVectors(ULONG ownerVsi)
    {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VSI %u: vectors not given back (the VF vector map is not in the driver yet)",
                  ownerVsi);
    }
    // The vector numbers of the VSI's first and last vectors; the outputs
    // are left alone when it owns none.
    virtual void GetVectorRange(ULONG ownerVsi, PULONG first, PULONG last) {}
};
