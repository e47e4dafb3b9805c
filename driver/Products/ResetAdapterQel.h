// The product's reset object: the pause-frame accounting that keeps a queue
// the link partner pauses from looking hung, the device resets (core and
// global) under deviceHardwareMutex, and the escalation policy.
#pragma once

#include <ndis.h>

#include "ResetAdapter.h"

class ResetAdapterQel : public ResetAdapter {
public:
    // Registers: the probe read, the reset status (bits 3:2 traced when
    // both set), and the 64-bit pause-received counters per user priority
    // and of the link, by logical port.
    static constexpr ULONG kProbeRegister = 0xB612C;
    static constexpr ULONG kResetStatusRegister = 0xB8188;
    static constexpr ULONG kPriorityPauseBase = 0x380500;
    static constexpr ULONG kPriorityPauseStride = 64;
    static constexpr ULONG kLinkPauseBase = 0x3802C0;
    static constexpr ULONG kPortStride = 8;

    ResetAdapterQel(AdapterContext* adapter, NDIS_HANDLE configurationHandle)
        : ResetAdapter(adapter, configurationHandle), m_coreResetRequested(FALSE), m_globalResetRequested(FALSE)
    {
    }
    ~ResetAdapterQel() override = default;

    ULONG64 GetQueuePauseDelta(TxQ* queue) override;
    void ReadPauseCounters() override;
    void SavePauseCounters() override;
    // A hang asks the next restart for a core reset, unless a device reset
    // was seen already.
    void OnHangDetected() override
    {
        if (!m_hardwareResetSeen) {
            m_coreResetRequested = TRUE;
        }
    }
    // Marks a reset of kind 2 (global) or 1 (core) for the next restart.
    void RequestDeviceReset() override { m_globalResetRequested = TRUE; }
    void RequestShutdownReset() override { m_coreResetRequested = TRUE; }

    BOOLEAN IsCoreResetRequested() const { return m_coreResetRequested; }
    BOOLEAN IsGlobalResetRequested() const { return m_globalResetRequested; }

    // The global reset (kind 2) and the core reset (kind 1) of the whole
    // device, under deviceHardwareMutex; skipped when another adapter of the
    // driver reset the device already. A failure leaves StartFailed.
    NTSTATUS ResetDevice(BOOLEAN markSeen) override;
    NTSTATUS ResetForShutdown();
    // The reset the next restart performs: a global one once a device reset
    // was asked for or seen, else a core reset.
    void EscalateReset() override;
    NTSTATUS WaitForResetDone() override;
    void ProbeDevice() override;

    // The snapshot the last check kept (priority 0 holds the link's).
    ULONG64 GetPauseSnapshot(ULONG priority) const
    {
        return priority < kPauseSnapshotSize ? m_pauseSnapshot[priority] : 0;
    }

private:
    NTSTATUS ResetWholeDevice(ULONG kind);
    // Flow-control modes 1 and 3 receive pause frames.
    BOOLEAN ReceivesLinkPause() const;
    BOOLEAN IsPfcEnabled() const;

    BOOLEAN m_coreResetRequested;
    BOOLEAN m_globalResetRequested;
};
