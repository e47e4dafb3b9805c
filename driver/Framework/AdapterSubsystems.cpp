/*
 * Carries out the adapter's lifecycle one step at a time: a caller names a step, and DefaultRun
 * turns it into calls on the component that owns the work and one status. DefaultQuery answers
 * questions about the adapter's features in the same way, and DefaultMacAddress hands out
 * addresses. The three functions form the default table, which ForNewAdapter returns unless
 * SetForNewAdapters has put another in its place. The order of steps is the caller's business,
 * since nothing here checks that an earlier step has run. Most state lives in the adapter and its
 * components; the only state shared here is the replacement pointer.
 */
#include "AdapterSubsystems.h"

#include "AdapterContext.h"
#include "DataCenterBridging.h"
#include "DeviceResourceContext.h"
#include "FirmwareRecoveryMode.h"
#include "HeaderDataSplitConfiguration.h"
#include "HwQualityOfService.h"
#include "Interrupt/Interrupt.h"
#include "Link.h"
#include "OffloadConfiguration.h"
#include "Pci.h"
#include "Power.h"
#include "Products/ProductGeneralQel.h"
#include "Products/ProductRdmaQel.h"
#include "QueuePairMgmt.h"
#include "RdmaMgmt.h"
#include "Receive.h"
#include "ReceiveConfiguration.h"
#include "ReceiveFilter.h"
#include "ReceiveSideCoalescing.h"
#include "ReceiveSideScalingConfiguration.h"
#include "ReceiveSideScaling.h"
#include "ResetAdapter.h"
#include "Products/ProductCapabilitiesQel.h"
#include "Request.h"
#include "SingleRootIoVirtualization.h"
#include "SingleRootIoVirtualizationConfiguration.h"
#include "Statistics.h"
#include "SwitchMgmt.h"
#include "Timestamp.h"
#include "Trace.h"
#include "TransmitConfiguration.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "VmqConfiguration.h"
#include "VlanConfiguration.h"
#include "WakeOnLanConfiguration.h"

