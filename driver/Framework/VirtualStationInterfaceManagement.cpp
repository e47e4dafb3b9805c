/*
 * Runs the table of VSI slots of one adapter: it finds a free slot, gives the slot's VSI object
 * queue pairs and traffic classes, adds it to the switch and later takes all of that back.
 * m_vsiState decides whether a slot is in use, and the loops that visit VSIs test it before they
 * touch the object. EnableVsi and ReleaseVsi deal with the slot and its queue pairs, while
 * AttachVsiToSwitch and DetachVsiFromSwitch deal with the hardware, so FreeVsiOfFramework detaches
 * before it releases. The vPort and VF ids are kept twice, in the table's arrays for lookups and
 * in the VSI object.
 */
#include "VirtualStationInterfaceManagement.h"

#include "AdapterContext.h"
#include "DataCenterBridging.h"
#include "DriverGlobals.h"
#include "FirmwareRecoveryMode.h"
#include "QueuePairMgmt.h"
#include "SingleRootIoVirtualization.h"
#include "SwitchComp.h"
#include "SwitchMgmt.h"
#include "Transmit.h"
#include "TransmitConfiguration.h"
#include "VfData.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceFilters.h"
#include "VirtualStationInterfaceQueues.h"
#include "VmqConfiguration.h"
#include "VsiInfoRecord.h"
#include "VsiTrafficClassMap.h"

namespace {

// The generic header of a diagnostic reply, before its data area.
struct DiagnosticReplyHeader {
    ULONG resultCode;
    // Input to DumpVsiTable, as is commandVersion. Of the six fields the method writes only
    // dataSize.
    ULONG commandCode;
    ULONG commandVersion;
    ULONG dataSize;
    ULONG queryResult;
    ULONG sequence;
};
// Six ULONGs of 4 bytes. DumpVsiTable takes the data area to start right behind the header, at
// byte 24, so a new or wider field would move the reply's data.
static_assert(sizeof(DiagnosticReplyHeader) == 24, "the generic header is 24 bytes");

// The distance between records is also the length copied for each, so neighbours touch without
// overlapping.
constexpr ULONG kVsiInfoRecordSpacing = sizeof(VsiInfoRecord);

}  // namespace

VirtualStationInterfaceManagement::VirtualStationInterfaceManagement(AdapterContext* adapter)
    : m_adapter(adapter),
      m_maxVsis(0),
      m_numVsiEnabled(0),
      m_numGuaranteedVsis(0),
      m_numFreeVsis(0),
      m_vsiCapacity(0),
      m_vsiVPortId{},
      m_vsiVfId{}
{
    for (ULONG i = 0; i < kMaxVsis; ++i) {
        m_vsiState[i] = VsiState::Free;
    }
}

// ---------------------------------------------------------------- set-up

NTSTATUS VirtualStationInterfaceManagement::InitializeTable()
{
    // The slot limits and states are set before AllocateVsis runs. Until then m_maxVsis is 0 from
    // the constructor, which makes the table loops do nothing and the index checks refuse every
    // slot.
    m_maxVsis = kMaxVsis;
    m_vsiCapacity = kMaxVsis;
    m_numVsiEnabled = 0;
    for (ULONG i = 0; i < kMaxVsis; ++i) {
        m_vsiState[i] = VsiState::Free;
    }
    return AllocateVsis();
}

void VirtualStationInterfaceManagement::UninitializeTable()
{
    // A limit of 0 means InitializeTable never ran, so there is neither a main VSI nor an object
    // to give back.
    if (m_maxVsis == 0) {
        return;
    }
    // The main VSI's queue pairs go back while its object still exists; ReleaseVsi uses the
    // object, so FreeVsis has to come second.
    ReleaseVsi(MAIN_VSI_ID);
    FreeVsis();
}

BOOLEAN VirtualStationInterfaceManagement::IsLimitedMode() const
{
    // Without an adapter or a recovery-mode object the answer is FALSE, so callers go on as in
    // normal operation.
    return m_adapter != NULL && m_adapter->FirmwareRecoveryMode != NULL &&
           m_adapter->FirmwareRecoveryMode->IsLimitedMode();
}

