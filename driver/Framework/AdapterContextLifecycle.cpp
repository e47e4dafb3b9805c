/*
 * Drives one NDIS adapter through its life: initialise, start, pause, restart, stop, halt and
 * release, with a short path for firmware recovery mode. Most work is handed to RunStep and Ask,
 * so what this code itself holds is the order of the steps and the decision which failures end a
 * sequence. Two state variables steer it: m_ndisState follows what NDIS asked for, m_adapterState
 * follows the device. A stop leaves the hardware reset with hardwareResetInProgress set, and the
 * next start reads that flag and resets again. Deferred work passes through m_runDownGate, and an
 * adapter whose work outlasts the quiesce is parked at halt and deleted later by
 * ReleaseParkedAdapters.
 */
#include "AdapterContext.h"

#include "EntryPoints/NdisEntryPoint/NdisEntryPoint.h"

#include "AdapterConfiguration.h"
#include "AdapterStateMachine.h"
#include "Attributes.h"
#include "ClassPool.h"
#include "ComponentTable.h"
#include "DataCenterBridging.h"
#include "DataCenterBridgingConfiguration.h"
#include "DeviceResourceContext.h"
#include "DriverGlobals.h"
#include "FirmwareRecoveryMode.h"
#include "FrameworkManager.h"
#include "HeaderDataSplitConfiguration.h"
#include "HwQualityOfService.h"
#include "Interrupt/Interrupt.h"
#include "KorvuMessages.h"
#include "Link.h"
#include "Message.h"
#include "MonitorMode.h"
#include "OffloadConfiguration.h"
#include "OsalTime.h"
#include "OsalUtilities.h"
#include "Pci.h"
#include "Power.h"
#include "Products/ProductGeneralQel.h"
#include "Products/ProductRdmaQel.h"
#include "QueuePairMgmt.h"
#include "RdmaConfiguration.h"
#include "RdmaMgmt.h"
#include "Receive.h"
#include "ReceiveConfiguration.h"
#include "ReceiveFilter.h"
#include "ReceiveSideCoalescing.h"
#include "ReceiveSideScaling.h"
#include "ReceiveSideScalingConfiguration.h"
#include "RegisterAccess.h"
#include "Request.h"
#include "ResetAdapter.h"
#include "SelectiveSuspendConfiguration.h"
#include "SingleRootIoVirtualization.h"
#include "SingleRootIoVirtualizationConfiguration.h"
#include "Statistics.h"
#include "SwitchMgmt.h"
#include "Timestamp.h"
#include "Trace.h"
#include "Transmit.h"
#include "TransmitConfiguration.h"
#include "VirtualStationInterfaceManagement.h"
#include "VlanConfiguration.h"
#include "VmdqOidHandler.h"
#include "VmqConfiguration.h"
#include "WakeOnLanConfiguration.h"

namespace {

// The NULL timeout means waiting as long as it takes, so callers must run at an IRQL where
// blocking is allowed. The thread that waited must also be the one that calls KeReleaseMutex.
void WaitForMutex(PKMUTEX mutex) { KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, NULL); }

}  // namespace

// ---------------------------------------------------------------- pause and restart

NTSTATUS AdapterContext::Pause()
{
    // RDMA is suspended before the DCB lock is requested, and Restart resumes it after giving the
    // lock back, so the two methods mirror each other and neither calls into RDMA with the lock
    // held.
    if (IsRdmaBound()) {
        RdmaMgmt->SuspendResumeAll(TRUE);
    }
    // Failing to get the lock does not stop the pause. The result is kept so that the lock is
    // released below just when it was really taken.
    const BOOLEAN dcbLocked = Dcb->AcquireChangeLock();
    KORVU_TRACE_TAGGED(GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL, "Pause: DCB change lock %s",
                       dcbLocked ? "taken" : "not obtained");
    // During an internal pause NDIS has not asked for anything, so m_ndisState keeps its value
    // here and at the end of the method.
    if (!State->internalPause) {
        State->m_ndisState = NdisState::Pausing;
    }
    Receive->OnPause();
    OsalDelayMs(kPauseSettleMs, TRUE);

    BOOLEAN sendsDrained = FALSE;
    BOOLEAN receivesDrained = FALSE;
    WaitForIdle(kPauseDrainLimitMs, &sendsDrained, &receivesDrained);
    // Sends that outlast the limit are flushed, so the pause can still finish. The condition is
    // already known to be false in this branch, so the check makes the timeout visible.
    if (!sendsDrained) {
        QEL_CHECK(sendsDrained);
        VsiMgmt->FlushPendingSends(TRUE);
    }
    // Packets held by NDIS cannot be taken back from here, so the timeout is reported and the
    // pause still returns success.
    if (!receivesDrained) {
        QEL_CHECK(receivesDrained);
        KORVU_TRACE_TAGGED(GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "Pause: NDIS still holds %u received packets", Receive->GetPacketsHeldByNdis());
    }
    if (!State->internalPause) {
        State->m_ndisState = NdisState::Paused;
    }
    if (dcbLocked) {
        Dcb->ReleaseChangeLock();
    }
    return STATUS_SUCCESS;
}

