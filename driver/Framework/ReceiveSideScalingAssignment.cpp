// ReceiveSideScaling: the processor indirection table turned into a queue
// table, and the queues steered to the processors that serve them.
#include "AdapterContext.h"
#include "DriverGlobals.h"
#include "Interrupt/Interrupt.h"
#include "Interrupt/InterruptCtrl.h"
#include "Interrupt/SystemProcessorInfo.h"
#include "OsalMemory.h"
#include "ReceiveData.h"
#include "ReceiveSideScaling.h"
#include "Trace.h"
#include "TxQ.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceQueues.h"
#include "VmqConfiguration.h"

namespace {

// Queue ordinals fit the low seven bits of a CPU-to-queue byte.
constexpr ULONG kMaxQueueOrdinal = 0x7E;

// The i-th receive queue of the VSI.
ReceiveData* RxQueueAt(VirtualStationInterfaceData* vsi, ULONG ordinal)
{
    // A missing VSI or queue set yields NULL, so callers test the result before they steer
    // anything.
    const VirtualStationInterfaceQueues* queues = vsi != NULL ? vsi->GetQueues() : NULL;
    return queues != NULL ? queues->GetRxQueueAt(ordinal) : NULL;
}

// Called before and after steering, so the trace shows how the queue-to-vector mapping changed.
// Queues that are not running are skipped but still counted, which bounds the walk to the 127
// queues that ordinals 0 to 0x7E can name. A queue without a vector prints as -1.
void TraceQueues(AdapterContext* a, VirtualStationInterfaceData* vsi)
{
    const VirtualStationInterfaceQueues* queues = vsi != NULL ? vsi->GetQueues() : NULL;
    if (queues == NULL) {
        return;
    }
    ULONG count = 0;
    for (ReceiveData* rx = queues->GetFirstRxQueue(); rx != NULL && count <= kMaxQueueOrdinal;
         rx = queues->GetNextRxQueue(rx), ++count) {
        if (rx->m_queueState != QueueStateRunning) {
            continue;
        }
        const DefinedValue<ULONG> vector = a->InterruptCtrl.FindVectorOfQueuePair(rx);
        KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL, "Q%d=M%d",
                           static_cast<int>(rx->m_queueIndex),
                           vector.Defined() ? static_cast<int>(vector.Value()) : -1);
    }
}

// Frees the working arrays of one assignment.
struct WorkingArrays {
    // One byte per processor; 0x80 marks a processor that the indirection table names.
    PUCHAR mark = NULL;
    // Holds ULONG processor indexes, although the pointer is typed as bytes for the allocator.
    PUCHAR rssCpus = NULL;
    // Copy of the CPU-to-queue table as the previous assignment left it.
    PUCHAR oldCpuToQueue = NULL;
    // Holds one ULONG per table entry, not per processor. It is filled in by StartAssignment,
    // while AssignIndexes fills the other three in an instance of its own, so in each instance
    // some members stay NULL and reach OsalFreePool as NULL.
    PUCHAR indexes = NULL;
    ~WorkingArrays()
    {
        OsalFreePool(mark);
        OsalFreePool(rssCpus);
        OsalFreePool(oldCpuToQueue);
        OsalFreePool(indexes);
    }
};

}  // namespace

