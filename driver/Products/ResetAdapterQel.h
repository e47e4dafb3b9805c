// The product's reset object: pause-frame accounting, the device resets and
// the escalation policy. Of it the two reset request marks and the device
// resets they ask for are part of the driver yet; the framework's answers
// stand for the rest.
#pragma once

#include <ndis.h>

#include "ResetAdapter.h"

class ResetAdapterQel : public ResetAdapter {
public:
    ResetAdapterQel(AdapterContext* adapter, NDIS_HANDLE configurationHandle)
        : ResetAdapter(adapter, configurationHandle),
          m_coreResetRequested(FALSE),
          m_globalResetRequested(FALSE),
          m_hardwareResetSeen(FALSE)
    {
    }
    ~ResetAdapterQel() override = default;

    // Marks a reset of kind 2 (global) or 1 (core) for the next restart.
    void RequestDeviceReset() override { m_globalResetRequested = TRUE; }
    void RequestShutdownReset() override { m_coreResetRequested = TRUE; }

    BOOLEAN IsCoreResetRequested() const { return m_coreResetRequested; }
    BOOLEAN IsGlobalResetRequested() const { return m_globalResetRequested; }
    BOOLEAN IsHardwareResetSeen() const { return m_hardwareResetSeen; }

    // The global reset (kind 2) and the core reset (kind 1) of the whole
    // device, under deviceHardwareMutex; skipped when another adapter of the
    // driver reset the device already. A failure leaves StartFailed.
    NTSTATUS ResetDevice(BOOLEAN markSeen) override;
    NTSTATUS ResetForShutdown();
    // The reset the next restart performs: a global one once a device reset
    // was asked for or seen, else a core reset.
    void EscalateReset() override;

private:
    NTSTATUS ResetWholeDevice(ULONG kind);

    BOOLEAN m_coreResetRequested;
    BOOLEAN m_globalResetRequested;
    BOOLEAN m_hardwareResetSeen;
};
