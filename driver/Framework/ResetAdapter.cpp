/*
 * Detects a hung or removed adapter and restarts it. CheckForHang gathers verdicts from the
 * product object, the transmit queues and RDMA into m_hung, which stays set until a reset runs or
 * resets are disabled. Reset then decides by the adapter's state and, through ScheduleReset, takes
 * the transition flag and queues the work item, so AllocateWorkItem must have succeeded before.
 * RunResetWork restarts the adapter in several attempts, completes the reset to NDIS, and releases
 * the flag that ScheduleReset took.
 */
#include "ResetAdapter.h"

#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "DataCenterBridging.h"
#include "EtwProvider.h"
#include "FirmwareRecoveryMode.h"
#include "Interrupt/Interrupt.h"
#include "Interrupt/InterruptQueueMap.h"
#include "Interrupt/SystemProcessorInfo.h"
#include "AdapterConfiguration.h"
#include "KorvuMessages.h"
#include "Message.h"
#include "Power.h"
#include "QueuePairMgmt.h"
#include "RdmaMgmt.h"
#include "ReadRegKey.h"
#include "Trace.h"
#include "Transmit.h"
#include "TxQ.h"

namespace {

constexpr ULONG kMillisecondsPerSecond = 1000;

}  // namespace

// The keyword values start out zeroed and are read in the body, once all members are set. The work
// item is not allocated here; until AllocateWorkItem succeeds, ScheduleReset refuses.
ResetAdapter::ResetAdapter(AdapterContext* adapter, NDIS_HANDLE configurationHandle)
    : m_adapter(adapter),
      m_configurationHandle(configurationHandle),
      m_disableReset{},
      m_checkForHangTime{},
      m_waitForDpc{},
      m_maxPfResets{},
      m_globalResetTime{},
      m_hardwareResetSeen(FALSE),
      m_hung(FALSE),
      m_pauseSnapshot{},
      m_workItem(NULL),
      m_txStallsLinkUp(0),
      m_txStallsLinkDown(0)
{
    ReadRegistry();
}

void ResetAdapter::ReadRegistry()
{
    // A NULL adapter is tolerated here: the keywords are then read with the configuration handle
    // alone and no environment.
    ReadRegistry(m_adapter != NULL ? m_adapter->GetConfigurationEnvironment() : NULL, m_configurationHandle);
}

void ResetAdapter::ReadRegistry(const ConfigurationEnvironment* environment, NDIS_HANDLE handle)
{
    ReadRegKeyU8(&m_disableReset, environment, handle, "DisableReset", 0, 1, 0, FALSE, FALSE);
    ReadRegKeyU32(&m_checkForHangTime, environment, handle, "CheckForHangTime", 0, 0xFFFFFFFF, 0, FALSE, FALSE);
    // In seconds; JudgeStalledQueue converts it to the milliseconds it compares with.
    ReadRegKeyU32(&m_waitForDpc, environment, handle, "CFHWaitforDpc", 0, 0xFFFFFFFF, 2, FALSE, FALSE);
    // Read for the record; nothing in the driver consults them.
    ReadRegKeyU32(&m_maxPfResets, environment, handle, "MaxPFResets", 0, 0xFFFFFFFF, 12, FALSE, FALSE);
    ReadRegKeyU32(&m_globalResetTime, environment, handle, "GlobalResetTime", 0, 0xFFFFFFFF, 60, FALSE, FALSE);
}

// ---------------------------------------------------------------- work item

NTSTATUS ResetAdapter::AllocateWorkItem()
{
    // A repeated call keeps the existing item, which would otherwise be leaked.
    if (m_workItem != NULL) {
        return STATUS_SUCCESS;
    }
    m_workItem = NdisAllocateIoWorkItem(m_adapter->m_miniportAdapterHandle);
    if (m_workItem == NULL) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                           "Reset work item not allocated");
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