// Checks the stored table, picks the parameter block and vPort it applies to, lets
// AssignCpusToQueues rebuild the CPU-to-queue and hash-to-queue tables, then steers each queue
// that has a final assignment to its processor. In legacy RSS mode a vPort skips the rebuild and
// its queues are steered straight from the table.
NTSTATUS ReceiveSideScaling::ApplyIndirectionTable(DefinedValue<ULONG> vPortId)
{
    RssParameters* vPortRssParams = GetRssParams(vPortId);
    if (vPortRssParams->HashToCpuTable == NULL || vPortRssParams->CpuToQueueTable == NULL ||
        vPortRssParams->HashToQueueTable == NULL) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "RSS: the vPort has no table buffers");
        return STATUS_UNSUCCESSFUL;
    }
    QEL_CHECK(m_adapter->InterruptCtrl.m_numInterruptVectors > 1);
    QEL_CHECK(vPortRssParams->IndirectionTableInitialized);
    const BOOLEAN processorNumbers = vPortRssParams->HasProcessorNumberTable();
    ULONG entries = vPortRssParams->IndirectionTableEntries;
    // The entry size depends on the table form, so the limit is checked in bytes: 128
    // PROCESSOR_NUMBER entries of 4 bytes take 512 bytes and need a buffer of at least 1024, while
    // 128 one-byte entries need only 256.
    const ULONG entrySize = processorNumbers ? sizeof(PROCESSOR_NUMBER) : 1u;
    // The stored table never reaches beyond its half of the buffer.
    if (entries * entrySize > vPortRssParams->TableBufferBytes / 2u) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "RSS: %u entries do not fit the table buffer", entries);
        return STATUS_UNSUCCESSFUL;
    }
    if (processorNumbers) {
        TraceTable("Hash to CPU Table from NDIS",
                   reinterpret_cast<const PROCESSOR_NUMBER*>(vPortRssParams->HashToCpuTable), entries);
    } else {
        TraceTable("Hash to CPU Table from NDIS", vPortRssParams->HashToCpuTable, entries);
    }

    const BOOLEAN vmq = m_adapter->VmqConfiguration != NULL && m_adapter->VmqConfiguration->IsVmqEnabled();
    NTSTATUS status = STATUS_SUCCESS;
    RssParameters* params = vPortRssParams;
    DefinedValue<ULONG> target = vPortId;
    // A PROCESSOR_NUMBER table is accepted in two cases: a vPort is given and VM queues are
    // enabled, or neither holds. A mix of the two is refused. With a vPort, NDIS 6.60 is the
    // minimum.
    if (processorNumbers) {
        if (vPortId.Defined() && vmq) {
            if (DriverNdisVersion() < kNdisVersion660) {
                return STATUS_UNSUCCESSFUL;
            }
            // This path returns before the commits are restricted and leaves CpuToQueueTable and
            // HashToQueueTable as they were.
            if (IsLegacyRssMode()) {
                SteerVPortQueuesLegacy(vPortId, params);
                return STATUS_SUCCESS;
            }
        } else if (vmq || vPortId.Defined()) {
            QEL_TRACE(TRACE_LEVEL_ERROR, "RSS: a table of %s vPort does not fit the VM-queue state",
                      vPortId.Defined() ? "a" : "no");
            return STATUS_UNSUCCESSFUL;
        }
    } else {
        // Revision 1 parameters serve the default vPort alone.
        target = DefinedValue<ULONG>();
        params = &m_defaultParams;
        // The parameter block may have changed from the one checked at the top, so its entry
        // count, buffers and size are checked again. Entries are single bytes here, so the count
        // can be compared with the half buffer directly.
        entries = params->IndirectionTableEntries;
        if (params->HashToCpuTable == NULL || params->CpuToQueueTable == NULL || params->HashToQueueTable == NULL ||
            entries > params->TableBufferBytes / 2u) {
            return STATUS_UNSUCCESSFUL;
        }
    }

    MsixAffinityMgmt& affinity = m_adapter->InterruptCtrl.m_msixAffinityManagement;
    // Every return from here on has to be preceded by RestrictCommits(FALSE), on the failure path
    // as well as at the end.
    affinity.RestrictCommits(TRUE);
    if (processorNumbers) {
        // The pointer type of the first argument selects the overload, so the cast decides how the
        // table's bytes are read.
        status = AssignCpusToQueues(reinterpret_cast<PROCESSOR_NUMBER*>(params->HashToCpuTable), entries,
                                    params->CpuToQueueTable, m_numActiveProcessors, params->HashToQueueTable, target);
    } else {
        status = AssignCpusToQueues(params->HashToCpuTable, entries, params->CpuToQueueTable, m_numActiveProcessors,
                                    params->HashToQueueTable, target);
    }
    // The assignment fails only before it writes to any of the tables, so on this path the
    // previous processor and queue tables are still intact.
    if (!NT_SUCCESS(status)) {
        affinity.RestrictCommits(FALSE);
        return status;
    }

    // Set only around the steering loop and its traces; it has to be cleared again before the
    // function returns.
    m_adapter->m_rssSteering = TRUE;
    VirtualStationInterfaceData* vsi = VsiOfVPort(target);
    TraceQueues(m_adapter, vsi);
    // The position in CpuToQueueTable is the processor index and the byte holds the queue. With
    // the final flag in the top bit, 0x83 at position 5 steers queue 3 to processor 5. Bytes
    // without the flag were not settled by this assignment and are passed over.
    for (ULONG i = 0; i < m_numActiveProcessors; ++i) {
        const UCHAR byte = params->CpuToQueueTable[i];
        if ((byte & RssParameters::kFinalAssignment) == 0) {
            continue;
        }
        ReceiveData* queue = RxQueueAt(vsi, byte & RssParameters::kNoQueue);
        PROCESSOR_NUMBER number = {};
        CpuNumber cpu;
        // The table is indexed by the system-wide processor index, but steering takes a group and
        // a number, so the index is converted back here.
        const NTSTATUS Status = KeGetProcessorNumberFromIndex(i, &number);
        if (QEL_CHECK(Status == STATUS_SUCCESS)) {
            cpu = CpuNumber(number.Group, number.Number);
        }
        if (queue != NULL && m_adapter->Interrupt != NULL) {
            (void)m_adapter->Interrupt->SteerQueueVector(queue, cpu, kSteerRssQueue);
        }
    }
    TraceQueues(m_adapter, vsi);
    m_adapter->m_rssSteering = FALSE;
    affinity.RestrictCommits(FALSE);
    return STATUS_SUCCESS;
}

