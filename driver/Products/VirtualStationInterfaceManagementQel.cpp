#include "VirtualStationInterfaceManagementQel.h"

#include <new>

#include "AdapterContext.h"
#include "DataCenterBridging.h"
#include "HardwareLayer/qel_flow.h"
#include "HardwareLayer/qel_sched.h"
#include "HardwareLayer/qel_switch_rules.h"
#include "OsalMemory.h"
#include "OsalTime.h"
#include "QueuePairMgmt.h"
#include "RdmaMgmt.h"
#include "RunDownGate.h"
#include "SwitchComp.h"
#include "SwitchMgmt.h"
#include "Trace.h"
#include "VirtualStationInterfaceDataQel.h"
#include "VirtualStationInterfaceFiltersQel.h"
#include "VirtualStationInterfaceQueuesQel.h"
#include "VirtualStationInterfaceTrafficClassQel.h"
#include "VmqConfiguration.h"
#include "VsiTrafficClassMap.h"
#include "qel_osdep.h"

namespace {

template <class T>
T* CreateObject(AdapterContext* adapter)
{
    void* memory = OsalAllocatePool(sizeof(T), QEL_POOL_TAG, NormalPoolPriority, NonPagedPoolNx);
    return memory != NULL ? new (memory) T(adapter) : NULL;
}

template <class T>
void DestroyObject(T* object)
{
    if (object != NULL) {
        object->~T();
        OsalFreePool(object);
    }
}

}  // namespace

VirtualStationInterfaceManagementQel::VirtualStationInterfaceManagementQel(AdapterContext* adapter)
    : VirtualStationInterfaceManagement(adapter),
      m_vsi{},
      m_vsiPool(NULL),
      m_mddWorkItem(NULL),
      m_vflrWorkItem(NULL),
      m_maliciousVfBitmap{},
      m_maliciousVfBitmapSize(0)
{
}

VirtualStationInterfaceManagementQel::~VirtualStationInterfaceManagementQel()
{
    // An adapter whose release never reached the table's own step.
    if (m_vsiPool != NULL) {
        FreeVsis();
    }
    FreeWorkItems();
}

void VirtualStationInterfaceManagementQel::ClearMaliciousVfBitmap()
{
    RtlZeroMemory(m_maliciousVfBitmap, sizeof(m_maliciousVfBitmap));
}

NTSTATUS VirtualStationInterfaceManagementQel::Initialize()
{
    m_mddWorkItem = NdisAllocateIoWorkItem(m_adapter->m_miniportAdapterHandle);
    if (m_mddWorkItem != NULL) {
        m_vflrWorkItem = NdisAllocateIoWorkItem(m_adapter->m_miniportAdapterHandle);
    }
    if (m_mddWorkItem == NULL || m_vflrWorkItem == NULL) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                           "VSI management: the malicious-driver and VF-reset work items not allocated");
        FreeWorkItems();
        m_tableStatus = STATUS_INSUFFICIENT_RESOURCES;
        return m_tableStatus;
    }
    m_maliciousVfBitmapSize = kMaliciousVfBitmapBits;
    ClearMaliciousVfBitmap();
    return VirtualStationInterfaceManagement::Initialize();
}

void VirtualStationInterfaceManagementQel::FreeWorkItems()
{
    if (m_mddWorkItem != NULL) {
        NdisFreeIoWorkItem(m_mddWorkItem);
        m_mddWorkItem = NULL;
    }
    if (m_vflrWorkItem != NULL) {
        NdisFreeIoWorkItem(m_vflrWorkItem);
        m_vflrWorkItem = NULL;
    }
}

void VirtualStationInterfaceManagementQel::Uninitialize()
{
    FreeWorkItems();
    VirtualStationInterfaceManagement::Uninitialize();
}

BOOLEAN VirtualStationInterfaceManagementQel::BuildSlot(ULONG index)
{
    VirtualStationInterfaceFiltersQel* filters = CreateObject<VirtualStationInterfaceFiltersQel>(m_adapter);
    VirtualStationInterfaceQueuesQel* queues = CreateObject<VirtualStationInterfaceQueuesQel>(m_adapter);
    VirtualStationInterfaceTrafficClassQel* tcMap = CreateObject<VirtualStationInterfaceTrafficClassQel>(m_adapter);
    if (filters == NULL || queues == NULL || tcMap == NULL) {
        DestroyObject(filters);
        DestroyObject(queues);
        DestroyObject(tcMap);
        return FALSE;
    }
    VirtualStationInterfaceDataQel* vsi =
        new (&m_vsiPool[index]) VirtualStationInterfaceDataQel(m_adapter, filters, queues, tcMap);
    m_vsi[index] = vsi;
    vsi->Initialize(index);
    vsi->SetType(VsiType::Invalid);
    filters->SetOwner(vsi);
    queues->SetOwner(vsi);
    tcMap->SetOwner(vsi);
    return TRUE;
}

