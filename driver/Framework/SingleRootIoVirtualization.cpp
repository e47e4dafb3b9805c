/*
 * Serves the NIC switch, vPort and VF requests that NDIS sends as OIDs. Three entry points, for
 * query, set and method requests, pick a handler by OID; switch and vPort records pass CheckRecord
 * first, so their handlers can read the fields of the record's revision. Order matters: a vPort
 * needs an existing switch, and a vPort for a VF needs that VF allocated. A vPort lives on a slot
 * of the adapter's VSI table, while m_vfUse tracks whether a VF is free, allocated or attached.
 * When a creation step fails, the steps before it are undone.
 */
#include "SingleRootIoVirtualization.h"

#include "AdapterContext.h"
#include "DriverGlobals.h"
#include "HwQualityOfService.h"
#include "Interrupt/SystemProcessorInfo.h"
#include "OsalMemory.h"
#include "QueuePairMgmt.h"
#include "RdmaMgmt.h"
#include "ReceiveSideScaling.h"
#include "SchedulerQueue.h"
#include "SingleRootIoVirtualizationConfiguration.h"
#include "SwitchComp.h"
#include "SwitchMgmt.h"
#include "TraceGlue.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"

namespace {

// The sizes of each revision of the records, revision 1 first.
constexpr ULONG kSwitchSizes[] = {NDIS_SIZEOF_NIC_SWITCH_PARAMETERS_REVISION_1,
                                  NDIS_SIZEOF_NIC_SWITCH_PARAMETERS_REVISION_2};
// The entry at index revision - 1 is the least size of that revision. A new revision goes at the
// end, which also raises the highest one CheckRecord can take.
constexpr ULONG kVPortSizes[] = {NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_1,
                                 NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_2};
// With a single known size, a delete record of revision 3 is taken as revision 1 and has to cover
// only that size.
constexpr ULONG kDeleteVPortSizes[] = {NDIS_SIZEOF_NIC_SWITCH_DELETE_VPORT_PARAMETERS_REVISION_1};

// The characters of a counted name NDIS may give (the record has room for
// a terminator beyond them).
constexpr ULONG kMaxNameBytes = NDIS_IF_MAX_STRING_SIZE * sizeof(WCHAR);

// The record at the start of a request buffer. The buffer must hold the
// record of the header's revision (a revision above the last known reads
// as the last), and the header's own size must cover it; revision 0 is no
// record. The revision taken comes back in `revision`.
template <SIZE_T N>
NDIS_STATUS CheckRecord(const VOID* buffer, ULONG length, const ULONG (&sizes)[N], UCHAR* revision, UINT& bytesNeeded)
{
    *revision = 0;
    // A null buffer leaves bytesNeeded as the caller set it; the short-buffer cases below report a
    // size.
    if (buffer == NULL) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (length < sizeof(NDIS_OBJECT_HEADER)) {
        // Too short even to read the revision, so the smallest record is named as the need. A
        // retry with a higher revision may then be told a larger size.
        bytesNeeded = sizes[0];
        return NDIS_STATUS_INVALID_LENGTH;
    }
    NDIS_OBJECT_HEADER header;
    // Copied to a local, so the revision and size tested below come from one read and the buffer's
    // alignment does not matter.
    RtlCopyMemory(&header, buffer, sizeof(header));
    if (header.Revision == 0) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "Request record of revision 0 refused");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // With two sizes, revision 1 gives 1, revision 2 gives 2 and revision 5 gives 2. Revision 0
    // was refused above, so the index taken - 1 never falls below 0.
    const UCHAR taken = header.Revision < N ? header.Revision : static_cast<UCHAR>(N);
    const ULONG needed = sizes[taken - 1];
    // The buffer and the size stated in the header must both reach the needed size. Larger values
    // are accepted in either, so a longer record of a newer revision still passes.
    if (length < needed || header.Size < needed) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "Request record of revision %u: %u bytes in a buffer of %u, %u needed",
                  static_cast<ULONG>(header.Revision), static_cast<ULONG>(header.Size), length, needed);
        bytesNeeded = needed;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *revision = taken;
    return NDIS_STATUS_SUCCESS;
}

// Looks at the length alone, in bytes and not characters. CreateVPort depends on this test when it
// later copies the vPort name into a receive-queue record.
BOOLEAN IsNameValid(const NDIS_IF_COUNTED_STRING& name)
{
    if (name.Length > kMaxNameBytes) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "A name of %u bytes refused (at most %u)", static_cast<ULONG>(name.Length),
                  kMaxNameBytes);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

// Only the adapter pointer is stored here. The parts it leads to, such as SwitchMgmt and VsiMgmt,
// are fetched anew by each request, so they need not exist yet.
SingleRootIoVirtualization::SingleRootIoVirtualization(AdapterContext* adapter)
    : m_adapter(adapter), m_buffer(NULL), m_switchCreated(FALSE),
      m_allocatedVfCount(0), m_vfUse{}, m_vfConfigLayout{}, m_hardwareCapabilities{}, m_currentCapabilities{}
{
}

void SingleRootIoVirtualization::FreeBuffer()
{
    OsalFreePool(m_buffer);
    // Cleared so that a second call passes NULL on instead of the address of pool already freed.
    m_buffer = NULL;
}

NTSTATUS SingleRootIoVirtualization::VfRecordsStandIn(ULONG vfIndex, ULONG vsiSlot) const
{
    m_adapter->TraceStandIn("SingleRootIoVirtualization::SetVfVsiSlot");
    QEL_TRACE(TRACE_LEVEL_WARNING, "VF %u: VSI slot %u not stored (the VF records are not in the driver yet)", vfIndex,
              vsiSlot);
    return STATUS_NOT_SUPPORTED;
}

// ---------------------------------------------------------------- helpers