namespace {

// The common start of both table forms: the arguments checked and the
// processor index array allocated.
NTSTATUS StartAssignment(const VOID* table, ULONG entries, PUCHAR cpuToQueue, PUCHAR hashToQueue, WorkingArrays& work,
                         ULONG** indexes)
{
    if (table == NULL || entries == 0 || cpuToQueue == NULL || hashToQueue == NULL) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "RSS: a table without entries changes nothing");
        return STATUS_UNSUCCESSFUL;
    }
    // The array belongs to work, and the pointer handed out through indexes is only borrowed. It
    // is valid until the caller's WorkingArrays goes out of scope.
    work.indexes = static_cast<PUCHAR>(RssAllocatePool(static_cast<SIZE_T>(entries) * sizeof(ULONG), kRssWorkTag));
    if (work.indexes == NULL) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "RSS: no memory for the assignment");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *indexes = reinterpret_cast<ULONG*>(work.indexes);
    return STATUS_SUCCESS;
}

}  // namespace

// Widens the byte table to processor indexes, lets AssignIndexes do the work on that copy, and
// writes the copy back only on success. The whole table is validated first, so one bad entry
// leaves all three tables unchanged.
NTSTATUS ReceiveSideScaling::AssignCpusToQueues(PUCHAR table, ULONG entries, PUCHAR cpuToQueue, ULONG processors,
                                                PUCHAR hashToQueue, DefinedValue<ULONG> vPortId)
{
    WorkingArrays work;
    ULONG* indexes = NULL;
    const NTSTATUS started = StartAssignment(table, entries, cpuToQueue, hashToQueue, work, &indexes);
    if (!NT_SUCCESS(started)) {
        return started;
    }
    for (ULONG i = 0; i < entries; ++i) {
        indexes[i] = table[i];
        // AssignIndexes uses these values as array subscripts without checking them again, so an
        // index outside the active processors must be stopped here.
        if (indexes[i] >= processors) {
            QEL_TRACE(TRACE_LEVEL_ERROR, "RSS: entry %u names processor %u, not an active one", i, indexes[i]);
            return NDIS_STATUS_INVALID_DATA;
        }
    }
    const NTSTATUS status = AssignIndexes(indexes, entries, cpuToQueue, processors, hashToQueue, vPortId);
    if (NT_SUCCESS(status)) {
        // The write-back is needed because normalization may have moved entries to other
        // processors; the stored table then agrees with the hash-to-queue table.
        for (ULONG i = 0; i < entries; ++i) {
            const ULONG NewValue = indexes[i];
            // A cell holds one byte, so an index above 255 cannot be stored and the cell would
            // keep its former value.
            if (QEL_CHECK((NewValue & ~0xFFu) == 0)) {
                table[i] = static_cast<UCHAR>(NewValue);
            }
        }
    }
    return status;
}

