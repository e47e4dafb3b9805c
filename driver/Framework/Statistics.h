// The adapter's statistics blocks. The adapter keeps two: the totals (its
// Statistics member), running totals of the hardware counters, and the
// snapshot (its ProductStatistics member), the raw register value each total
// was last advanced from. The device's counters are free-running registers:
// a query reads the register, adds what it advanced since the snapshot to
// the total and keeps the new raw value (StatisticsQel). The totals also
// carry the stopwatch that times set and method requests.
//
// Counter indices are those of the product's register table (StatisticsQel);
// the hang check keeps the per-priority pause totals at 33-40 and the link
// pause total at 22.
#pragma once

#include <ndis.h>

#include "SpinLock.h"
#include "Stopwatch.h"

class AdapterContext;

// The 87 running totals (or raw snapshots) of the counter table.
constexpr ULONG kStatisticsCounterCount = 87;
using StatisticsCounters = ULONG64[kStatisticsCounterCount];

class Statistics {
public:
    static constexpr ULONG kUserPriorities = 8;
    static constexpr ULONG kCounterCount = kStatisticsCounterCount;
    static constexpr ULONG kPriorityPauseIndex = 33;
    static constexpr ULONG kLinkPauseIndex = 22;
    // The stopwatch of set and method requests: 500 ms, factor 2.
    static constexpr LONG kRequestThresholdMs = 500;
    static constexpr LONG kRequestFactor = 2;

    explicit Statistics(AdapterContext* adapter)
        : m_requestCount(0), m_slowRequestCount(0), m_adapter(adapter), m_counters{}
    {
    }
    virtual ~Statistics() = default;

    Statistics(const Statistics&) = delete;
    Statistics& operator=(const Statistics&) = delete;

    // ---- operations of the product statistics object
    // Zeroes the two request counters and configures the stopwatch.
    virtual void Reset();
    // Reads the hardware counters into the snapshot; the framework has none.
    virtual NTSTATUS Update() { return STATUS_SUCCESS; }

    // Adds the 32-bit value of the register to the total; reports a failed
    // check when the adapter is not Running and goes on.
    void AddRegisterValue(ULONG64* total, ULONG registerOffset);

    // One running total (0 past the block).
    ULONG64 GetCounter(ULONG index) const { return index < kCounterCount ? m_counters[index] : 0; }
    PULONG64 Counter(ULONG index) { return index < kCounterCount ? &m_counters[index] : NULL; }

    // Pause frames received per user priority and on the link.
    ULONG64 GetPauseReceived(ULONG priority) const
    {
        return priority < kUserPriorities ? m_counters[kPriorityPauseIndex + priority] : 0;
    }
    void SetPauseReceived(ULONG priority, ULONG64 total)
    {
        if (priority < kUserPriorities) {
            m_counters[kPriorityPauseIndex + priority] = total;
        }
    }
    ULONG64 GetLinkPauseReceived() const { return m_counters[kLinkPauseIndex]; }
    void SetLinkPauseReceived(ULONG64 total) { m_counters[kLinkPauseIndex] = total; }

    Stopwatch& GetStopwatch() { return m_stopwatch; }

protected:
    ULONG64 m_requestCount;
    ULONG64 m_slowRequestCount;
    Stopwatch m_stopwatch;
    AdapterContext* m_adapter;
    StatisticsCounters m_counters;
};
