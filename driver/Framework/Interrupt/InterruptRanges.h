// The interrupt plan of a device: which MSI-X messages (the interrupt
// messages the system grants, each with its own processor) and which MSI-X
// table entries (the device's vectors) serve which purpose. Both are
// numbered from 0; each purpose holds one contiguous block of each, and the
// blocks follow one another in purpose order.
#pragma once

#include <ndis.h>

#include "DefinedValue.h"

class DeviceResourceContext;

// Purposes of the ranges.
enum InterruptPurpose : ULONG {
    InterruptPurposeNone = 0,
    InterruptPurposeOtherCauses = 1,
    InterruptPurposeQueues = 2,
    InterruptPurposeRdma = 3,
};

class InterruptRanges {
public:
    static constexpr ULONG kMaxPurpose = 8;

    // All ranges and totals zero.
    InterruptRanges();

    // Also store the purpose in its record; a purpose above kMaxPurpose is a
    // failed check and changes nothing.
    void SetMessageRange(ULONG purpose, ULONG first, ULONG count);
    void SetTableEntryRange(ULONG purpose, ULONG first, ULONG count);
    void SetTotalMsixMessages(ULONG count) { m_totalMsixMessages = count; }
    void SetTotalTableEntries(ULONG count) { m_totalTableEntries = count; }
    ULONG GetTotalMsixMessages() const { return m_totalMsixMessages; }
    ULONG GetTotalTableEntries() const { return m_totalTableEntries; }

    // 0 for a purpose above kMaxPurpose (a failed check).
    ULONG GetFirstMessage(ULONG purpose) const;
    ULONG GetMessageCount(ULONG purpose) const;
    ULONG GetFirstTableEntry(ULONG purpose) const;
    ULONG GetTableEntryCount(ULONG purpose) const;

    // The purpose (1 to 3) whose message block holds the message; 0 when
    // none does or the message is undefined.
    ULONG GetPurposeOfMessage(DefinedValue<ULONG> message) const;
    // The message's position within the purpose's message block; a message
    // outside the block is a failed check and gives 0.
    ULONG GetIndexInRange(ULONG purpose, ULONG message) const;
    // First table entry + n; undefined when n is not below the range's entry
    // count or the range ends beyond the total message count.
    DefinedValue<ULONG> GetMsixTableEntry(ULONG purpose, ULONG n) const;
    // First table entry + (n modulo the entry count); a result at or beyond
    // the total message count is a failed check and gives the first table
    // entry (0 when that too is beyond).
    ULONG GetQueueTableEntry(ULONG purpose, ULONG n) const;

    // The full plan of a device that offers message interrupts: other causes,
    // queues and (from NDIS 6.30, with RDMA on dedicated vectors) RDMA. May
    // lower the RDMA configuration's CEQ count to the processor cores.
    void Compute(DeviceResourceContext& device);
    // The plan of a device with one message: message 0 and table entry 0 in
    // the queue range, totals 1 and 1.
    void SetSingleMessagePlan();

private:
    struct Range {
        ULONG purpose;
        ULONG firstMessage;
        ULONG messageCount;
        ULONG firstTableEntry;
        ULONG tableEntryCount;
    };
    void Clear();
    const Range* RangeOf(ULONG purpose) const;

    Range m_ranges[kMaxPurpose + 1];
    ULONG m_totalMsixMessages;
    ULONG m_totalTableEntries;
};