// Same sequence as the byte form, with a conversion from group and number to processor index on
// the way in and back again on the way out.
NTSTATUS ReceiveSideScaling::AssignCpusToQueues(PROCESSOR_NUMBER* table, ULONG entries, PUCHAR cpuToQueue,
                                                ULONG processors, PUCHAR hashToQueue, DefinedValue<ULONG> vPortId)
{
    WorkingArrays work;
    ULONG* indexes = NULL;
    const NTSTATUS started = StartAssignment(table, entries, cpuToQueue, hashToQueue, work, &indexes);
    if (!NT_SUCCESS(started)) {
        return started;
    }
    for (ULONG i = 0; i < entries; ++i) {
        // Reserved is cleared in a local copy, so the stored table is not modified before the
        // assignment has succeeded.
        PROCESSOR_NUMBER number = table[i];
        number.Reserved = 0;
        indexes[i] = KeGetProcessorIndexFromNumber(&number);
        // KeGetProcessorIndexFromNumber returns INVALID_PROCESSOR_INDEX, the largest ULONG, for a
        // processor that is not active, so this one comparison also catches a failed conversion.
        if (indexes[i] >= processors) {
            QEL_TRACE(TRACE_LEVEL_ERROR, "RSS: entry %u names processor %u:%u, not an active one", i, table[i].Group,
                      table[i].Number);
            return NDIS_STATUS_INVALID_DATA;
        }
    }
    const NTSTATUS status = AssignIndexes(indexes, entries, cpuToQueue, processors, hashToQueue, vPortId);
    if (NT_SUCCESS(status)) {
        for (ULONG i = 0; i < entries; ++i) {
            PROCESSOR_NUMBER number = {};
            const NTSTATUS found = KeGetProcessorNumberFromIndex(indexes[i], &number);
            // If the index cannot be converted back, the entry falls back to group 0, processor 0.
            if (!QEL_CHECK(NT_SUCCESS(found))) {
                number = PROCESSOR_NUMBER{};
            }
            number.Reserved = 0;
            table[i] = number;
        }
    }
    return status;
}

// Expects every index to be below processors. Example with 8 processors, two queues, no earlier
// assignment and a table of 2, 4, 2, 6: the RSS processors are {2, 4, 6}, queue 0 goes to
// processor 2 and queue 1 to processor 4. Processor 6 is one too many, so its entry becomes 2. The
// table ends as 2, 4, 2, 2 and the hash-to-queue table as 0, 1, 0, 0.
NTSTATUS ReceiveSideScaling::AssignIndexes(ULONG* indexes, ULONG entries, PUCHAR cpuToQueue, ULONG processors,
                                           PUCHAR hashToQueue, DefinedValue<ULONG> vPortId)
{
    // Two separate counts: numRssQueues limits how many processors take part, while vsiQueues is
    // the number of receive queues found by walking the VSI and decides whether an old queue
    // ordinal still exists.
    ULONG numRssQueues = GetQueueCount(vPortId);
    const ULONG vsiQueues = CountVsiRxQueues(vPortId);
    if (numRssQueues == 0 || vsiQueues == 0) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "RSS: the vPort has no queues, the table changes nothing");
        return STATUS_UNSUCCESSFUL;
    }
    // Caps the count at 127, so the highest ordinal is 0x7E and never equals the kNoQueue marker.
    if (numRssQueues > kMaxQueueOrdinal + 1) {
        numRssQueues = kMaxQueueOrdinal + 1;
    }
    WorkingArrays work;
    if (!AllocatePerProcessorArray(&work.mark, 1, 0) || !AllocatePerProcessorArray(&work.rssCpus, sizeof(ULONG), 0) ||
        !AllocatePerProcessorArray(&work.oldCpuToQueue, 1, RssParameters::kNoQueue)) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "RSS: no memory for the assignment's working arrays");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The arrays were sized for the processors active now.
    if (!QEL_CHECK(processors <= m_numActiveProcessors)) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG* rssCpus = reinterpret_cast<ULONG*>(work.rssCpus);
    for (ULONG i = 0; i < entries; ++i) {
        // Marking removes duplicates: a processor named by many entries is collected once.
        work.mark[indexes[i]] = 0x80;
    }
    const ULONG numCpusInRssCpus = CollectRssCpus(work.mark, processors, rssCpus);
    QEL_CHECK(numCpusInRssCpus > 0);
    const ULONG count = CompleteRssCpus(rssCpus, numCpusInRssCpus, processors, numRssQueues);

    // The old table must be copied before the fill below wipes it, since KeepReusableAssignments
    // reads the copy.
    RtlCopyMemory(work.oldCpuToQueue, cpuToQueue, processors);
    RtlFillMemory(cpuToQueue, processors, RssParameters::kNoQueue);
    // The order of these four steps matters. Kept assignments go in first so that new ones take
    // only free processors, and the entries must be normalized before they are translated to
    // queues, or they could point to a processor that has no queue.
    KeepReusableAssignments(rssCpus, count, numRssQueues, work.oldCpuToQueue, cpuToQueue, vsiQueues);
    AssignQueuesToFreeCpus(rssCpus, count, cpuToQueue, processors, vPortId);
    NormalizeHashToCpuTable(indexes, entries, rssCpus, count, numRssQueues);
    BuildHashToQueueTable(indexes, entries, cpuToQueue, processors, hashToQueue);
    return STATUS_SUCCESS;
}