namespace {

// The last argument is the context, NULL here; the default functions take what they need from the
// adapter and do not look at their context parameter.
AdapterSubsystems g_defaultSubsystems(AdapterSubsystems::DefaultRun, AdapterSubsystems::DefaultQuery,
                                       AdapterSubsystems::DefaultMacAddress, NULL);
// NULL means that no replacement is set and the default table applies.
AdapterSubsystems* volatile g_newAdapterSubsystems = NULL;

// Indexed by the numeric value of LifecycleStep, so the names must stand in the order of the
// enumeration. The assertion below catches a wrong count but not two names in the wrong order: a
// step inserted in the middle of the enumeration needs its name at the same position, or later
// steps are traced under a neighbour's name.
const CHAR* const kStepNames[] = {
    "AllocateQueueMaps", "InitializePci", "EnableHwDebugMask", "InitializeVsiManagement", "InitHardware",
    "InitializeRssTableSizes", "BeforeMacAddress", "ProgramMacAddress", "ReadKeywords", "ValidateConfiguration",
    "PrepareInterrupts", "AllocateResetWorkItem", "ResetSriov", "InitializeMsixAffinity", "RegisterInterrupts",
    "MapMessagesToCpus", "InitializeQueuePairs", "InitializeDcb", "InitializeHwQos", "InitializeSwitch",
    "CreateMainVsi", "InitializeTimestamps", "ActivateSwitch", "UpdateMainVsi", "SetDefaultVsiSwitching",
    "AssignQueuesToVectors", "ReadStatistics", "PostAttributeHook", "RegisterNdk", "EnableInterrupts",
    "EnableDcbMibEvents", "StartRdma", "InitControlQueues", "IndicateLinkDown", "DisableInterrupts",
    "ResetHardware", "RdmaResetStart", "ReinitAfterReset", "ReinitializePower", "StopAllQueues",
    "DropPendingSends", "BringUpHook", "AddConfiguredVlans", "ApplyMacConfig", "ResetStatistics",
    "ReapplyPacketFilter", "RestoreRss", "ClearVfState", "ConfigureVectors", "RestoreQueueAffinities",
    "ConfigureSwitch", "UpdateTunnelPorts", "StartHardware", "StartAllQueues", "ReapplyFilters",
    "ReportDriverVersion", "RdmaResetEnd", "InitializeLink", "ResumeReceive", "DcbLinkChange", "RdmaFatalError",
    "StopFwLldp", "RdmaShutdownBinding", "AcquireDcbLockForGood", "DeleteSwitch", "NotifyUnload",
    "ResetWakeOnHalt", "ClearNetDirectClassifications", "RestoreFwLldpOnStop", "CompletePendingSends",
    "StopHardware", "StoppedHook", "SetLowPower", "RdmaAdapterRemoved", "CancelSriovTimer", "FreeLinkWorkItem",
    "CloseConfiguration", "FreeWakeUpPatterns", "DeregisterInterrupt", "ReleaseRss", "ReleaseQueuePairsOfMainVsi", "UninitializeVsiManagement", "FreeResetWorkItem", "CleanupDcb",
    "CleanupInterrupt", "CleanupTimestamps", "UninitializeQueuePairs", "ResetSwitch", "ReleaseHardware",
    "DeregisterScatterGatherDma", "UnmapRegisters", "FreeQueueMaps", "LinkWatchdogTick", "RefreshVfStatistics", "DcbPeriodicWork", "RdmaPowerDown", "RdmaPowerUp", "ReadPciPowerWords", "FillSupportedOidList",
};
static_assert(sizeof(kStepNames) / sizeof(kStepNames[0]) == static_cast<ULONG>(LifecycleStep::Count),
              "one name per step");

// Work whose owner is not in the driver yet: the adapter says so once and
// goes on with what an adapter without the feature answers.
NTSTATUS StandIn(AdapterContext* a, const CHAR* what, NTSTATUS answer = STATUS_SUCCESS)
{
    // The answer goes back unchanged, so each case decides what the caller's sequence sees.
    // RegisterNdk is the only one that passes something other than the default STATUS_SUCCESS.
    a->TraceStandIn(what);
    return answer;
}

}  // namespace

AdapterSubsystems* AdapterSubsystems::Default() { return &g_defaultSubsystems; }

void AdapterSubsystems::SetForNewAdapters(AdapterSubsystems* table)
{
    // Stores only the pointer, so the table has to outlive its use by adapters. Passing NULL
    // brings the default table back. The exchange is atomic, so a concurrent ForNewAdapter sees
    // either the old pointer or the new one.
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&g_newAdapterSubsystems), table);
}

AdapterSubsystems* AdapterSubsystems::ForNewAdapter()
{
    // Read once into a local: if the global were read again for the return, a change to NULL
    // between the test and the return could hand out NULL.
    AdapterSubsystems* table = g_newAdapterSubsystems;
    return table != NULL ? table : Default();
}

const CHAR* AdapterSubsystems::NameOf(LifecycleStep step)
{
    // The unsigned conversion lets one comparison cover both ends: a negative value becomes a very
    // large index and gets "?", as does Count itself.
    const ULONG index = static_cast<ULONG>(step);
    return index < static_cast<ULONG>(LifecycleStep::Count) ? kStepNames[index] : "?";
}

UCHAR* AdapterSubsystems::DefaultMacAddress(PVOID context, AdapterContext* adapter, ULONG type)
{
    // The port record's addresses; the current one is written by the caller.
    return const_cast<UCHAR*>(adapter->ProductGeneral->GetMacAddress(type));
}