BOOLEAN VirtualStationInterfaceManagement::IsRecoveryMode() const
{
    return m_adapter != NULL && m_adapter->FirmwareRecoveryMode != NULL &&
           m_adapter->FirmwareRecoveryMode->IsRecoveryMode(FALSE);
}

SwitchComp* VirtualStationInterfaceManagement::GetDefaultSwitchComp()
{
    // The default component is number 0, the same number AttachVsiToSwitch hands to the VSI.
    // Callers must accept NULL, which they get when there is no switch management.
    return m_adapter != NULL && m_adapter->SwitchMgmt != NULL ? m_adapter->SwitchMgmt->GetSwitchComp(0) : NULL;
}

// ---------------------------------------------------------------- slots

QueuePairRecord* VirtualStationInterfaceManagement::AssignVsiQueuePairs(VirtualStationInterfaceData* vsi,
                                                                        USHORT maxQueuePairs)
{
    ::QueuePairMgmt* pairs = m_adapter->QueuePairMgmt;
    QueuePairRecord* list = NULL;
    bool assigned = false;
    if (pairs != NULL) {
        // The VSI's type picks the allocator, so EnableVsi sets the type before it calls this
        // method.
        assigned = vsi->GetType() == VsiType::Main ? pairs->AssignQueuesToMainVsi(vsi, maxQueuePairs, &list)
                                                   : pairs->AssignQueuesToVsi(vsi, maxQueuePairs, &list);
    }
    // A refusal, a NULL list and an absent queue-pair manager all end here, so a caller has only
    // NULL to test for.
    if (!assigned || list == NULL) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                           "VSI %u (type %u): %u queue pairs not assigned", static_cast<ULONG>(vsi->GetIndex()),
                           static_cast<ULONG>(vsi->GetType()), static_cast<ULONG>(maxQueuePairs));
        return NULL;
    }
    return list;
}

// Spreads a list of queue pairs over the traffic classes already stored in the VSI's map.
// EnableVsi fills the map just before; ReassignVsiQueues relies on what the map still holds. The
// steps build on each other: the queue numbers are recorded, then the map is brought up to date,
// then the queues are configured per class, and the priorities of empty classes are redirected
// last.
void VirtualStationInterfaceManagement::ApplyTrafficClasses(VirtualStationInterfaceData* vsi,
                                                            QueuePairRecord* list)
{
    VirtualStationInterfaceQueues* queues = vsi->m_queues;
    VsiTrafficClassMap* tcMap = vsi->m_tcMap;
    if (queues != NULL) {
        queues->RecordQueueNumbers(list);
    }
    if (tcMap != NULL) {
        tcMap->SetTcEnableWords();
        tcMap->OnTcMapChange();
    }
    if (queues != NULL) {
        queues->ConfigureTrafficClassQueues(list);
    }
    vsi->RedirectEmptyTcPriorities();
}

