/*
 * Resets the device on behalf of all adapters of the driver and keeps the pause-frame counts used
 * to judge a stalled queue. Both resets go through ResetWholeDevice, which serialises adapters
 * with a global mutex and a shared done flag; the request flags of each object decide how strong
 * the next reset is. For pause accounting, ReadPauseCounters refreshes the statistics,
 * GetQueuePauseDelta compares them with the snapshot, and SavePauseCounters then moves the
 * snapshot forward. Saving before comparing would make the delta zero.
 */
#include "ResetAdapterQel.h"

#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "DataCenterBridging.h"
#include "DriverGlobals.h"
#include "HardwareLayer/qel_hw.h"
#include "QueuePairMgmt.h"
#include "Statistics.h"
#include "Trace.h"
#include "TxQ.h"

NTSTATUS ResetAdapterQel::ResetWholeDevice(ULONG kind)
{
    DriverGlobals& g = g_driverGlobals;
    int ret = QEL_SUCCESS;
    // The wait has no timeout, so the caller must run below DISPATCH_LEVEL. The flag is tested and
    // set under the mutex; otherwise two adapters could both find it clear and reset the device
    // twice.
    KeWaitForSingleObject(&g.deviceHardwareMutex, Executive, KernelMode, FALSE, NULL);
    if (!g.deviceResetDone) {
        ret = qel_reset_hw(&m_adapter->m_hw, static_cast<enum qel_reset_kind>(kind));
        if (ret == QEL_SUCCESS) {
            // Set only on success, so after a failure the next adapter to come here tries the
            // reset itself.
            g.deviceResetDone = TRUE;
        }
    } else {
        QEL_TRACE(TRACE_LEVEL_INFORMATION, "device reset already done by another adapter");
    }
    KeReleaseMutex(&g.deviceHardwareMutex, FALSE);
    if (ret != QEL_SUCCESS) {
        // Only the adapter whose own attempt failed is marked; one that skipped the reset leaves
        // with ret still QEL_SUCCESS.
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
        // The request is cleared only on success, so a failed reset stays pending. A reset skipped
        // because another adapter did it counts as success too.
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
        // Once this is set, OnHangDetected no longer asks for a core reset, and EscalateReset goes
        // straight to a global one.
        m_hardwareResetSeen = TRUE;
    }
    return status;
}

// With all flags clear, the first call asks for a core reset; a second call replaces it with a
// global one, and further calls leave it global.
void ResetAdapterQel::EscalateReset()
{
    if (m_coreResetRequested || m_globalResetRequested || m_hardwareResetSeen) {
        m_globalResetRequested = TRUE;
        m_coreResetRequested = FALSE;
    } else {
        m_coreResetRequested = TRUE;
    }
}

NTSTATUS ResetAdapterQel::WaitForResetDone()
{
    qel_hw* hw = &m_adapter->m_hw;
    if (hw->reg_base != NULL) {
        const ULONG status = qel_reg_read32(hw, kResetStatusRegister);
        // Both bits must be set: 0xC is traced, 0x4 or 0x8 alone is not. The value is only for the
        // trace; the result comes from the wait below.
        if ((status & 0xC) == 0xC) {
            QEL_TRACE(TRACE_LEVEL_WARNING, "reset status 0x%08X", static_cast<unsigned>(status));
        }
    }
    const int ret = qel_wait_reset_done(hw);
    if (ret != QEL_SUCCESS) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "device reset not done: %d", ret);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// The value read is discarded; the register access itself is the purpose.
void ResetAdapterQel::ProbeDevice()
{
    qel_hw* hw = &m_adapter->m_hw;
    if (hw->reg_base != NULL) {
        (void)qel_reg_read32(hw, kProbeRegister);
    }
}

// ---------------------------------------------------------------- pause accounting

BOOLEAN ResetAdapterQel::IsPfcEnabled() const { return m_adapter->Dcb != NULL && m_adapter->Dcb->IsPfcEnabled(); }

BOOLEAN ResetAdapterQel::ReceivesLinkPause() const
{
    const qel_port_info* port = m_adapter->m_hw.port_info;
    return port != NULL && (port->fc_mode == 1 || port->fc_mode == 3) ? TRUE : FALSE;
}

// Returns the pause frames counted since the snapshot. If two priorities qualify for the queue's
// traffic class, with counters 130 and 55 and snapshots 100 and 50, the result is 30 + 5 = 35. A
// queue that is not running gets 0.
ULONG64 ResetAdapterQel::GetQueuePauseDelta(TxQ* queue)
{
    if (queue == NULL || queue->m_queueState != QueueStateRunning) {
        return 0;
    }
    const Statistics* statistics = m_adapter->Statistics;
    if (IsPfcEnabled()) {
        const ULONG trafficClass = m_adapter->QueuePairMgmt->GetQueueTrafficClass(queue->m_queueIndex);
        ULONG64 delta = 0;
        for (ULONG priority = 0; priority < Statistics::kUserPriorities; ++priority) {
            if (m_adapter->Dcb->IsPfcEnabledForPriority(priority, trafficClass)) {
                delta += statistics->GetPauseReceived(priority) - m_pauseSnapshot[priority];
            }
        }
        return delta;
    }
    if (ReceivesLinkPause()) {
        return statistics->GetLinkPauseReceived() - m_pauseSnapshot[0];
    }
    return 0;
}

void ResetAdapterQel::ReadPauseCounters()
{
    qel_hw* hw = &m_adapter->m_hw;
    if (hw->reg_base == NULL || hw->port_info == NULL) {
        return;
    }
    const ULONG portOffset = kPortStride * hw->port_info->logical_port;
    Statistics* statistics = m_adapter->Statistics;
    // Each register holds the running total: its value is the total, read
    // once (adding its low half again would count every frame twice).
    if (IsPfcEnabled()) {
        for (ULONG priority = 0; priority < Statistics::kUserPriorities; ++priority) {
            // Priority 3 on logical port 1 reads 0x380500 + 0xC0 + 0x8 = 0x3805C8.
            const ULONG offset = kPriorityPauseBase + kPriorityPauseStride * priority + portOffset;
            statistics->SetPauseReceived(priority, qel_reg_read64(hw, offset));
        }
    } else if (ReceivesLinkPause()) {
        statistics->SetLinkPauseReceived(qel_reg_read64(hw, kLinkPauseBase + portOffset));
    }
}

void ResetAdapterQel::SavePauseCounters()
{
    // Outside Running the old snapshot is kept. The values come from the statistics rather than
    // the registers, so they are as fresh as the last ReadPauseCounters.
    if (m_adapter->State->m_adapterState != AdapterState::Running) {
        return;
    }
    const Statistics* statistics = m_adapter->Statistics;
    if (IsPfcEnabled()) {
        for (ULONG priority = 0; priority < Statistics::kUserPriorities; ++priority) {
            m_pauseSnapshot[priority] = statistics->GetPauseReceived(priority);
        }
    } else if (ReceivesLinkPause()) {
        m_pauseSnapshot[0] = statistics->GetLinkPauseReceived();
    }
}
