// The adapter's power component: the device power state and the operations
// the product power object provides. Power management is not part of the
// driver yet; the defaults the product must replace report a failed check.
#pragma once

#include <ndis.h>

#include "Trace.h"

class AdapterContext;

class Power {
public:
    // NDIS_DEVICE_POWER_STATE values the component records.
    static constexpr ULONG kDeviceStateD0 = 1;
    static constexpr ULONG kDeviceStateD3 = 4;
    static constexpr ULONG kShutdownLowPower = 5;

    explicit Power(AdapterContext* adapter)
        : m_adapter(adapter), m_ndisDevicePowerState(kDeviceStateD0), m_shutdownPowerState(0)
    {
    }
    virtual ~Power() = default;

    Power(const Power&) = delete;
    Power& operator=(const Power&) = delete;

    // ---- the table of the product power object
    virtual NTSTATUS Reinitialize() { return STATUS_SUCCESS; }
    virtual void OnFillPmCapabilities(PVOID capabilities) {}
    virtual BOOLEAN SaveProtocolOffload(PVOID offload) { return FALSE; }
    virtual void OnPmCapabilitiesFilled(PVOID capabilities) {}
    virtual void ComputeWakeUpFilters() {}
    virtual NTSTATUS PauseRdma()
    {
        QEL_CHECK(FALSE);
        return STATUS_SUCCESS;
    }
    virtual NTSTATUS ResumeRdma()
    {
        QEL_CHECK(FALSE);
        return STATUS_SUCCESS;
    }
    virtual NTSTATUS OnAfterD3() { return STATUS_SUCCESS; }
    virtual NTSTATUS SetLowPower() { return STATUS_SUCCESS; }
    virtual void OnWakeReset() {}
    virtual NTSTATUS EnterD3() { return STATUS_SUCCESS; }
    virtual NTSTATUS EnterD0()
    {
        QEL_CHECK(FALSE);
        return STATUS_SUCCESS;
    }
    virtual BOOLEAN IsFirstPowerOptionSet() { return TRUE; }
    virtual BOOLEAN IsSecondPowerOptionSet() { return FALSE; }

    // Re-arms wake for the halt.
    void ResetWakeOnHalt() {}
    void ReadRegistry() {}
    void Validate() {}
    BOOLEAN IsNdisDeviceStateD0() const { return m_ndisDevicePowerState == kDeviceStateD0; }
    ULONG GetNdisDevicePowerState() const { return m_ndisDevicePowerState; }

protected:
    AdapterContext* m_adapter;
    ULONG m_ndisDevicePowerState;
    ULONG m_shutdownPowerState;
};