// Lists the marked processors in ascending index order and returns their number. rssCpus must have
// room for one ULONG per processor; slots past the returned count stay zero.
ULONG ReceiveSideScaling::CollectRssCpus(const UCHAR* mark, ULONG processors, ULONG* rssCpus)
{
    RtlZeroMemory(rssCpus, static_cast<SIZE_T>(processors) * sizeof(ULONG));
    ULONG n = 0;
    for (ULONG i = 0; i < processors; ++i) {
        if ((mark[i] & 0x80) != 0) {
            rssCpus[n++] = i;
        }
    }
    QEL_TRACE(TRACE_LEVEL_VERBOSE, "RssCpus: %u processors", n);
    return n;
}

// Extends the list until there is a processor for each queue or no processor is left. New ones are
// appended, so those named by the table keep the front positions, which are served first. If the
// table names only processor 3, four queues are wanted and info lists processors in index order,
// the result is {3, 0, 1, 2}.
ULONG ReceiveSideScaling::CompleteRssCpus(ULONG* rssCpus, ULONG count, ULONG processors, ULONG numRssQueues)
{
    const SystemProcessorInfo* info = m_adapter->GetSystemProcessorInfo();
    for (ULONG i = 0; i < processors && count < numRssQueues && count < processors; ++i) {
        CpuNumber cpu = info != NULL ? info->GetCpuNumber(i) : CpuNumber(i);
        // An undefined processor is replaced by group 0, number 0; the duplicate test below keeps
        // it from being listed twice.
        if (!QEL_CHECK(cpu.Defined())) {
            cpu = CpuNumber(0, 0);
        }
        PROCESSOR_NUMBER number = {};
        number.Group = cpu.Group();
        number.Number = cpu.Number();
        const ULONG index = KeGetProcessorIndexFromNumber(&number);
        if (index >= processors) {
            continue;
        }
        BOOLEAN present = FALSE;
        // Each processor may be listed only once: a repeated one would use up a position without
        // offering a queue another place.
        for (ULONG k = 0; k < count && !present; ++k) {
            present = rssCpus[k] == index ? TRUE : FALSE;
        }
        if (!present) {
            rssCpus[count++] = index;
        }
    }
    QEL_TRACE(TRACE_LEVEL_VERBOSE, "RssCpusFull: %u processors", count);
    return count;
}

