#include "ResetAdapterQel.h"

#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "DriverGlobals.h"
#include "HardwareLayer/qel_hw.h"
#include "Trace.h"

NTSTATUS ResetAdapterQel::ResetWholeDevice(ULONG kind)
{
    DriverGlobals& g = g_driverGlobals;
    int ret = QEL_SUCCESS;
    KeWaitForSingleObject(&g.deviceHardwareMutex, Executive, KernelMode, FALSE, NULL);
    if (!g.deviceResetDone) {
        ret = qel_reset_hw(&m_adapter->m_hw, static_cast<enum qel_reset_kind>(kind));
        if (ret == QEL_SUCCESS) {
            g.deviceResetDone = TRUE;
        }
    } else {
        QEL_TRACE(TRACE_LEVEL_INFORMATION, "device reset already done by another adapter");
    }
    KeReleaseMutex(&g.deviceHardwareMutex, FALSE);
    if (ret != QEL_SUCCESS) {
        m_adapter->State->m_adapterState = AdapterState::StartFailed;
        QEL_CHECK(FALSE);
        QEL_TRACE(TRACE_LEVEL_ERROR, "device reset (kind %u) failed: %d", static_cast<unsigned>(kind), ret);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ResetAdapterQel::ResetDevice(BOOLEAN markSeen)
{
    const NTSTATUS status = ResetWholeDevice(QEL_RESET_GLOBAL);
    if (NT_SUCCESS(status)) {
        m_globalResetRequested = FALSE;
        if (markSeen) {
            m_hardwareResetSeen = TRUE;
        }
    }
    return status;
}

NTSTATUS ResetAdapterQel::ResetForShutdown()
{
    const NTSTATUS status = ResetWholeDevice(QEL_RESET_CORE);
    if (NT_SUCCESS(status)) {
        m_coreResetRequested = FALSE;
        m_hardwareResetSeen = TRUE;
    }
    return status;
}

void ResetAdapterQel::EscalateReset()
{
    if (m_coreResetRequested || m_globalResetRequested || m_hardwareResetSeen) {
        m_globalResetRequested = TRUE;
        m_coreResetRequested = FALSE;
    } else {
        m_coreResetRequested = TRUE;
    }
}