// Returns the slot index, or -1 on failure. The VSI is set up in memory only; adding it to the
// hardware is a separate step for the caller. The enabled count is raised as the last step, so the
// failure paths have no count to take back.
LONG VirtualStationInterfaceManagement::EnableVsi(USHORT maxQueuePairs, USHORT requestedQueuePairs, VsiType type,
                                                  UCHAR tcBitmap)
{
    // This limit covers VSIs of all types together; the search below can still fail while the
    // total is under it, when the slots of this type are used up.
    if (m_numVsiEnabled >= GetMaxVsiSupport()) {
        QEL_CHECK(m_numVsiEnabled < GetMaxVsiSupport());
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                           "No VSI enabled: %u of %u slots in use", m_numVsiEnabled, GetMaxVsiSupport());
        return -1;
    }
    ULONG first = 0;
    ULONG last = 0;
    GetVsiIndexRange(type, &first, &last);
    // The range's end is exclusive and is cut to the table, so the search cannot read a state past
    // the last slot.
    if (last > m_maxVsis) {
        last = m_maxVsis;
    }
    ULONG index = first;
    // With a range of [2, 5) and slots 2 and 3 in use, the search stops at 4. If 4 is taken too,
    // it ends at 5, which equals `last`, and the call fails without touching an object.
    while (index < last && m_vsiState[index] != VsiState::Free) {
        index++;
    }
    VirtualStationInterfaceData* vsi = index < last ? GetVsi(index) : NULL;
    if (vsi == NULL) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                           "No free VSI slot of type %u in [%u, %u)", static_cast<ULONG>(type), first, last);
        return -1;
    }

    m_vsiState[index] = VsiState::Allocated;
    vsi->Initialize(index);
    vsi->SetType(type);
    vsi->InitializeSecurityFlags();

    if (IsLimitedMode()) {
        // Limited mode overrides the caller's maximum, so the main VSI also runs on one queue pair
        // whatever CreateMainVsi worked out. The requested count below is not changed.
        maxQueuePairs = 1;
    }
    if (vsi->m_queues != NULL) {
        // The maximum is stored in the queues object because ReassignVsiQueues later reads it back
        // to ask for the same number of pairs.
        vsi->m_queues->SetMaxQueuePairs(maxQueuePairs);
        if (type != VsiType::Main) {
            vsi->m_queues->SetRequestedQueuePairs(requestedQueuePairs);
        }
    }
    QueuePairRecord* list = AssignVsiQueuePairs(vsi, maxQueuePairs);
    if (list == NULL) {
        // The slot is undone by hand: ReleaseVsi would also lower the enabled count, which has not
        // been raised for this VSI yet.
        m_vsiState[index] = VsiState::Free;
        vsi->Initialize(index);
        if (vsi->m_queues != NULL) {
            vsi->m_queues->Clear();
        }
        return -1;
    }
    // The traffic classes the map starts from; the main VSI takes them
    // all, any other VSI one.
    UCHAR bitmap = tcBitmap;
    // A bitmap of 0 means the caller has no preference, and the classes DCB has enabled are used.
    // Without a DCB object it stays 0.
    if (bitmap == 0 && m_adapter->Dcb != NULL) {
        bitmap = m_adapter->Dcb->GetEnabledTcBitmap();
    }
    if (vsi->m_tcMap != NULL) {
        if (type == VsiType::Main) {
            vsi->m_tcMap->SetTcBitmap(bitmap);
        } else {
            vsi->m_tcMap->SetSingleTc(bitmap);
        }
    }
    ApplyTrafficClasses(vsi, list);

    if (type != VsiType::Main) {
        vsi->SetAllowLoopback(TRUE);
    }
    if (type == VsiType::VPort) {
        SwitchComp* component = GetDefaultSwitchComp();
        if (component != NULL) {
            // Balanced by DecrementVPorts in FreeVsiOfFramework. ReleaseVsi does not touch this
            // count, so a vPort VSI released directly would leave it one too high.
            component->IncrementVPorts();
        }
    }
    m_numVsiEnabled++;
    return static_cast<LONG>(index);
}

// Gives back the slot, its queue pairs and its ids, but does not remove the VSI from the hardware;
// FreeVsiOfFramework does that first. Releasing a free slot does nothing, so a second call cannot
// lower the enabled count again.
void VirtualStationInterfaceManagement::ReleaseVsi(ULONG index)
{
    if (index >= m_maxVsis) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                           "VSI %u not released: beyond the %u slots", index, m_maxVsis);
        QEL_CHECK(index < m_maxVsis);
        return;
    }
    if (m_vsiState[index] == VsiState::Free) {
        return;
    }
    m_vsiState[index] = VsiState::Free;
    if (m_numVsiEnabled != 0) {
        m_numVsiEnabled--;
    }
    // The queue-pair manager works from the index, and both its calls come before the object is
    // cleared.
    if (m_adapter->QueuePairMgmt != NULL) {
        m_adapter->QueuePairMgmt->ReturnVsiQueuePairs(index);
        m_adapter->QueuePairMgmt->ReleaseVsiReservations(index);
    }
    VirtualStationInterfaceData* vsi = GetVsi(index);
    if (vsi != NULL) {
        vsi->Clear();
        vsi->SetVPortId(kVsiNoId);
        vsi->SetVfId(kVsiNoId);
    }
    // The table's own copies must be reset along with the object's. The next VSI in this slot
    // would otherwise be found under the old vPort or VF id until SetVsiIds is called for it.
    m_vsiVPortId[index] = kVsiNoId;
    m_vsiVfId[index] = kVsiNoId;
}