SwitchComp* SingleRootIoVirtualization::DefaultSwitchComp() const
{
    // The handlers here work on the component at index 0. The result is null without a SwitchMgmt,
    // so callers have to test it.
    return m_adapter->SwitchMgmt != NULL ? m_adapter->SwitchMgmt->GetSwitchComp(0) : NULL;
}

VirtualStationInterfaceData* SingleRootIoVirtualization::FindVPortVsi(ULONG vPortId) const
{
    VirtualStationInterfaceManagement* table = m_adapter->VsiMgmt;
    if (table == NULL) {
        return NULL;
    }
    // The default vPort is not searched by id: it is the main VSI by position, and exists only
    // while that slot is in use. Any other id is looked up in the table.
    if (vPortId == NDIS_DEFAULT_VPORT_ID) {
        return table->IsVsiInUse(MAIN_VSI_ID) ? table->GetVsiByIndex(MAIN_VSI_ID) : NULL;
    }
    return table->FindVsiByVPortId(vPortId);
}

BOOLEAN SingleRootIoVirtualization::IsSriovInUse() const
{
    // Gates only the calls that turn virtualisation on and off; a switch can be created and
    // deleted without SR-IOV.
    return m_adapter->SrIovConfiguration != NULL && m_adapter->SrIovConfiguration->IsSriovEnabled();
}

BOOLEAN SingleRootIoVirtualization::IsRdmaVPortActive() const
{
    // The RDMA calls in the handlers stand behind this test. It includes the null check of
    // RdmaMgmt, so they use the pointer without one of their own.
    return DriverNdisVersion() >= kNdisVersion650 && m_adapter->IsNdkEnabled() && m_adapter->RdmaMgmt != NULL &&
                   m_adapter->RdmaMgmt->IsRdmaActive()
               ? TRUE
               : FALSE;
}

// Puts the VF back to allocated, not free, so it can take another vPort without a new allocation.
// The former state is overwritten unseen, so the VF must be an allocated one. Callers pass kMaxVfs
// for a vPort of the physical function, which the range check turns into no action.
void SingleRootIoVirtualization::DetachVfFromVPort(ULONG vfIndex)
{
    if (vfIndex >= kMaxVfs) {
        return;
    }
    SetVfVsiSlot(vfIndex, kNoVsiSlot);
    m_vfUse[vfIndex] = kVfAllocated;
}

// Takes back a half-made vPort. The last argument tells whether AttachVsiToSwitch succeeded: a
// slot on the switch goes through FreeVsi, one that was only enabled through ReleaseVsi. The VF is
// detached first, so its record does not name a slot that is being given back.
void SingleRootIoVirtualization::UndoVPort(ULONG slot, ULONG vfIndex, BOOLEAN attached)
{
    DetachVfFromVPort(vfIndex);
    if (attached) {
        m_adapter->VsiMgmt->FreeVsi(slot);
    } else {
        m_adapter->VsiMgmt->ReleaseVsi(slot);
    }
}

// ---------------------------------------------------------------- the OID switches

NDIS_STATUS SingleRootIoVirtualization::HandleQueryOid(PNDIS_OID_REQUEST request, PVOID buffer, ULONG length,
                                                       UINT& bytesWritten, UINT& bytesNeeded)
{
    const ULONG oid = request->DATA.QUERY_INFORMATION.Oid;
    if (oid == OID_SRIOV_PROBED_BARS) {
        return QueryProbedBars(buffer, length, bytesWritten, bytesNeeded);
    }
    // Reached for every OID but the probed-BARs one, so a further query needs its own branch
    // above.
    QEL_CHECK(FALSE);
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                       "SR-IOV query of OID 0x%08X not served", oid);
    return STATUS_NOT_SUPPORTED;
}

NDIS_STATUS SingleRootIoVirtualization::HandleSetOid(PNDIS_OID_REQUEST request, PVOID buffer, ULONG length,
                                                     UINT& bytesRead, UINT& bytesNeeded)
{
    // In the cases that check their buffer here, a refusal returns before bytesRead is set, so the
    // count is reported only for a buffer that was long enough.
    const ULONG oid = request->DATA.SET_INFORMATION.Oid;
    UCHAR revision = 0;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    switch (oid) {
    case OID_NIC_SWITCH_PARAMETERS:
        status = CheckRecord(buffer, length, kSwitchSizes, &revision, bytesNeeded);
        if (status != NDIS_STATUS_SUCCESS) {
            return status;
        }
        bytesRead = length;
        return SetSwitchParameters(static_cast<const NDIS_NIC_SWITCH_PARAMETERS*>(buffer));
    // DeleteSwitch takes no argument: there is one switch at most, and m_switchCreated tells
    // whether it exists.
    case OID_NIC_SWITCH_DELETE_SWITCH: bytesRead = length; return DeleteSwitch();
    case OID_NIC_SWITCH_VPORT_PARAMETERS:
        status = CheckRecord(buffer, length, kVPortSizes, &revision, bytesNeeded);
        if (status != NDIS_STATUS_SUCCESS) {
            return status;
        }
        bytesRead = length;
        return SetVPortParameters(request, static_cast<const NDIS_NIC_SWITCH_VPORT_PARAMETERS*>(buffer), oid);
    case OID_NIC_SWITCH_DELETE_VPORT:
        status = CheckRecord(buffer, length, kDeleteVPortSizes, &revision, bytesNeeded);
        if (status != NDIS_STATUS_SUCCESS) {
            return status;
        }
        bytesRead = length;
        return DeleteVPort(static_cast<const NDIS_NIC_SWITCH_DELETE_VPORT_PARAMETERS*>(buffer), oid);
    case OID_NIC_SWITCH_FREE_VF:
        // Only the revision 1 length is established here, so nothing past that size may be read
        // from the record.
        if (buffer == NULL || length < NDIS_SIZEOF_NIC_SWITCH_FREE_VF_PARAMETERS_REVISION_1) {
            bytesNeeded = NDIS_SIZEOF_NIC_SWITCH_FREE_VF_PARAMETERS_REVISION_1;
            return NDIS_STATUS_INVALID_LENGTH;
        }
        bytesRead = NDIS_SIZEOF_NIC_SWITCH_FREE_VF_PARAMETERS_REVISION_1;
        return FreeVf(static_cast<const NDIS_NIC_SWITCH_FREE_VF_PARAMETERS*>(buffer));
    case OID_SRIOV_WRITE_VF_CONFIG_SPACE: return WriteVfConfigSpace(buffer, length, bytesRead, bytesNeeded);
    case OID_SRIOV_WRITE_VF_CONFIG_BLOCK:
        // The framework's block write does nothing; the request succeeds.
        (void)WriteVfConfigBlock(0, 0, buffer, length);
        bytesRead = length;
        return NDIS_STATUS_SUCCESS;
    case OID_SRIOV_RESET_VF: {
        if (buffer == NULL || length < NDIS_SIZEOF_SRIOV_RESET_VF_PARAMETERS_REVISION_1) {
            bytesNeeded = NDIS_SIZEOF_SRIOV_RESET_VF_PARAMETERS_REVISION_1;
            return NDIS_STATUS_INVALID_LENGTH;
        }
        const ULONG vf = static_cast<const NDIS_SRIOV_RESET_VF_PARAMETERS*>(buffer)->VFId;
        // The VF number comes straight from the request, so it is checked before ResetVf gets it
        // and before any bytes count as read.
        if (!IsRequestVfValid(vf, "VF reset")) {
            return STATUS_INVALID_PARAMETER;
        }
        bytesRead = NDIS_SIZEOF_SRIOV_RESET_VF_PARAMETERS_REVISION_1;
        return ResetVf(vf, TRUE);
    }
    case OID_SRIOV_SET_VF_POWER_STATE:
        // Nothing to do for a VF's power state.
        bytesRead = length;
        return NDIS_STATUS_SUCCESS;
    default:
        QEL_CHECK(FALSE);
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "SR-IOV set of OID 0x%08X not served", oid);
        return STATUS_NOT_SUPPORTED;
    }
}

