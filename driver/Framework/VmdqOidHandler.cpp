/*
 * Serves the NDIS receive-filter requests that allocate, activate, change and free VM queues and
 * that set, clear and move their filters, plus a private query that lists the active queues. A
 * queue other than 0 is a VSI of type VPort, found by its id in the adapter's VSI table; queue 0
 * is the main VSI. The life of a queue runs from allocation through allocation-complete and its
 * filters to the free, which is refused while filters remain. HandleMethodOid, HandleSetOid and
 * HandleQueryOid pick the operation, and sizes are checked before a record is read. Allocation
 * puts the physical function in VMQ mode, and LeaveVmqModeWhenUnused ends that mode with the last
 * queue.
 */
#include "VmdqOidHandler.h"

#include "AdapterContext.h"
#include "DriverGlobals.h"
#include "HwQualityOfService.h"
#include "Interrupt/SystemProcessorInfo.h"
#include "QueuePairMgmt.h"
#include "SchedulerQueue.h"
#include "Stopwatch.h"
#include "SwitchComp.h"
#include "SwitchMgmt.h"
#include "SystemServices/Synchronization/GuardedMutex.h"
#include "SystemServices/Synchronization/OsalTime.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "VmqConfiguration.h"

// Expands to a use of m_adapter, so it works in the class's methods but not in the free helpers
// below.
#define VMQ_TRACE(level, ...) \
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), level, KORVU_TRACE_FLAG_GENERAL, __VA_ARGS__)

namespace {

constexpr ULONG kHeaderBytes = sizeof(NDIS_OBJECT_HEADER);
// Sizes are computed in 64 bits and capped at this before they go into a 32-bit count.
constexpr ULONG64 kMaxUlong = 0xFFFFFFFFull;
constexpr ULONG64 kStopwatchTraceId = 188;

// Turns a length failure into a single return statement for the checks below. The size is capped,
// not cut: 5,000,000,000 bytes are reported as 4,294,967,295, where a plain cast would give
// 705,032,704.
NDIS_STATUS TooShort(UINT* bytesNeeded, ULONG64 needed)
{
    if (bytesNeeded != NULL) {
        *bytesNeeded = static_cast<UINT>(needed > kMaxUlong ? kMaxUlong : needed);
    }
    return NDIS_STATUS_INVALID_LENGTH;
}

// The record's header is in the buffer, the buffer and the header's size
// hold the layout of its revision (`minimum`, or `revisedMinimum` from
// `revision`); the revision found is returned in `revisionOut`.
NDIS_STATUS CheckRecord(const VOID* buffer, ULONG length, ULONG minimum, UCHAR revision, ULONG revisedMinimum,
                        UINT* bytesNeeded, UCHAR* revisionOut)
{
    // Without a whole header the revision is unknown, so the size of the oldest layout is what
    // gets reported.
    if (buffer == NULL || length < kHeaderBytes) {
        return TooShort(bytesNeeded, minimum);
    }
    // A local copy, so the buffer need not be aligned for the structure.
    NDIS_OBJECT_HEADER header;
    RtlCopyMemory(&header, buffer, sizeof(header));
    // For the queue parameters, for example, a header of revision 1 or 2 needs the revision 1
    // size, and one of revision 3 or later needs the revision 3 size.
    const ULONG needed = header.Revision >= revision ? revisedMinimum : minimum;
    // Both must hold the layout: the buffer because it is read, and the header's own size because
    // it states how much of the record the caller filled.
    if (length < needed || header.Size < needed) {
        return TooShort(bytesNeeded, needed);
    }
    // A header that claims more bytes than the buffer has is reported with the claimed size.
    if (header.Size > length) {
        return TooShort(bytesNeeded, header.Size);
    }
    if (revisionOut != NULL) {
        *revisionOut = header.Revision;
    }
    return NDIS_STATUS_SUCCESS;
}

// A fixed record of one revision.
NDIS_STATUS CheckFixedRecord(const VOID* buffer, ULONG length, ULONG minimum, UINT* bytesNeeded)
{
    // Both sizes are the same, so the revision threshold of 0xFF has no effect on the result.
    return CheckRecord(buffer, length, minimum, 0xFF, minimum, bytesNeeded, NULL);
}

// An array of `count` elements of `elementSize` bytes from `offset` lies
// inside `length` bytes, after the record of `recordSize` bytes; each element
// holds `minimumElement` bytes. The bytes needed otherwise.
NDIS_STATUS CheckArray(ULONG length, ULONG recordSize, ULONG offset, ULONG count, ULONG elementSize,
                       ULONG minimumElement, UINT* bytesNeeded)
{
    // An empty array is accepted without a look at its offset or element size, which nobody will
    // use.
    if (count == 0) {
        return NDIS_STATUS_SUCCESS;
    }
    // The size reported uses corrected values where the caller's are too small. With a record of
    // 32 bytes, offset 0, two elements of size 0 and a minimum of 16, start is 32, size is 16 and
    // needed is 64. The sum cannot overflow: the largest 32-bit count times the largest 32-bit
    // size, plus the largest offset, still fits 64 bits.
    const ULONG64 start = offset < recordSize ? recordSize : offset;
    const ULONG64 size = elementSize < minimumElement ? minimumElement : elementSize;
    const ULONG64 needed = start + static_cast<ULONG64>(count) * size;
    // An offset inside the record or an undersized element is refused even when the total would
    // fit the buffer.
    if (offset < recordSize || elementSize < minimumElement || needed > length) {
        return TooShort(bytesNeeded, needed);
    }
    return NDIS_STATUS_SUCCESS;
}

// Copies the bytes, so the field may lie at any alignment. The caller has to know that offset + 4
// bytes are inside the buffer.
ULONG ReadUlong(const UCHAR* bytes, ULONG offset)
{
    ULONG value;
    RtlCopyMemory(&value, bytes + offset, sizeof(value));
    return value;
}

// The lowest processor of a mask; 0 for an empty one.
ULONG LowestProcessor(KAFFINITY mask)
{
    // A mask of 0x0C gives 2. An empty mask gives the same answer as one that names processor 0.
    for (ULONG bit = 0; bit < sizeof(KAFFINITY) * 8; ++bit) {
        if ((mask & (static_cast<KAFFINITY>(1) << bit)) != 0) {
            return bit;
        }
    }
    return 0;
}

// Holds one VF's mutex for a VF VSI, nothing for another VSI; a second
// holder for the VF already held takes nothing.
class VfMutexHolder {
public:
    // `other` is the holder already built for the same operation. It must outlive this one when
    // both concern the same VF, because it alone owns the mutex and releases it.
    VfMutexHolder(VirtualStationInterfaceManagement* table, const VirtualStationInterfaceData* vsi,
                  const VfMutexHolder* other = NULL)
        : m_mutex(NULL)
    {
        if (table == NULL || vsi == NULL || vsi->GetType() != VsiType::Vf) {
            return;
        }
        GuardedMutex* mutex = table->GetVfMutex(vsi->GetVfId());
        // Taking the same mutex again on this thread would wait for itself, so the second holder
        // stays empty.
        if (mutex == NULL || (other != NULL && other->m_mutex == mutex)) {
            return;
        }
        m_mutex = mutex;
        m_mutex->Acquire();
    }
    ~VfMutexHolder()
    {
        // Releases only what this holder took; an empty holder leaves the mutex to the other one.
        if (m_mutex != NULL) {
            m_mutex->Release();
        }
    }
    // A copy would release the same mutex a second time.
    VfMutexHolder(const VfMutexHolder&) = delete;
    VfMutexHolder& operator=(const VfMutexHolder&) = delete;

private:
    GuardedMutex* m_mutex;
};

}  // namespace