// Brings up the main VSI in a fixed order: slot and queue pairs, hardware, queue parameters, queue
// resources, then the free-VSI count. It needs at least one enabled traffic class, so DCB has to
// be set up beforehand.
NTSTATUS VirtualStationInterfaceManagement::CreateMainVsi()
{
    DataCenterBridging* dcb = m_adapter->Dcb;
    const UCHAR tcBitmap = dcb != NULL ? dcb->GetEnabledTcBitmap() : 0;
    const UCHAR tcs = dcb != NULL ? dcb->GetNumEnabledTcs() : 0;
    if (tcs == 0) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                           "Main VSI not created: no traffic class enabled");
        return STATUS_UNSUCCESSFUL;
    }
    // Without a queue-pair manager the count is 0. EnableVsi then fails for the same reason and
    // returns -1, so the case is reported below.
    const USHORT queuePairs =
        m_adapter->QueuePairMgmt != NULL ? m_adapter->QueuePairMgmt->GetVsiQueueCount(0, VsiType::Main, tcs) : 0;
    const LONG mainVsi = EnableVsi(queuePairs, 0, VsiType::Main, tcBitmap);
    if (mainVsi == -1) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                           "Main VSI not created: no slot with %u queue pairs", static_cast<ULONG>(queuePairs));
        return STATUS_UNSUCCESSFUL;
    }
    // Other methods reach the main VSI through the fixed MAIN_VSI_ID, so the search must have
    // given it that slot.
    QEL_CHECK(mainVsi == MAIN_VSI_ID);
    VirtualStationInterfaceData* vsi = GetVsi(static_cast<ULONG>(mainVsi));
    if (vsi == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (vsi->m_queues != NULL) {
        vsi->m_queues->ResetAllQueuePairs();
    }
    // With the framework's VSI setup in use, the hardware add is left out here and the rest of the
    // set-up goes on.
    if (!UseFrameworkVsiSetup()) {
        const NTSTATUS added = vsi->AddToHardware();
        if (!NT_SUCCESS(added)) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                               "Main VSI not added to the hardware: 0x%08X", added);
            return added;
        }
    }
    if (m_adapter->SwitchMgmt != NULL) {
        m_numGuaranteedVsis = m_adapter->SwitchMgmt->GetNumGuaranteedVsis();
    }
    if (m_adapter->VmqConfiguration != NULL && m_adapter->VmqConfiguration->IsVmqEnabled()) {
        vsi->ResetQueueParametersToDefault();
    }
    vsi->ConfigureQueueHeaderSplit();
    // A VSI without a queues object cannot carry traffic, so its absence counts as failure and the
    // free-VSI count is not updated.
    NTSTATUS status = vsi->m_queues != NULL ? vsi->m_queues->AllocateAllQueueResources() : STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status)) {
        status = vsi->UpdateFreeVsiCount();
    }
    if (!NT_SUCCESS(status)) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                           "Main VSI's queue resources not set up: 0x%08X", status);
        return status;
    }
    // RDMA is switched on only from NDIS 6.30, the first version with NDK, and only after the
    // queue resources are in place.
    if (DriverNdisVersion() >= NDIS_RUNTIME_VERSION_630 && m_adapter->IsNdkEnabled()) {
        vsi->SetRdmaEnabled(TRUE);
    }
    return status;
}