NDIS_STATUS SingleRootIoVirtualization::HandleMethodOid(PNDIS_OID_REQUEST request, PVOID buffer, ULONG inputLength,
                                                        UINT& bytesRead, UINT& bytesNeeded, UINT& bytesWritten)
{
    const ULONG oid = request->DATA.METHOD_INFORMATION.Oid;
    // A VF request reads its record and writes its answer in place: both
    // within the bytes NDIS gave in and out.
    const ULONG outputLength = request->DATA.METHOD_INFORMATION.OutputBufferLength;
    // With 64 bytes in and 40 out, the limit is 40: a longer read would be fine, but the answer
    // would run past the output.
    const ULONG inPlace = inputLength < outputLength ? inputLength : outputLength;
    UCHAR revision = 0;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    switch (oid) {
    case OID_NIC_SWITCH_CREATE_SWITCH:
        // A create request only reads its record, so the input length alone is the bound. The
        // in-place limit is for requests that answer into the same buffer.
        status = CheckRecord(buffer, inputLength, kSwitchSizes, &revision, bytesNeeded);
        if (status != NDIS_STATUS_SUCCESS) {
            return status;
        }
        bytesRead = inputLength;
        return CreateSwitch(request, static_cast<const NDIS_NIC_SWITCH_PARAMETERS*>(buffer));
    case OID_NIC_SWITCH_CREATE_VPORT:
        status = CheckRecord(buffer, inputLength, kVPortSizes, &revision, bytesNeeded);
        if (status != NDIS_STATUS_SUCCESS) {
            return status;
        }
        bytesRead = inputLength;
        return CreateVPort(static_cast<const NDIS_NIC_SWITCH_VPORT_PARAMETERS*>(buffer), oid);
    case OID_NIC_SWITCH_ALLOCATE_VF:
        // The record is both question and answer, so the smaller length has to hold all of it: a
        // full record in with 0 bytes out is refused.
        if (buffer == NULL || inPlace < NDIS_SIZEOF_NIC_SWITCH_VF_PARAMETERS_REVISION_1) {
            bytesNeeded = NDIS_SIZEOF_NIC_SWITCH_VF_PARAMETERS_REVISION_1;
            return NDIS_STATUS_INVALID_LENGTH;
        }
        bytesRead = NDIS_SIZEOF_NIC_SWITCH_VF_PARAMETERS_REVISION_1;
        return AllocateVf(static_cast<NDIS_NIC_SWITCH_VF_PARAMETERS*>(buffer), bytesWritten);
    case OID_SRIOV_READ_VF_CONFIG_SPACE: return ReadVfConfigSpace(buffer, inPlace, bytesWritten, bytesNeeded);
    case OID_SRIOV_READ_VF_CONFIG_BLOCK:
        // The framework's block read does nothing; the request succeeds.
        (void)ReadVfConfigBlock(0, 0, buffer, inputLength);
        return NDIS_STATUS_SUCCESS;
    case OID_SRIOV_VF_VENDOR_DEVICE_ID: return QueryVfVendorDeviceId(buffer, inPlace, bytesWritten, bytesNeeded);
    case OID_SRIOV_BAR_RESOURCES: return QueryBarResources(buffer, inPlace, bytesWritten, bytesNeeded);
    default:
        QEL_CHECK(FALSE);
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "SR-IOV method of OID 0x%08X not served", oid);
        return NDIS_STATUS_NOT_SUPPORTED;
    }
}

// ---------------------------------------------------------------- the switch