// Keeps a queue on the processor that already serves it, so a new table moves as few queues as it
// can. Only the first numRssQueues positions are considered; a processor further back loses its
// queue. Kept bytes are written without the final flag, which AssignQueuesToFreeCpus adds: an old
// 0x82 comes back as 0x02.
void ReceiveSideScaling::KeepReusableAssignments(const ULONG* rssCpus, ULONG count, ULONG numRssQueues,
                                                 const UCHAR* oldCpuToQueue, PUCHAR cpuToQueue, ULONG vsiQueues)
{
    for (ULONG k = 0; k < numRssQueues && k < count; ++k) {
        // kNoQueue is both the mask for the queue bits and the value for no queue. Masking removes
        // the final flag of the previous assignment.
        const UCHAR old = oldCpuToQueue[rssCpus[k]] & RssParameters::kNoQueue;
        // Only a queue the VSI still has keeps its processor.
        if (old != RssParameters::kNoQueue && old < vsiQueues) {
            cpuToQueue[rssCpus[k]] = old;
        }
    }
    QEL_TRACE(TRACE_LEVEL_VERBOSE, "CpuToQueue, kept old reusable assignments");
}

// Gives each queue a processor and sets the final flag. A queue first looks for the byte kept for
// it, then takes the first free processor in rssCpus order. If neither exists it stays without a
// processor. Receive and transmit queues are walked together, so ordinals stop at the shorter
// list.
void ReceiveSideScaling::AssignQueuesToFreeCpus(const ULONG* rssCpus, ULONG count, PUCHAR cpuToQueue, ULONG processors,
                                                DefinedValue<ULONG> vPortId)
{
    VirtualStationInterfaceData* vsi = VsiOfVPort(vPortId);
    const VirtualStationInterfaceQueues* queues = vsi != NULL ? vsi->GetQueues() : NULL;
    if (queues == NULL) {
        return;
    }
    const ReceiveData* rx = queues->GetFirstRxQueue();
    const TxQ* tx = queues->GetFirstTxQueue();
    for (ULONG q = 0; rx != NULL && tx != NULL && q <= kMaxQueueOrdinal;
         ++q, rx = queues->GetNextRxQueue(rx), tx = queues->GetNextTxQueue(tx)) {
        BOOLEAN done = FALSE;
        for (ULONG i = 0; i < processors && !done; ++i) {
            // Matches only a kept byte that is not yet final: q has no flag and is at most 0x7E,
            // so neither a finished byte nor an empty one can equal it.
            if (cpuToQueue[i] == q) {
                cpuToQueue[i] = static_cast<UCHAR>(q | RssParameters::kFinalAssignment);
                done = TRUE;
            }
        }
        for (ULONG k = 0; k < count && !done; ++k) {
            // A kept byte whose queue has not had its turn does not count as free, so an earlier
            // queue cannot take its processor.
            if ((cpuToQueue[rssCpus[k]] & RssParameters::kNoQueue) == RssParameters::kNoQueue) {
                cpuToQueue[rssCpus[k]] = static_cast<UCHAR>(q | RssParameters::kFinalAssignment);
                done = TRUE;
            }
        }
    }
    QEL_TRACE(TRACE_LEVEL_VERBOSE, "CpuToQueue, added new assignments and MSB");
}

// Redirects entries whose processor lies beyond the first numRssQueues positions of rssCpus. With
// two queues and {2, 4, 6}, processor 6 is at position 2, and 2 % 2 = 0 selects processor 2.
// numRssQueues must not be zero; AssignIndexes has ruled that out.
void ReceiveSideScaling::NormalizeHashToCpuTable(ULONG* indexes, ULONG entries, const ULONG* rssCpus, ULONG count,
                                                 ULONG numRssQueues)
{
    for (ULONG i = 0; i < entries; ++i) {
        // A processor missing from the list leaves j at 0, which is below numRssQueues, so its
        // entry stays as it is.
        ULONG j = 0;
        for (ULONG k = 0; k < count; ++k) {
            if (rssCpus[k] == indexes[i]) {
                j = k;
                break;
            }
        }
        if (j >= numRssQueues) {
            indexes[i] = rssCpus[j % numRssQueues];
        }
    }
    QEL_TRACE(TRACE_LEVEL_VERBOSE, "HashToCpu, normalized");
}