// Asks for a new list of queue pairs for a VSI already in use and lays its traffic classes over
// them again. The type and the class map stay as EnableVsi left them. If no pairs are assigned,
// the slot keeps its state, unlike in EnableVsi, which frees it.
NTSTATUS VirtualStationInterfaceManagement::ReassignVsiQueues(ULONG index)
{
    VirtualStationInterfaceData* vsi = index < kMaxVsis && IsVsiInUse(index) ? GetVsi(index) : NULL;
    if (vsi == NULL) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                           "VSI %u: queue pairs not reassigned, no VSI in use there", index);
        return STATUS_UNSUCCESSFUL;
    }
    // Without a queues object the request is for 0 pairs, and the allocator decides whether that
    // fails.
    const USHORT count = vsi->m_queues != NULL ? vsi->m_queues->GetMaxQueuePairs() : 0;
    QueuePairRecord* list = AssignVsiQueuePairs(vsi, count);
    if (list == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    ApplyTrafficClasses(vsi, list);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- the switch

NTSTATUS VirtualStationInterfaceManagement::AttachVsiToSwitch(ULONG index)
{
    VirtualStationInterfaceData* vsi = index < m_maxVsis ? GetVsi(index) : NULL;
    if (vsi == NULL) {
        QEL_CHECK(vsi != NULL);
        return STATUS_INVALID_PARAMETER;
    }
    SwitchComp* component = GetDefaultSwitchComp();
    // The VSI is tied to switch 0 before the add, which needs to know where the VSI belongs.
    vsi->AttachToSwitch(0);
    const NTSTATUS status = vsi->AddToHardware();
    if (!NT_SUCCESS(status)) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                           "VSI %u not added to the switch: 0x%08X", index, status);
    } else if (component != NULL) {
        // Marked only after a successful add, so the component does not list a VSI the hardware
        // refused.
        component->MarkVsiAttached(index);
    }
    // A VF's driver learns of its VSI through the VF reset, whatever the add
    // answered: after a failed add it finds none and reports the failure
    // instead of waiting for a VSI that never comes.
    if (DriverNdisVersion() >= NDIS_RUNTIME_VERSION_630 && vsi->GetType() == VsiType::Vf &&
        m_adapter->SrIov != NULL) {
        VfData* vf = m_adapter->SrIov->GetVfData(vsi->GetVfId());
        if (vf != NULL) {
            vf->TriggerReset();
        }
    }
    return status;
}

NTSTATUS VirtualStationInterfaceManagement::DetachVsiFromSwitch(ULONG index)
{
    VirtualStationInterfaceData* vsi = index < m_maxVsis ? GetVsi(index) : NULL;
    if (vsi == NULL) {
        QEL_CHECK(vsi != NULL);
        return STATUS_INVALID_PARAMETER;
    }
    SwitchComp* component = GetDefaultSwitchComp();
    if (component != NULL) {
        // The component drops the VSI first and regardless of what follows, so its record is right
        // even when the hardware step is skipped or fails.
        component->MarkVsiDetached(index);
    }
    // In recovery mode the hardware is not asked to remove the VSI, and the detach counts as done.
    if (IsRecoveryMode()) {
        return STATUS_SUCCESS;
    }
    return vsi->RemoveFromHardware();
}

