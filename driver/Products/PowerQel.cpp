/*
 * Handles the adapter's power transitions: it programs the wake registers at shutdown, stops and
 * restarts the watchdog around D3, and runs the RDMA lifecycle steps around a power change.
 * Wake-up filters and patterns come from the adapter's wake-on-LAN object, which may be absent.
 * SetLowPower and Reinitialize share the wake-armed flag: the first records in it what it wrote to
 * the device, the second clears it.
 */
#include "PowerQel.h"

#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "HardwareLayer/qel_hw.h"
#include "RdmaMgmt.h"
#include "TraceGlue.h"
#include "WakeOnLanConfigurationQel.h"

NTSTATUS PowerQel::Reinitialize()
{
    // Only the flag is dropped here; the wake registers that SetLowPower wrote are not touched.
    m_wakeArmed = FALSE;
    if (m_adapter->WoL != NULL) {
        m_adapter->WoL->InitPatternList();
    }
    return STATUS_SUCCESS;
}

BOOLEAN PowerQel::SaveProtocolOffload(SavedProtocolOffload* entry, const NDIS_PM_PROTOCOL_OFFLOAD* offload)
{
    // The adapter keeps the offloads for the sleep state; the device has no
    // command that takes them, so it answers nothing on their behalf.
    if (offload != NULL) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                           "Protocol offload %u kept by the adapter (not programmed into the device)",
                           offload->ProtocolOffloadId);
    } else {
        // A null offload means the saved one is given up, so the id has to come from the entry.
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                           "Protocol offload %u released", entry->offloadId);
    }
    return TRUE;
}

ULONG PowerQel::ComputeWakeUpFilters(const NDIS_PM_PARAMETERS* parameters)
{
    if (m_adapter->WoL == NULL) {
        return 0;
    }
    return m_adapter->WoL->ComputeWakeUpFilters(parameters, m_settings.IsDeviceSleepOnDisconnect());
}

NTSTATUS PowerQel::PauseRdma()
{
    if (!m_adapter->Ask(LifecycleQuery::NdkEnabled)) {
        return STATUS_SUCCESS;
    }
    return m_adapter->RunStep(LifecycleStep::RdmaPowerDown);
}

NTSTATUS PowerQel::ResumeRdma()
{
    if (!m_adapter->Ask(LifecycleQuery::NdkEnabled)) {
        return STATUS_SUCCESS;
    }
    m_adapter->RunStep(LifecycleStep::RdmaPowerUp);
    const NTSTATUS status = m_adapter->RunStep(LifecycleStep::StartRdma);
    // The started flag follows the StartRdma step alone, so a failed start leaves it FALSE even
    // after the power-up step has run.
    if (m_adapter->RdmaMgmt != NULL) {
        m_adapter->RdmaMgmt->SetStarted(NT_SUCCESS(status) ? TRUE : FALSE);
    }
    return status;
}

NTSTATUS PowerQel::SetLowPower()
{
    m_shutdownPowerState = kShutdownLowPower;
    // The shutdown power state above is recorded even for a removed device, while the wake-armed
    // flag keeps its earlier value.
    if (m_adapter->State != NULL && m_adapter->State->m_adapterState == AdapterState::Removed) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                           "Low power: the device is gone, wake registers left alone");
        return STATUS_SUCCESS;
    }
    qel_hw* hw = &m_adapter->m_hw;
    // Old wake events are cleared before wake is armed, so a stale status does not stand beside
    // the new setting.
    qel_reg_write32(hw, WakeOnLanConfigurationQel::kWakeStatusRegister, 0xFFFFFFFF);
    // All three conditions must hold. With PME enabled but wake not allowed in the NVM, both
    // registers below get 0.
    const BOOLEAN wake =
        m_settings.IsPmeEnabled() && m_adapter->WoL != NULL && m_adapter->WoL->IsWakeEnabledInNvm() ? TRUE : FALSE;
    qel_reg_write32(hw, kPmeEnableRegister, wake ? 1 : 0);
    qel_reg_write32(hw, WakeOnLanConfigurationQel::kWakeControlRegister, wake ? kShutdownWakeControl : 0);
    m_wakeArmed = wake;
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                       "Low power: wake %s", wake ? "armed" : "off");
    return STATUS_SUCCESS;
}

NTSTATUS PowerQel::EnterD3()
{
    m_adapter->m_watchdog.CancelTimer();
    m_powerState.MarkD3();
    return STATUS_SUCCESS;
}

NTSTATUS PowerQel::EnterD0()
{
    // EnterD3 cancels the timer and then marks D3; here the mark comes first, so the timer is
    // armed only while D0 is the recorded state.
    m_powerState.MarkD0();
    m_adapter->m_watchdog.StartTimer();
    return STATUS_SUCCESS;
}
