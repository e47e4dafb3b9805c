// What an MSI-X table entry serves, from the mapping type the affinity
// manager recorded for it, and the first entries of the other-cause and
// RDMA ranges of the plan.
#pragma once

#include <ndis.h>

#include "DefinedValue.h"

class AdapterContext;

class InterruptCause {
public:
    explicit InterruptCause(AdapterContext* adapter) : m_adapter(adapter) {}

    // FALSE for an undefined or out-of-range entry.
    BOOLEAN IsOtherCauseInterrupt(DefinedValue<ULONG> entry) const;
    BOOLEAN IsRdmaInterrupt(DefinedValue<ULONG> entry) const;
    // From NDIS 6.30 an RDMA entry is no queue interrupt; otherwise every
    // entry that does not serve the other causes is one.
    BOOLEAN IsQueueInterrupt(DefinedValue<ULONG> entry) const;
    DefinedValue<ULONG> GetOtherCauseTableEntry() const;
    // First entry of the RDMA range + n; undefined beyond the range.
    DefinedValue<ULONG> GetRdmaTableEntry(ULONG n) const;

private:
    AdapterContext* m_adapter;
};