NTSTATUS VirtualStationInterfaceManagement::FreeVsiOfFramework(ULONG index)
{
    if (index >= GetMaxVsiSupport()) {
        QEL_CHECK(index < GetMaxVsiSupport());
        return STATUS_INVALID_PARAMETER;
    }
    VirtualStationInterfaceData* vsi = GetVsi(index);
    // The type is read before ReleaseVsi clears the object. Only a vPort VSI has its queues
    // stopped and released here, and stopping comes first so that no running queue loses its
    // resources.
    if (vsi != NULL && vsi->GetType() == VsiType::VPort) {
        if (vsi->m_queues != NULL) {
            vsi->m_queues->StopQueues(FALSE);
            vsi->m_queues->ReleaseQueues();
        }
        SwitchComp* component = GetDefaultSwitchComp();
        if (component != NULL) {
            component->DecrementVPorts();
        }
    }
    // The detach status is not passed on: the slot is released either way, and the caller gets
    // success for any valid index.
    DetachVsiFromSwitch(index);
    ReleaseVsi(index);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- lookups

ULONG VirtualStationInterfaceManagement::GetVsiIndexByVfId(ULONG vfId)
{
    // Returns kMaxVsis when nothing matches, so callers compare the result with that limit before
    // using it as an index.
    for (ULONG i = 0; i < m_maxVsis; ++i) {
        if (m_vsiState[i] == VsiState::Free || m_vsiVfId[i] != vfId) {
            continue;
        }
        VirtualStationInterfaceData* vsi = GetVsi(i);
        // A matching id is not enough. The constructor leaves the recorded ids at 0, so a slot in
        // use whose id was never set would pass for VF 0; the type test rejects it unless it is a
        // VF's VSI.
        if (vsi != NULL && vsi->GetType() == VsiType::Vf) {
            return i;
        }
    }
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL,
                       "No VSI of VF %u", vfId);
    return kMaxVsis;
}

VirtualStationInterfaceData* VirtualStationInterfaceManagement::GetVsiByVfId(ULONG vfId)
{
    const ULONG index = GetVsiIndexByVfId(vfId);
    return index < kMaxVsis ? GetVsi(index) : NULL;
}

ULONG VirtualStationInterfaceManagement::FindVsiIndexByVPortId(ULONG vPortId)
{
    // Silent on a miss, because the callers differ in what they make of it:
    // GetVsiIndexFromVmVPortId falls back to the main VSI, FindVsiByVPortId returns NULL.
    for (ULONG i = 0; i < m_maxVsis; ++i) {
        if (m_vsiState[i] != VsiState::Free && m_vsiVPortId[i] == vPortId) {
            return i;
        }
    }
    return kMaxVsis;
}

ULONG VirtualStationInterfaceManagement::GetVsiIndexFromVmVPortId(ULONG vPortId)
{
    const ULONG index = FindVsiIndexByVPortId(vPortId);
    if (index < kMaxVsis) {
        return index;
    }
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL,
                       "No VSI of vPort %u: the main VSI answers", vPortId);
    // A caller cannot tell this fallback from a real match; one that must know whether the vPort
    // has a VSI should use FindVsiByVPortId.
    return MAIN_VSI_ID;
}

VirtualStationInterfaceData* VirtualStationInterfaceManagement::FindVsiByVPortId(ULONG vPortId)
{
    const ULONG index = FindVsiIndexByVPortId(vPortId);
    if (index >= kMaxVsis) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL,
                           "No VSI of vPort %u", vPortId);
        return NULL;
    }
    return GetVsi(index);
}

VirtualStationInterfaceData* VirtualStationInterfaceManagement::FindVsiByFilterId(ULONG filterId)
{
    for (ULONG i = 0; i < m_maxVsis; ++i) {
        if (m_vsiState[i] == VsiState::Free) {
            continue;
        }
        VirtualStationInterfaceData* vsi = GetVsi(i);
        // Each lookup takes and releases that VSI's own filter mutex, so the search holds no lock
        // over the table as a whole. With the same id in two VSIs the lower slot wins.
        if (vsi != NULL && vsi->m_filters != NULL && vsi->m_filters->FindFilterEntry(filterId) != NULL) {
            return vsi;
        }
    }
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL,
                       "No VSI holds filter %u", filterId);
    return NULL;
}

void VirtualStationInterfaceManagement::GetVsiRange(ULONG index, PULONG first, PULONG last)
{
    // Both ends are inclusive, unlike the range from GetVsiIndexRange. With 8 slots, kAllVsis
    // gives 0 to 7, while index 3 gives 3 to 3. An empty table gives 0 to 0, which avoids wrapping
    // below zero.
    if (index == kAllVsis) {
        *first = 0;
        *last = m_maxVsis != 0 ? m_maxVsis - 1 : 0;
    } else {
        *first = index;
        *last = index;
    }
}