void VirtualStationInterfaceManagementQel::DestroySlot(ULONG index)
{
    VirtualStationInterfaceDataQel* vsi = m_vsi[index];
    if (vsi == NULL) {
        return;
    }
    DestroyObject(vsi->m_filters);
    DestroyObject(vsi->m_queues);
    DestroyObject(vsi->m_tcMap);
    vsi->~VirtualStationInterfaceDataQel();
    m_vsi[index] = NULL;
}

NTSTATUS VirtualStationInterfaceManagementQel::AllocateVsis()
{
    m_vsiPool = static_cast<VirtualStationInterfaceDataQel*>(OsalAllocatePool(
        sizeof(VirtualStationInterfaceDataQel) * m_maxVsis, QEL_POOL_TAG, NormalPoolPriority, NonPagedPoolNx));
    if (m_vsiPool == NULL) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                           "VSI management: the pool of %u VSI objects not allocated", m_maxVsis);
        return STATUS_UNSUCCESSFUL;
    }
    for (ULONG i = 0; i < m_maxVsis && i < kMaxVsis; ++i) {
        if (!BuildSlot(i)) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                               "VSI management: the objects of slot %u not allocated", i);
            FreeVsis();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return STATUS_SUCCESS;
}

void VirtualStationInterfaceManagementQel::FreeVsis()
{
    for (ULONG i = 0; i < kMaxVsis; ++i) {
        DestroySlot(i);
    }
    if (m_vsiPool != NULL) {
        OsalFreePool(m_vsiPool);
        m_vsiPool = NULL;
    }
}

VirtualStationInterfaceData* VirtualStationInterfaceManagementQel::GetVsi(ULONG index)
{
    return index < kMaxVsis ? m_vsi[index] : NULL;
}

void VirtualStationInterfaceManagementQel::GetVsiIndexRange(VsiType type, PULONG first, PULONG last)
{
    *first = 0;
    *last = m_maxVsis;
}

NTSTATUS VirtualStationInterfaceManagementQel::SetDefaultVsiSwitching(ULONG index)
{
    if (m_adapter->VmqConfiguration == NULL || !m_adapter->VmqConfiguration->IsVmqEnabled()) {
        return STATUS_SUCCESS;
    }
    const int ret = qel_set_dflt_vsi(m_adapter->m_hw.port_info, static_cast<uint16_t>(index), 1, QEL_FLTR_RX);
    if (ret != 0) {
        VirtualStationInterfaceData* vsi = GetVsi(index);
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                           "VSI %u (hardware number %u) not made the default receive VSI: %d", index,
                           vsi != NULL ? static_cast<ULONG>(vsi->GetHwNumber()) : 0xFFFFu, ret);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS VirtualStationInterfaceManagementQel::FreeVsi(ULONG index)
{
    if (index >= GetMaxVsiSupport()) {
        QEL_CHECK(index < GetMaxVsiSupport());
        return STATUS_INVALID_PARAMETER;
    }
    VirtualStationInterfaceData* vsi = GetVsi(index);
    if (vsi == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const int rss = qel_rem_vsi_rss_cfg(&m_adapter->m_hw, static_cast<uint16_t>(index));
    if (rss != 0) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_INIT,
                           "VSI %u: RSS configurations not removed: %d", index, rss);
    }
    qel_rem_vsi_rss_list(&m_adapter->m_hw, static_cast<uint16_t>(index));

    const VsiType type = vsi->GetType();
    VirtualStationInterfaceDataQel* product = static_cast<VirtualStationInterfaceDataQel*>(vsi);
    if (type != VsiType::VPort) {
        if (vsi->m_queues != NULL) {
            vsi->m_queues->StopQueues(FALSE);
        }
    } else {
        const NTSTATUS reset = product->ResetVsi();
        if (!NT_SUCCESS(reset)) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_INIT,
                               "VSI %u: reset failed: 0x%08X", index, reset);
        }
        if (vsi->m_queues != NULL) {
            vsi->m_queues->ReleaseQueues();
        }
        SwitchComp* component = m_adapter->SwitchMgmt != NULL ? m_adapter->SwitchMgmt->GetSwitchComp(0) : NULL;
        if (component != NULL) {
            component->DecrementVPorts();
        }
    }
    if (type == VsiType::Vf && vsi->m_filters != NULL) {
        vsi->m_filters->RemoveAllFilters(TRUE);
    }
    if (index == MAIN_VSI_ID && vsi->m_filters != NULL) {
        // The LLDP rules go before the flow-control rule.
        vsi->m_filters->ConfigureLldpRules(TRUE);
        const NTSTATUS rule = vsi->m_filters->SetFlowControlDropRule(TRUE);
        if (!NT_SUCCESS(rule)) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_INIT,
                               "Main VSI: flow-control drop rule not removed: 0x%08X", rule);
        }
    }
    const NTSTATUS status = DetachVsiFromSwitch(index);
    if (type == VsiType::VPort) {
        product->ClearVsiResetTrigger();
    }
    ReleaseVsi(index);
    return status;
}