NDIS_STATUS SingleRootIoVirtualization::CreateSwitch(PNDIS_OID_REQUEST request,
                                                     const NDIS_NIC_SWITCH_PARAMETERS* parameters)
{
    // Works in steps: VF count, default scheduler queue, virtualisation, default vPort. From
    // virtualisation on, the status is carried along and a failure ends in the one undo block near
    // the end. The switch counts as created only past that block.
    SwitchComp* component = DefaultSwitchComp();
    if (component == NULL || m_adapter->VsiMgmt == NULL) {
        QEL_CHECK(component != NULL && m_adapter->VsiMgmt != NULL);
        return STATUS_UNSUCCESSFUL;
    }
    // Only one switch can exist. A second create is refused before anything is written, so the
    // live switch keeps its VF maximum, name and default vPort settings.
    if (m_switchCreated) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "NIC switch %u not created: the switch exists", parameters->SwitchId);
        return STATUS_INVALID_PARAMETER;
    }
    // Held to the device's maximum, not to what an earlier switch lowered
    // the maximum to.
    const ULONG deviceMaxVfs = component->GetDeviceMaxNumVfs();
    // The name is tested first because SetRequestedNumVfs changes the component. In the other
    // order, a name that is too long would leave the new VF count behind.
    if (!IsNameValid(parameters->SwitchFriendlyName) ||
        !NT_SUCCESS(component->SetRequestedNumVfs(parameters->NumVFs))) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "NIC switch not created: %u VFs asked, at most %u", parameters->NumVFs, deviceMaxVfs);
        return STATUS_INVALID_PARAMETER;
    }
    component->SetNdisParameters(parameters->Flags, parameters->SwitchType, parameters->SwitchId);
    component->SetName(&parameters->SwitchFriendlyName, sizeof(parameters->SwitchFriendlyName));

    HwQualityOfService* hwQos = m_adapter->HwQos;
    // Worked out once, so the undo block deletes scheduler queues exactly when this call has
    // created the default one.
    const BOOLEAN qos = hwQos != NULL && hwQos->IsEnabled();
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    if (qos) {
        status = hwQos->CreateDefaultSq();
        if (status != NDIS_STATUS_SUCCESS) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "NIC switch not created: default scheduler queue failed: 0x%08X", status);
            // Of what the undo block below takes back, only the VF maximum has changed so far, so
            // this early return restores just that.
            component->SetRequestedNumVfs(deviceMaxVfs);
            return status;
        }
    }
    BOOLEAN virtualized = FALSE;
    if (IsSriovInUse()) {
        // The count is the component's maximum after SetRequestedNumVfs, not the device's own. The
        // three flags are VF migration, migration interrupt and virtualisation itself; only the
        // last is on. To disable, the same call gets 0 VFs and all three off.
        status = OptionalNdisMEnableVirtualization(m_adapter->m_miniportAdapterHandle,
                                                   static_cast<USHORT>(component->GetMaxNumVfs()), FALSE, FALSE, TRUE);
        if (status != NDIS_STATUS_SUCCESS) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "NIC switch not created: virtualisation of %u VFs not enabled: 0x%08X",
                               component->GetMaxNumVfs(), status);
        } else {
            // Set only on success, so the undo block does not disable virtualisation that this
            // call never enabled.
            virtualized = TRUE;
        }
    }
    // Skipped once a step has failed, and below NDIS 6.60, where creating the switch leaves the
    // default vPort's queues and RSS state alone.
    if (status == NDIS_STATUS_SUCCESS && DriverNdisVersion() >= kNdisVersion660) {
        VirtualStationInterfaceData* mainVsi = FindVPortVsi(NDIS_DEFAULT_VPORT_ID);
        if (mainVsi == NULL) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "NIC switch not created: no main VSI");
            status = STATUS_UNSUCCESSFUL;
        } else {
            // A revision-1 record names no queue pairs: the default vPort
            // keeps those it has.
            const BOOLEAN named = parameters->Header.Revision >= NDIS_NIC_SWITCH_PARAMETERS_REVISION_2;
            // A revision 2 record that asks for 4 pairs gives 4. A revision 1 record gives the
            // number the main VSI's queues have now, or 0 when it has no queues.
            const ULONG pairs = named                          ? parameters->NumQueuePairsForDefaultVPort
                                : mainVsi->GetQueues() != NULL ? mainVsi->GetQueues()->GetNumQueuePairs()
                                                               : 0;
            // SetVPortQueuePairs refuses 0 and any count above the default vPort's limit, and that
            // refusal fails the whole creation. If the main VSI does not carry the default vPort
            // id, its queue pairs are not reconfigured.
            if (named && mainVsi->GetNdisVPortId() == NDIS_DEFAULT_VPORT_ID) {
                status = SetVPortQueuePairs(NDIS_DEFAULT_VPORT_ID, pairs);
            }
            if (status == NDIS_STATUS_SUCCESS) {
                mainVsi->SetNumRssQueues(pairs);
                mainVsi->ResetRssState();
                RssParameters* rss =
                    m_adapter->Rss != NULL ? m_adapter->Rss->GetRssParams(DefinedValue<ULONG>()) : NULL;
                if (rss != NULL) {
                    // An indirection table filled for the former queue count could name queues
                    // beyond the new one, so it is marked empty and not initialised.
                    rss->IndirectionTableEntries = 0;
                    rss->IndirectionTableInitialized = FALSE;
                }
                // Held in a variable of its own, so that a failure is logged but neither undoes
                // the switch nor changes the result.
                const NDIS_STATUS affinity = mainVsi->ApplyProcessorAffinity(request, CpuNumber(), FALSE);
                if (affinity != NDIS_STATUS_SUCCESS) {
                    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                                       "NIC switch: the default vPort's processor affinity not applied: 0x%08X",
                                       affinity);
                }
            }
        }
    }
    if (status != NDIS_STATUS_SUCCESS) {
        // Nothing of the switch stays: no virtualisation, no default
        // scheduler queue, the VF maximum of the device.
        if (virtualized) {
            // The undo runs against the order of the setup: virtualisation, scheduler queues, VF
            // maximum. A failure to disable is only logged, and the caller gets the status of the
            // step that failed in the first place.
            const NDIS_STATUS undone =
                OptionalNdisMEnableVirtualization(m_adapter->m_miniportAdapterHandle, 0, FALSE, FALSE, FALSE);
            if (undone != NDIS_STATUS_SUCCESS) {
                KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                                   "Virtualisation not disabled again: 0x%08X", undone);
            }
        }
        if (qos) {
            hwQos->DeleteAllSqs();
        }
        component->SetRequestedNumVfs(deviceMaxVfs);
        return status;
    }
    // CreateVPort refuses every request until this is set, so no vPort can be built on a switch
    // that is still being set up or undone.
    m_switchCreated = TRUE;
    if (m_adapter->Rss != NULL) {
        m_adapter->Rss->SetPending(0);
    }
    // RDMA hears of the switch once it is complete. DeleteSwitch mirrors this and tells RDMA
    // before it takes anything away.
    if (IsRdmaVPortActive()) {
        m_adapter->RdmaMgmt->OnNicSwitchChange(kNicSwitchCreated);
    }
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                       "NIC switch %u created: %u VFs", parameters->SwitchId, component->GetMaxNumVfs());
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS SingleRootIoVirtualization::SetSwitchParameters(const NDIS_NIC_SWITCH_PARAMETERS* parameters)
{
    // Changes nothing: the VF count is fixed when the switch is created, so only a request for the
    // count in force succeeds. With 8 VFs, asking for 8 succeeds and asking for 16 returns
    // NDIS_STATUS_REINIT_REQUIRED. Without a component the count in force is taken as 0.
    SwitchComp* component = DefaultSwitchComp();
    const ULONG maxVfs = component != NULL ? component->GetMaxNumVfs() : 0;
    if (parameters->NumVFs != maxVfs) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "NIC switch parameters: %u VFs asked, the switch has %u", parameters->NumVFs, maxVfs);
        return NDIS_STATUS_REINIT_REQUIRED;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS SingleRootIoVirtualization::DeleteSwitch()
{
    if (!m_switchCreated) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "NIC switch not deleted: none created");
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    // Comes first, while the scheduler queues and the switch that RDMA may be using still stand.
    if (IsRdmaVPortActive()) {
        m_adapter->RdmaMgmt->OnNicSwitchChange(kNicSwitchDeleted);
    }
    if (m_adapter->HwQos != NULL && m_adapter->HwQos->IsEnabled()) {
        m_adapter->HwQos->DeleteAllSqs();
    }
    // A failure here does not stop the teardown: virtualisation is still disabled and the flag
    // still cleared, and the status is returned at the end. If disabling fails too, that later
    // status replaces this one.
    NDIS_STATUS status =
        m_adapter->SwitchMgmt != NULL ? m_adapter->SwitchMgmt->DeleteSwitch(0, FALSE) : STATUS_UNSUCCESSFUL;
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR,
                       KORVU_TRACE_FLAG_GENERAL, "NIC switch deleted: 0x%08X", status);
    if (IsSriovInUse()) {
        const NDIS_STATUS disabled =
            OptionalNdisMEnableVirtualization(m_adapter->m_miniportAdapterHandle, 0, FALSE, FALSE, FALSE);
        if (disabled != NDIS_STATUS_SUCCESS) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "Virtualisation not disabled: 0x%08X", disabled);
            status = disabled;
        }
    }
    // Cleared whatever the steps above returned, so a later create request is not refused because
    // of an existing switch.
    m_switchCreated = FALSE;
    if (m_adapter->QueuePairMgmt != NULL) {
        m_adapter->QueuePairMgmt->LeavePfVirtualizationMode(PfVirtMode::Sriov);
    }
    return status;
}