void VirtualStationInterfaceManagement::SetVsiIds(ULONG index, USHORT vPortId, USHORT vfId)
{
    // The id arrays have kMaxVsis places whether or not the table is set up, so they are checked
    // against that limit; the object is looked up only below m_maxVsis.
    if (!QEL_CHECK(index < kMaxVsis)) {
        return;
    }
    m_vsiVPortId[index] = vPortId;
    m_vsiVfId[index] = vfId;
    VirtualStationInterfaceData* vsi = index < m_maxVsis ? GetVsi(index) : NULL;
    if (vsi != NULL) {
        vsi->SetVPortId(vPortId);
        vsi->SetVfId(vfId);
    }
}

// ---------------------------------------------------------------- every slot in use

void VirtualStationInterfaceManagement::ReapplyAllFilters()
{
    // ApplyFilters programs only entries not marked as applied. After a device reset
    // MarkAllFiltersNotApplied therefore has to run first, or the lost rules would be skipped.
    for (ULONG i = 0; i < m_maxVsis; ++i) {
        VirtualStationInterfaceData* vsi = m_vsiState[i] != VsiState::Free ? GetVsi(i) : NULL;
        if (vsi != NULL && vsi->m_filters != NULL) {
            vsi->m_filters->ApplyFilters();
        }
    }
}

void VirtualStationInterfaceManagement::MarkAllFiltersNotApplied()
{
    for (ULONG i = 0; i < m_maxVsis; ++i) {
        VirtualStationInterfaceData* vsi = m_vsiState[i] != VsiState::Free ? GetVsi(i) : NULL;
        if (vsi != NULL && vsi->m_filters != NULL) {
            vsi->m_filters->ClearAppliedMarks();
        }
    }
}

void VirtualStationInterfaceManagement::StopAllQueues()
{
    for (ULONG i = 0; i < m_maxVsis; ++i) {
        // A slot that is merely allocated has not had its queues brought up and is left out.
        // StartAllQueues uses the same test, so a stop followed by a start covers the same VSIs as
        // long as their states stay within these two.
        if (m_vsiState[i] != VsiState::QueuesStopped && m_vsiState[i] != VsiState::QueuesStarted) {
            continue;
        }
        VirtualStationInterfaceData* vsi = GetVsi(i);
        if (vsi != NULL && vsi->m_queues != NULL) {
            vsi->m_queues->StopQueues(FALSE);
        }
    }
}

void VirtualStationInterfaceManagement::StartAllQueues()
{
    for (ULONG i = 0; i < m_maxVsis; ++i) {
        if (m_vsiState[i] != VsiState::QueuesStopped && m_vsiState[i] != VsiState::QueuesStarted) {
            continue;
        }
        VirtualStationInterfaceData* vsi = GetVsi(i);
        if (vsi != NULL && vsi->m_queues != NULL) {
            vsi->m_queues->StartQueues();
        }
    }
}

void VirtualStationInterfaceManagement::FlushPendingSendsOfVsis(BOOLEAN complete)
{
    // Checked once for the whole loop; without a transmit object there are no pending sends to
    // flush.
    if (m_adapter == NULL || m_adapter->Transmit == NULL) {
        return;
    }
    for (ULONG i = 0; i < m_maxVsis; ++i) {
        VirtualStationInterfaceData* vsi = m_vsiState[i] != VsiState::Free ? GetVsi(i) : NULL;
        if (vsi != NULL) {
            m_adapter->Transmit->FlushVsiPendingQueues(vsi, complete);
        }
    }
}