ULONG AdapterSubsystems::DefaultQuery(PVOID context, AdapterContext* a, LifecycleQuery query, ULONG argument)
{
    // Every answer is a ULONG, so yes and no come back as nonzero and 0. Cases that test their
    // component for NULL can be asked before that component exists and then answer 0; the others
    // need it in place. The argument counts only for RecoveryMode and MaxQueuesPerVsi, where any
    // nonzero value means TRUE.
    switch (query) {
    case LifecycleQuery::RecoveryMode:
        return a->FirmwareRecoveryMode->IsRecoveryMode(argument != 0 ? TRUE : FALSE);
    case LifecycleQuery::VfMiniport:
        return a->SrIov != NULL && a->SrIov->IsVfMiniport();
    case LifecycleQuery::ProductVmqEnabled:
        return a->ProductGeneral->IsVmqEnabled();
    case LifecycleQuery::VmqEnabled:
        return a->VmqConfiguration != NULL && a->VmqConfiguration->IsVmqEnabled();
    case LifecycleQuery::NdkEnabled:
        return a->IsNdkEnabled();
    case LifecycleQuery::RdmaBound:
        return a->IsRdmaBound();
    case LifecycleQuery::PciPmc:
        // Answered from the words kept in the adapter, without a read of PCI configuration space
        // here.
        return a->m_pciPowerWords.pmc;
    case LifecycleQuery::SriovEnabled:
        return a->SrIovConfiguration != NULL && a->SrIovConfiguration->IsSriovEnabled();
    case LifecycleQuery::QueuePairCount:
        // Without the capabilities component the count is 0, so a caller that divides by it or
        // sizes an array with it has to allow for 0.
        return a->ProductCapabilities != NULL ? a->ProductCapabilities->GetMaxQueuePairs() : 0;
    case LifecycleQuery::MaxQueuesPerVsi:
        return a->QueuePairMgmt != NULL ? a->QueuePairMgmt->GetMaxQueuesPerVsi(argument != 0 ? TRUE : FALSE) : 0;
    case LifecycleQuery::DefaultSwitchVPorts:
    case LifecycleQuery::MaxNumVfs:
    case LifecycleQuery::VfInUse:
        // The switch components and the VF use table hold no VF yet.
        return 0;
    default:
        // An unlisted query also yields 0, which a caller cannot tell from a feature that is off.
        QEL_CHECK(FALSE);
        return 0;
    }
}

