#include "VirtualStationInterfaceData.h"

#include "AdapterContext.h"
#include "DriverGlobals.h"
#include "HeaderDataSplitConfiguration.h"
#include "HwQualityOfService.h"
#include "Interrupt/SystemProcessorInfo.h"
#include "OsalMemory.h"
#include "OsalTime.h"
#include "Products/ProductHwQualityOfServiceQel.h"
#include "ReceiveData.h"
#include "ReceiveSideScaling.h"
#include "Request.h"
#include "SchedulerQueue.h"
#include "SystemServices/Synchronization/KernelLockHolder.h"
#include "SystemServices/Synchronization/OsalUtilities.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "VlanConfiguration.h"
#include "VmqConfiguration.h"
#include "VsiTrafficClassMap.h"

namespace {

// The lookahead size of a VM queue is kept in multiples of this.
constexpr ULONG kLookaheadGranule = 64;

// The processor number bits a default processor keeps.
constexpr UCHAR kProcessorNumberMask = 0x3F;

// An entry of the pending RSS list: the link and a copy of the NDIS entry.
struct PendingRssEntry {
    LIST_ENTRY link;
    NDIS_RSS_SET_INDIRECTION_ENTRY entry;
};
static_assert(sizeof(PendingRssEntry) == 40, "PendingRssEntry");

}  // namespace

VirtualStationInterfaceData::VirtualStationInterfaceData(AdapterContext* adapter, VirtualStationInterfaceFilters* filters,
                                                         VirtualStationInterfaceQueues* queues,
                                                         VsiTrafficClassMap* tcMap)
    : m_filters(filters),
      m_queues(queues),
      m_tcMap(tcMap),
      m_queueParameters{},
      m_queueId(0),
      m_queueParametersSet(FALSE),
      m_vPortId(0),
      m_vfId(0),
      m_monitorMode(FALSE),
      m_vPortState(0),
      m_ndisVPortId(0),
      m_portVlanId(0),
      m_vmmqEnabled(FALSE),
      m_defaultProcessor(),
      m_rssDefaultProcessor(),
      m_rssProcessor(),
      m_numIndirectionEntries(0),
      m_numRssQueues(0),
      m_processorTableCount(0),
      m_processorTable(NULL),
      m_hashTypes(0),
      m_rdmaQsetNode{},
      m_numRdmaQsets(0),
      m_adapter(adapter),
      m_switchIndex(0),
      m_index(0),
      m_hwNumber(0),
      m_type(VsiType::Main),
      m_allowLoopback(FALSE),
      m_txVlanPruning(FALSE),
      m_vlanPruning(FALSE),
      m_macAntiSpoof(FALSE),
      m_rdmaEnabled(FALSE),
      m_switchSectionValid(FALSE),
      m_queueMapValid(FALSE),
      m_queueOptionsValid(FALSE),
      m_tcQsHandle{},
      m_multicastCount(0),
      m_multicastList{},
      m_schedulerQueue(NULL)
{
    for (ULONG tc = 0; tc < kNumTrafficClasses; ++tc) {
        m_rdmaQsetNode[tc] = kNoRdmaQsetNode;
    }
    KeInitializeSpinLock(&m_pendingRssLock);
    InitializeListHead(&m_pendingRssList);
}

void VirtualStationInterfaceData::ReleaseSlotState()
{
    DrainPendingRssList();
    FreeProcessorTable();
    ReleaseRssParameters();
}

USHORT VirtualStationInterfaceData::GetInvalidHardwareNumber() const
{
    if (m_adapter == NULL || m_adapter->VsiMgmt == NULL) {
        return 0xFFFF;
    }
    return static_cast<USHORT>(m_adapter->VsiMgmt->GetMaxVsiSupport() + 1);
}

VsiState VirtualStationInterfaceData::GetVsiState() const
{
    if (m_adapter == NULL || m_adapter->VsiMgmt == NULL) {
        return VsiState::Free;
    }
    return m_adapter->VsiMgmt->GetVsiState(m_index);
}

ULONG VirtualStationInterfaceData::GetQosSqId() const
{
    return m_schedulerQueue != NULL ? m_schedulerQueue->GetSqId() : 0;
}