// Sets up the switch first, then the flow-control drop rule, then updates each VSI in use. If the
// switch set-up fails, nothing after it runs. A missing switch manager counts as success, so the
// VSIs are still updated.
NTSTATUS VirtualStationInterfaceManagement::ConfigureSwitch()
{
    NTSTATUS status = m_adapter->SwitchMgmt != NULL ? m_adapter->SwitchMgmt->InitializeSwitchConfig()
                                                    : STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                           "Switch configuration failed: 0x%08X", status);
        return status;
    }
    const BOOLEAN allowFlowControlFrames =
        m_adapter->TransmitConfiguration != NULL && m_adapter->TransmitConfiguration->IsRegKeyAllowFlowControlFrames();
    VirtualStationInterfaceData* mainVsi = m_maxVsis != 0 ? GetVsi(MAIN_VSI_ID) : NULL;
    if (!allowFlowControlFrames) {
        if (mainVsi != NULL && mainVsi->m_filters != NULL) {
            // The argument means "remove", so FALSE adds the rule. A failure is only traced as a
            // warning, and the VSIs are still updated.
            const NTSTATUS rule = mainVsi->m_filters->SetFlowControlDropRule(FALSE);
            if (!NT_SUCCESS(rule)) {
                KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_INIT,
                                   "Flow-control drop rule not added: 0x%08X", rule);
            }
        } else {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_INIT,
                               "Flow-control drop rule not added: no main VSI object");
        }
    }
    for (ULONG i = 0; i < m_maxVsis; ++i) {
        VirtualStationInterfaceData* vsi = m_vsiState[i] != VsiState::Free ? GetVsi(i) : NULL;
        if (vsi != NULL) {
            status = vsi->UpdateInHardware();
        }
    }
    return status;
}

// ---------------------------------------------------------------- the diagnostic

NDIS_STATUS VirtualStationInterfaceManagement::DumpVsiTable(PVOID request, ULONG bufferSize)
{
    if (request == NULL) {
        return NDIS_STATUS_INVALID_DATA;
    }
    DiagnosticReplyHeader* header = static_cast<DiagnosticReplyHeader*>(request);
    // Another command is not an error: the method answers success and leaves the buffer untouched.
    // The version is checked only once the command is known to be this one.
    if (header->commandCode != kVsiInfoCommand) {
        return NDIS_STATUS_SUCCESS;
    }
    if (header->commandVersion != kVsiInfoVersion) {
        return NDIS_STATUS_BAD_VERSION;
    }
    if (bufferSize < kVsiInfoBytesPerRecord) {
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    // Rounded down, so a partial record at the end is not counted. The loop stops at this number
    // even if more slots are in use, which keeps kVsiInfoBytesPerRecord times the count within
    // bufferSize.
    const ULONG capacity = bufferSize / kVsiInfoBytesPerRecord;
    QEL_CHECK(capacity > 0);
    UCHAR* data = reinterpret_cast<UCHAR*>(header + 1);
    // The reply reaches user mode: nothing of the buffer's earlier content
    // may stay in the area the data size reports.
    RtlZeroMemory(data, bufferSize);
    ULONG count = 0;
    for (ULONG i = 0; i < m_maxVsis && count < capacity; ++i) {
        if (m_vsiState[i] == VsiState::Free) {
            continue;
        }
        VirtualStationInterfaceData* vsi = GetVsi(i);
        if (vsi == NULL) {
            continue;
        }
        VsiInfoRecord record;
        vsi->GetVsiInfo(&record);
        // The data area starts with a ULONG for the count, and the records follow. The third
        // record (count 2) thus goes to 4 + 2 * sizeof(VsiInfoRecord). The bytewise copy from a
        // local record puts no alignment demand on that address.
        RtlCopyMemory(data + sizeof(ULONG) + count * kVsiInfoRecordSpacing, &record, sizeof(record));
        count++;
    }
    // Written after the loop, since free slots and slots without an object are skipped and the
    // number is not known earlier.
    RtlCopyMemory(data, &count, sizeof(count));
    header->dataSize = kVsiInfoBytesPerRecord * count;
    QEL_CHECK(header->dataSize <= bufferSize);
    return NDIS_STATUS_SUCCESS;
}
