#include "PowerState.h"

#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "Power.h"
#include "Trace.h"
#include "TraceGlue.h"

NTSTATUS PowerState::SetDevicePowerState(ULONG requested)
{
    AdapterContext* a = m_power->GetAdapter();
    if (!NT_SUCCESS(a->State->BeginTransition())) {
        KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "Set power state %u: another transition holds the adapter", requested);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status;
    switch (requested) {
    case NdisDeviceStateD0:
        status = SetD0();
        break;
    case NdisDeviceStateD1:
    case NdisDeviceStateD2:
        status = SetUnsupportedState();
        break;
    case NdisDeviceStateD3:
        status = SetD3();
        break;
    default:
        status = STATUS_NOT_SUPPORTED;
        break;
    }
    a->State->EndTransition();
    KORVU_TRACE_TAGGED(a->GetTraceName(), NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR,
                       KORVU_TRACE_FLAG_GENERAL, "Set power state %u: 0x%08X", requested, status);
    return status;
}

NTSTATUS PowerState::QueryPower(ULONG requested)
{
    return requested == NdisDeviceStateD3 ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

void PowerState::MarkD0()
{
    QEL_CHECK(m_ndisDevicePowerState == NdisDeviceStateD3);
    m_ndisDevicePowerState = NdisDeviceStateD0;
}

void PowerState::MarkD3()
{
    QEL_CHECK(m_ndisDevicePowerState == NdisDeviceStateD0);
    m_ndisDevicePowerState = NdisDeviceStateD3;
}

NTSTATUS PowerState::SetD0()
{
    if (m_ndisDevicePowerState == NdisDeviceStateD0) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = m_power->EnterD0();
    m_power->ResumeRdma();
    return status;
}

NTSTATUS PowerState::SetD3()
{
    AdapterContext* a = m_power->GetAdapter();
    if (a->State->m_adapterState == AdapterState::Stopped) {
        KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "D3 refused: the adapter is stopped");
        return STATUS_UNSUCCESSFUL;
    }
    m_power->PauseRdma();
    m_power->EnterD3();
    m_power->OnAfterD3();
    return STATUS_SUCCESS;
}

NTSTATUS PowerState::SetUnsupportedState()
{
    QEL_CHECK(FALSE);
    return STATUS_NOT_SUPPORTED;
}