void ResetAdapter::FreeWorkItem()
{
    // Clearing the pointer makes a second call do nothing and lets AllocateWorkItem create a new
    // item later. The item must not be queued when it is freed.
    if (m_workItem != NULL) {
        NdisFreeIoWorkItem(m_workItem);
        m_workItem = NULL;
    }
}

// ---------------------------------------------------------------- hang check

void ResetAdapter::CheckSurpriseRemoval()
{
    // The probe has to come first: its register read is what lets the register path notice a
    // missing device, and the state tested next would otherwise be out of date on an idle adapter.
    ProbeDevice();
    if (m_adapter->State->m_adapterState != AdapterState::Removed) {
        return;
    }
    m_adapter->Message->LogEvent(static_cast<ULONG>(EVENT_ADAPTER_REMOVED));
    // RDMA hears of the removal before NDIS is asked to remove the miniport.
    if (m_adapter->IsNdkEnabled() && m_adapter->RdmaMgmt != NULL) {
        m_adapter->RdmaMgmt->OnAdapterRemoved();
    }
    // This only requests the removal. A refusal is traced and otherwise has no effect on the hang
    // check that follows.
    const NDIS_STATUS status = NdisMRemoveMiniport(m_adapter->m_miniportAdapterHandle);
    if (status != NDIS_STATUS_SUCCESS) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "Removal of the miniport not requested: 0x%08X", status);
    }
}

// m_hung is not cleared on entry. A verdict from an earlier pass therefore keeps returning TRUE,
// even if the adapter is no longer running, until RunResetWork or the DisableReset keyword clears
// it.
BOOLEAN ResetAdapter::CheckForHang()
{
    AdapterContext* a = m_adapter;
    AdapterStateMachine* state = a->State;
    CheckSurpriseRemoval();
    if (state->m_adapterState == AdapterState::Running) {
        if (WPP_LEVEL_FLAGS_ENABLED(TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL)) {
            for (TxQ* queue = a->QueuePairMgmt->GetNextActiveTxQueue(NULL); queue != NULL;
                 queue = a->QueuePairMgmt->GetNextActiveTxQueue(queue)) {
                queue->m_traceCounters[0] = 0;
                queue->m_traceCounters[1] = 0;
            }
        }
        // When the product object already reports a hang, the pause counters and the queue checks
        // are skipped, since the outcome is settled.
        if (IsHung()) {
            m_hung = TRUE;
        } else {
            // Must run before CheckTxQueueStall, which asks for the pause frames received since
            // the last snapshot. The reset mark is tested after this read; if it is set, the
            // queues are not judged.
            ReadPauseCounters();
            if (m_hardwareResetSeen) {
                m_hung = TRUE;
            } else {
                // The transmit and RDMA checks both run whatever the first one finds, so one pass
                // reports on both.
                if (CheckTxQueueStall()) {
                    m_hung = TRUE;
                }
                if (a->IsNdkEnabled() && a->IsRdmaBound() && a->RdmaMgmt->CheckForHang(FALSE)) {
                    m_hung = TRUE;
                }
            }
        }
    }
    // Taken in each pass, also when the queue checks were skipped, so that the next pause delta
    // starts from this pass.
    SavePauseCounters();
    // With resets disabled the checks still run and the stall counters still grow; only the
    // verdict is dropped, and with it the whole hang report below.
    if (IsResetDisabled()) {
        m_hung = FALSE;
    }
    if (m_hung) {
        OnHangDetected();
        a->InterruptCtrl.TraceAllQueueMaps();
        if (a->IsNdkEnabled() && a->IsRdmaBound()) {
            // The call with TRUE comes only after a hang is declared, and its result is ignored
            // because the verdict already stands.
            a->RdmaMgmt->CheckForHang(TRUE);
        }
        if (EtwProviderEventEnabled(kEtwEventResetDetectedHardwareHang)) {
            const SystemProcessorInfo* info = a->GetSystemProcessorInfo();
            const BOOLEAN etw = a->AdapterConfiguration != NULL && a->AdapterConfiguration->IsEtwEnabled();
            EtwWriteAdapterEvent(kEtwEventResetDetectedHardwareHang,
                                 EtwAdapterIndex(etw, info != NULL ? info->GetDeviceOrdinal() : 0));
        }
        // The state is the transition's to change: without the flag a
        // reset or power change owns it and it stays as that one left it.
        if (NT_SUCCESS(state->BeginTransition())) {
            // ResetRequested is one of the states from which Reset schedules the work item. The
            // flag is released again at once because ScheduleReset has to take it for itself.
            state->m_adapterState = AdapterState::ResetRequested;
            state->EndTransition();
        } else {
            KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                               "Hang detected while another transition holds the adapter: state %u kept",
                               static_cast<unsigned>(state->m_adapterState));
        }
        KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "Hang detected: %u transmit stalls with link up, %u with link down", m_txStallsLinkUp,
                           m_txStallsLinkDown);
    }
    // Independent of the hang verdict: a firmware LLDP start left pending is carried out on this
    // periodic check.
    if (a->Dcb != NULL && a->Dcb->IsFwLldpStartPending()) {
        a->Dcb->StartFwLldp();
    }
    return m_hung;
}