void VirtualStationInterfaceData::Initialize(ULONG index)
{
    m_index = static_cast<USHORT>(index);
    m_type = VsiType::Invalid;
    m_hwNumber = GetInvalidHardwareNumber();
    FreeProcessorTable();
    DrainPendingRssList();
    InitializeListHead(&m_pendingRssList);
    m_pendingRssListValid = TRUE;
    m_deferredAffinity = CpuNumber();
    m_vmmqEnabled = FALSE;
    m_hashTypes = 0;
    m_rssEnabled = FALSE;
    m_schedulerQueue = NULL;
}

void VirtualStationInterfaceData::InitializeSecurityFlags()
{
    switch (m_type) {
    case VsiType::Vf:
        m_vlanPruning = TRUE;
        m_txVlanPruning = TRUE;
        m_macAntiSpoof = TRUE;
        break;
    case VsiType::VPort:
        m_vlanPruning = TRUE;
        m_txVlanPruning = FALSE;
        m_macAntiSpoof = FALSE;
        break;
    default:
        InitVlanPruning();
        m_txVlanPruning = FALSE;
        m_macAntiSpoof = FALSE;
        break;
    }
}

void VirtualStationInterfaceData::InitVlanPruning()
{
    const BOOLEAN vmq =
        m_adapter != NULL && m_adapter->VmqConfiguration != NULL && m_adapter->VmqConfiguration->IsVmqEnabled();
    const BOOLEAN untaggedOnly = m_adapter != NULL && m_adapter->Vlan != NULL && m_adapter->Vlan->IsUntaggedOnly();
    m_vlanPruning = vmq || untaggedOnly ? FALSE : TRUE;
}

NTSTATUS VirtualStationInterfaceData::SetMulticastList(const UCHAR* macs, ULONG count)
{
    if (count > kMaxMulticastAddresses || (count != 0 && macs == NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlZeroMemory(m_multicastList, sizeof(m_multicastList));
    if (count != 0) {
        RtlCopyMemory(m_multicastList, macs, count * kMacAddressBytes);
    }
    m_multicastCount = static_cast<USHORT>(count);
    return STATUS_SUCCESS;
}

void VirtualStationInterfaceData::RedirectEmptyTcPriorities()
{
    if (m_tcMap == NULL || m_queues == NULL) {
        return;
    }
    const UCHAR first = m_tcMap->GetFirstTc();
    for (ULONG p = 0; p < VsiTrafficClassMap::kNumUserPriorities; ++p) {
        const UCHAR tc = m_tcMap->GetTcForPriority(p);
        if (m_queues->GetTcQueueCount(tc) == 0 && tc != first) {
            m_tcMap->SetUpTc(p, first);
        }
    }
}

void VirtualStationInterfaceData::ResetQueueParametersToDefault()
{
    m_queueParameters.QueueType = NdisReceiveQueueTypeUnspecified;
    m_queueParameters.QueueId = 0;
    m_queueId = 0;
}

void VirtualStationInterfaceData::ClearIdentity()
{
    m_queueParametersSet = FALSE;
    RtlZeroMemory(&m_queueParameters, sizeof(m_queueParameters));
    m_queueId = 0;
    m_vPortId = 0;
    m_vfId = 0;
    m_hwNumber = 0;
    m_type = VsiType::Main;
    m_multicastCount = 0;
    m_vPortState = 0;
    m_ndisVPortId = 0;
    m_portVlanId = 0;
    m_allowLoopback = FALSE;
    m_rdmaEnabled = FALSE;
    m_hashTypes = 0;
    m_rssEnabled = FALSE;
    if (m_tcMap != NULL) {
        m_tcMap->Clear();
    }
    if (m_queues != NULL) {
        m_queues->Clear();
    }
    ReleaseSlotState();
}

void VirtualStationInterfaceData::FillVsiInfo(VsiInfoRecord* record) const
{
    RtlZeroMemory(record, sizeof(*record));
    record->flags = m_allowLoopback ? kVsiInfoLoopbackAllowed : 0;
    record->vsiType = static_cast<USHORT>(m_type);
    record->slotState = static_cast<USHORT>(GetVsiState());
    record->vsiIndex = m_index;
    record->hwNumber = m_hwNumber;
    record->queuePairCount = m_queues != NULL ? m_queues->GetNumQueuePairs() : 0;
    record->trafficClassCount = m_tcMap != NULL ? m_tcMap->GetTcCount() : 0;
}

// ---------------------------------------------------------------- processors

void VirtualStationInterfaceData::FreeProcessorTable()
{
    CpuNumber* table;
    {
        KernelLockHolder holder(&m_pendingRssLock);
        table = m_processorTable;
        m_processorTable = NULL;
        m_processorTableCount = 0;
    }
    OsalFreePool(table);
}

CpuNumber VirtualStationInterfaceData::GetQueueProcessor(ULONG index)
{
    ULONG count;
    {
        KernelLockHolder holder(&m_pendingRssLock);
        if (index < m_processorTableCount && m_processorTable != NULL) {
            return m_processorTable[index];
        }
        count = m_processorTableCount;
    }
    QEL_TRACE(TRACE_LEVEL_VERBOSE, "VSI %u: queue %u beyond the processor table (%u entries)",
              static_cast<ULONG>(m_index), index, count);
    return CpuNumber();
}

void VirtualStationInterfaceData::SetQueueProcessor(ULONG index, const CpuNumber& processor)
{
    BOOLEAN stored = FALSE;
    if (EnsureProcessorTable(index)) {
        // The table may have been freed since: then nothing is stored.
        KernelLockHolder holder(&m_pendingRssLock);
        if (index < m_processorTableCount && m_processorTable != NULL) {
            m_processorTable[index] = processor;
            stored = TRUE;
        }
    }
    if (!stored) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VSI %u: processor of queue %u not stored (the table cannot cover it)",
                  static_cast<ULONG>(m_index), index);
    }
}