// ---------------------------------------------------------------- helpers

BOOLEAN VmdqOidHandler::IsVmqEnabled() const
{
    // An adapter without the configuration object counts as having VMQ off.
    return m_adapter->VmqConfiguration != NULL && m_adapter->VmqConfiguration->IsVmqEnabled();
}

BOOLEAN VmdqOidHandler::IsVlanFiltering() const
{
    return m_adapter->VmqConfiguration != NULL && m_adapter->VmqConfiguration->IsVmqVlanFiltering();
}

// The exclusive upper limit for queue ids in AllocateQueue and SetQueueParameters. Without a
// switch component it is 0, which refuses every id. Although const, the method may make the
// component compute its limit on the way.
ULONG VmdqOidHandler::GetMaxNumVPorts() const
{
    ::SwitchMgmt* switches = m_adapter->SwitchMgmt;
    SwitchComp* component = switches != NULL ? switches->GetSwitchComp(0) : NULL;
    if (component == NULL) {
        return 0;
    }
    if (switches->GetSwitchState(0) == SwitchState::Free && component->GetMaxNumVPorts() == 0) {
        // The default switch was never set up, so nothing sized its vPorts:
        // every VSI of the table may be one meanwhile.
        m_adapter->TraceStandIn("SwitchMgmt::CreateDefaultSwitch");
        component->ComputeMaxNumVPorts();
    }
    return component->GetMaxNumVPorts();
}

// HandleQueryOid sizes its answer with this count, which covers vPorts in whatever state they are.
ULONG VmdqOidHandler::GetNumVPorts() const
{
    SwitchComp* component = m_adapter->SwitchMgmt != NULL ? m_adapter->SwitchMgmt->GetSwitchComp(0) : NULL;
    return component != NULL ? component->GetNumVPorts() : 0;
}

VirtualStationInterfaceData* VmdqOidHandler::FindVmQueue(ULONG queueId) const
{
    // Id 0 finds nothing here on purpose of the callers: freeing a queue, changing its parameters
    // and completing its allocation thus cannot reach the main VSI.
    if (m_adapter->VsiMgmt == NULL || queueId == 0) {
        return NULL;
    }
    // The table is searched by id alone, so a VSI of another type that carries this id is turned
    // away by the type test.
    VirtualStationInterfaceData* vsi = m_adapter->VsiMgmt->FindVsiByVPortId(queueId);
    return vsi != NULL && vsi->GetType() == VsiType::VPort ? vsi : NULL;
}

void VmdqOidHandler::WaitUntil(Stopwatch& stopwatch, ULONG milliseconds)
{
    // Bounded by the clock: each step sleeps at least kFreePollMs.
    const ULONG steps = milliseconds / kFreePollMs + 1;
    // The time counts from the start of the stopwatch, not from this call: at a reading of 30 and
    // a limit of 100 about 70 ms are slept, and a limit of 0 returns at once. The step count ends
    // the loop even if the reading never gets there; with a limit of 100 and a poll of 10 it
    // allows 12 sleeps.
    for (ULONG i = 0; i <= steps && stopwatch.Measure(i, FALSE, NULL) < static_cast<LONGLONG>(milliseconds); ++i) {
        OsalDelayMs(kFreePollMs, TRUE);
    }
}

