#include "VfDataQel.h"

#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "HardwareLayer/qel_flow.h"
#include "OsalTime.h"
#include "RdmaMgmt.h"
#include "ReceiveData.h"
#include "SingleRootIoVirtualization.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceFilters.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "qel_osdep.h"

void VfDataQel::StartReset()
{
    AdapterContext* a = m_adapterContext;
    if (a == NULL || a->State == NULL || a->State->m_adapterState != AdapterState::Running) {
        QEL_TRACE(TRACE_LEVEL_INFORMATION, "VF %u: adapter not running, no reset triggered", m_vfIndex);
        return;
    }
    if (a->RdmaMgmt != NULL) {
        a->RdmaMgmt->ResetVfRdma(m_vfIndex);
    }
    qel_hw* hw = &a->m_hw;
    const ULONG trigger = kResetTrigger + 4 * m_vfIndex;
    qel_reg_write32(hw, trigger, qel_reg_read32(hw, trigger) | 1u);
}

BOOLEAN VfDataQel::TriggerReset()
{
    StartReset();
    return WaitForResetDone(m_vfIndex);
}

BOOLEAN VfDataQel::WaitForResetDone(ULONG vfIndex)
{
    if (m_adapterContext == NULL) {
        return FALSE;
    }
    qel_hw* hw = &m_adapterContext->m_hw;
    for (ULONG check = 1; check <= kResetChecks; ++check) {
        const ULONG status = qel_reg_read32(hw, kResetStatus + 4 * vfIndex) & kResetStatusMask;
        const ULONG running = qel_reg_read32(hw, kResetInProgress + 4 * vfIndex) & kResetInProgressBit;
        if (status == kVfActive && running == 0) {
            QEL_TRACE(TRACE_LEVEL_INFORMATION, "VF %u active again after %u checks", vfIndex, check);
            return TRUE;
        }
        OsalDelayMs(kResetCheckMs, TRUE);
    }
    QEL_TRACE(TRACE_LEVEL_ERROR, "VF %u not active again after %u checks", vfIndex, kResetChecks);
    return FALSE;
}

NTSTATUS VfDataQel::WaitForPendingTransactions()
{
    if (m_adapterContext == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    qel_hw* hw = &m_adapterContext->m_hw;
    for (ULONG tries = 0; tries < kTransactionTries; ++tries) {
        qel_reg_write32(hw, kConfigAddress, (m_vfIndex << 12) | kDeviceStatusOffset);
        if ((qel_reg_read32(hw, kConfigData) & kTransactionsPending) == 0) {
            return STATUS_SUCCESS;
        }
        OsalDelayUs(1, FALSE);
    }
    QEL_TRACE(TRACE_LEVEL_ERROR, "VF %u: PCI transactions still pending after %u tries", m_vfIndex, kTransactionTries);
    return STATUS_UNSUCCESSFUL;
}

void VfDataQel::RebuildAfterReset(ULONG vfIndex)
{
    AdapterContext* a = m_adapterContext;
    VirtualStationInterfaceManagement* table = a != NULL ? a->VsiMgmt : NULL;
    VirtualStationInterfaceData* vsi =
        table != NULL && m_vsiSlot != kNoVsiSlot ? table->GetVsiByIndex(m_vsiSlot) : NULL;
    if (vsi == NULL) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VF %u: no VSI to rebuild after the reset", vfIndex);
        return;
    }
    qel_hw* hw = &a->m_hw;
    const ULONG slot = m_vsiSlot;
    VirtualStationInterfaceQueues* queues = vsi->GetQueues();
    for (ReceiveData* rx = queues != NULL ? queues->GetFirstRxQueue() : NULL; rx != NULL;
         rx = queues->GetNextRxQueue(rx)) {
        const ULONG control = kRxQueueControl + 4 * rx->m_hwQueueIndex;
        const ULONG value = (qel_reg_read32(hw, control) & ~kRxQueueEnable) | kRxQueueFastDisable;
        qel_reg_write32(hw, control, value);
        if ((qel_reg_read32(hw, control) & kRxQueueEnabled) != 0) {
            QEL_TRACE(TRACE_LEVEL_WARNING, "VF %u: receive queue %u still enabled", vfIndex, rx->m_hwQueueIndex);
        } else {
            qel_reg_write32(hw, control, value & ~kRxQueueFastDisable);
        }
    }
    int ret = qel_rem_vsi_rss_cfg(hw, static_cast<uint16_t>(slot));
    if (ret != 0) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VF %u: RSS configurations of VSI %u not removed: %d", vfIndex, slot, ret);
    }
    if (vsi->m_filters != NULL) {
        vsi->m_filters->RemoveAllFilters(FALSE);
    }
    NTSTATUS status = vsi->RemoveFromHardware();
    if (!NT_SUCCESS(status)) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VF %u: VSI %u not removed: 0x%08X", vfIndex, slot, status);
    }
    status = WaitForPendingTransactions();
    if (!NT_SUCCESS(status)) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VF %u: rebuilt with transactions pending", vfIndex);
    }
    status = vsi->AddToHardware();
    if (!NT_SUCCESS(status)) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VF %u: VSI %u not added again: 0x%08X", vfIndex, slot, status);
    }
    if (a->RdmaMgmt != NULL) {
        a->RdmaMgmt->RefreshVportAfterReset(vsi);
    }
    table->SetVsiState(slot, VsiState::QueuesStopped);
    ret = qel_replay_vsi_rss_cfg(hw, static_cast<uint16_t>(slot));
    if (ret != 0) {
        // The VF's next hash-type message programs it again.
        QEL_TRACE(TRACE_LEVEL_WARNING, "VF %u: RSS configurations of VSI %u not replayed (%d): hash types cleared",
                  vfIndex, slot, ret);
        vsi->SetHashTypes(0);
    }
    if (vsi->m_filters != NULL) {
        vsi->m_filters->ApplyFilters();
    }
    if (a->SrIov != NULL) {
        a->SrIov->ConfigureVfVectors(vfIndex);
    }
    QEL_TRACE(TRACE_LEVEL_INFORMATION, "VF %u: VSI %u rebuilt after the reset", vfIndex, slot);
}