BOOLEAN VirtualStationInterfaceData::EnsureProcessorTable(ULONG index)
{
    if (index >= kMaxProcessorTableEntries) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VSI %u: no processor table covers queue %u (at most %u entries)",
                  static_cast<ULONG>(m_index), index, kMaxProcessorTableEntries);
        return FALSE;
    }
    {
        KernelLockHolder holder(&m_pendingRssLock);
        if (index < m_processorTableCount) {
            return TRUE;
        }
        if (m_processorTableCount > kMaxProcessorTableGrowth) {
            return FALSE;
        }
    }
    ULONG size = index + 1;
    RoundToPowerOfTwo(&size, TRUE);
    // The new table is allocated outside the lock and takes the old one's
    // place under it.
    CpuNumber* table =
        static_cast<CpuNumber*>(OsalAllocatePool(size * sizeof(CpuNumber), kProcessorTableTag, NormalPoolPriority,
                                                 NonPagedPoolNx));
    if (table == NULL) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VSI %u: processor table of %u entries not allocated",
                  static_cast<ULONG>(m_index), size);
        return FALSE;
    }
    CpuNumber* old;
    {
        KernelLockHolder holder(&m_pendingRssLock);
        if (index < m_processorTableCount) {
            // Another caller grew it meanwhile.
            old = table;
        } else {
            for (ULONG i = 0; i < size; ++i) {
                // An old table repeats its pattern over the new entries.
                table[i] = m_processorTable != NULL ? m_processorTable[i % m_processorTableCount] : CpuNumber();
            }
            old = m_processorTable;
            m_processorTable = table;
            m_processorTableCount = size;
        }
    }
    OsalFreePool(old);
    return TRUE;
}

GROUP_AFFINITY VirtualStationInterfaceData::MakeGroupAffinity(const CpuNumber& processor)
{
    GROUP_AFFINITY affinity = {};
    if (processor.Defined()) {
        affinity.Mask = static_cast<KAFFINITY>(1) << processor.Number();
        affinity.Group = processor.Group();
    }
    return affinity;
}

