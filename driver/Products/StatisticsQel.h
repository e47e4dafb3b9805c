// The product's statistics object. Both statistics members of the adapter
// are of this class: the totals and the snapshot (Statistics.h).
//
// Update, at adapter initialisation, reads the counters of the register
// table into the snapshot so that the first accumulation counts from that
// moment, and the four per-priority groups into the totals. AccumulateRegister
// reads one register and advances its total from the snapshot: the read, the
// total and the snapshot are one step under the totals' lock, so that two
// queries of one counter count a difference once. While the device is gone
// (its reads answer all ones) nothing advances.
//
// The device's wide counters are 48 bits (read as 64), the others 32: each
// difference is taken modulo its width, so a counter that wrapped between two
// reads still adds what it advanced.
#pragma once

#include <ndis.h>

#include "SpinLock.h"
#include "Statistics.h"

class StatisticsQel : public Statistics {
public:
    static constexpr ULONG64 kWideCounterMask = (1ull << 48) - 1;

    explicit StatisticsQel(AdapterContext* adapter) : Statistics(adapter) {}
    ~StatisticsQel() override = default;

    // Adds what a counter advanced since its previous value to its total,
    // keeps the value as the previous one and returns the total. A 32-bit
    // counter wraps at 2^32, a wide one at 2^48: the difference is taken
    // modulo the counter's width.
    static ULONG64 AccumulateCounter(PULONG64 previous, PULONG64 total, ULONG64 value, BOOLEAN wide)
    {
        const ULONG64 delta = wide ? ((value - *previous) & kWideCounterMask) : static_cast<ULONG>(value - *previous);
        *total += delta;
        *previous = value;
        return *total;
    }

    // Zeroes the 87 totals, then the framework's reset.
    void Reset() override;
    // Reads the register table into the snapshot; always success.
    NTSTATUS Update() override;

    // Reads `registerOffset` (64 bits when `wide`) and advances total
    // `index` from its snapshot; returns the total.
    ULONG64 AccumulateRegister(ULONG index, ULONG registerOffset, BOOLEAN wide);

    // The register of a table counter for this adapter (its main VSI's
    // hardware number, its port), with its width; FALSE for an index the
    // table does not name.
    BOOLEAN GetCounterRegister(ULONG index, PULONG registerOffset, PBOOLEAN wide) const;

private:
    StatisticsQel* Snapshot() const;
    BOOLEAN ReadRegister(ULONG registerOffset, BOOLEAN wide, PULONG64 value) const;

    SpinLock m_lock;
};