// Gives the callers one full-size structure whatever the revision of the record. They still have
// to test Header.Revision before they use QosSqId, because for an older record that field holds
// zero or whatever bytes followed the record.
NDIS_STATUS VmdqOidHandler::ReadQueueParameters(PVOID buffer, ULONG length, UINT* bytesNeeded,
                                                NDIS_RECEIVE_QUEUE_PARAMETERS* params) const
{
    const NDIS_STATUS status = CheckRecord(buffer, length, NDIS_SIZEOF_RECEIVE_QUEUE_PARAMETERS_REVISION_1,
                                           NDIS_RECEIVE_QUEUE_PARAMETERS_REVISION_3,
                                           NDIS_SIZEOF_RECEIVE_QUEUE_PARAMETERS_REVISION_3, bytesNeeded, NULL);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    RtlZeroMemory(params, sizeof(*params));
    // Copies the smaller of the two sizes: a short record leaves the zeros above in place, and a
    // longer, newer one is cut to the structure known here.
    RtlCopyMemory(params, buffer, length < sizeof(*params) ? length : static_cast<ULONG>(sizeof(*params)));
    return NDIS_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- dispatch

NDIS_STATUS VmdqOidHandler::HandleMethodOid(PNDIS_OID_REQUEST request, PVOID buffer, ULONG length, UINT* bytesRead,
                                            UINT* bytesNeeded)
{
    const ULONG oid = request->DATA.METHOD_INFORMATION.Oid;
    NDIS_STATUS status;
    switch (oid) {
    case OID_RECEIVE_FILTER_ALLOCATE_QUEUE:
        status = AllocateQueue(buffer, length, bytesNeeded);
        // AllocateQueue enters VMQ mode before it examines the request, so a refused first queue
        // would otherwise leave the mode on with no queue to justify it.
        if (status != NDIS_STATUS_SUCCESS) {
            LeaveVmqModeWhenUnused();
        }
        break;
    case OID_RECEIVE_FILTER_SET_FILTER: status = SetFilter(request, buffer, length, bytesNeeded); break;
    case OID_RECEIVE_FILTER_QUEUE_ALLOCATION_COMPLETE: status = CompleteAllocation(buffer, length, bytesNeeded); break;
    case OID_RECEIVE_FILTER_QUEUE_PARAMETERS:
        // NDIS asks for a queue's parameters: not served.
        VMQ_TRACE(TRACE_LEVEL_INFORMATION, "Method of OID 0x%08X: queue parameters are not answered", oid);
        return NDIS_STATUS_NOT_SUPPORTED;
    default: QEL_CHECK(FALSE); return NDIS_STATUS_NOT_SUPPORTED;
    }
    // On failure bytesRead is not written and keeps the caller's value.
    if (status == NDIS_STATUS_SUCCESS && bytesRead != NULL) {
        *bytesRead = length;
    }
    return status;
}

NDIS_STATUS VmdqOidHandler::HandleSetOid(PNDIS_OID_REQUEST request, PVOID buffer, ULONG length, UINT* bytesRead,
                                         UINT* bytesNeeded)
{
    // One test covers the four operations below, which do not repeat it.
    if (!IsVmqEnabled()) {
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    const ULONG oid = request->DATA.SET_INFORMATION.Oid;
    NDIS_STATUS status;
    switch (oid) {
    case OID_RECEIVE_FILTER_FREE_QUEUE: status = FreeQueue(buffer, length, bytesNeeded); break;
    case OID_RECEIVE_FILTER_QUEUE_PARAMETERS: status = SetQueueParameters(buffer, length, bytesNeeded); break;
    case OID_RECEIVE_FILTER_CLEAR_FILTER: status = ClearFilter(buffer, length, bytesNeeded); break;
    case OID_RECEIVE_FILTER_MOVE_FILTER: status = MoveFilter(buffer, length, bytesNeeded); break;
    default: QEL_CHECK(FALSE); return NDIS_STATUS_NOT_SUPPORTED;
    }
    if (status == NDIS_STATUS_SUCCESS && bytesRead != NULL) {
        *bytesRead = length;
    }
    return status;
}

// ---------------------------------------------------------------- queues

NDIS_STATUS VmdqOidHandler::AllocateQueue(PVOID buffer, ULONG length, UINT* bytesNeeded)
{
    ::QueuePairMgmt* pairs = m_adapter->QueuePairMgmt;
    // The request is examined in full, down to its scheduler queue, before a VSI is taken. Up to
    // that point a refusal has only the VMQ mode to undo, which HandleMethodOid does.
    VirtualStationInterfaceManagement* table = m_adapter->VsiMgmt;
    if (pairs == NULL || table == NULL) {
        QEL_CHECK(pairs != NULL && table != NULL);
        return STATUS_UNSUCCESSFUL;
    }
    // A PF in SR-IOV mode has no VM queues.
    if (!NT_SUCCESS(pairs->SetPfVirtualizationModeVmq())) {
        return STATUS_NOT_SUPPORTED;
    }
    NDIS_RECEIVE_QUEUE_PARAMETERS params;
    NDIS_STATUS status = ReadQueueParameters(buffer, length, bytesNeeded, &params);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    const ULONG queueId = params.QueueId;
    // (The type is an enum of the record: read as the caller wrote it.)
    const ULONG queueType =
        ReadUlong(static_cast<const UCHAR*>(buffer), FIELD_OFFSET(NDIS_RECEIVE_QUEUE_PARAMETERS, QueueType));
    // With a limit of 64 the ids 0 to 63 pass. A limit of 0, meaning no switch component, lets
    // none through.
    if (queueId >= GetMaxNumVPorts() || params.LookaheadSize != 0 || queueType != NdisReceiveQueueTypeVMQueue) {
        VMQ_TRACE(TRACE_LEVEL_WARNING, "VM queue %u refused: limit %u, lookahead %u, type %u", queueId,
                  GetMaxNumVPorts(), params.LookaheadSize, queueType);
        return STATUS_INVALID_PARAMETER;
    }
    // Queue 0 skips the test because the main VSI exists already; allocating it again rewrites
    // that VSI's parameters.
    if (queueId != 0 && table->FindVsiByVPortId(queueId) != NULL) {
        VMQ_TRACE(TRACE_LEVEL_WARNING, "VM queue %u refused: the id is in use", queueId);
        return STATUS_INVALID_PARAMETER;
    }
    const SystemProcessorInfo* processors = m_adapter->GetSystemProcessorInfo();
    if (processors == NULL || !processors->IsValidAffinity(params.ProcessorAffinity)) {
        VMQ_TRACE(TRACE_LEVEL_WARNING, "VM queue %u refused: affinity 0x%llx of group %u names no RSS processor",
                  queueId, static_cast<unsigned long long>(params.ProcessorAffinity.Mask),
                  static_cast<ULONG>(params.ProcessorAffinity.Group));
        return STATUS_INVALID_PARAMETER;
    }
    // QosSqId is taken only from a record of revision 3 or later. An older caller gets its queue
    // without a scheduler queue, even with QoS enabled.
    const BOOLEAN withSq = m_adapter->HwQos != NULL && m_adapter->HwQos->IsEnabled() &&
                                   params.Header.Revision >= NDIS_RECEIVE_QUEUE_PARAMETERS_REVISION_3
                               ? TRUE
                               : FALSE;
    SchedulerQueue* sq = NULL;
    if (withSq) {
        sq = m_adapter->HwQos->FindSq(params.QosSqId);
        if (sq == NULL) {
            VMQ_TRACE(TRACE_LEVEL_WARNING, "VM queue %u refused: no scheduler queue %u", queueId, params.QosSqId);
            return STATUS_INVALID_PARAMETER;
        }
    }
    // Queue 0 keeps this index and takes no slot of the table.
    ULONG index = MAIN_VSI_ID;
    if (queueId != 0) {
        const USHORT count = pairs->GetVsiQueueCount(1, VsiType::VPort, 1);
        // A negative value means that no VSI was available, so the result stays signed until it
        // has been tested.
        const LONG taken = table->EnableVsi(count, 1, VsiType::VPort, 0);
        if (taken < 0) {
            VMQ_TRACE(TRACE_LEVEL_ERROR, "VM queue %u: no VSI with %u queue pairs", queueId, static_cast<ULONG>(count));
            return STATUS_UNSUCCESSFUL;
        }
        index = static_cast<ULONG>(taken);
        // If this fails, the slot is undone with ReleaseVsi and the vPort count by hand; once the
        // VSI is attached, the later failure path uses FreeVsi instead.
        status = table->AttachVsiToSwitch(index);
        if (!NT_SUCCESS(status)) {
            VMQ_TRACE(TRACE_LEVEL_ERROR, "VM queue %u: VSI %u not added to the switch: 0x%08X", queueId, index, status);
            // The slot goes back as it came: its vPort count with it.
            table->ReleaseVsi(index);
            SwitchComp* component = m_adapter->SwitchMgmt != NULL ? m_adapter->SwitchMgmt->GetSwitchComp(0) : NULL;
            if (component != NULL) {
                component->DecrementVPorts();
            }
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    // Sets both ids in one call, so the VF id is read back and handed in unchanged.
    table->SetVsiIds(index, static_cast<USHORT>(queueId), table->GetVsiVfId(index));
    VirtualStationInterfaceData* vsi = table->GetVsiByIndex(index);
    if (vsi == NULL) {
        QEL_CHECK(vsi != NULL);
        return STATUS_UNSUCCESSFUL;
    }
    // Kept with the VSI because FillRecord later reports the processor and the VM name from these
    // parameters.
    vsi->SetReceiveQueueParameters(&params);
    // Created is not yet active: HandleQueryOid leaves the queue out of its list while it is in
    // this state.
    vsi->SetVPortState(kVPortCreated);
    vsi->SetNdisVPortId(queueId);
    if (withSq) {
        status = vsi->JoinSchedulerQueue(sq, queueId, params.QosSqId);
        if (!NT_SUCCESS(status)) {
            VMQ_TRACE(TRACE_LEVEL_ERROR, "VM queue %u: scheduler queue %u not joined: 0x%08X", queueId, params.QosSqId,
                      status);
            // The main VSI was not taken by this call, so it is not freed when joining fails.
            if (index != MAIN_VSI_ID) {
                table->FreeVsi(index);
            }
            return status;
        }
    }
    const VirtualStationInterfaceQueues* queues = vsi->GetQueues();
    VMQ_TRACE(TRACE_LEVEL_INFORMATION, "VM queue %u: VSI %u, receive queue %d, transmit queue %d", queueId, index,
              queues != NULL ? queues->GetFirstRxQueueIndex() : -1,
              queues != NULL ? queues->GetFirstTxQueueIndex() : -1);
    return NDIS_STATUS_SUCCESS;
}

// The second step of an allocation: activates the listed queues and writes each result into its
// own element. The request succeeds as a whole even when single queues fail, so the caller has to
// look at every CompletionStatus.
NDIS_STATUS VmdqOidHandler::CompleteAllocation(PVOID buffer, ULONG length, UINT* bytesNeeded)
{
    NDIS_STATUS status =
        CheckFixedRecord(buffer, length, NDIS_SIZEOF_RECEIVE_QUEUE_ALLOCATION_COMPLETE_ARRAY_REVISION_1, bytesNeeded);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    UCHAR* bytes = static_cast<UCHAR*>(buffer);
    NDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_ARRAY array;
    RtlCopyMemory(&array, bytes, sizeof(array));
    // Proves that all the elements lie inside the buffer, which lets the loop below read and write
    // them without further tests.
    status = CheckArray(length, NDIS_SIZEOF_RECEIVE_QUEUE_ALLOCATION_COMPLETE_ARRAY_REVISION_1,
                        array.FirstElementOffset, array.NumElements, array.ElementSize,
                        NDIS_SIZEOF_RECEIVE_QUEUE_ALLOCATION_COMPLETE_PARAMETERS_REVISION_1, bytesNeeded);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    for (ULONG i = 0; i < array.NumElements; ++i) {
        // Steps by the caller's element size, which may be larger than the structure known here;
        // the 64-bit product keeps a large index from wrapping.
        UCHAR* element = bytes + array.FirstElementOffset + static_cast<ULONG64>(i) * array.ElementSize;
        const ULONG queueId =
            ReadUlong(element, FIELD_OFFSET(NDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_PARAMETERS, QueueId));
        // Queue 0 is passed over, and its CompletionStatus stays as the caller wrote it.
        if (queueId == 0) {
            continue;
        }
        NDIS_STATUS completion;
        VirtualStationInterfaceData* vsi = FindVmQueue(queueId);
        if (vsi == NULL) {
            VMQ_TRACE(TRACE_LEVEL_WARNING, "Allocation complete: no VM queue %u", queueId);
            completion = STATUS_INVALID_PARAMETER;
        } else {
            completion = vsi->ActivateQueues(NULL);
        }
        // Written bytewise into the caller's element, which need not be aligned.
        RtlCopyMemory(element + FIELD_OFFSET(NDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_PARAMETERS, CompletionStatus),
                      &completion, sizeof(completion));
    }
    return NDIS_STATUS_SUCCESS;
}

// Applies only what the flags mark as changed; with neither flag set the request succeeds and does
// nothing.
NDIS_STATUS VmdqOidHandler::SetQueueParameters(PVOID buffer, ULONG length, UINT* bytesNeeded)
{
    NDIS_RECEIVE_QUEUE_PARAMETERS params;
    NDIS_STATUS status = ReadQueueParameters(buffer, length, bytesNeeded, &params);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    VirtualStationInterfaceData* vsi = FindVmQueue(params.QueueId);
    // FindVmQueue returns nothing for id 0, so the main VSI's parameters cannot be changed through
    // this request.
    if (vsi == NULL || params.QueueId >= GetMaxNumVPorts() || params.LookaheadSize != 0) {
        VMQ_TRACE(TRACE_LEVEL_WARNING, "Parameters of VM queue %u refused", params.QueueId);
        return STATUS_INVALID_PARAMETER;
    }
    // The affinity goes first and is not rolled back: if the scheduler queue below is then
    // unknown, the request fails with the new affinity in place.
    if ((params.Flags & NDIS_RECEIVE_QUEUE_PARAMETERS_PROCESSOR_AFFINITY_CHANGED) != 0 && vsi->GetQueues() != NULL) {
        status = vsi->GetQueues()->SetProcessorAffinity(&params.ProcessorAffinity, FALSE);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // The revision is tested beside the flag, because in an older record QosSqId has no meaning.
    if (m_adapter->HwQos != NULL && m_adapter->HwQos->IsEnabled() &&
        params.Header.Revision >= NDIS_RECEIVE_QUEUE_PARAMETERS_REVISION_3 &&
        (params.Flags & NDIS_RECEIVE_QUEUE_PARAMETERS_QOS_SQ_ID_CHANGED) != 0) {
        SchedulerQueue* sq = m_adapter->HwQos->FindSq(params.QosSqId);
        if (sq == NULL) {
            VMQ_TRACE(TRACE_LEVEL_WARNING, "VM queue %u: no scheduler queue %u", params.QueueId, params.QosSqId);
            return STATUS_INVALID_PARAMETER;
        }
        return vsi->JoinSchedulerQueue(sq, params.QueueId, params.QosSqId);
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS VmdqOidHandler::FreeQueue(PVOID buffer, ULONG length, UINT* bytesNeeded)
{
    Stopwatch stopwatch;
    // Started before anything else, so that both waits below count from the start of the request
    // and do not add up. If the work has taken 20 ms and the configured delay is 50, the second
    // wait lasts about 30.
    stopwatch.StartWithThreshold(kStopwatchTraceId, kFreeQueueThresholdMs, OsalUnitMilliseconds);
    NDIS_STATUS status =
        CheckFixedRecord(buffer, length, NDIS_SIZEOF_RECEIVE_QUEUE_FREE_PARAMETERS_REVISION_1, bytesNeeded);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    const ULONG queueId =
        ReadUlong(static_cast<const UCHAR*>(buffer), FIELD_OFFSET(NDIS_RECEIVE_QUEUE_FREE_PARAMETERS, QueueId));
    // Queue 0 is the main VSI: it is never freed.
    VirtualStationInterfaceData* vsi = FindVmQueue(queueId);
    if (vsi == NULL) {
        VMQ_TRACE(TRACE_LEVEL_WARNING, "Free of VM queue %u refused: no such queue", queueId);
        return STATUS_INVALID_PARAMETER;
    }
    // The filters have to leave first, through ClearFilter or MoveFilter; the queue stays fully
    // usable when the free is refused here.
    if (vsi->m_filters != NULL && vsi->m_filters->GetFilterCount() != 0) {
        VMQ_TRACE(TRACE_LEVEL_WARNING, "Free of VM queue %u refused: %u filters left", queueId,
                  vsi->m_filters->GetFilterCount());
        return STATUS_UNSUCCESSFUL;
    }
    // From here on HandleQueryOid no longer lists the queue, while its VSI still exists.
    vsi->SetVPortState(kVPortDeleting);
    // The scheduler queue and the VSI are given up only after this minimum time has passed since
    // the request began.
    WaitUntil(stopwatch, kFreeQueueMinimumMs);
    // Leaving comes before FreeVsi, while the VSI still belongs to this queue.
    if (m_adapter->HwQos != NULL && m_adapter->HwQos->IsEnabled() && vsi->GetSchedulerQueue() != NULL) {
        vsi->LeaveSchedulerQueue(queueId);
    }
    // The result goes into the trace below; the request itself reports success.
    status = m_adapter->VsiMgmt->FreeVsi(vsi->GetIndex());
    vsi->SetVPortState(kVPortDeleted);
    // Without a VMQ configuration the delay is 0 and the second wait returns at once.
    const ULONG maxDelay =
        m_adapter->VmqConfiguration != NULL ? m_adapter->VmqConfiguration->GetMaxDelayInFreeVmqOid() : 0;
    WaitUntil(stopwatch, maxDelay);
    VMQ_TRACE(TRACE_LEVEL_INFORMATION, "VM queue %u freed in %lld ms: 0x%08X", queueId,
              static_cast<long long>(stopwatch.Measure(0, FALSE, NULL)), status);
    // Has to follow FreeVsi, since a VSI still in use would count as a remaining queue and keep
    // the mode.
    LeaveVmqModeWhenUnused();
    return NDIS_STATUS_SUCCESS;
}

// Called after a free and after a failed allocation. It ends the mode only when the table holds no
// VSI of type VPort in use, whatever that VSI's state. In any other mode it returns at once, so an
// allocation refused because of SR-IOV does not disturb that mode.
void VmdqOidHandler::LeaveVmqModeWhenUnused()
{
    VirtualStationInterfaceManagement* table = m_adapter->VsiMgmt;
    ::QueuePairMgmt* pairs = m_adapter->QueuePairMgmt;
    if (table == NULL || pairs == NULL || pairs->GetPfVirtualizationMode() != PfVirtMode::Vmq) {
        return;
    }
    for (ULONG index = 0; index < table->GetMaxVsiSupport(); ++index) {
        // A slot not in use is skipped without looking at its VSI.
        const VirtualStationInterfaceData* vsi = table->IsVsiInUse(index) ? table->GetVsiByIndex(index) : NULL;
        if (vsi != NULL && vsi->GetType() == VsiType::VPort) {
            return;
        }
    }
    pairs->LeavePfVirtualizationMode(PfVirtMode::Vmq);
}

// ---------------------------------------------------------------- filters

BOOLEAN VmdqOidHandler::ParseFilter(PNDIS_OID_REQUEST request, const UCHAR* parameters, ULONG length,
                                    VsiFilterEntry* entry)
{
    // Cleared first, so a refusal returns an empty entry, and a filter without a VLAN field ends
    // up with VLAN 0.
    RtlZeroMemory(entry, sizeof(*entry));
    if (parameters == NULL || length < NDIS_SIZEOF_RECEIVE_FILTER_PARAMETERS_REVISION_1) {
        return FALSE;
    }
    NDIS_RECEIVE_FILTER_PARAMETERS filter;
    RtlZeroMemory(&filter, sizeof(filter));
    RtlCopyMemory(&filter, parameters, NDIS_SIZEOF_RECEIVE_FILTER_PARAMETERS_REVISION_1);
    // No size is reported from here, because the method answers only yes or no; SetFilter makes
    // the same check beforehand with bytesNeeded.
    if (CheckArray(length, NDIS_SIZEOF_RECEIVE_FILTER_PARAMETERS_REVISION_1, filter.FieldParametersArrayOffset,
                   filter.FieldParametersArrayNumElements, filter.FieldParametersArrayElementSize,
                   NDIS_SIZEOF_RECEIVE_FILTER_FIELD_PARAMETERS_REVISION_1, NULL) != NDIS_STATUS_SUCCESS) {
        return FALSE;
    }
    entry->filterId = filter.FilterId;
    // The flag is looked at only from NDIS 6.30 on; for an older version the entry stays plain.
    if (DriverNdisVersion() >= kNdisVersion630 && (filter.Flags & NDIS_RECEIVE_FILTER_PACKET_ENCAPSULATION) != 0) {
        entry->advanced = 1;
    }
    const BOOLEAN vlanFiltering = IsVlanFiltering();
    BOOLEAN untagged = FALSE;
    BOOLEAN valid = TRUE;
    for (ULONG i = 0; i < filter.FieldParametersArrayNumElements && valid; ++i) {
        // The field's words are read as the caller wrote them: an enum of
        // the record may hold any value.
        const UCHAR* field = parameters + filter.FieldParametersArrayOffset +
                             static_cast<ULONG64>(i) * filter.FieldParametersArrayElementSize;
        const ULONG flags = ReadUlong(field, FIELD_OFFSET(NDIS_RECEIVE_FILTER_FIELD_PARAMETERS, Flags));
        const ULONG frameHeader = ReadUlong(field, FIELD_OFFSET(NDIS_RECEIVE_FILTER_FIELD_PARAMETERS, FrameHeader));
        const ULONG headerField = ReadUlong(field, FIELD_OFFSET(NDIS_RECEIVE_FILTER_FIELD_PARAMETERS, HeaderField));
        const UCHAR* value = field + FIELD_OFFSET(NDIS_RECEIVE_FILTER_FIELD_PARAMETERS, FieldValue);
        // Tested before the header type, so the flag counts on whichever field carries it.
        if ((flags & NDIS_RECEIVE_FILTER_FIELD_MAC_HEADER_VLAN_UNTAGGED_OR_ZERO) != 0) {
            untagged = TRUE;
        }
        // A field of another header is ignored and does not refuse the filter.
        if (frameHeader != NdisFrameHeaderMac) {
            continue;
        }
        // If a field kind occurs twice, the later one overwrites the earlier.
        if (headerField == NdisMacHeaderFieldDestinationAddress) {
            entry->isMac = 1;
            RtlCopyMemory(entry->mac, value, sizeof(entry->mac));
        } else if (headerField == NdisMacHeaderFieldVlanId) {
            // With VLAN filtering off, the mere presence of a VLAN field refuses the filter, even
            // for id 0. With it on, 4095 passes and 4096 does not.
            USHORT vlanId;
            RtlCopyMemory(&vlanId, value, sizeof(vlanId));
            // The VLAN goes into the switch's rule: 12 bits and nothing else.
            if (!vlanFiltering || vlanId > kMaxVlanId) {
                valid = FALSE;
            } else {
                entry->vlanId = vlanId;
            }
        }
    }
    // With VLAN filtering on, a MAC filter must say which frames it wants. MAC with VLAN 5 passes,
    // and so does MAC with the untagged flag; MAC alone is refused as incomplete, and MAC with
    // VLAN 5 and the untagged flag as contradictory.
    if (valid && vlanFiltering && entry->isMac != 0 &&
        ((entry->vlanId == 0 && !untagged) || (entry->vlanId != 0 && untagged))) {
        valid = FALSE;
    }
    if (!valid) {
        VMQ_TRACE(TRACE_LEVEL_WARNING, "Filter %u refused: VLAN %u, untagged %u, VLAN filtering %u", filter.FilterId,
                  static_cast<ULONG>(entry->vlanId), static_cast<ULONG>(untagged), static_cast<ULONG>(vlanFiltering));
        // Wipes what earlier fields had already filled in, so no half-read filter gets back to the
        // caller.
        RtlZeroMemory(entry, sizeof(*entry));
        return FALSE;
    }
    UNREFERENCED_PARAMETER(request);
    return TRUE;
}

NDIS_STATUS VmdqOidHandler::SetFilter(PNDIS_OID_REQUEST request, PVOID buffer, ULONG length, UINT* bytesNeeded)
{
    if (!IsVmqEnabled()) {
        return STATUS_NOT_SUPPORTED;
    }
    // Decides which id names the target: the vPort id once a NIC switch exists on NDIS 6.30 or
    // later, the queue id otherwise.
    const BOOLEAN byVPort = DriverNdisVersion() >= kNdisVersion630 && m_adapter->SwitchMgmt != NULL &&
                                    m_adapter->SwitchMgmt->IsNicSwitchCreated()
                                ? TRUE
                                : FALSE;
    // The vPort id is in revision 2.
    const ULONG minimum =
        byVPort ? NDIS_SIZEOF_RECEIVE_FILTER_PARAMETERS_REVISION_2 : NDIS_SIZEOF_RECEIVE_FILTER_PARAMETERS_REVISION_1;
    NDIS_STATUS status = CheckFixedRecord(buffer, length, minimum, bytesNeeded);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    const UCHAR* bytes = static_cast<const UCHAR*>(buffer);
    NDIS_RECEIVE_FILTER_PARAMETERS filter;
    RtlZeroMemory(&filter, sizeof(filter));
    // Only the checked part is copied. In the queue form VPortId therefore reads 0, also in the
    // trace further down.
    RtlCopyMemory(&filter, bytes, minimum);
    status = CheckArray(length, NDIS_SIZEOF_RECEIVE_FILTER_PARAMETERS_REVISION_1, filter.FieldParametersArrayOffset,
                        filter.FieldParametersArrayNumElements, filter.FieldParametersArrayElementSize,
                        NDIS_SIZEOF_RECEIVE_FILTER_FIELD_PARAMETERS_REVISION_1, bytesNeeded);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    VsiFilterEntry entry;
    if (!ParseFilter(request, bytes, length, &entry)) {
        return STATUS_INVALID_PARAMETER;
    }
    VirtualStationInterfaceManagement* table = m_adapter->VsiMgmt;
    VirtualStationInterfaceData* vsi = NULL;
    if (byVPort) {
        // With a NIC switch the vPort id is the only valid name for the target, so a queue id
        // beside it is refused.
        if (filter.QueueId != 0) {
            VMQ_TRACE(TRACE_LEVEL_WARNING, "Filter %u refused: queue %u named beside a NIC switch", filter.FilterId,
                      filter.QueueId);
            return STATUS_INVALID_PARAMETER;
        }
        vsi = table != NULL ? table->FindVsiByVPortId(filter.VPortId) : NULL;
    } else {
        vsi = table != NULL ? table->FindVsiByVPortId(filter.QueueId) : NULL;
    }
    if (vsi == NULL || vsi->m_filters == NULL) {
        VMQ_TRACE(TRACE_LEVEL_WARNING, "Filter %u refused: no VSI of queue %u / vPort %u", filter.FilterId,
                  filter.QueueId, filter.VPortId);
        return STATUS_INVALID_PARAMETER;
    }
    if (vsi->m_filters->GetFilterCount() > table->GetVsiCapacity()) {
        return STATUS_INVALID_PARAMETER;
    }
    // The entry has to be in the VSI's list before ApplyFilters, which is given no entry of its
    // own. A NULL here means nothing was added, and the VSI's queue id is still unchanged.
    if (vsi->m_filters->AddFilterEntry(&entry) == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    vsi->SetQueueId(filter.QueueId);
    vsi->m_filters->ApplyFilters();
    // The main VSI's VLAN filters are the business of VlanConfiguration, so only the other VSIs
    // get the filter's VLAN here. ClearFilter and MoveFilter keep to the same split.
    if (!vsi->IsMainVsi()) {
        vsi->m_filters->AddVlan(vsi->GetNdisVPortId(), entry.vlanId);
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS VmdqOidHandler::ClearFilter(PVOID buffer, ULONG length, UINT* bytesNeeded)
{
    const NDIS_STATUS status =
        CheckFixedRecord(buffer, length, NDIS_SIZEOF_RECEIVE_FILTER_CLEAR_PARAMETERS_REVISION_1, bytesNeeded);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    const ULONG filterId =
        ReadUlong(static_cast<const UCHAR*>(buffer), FIELD_OFFSET(NDIS_RECEIVE_FILTER_CLEAR_PARAMETERS, FilterId));
    VirtualStationInterfaceData* vsi =
        m_adapter->VsiMgmt != NULL ? m_adapter->VsiMgmt->FindVsiByFilterId(filterId) : NULL;
    // An unknown filter counts as cleared, so repeating a clear succeeds.
    if (vsi == NULL || vsi->m_filters == NULL) {
        VMQ_TRACE(TRACE_LEVEL_INFORMATION, "Clear of filter %u: no VSI holds it", filterId);
        return NDIS_STATUS_SUCCESS;
    }
    VsiFilterEntry entry;
    // Copied out because the VLAN id is needed for RemoveVlan, and the entry itself is about to
    // go.
    if (!vsi->m_filters->CopyFilterEntry(filterId, &entry)) {
        VMQ_TRACE(TRACE_LEVEL_INFORMATION, "Clear of filter %u: not in VSI %u", filterId,
                  static_cast<ULONG>(vsi->GetIndex()));
        return NDIS_STATUS_SUCCESS;
    }
    if (!vsi->IsMainVsi()) {
        vsi->m_filters->RemoveVlan(entry.vlanId);
    }
    vsi->m_filters->RemoveFilterById(filterId);
    return NDIS_STATUS_SUCCESS;
}

// Hands a filter from one VSI to another in a fixed order: find both, lock, copy into the
// destination, remove from the source, then program the destination. Failures can occur only up to
// the copy, and until then the source keeps its filter and its rule.
NDIS_STATUS VmdqOidHandler::MoveFilter(PVOID buffer, ULONG length, UINT* bytesNeeded)
{
    const NDIS_STATUS status =
        CheckFixedRecord(buffer, length, NDIS_SIZEOF_RECEIVE_FILTER_MOVE_FILTER_PARAMETERS_REVISION_1, bytesNeeded);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    const UCHAR* bytes = static_cast<const UCHAR*>(buffer);
    const ULONG filterId = ReadUlong(bytes, FIELD_OFFSET(NDIS_RECEIVE_FILTER_MOVE_FILTER_PARAMETERS, FilterId));
    const ULONG destId = ReadUlong(bytes, FIELD_OFFSET(NDIS_RECEIVE_FILTER_MOVE_FILTER_PARAMETERS, DestQueueOrVPortId));
    VirtualStationInterfaceManagement* table = m_adapter->VsiMgmt;
    VirtualStationInterfaceData* source = table != NULL ? table->FindVsiByFilterId(filterId) : NULL;
    if (source == NULL || source->m_filters == NULL) {
        VMQ_TRACE(TRACE_LEVEL_WARNING, "Move of filter %u: no VSI holds it", filterId);
        return STATUS_UNSUCCESSFUL;
    }
    // The destination is known before the filter leaves its VSI.
    VirtualStationInterfaceData* dest = table->FindVsiByVPortId(destId);
    if (dest == NULL || dest->m_filters == NULL) {
        VMQ_TRACE(TRACE_LEVEL_WARNING, "Move of filter %u refused: no VSI of %u", filterId, destId);
        return STATUS_INVALID_PARAMETER;
    }
    // When both VSIs belong to the same VF, the second holder sees the first and takes nothing.
    // The holders are destroyed in reverse order, on every return path below.
    const VfMutexHolder sourceHolder(table, source);
    const VfMutexHolder destHolder(table, dest, &sourceHolder);
    VsiFilterEntry entry;
    // The filter was looked up before the mutexes were held, so this also confirms that it is
    // still there.
    if (!source->m_filters->CopyFilterEntry(filterId, &entry)) {
        return STATUS_UNSUCCESSFUL;
    }
    // The copy carries the source's mark of being programmed, which is not true of the destination
    // yet.
    entry.applied = 0;
    // The copy is in the destination's list before the source lets go, so
    // that no memory shortage loses the filter; it is programmed after the
    // source's rule is gone.
    VsiFilterEntry* moved = dest->m_filters->AddFilterEntry(&entry);
    // Nothing has been taken from the source so far, so there is nothing to put back.
    if (moved == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    source->m_filters->RemoveFilterById(filterId);
    if (!source->IsMainVsi()) {
        source->m_filters->RemoveVlan(entry.vlanId);
    }
    dest->SetQueueId(destId);
    // Looks the filter up again by id instead of using the pointer from AddFilterEntry: if source
    // and destination are the same VSI, the removal above worked on this very list.
    if (dest->m_filters->FindFilterEntry(filterId) != NULL) {
        dest->m_filters->ApplyFilters();
    }
    if (!dest->IsMainVsi()) {
        dest->m_filters->AddVlan(dest->GetNdisVPortId(), entry.vlanId);
    }
    return NDIS_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- the private query

void VmdqOidHandler::FillRecord(VirtualStationInterfaceData* vsi, VmqInfoRecord* record) const
{
    // Needs a VSI with queues and a first receive queue; HandleQueryOid tests for both before the
    // call, and nothing here tests again.
    const VirtualStationInterfaceQueues* queues = vsi->GetQueues();
    const ReceiveData* rx = queues->GetFirstRxQueue();
    const NDIS_RECEIVE_QUEUE_PARAMETERS& params = vsi->GetQueueParameters();
    record->firstRxQueueNumber = rx->m_hwQueueIndex;
    record->vsiIndex = vsi->GetIndex();
    record->rxQueueState = rx->m_queueState;
    // Taken from the parameters stored at allocation. Only the mask is used, so the processor
    // group does not show in the record.
    record->lowestProcessor = LowestProcessor(params.ProcessorAffinity.Mask);
    RtlCopyMemory(record->vmName, &params.VmName, sizeof(record->vmName));
    ULONG64 received = 0;
    ULONG walked = 0;
    // The pair count limits the walk, so it ends even if the chain of queues is longer than
    // expected. Three queues with 10, 20 and 5 packets give 35.
    for (const ReceiveData* q = rx; q != NULL && walked < queues->GetNumQueuePairs(); q = queues->GetNextRxQueue(q)) {
        received +=
            q->m_statistics.unicastPackets + q->m_statistics.multicastPackets + q->m_statistics.broadcastPackets;
        ++walked;
    }
    record->rxCounters = received;
    // Transmit packets are not counted, so this 0 does not mean that the queue sent nothing.
    record->txCounters = 0;
}

NDIS_STATUS VmdqOidHandler::HandleQueryOid(PNDIS_OID_REQUEST request, PVOID buffer, ULONG length, UINT* bytesWritten,
                                           UINT* bytesNeeded)
{
    if (request->DATA.QUERY_INFORMATION.Oid != kVmqInfoOid) {
        QEL_CHECK(FALSE);
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    if (!IsVmqEnabled()) {
        return STATUS_NOT_SUPPORTED;
    }
    const ULONG queues = GetNumVPorts();
    // Computed in 64 bits, so a large queue count cannot wrap to a small size that the buffer
    // would seem to satisfy.
    const ULONG64 needed = sizeof(VmqInfoHeader) + static_cast<ULONG64>(sizeof(VmqInfoRecord)) * queues;
    constexpr ULONG kOneRecord = sizeof(VmqInfoHeader) + sizeof(VmqInfoRecord);
    // There are three outcomes. A buffer without room for one record fails with the size needed.
    // One that holds a record but not all of them succeeds with the header alone. One that holds
    // everything gets the full list. With three queues, room for two records yields only the
    // header, whose count of 3 tells the caller how much to bring.
    if (buffer == NULL || length < kOneRecord) {
        // Never less than the one record the answer always takes, even with
        // no VM queue to list.
        const ULONG64 least = needed < kOneRecord ? kOneRecord : needed;
        *bytesWritten = 0;
        *bytesNeeded = static_cast<UINT>(least > kMaxUlong ? kMaxUlong : least);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    UCHAR* bytes = static_cast<UCHAR*>(buffer);
    VmqInfoHeader header = {GetMaxNumVPorts(), queues};
    if (length < needed) {
        // Only the header; what follows it is not left as the caller had it.
        RtlZeroMemory(bytes, kOneRecord);
        RtlCopyMemory(bytes, &header, sizeof(header));
        *bytesWritten = kOneRecord;
        return NDIS_STATUS_SUCCESS;
    }
    const ULONG total = static_cast<ULONG>(needed);
    // The size returned covers one record for each counted vPort, but only active ones are listed;
    // the records left over at the end stay zero.
    RtlZeroMemory(bytes, total);
    RtlCopyMemory(bytes, &header, sizeof(header));
    VirtualStationInterfaceManagement* table = m_adapter->VsiMgmt;
    ULONG written = 0;
    // The last condition keeps the writes inside the buffer, which was sized for `queues` records,
    // should the table hold more active VSIs than that.
    for (ULONG i = 0; table != NULL && i < table->GetMaxVsiSupport() && written < queues; ++i) {
        if (!table->IsVsiInUse(i)) {
            continue;
        }
        VirtualStationInterfaceData* vsi = table->GetVsiByIndex(i);
        if (vsi == NULL || vsi->GetType() != VsiType::VPort || vsi->GetVPortState() != kVPortActive) {
            continue;
        }
        const VirtualStationInterfaceQueues* q = vsi->GetQueues();
        // This is what FillRecord relies on; a VSI that fails it is left out, and the rest are
        // still listed.
        if (q == NULL || q->GetFirstRxQueue() == NULL || q->GetFirstTxQueue() == NULL) {
            QEL_CHECK(q != NULL && q->GetFirstRxQueue() != NULL && q->GetFirstTxQueue() != NULL);
            continue;
        }
        // Built in a zeroed local and then copied, so the caller's buffer need not be aligned and
        // padding bytes carry no old stack contents.
        VmqInfoRecord record;
        RtlZeroMemory(&record, sizeof(record));
        FillRecord(vsi, &record);
        RtlCopyMemory(bytes + sizeof(VmqInfoHeader) + static_cast<ULONG64>(written) * sizeof(VmqInfoRecord), &record,
                      sizeof(record));
        // Counts only the records stored, so skipped VSIs leave no gaps between them.
        ++written;
    }
    *bytesWritten = total;
    return NDIS_STATUS_SUCCESS;
}