NDIS_STATUS VirtualStationInterfaceData::ApplyProcessorAffinity(PNDIS_OID_REQUEST request, const CpuNumber& processor,
                                                                BOOLEAN vmmqEnabled)
{
    const ULONG oid = request != NULL ? Request::GetOid(request) : 0;
    const KIRQL irql = OsalGetCurrentIrql();
    if (processor.Defined()) {
        m_defaultProcessor = processor;
    }
    BOOLEAN rss = TRUE;
    if (!m_defaultProcessor.Defined()) {
        VirtualStationInterfaceManagement* table = m_adapter != NULL ? m_adapter->VsiMgmt : NULL;
        VirtualStationInterfaceData* mainVsi = table != NULL ? table->GetVsiByIndex(MAIN_VSI_ID) : NULL;
        CpuNumber base = mainVsi != NULL ? mainVsi->GetRssDefaultProcessor() : CpuNumber();
        if (!base.Defined()) {
            const SystemProcessorInfo* info = m_adapter != NULL ? m_adapter->GetSystemProcessorInfo() : NULL;
            base = info != NULL ? info->GetRssBaseProcessor() : CpuNumber();
        }
        if (!base.Defined()) {
            QEL_TRACE(TRACE_LEVEL_WARNING, "VSI %u: the system named no RSS base processor; processor 0 of group 0",
                      static_cast<ULONG>(m_index));
            base = CpuNumber(static_cast<USHORT>(0), static_cast<UCHAR>(0));
        }
        m_defaultProcessor = CpuNumber(base.Group(), static_cast<UCHAR>(base.Number() & kProcessorNumberMask));
        if (oid == OID_NIC_SWITCH_CREATE_SWITCH) {
            if (!(table != NULL && this == table->GetVsiFromVmVPortId(NDIS_DEFAULT_VPORT_ID) &&
                  m_vmmqEnabled == FALSE && irql == PASSIVE_LEVEL)) {
                TraceAssertionFailure(
                    "this == m_adapterContext->VsiMgmt->GetVsiFromVmVPortId(NDIS_DEFAULT_VPORT_ID) && "
                    "m_vmmqEnabled == FALSE && OsalGetCurrentIrql() == PASSIVE_LEVEL",
                    __FILE__, __LINE__);
            }
            m_queueParameters.QueueType = NdisReceiveQueueTypeVMQueue;
            m_queueParameters.QueueId = 0;
            rss = FALSE;
        }
    }
    if (vmmqEnabled) {
        if (oid == OID_GEN_RECEIVE_SCALE_PARAMETERS_V2) {
            return NDIS_STATUS_INVALID_DATA;
        }
        if (oid == OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES) {
            return NDIS_STATUS_SUCCESS;
        }
    }
    BOOLEAN serve;
    if (oid == OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES && DriverNdisVersion() >= NDIS_RUNTIME_VERSION_682) {
        serve = irql == DISPATCH_LEVEL ? TRUE : FALSE;
        if (irql == PASSIVE_LEVEL && TakeDeferredAffinity(processor)) {
            // NDIS repeats at PASSIVE_LEVEL the entry not accepted at
            // DISPATCH_LEVEL: the hand-off left to it is made here.
            serve = TRUE;
        }
    } else {
        serve = (oid == OID_GEN_RECEIVE_SCALE_PARAMETERS || oid == OID_GEN_RECEIVE_SCALE_PARAMETERS_V2 ||
                 oid == OID_NIC_SWITCH_CREATE_SWITCH) &&
                        irql == PASSIVE_LEVEL
                    ? TRUE
                    : FALSE;
    }
    if (!serve) {
        QEL_TRACE(TRACE_LEVEL_INFORMATION,
                  "VSI %u: processor affinity not handed to the queues for OID 0x%08X at IRQL %u",
                  static_cast<ULONG>(m_index), oid, static_cast<ULONG>(irql));
        return NDIS_STATUS_SUCCESS;
    }
    if (m_queues == NULL) {
        QEL_CHECK(m_queues != NULL);
        return NDIS_STATUS_SUCCESS;
    }
    const GROUP_AFFINITY affinity = MakeGroupAffinity(m_defaultProcessor);
    const NTSTATUS status = m_queues->SetProcessorAffinity(&affinity, rss);
    // A queue move that needs PASSIVE_LEVEL is not accepted above it: NDIS
    // repeats the request there, and the repeat makes the hand-off.
    const BOOLEAN deferred = status == STATUS_RETRY && irql > PASSIVE_LEVEL ? TRUE : FALSE;
    {
        KernelLockHolder holder(&m_pendingRssLock);
        m_deferredAffinity = deferred ? m_defaultProcessor : CpuNumber();
    }
    if (deferred) {
        QEL_TRACE(TRACE_LEVEL_INFORMATION,
                  "VSI %u: the queues' move to processor %u of group %u waits for PASSIVE_LEVEL (OID 0x%08X)",
                  static_cast<ULONG>(m_index), static_cast<ULONG>(m_defaultProcessor.Number()),
                  static_cast<ULONG>(m_defaultProcessor.Group()), oid);
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    if (!NT_SUCCESS(status)) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VSI %u: queues refused the affinity of processor %u of group %u: 0x%08X",
                  static_cast<ULONG>(m_index), static_cast<ULONG>(m_defaultProcessor.Number()),
                  static_cast<ULONG>(m_defaultProcessor.Group()), status);
    }
    return NDIS_STATUS_SUCCESS;
}

