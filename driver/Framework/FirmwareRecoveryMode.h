// Whether the controller's firmware is in recovery mode, and whether the
// adapter runs in limited mode (firmware recovery mode, or the safe mode a
// failed pipeline-package load leaves behind). The deciding is done by the
// callers; this component only answers.
//
// Every question but the two that read only the latched flag asks the
// device again: nothing is cached. The wait argument is passed on to the
// product, which then first waits for a device reset in progress to end;
// with wait TRUE a question may be asked only at PASSIVE_LEVEL.
#pragma once

#include <ndis.h>

class AdapterContext;

class FirmwareRecoveryMode {
public:
    explicit FirmwareRecoveryMode(AdapterContext* adapter) : m_adapter(adapter), m_latched(0) {}

    FirmwareRecoveryMode(const FirmwareRecoveryMode&) = delete;
    FirmwareRecoveryMode& operator=(const FirmwareRecoveryMode&) = delete;

    // The firmware's answer alone.
    BOOLEAN IsFirmwareInRecoveryMode(BOOLEAN wait) const;
    // The firmware's answer, or TRUE once the adapter latched recovery mode.
    BOOLEAN IsRecoveryMode(BOOLEAN wait) const;
    // The firmware's answer and the latched flag both TRUE.
    BOOLEAN IsLatchedRecoveryMode(BOOLEAN wait) const;
    // The firmware's answer (not waiting), else the product's safe mode.
    BOOLEAN IsLimitedMode() const;
    // The latched flag alone.
    BOOLEAN IsRecoveryModeLatched() const { return m_latched != 0; }
    // The last step of the recovery-mode initialisation; the flag is never
    // cleared while the adapter exists.
    void LatchRecoveryMode() { m_latched = 1; }

private:
    AdapterContext* m_adapter;
    UCHAR m_latched;
};