void ReceiveSideScaling::BuildHashToQueueTable(const ULONG* indexes, ULONG entries, const UCHAR* cpuToQueue,
                                               ULONG processors, PUCHAR hashToQueue)
{
    RtlZeroMemory(hashToQueue, entries);
    for (ULONG i = 0; i < entries; ++i) {
        // Looks up the queue by way of the entry's processor: a byte of 0x81 yields queue 1 once
        // the flag is masked off. A processor without a queue yields kNoQueue.
        const UCHAR byte = indexes[i] < processors ? cpuToQueue[indexes[i]] : RssParameters::kNoQueue;
        QEL_CHECK((byte & 0x80) != 0);
        hashToQueue[i] = static_cast<UCHAR>(byte & RssParameters::kNoQueue);
    }
}

// Stops counting at 127, the same cap AssignIndexes puts on numRssQueues. The result is 0 if the
// vPort has no VSI or the VSI has no queue set.
ULONG ReceiveSideScaling::CountVsiRxQueues(DefinedValue<ULONG> vPortId)
{
    VirtualStationInterfaceData* vsi = VsiOfVPort(vPortId);
    const VirtualStationInterfaceQueues* queues = vsi != NULL ? vsi->GetQueues() : NULL;
    ULONG count = 0;
    for (const ReceiveData* rx = queues != NULL ? queues->GetFirstRxQueue() : NULL;
         rx != NULL && count <= kMaxQueueOrdinal; rx = queues->GetNextRxQueue(rx)) {
        ++count;
    }
    return count;
}

// Steers queue i by table entry i, wrapping round when there are more queues than entries. No
// CPU-to-queue table is built, and earlier assignments are not considered.
void ReceiveSideScaling::SteerVPortQueuesLegacy(DefinedValue<ULONG> vPortId, RssParameters* params)
{
    VirtualStationInterfaceData* vsi = VsiOfVPort(vPortId);
    const VirtualStationInterfaceQueues* queues = vsi != NULL ? vsi->GetQueues() : NULL;
    const ULONG n = params != NULL ? params->IndirectionTableEntries : 0;
    QEL_TRACE(TRACE_LEVEL_INFORMATION, "RSS: vPort with %u queues, table of %u entries",
              queues != NULL ? queues->GetNumQueuePairs() : 0u, n);
    // n is 0 when params is NULL, so the test of n has to come before params is dereferenced.
    if (queues == NULL || n == 0 || params->HashToCpuTable == NULL || m_adapter->Interrupt == NULL) {
        return;
    }
    const PROCESSOR_NUMBER* table = reinterpret_cast<const PROCESSOR_NUMBER*>(params->HashToCpuTable);
    ULONG skipped = 0;
    ULONG ordinal = 0;
    for (ReceiveData* rx = queues->GetFirstRxQueue(); rx != NULL && ordinal <= kMaxQueueOrdinal;
         rx = queues->GetNextRxQueue(rx), ++ordinal) {
        ULONG j = ordinal;
        // With fewer queues in the traffic class than table entries, a queue steps past entries
        // that repeat the processor just before its own position. For a table of A, A, B, C, queue
        // 1 starts at entry 1, finds A again and takes B from entry 2.
        if (queues->GetTcQueueCount(rx->m_trafficClass) < n && j != 0) {
            const ULONG p = (j - 1) % n;
            // The test against p ends the search after one full round, so a table that names a
            // single processor cannot loop forever.
            while ((j % n) != p && table[j % n].Group == table[p].Group && table[j % n].Number == table[p].Number) {
                ++j;
                ++skipped;
            }
        }
        const PROCESSOR_NUMBER& entry = table[j % n];
        (void)m_adapter->Interrupt->SteerQueueVector(rx, CpuNumber(entry.Group & 0xFFu, entry.Number),
                                                     kSteerLegacyVPortQueue);
    }
    if (skipped != 0) {
        QEL_TRACE(TRACE_LEVEL_INFORMATION, "RSS: %u entries skipped", skipped);
    }
}