BOOLEAN VirtualStationInterfaceData::TakeDeferredAffinity(const CpuNumber& processor)
{
    KernelLockHolder holder(&m_pendingRssLock);
    if (!processor.Defined() || !(m_deferredAffinity == processor)) {
        return FALSE;
    }
    m_deferredAffinity = CpuNumber();
    return TRUE;
}

// ---------------------------------------------------------------- the pending RSS list

BOOLEAN VirtualStationInterfaceData::QueuePendingRssEntry(const NDIS_RSS_SET_INDIRECTION_ENTRY& entry)
{
    PendingRssEntry* record = static_cast<PendingRssEntry*>(
        OsalAllocatePool(sizeof(PendingRssEntry), kPendingRssEntryTag, NormalPoolPriority, NonPagedPoolNx));
    if (record == NULL) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VSI %u: indirection entry %u not kept (no memory)", static_cast<ULONG>(m_index),
                  static_cast<ULONG>(entry.IndirectionTableIndex));
        return FALSE;
    }
    record->entry = entry;
    BOOLEAN queued = FALSE;
    {
        KernelLockHolder holder(&m_pendingRssLock);
        if (m_pendingRssListValid) {
            InsertTailList(&m_pendingRssList, &record->link);
            queued = TRUE;
        }
    }
    if (!queued) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VSI %u: indirection entry %u not kept (the VSI is released)",
                  static_cast<ULONG>(m_index), static_cast<ULONG>(entry.IndirectionTableIndex));
        OsalFreePool(record);
    }
    return queued;
}

BOOLEAN VirtualStationInterfaceData::TakePendingRssEntry(NDIS_RSS_SET_INDIRECTION_ENTRY* entry)
{
    if (!QEL_CHECK(entry != NULL)) {
        return FALSE;
    }
    PLIST_ENTRY link = ExInterlockedRemoveHeadList(&m_pendingRssList, &m_pendingRssLock);
    if (link == NULL) {
        return FALSE;
    }
    PendingRssEntry* record = CONTAINING_RECORD(link, PendingRssEntry, link);
    *entry = record->entry;
    OsalFreePool(record);
    return TRUE;
}

void VirtualStationInterfaceData::DrainPendingRssList()
{
    if (!m_pendingRssListValid) {
        return;
    }
    {
        KernelLockHolder holder(&m_pendingRssLock);
        m_pendingRssListValid = FALSE;
    }
    // Nothing is queued once the list is not valid: the entries left are
    // taken off one by one.
    NDIS_RSS_SET_INDIRECTION_ENTRY entry;
    ULONG freed = 0;
    while (TakePendingRssEntry(&entry)) {
        ++freed;
    }
    if (freed != 0) {
        QEL_TRACE(TRACE_LEVEL_INFORMATION, "VSI %u: %u pending indirection entries freed", static_cast<ULONG>(m_index),
                  freed);
    }
}

void VirtualStationInterfaceData::ReleaseRssParameters()
{
    ReceiveSideScaling* rss = m_adapter != NULL ? m_adapter->Rss : NULL;
    if (rss != NULL) {
        rss->FreeRssParams(&m_rssParameters);
    } else {
        QEL_CHECK(m_rssParameters.CpuToQueueTable == NULL && m_rssParameters.HashToCpuTable == NULL);
    }
}

// ---------------------------------------------------------------- traffic-class reconfiguration

BOOLEAN VirtualStationInterfaceData::IsTcReconfigCandidate(BOOLEAN all) const
{
    if (GetVsiState() == VsiState::Free) {
        return FALSE;
    }
    if (all) {
        return TRUE;
    }
    if (m_tcMap == NULL) {
        return FALSE;
    }
    const ULONG state = m_tcMap->GetReconfigState();
    return state != VsiTrafficClassMap::kReconfigIdle && state != VsiTrafficClassMap::kReconfigApplying ? TRUE : FALSE;
}

// ---------------------------------------------------------------- VM queues and vPorts