// ---------------------------------------------------------------- vPorts

NDIS_STATUS SingleRootIoVirtualization::CreateVPort(const NDIS_NIC_SWITCH_VPORT_PARAMETERS* parameters, ULONG oid)
{
    // Makes a vPort for the physical function or for one allocated VF. After the checks it takes a
    // VSI slot, records it for the VF, attaches it to the switch and then adds receive-queue or
    // hash settings, RDMA and the scheduler queue. The undo grows on the way: first ReleaseVsi
    // alone, then UndoVPort with FALSE, and with TRUE once the VSI is attached.
    VirtualStationInterfaceManagement* table = m_adapter->VsiMgmt;
    SwitchComp* component = DefaultSwitchComp();
    QueuePairMgmt* pairs = m_adapter->QueuePairMgmt;
    if (table == NULL || component == NULL || pairs == NULL) {
        QEL_CHECK(table != NULL && component != NULL && pairs != NULL);
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG vPortId = parameters->VPortId;
    const BOOLEAN pf = parameters->AttachedFunctionId == NDIS_PF_FUNCTION_ID;
    // For the physical function, kMaxVfs stands for no VF. It lies past the last VF index, so
    // UndoVPort leaves the VF records alone.
    const ULONG vf = pf ? kMaxVfs : parameters->AttachedFunctionId;
    const BOOLEAN revision2 = parameters->Header.Revision >= NDIS_NIC_SWITCH_VPORT_PARAMETERS_REVISION_2;
    HwQualityOfService* hwQos = m_adapter->HwQos;
    // QosSqId is read only from a revision 2 record, because CheckRecord vouches for no more than
    // the size of the record's own revision.
    const BOOLEAN qos = hwQos != NULL && hwQos->IsEnabled() && revision2;

    // Every check before anything changes.
    const CHAR* refusal = NULL;
    // The first test that matches gives the reason, and later tests lean on earlier ones: the VF
    // number is held below both the switch's VF count and kMaxVfs before it indexes m_vfUse.
    if (!m_switchCreated) {
        refusal = "no NIC switch";
    } else if (parameters->SwitchId != NDIS_DEFAULT_SWITCH_ID) {
        refusal = "not the default switch";
    } else if (vPortId == NDIS_DEFAULT_VPORT_ID || vPortId >= component->GetMaxNumVPorts()) {
        // The default id belongs to the main VSI. With a maximum of 64 vPorts, the ids 1 to 63 are
        // left for creation.
        refusal = "vPort id out of range";
    } else if (table->FindVsiIndexByVPortId(vPortId) < VirtualStationInterfaceManagement::kMaxVsis) {
        // An index below kMaxVsis is a real slot; a value at or above it means that no VSI carries
        // this id.
        refusal = "vPort id in use";
    } else if (!IsNameValid(parameters->VPortName)) {
        refusal = "name too long";
    } else if (qos && hwQos->FindSq(parameters->QosSqId) == NULL) {
        refusal = "no such scheduler queue";
    } else if (pf) {
        // The processors matter for the physical function, as the receive-queue record built below
        // carries this affinity. For a VF, the VF number, its state and the queue pair count are
        // checked instead.
        const SystemProcessorInfo* processors = m_adapter->GetSystemProcessorInfo();
        if (processors == NULL || processors->CountAffinityProcessors(parameters->ProcessorAffinity) == 0) {
            refusal = "no processor in the affinity";
        }
    } else if (vf >= component->GetMaxNumVfs() || vf >= kMaxVfs) {
        refusal = "VF id out of range";
    } else if (m_vfUse[vf] != kVfAllocated) {
        // Only the allocated state passes, so a VF holds at most one vPort at a time.
        refusal = m_vfUse[vf] == kVfFree ? "VF not allocated" : "VF has a vPort";
    } else if (parameters->NumQueuePairs == 0 || parameters->NumQueuePairs > kMaxVfQueuePairs) {
        refusal = "queue pairs out of range for a VF";
    }
    if (refusal != NULL) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "vPort %u (function 0x%04X) not created: %s", vPortId,
                           static_cast<ULONG>(parameters->AttachedFunctionId), refusal);
        return STATUS_INVALID_PARAMETER;
    }

    const VsiType type = pf ? VsiType::VPort : VsiType::Vf;
    // Capped before the cast to 16 bits: 65537 would otherwise wrap to 1, and now becomes 65535.
    // GetVsiQueueCount then turns the request into the count to enable.
    const USHORT requested =
        static_cast<USHORT>(parameters->NumQueuePairs > 0xFFFF ? 0xFFFF : parameters->NumQueuePairs);
    const USHORT count = pairs->GetVsiQueueCount(requested, type, 1);
    // The result is a slot number, or negative on failure, so it stays signed until it has been
    // tested.
    const LONG enabled = table->EnableVsi(count, requested, type, 0);
    if (enabled < 0) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "vPort %u not created: no VSI with %u queue pairs", vPortId, static_cast<ULONG>(count));
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG slot = static_cast<ULONG>(enabled);
    if (!pf) {
        // The VF's record takes the slot before the switch does. If that fails, the VF is still
        // merely allocated and the VSI not attached, so releasing the slot is all there is to
        // undo.
        const NTSTATUS stored = SetVfVsiSlot(vf, slot);
        if (!NT_SUCCESS(stored)) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "vPort %u of VF %u not created: the VF record took no VSI: 0x%08X", vPortId, vf, stored);
            table->ReleaseVsi(slot);
            return stored;
        }
        // From here on a failure goes through UndoVPort, which also sets the VF back to allocated.
        m_vfUse[vf] = kVfAttached;
    }
    // The ids go onto the VSI before the attach, which is given nothing but the slot number. A
    // vPort of the physical function gets kVsiNoId in place of a VF number.
    table->SetVsiIds(slot, static_cast<USHORT>(vPortId), static_cast<USHORT>(pf ? kVsiNoId : vf));
    NTSTATUS status = table->AttachVsiToSwitch(slot);
    if (!NT_SUCCESS(status)) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "vPort %u not created: VSI %u not attached to the switch: 0x%08X", vPortId, slot, status);
        UndoVPort(slot, vf, FALSE);
        // The caller gets this status whatever the attach returned; the status of the attach
        // itself appears only in the trace.
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    VirtualStationInterfaceData* vsi = table->GetVsiByIndex(slot);
    vsi->SetNdisVPortId(vPortId);
    // For a VF this is its number, which DeleteVPort reads back to find the VF's mutex and record.
    vsi->SetVfId(parameters->AttachedFunctionId);
    vsi->ResetRssState();
    if (pf) {
        // A vPort of the physical function is described to its VSI as a VM queue, with the vPort
        // id as queue id. The record is zeroed first, so fields not set below read as 0.
        NDIS_RECEIVE_QUEUE_PARAMETERS queue;
        RtlZeroMemory(&queue, sizeof(queue));
        queue.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        queue.Header.Revision = NDIS_RECEIVE_QUEUE_PARAMETERS_REVISION_1;
        queue.Header.Size = NDIS_SIZEOF_RECEIVE_QUEUE_PARAMETERS_REVISION_1;
        queue.QueueType = NdisReceiveQueueTypeVMQueue;
        queue.QueueId = vPortId;
        queue.ProcessorAffinity = parameters->ProcessorAffinity;
        queue.LookaheadSize = parameters->LookaheadSize;
        queue.VmName.Length = parameters->VPortName.Length;
        // IsNameValid has bounded this byte count, so the copy fits the string, and the zeroed
        // record supplies the terminator.
        RtlCopyMemory(queue.VmName.String, parameters->VPortName.String, parameters->VPortName.Length);
        const ULONG flags = parameters->Flags;
        // The two flag sets are separate, so each flag is translated by name. A vPort flag that is
        // not listed here does not reach the queue.
        queue.Flags =
            ((flags & NDIS_NIC_SWITCH_VPORT_PARAMS_FLAGS_CHANGED) != 0 ? NDIS_RECEIVE_QUEUE_PARAMETERS_FLAGS_CHANGED
                                                                       : 0) |
            ((flags & NDIS_NIC_SWITCH_VPORT_PARAMS_PROCESSOR_AFFINITY_CHANGED) != 0
                 ? NDIS_RECEIVE_QUEUE_PARAMETERS_PROCESSOR_AFFINITY_CHANGED
                 : 0) |
            ((flags & NDIS_NIC_SWITCH_VPORT_PARAMS_LOOKAHEAD_SPLIT_ENABLED) != 0
                 ? NDIS_RECEIVE_QUEUE_PARAMETERS_LOOKAHEAD_SPLIT_REQUIRED
                 : 0) |
            ((flags & NDIS_NIC_SWITCH_VPORT_PARAMS_NAME_CHANGED) != 0 ? NDIS_RECEIVE_QUEUE_PARAMETERS_NAME_CHANGED : 0);
        vsi->SetReceiveQueueParameters(&queue);
        // Created is not yet running: SetVPortParameters starts the queues only for a vPort it
        // finds in this state.
        vsi->SetVPortState(kVPortCreated);
    } else if (m_adapter->Rss != NULL) {
        // A VF's vPort gets a default hash configuration under its own id instead of a
        // receive-queue record. A failure is logged and the vPort stays.
        const NTSTATUS hashed = m_adapter->Rss->SetDefaultHashConfig(DefinedValue<ULONG>(vPortId));
        if (!NT_SUCCESS(hashed)) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                               "vPort %u: default hash configuration not applied: 0x%08X", vPortId, hashed);
        }
    }
    // One RDMA call serves creating, changing and deleting a vPort, and the OID passed along tells
    // it which. It runs on an attached VSI, so a failure undoes with TRUE.
    if (revision2 && IsRdmaVPortActive()) {
        status =
            m_adapter->RdmaMgmt->ConfigureVportRdma(const_cast<NDIS_NIC_SWITCH_VPORT_PARAMETERS*>(parameters), oid);
        if (!NT_SUCCESS(status)) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "vPort %u not created: RDMA not set up: 0x%08X", vPortId, status);
            UndoVPort(slot, vf, TRUE);
            return status;
        }
    }
    if (qos) {
        // Looked up and tested again, so a scheduler queue that has gone since the checks above
        // fails the creation instead of being joined through a null pointer.
        SchedulerQueue* sq = hwQos->FindSq(parameters->QosSqId);
        status = sq != NULL ? vsi->JoinSchedulerQueue(sq, vPortId, parameters->QosSqId) : STATUS_INVALID_PARAMETER;
        if (!NT_SUCCESS(status)) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "vPort %u not created: scheduler queue %u not joined: 0x%08X", vPortId,
                               parameters->QosSqId, status);
            UndoVPort(slot, vf, TRUE);
            return status;
        }
    }
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                       "vPort %u created on VSI %u (function 0x%04X, %u queue pairs)", vPortId, slot,
                       static_cast<ULONG>(parameters->AttachedFunctionId), static_cast<ULONG>(count));
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS SingleRootIoVirtualization::SetVPortParameters(PNDIS_OID_REQUEST request,
                                                           const NDIS_NIC_SWITCH_VPORT_PARAMETERS* parameters,
                                                           ULONG oid)
{
    // Applies the flagged changes in a fixed order: activation, queue pairs, affinity, RDMA,
    // scheduler queue. The affinity, the vPort and the scheduler queue id are checked before the
    // first change. A step that fails ends the request, with the steps before it kept.
    const ULONG flags = parameters->Flags;
    const ULONG vPortId = parameters->VPortId;
    const BOOLEAN affinityChanged = (flags & NDIS_NIC_SWITCH_VPORT_PARAMS_PROCESSOR_AFFINITY_CHANGED) != 0;
    // An affinity that is not flagged as changed is not looked at, so a request about other fields
    // may leave it zero.
    if (affinityChanged) {
        const SystemProcessorInfo* processors = m_adapter->GetSystemProcessorInfo();
        if (processors == NULL || processors->CountAffinityProcessors(parameters->ProcessorAffinity) == 0) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                               "vPort %u: a processor affinity without a processor refused", vPortId);
            return STATUS_INVALID_PARAMETER;
        }
    }
    // The default vPort is found here too, so its parameters can be changed although DeleteVPort
    // refuses it.
    VirtualStationInterfaceData* vsi = FindVPortVsi(vPortId);
    if (vsi == NULL) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "vPort %u: parameters refused, no such vPort", vPortId);
        return STATUS_INVALID_PARAMETER;
    }
    const BOOLEAN revision2 = parameters->Header.Revision >= NDIS_NIC_SWITCH_VPORT_PARAMETERS_REVISION_2;
    HwQualityOfService* hwQos = m_adapter->HwQos;
    const BOOLEAN qosChange = hwQos != NULL && hwQos->IsEnabled() && revision2 &&
                              (flags & NDIS_NIC_SWITCH_VPORT_PARAMS_QOS_SQ_ID_CHANGED) != 0;
    // Resolved before activation, so an unknown scheduler queue id is refused while the vPort is
    // still unchanged.
    SchedulerQueue* sq = qosChange ? hwQos->FindSq(parameters->QosSqId) : NULL;
    if (qosChange && sq == NULL) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "vPort %u: scheduler queue %u does not exist", vPortId, parameters->QosSqId);
        return STATUS_INVALID_PARAMETER;
    }

    BOOLEAN activated = FALSE;
    NTSTATUS status = STATUS_SUCCESS;
    // Activation needs the state flag, a request for the activated state and a vPort still in the
    // created state. For a vPort in any other state the request is passed over without an error.
    if ((flags & NDIS_NIC_SWITCH_VPORT_PARAMS_STATE_CHANGED) != 0 &&
        parameters->VPortState == NdisNicSwitchVPortStateActivated && vsi->GetVPortState() == kVPortCreated) {
        status = vsi->ActivateQueues(request);
        activated = TRUE;
        if (!NT_SUCCESS(status)) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "vPort %u not activated: 0x%08X", vPortId, status);
            return status;
        }
    }
    // Goes through the same limit check as the default vPort at switch creation. A refused count
    // ends the request before affinity, RDMA and scheduler queue are touched.
    if (DriverNdisVersion() >= kNdisVersion660 && (flags & NDIS_NIC_SWITCH_VPORT_PARAMS_NUM_QUEUE_PAIRS_CHANGED) != 0) {
        status = SetVPortQueuePairs(vPortId, parameters->NumQueuePairs);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // Only queues that were already running are moved. The step is skipped when this same request
    // has activated the vPort, and for one that is not activated at all.
    if (affinityChanged && !activated && vsi->GetVPortState() == kVPortActivated && vsi->GetQueues() != NULL) {
        GROUP_AFFINITY affinity = parameters->ProcessorAffinity;
        status = vsi->GetQueues()->SetProcessorAffinity(&affinity, FALSE);
        if (!NT_SUCCESS(status)) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "vPort %u: queues not moved to the new processors: 0x%08X", vPortId, status);
            return status;
        }
    }
    // Runs for every revision 2 record that gets this far, whichever change flags are set.
    if (revision2 && IsRdmaVPortActive()) {
        status =
            m_adapter->RdmaMgmt->ConfigureVportRdma(const_cast<NDIS_NIC_SWITCH_VPORT_PARAMETERS*>(parameters), oid);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // Earlier failures have returned by now, so the result is success unless this last step
    // replaces it.
    if (qosChange) {
        status = vsi->JoinSchedulerQueue(sq, vPortId, parameters->QosSqId);
    }
    return status;
}

