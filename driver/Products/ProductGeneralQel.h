// The product hook through which the framework brings the device of one
// adapter up and down: control queues and hardware-layer initialisation,
// the pipeline package, MAC addresses, firmware recovery and rollback mode,
// device reset and re-initialisation, driver-version report and unload.
//
// Of the device bring-up only the firmware-mode questions are part of the
// driver yet; every other operation answers as a device that is not brought
// up would.
#pragma once

#include <ndis.h>

class AdapterContext;
struct qel_hw;

class ProductGeneralQel {
public:
    virtual ~ProductGeneralQel() = default;
    // The four MAC addresses of the port record.
    enum MacAddressType : ULONG {
        MacAddressCurrent = 0,
        MacAddressPermanent = 1,
        MacAddressFurther1 = 2,
        MacAddressFurther2 = 3,
    };

    explicit ProductGeneralQel(AdapterContext* adapter) : m_adapter(adapter), m_safeMode(0), m_etrackId(0) {}

    ProductGeneralQel(const ProductGeneralQel&) = delete;
    ProductGeneralQel& operator=(const ProductGeneralQel&) = delete;

    // ---- the virtual table, in its order
    // Asked at adapter creation: whether the adapter may be used.
    virtual BOOLEAN IsAdapterUsable() { return TRUE; }
    virtual const UCHAR* GetMacAddress(ULONG type) { return MacAddressOf(type); }
    virtual void SetBusInfo() {}
    virtual void EnableHwDebugMask() {}
    virtual NTSTATUS InitControlQueues() { return STATUS_NOT_SUPPORTED; }
    virtual NTSTATUS InitHardware() { return STATUS_NOT_SUPPORTED; }
    virtual void OnBeforeMacAddress() {}
    virtual NTSTATUS ProgramMacAddress() { return STATUS_NOT_SUPPORTED; }
    virtual BOOLEAN IsVmqEnabled() { return FALSE; }
    virtual BOOLEAN IsVmqAllowed() { return TRUE; }
    virtual NTSTATUS OnBeforeReset() { return STATUS_SUCCESS; }
    virtual NTSTATUS ResetHardware() { return STATUS_NOT_SUPPORTED; }
    virtual NTSTATUS ReinitAfterReset() { return STATUS_NOT_SUPPORTED; }
    virtual NTSTATUS OnAfterReset() { return STATUS_SUCCESS; }
    virtual NTSTATUS ApplyMacConfig() { return STATUS_NOT_SUPPORTED; }
    virtual NTSTATUS StartHardware() { return STATUS_NOT_SUPPORTED; }
    virtual void OnHardwareStarted() {}
    virtual void StopHardware() {}
    virtual void OnHardwareStopped() {}
    // Tells the firmware the driver's version; a start fails with its failure.
    virtual NTSTATUS ReportDriverVersion() { return STATUS_NOT_SUPPORTED; }
    // Called when initialisation fails.
    virtual void OnInitializeFailed() {}
    // TRUE when the firmware reports recovery (rollback) mode; with wait
    // TRUE, first waits for a device reset in progress to end.
    virtual BOOLEAN IsFwRecoveryMode(BOOLEAN waitForReset)
    {
        return ReadFirmwareMode(waitForReset) == kFirmwareModeRecovery ? TRUE : FALSE;
    }
    virtual BOOLEAN IsFwRollbackMode(BOOLEAN waitForReset)
    {
        return ReadFirmwareMode(waitForReset) == kFirmwareModeRollback ? TRUE : FALSE;
    }
    // The pipeline package failed to load: the adapter runs in safe mode.
    virtual BOOLEAN IsSafeMode() { return m_safeMode != 0; }
    virtual void NotifyUnload() {}
    // The hooks after the general attributes and after a stop in recovery
    // mode; they succeed in this product.
    virtual NTSTATUS OnAdapterHook() { return STATUS_SUCCESS; }
    virtual void ReleaseHardware() {}

    // ---- used by the bring-up only
    // Reads the shadow RAM's etrack id ten times, keeps the value most
    // samples agree on as the adapter's etrack id and writes it to the event
    // log (0x60040040).
    void ReportEtrackId();
    ULONG EtrackId() const { return m_etrackId; }
    // The ten samples and the vote behind ReportEtrackId: a sample is
    // (high << 16) | low, or 0 when the two words are equal (a blank id) or
    // the read failed; the choice is the first sample with the most others
    // equal to it, else the last valid sample read, else 0.
    static constexpr ULONG kEtrackSamples = 10;
    static void SampleEtrack(qel_hw* hw, ULONG samples[kEtrackSamples], ULONG* lastValid);
    static ULONG VoteEtrack(const ULONG samples[kEtrackSamples], ULONG lastValid);

protected:
    // Firmware modes of the hardware layer.
    static constexpr ULONG kFirmwareModeRecovery = 2;
    static constexpr ULONG kFirmwareModeRollback = 3;

    const UCHAR* MacAddressOf(ULONG type);
    // The firmware's mode; normal (0) while no registers are mapped.
    ULONG ReadFirmwareMode(BOOLEAN waitForReset);

    AdapterContext* m_adapter;
    UCHAR m_safeMode;
    ULONG m_etrackId;
};