void VirtualStationInterfaceData::SetReceiveQueueParameters(const NDIS_RECEIVE_QUEUE_PARAMETERS* params)
{
    if (params == NULL) {
        QEL_CHECK(params != NULL);
        return;
    }
    if (!m_queueParametersSet) {
        m_queueParametersSet = TRUE;
        m_queueId = params->QueueId;
        RtlZeroMemory(&m_queueParameters, sizeof(m_queueParameters));
        m_queueParameters.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        m_queueParameters.Header.Revision = NDIS_RECEIVE_QUEUE_PARAMETERS_REVISION_1;
        m_queueParameters.Header.Size = NDIS_SIZEOF_RECEIVE_QUEUE_PARAMETERS_REVISION_1;
        m_queueParameters.Flags = params->Flags;
        m_queueParameters.QueueType = params->QueueType;
        m_queueParameters.QueueId = params->QueueId;
        if (params->VmName.Length != 0) {
            // The caller's length may exceed the record's name field: the
            // copy stops at the field, whole characters, terminator kept.
            const ULONG room = NDIS_IF_MAX_STRING_SIZE * sizeof(WCHAR);
            ULONG length = params->VmName.Length;
            if (length > room) {
                QEL_TRACE(TRACE_LEVEL_WARNING, "VSI %u: VM name of %u bytes cut to %u",
                          static_cast<ULONG>(m_index), length, room);
                QEL_CHECK(length <= room);
                length = room;
            }
            length &= ~static_cast<ULONG>(sizeof(WCHAR) - 1);
            RtlCopyMemory(m_queueParameters.VmName.String, params->VmName.String, length);
            m_queueParameters.VmName.Length = static_cast<USHORT>(length);
        }
        m_queueParameters.LookaheadSize =
            (params->LookaheadSize + kLookaheadGranule - 1) / kLookaheadGranule * kLookaheadGranule;
        m_queueParameters.NumSuggestedReceiveBuffers = params->NumSuggestedReceiveBuffers;
        m_queueParameters.ProcessorAffinity = params->ProcessorAffinity;
    }
    if (m_queues != NULL) {
        m_queues->ApplyQueueParameters(m_queueParameters.NumSuggestedReceiveBuffers);
    }
    ConfigureQueueHeaderSplit();
}

void VirtualStationInterfaceData::ConfigureQueueHeaderSplit()
{
    if (m_queues == NULL || m_adapter == NULL) {
        return;
    }
    BOOLEAN split;
    if (m_adapter->VmqConfiguration == NULL || !m_adapter->VmqConfiguration->IsVmqEnabled()) {
        split = m_adapter->HeaderSplitConfiguration != NULL &&
                        m_adapter->HeaderSplitConfiguration->GetHeaderDataSplit() != 0
                    ? TRUE
                    : FALSE;
    } else {
        split = m_queueParameters.LookaheadSize != 0 &&
                        (m_queueParameters.Flags & NDIS_RECEIVE_QUEUE_PARAMETERS_LOOKAHEAD_SPLIT_REQUIRED) != 0
                    ? TRUE
                    : FALSE;
    }
    ULONG visited = 0;
    for (ReceiveData* rx = m_queues->GetFirstRxQueue(); rx != NULL && visited < m_queues->GetNumQueuePairs();
         rx = m_queues->GetNextRxQueue(rx), ++visited) {
        rx->m_headerBuffers.SetEnabled(split);
        rx->m_headerBuffers.SetActive(split);
    }
}

NTSTATUS VirtualStationInterfaceData::ActivateQueues(PVOID request)
{
    if (m_queues == NULL) {
        QEL_CHECK(m_queues != NULL);
        return STATUS_UNSUCCESSFUL;
    }
    const NTSTATUS status = m_queues->AllocateQueueResources();
    if (!NT_SUCCESS(status)) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VSI %u: ring resources of the queues not allocated: 0x%08X",
                  static_cast<ULONG>(m_index), status);
        return status;
    }
    // A VM queue's (or PF vPort's) queues interrupt on the processors of its
    // queue parameters; a VSI without them keeps the vectors it has.
    if (m_queueParametersSet && m_queueParameters.QueueType == NdisReceiveQueueTypeVMQueue) {
        const NTSTATUS steered = m_queues->SetProcessorAffinity(&m_queueParameters.ProcessorAffinity, FALSE);
        if (!NT_SUCCESS(steered)) {
            QEL_TRACE(TRACE_LEVEL_WARNING, "VSI %u: queues not steered to affinity 0x%llx of group %u: 0x%08X",
                      static_cast<ULONG>(m_index),
                      static_cast<unsigned long long>(m_queueParameters.ProcessorAffinity.Mask),
                      static_cast<ULONG>(m_queueParameters.ProcessorAffinity.Group), steered);
        }
    }
    m_queues->StartQueues();
    MarkVfActive();
    return STATUS_SUCCESS;
}