NDIS_STATUS SingleRootIoVirtualization::DeleteVPort(const NDIS_NIC_SWITCH_DELETE_VPORT_PARAMETERS* parameters,
                                                    ULONG oid)
{
    // Marks the vPort as deleting, releases RDMA, leaves the scheduler queue, detaches the VF and
    // frees the slot. RDMA release is the one step whose failure stops the deletion, and it comes
    // before the others, so restoring the state is enough to put the vPort back.
    const ULONG vPortId = parameters->VPortId;
    VirtualStationInterfaceManagement* table = m_adapter->VsiMgmt;
    // The default vPort is the main VSI: it goes only with the adapter.
    VirtualStationInterfaceData* vsi =
        vPortId != NDIS_DEFAULT_VPORT_ID && table != NULL ? table->FindVsiByVPortId(vPortId) : NULL;
    // The main VSI and VSIs of a type other than vPort or VF are refused even if the lookup finds
    // one, so this request cannot free their slots.
    if (vsi == NULL || vsi->IsMainVsi() || (vsi->GetType() != VsiType::VPort && vsi->GetType() != VsiType::Vf)) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "vPort %u not deleted: no such vPort", vPortId);
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG slot = vsi->GetIndex();
    const BOOLEAN vfVPort = vsi->GetType() == VsiType::Vf;
    const ULONG vf = vfVPort ? vsi->GetVfId() : kMaxVfs;
    // Declared outside the block that acquires it, so the VF's mutex stays held through the detach
    // and the freeing of the slot. It stays unused for a vPort of the physical function or a VF
    // without a mutex.
    GuardedMutexHolder vfLock;
    if (vfVPort) {
        GuardedMutex* mutex = table->GetVfMutex(vf);
        if (mutex != NULL) {
            vfLock.Acquire(mutex);
        }
    }
    // Kept for the RDMA failure below, so a vPort that was activated goes back to activated and
    // not to created.
    const ULONG previousState = vsi->GetVPortState();
    vsi->SetVPortState(kVPortDeleting);
    if (IsRdmaVPortActive()) {
        // The delete record and the RDMA call's vPort record are different types, so a zeroed
        // vPort record is built with only the id filled in.
        NDIS_NIC_SWITCH_VPORT_PARAMETERS only;
        RtlZeroMemory(&only, sizeof(only));
        only.VPortId = vPortId;
        const NTSTATUS status = m_adapter->RdmaMgmt->ConfigureVportRdma(&only, oid);
        if (!NT_SUCCESS(status)) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "vPort %u not deleted: RDMA not released: 0x%08X", vPortId, status);
            vsi->SetVPortState(previousState);
            return status;
        }
    }
    if (m_adapter->HwQos != NULL && m_adapter->HwQos->IsEnabled()) {
        // The scheduler queue is left while the VSI still holds its slot, which FreeVsi then gives
        // up.
        vsi->LeaveSchedulerQueue(vPortId);
    }
    // The VF keeps its allocation; its record no longer names the slot, so
    // nothing refreshes a slot that is freed or reused.
    DetachVfFromVPort(vf);
    table->FreeVsi(slot);
    vsi->SetVPortState(kVPortDeleted);
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                       "vPort %u deleted (VSI %u)", vPortId, slot);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS SingleRootIoVirtualization::SetVPortQueuePairs(ULONG vPortId, ULONG count)
{
    VirtualStationInterfaceData* vsi = FindVPortVsi(vPortId);
    // The limit differs between the default vPort and the others. With a limit of 16, counts 1 to
    // 16 pass while 0 and 17 are refused. Without a queue pair manager the limit is 0, so every
    // count is refused.
    const ULONG limit =
        m_adapter->QueuePairMgmt != NULL
            ? m_adapter->QueuePairMgmt->GetMaxQueuesPerVsi(vPortId == NDIS_DEFAULT_VPORT_ID ? TRUE : FALSE)
            : 0;
    if (vsi == NULL || count == 0 || count > limit) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "vPort %u: %u queue pairs refused (at most %u)%s", vPortId, count, limit,
                           vsi == NULL ? ", no such vPort" : "");
        return STATUS_INVALID_PARAMETER;
    }
    return vsi->ConfigureQueueCount(count);
}