// ---------------------------------------------------------------- traffic-class reconfiguration

VirtualStationInterfaceData* VirtualStationInterfaceManagementQel::NextTcReconfigCandidate(PULONG index, ULONG last,
                                                                                           BOOLEAN onlyPending)
{
    for (; *index <= last && *index < m_maxVsis; ++*index) {
        VirtualStationInterfaceData* vsi = GetVsi(*index);
        if (vsi != NULL && vsi->m_queues != NULL && vsi->IsTcReconfigCandidate(onlyPending ? FALSE : TRUE)) {
            return vsi;
        }
    }
    return NULL;
}

void VirtualStationInterfaceManagementQel::ResumeRdmaAfterTcChange()
{
    if (!m_adapter->IsNdkEnabled() || !m_adapter->IsRdmaBound()) {
        return;
    }
    const ULONG resumed = m_adapter->RdmaMgmt->ResumeAfterDcb();
    if (resumed != 0) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "Traffic-class change: RDMA not resumed: 0x%08X", resumed);
    }
}

NTSTATUS VirtualStationInterfaceManagementQel::StopVsisForTcChange(ULONG indexOrAll, BOOLEAN onlyPending)
{
    DataCenterBridging* dcb = m_adapter->Dcb;
    if (onlyPending) {
        if (m_adapter->IsNdkEnabled() && m_adapter->RdmaMgmt != NULL && m_adapter->RdmaMgmt->IsRdmaActive()) {
            const ULONG suspended = m_adapter->RdmaMgmt->SuspendForDcb(0);
            if (suspended != 0) {
                KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                                   "Traffic-class change: RDMA not suspended: 0x%08X", suspended);
            }
        }
        // The send gate closes; what is already past it gets out of the way.
        dcb->SetReconfigurationInProgress(TRUE);
        OsalDelayMs(kTcChangeSettleMs, TRUE);
    }
    ULONG first = 0;
    ULONG last = 0;
    GetVsiRange(indexOrAll, &first, &last);
    for (ULONG i = first; VirtualStationInterfaceData* vsi = NextTcReconfigCandidate(&i, last, onlyPending); ++i) {
        if (!onlyPending) {
            // Transmit selection falls back to the main VSI meanwhile.
            vsi->m_queues->SetSuspended(TRUE);
            OsalDelayMs(kTcChangeSettleMs, TRUE);
        }
        vsi->m_queues->StopQueues(FALSE);
    }
    if (onlyPending) {
        FlushPendingSends(FALSE);
    }
    for (ULONG i = first; VirtualStationInterfaceData* vsi = NextTcReconfigCandidate(&i, last, onlyPending); ++i) {
        vsi->m_queues->RecordTrafficClassRanks();
        vsi->m_queues->ReleaseQueues();
        if (m_adapter->QueuePairMgmt != NULL) {
            m_adapter->QueuePairMgmt->ReturnVsiQueuePairs(i);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS VirtualStationInterfaceManagementQel::RestartVsisAfterTcChange(ULONG indexOrAll, BOOLEAN onlyPending)
{
    DataCenterBridging* dcb = m_adapter->Dcb;
    NTSTATUS status = STATUS_SUCCESS;
    if (onlyPending) {
        // Every traffic class stays open in the firmware while the queues of
        // the whole table settle.
        const NTSTATUS opened = dcb->SetFirmwareTcBitmap(kAllTrafficClasses, TRUE);
        if (!NT_SUCCESS(opened)) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                               "Traffic-class change: firmware TC bitmap not set: 0x%08X", opened);
        }
        for (ULONG i = 0; VirtualStationInterfaceData* vsi = NextTcReconfigCandidate(&i, kMaxVsis, onlyPending); ++i) {
            status = vsi->WaitForQueuesStopped();
            if (!NT_SUCCESS(status)) {
                KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                                   "Traffic-class change: the queues of VSI %u did not stop: 0x%08X", i, status);
                break;
            }
        }
        const NTSTATUS closed = dcb->SetFirmwareTcBitmap(kAllTrafficClasses, FALSE);
        if (!NT_SUCCESS(closed)) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                               "Traffic-class change: firmware TC bitmap not cleared: 0x%08X", closed);
        }
    }
    if (NT_SUCCESS(status)) {
        ULONG first = 0;
        ULONG last = 0;
        GetVsiRange(indexOrAll, &first, &last);
        for (ULONG i = first; VirtualStationInterfaceData* vsi = NextTcReconfigCandidate(&i, last, onlyPending); ++i) {
            status = vsi->m_queues->AssignQueueVectors(FALSE, FALSE);
            if (!NT_SUCCESS(status)) {
                KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                                   "Traffic-class change: the receive queues of VSI %u not mapped: 0x%08X", i, status);
            }
            vsi->m_queues->StartQueues();
            if (onlyPending) {
                if (vsi->m_tcMap != NULL) {
                    vsi->m_tcMap->AdvanceReconfigState();
                }
            } else {
                vsi->m_queues->SetSuspended(FALSE);
            }
        }
    }
    if (onlyPending) {
        dcb->SetReconfigurationInProgress(FALSE);
        ResumeRdmaAfterTcChange();
    }
    return status;
}