NTSTATUS AdapterContext::Restart()
{
    const BOOLEAN dcbLocked = Dcb->AcquireChangeLock();
    KORVU_TRACE_TAGGED(GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL, "Restart: DCB change lock %s",
                       dcbLocked ? "taken" : "not obtained");
    // A restart requested by NDIS must follow a completed pause. An internal one skips both the
    // check and the state changes.
    if (!State->internalRestart) {
        QEL_CHECK(State->m_ndisState == NdisState::Paused);
        State->m_ndisState = NdisState::Restarting;
    }
    // With the adapter not running, in recovery mode or without an initialised link, receive is
    // left alone here and the restart still succeeds. A later successful start then resumes
    // receive through LogStarted, provided m_ndisState is Running and the link is initialised.
    if (State->m_adapterState == AdapterState::Running && !FirmwareRecoveryMode->IsRecoveryMode(FALSE) &&
        linkInitialized) {
        Receive->OnRestart();
    }
    if (!State->internalRestart) {
        State->m_ndisState = NdisState::Running;
    }
    if (dcbLocked) {
        Dcb->ReleaseChangeLock();
    }
    if (IsRdmaBound()) {
        RdmaMgmt->SuspendResumeAll(FALSE);
    }
    return STATUS_SUCCESS;
}

// Polls both directions about once per millisecond until both are idle or limitMs delays have
// passed. The first sample comes before any delay, so an idle adapter returns at once. With
// limitMs 3 and receives that never drain, there are four samples and three delays. The outputs
// are written in every case and tell the caller which side timed out.
void AdapterContext::WaitForIdle(ULONG limitMs, BOOLEAN* sendsDrained, BOOLEAN* receivesDrained)
{
    const auto sendsIdle = [this]() {
        // Sends count as idle when no net buffer is pending and no descriptor is in use; either
        // one alone keeps the wait going.
        return Transmit->GetPendingNbCount(-1) == 0 && Transmit->GetDescriptorsInUse(-1) == 0 ? TRUE : FALSE;
    };
    const auto receivesIdle = [this]() { return Receive->GetPacketsHeldByNdis() == 0 ? TRUE : FALSE; };
    BOOLEAN sends = sendsIdle();
    BOOLEAN receives = receivesIdle();
    for (ULONG waitedMs = 0; !(sends && receives) && waitedMs < limitMs; ++waitedMs) {
        OsalDelayMs(1, TRUE);
        // A side once seen idle is not sampled again, so its result stays TRUE even while the
        // other side is still being waited for.
        if (!sends) {
            sends = sendsIdle();
        }
        if (!receives) {
            receives = receivesIdle();
        }
    }
    *sendsDrained = sends;
    *receivesDrained = receives;
}

// ---------------------------------------------------------------- initialisation