BOOLEAN ResetAdapter::CheckTxQueueStall()
{
    QueuePairMgmt* pairs = m_adapter->QueuePairMgmt;
    BOOLEAN stalled = FALSE;
    // The loop does not stop at the first stalled queue, because each queue's countdown and
    // watches must advance in every pass. The verdict so far is handed on, since JudgeStalledQueue
    // may fall back on it.
    for (TxQ* queue = pairs->GetNextActiveTxQueue(NULL); queue != NULL; queue = pairs->GetNextActiveTxQueue(queue)) {
        if (CheckQueueStall(queue, stalled)) {
            stalled = TRUE;
        }
    }
    return stalled;
}

BOOLEAN ResetAdapter::CheckQueueStall(TxQ* queue, BOOLEAN earlierStalled)
{
    Transmit* transmit = m_adapter->Transmit;
    const LONG index = static_cast<LONG>(queue->m_queueIndex);
    const ULONG completed = transmit->GetCompletedNblCount(index);
    const ULONG inUse = transmit->GetDescriptorsInUse(index);
    const ULONG64 pause = GetQueuePauseDelta(queue);
    // Any one of three things clears suspicion: completions moved, nothing is outstanding, or
    // pause frames held the queue back. Comparing for inequality makes a counter that wrapped to a
    // smaller value count as progress too. Both watches restart together, so they differ later
    // only if one is restarted again.
    if (completed != queue->m_lastCompletedCount || inUse == 0 || pause != 0) {
        queue->m_lastCompletedCount = completed;
        queue->m_stallCountdown = TxQ::kStallCountdown;
        queue->m_progressWatch.Restart(queue->m_queueIndex);
        queue->m_completionWatch.Restart(queue->m_queueIndex);
        return FALSE;
    }
    // One pass without progress proves little, so several in a row are needed. If the countdown
    // started at 3, the first two such passes would return FALSE here and the third would go on to
    // JudgeStalledQueue.
    queue->m_stallCountdown--;
    if (queue->m_stallCountdown > 0) {
        return FALSE;
    }
    const BOOLEAN stalled = JudgeStalledQueue(queue, earlierStalled);
    if (stalled) {
        // A stall counts as one in both link states; the link only selects the counter. The trace
        // with the queue's vector is written for link up alone.
        if (m_adapter->m_linkState.mediaState == 1) {
            m_txStallsLinkUp++;
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "Transmit queue %u stalled (%u in use, %u completed), on the list of vector %u",
                               queue->m_queueIndex, inUse, completed,
                               m_adapter->InterruptCtrl.FindQueueEntry(QueueTypeTransmit, queue->m_queueIndex));
        } else {
            m_txStallsLinkDown++;
        }
    }
    return stalled;
}