NTSTATUS VirtualStationInterfaceManagementQel::ReconfigureTrafficClasses(ULONG indexOrAll, BOOLEAN onlyPending)
{
    DataCenterBridging* dcb = m_adapter->Dcb;
    if (dcb == NULL || !dcb->AcquireChangeLock()) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "Traffic classes of VSI 0x%X not reconfigured: the DCB change lock not taken", indexOrAll);
        return STATUS_UNSUCCESSFUL;
    }
    (void)StopVsisForTcChange(indexOrAll, onlyPending);

    NTSTATUS status = STATUS_SUCCESS;
    ULONG first = 0;
    ULONG last = 0;
    GetVsiRange(indexOrAll, &first, &last);
    for (ULONG i = first; VirtualStationInterfaceData* vsi = NextTcReconfigCandidate(&i, last, onlyPending); ++i) {
        status = ReassignVsiQueues(i);
        if (NT_SUCCESS(status)) {
            vsi->m_queues->ApplyQueueParameters(vsi->GetQueueParameters().NumSuggestedReceiveBuffers);
            status = vsi->m_queues->AllocateQueueResources();
        }
        if (NT_SUCCESS(status)) {
            status = vsi->UpdateInHardware();
        }
        if (!NT_SUCCESS(status)) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "Traffic-class change: VSI %u not set up on its new queue pairs: 0x%08X; it and the "
                               "VSIs after it stay stopped",
                               i, status);
            break;
        }
    }

    if (NT_SUCCESS(status)) {
        status = RestartVsisAfterTcChange(indexOrAll, onlyPending);
    } else if (onlyPending) {
        // Nothing is restarted, but the send gate opens again for the VSIs
        // that still run, unless the main VSI, to which transmit falls back,
        // was left without pairs; RDMA comes back either way.
        VirtualStationInterfaceData* mainVsi = m_maxVsis != 0 ? GetVsi(MAIN_VSI_ID) : NULL;
        const BOOLEAN mainHasPairs =
            mainVsi != NULL && mainVsi->m_queues != NULL && mainVsi->m_queues->GetNumQueuePairs() != 0;
        if (mainHasPairs) {
            dcb->SetReconfigurationInProgress(FALSE);
        } else {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "Traffic-class change: the main VSI has no queue pairs; sends stay refused");
        }
        ResumeRdmaAfterTcChange();
    }
    dcb->ReleaseChangeLock();
    return status;
}

UCHAR VirtualStationInterfaceManagementQel::GetPortTcBitmap()
{
    qel_port_info* pi = m_adapter->m_hw.port_info;
    if (pi == NULL || !qel_lock_acquire(&pi->sched_lock)) {
        return 0;
    }
    UCHAR bitmap = 0;
    const qel_sched_node* root = pi->sched_root;
    if (root != NULL && root->children != NULL) {
        for (ULONG i = 0; i < root->child_count; ++i) {
            const qel_sched_node* child = root->children[i];
            if (child != NULL && child->tc < 8) {
                bitmap = static_cast<UCHAR>(bitmap | (1u << child->tc));
            }
        }
    }
    qel_lock_release(&pi->sched_lock);
    return bitmap;
}