namespace {

// Traces a failed step of the lifecycle and passes its status on.
NTSTATUS StepFailed(AdapterContext* adapter, const CHAR* what, NTSTATUS status)
{
    // Releases nothing and does not leave the caller by itself. BringUpDataPath also calls it for
    // failures it tolerates and drops the returned status.
    KORVU_TRACE_TAGGED(adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT, "%s failed: 0x%08X", what,
                       status);
    return status;
}

// Returns from the enclosing method on anything but STATUS_SUCCESS, which includes other success
// codes such as STATUS_PENDING. It uses this, so it fits just member functions that return
// NTSTATUS. A step whose failure may be tolerated has to call RunStep directly.
#define KORVU_STEP(step)                                          \
    do {                                                          \
        const NTSTATUS stepStatus = RunStep(LifecycleStep::step); \
        if (stepStatus != STATUS_SUCCESS) {                       \
            return StepFailed(this, #step, stepStatus);           \
        }                                                         \
    } while (0)

// The same early return for any expression, with the text for the trace given by the caller. It
// also serves steps that take an argument, which KORVU_STEP cannot pass. The expression is
// evaluated once.
#define KORVU_CALL(expression, what)                   \
    do {                                               \
        const NTSTATUS callStatus = (expression);      \
        if (callStatus != STATUS_SUCCESS) {            \
            return StepFailed(this, what, callStatus); \
        }                                              \
    } while (0)

// The driver-wide list of adapters whose release waits for deferred work.
LIST_ENTRY g_parkedAdapters;

// The list head is set up on first use: as a global it starts zeroed, and once initialised its
// Flink is never NULL again. Callers hold adapterListMutex, otherwise two first calls could both
// initialise the head and lose an entry.
PLIST_ENTRY ParkedAdapters()
{
    if (g_parkedAdapters.Flink == NULL) {
        InitializeListHead(&g_parkedAdapters);
    }
    return &g_parkedAdapters;
}

}  // namespace

NTSTATUS AdapterContext::ReadConfiguration()
{
    Message->ReadAdapterName(m_configurationHandle);
    Message->ReadEventFilter(&m_environment, m_configurationHandle);
    // The result of this step is dropped, so a failure in it does not fail ReadConfiguration.
    RunStep(LifecycleStep::ReadKeywords);
    return ValidateConfiguration();
}

// Runs twice in an adapter's life: after the keywords are read, and again from Initialize once the
// hardware is initialised and the address is known. The step's status is ignored and success is
// returned.
NTSTATUS AdapterContext::ValidateConfiguration()
{
    RunStep(LifecycleStep::ValidateConfiguration);
    return STATUS_SUCCESS;
}

// Runs the bring-up in a fixed order and returns at the first fatal failure without undoing
// earlier steps; DeleteAdapter holds the matching releases. KORVU_STEP and KORVU_CALL mark the
// steps that must succeed, while a bare RunStep marks one whose failure does not end
// initialisation.
NTSTATUS AdapterContext::Initialize(PNDIS_MINIPORT_INIT_PARAMETERS parameters,
                                    DeviceResourceContext* deviceResourceContext)
{
    const ULONG ndisVersion = DriverNdisVersion();
    m_deviceResourceContext = deviceResourceContext;

    KORVU_STEP(AllocateQueueMaps);
    KORVU_CALL(RunStep(LifecycleStep::InitializePci, reinterpret_cast<ULONG_PTR>(parameters)), "InitializePci");
    KORVU_STEP(EnableHwDebugMask);
    KORVU_CALL(Attributes->RegisterRegistrationAttributes(), "RegisterRegistrationAttributes");
    KORVU_CALL(RegisterScatterGatherDma(), "RegisterScatterGatherDma");

    // Asked after PCI and scatter-gather DMA are set up, since both paths need them. From here the
    // recovery path replaces the rest of this method.
    if (Ask(LifecycleQuery::RecoveryMode, TRUE)) {
        return InitializeRecoveryMode(parameters);
    }

    RunStep(LifecycleStep::InitializeVsiManagement);  // its result does not matter here
    if (ndisVersion >= kNdisVersion630 && Ask(LifecycleQuery::VfMiniport)) {
        const NTSTATUS status = Attributes->RegisterHardwareAssistAttributes();
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    KORVU_STEP(InitHardware);
    RunStep(LifecycleStep::InitializeRssTableSizes);
    {
        const NTSTATUS status = ReadPermanentAddress();
        if (!NT_SUCCESS(status)) {
            Message->LogEvent(static_cast<ULONG>(EVENT_INVALID_MAC_ADDRESS));
            return StepFailed(this, "ReadPermanentAddress", status);
        }
    }
    // Repeats the validation made when the configuration was read, now after InitHardware and the
    // address read.
    ValidateConfiguration();
    // Prepares the watchdog without starting it. StartTimer comes at the very end, when the steps
    // before it have succeeded.
    InitializeTimers();
    RunStep(LifecycleStep::PrepareInterrupts);
    KORVU_STEP(AllocateResetWorkItem);
    if (ndisVersion >= kNdisVersion630) {
        RunStep(LifecycleStep::ResetSriov);
    }
    // The context given by the caller served the steps so far. From the MSI-X steps on, the one
    // NDIS passes in the parameters takes its place, and the argument remains the fallback when
    // parameters is NULL.
    m_deviceResourceContext = parameters != NULL
                                  ? static_cast<DeviceResourceContext*>(parameters->MiniportAddDeviceContext)
                                  : deviceResourceContext;
    KORVU_STEP(InitializeMsixAffinity);
    KORVU_STEP(RegisterInterrupts);
    RunStep(LifecycleStep::MapMessagesToCpus);
    KORVU_STEP(InitializeQueuePairs);
    KORVU_STEP(InitializeDcb);
    KORVU_STEP(InitializeHwQos);
    KORVU_STEP(InitializeSwitch);
    KORVU_STEP(CreateMainVsi);
    KORVU_STEP(InitializeTimestamps);
    if (Ask(LifecycleQuery::ProductVmqEnabled)) {
        KORVU_STEP(ActivateSwitch);
        RunStep(LifecycleStep::UpdateMainVsi);
        KORVU_STEP(SetDefaultVsiSwitching);
    }
    KORVU_CALL(Attributes->RegisterGeneralAttributes(), "RegisterGeneralAttributes");
    RunStep(LifecycleStep::AssignQueuesToVectors);
    KORVU_STEP(ReadStatistics);
    KORVU_STEP(PostAttributeHook);
    // A first start does not ask for a reset, though StartAdapter turns it into one if
    // hardwareResetInProgress is set.
    KORVU_CALL(StartAdapter(FALSE, 0), "StartAdapter");

    // This initial value is a failure code, so below NDIS 6.30, where RegisterNdk is skipped, the
    // NT_SUCCESS test further down also skips StartRdma. A failed registration has the same effect
    // and leaves the adapter usable without RDMA.
    NTSTATUS rdmaStatus = STATUS_NOT_SUPPORTED;
    if (ndisVersion >= kNdisVersion630) {
        m_ifIndex = parameters != NULL ? parameters->IfIndex : 0;
        rdmaStatus = RunStep(LifecycleStep::RegisterNdk);
        if (!NT_SUCCESS(rdmaStatus)) {
            KORVU_TRACE_TAGGED(GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_INIT,
                               "RDMA registration failed: 0x%08X", rdmaStatus);
        }
    }
    // Initialisation ends in Paused, the state Restart checks for when NDIS starts the data flow.
    State->m_ndisState = NdisState::Paused;
    // LogStarted leaves interrupts off while m_ndisState is Initializing, so a first start gets
    // them here, after the state has moved on.
    RunStep(LifecycleStep::EnableInterrupts);
    RunStep(LifecycleStep::EnableDcbMibEvents, FALSE);
    if (NT_SUCCESS(rdmaStatus) && Ask(LifecycleQuery::NdkEnabled)) {
        RunStep(LifecycleStep::StartRdma);
    }
    m_watchdog.StartTimer();
    return STATUS_SUCCESS;
}

// Sets up just enough for the adapter to exist: control queues, interrupts, queue pairs and the
// general attributes. It never calls StartAdapter and therefore sets m_adapterState to Running
// itself, reports the link as down and starts no watchdog.
NTSTATUS AdapterContext::InitializeRecoveryMode(PNDIS_MINIPORT_INIT_PARAMETERS parameters)
{
    RunStep(LifecycleStep::InitializeVsiManagement);
    KORVU_STEP(InitControlQueues);
    Message->LogEvent(static_cast<ULONG>(EVENT_FW_RECOVERY_MODE));
    // With NULL parameters the context stored at the start of Initialize stays in use.
    if (parameters != NULL) {
        m_deviceResourceContext = static_cast<DeviceResourceContext*>(parameters->MiniportAddDeviceContext);
    }
    KORVU_STEP(InitializeMsixAffinity);
    KORVU_STEP(RegisterInterrupts);
    RunStep(LifecycleStep::MapMessagesToCpus);
    KORVU_STEP(InitializeQueuePairs);
    KORVU_CALL(Attributes->RegisterGeneralAttributes(), "RegisterGeneralAttributes");
    KORVU_STEP(AllocateResetWorkItem);
    KORVU_STEP(ConfigureVectors);
    State->m_adapterState = AdapterState::Running;
    RunStep(LifecycleStep::EnableInterrupts);
    RunStep(LifecycleStep::IndicateLinkDown);
    State->m_ndisState = NdisState::Paused;
    // Once latched, StartAdapter and StopAdapter take their short recovery paths even if a later
    // query no longer reports recovery mode.
    FirmwareRecoveryMode->LatchRecoveryMode();
    return STATUS_SUCCESS;
}

// The handle is stored just on success, so a failed registration leaves m_scatterGatherDmaHandle
// as it was. The failure is logged as an event here and traced by the caller.
NTSTATUS AdapterContext::RegisterScatterGatherDma()
{
    NDIS_SG_DMA_DESCRIPTION description;
    RtlZeroMemory(&description, sizeof(description));
    description.Header.Type = NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION;
    description.Header.Revision = NDIS_SG_DMA_DESCRIPTION_REVISION_1;
    description.Header.Size = NDIS_SIZEOF_SG_DMA_DESCRIPTION_REVISION_1;
    // From NDIS 6.50 on a different set of flags is registered; the rest of the description is the
    // same for all versions.
    description.Flags = DriverNdisVersion() >= kNdisVersion650 ? kScatterGatherFlags650 : kScatterGatherFlags;
    description.MaximumPhysicalMapping = kMaximumPhysicalMapping;
    description.ProcessSGListHandler = MiniportProcessSgList;
    description.SharedMemAllocateCompleteHandler = NULL;
    NDIS_HANDLE handle = NULL;
    const NDIS_STATUS status = NdisMRegisterScatterGatherDma(m_miniportAdapterHandle, &description, &handle);
    if (status != NDIS_STATUS_SUCCESS) {
        Message->LogEvent(static_cast<ULONG>(EVENT_SCATTER_GATHER_FAILED));
        return status;
    }
    m_scatterGatherDmaHandle = handle;
    return STATUS_SUCCESS;
}

// Settles which address the adapter uses. The permanent address is checked first, then a valid
// configured override is copied into the current address and programmed; without one the permanent
// address is copied. With permanent address A and override B the result is B, and with a missing
// or invalid override it is A.
NTSTATUS AdapterContext::ReadPermanentAddress()
{
    RunStep(LifecycleStep::BeforeMacAddress);
    const UCHAR* permanent = Subsystems->GetMacAddress(this, ProductGeneralQel::MacAddressPermanent);
    if (permanent == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // LAA test mode lets an invalid permanent address pass this check, but the final check on the
    // current address still applies. In that mode such a device therefore needs a valid override
    // to initialise.
    if (!IsValidUnicastMac(permanent) && !AdapterConfiguration->IsLaaTestMode()) {
        KORVU_TRACE_TAGGED(GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                           "Permanent address %02X-%02X-%02X-%02X-%02X-%02X is not a unicast address", permanent[0],
                           permanent[1], permanent[2], permanent[3], permanent[4], permanent[5]);
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR* current = Subsystems->GetMacAddress(this, ProductGeneralQel::MacAddressCurrent);
    if (!QEL_CHECK(current != NULL)) {
        return STATUS_UNSUCCESSFUL;
    }
    const UCHAR* override = AdapterConfiguration->GetNetworkAddressOverride();
    if (override != NULL && IsValidUnicastMac(override)) {
        RtlCopyMemory(current, override, 6);
        if (!NT_SUCCESS(RunStep(LifecycleStep::ProgramMacAddress))) {
            return STATUS_UNSUCCESSFUL;
        }
    } else if (current != permanent) {
        // Reached just when the two pointers differ, because RtlCopyMemory must not be given
        // overlapping buffers.
        RtlCopyMemory(current, permanent, 6);
    }
    if (!IsValidUnicastMac(current)) {
        QEL_CHECK(IsValidUnicastMac(current));
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- start

NTSTATUS AdapterContext::StartAdapter(BOOLEAN reset, ULONG rdmaRelay)
{
    // Both the live query and the latch count. In recovery mode the adapter is merely marked as
    // running, and neither reset nor data path bring-up takes place.
    if (Ask(LifecycleQuery::RecoveryMode, FALSE) || FirmwareRecoveryMode->IsRecoveryModeLatched()) {
        return LogStartedInRecovery();
    }
    // The state is read once up front because the reset and the bring-up overwrite it, while
    // LogStarted needs to know what it was before.
    const ULONG state = State->m_adapterState;
    const BOOLEAN notStopped = state != AdapterState::Stopped ? TRUE : FALSE;
    const BOOLEAN wasResetting = state == AdapterState::Resetting ? TRUE : FALSE;
    if (state == AdapterState::Stopped || state == AdapterState::Resetting) {
        m_restartInProgress = TRUE;
    }
    // Starting a running adapter is a successful no-op. m_restartInProgress was not set for this
    // state, so leaving here does not strand it.
    if (state == AdapterState::Running) {
        return STATUS_SUCCESS;
    }
    if (!reset && State->hardwareResetInProgress) {
        // The stop before (or a failed start) reset the device and left its
        // control queues, switch and scheduler for a start to bring back.
        KORVU_TRACE_TAGGED(GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_INIT,
                           "Start: the device was reset since the adapter last ran; it is re-initialised");
        reset = TRUE;
    }
    OsalDelayMs(kStartDelayMs, TRUE);
    NTSTATUS status = STATUS_SUCCESS;
    if (reset) {
        State->m_adapterState = AdapterState::Resetting;
        status = ResetAndReinitializeHardware(rdmaRelay);
    }
    if (NT_SUCCESS(status)) {
        status = BringUpDataPath(reset, rdmaRelay);
    }
    if (NT_SUCCESS(status)) {
        LogStarted(reset, notStopped, wasResetting);
    } else {
        // On failure hardwareResetInProgress keeps its value. If a reset had been made, the next
        // StartAdapter(FALSE) finds the flag set and resets again.
        if (rdmaRelay == 1) {
            RunStep(LifecycleStep::RdmaFatalError);
        }
        State->m_adapterState = AdapterState::StartFailed;
    }
    m_restartInProgress = FALSE;
    return status;
}

// Shared by StartAdapter and StopHardware. It leaves interrupts disabled on success and on
// failure; a successful start enables them again in LogStarted.
NTSTATUS AdapterContext::ResetAndReinitializeHardware(ULONG rdmaRelay)
{
    RunStep(LifecycleStep::DisableInterrupts);
    // Set before the steps that can fail, so a reset that breaks off halfway is still remembered.
    // LogStarted clears it once a start has succeeded.
    State->hardwareResetInProgress = TRUE;
    // Whatever the reset's kind, the device comes back without the
    // completion rings' contexts.
    if (QueuePairMgmt != NULL) {
        QueuePairMgmt->ForgetCompletionRingContexts();
    }
    KORVU_STEP(ResetHardware);
    // Tells RDMA that a reset has begun; BringUpDataPath sends the matching RdmaResetEnd under the
    // same rdmaRelay value.
    if (rdmaRelay == 1) {
        RunStep(LifecycleStep::RdmaResetStart);
    }
    KORVU_STEP(ReinitAfterReset);
    return STATUS_SUCCESS;
}

// Reapplies the configuration, then starts the hardware, the queues and the link, in that order. A
// fatal step returns early with m_dataPathEnabled still FALSE, and StartAdapter then records
// StartFailed.
NTSTATUS AdapterContext::BringUpDataPath(BOOLEAN reset, ULONG rdmaRelay)
{
    const ULONG ndisVersion = DriverNdisVersion();
    // The run-down gate is open again here: the quiesce of a stop releases
    // it at once. It is not reset, so that deferred work that entered since
    // keeps its purpose and no purpose runs twice at once.
    State->m_adapterState = AdapterState::Initializing;
    m_dataPathEnabled = FALSE;
    KORVU_STEP(ReinitializePower);
    if (reset) {
        RunStep(LifecycleStep::StopAllQueues);
    }
    RunStep(LifecycleStep::DropPendingSends);
    // Just STATUS_UNSUCCESSFUL ends the start. Any other status from the hook, failures included,
    // lets it go on.
    if (RunStep(LifecycleStep::BringUpHook) == STATUS_UNSUCCESSFUL) {
        return StepFailed(this, "BringUpHook", STATUS_UNSUCCESSFUL);
    }
    RunStep(LifecycleStep::AddConfiguredVlans);
    RunStep(LifecycleStep::ApplyMacConfig);
    RunStep(LifecycleStep::ResetStatistics);
    KORVU_STEP(ReapplyPacketFilter);
    RunStep(LifecycleStep::RestoreRss);
    if (ndisVersion >= kNdisVersion630) {
        RunStep(LifecycleStep::ClearVfState);
    }
    KORVU_STEP(ConfigureVectors);
    // Asked once, so that restoring affinities, reapplying filters and m_rdmaUsable below all
    // follow the same answer.
    const BOOLEAN vmq = Ask(LifecycleQuery::VmqEnabled);
    if (vmq) {
        RunStep(LifecycleStep::RestoreQueueAffinities);
    }
    KORVU_STEP(ConfigureSwitch);
    if (ndisVersion >= kNdisVersion650) {
        RunStep(LifecycleStep::UpdateTunnelPorts, reset);
    }
    KORVU_STEP(StartHardware);
    RunStep(LifecycleStep::StartAllQueues);
    // Filters go back after the queues have been started, whereas the queue affinities were
    // restored before the switch was configured.
    if (vmq) {
        RunStep(LifecycleStep::ReapplyFilters);
    }
    KORVU_STEP(ReportDriverVersion);
    // Both conditions are needed: RdmaResetStart was sent for relay value 1 and just when a reset
    // was made. A failure is traced and the start continues.
    if (rdmaRelay == 1 && reset) {
        const NTSTATUS status = RunStep(LifecycleStep::RdmaResetEnd);
        if (!NT_SUCCESS(status)) {
            StepFailed(this, "RdmaResetEnd", status);
        }
    }
    m_rdmaUsable = RdmaConfiguration != NULL && vmq && Ask(LifecycleQuery::NdkEnabled) ? TRUE : FALSE;
    const NTSTATUS linkStatus = RunStep(LifecycleStep::InitializeLink);
    // A link failure does not fail the start. The adapter reaches Running, but with
    // linkInitialized FALSE neither Restart nor LogStarted resumes receive.
    linkInitialized = NT_SUCCESS(linkStatus) ? TRUE : FALSE;
    if (!linkInitialized) {
        StepFailed(this, "InitializeLink", linkStatus);
        QEL_CHECK(NT_SUCCESS(linkStatus));
    }
    m_dataPathEnabled = TRUE;
    return STATUS_SUCCESS;
}

// Does more than log: it completes a successful start by moving to Running, enabling interrupts
// and clearing the reset flag.
void AdapterContext::LogStarted(BOOLEAN reset, BOOLEAN notStopped, BOOLEAN wasResetting)
{
    State->m_adapterState = AdapterState::Running;
    // During Initialize this is skipped, as interrupts are enabled there once the remaining setup
    // is done.
    if (State->m_ndisState != NdisState::Initializing) {
        RunStep(LifecycleStep::EnableInterrupts);
    }
    State->hardwareResetInProgress = FALSE;
    // Covers a start made while NDIS considers the adapter running, for example after a reset,
    // when no Restart call follows. If NDIS has it paused, Restart resumes receive instead.
    if (State->m_ndisState == NdisState::Running && linkInitialized) {
        RunStep(LifecycleStep::ResumeReceive);
    }
    Message->LogEvent(static_cast<ULONG>(EVENT_DRIVER_STARTED));
    if (reset) {
        RunStep(LifecycleStep::EnableDcbMibEvents, wasResetting ? TRUE : FALSE);
        RunStep(LifecycleStep::DcbLinkChange);
    }
}

NTSTATUS AdapterContext::LogStartedInRecovery()
{
    State->m_adapterState = AdapterState::Running;
    RunStep(LifecycleStep::IndicateLinkDown);
    Message->LogEvent(static_cast<ULONG>(EVENT_DRIVER_STARTED));
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- the watchdog

void AdapterContext::InitializeTimers()
{
    // The adapter itself is passed as the context, so the timer must be cancelled before the
    // object is released. Halt does this ahead of ReleaseResources.
    m_watchdog.InitializeTimer(WatchdogCallback, kWatchdogPeriodMs, this, m_miniportAdapterHandle, 1);
}

// Works just while the adapter runs. StopHardware stores Stopped before it quiesces, so later
// ticks turn back at the state check, and the gate lets the quiesce wait for a tick already
// inside.
VOID AdapterContext::WatchdogCallback(PVOID context, ::Event* event)
{
    AdapterContext* adapter = FromHandle(context);
    if (adapter == NULL || adapter->State->m_adapterState != AdapterState::Running) {
        return;
    }
    // A refused Enter must not be followed by Leave. After a successful one, no path may return
    // before the Leave below, or the quiesce would run into its timeout.
    if (!adapter->m_runDownGate.Enter(RunDownGate::PurposeWatchdog, 0)) {
        return;
    }
    adapter->RunStep(LifecycleStep::LinkWatchdogTick);
    adapter->OnWatchdogTimer(adapter);
    adapter->m_runDownGate.Leave(RunDownGate::PurposeWatchdog);
}

// ---------------------------------------------------------------- stop and halt

void AdapterContext::StopAdapter(BOOLEAN flushSends)
{
    // flushSends has no effect on this path or on the one for a removed device; it counts just
    // when StopHardware runs.
    if (FirmwareRecoveryMode->IsRecoveryModeLatched() || Ask(LifecycleQuery::RecoveryMode, FALSE)) {
        LogStopped();
        return;
    }
    RunStep(LifecycleStep::ClearNetDirectClassifications);
    RunStep(LifecycleStep::RestoreFwLldpOnStop);
    const ULONG state = State->m_adapterState;
    // A second stop ends here, after the two steps above have run again. Halt can therefore call
    // StopAdapter on an adapter that is already stopped.
    if (state == AdapterState::Stopped) {
        return;
    }
    if (state == AdapterState::Removed) {
        // The device is gone: nothing may touch it.
        RunStep(LifecycleStep::IndicateLinkDown);
        // Pending sends are completed whatever flushSends says, because a device that is gone will
        // not finish them. m_adapterState stays Removed.
        RunStep(LifecycleStep::CompletePendingSends);
        return;
    }
    StopHardware(flushSends);
}

void AdapterContext::StopHardware(BOOLEAN flushSends)
{
    // Stored before the quiesce, so that a watchdog tick arriving during the wait sees the adapter
    // stopped and does not enter the gate.
    State->m_adapterState = AdapterState::Stopped;
    QuiesceDeferredWork();
    RunStep(LifecycleStep::IndicateLinkDown);
    if (flushSends) {
        RunStep(LifecycleStep::CompletePendingSends);
    }
    RunStep(LifecycleStep::StopHardware);
    // The stop ends with a reset, which leaves hardwareResetInProgress set and interrupts
    // disabled. A failure is traced but the adapter still counts as stopped, and the next start
    // repeats the reset.
    NTSTATUS status = ResetAndReinitializeHardware(0);
    if (!NT_SUCCESS(status)) {
        KORVU_TRACE_TAGGED(GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "Stop: hardware reset and re-initialisation failed: 0x%08X", status);
    }
    Message->LogEvent(static_cast<ULONG>(EVENT_DRIVER_STOPPED));
}

// The recovery-mode counterpart of StopHardware: no reset and no handling of pending sends. The
// product hook runs last and its status is returned, which StopAdapter ignores.
NTSTATUS AdapterContext::LogStopped()
{
    QuiesceDeferredWork();
    RunStep(LifecycleStep::IndicateLinkDown);
    State->m_adapterState = AdapterState::Stopped;
    Message->LogEvent(static_cast<ULONG>(EVENT_DRIVER_STOPPED));
    NTSTATUS status = RunStep(LifecycleStep::StoppedHook);
    if (!NT_SUCCESS(status)) {
        KORVU_TRACE_TAGGED(GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "Stop in recovery mode: product hook failed: 0x%08X", status);
    }
    return status;
}

// Waits a limited time for work inside the gate. After a timeout the stop carries on regardless.
// The flag is not cleared by a later quiesce that succeeds, which is why ReleaseResources asks the
// gate again before it parks the adapter.
void AdapterContext::QuiesceDeferredWork()
{
    if (m_runDownGate.AcquireExclusive(kQuiesceTimeoutMs, FALSE)) {
        return;
    }
    // The work still inside may touch the adapter: the release keeps what
    // it may touch until it has left.
    m_quiesceTimedOut = TRUE;
    KORVU_TRACE_TAGGED(GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                       "Deferred work still running after %d ms", kQuiesceTimeoutMs);
}

void AdapterContext::Halt()
{
    RunStep(LifecycleStep::StopFwLldp);
    if (DriverNdisVersion() >= kNdisVersion630 && Ask(LifecycleQuery::RdmaBound)) {
        RunStep(LifecycleStep::RdmaShutdownBinding);
    }
    // Taken for good: the adapter is destroyed below.
    const NTSTATUS dcbLock = RunStep(LifecycleStep::AcquireDcbLockForGood);
    KORVU_TRACE_TAGGED(GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL, "Halt: DCB change lock %s",
                       NT_SUCCESS(dcbLock) ? "taken" : "not obtained");
    QEL_CHECK(State->m_ndisState == NdisState::Paused);
    State->m_ndisState = NdisState::Halted;
    if (Ask(LifecycleQuery::VmqEnabled)) {
        RunStep(LifecycleStep::DeleteSwitch);
    }
    // Both steps concern a device that is still present, so a removed one skips them.
    if (State->m_adapterState != AdapterState::Removed) {
        RunStep(LifecycleStep::NotifyUnload);
        RunStep(LifecycleStep::ResetWakeOnHalt);
    }
    // Sends are flushed because the adapter is about to be released and nothing would complete
    // them afterwards.
    StopAdapter(TRUE);
    m_watchdog.CancelTimer();
    if (DriverNdisVersion() >= kNdisVersion630) {
        RunStep(LifecycleStep::CancelSriovTimer);
    }
    // May free this object, so nothing may follow that touches a member.
    ReleaseResources(this);
}

// Stops the device but releases nothing; the object and its resources stay. Sends are not flushed
// through StopHardware. The check relies on the order of the NdisState values, with Paused and
// those after it accepted.
void AdapterContext::Shutdown()
{
    QEL_CHECK(State->m_ndisState >= NdisState::Paused);
    State->m_ndisState = NdisState::ShutDown;
    RunStep(LifecycleStep::SetLowPower);
    StopAdapter(FALSE);
    if (Ask(LifecycleQuery::NdkEnabled)) {
        RunStep(LifecycleStep::RdmaAdapterRemoved);
    }
}

void AdapterContext::ReleaseResources(AdapterContext* adapter)
{
    if (adapter == NULL) {
        return;
    }
    // Without a timeout the gate is not asked and the adapter is deleted at once. After a timeout
    // the work may have left since, in which case deletion is possible now too.
    if (!adapter->m_quiesceTimedOut || adapter->m_runDownGate.TryAcquireExclusive(0)) {
        DeleteAdapter(adapter);
        return;
    }
    // Deferred work is still inside the gate. What NDIS takes back when
    // halt returns goes now; everything the work may touch (components,
    // work items, the object itself) stays until it has left.
    KORVU_TRACE_TAGGED(adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                       "Halt: adapter kept until its deferred work has ended");
    // These three steps are also in the table of DeleteAdapter, so a parked adapter runs them
    // twice. Each must tolerate being run again after its resource is gone.
    adapter->RunStep(LifecycleStep::CloseConfiguration);
    adapter->RunStep(LifecycleStep::DeregisterInterrupt);
    adapter->RunStep(LifecycleStep::DeregisterScatterGatherDma);
    DriverGlobals& globals = g_driverGlobals;
    WaitForMutex(&globals.adapterListMutex);
    RemoveEntryList(&adapter->m_adapterListEntry.links);
    // An entry linked to itself can be passed to RemoveEntryList again without damaging the list
    // it has left.
    InitializeListHead(&adapter->m_adapterListEntry.links);
    // ReleaseParkedAdapters sees just the list links, so the entry carries a pointer back to its
    // adapter. The same mutex guards the parked list and the adapter list.
    adapter->m_parkedEntry.adapter = adapter;
    InsertTailList(ParkedAdapters(), &adapter->m_parkedEntry.links);
    KeReleaseMutex(&globals.adapterListMutex, FALSE);
}

// Deletes each parked adapter whose work has left, one per pass, and leaves the others for a later
// call. With A busy and B and C idle, the first pass deletes B, the second C, and the third finds
// none and returns.
void AdapterContext::ReleaseParkedAdapters()
{
    DriverGlobals& globals = g_driverGlobals;
    for (;;) {
        AdapterContext* done = NULL;
        WaitForMutex(&globals.adapterListMutex);
        PLIST_ENTRY head = ParkedAdapters();
        for (PLIST_ENTRY entry = head->Flink; entry != head; entry = entry->Flink) {
            AdapterContext* adapter = FromListEntry(entry);
            // A successful acquire is kept, so no deferred work can enter between this point and
            // the deletion.
            if (adapter->m_runDownGate.TryAcquireExclusive(0)) {
                RemoveEntryList(entry);
                done = adapter;
                // The walk must end here, as the links of a removed entry no longer belong to it.
                // The next pass starts again from the head because the list may change while the
                // mutex is free.
                break;
            }
        }
        KeReleaseMutex(&globals.adapterListMutex, FALSE);
        if (done == NULL) {
            return;
        }
        // Runs without the mutex, so the release steps do not hold up other users of the adapter
        // lists.
        DeleteAdapter(done);
    }
}

void AdapterContext::DeleteAdapter(AdapterContext* adapter)
{
    // The tag record outlives the adapter object.
    DriverTagRecord* tag = adapter->driverTag;
    // The releases in their order; a component release runs only when the
    // creation made every component it reaches.
    struct Release {
        LifecycleStep step;
        // True for a release that may reach components and so needs the complete set; false for
        // one that runs even after a failed creation.
        bool component;
    };
    // The table order is the order of execution. Registers stay mapped until the releases that may
    // still reach the device are done, and the queue maps go last.
    static const Release kReleases[] = {
        {LifecycleStep::FreeLinkWorkItem, false},
        {LifecycleStep::CloseConfiguration, false},
        {LifecycleStep::FreeWakeUpPatterns, false},
        {LifecycleStep::DeregisterInterrupt, false},
        {LifecycleStep::ReleaseRss, true},
        {LifecycleStep::ReleaseQueuePairsOfMainVsi, true},
        {LifecycleStep::UninitializeVsiManagement, true},
        {LifecycleStep::FreeResetWorkItem, true},
        {LifecycleStep::CleanupDcb, true},
        {LifecycleStep::CleanupInterrupt, true},
        {LifecycleStep::CleanupTimestamps, true},
        {LifecycleStep::UninitializeQueuePairs, true},
        {LifecycleStep::ResetSwitch, true},
        {LifecycleStep::ReleaseHardware, true},
        {LifecycleStep::DeregisterScatterGatherDma, false},
        {LifecycleStep::UnmapRegisters, false},
        {LifecycleStep::FreeQueueMaps, false},
    };
    // A failed creation leaves components out; their releases are skipped.
    const BOOLEAN complete = adapter->State != NULL && adapter->VsiMgmt != NULL && adapter->Dcb != NULL &&
                                     adapter->QueuePairMgmt != NULL && adapter->SwitchMgmt != NULL &&
                                     adapter->ProductGeneral != NULL && adapter->Rss != NULL &&
                                     adapter->ResetAdapter != NULL && adapter->Timestamp != NULL
                                 ? TRUE
                                 : FALSE;
    // One missing component skips every entry marked true. If just Dcb is NULL, seven of the
    // seventeen steps run, beginning with FreeLinkWorkItem and ending with FreeQueueMaps.
    for (const Release& release : kReleases) {
        if (complete || !release.component) {
            adapter->RunStep(release.step);
        }
    }
    // The object lives in pool memory, so the destructor is called by hand before the memory is
    // freed. The tag pointer was copied at the top because the member cannot be read any more.
    adapter->~AdapterContext();
    OsalFreePool(adapter);
    OsalFreePool(tag);
}
// ---------------------------------------------------------------- shared vectors

void AdapterContext::ResetSharedVectorState(BOOLEAN includeFirstEntry)
{
    // Takes interrupt vectors back from RDMA: for each one in use it raises a release request,
    // triggers the vector and, while the adapter is active, waits for an acknowledgement. Without
    // a resource context there is no table to walk.
    if (m_deviceResourceContext == NULL) {
        return;
    }
    const ULONG entries = m_deviceResourceContext->GetInterruptRanges().GetTotalTableEntries();
    // Entry 0 is visited just on request. With four entries and includeFirstEntry FALSE, entries
    // 1, 2 and 3 are handled.
    for (ULONG entry = includeFirstEntry ? 0 : 1; entry < entries; ++entry) {
        RdmaVectorUsage* usage = InterruptCtrl.GetRdmaUsage(entry);
        if (usage == NULL || usage->rdmaUsed == 0) {
            continue;
        }
        usage->ResetUsage();
        // The request must be visible before the interrupt is triggered, or the handling of that
        // interrupt could miss it.
        InterlockedExchange(&usage->releaseRequested, 1);
        Interrupt->TriggerSoftwareInterrupt(entry, TRUE, TRUE);
        const ULONG state = State->m_adapterState;
        // In other states no wait is made, since interrupts may be disabled then, as after a
        // reset, and the acknowledgement might never arrive.
        if (state == AdapterState::Initializing || state == AdapterState::Running) {
            ULONG waits = 0;
            // Exchanging 0 for 0 changes nothing and serves as an atomic read of the counter.
            while (InterlockedCompareExchange(&usage->acknowledgements, 0, 0) == 0) {
                // Bounds the wait. If the limit were 3, the counter would be read four times with
                // three delays between, then the vector is released without an acknowledgement.
                if (waits == kSharedVectorWaits) {
                    KORVU_TRACE_TAGGED(GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                                       "Vector %u: no acknowledgement of the RDMA release", entry);
                    break;
                }
                OsalDelayMs(kSharedVectorWaitMs, TRUE);
                waits++;
            }
        }
        // Reached after an acknowledgement, a timeout or no wait at all. The counter is cleared
        // last so that the next release of this vector does not take an old acknowledgement for
        // its own.
        InterlockedExchange(&usage->rdmaUsed, 0);
        InterlockedExchange(&usage->releaseRequested, 0);
        InterlockedAnd(&usage->acknowledgements, 0);
    }
}