// Compares the time since the queue last progressed with the time since its completion processing
// last ran. If progress stopped 5000 ms ago and completions were processed 1000 ms ago, the queue
// is stalled at once. If both are 5000 ms, the DPC may merely be late, and the waiting limit
// decides.
BOOLEAN ResetAdapter::JudgeStalledQueue(TxQ* queue, BOOLEAN earlierStalled)
{
    const LONGLONG sinceDpc = queue->m_completionWatch.Measure(queue->m_queueIndex, FALSE, NULL);
    const LONGLONG sinceProgress = queue->m_progressWatch.Measure(queue->m_queueIndex, FALSE, NULL);
    if (sinceProgress > sinceDpc) {
        // Completion processing ran after progress stopped and found nothing.
        return TRUE;
    }
    // Widened to 64 bits before multiplying, since the keyword may be as large as 0xFFFFFFFF. A
    // wait of 2 seconds gives 2000 ms, raised to 30000 ms when the hardware has finished the last
    // descriptor; a wait of 60 seconds stays 60000 ms in either case.
    ULONG64 limitMs = static_cast<ULONG64>(GetWaitForDpcSeconds()) * kMillisecondsPerSecond;
    if (m_adapter->Transmit->IsLastDescriptorDone(queue) && GetWaitForDpcSeconds() < kLastDescriptorDoneWaitSeconds) {
        limitMs = static_cast<ULONG64>(kLastDescriptorDoneWaitSeconds) * kMillisecondsPerSecond;
    }
    // The sign is tested before the cast: a negative measurement would turn into a huge unsigned
    // number and pass for an expired limit.
    if (sinceProgress >= 0 && static_cast<ULONG64>(sinceProgress) >= limitMs) {
        return TRUE;
    }
    // Give the queue's DPC a chance: a software interrupt on its vector,
    // which then traces its queue list.
    if (queue->m_queueVectorActive.Defined()) {
        const ULONG vector = queue->m_queueVectorActive.Value();
        InterruptQueueMap* map = m_adapter->InterruptCtrl.GetQueueMap(vector);
        if (map != NULL) {
            // Requested before the interrupt is triggered, so that the request is already in place
            // when the vector's DPC runs.
            map->RequestDump();
        }
        m_adapter->Interrupt->TriggerSoftwareInterrupt(vector, TRUE, FALSE);
    }
    // A queue still within its limit has no verdict of its own and takes that of the queues before
    // it. Alone it gets another pass; after a stalled queue it is counted as stalled too.
    return earlierStalled;
}

// ---------------------------------------------------------------- reset

NDIS_STATUS ResetAdapter::Reset(PBOOLEAN addressingReset)
{
    // A stopped adapter has nothing to restart, so the reset succeeds at once without being
    // queued. States not named here, Failed and Removed among them, end in a hard error, so a
    // reset whose attempts all failed is not followed by another.
    switch (m_adapter->State->m_adapterState) {
    case AdapterState::Stopped:
        return NDIS_STATUS_SUCCESS;
    case AdapterState::StartFailed:
    case AdapterState::Running:
    case AdapterState::ResetRequested:
        return ScheduleReset(addressingReset);
    case AdapterState::Resetting:
        return NDIS_STATUS_RESET_IN_PROGRESS;
    default:
        return NDIS_STATUS_HARD_ERRORS;
    }
}

NDIS_STATUS ResetAdapter::ScheduleReset(PBOOLEAN addressingReset)
{
    AdapterStateMachine* state = m_adapter->State;
    // Checked before the flag is taken: without a work item nothing would run to release it.
    if (!QEL_CHECK(m_workItem != NULL)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(state->BeginTransition())) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "Reset: another transition holds the adapter");
        return STATUS_UNSUCCESSFUL;
    }
    // Written only while the flag is held. From here on a further Reset call answers that a reset
    // is in progress.
    state->m_adapterState = AdapterState::Resetting;
    state->resetCount++;
    if (addressingReset != NULL) {
        *addressingReset = TRUE;
    }
    OnScheduleReset();
    // The event must be cleared before the item is queued. The work item sets it when it ends; if
    // it ran first, a later clear would wipe out that signal and leave waiters blocked.
    NdisResetEvent(&m_adapter->m_resetDoneEvent);
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                       "Reset %u scheduled", state->resetCount);
    NdisQueueIoWorkItem(m_workItem, ResetWorkItem, m_adapter);
    // Pending obliges the driver to call NdisMResetComplete, which RunResetWork does. The
    // transition flag stays held past this return.
    return NDIS_STATUS_PENDING;
}

