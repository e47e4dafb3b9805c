// The adapter's statistics block: the running totals the hang check, the
// statistics OIDs and the diagnostic commands read. The product statistics
// object (StatisticsQel) reads the hardware counters into it.
#pragma once

#include <ndis.h>

class AdapterContext;

class Statistics {
public:
    static constexpr ULONG kUserPriorities = 8;

    explicit Statistics(AdapterContext* adapter) : m_adapter(adapter), m_pauseReceived{}, m_linkPauseReceived(0) {}
    virtual ~Statistics() = default;

    Statistics(const Statistics&) = delete;
    Statistics& operator=(const Statistics&) = delete;

    // ---- operations of the product statistics object
    // Reads all hardware counters into the snapshot.
    virtual NTSTATUS Update() { return STATUS_NOT_SUPPORTED; }
    // Clears the counter block.
    virtual void Reset() {}

    // Adds the 32-bit value of the register to the total; reports a failed
    // check when the adapter is not Running and goes on.
    void AddRegisterValue(ULONG64* total, ULONG registerOffset);

    // Pause frames received per user priority and on the link.
    ULONG64 GetPauseReceived(ULONG priority) const
    {
        return priority < kUserPriorities ? m_pauseReceived[priority] : 0;
    }
    void SetPauseReceived(ULONG priority, ULONG64 total)
    {
        if (priority < kUserPriorities) {
            m_pauseReceived[priority] = total;
        }
    }
    ULONG64 GetLinkPauseReceived() const { return m_linkPauseReceived; }
    void SetLinkPauseReceived(ULONG64 total) { m_linkPauseReceived = total; }

protected:
    AdapterContext* m_adapter;
    ULONG64 m_pauseReceived[kUserPriorities];
    ULONG64 m_linkPauseReceived;
};