namespace {

// Rows of 16 cells, runs of one value compressed.
template <class Cell>
void TraceCells(const CHAR* title, ULONG entries, Cell cell)
{
    QEL_TRACE(TRACE_LEVEL_VERBOSE, "%s: %u entries", title, entries);
    ULONG i = 0;
    while (i < entries) {
        // Twelve characters per cell are enough: a group of three digits, a colon, two digits for
        // the number, a run mark such as *005 and a space make 11. The extra byte keeps the row
        // terminated.
        CHAR row[16 * 12 + 1] = {};
        ULONG used = 0;
        const ULONG start = i;
        for (ULONG cells = 0; cells < 16 && i < entries; ++cells) {
            ULONG run = 1;
            while (i + run < entries && cell(i + run) == cell(i)) {
                ++run;
            }
            // Format writes no terminator, so the loop that copies the text relies on this zeroed
            // buffer to find the end.
            CHAR text[12] = {};
            cell.Format(i, text, sizeof(text));
            for (ULONG c = 0; text[c] != 0 && used + 1 < sizeof(row); ++c) {
                row[used++] = text[c];
            }
            // Only runs of three or more are compressed: five bytes of 03 print as 03*005, while
            // two print separately. Resetting run to 1 makes the index advance by a single entry.
            if (run > 2 && used + 4 < sizeof(row)) {
                row[used++] = '*';
                row[used++] = static_cast<CHAR>('0' + (run / 100) % 10);
                row[used++] = static_cast<CHAR>('0' + (run / 10) % 10);
                row[used++] = static_cast<CHAR>('0' + run % 10);
            } else {
                run = 1;
            }
            if (used + 1 < sizeof(row)) {
                row[used++] = ' ';
            }
            i += run;
        }
        // The row is labelled with its first entry's index, because compressed runs let 16 cells
        // cover more than 16 entries.
        QEL_TRACE(TRACE_LEVEL_VERBOSE, "  [%03u] %s", start, row);
    }
}

constexpr CHAR kHex[] = "0123456789ABCDEF";

// Cell type for TraceCells: the call operator gives the value by which neighbours are compared,
// and Format gives the printed text.
struct ByteCells {
    const UCHAR* table;
    ULONG operator()(ULONG i) const { return table[i]; }
    void Format(ULONG i, CHAR* text, ULONG) const
    {
        text[0] = kHex[table[i] >> 4];
        text[1] = kHex[table[i] & 0xF];
    }
};

struct ProcessorCells {
    const PROCESSOR_NUMBER* table;
    BOOLEAN grouped;
    // Number has eight bits, so shifting the group by 8 gives different processors different
    // values and a run never joins two of them.
    ULONG operator()(ULONG i) const { return static_cast<ULONG>(table[i].Group) << 8 | table[i].Number; }
    void Format(ULONG i, CHAR* text, ULONG) const
    {
        ULONG at = 0;
        if (grouped) {
            // The limit of 999 (0x3E7) keeps the group within three hex digits. Group 300 prints
            // as 12C followed by a colon.
            const ULONG group = table[i].Group < 1000 ? table[i].Group : 999;
            if (group >= 100) text[at++] = kHex[(group >> 8) & 0xF];
            if (group >= 16) text[at++] = kHex[(group >> 4) & 0xF];
            text[at++] = kHex[group & 0xF];
            text[at++] = ':';
        }
        text[at++] = kHex[table[i].Number >> 4];
        text[at++] = kHex[table[i].Number & 0xF];
    }
};

}  // namespace

void ReceiveSideScaling::TraceTable(const CHAR* title, const UCHAR* table, ULONG entries)
{
    if (table != NULL) {
        TraceCells(title, entries, ByteCells{table});
    }
}

void ReceiveSideScaling::TraceTable(const CHAR* title, const PROCESSOR_NUMBER* table, ULONG entries)
{
    if (table == NULL) {
        return;
    }
    // The whole table is scanned before printing so that all cells have one format: a single entry
    // outside group 0 makes every cell show its group.
    BOOLEAN grouped = FALSE;
    BOOLEAN outOfRange = FALSE;
    for (ULONG i = 0; i < entries; ++i) {
        // The table comes from the request: a group this large is the
        // caller's, not a fault of ours (the processor checks refuse it).
        outOfRange = outOfRange || table[i].Group >= 1000 ? TRUE : FALSE;
        grouped = grouped || table[i].Group != 0 ? TRUE : FALSE;
    }
    // This only warns. The table is still printed, with such groups shown as 3E7.
    if (outOfRange) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "RSS: %s names a processor group of 1000 or more", title);
    }
    TraceCells(title, entries, ProcessorCells{table, grouped});
}