VOID ResetAdapter::ResetWorkItem(PVOID WorkItemContext, NDIS_HANDLE workItemHandle)
{
    QEL_CHECK(WorkItemContext);
    AdapterContext* adapter = AdapterContext::FromHandle(WorkItemContext);
    if (adapter == NULL) {
        return;
    }
    adapter->ResetAdapter->RunResetWork();
}

void ResetAdapter::RunResetWork()
{
    AdapterContext* adapter = m_adapter;
    AdapterStateMachine* state = adapter->State;
    QEL_CHECK(adapter->State->m_adapterState == AdapterState::Resetting);
    QEL_CHECK(adapter->Pwr->IsNdisDeviceStateD0());

    // Deferred work is quiesced before the restart attempts begin, so that it does not run against
    // an adapter being restarted.
    adapter->QuiesceDeferredWork();
    // A device reset that was already noticed has to finish before the adapter is started. The
    // status of the wait is not used; a device still unusable shows up as a failed start attempt.
    if (m_hardwareResetSeen) {
        WaitForResetDone();
        m_hardwareResetSeen = FALSE;
    }
    // Drops the verdict that led here, which CheckForHang would otherwise return again after the
    // restart.
    m_hung = FALSE;

    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (ULONG attempt = 1; attempt <= kResetAttempts; ++attempt) {
        const BOOLEAN ndk = adapter->IsNdkEnabled();
        // Tested anew in each attempt. In recovery mode a restart is pointless: RDMA is shut off
        // first, the adapter is stopped, and the status is set to success so that the reset
        // completes normally and the state does not become Failed.
        if (adapter->FirmwareRecoveryMode->IsRecoveryMode(FALSE)) {
            adapter->Message->LogEvent(static_cast<ULONG>(EVENT_FW_RECOVERY_MODE));
            if (ndk) {
                adapter->RdmaMgmt->OnAdapterRemoved();
                adapter->Pwr->PauseRdma();
            }
            adapter->StopAdapter(FALSE);
            status = STATUS_SUCCESS;
            break;
        }
        status = adapter->StartAdapter(TRUE, ndk ? 1 : 0);
        KORVU_TRACE_TAGGED(adapter->GetTraceName(), NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR,
                           KORVU_TRACE_FLAG_GENERAL, "Reset attempt %u of %u: 0x%08X", attempt, kResetAttempts,
                           status);
        if (NT_SUCCESS(status)) {
            // A device reset this reset made (an escalated attempt's core
            // reset) is over now that the adapter runs again: left marked,
            // it would make the next check declare a hang.
            m_hardwareResetSeen = FALSE;
            break;
        }
        // Reached only after a failed start, to prepare the next one. A start that succeeds on the
        // third attempt has had two escalations before it.
        EscalateReset();
    }
    const BOOLEAN succeeded = NT_SUCCESS(status) ? TRUE : FALSE;
    if (!succeeded) {
        state->m_adapterState = AdapterState::Failed;
    }
    // NDIS is told first, then the transition flag is released, and the event is set last, so a
    // thread woken by the event finds the flag already given back by this reset. The last argument
    // asks NDIS to restore the addressing settings, which makes sense only after a success.
    NdisMResetComplete(adapter->m_miniportAdapterHandle, succeeded ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL,
                       succeeded);
    state->EndTransition();
    NdisSetEvent(&adapter->m_resetDoneEvent);
}