NTSTATUS AdapterSubsystems::DefaultRun(PVOID context, AdapterContext* a, LifecycleStep step, ULONG_PTR argument)
{
    // May be NULL. Only AllocateQueueMaps and FreeQueueMaps use it, and both test it first.
    DeviceResourceContext* device = a->m_deviceResourceContext;
    // The argument is cut to 32 bits for the trace, so where a step receives a pointer, a 64-bit
    // system shows only its lower half.
    KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_INIT, "step %s, argument %lu",
                       NameOf(step), static_cast<ULONG>(argument));
    // Every step is listed: a step added without a case does not build.
    switch (step) {
    // ---- initialisation
    case LifecycleStep::AllocateQueueMaps:
        // Without a resource context there are no queue maps to allocate, and that counts as
        // success so that the sequence can go on.
        if (device == NULL) {
            return STATUS_SUCCESS;
        }
        // The plan of resource filtering may have been the one-message
        // fallback; the adapter's plan always follows the full rules.
        device->GetInterruptRanges().Compute(*device);
        // Has to follow Compute, so that the maps are allocated against the ranges just worked out
        // and not against the earlier plan.
        return device->AllocateQueueMaps() ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    case LifecycleStep::InitializePci: {
        const auto* parameters = reinterpret_cast<const NDIS_MINIPORT_INIT_PARAMETERS*>(argument);
        // An argument of 0 is allowed: the resource list is then NULL, and Initialize is still
        // called with it.
        const CM_PARTIAL_RESOURCE_LIST* resources = parameters != NULL ? parameters->AllocatedResources : NULL;
        // Handed over before Initialize, so that the SR-IOV configuration is already in place
        // while PCI is being set up.
        a->Pci->SetSriovConfiguration(a->SrIovConfiguration);
        return a->Pci->Initialize(resources, &a->m_pciRecord);
    }
    case LifecycleStep::EnableHwDebugMask:
        a->ProductGeneral->EnableHwDebugMask();
        return STATUS_SUCCESS;
    case LifecycleStep::InitializeVsiManagement:
        return a->VsiMgmt->Initialize();
    case LifecycleStep::InitHardware:
        return a->ProductGeneral->InitHardware();
    case LifecycleStep::InitializeRssTableSizes:
        a->Rss->InitializeTableSizes();
        return STATUS_SUCCESS;
    case LifecycleStep::BeforeMacAddress:
        a->ProductGeneral->OnBeforeMacAddress();
        return STATUS_SUCCESS;
    case LifecycleStep::ProgramMacAddress:
        return a->ProductGeneral->ProgramMacAddress();
    case LifecycleStep::ReadKeywords:
        a->Interrupt->ReadModerationRegistry();
        a->Pwr->ReadRegistry();
        // This read goes through the adapter's configuration handle, so ReadKeywords has to run
        // before CloseConfiguration, which closes the handle and clears it.
        a->OffloadConfiguration->ReadRegistry(a->GetConfigurationHandle());
        StandIn(a, "Link::ReadRegistry");
        return StandIn(a, "Timestamp::ReadRegistry");
    case LifecycleStep::ValidateConfiguration:
        // No validator's outcome is looked at: this step reports success whatever they find, so it
        // cannot stop initialisation.
        a->ReceiveConfiguration->Validate();
        a->HeaderSplitConfiguration->Validate();
        a->RssConfiguration->ValidateQueueCounts();
        a->Rsc->Validate();
        a->TransmitConfiguration->Validate();
        a->Pwr->ValidateConfiguration();
        a->Link->NormalizeSpeedDuplex();
        a->OffloadConfiguration->Validate();
        return STATUS_SUCCESS;
    case LifecycleStep::PrepareInterrupts:
        return a->Interrupt->Prepare();
    case LifecycleStep::AllocateResetWorkItem:
        return a->ResetAdapter->AllocateWorkItem();
    // An adapter without the SR-IOV component has nothing to reset, which counts as success.
    // ClearVfState and RefreshVfStatistics treat a missing component the same way.
    case LifecycleStep::ResetSriov: return a->SrIov != NULL ? a->SrIov->Reset() : STATUS_SUCCESS;
    case LifecycleStep::InitializeMsixAffinity:
        return a->InterruptCtrl.m_msixAffinityManagement.Initialize(a);
    case LifecycleStep::RegisterInterrupts:
        return a->Interrupt->RegisterInterrupts();
    case LifecycleStep::MapMessagesToCpus:
        a->Interrupt->MapMessagesToCpus();
        return STATUS_SUCCESS;
    case LifecycleStep::InitializeQueuePairs:
        return a->QueuePairMgmt->Initialize(a->m_miniportAdapterHandle);
    case LifecycleStep::InitializeDcb:
        // DCB off: one traffic class, no DCBX.
        return StandIn(a, "DataCenterBridging::Initialize");
    case LifecycleStep::InitializeHwQos:
        // Hardware QoS offload off: no scheduler queues.
        return StandIn(a, "HwQualityOfService::Initialize");
    case LifecycleStep::InitializeSwitch: return a->SwitchMgmt->Initialize();
    case LifecycleStep::CreateMainVsi:
        return a->VsiMgmt->CreateMainVsi();
    case LifecycleStep::InitializeTimestamps:
        // Timestamping off.
        return StandIn(a, "Timestamp::Initialize");
    case LifecycleStep::ActivateSwitch: return a->SwitchMgmt->ActivateSwitch(SwitchMgmt::kDefaultSwitchType, 0);
    case LifecycleStep::UpdateMainVsi: {
        // The in-use test comes before the lookup, so an unused main slot gives NULL and the step
        // fails with STATUS_UNSUCCESSFUL. The main VSI therefore has to be in use before this
        // step, which is why CreateMainVsi belongs ahead of it.
        VirtualStationInterfaceData* mainVsi =
            a->VsiMgmt != NULL && a->VsiMgmt->IsVsiInUse(MAIN_VSI_ID) ? a->VsiMgmt->GetVsiByIndex(MAIN_VSI_ID) : NULL;
        return mainVsi != NULL ? mainVsi->UpdateInHardware() : STATUS_UNSUCCESSFUL;
    }
    case LifecycleStep::SetDefaultVsiSwitching:
        return a->VsiMgmt->SetDefaultVsiSwitching(MAIN_VSI_ID);
    case LifecycleStep::AssignQueuesToVectors:
        a->InterruptCtrl.AssignQueuesToVectors();
        return STATUS_SUCCESS;
    case LifecycleStep::ReadStatistics:
        // The snapshot of the hardware counters: totals count from here.
        return a->Statistics->Update();
    case LifecycleStep::PostAttributeHook:
        // StoppedHook calls this same product hook, and the hook is not told which of the two
        // steps it is running for.
        return a->ProductGeneral->OnAdapterHook();
    case LifecycleStep::RegisterNdk:
        // RDMA off: no NDK attributes, so the RDMA library is not started
        // (which never fails initialisation).
        return StandIn(a, "RdmaMgmt::RegisterNdkAttributes", STATUS_NOT_SUPPORTED);
    case LifecycleStep::EnableInterrupts:
        a->Interrupt->EnableInterrupts();
        return STATUS_SUCCESS;
    case LifecycleStep::EnableDcbMibEvents:
        return StandIn(a, "DataCenterBridging::SetMibChangeEvents");
    case LifecycleStep::StartRdma:
        return StandIn(a, "RdmaMgmt::StartRdma");
    case LifecycleStep::InitControlQueues:
        return a->ProductGeneral->InitControlQueues();
    case LifecycleStep::IndicateLinkDown: {
        return StandIn(a, "Link::IndicateLinkState");
    }
    // ---- start
    case LifecycleStep::DisableInterrupts:
        a->Interrupt->DisableInterrupts();
        return STATUS_SUCCESS;
    case LifecycleStep::ResetHardware:
        return a->ProductGeneral->ResetHardware();
    case LifecycleStep::RdmaResetStart:
        return StandIn(a, "RdmaMgmt::OnResetStart");
    case LifecycleStep::ReinitAfterReset:
        return a->ProductGeneral->ReinitAfterReset();
    case LifecycleStep::ReinitializePower:
        return a->Pwr->Reinitialize();
    case LifecycleStep::StopAllQueues:
        a->VsiMgmt->StopAllQueues();
        return STATUS_SUCCESS;
    case LifecycleStep::DropPendingSends:
        // The same call serves CompletePendingSends, which passes TRUE. The flag is the only
        // difference between the two steps, so a change to FlushPendingSends affects both start
        // and stop.
        a->VsiMgmt->FlushPendingSends(FALSE);
        return STATUS_SUCCESS;
    case LifecycleStep::BringUpHook:
        // The product's hook before the data path comes up: nothing to do
        // in this product.
        return STATUS_SUCCESS;
    case LifecycleStep::AddConfiguredVlans: return a->Vlan->AddConfiguredVlans();
    case LifecycleStep::ApplyMacConfig:
        return a->ProductGeneral->ApplyMacConfig();
    case LifecycleStep::ResetStatistics:
        a->Statistics->Reset();
        return STATUS_SUCCESS;
    case LifecycleStep::ReapplyPacketFilter: return a->ReceiveFilter->ReapplyPacketFilter();
    case LifecycleStep::RestoreRss:
        // Rss may be absent here and in ReleaseRss, but InitializeRssTableSizes uses it untested
        // and so needs the component to exist.
        if (a->Rss != NULL) {
            a->Rss->RestoreConfiguration();
        }
        return STATUS_SUCCESS;
    case LifecycleStep::ClearVfState:
        // What the reset ended for every VF; the VF use table survives.
        if (a->SrIov != NULL) {
            // Passes the fixed maximum and not the number of VFs in use, so the clearing does not
            // depend on a count being right after the reset.
            a->SrIov->ClearVfState(SingleRootIoVirtualization::kMaxVfs);
        }
        return STATUS_SUCCESS;
    case LifecycleStep::ConfigureVectors:
        return a->Interrupt->ConfigureVectors();
    case LifecycleStep::RestoreQueueAffinities:
        a->Interrupt->RestoreQueueAffinities(a);
        return STATUS_SUCCESS;
    case LifecycleStep::ConfigureSwitch:
        return a->VsiMgmt->ConfigureSwitch();
    // Any nonzero argument becomes TRUE, so the caller's value need not be exactly 1.
    case LifecycleStep::UpdateTunnelPorts: return a->ReceiveFilter->UpdateTunnelPorts(argument != 0 ? TRUE : FALSE);
    case LifecycleStep::StartHardware:
        return a->ProductGeneral->StartHardware();
    case LifecycleStep::StartAllQueues:
        a->VsiMgmt->StartAllQueues();
        return STATUS_SUCCESS;
    case LifecycleStep::ReapplyFilters:
        // The switch forgot every rule in a reset: each entry is programmed
        // again.
        a->VsiMgmt->MarkAllFiltersNotApplied();
        // Has to come after the marking. An entry still marked as applied from before the reset
        // would claim to be in the switch when the switch no longer holds it.
        a->VsiMgmt->ReapplyAllFilters();
        return STATUS_SUCCESS;
    case LifecycleStep::ReportDriverVersion:
        return a->ProductGeneral->ReportDriverVersion();
    case LifecycleStep::RdmaResetEnd:
        return StandIn(a, "RdmaMgmt::OnResetEnd");
    case LifecycleStep::InitializeLink:
        // Until the link is built the media state is not read from the
        // port: the stand-in takes it as connected, so that the send gate
        // lets lists through.
        a->m_linkStateLock.Lock();
        // Each run of this step overwrites the earlier media state, even a disconnected one. The
        // store is made under the link state lock, so code that takes the same lock does not meet
        // it halfway through an update of its own.
        a->m_linkState.mediaState = LinkStateRecord::kMediaConnected;
        a->m_linkStateLock.Unlock();
        return StandIn(a, "Link::InitializeLink");
    case LifecycleStep::ResumeReceive: a->Receive->OnRestart(); return STATUS_SUCCESS;
    case LifecycleStep::DcbLinkChange:
        return StandIn(a, "DataCenterBridging::OnLinkChange");
    case LifecycleStep::RdmaFatalError:
        return StandIn(a, "RdmaMgmt::OnFatalError");
    // ---- stop, halt and shutdown
    case LifecycleStep::StopFwLldp:
        return StandIn(a, "DataCenterBridging::StopFwLldp");
    case LifecycleStep::RdmaShutdownBinding:
        // Unlike the RDMA steps that only trace and answer, this one calls the component, so
        // RdmaMgmt must exist when it runs.
        a->RdmaMgmt->ShutdownBinding();
        return STATUS_SUCCESS;
    case LifecycleStep::AcquireDcbLockForGood:
        // No step here releases this lock again, so once it is taken, other users of the change
        // lock stay out unless someone else lets it go. STATUS_TIMEOUT means that the lock is not
        // held, and the caller must not go on as if it were.
        return a->Dcb->AcquireChangeLockExclusive() ? STATUS_SUCCESS : STATUS_TIMEOUT;
    case LifecycleStep::DeleteSwitch: return a->SwitchMgmt->DeleteSwitch(0, FALSE);
    case LifecycleStep::NotifyUnload:
        a->ProductGeneral->NotifyUnload();
        return STATUS_SUCCESS;
    case LifecycleStep::ResetWakeOnHalt:
        a->Pwr->ResetWakeOnHalt();
        return STATUS_SUCCESS;
    case LifecycleStep::ClearNetDirectClassifications:
        return StandIn(a, "DataCenterBridging::ClearNetDirectClassifications");
    case LifecycleStep::RestoreFwLldpOnStop:
        return StandIn(a, "DataCenterBridging::RestoreFwLldpOnStop");
    case LifecycleStep::CompletePendingSends:
        // TRUE where DropPendingSends passes FALSE; otherwise this is the same flush of the same
        // queues.
        a->VsiMgmt->FlushPendingSends(TRUE);
        return STATUS_SUCCESS;
    case LifecycleStep::StopHardware:
        a->ProductGeneral->StopHardware();
        return STATUS_SUCCESS;
    case LifecycleStep::StoppedHook:
        return a->ProductGeneral->OnAdapterHook();
    case LifecycleStep::SetLowPower:
        return a->Pwr->SetLowPower();
    case LifecycleStep::RdmaAdapterRemoved:
        return StandIn(a, "RdmaMgmt::OnAdapterRemoved");
    case LifecycleStep::CancelSriovTimer:
        // The SR-IOV component runs no timer of its own: nothing to cancel.
        return STATUS_SUCCESS;
    // ---- release: each step skips what was never set up
    case LifecycleStep::FreeLinkWorkItem:
        // Tested and then cleared, so a second run, or a release after an initialisation that
        // stopped early, does nothing. NDIS does not allow a work item to be freed while it is
        // queued, so the link work must have finished by now.
        if (a->m_linkWorkItem != NULL) {
            NdisFreeIoWorkItem(a->m_linkWorkItem);
            a->m_linkWorkItem = NULL;
        }
        return STATUS_SUCCESS;
    case LifecycleStep::CloseConfiguration:
        // Clearing the handle keeps a repeated release from closing it twice. Registry reads that
        // need this handle have to be done before this step.
        if (a->m_configurationHandle != NULL) {
            NdisCloseConfiguration(a->m_configurationHandle);
            a->m_configurationHandle = NULL;
        }
        return STATUS_SUCCESS;
    case LifecycleStep::FreeWakeUpPatterns:
        if (a->WoL != NULL) {
            a->WoL->FreeWakeUpPatterns();
        }
        return STATUS_SUCCESS;
    case LifecycleStep::DeregisterInterrupt:
        // Both tests are needed: the handle shows that something was registered, and the component
        // is what carries out the deregistration.
        if (a->m_interruptHandle != NULL && a->Interrupt != NULL) {
            a->Interrupt->DeregisterInterrupts();
        }
        return STATUS_SUCCESS;
    case LifecycleStep::ReleaseRss:
        if (a->Rss != NULL) {
            a->Rss->ReleaseResources();
        }
        return STATUS_SUCCESS;
    case LifecycleStep::ReleaseQueuePairsOfMainVsi:
        // The queue pairs are reached through VsiMgmt and the main VSI, so this step has to run
        // before UninitializeVsiManagement. If the component, the VSI or its queues are missing,
        // there is nothing to release and the step still succeeds.
        if (a->VsiMgmt != NULL && a->VsiMgmt->IsVsiInUse(MAIN_VSI_ID)) {
            VirtualStationInterfaceData* mainVsi = a->VsiMgmt->GetVsiByIndex(MAIN_VSI_ID);
            if (mainVsi != NULL && mainVsi->GetQueues() != NULL) {
                mainVsi->GetQueues()->ReleaseAllQueuePairs();
            }
        }
        return STATUS_SUCCESS;
    case LifecycleStep::UninitializeVsiManagement:
        a->VsiMgmt->Uninitialize();
        return STATUS_SUCCESS;
    case LifecycleStep::FreeResetWorkItem:
        a->ResetAdapter->FreeWorkItem();
        return STATUS_SUCCESS;
    case LifecycleStep::CleanupDcb:
        return StandIn(a, "DataCenterBridging::Cleanup");
    case LifecycleStep::CleanupInterrupt:
        // The queue maps outlive nothing of the adapter: no vector keeps a
        // queue that is about to go.
        a->InterruptCtrl.DetachAllQueues();
        return STATUS_SUCCESS;
    case LifecycleStep::CleanupTimestamps:
        return StandIn(a, "Timestamp::Cleanup");
    case LifecycleStep::UninitializeQueuePairs:
        a->QueuePairMgmt->Uninitialize();
        return STATUS_SUCCESS;
    case LifecycleStep::ResetSwitch: a->SwitchMgmt->Reset(); return STATUS_SUCCESS;
    case LifecycleStep::ReleaseHardware:
        a->ProductGeneral->ReleaseHardware();
        return STATUS_SUCCESS;
    case LifecycleStep::DeregisterScatterGatherDma:
        // The handle doubles as the record that registration succeeded, and clearing it keeps NDIS
        // from being handed a stale handle if the step runs again.
        if (a->m_scatterGatherDmaHandle != NULL) {
            NdisMDeregisterScatterGatherDma(a->m_scatterGatherDmaHandle);
            a->m_scatterGatherDmaHandle = NULL;
        }
        return STATUS_SUCCESS;
    case LifecycleStep::UnmapRegisters:
        // Once the registers are unmapped, an access through the old mapping faults, so every step
        // that touches the hardware has to come before this one.
        if (a->Pci != NULL) {
            a->Pci->UnmapRegisters(&a->m_pciRecord);
        }
        return STATUS_SUCCESS;
    case LifecycleStep::FreeQueueMaps:
        // The counterpart of AllocateQueueMaps: with no resource context that step allocated
        // nothing, so there is nothing to free.
        if (device != NULL) {
            device->FreeQueueMaps();
        }
        return STATUS_SUCCESS;
    // ---- the watchdog
    case LifecycleStep::LinkWatchdogTick:
        return StandIn(a, "Link::WatchdogTick");
    case LifecycleStep::RefreshVfStatistics:
        // The pointer-sized argument is narrowed to 32 bits, so only values that fit a ULONG
        // arrive intact.
        return a->SrIov != NULL ? a->SrIov->RefreshVfStatistics(static_cast<ULONG>(argument)) : STATUS_SUCCESS;
    case LifecycleStep::DcbPeriodicWork:
        return StandIn(a, "DataCenterBridging::QueueWorkItem");
    // ---- power changes
    case LifecycleStep::RdmaPowerDown:
        return StandIn(a, "RdmaMgmt::OnPowerDown");
    case LifecycleStep::RdmaPowerUp:
        return StandIn(a, "RdmaMgmt::OnPowerUp");
    // ---- attributes
    case LifecycleStep::ReadPciPowerWords:
        return a->Pci->ReadPmCapability();
    case LifecycleStep::FillSupportedOidList: {
        // The general attributes carry the supported-OID list.
        ULONG length = 0;
        // The list is built before the attributes are touched, so a failure leaves them as the
        // caller set them up.
        const NDIS_OID* list = a->Request->BuildOidList(&length);
        if (list == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // There is no NULL test here, unlike in InitializePci: the caller must pass a valid
        // attributes structure.
        auto* attributes = reinterpret_cast<PNDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES>(argument);
        // Only the pointer is stored, so the list must stay valid until NDIS has taken the
        // attributes. The const is dropped only to fit the field's type.
        attributes->SupportedOidList = const_cast<NDIS_OID*>(list);
        // NDIS expects this length in bytes and it is passed on unchanged, so BuildOidList has to
        // report bytes: three OIDs of 4 bytes each make 12, not 3.
        attributes->SupportedOidListLength = length;
        return STATUS_SUCCESS;
    }
    // Not a step but the number of steps. It is listed so that the switch names every enumerator,
    // and it falls out to the failure below.
    case LifecycleStep::Count:
        break;
    }
    // Reached with Count or with a value outside the enumeration; the real steps return from their
    // own cases.
    QEL_CHECK(FALSE);
    return STATUS_NOT_SUPPORTED;
}