void VirtualStationInterfaceData::LeaveSchedulerQueue(ULONG memberId)
{
    if (m_schedulerQueue != NULL) {
        m_schedulerQueue->RemoveVsi(memberId);
        m_schedulerQueue = NULL;
    }
}

NTSTATUS VirtualStationInterfaceData::JoinSchedulerQueue(SchedulerQueue* sq, ULONG memberId, ULONG sqId)
{
    if (sq == NULL) {
        QEL_CHECK(sq != NULL);
        return STATUS_INVALID_PARAMETER;
    }
    if (sqId != 0) {
        const ULONG named = sq->GetActiveMemberLimit();
        const ULONG limit = named != 0 ? named : kDefaultSqMemberLimit;
        if (sq->GetVsiCount() >= limit) {
            QEL_TRACE(TRACE_LEVEL_WARNING, "VSI %u: scheduler queue %u is full (%u members)",
                      static_cast<ULONG>(m_index), sqId, limit);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    ProductHwQualityOfServiceQel* hook = m_adapter != NULL ? m_adapter->ProductHwQos : NULL;
    if (hook == NULL) {
        QEL_CHECK(hook != NULL);
        return STATUS_UNSUCCESSFUL;
    }
    if (!sq->GetProgrammed()) {
        const UCHAR tc = m_adapter->HwQos != NULL ? m_adapter->HwQos->SelectSqTrafficClass(sq) : 0;
        const NTSTATUS created = hook->CreateSq(sq, 0, tc);
        if (!NT_SUCCESS(created)) {
            QEL_TRACE(TRACE_LEVEL_ERROR, "VSI %u: scheduler queue %u not created: 0x%08X",
                      static_cast<ULONG>(m_index), sqId, created);
            return created;
        }
    }
    const NTSTATUS updated = hook->UpdateSq(sq, this);
    if (!NT_SUCCESS(updated)) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VSI %u: scheduler queue %u not programmed for the VSI: 0x%08X",
                  static_cast<ULONG>(m_index), sqId, updated);
        return updated;
    }
    if (m_schedulerQueue != NULL) {
        m_schedulerQueue->RemoveVsi(memberId);
        m_schedulerQueue = NULL;
    }
    const NTSTATUS added = sq->AddVsi(this, memberId);
    if (!NT_SUCCESS(added)) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VSI %u: not recorded as a member of scheduler queue %u: 0x%08X",
                  static_cast<ULONG>(m_index), sqId, added);
        return added;
    }
    m_schedulerQueue = sq;
    return STATUS_SUCCESS;
}

void VirtualStationInterfaceData::IndicateReceiveQueueState(ULONG queueId, NDIS_RECEIVE_QUEUE_OPERATIONAL_STATE state)
{
    if (m_adapter == NULL) {
        QEL_CHECK(m_adapter != NULL);
        return;
    }
    NDIS_RECEIVE_QUEUE_STATE queueState = {};
    queueState.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    queueState.Header.Revision = NDIS_RECEIVE_QUEUE_STATE_REVISION_1;
    queueState.Header.Size = NDIS_SIZEOF_NDIS_RECEIVE_QUEUE_STATE_REVISION_1;
    queueState.Flags = 0;
    queueState.QueueId = queueId;
    queueState.QueueState = state;

    m_adapter->IndicateStatus(NDIS_STATUS_RECEIVE_QUEUE_STATE, &queueState, sizeof(queueState));
}

BOOLEAN VirtualStationInterfaceData::SetVfPortVlan(USHORT vlanId, BOOLEAN clear)
{
    if (m_type != VsiType::Vf) {
        return FALSE;
    }
    if (clear) {
        if (m_portVlanId == 0) {
            return FALSE;
        }
        m_portVlanId = 0;
        return TRUE;
    }
    if (vlanId == 0) {
        return FALSE;
    }
    m_portVlanId = vlanId;
    return TRUE;
}
