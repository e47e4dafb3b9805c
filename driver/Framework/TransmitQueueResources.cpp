// The transmit queues' resources (descriptor ring, software packets,
// coalesce chunks and their scatter-gather lists), the copy of
// over-fragmented net buffers into chunks, the queues' start, stop and
// flush, and the counts the OIDs, the idle wait and the hang check read.
#include "Transmit.h"

#include "AdapterConfiguration.h"
#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "DeviceResourceContext.h"
#include "EtwProvider.h"
#include "KorvuMessages.h"
#include "Message.h"
#include "OsalMemory.h"
#include "OsalTime.h"
#include "QueuePairMgmt.h"
#include "ReceiveSideScalingConfiguration.h"
#include "SingleRootIoVirtualizationConfiguration.h"
#include "Stopwatch.h"
#include "Trace.h"
#include "TransmitConfiguration.h"
#include "TransmitPacket.h"
#include "TxQ.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceQueues.h"
#include "VmqConfiguration.h"

namespace {

// The ring is allocated with this many spare descriptors so that its start
// can be aligned.
constexpr ULONG kRingSpareDescriptors = 256;
// Has to be a power of two, because the ring's start is rounded up with a mask. The spare
// descriptors must cover the up to 4095 bytes this rounding skips.
constexpr ULONG kRingAlignment = 4096;
constexpr ULONG kMinRingDescriptors = 128;
constexpr ULONG kDescriptorRingKind = 2;
// Coalesce chunks: 2048 bytes each, taken and given back 64 at a time.
constexpr ULONG kChunkBytes = 2048;
// The count of chunks stays a multiple of this, and an allocation that fails is tried again with
// one step less.
constexpr ULONG kChunkStep = 64;
// Added to the size of both coalesce allocations, so that moving the start up by as much as 127
// bytes still leaves room for what was asked.
constexpr ULONG kChunkAlignment = 128;
// One preallocated list per chunk (and two spare): a header and two
// elements.
constexpr ULONG kSgSlotBytes = 64;
constexpr ULONG kSgSpareSlots = 2;
// The chunks form one contiguous area used as a ring, so a packet is cut at most once, where it
// passes the area's end.
constexpr ULONG kMaxCoalesceElements = 2;
// The stall stopwatches of a queue (milliseconds, factor 2).
constexpr LONG kProgressWatchMs = 8000;
constexpr LONG kCompletionWatchMs = 30000;
constexpr LONG kStallWatchFactor = 2;
// Waits of a stop: 50-microsecond stalls; senders and the completion pass
// get 100 ms to leave, the newest reported packet 200 ms to be done.
constexpr ULONG kStopStallUs = 50;
constexpr ULONG kLeaveWaitSteps = 2000;
constexpr ULONG kDoneWaitSteps = 4000;
constexpr ULONG kAfterTimeoutDelayMs = 50;
constexpr LONG kStopPhaseThresholdUs = 500;
// Byte of a descriptor holding dataType (bits 64-67) and its done value.
constexpr ULONG kDescriptorTypeByte = 8;
constexpr UCHAR kDescriptorDone = 0x0F;
constexpr ULONG kSoftwarePacketTag = OsalMakeTag('K', 'v', 'T', 'p');
constexpr ULONG kCoalesceSgListTag = OsalMakeTag('K', 'v', 'T', 'c');

// Doubles one bit while it stays at or below the value: 1000 gives 512, 512 gives 512 and 0 gives
// 0. For values from 0x80000000 up the bit is shifted out and becomes 0, which ends the loop.
ULONG LargestPowerOfTwoAtMost(ULONG value)
{
    ULONG result = 0;
    for (ULONG bit = 1; bit != 0 && bit <= value; bit <<= 1) {
        result = bit;
    }
    return result;
}

// Turns a running position into a ring slot. The mask works only for a count that is a power of
// two. It also takes the position before 0: -1 in a ring of 512 gives slot 511.
ULONG RingIndex(LONG index, ULONG count) { return static_cast<ULONG>(index) & (count - 1); }

// The bytes are volatile because the device writes them: each poll of a waiting loop has to read
// memory again.
volatile UCHAR* DescriptorBytes(const TxQ* txQ, ULONG index)
{
    return reinterpret_cast<volatile UCHAR*>(txQ->m_descriptorRing) +
           static_cast<SIZE_T>(index) * TxQ::kDescriptorBytes;
}

BOOLEAN IsDescriptorDone(const TxQ* txQ, ULONG index)
{
    return (DescriptorBytes(txQ, index)[kDescriptorTypeByte] & 0x0F) == kDescriptorDone ? TRUE : FALSE;
}

// Waits with 50-microsecond stalls until `idle` holds, at most `steps`
// times; FALSE when it never did.
template <class Idle>
BOOLEAN StallUntil(Idle idle, ULONG steps)
{
    // The condition is tested before each stall and once more after the last one, so a change
    // during the final stall still counts. The stall keeps the processor busy instead of giving it
    // up, so the step counts have to stay small.
    for (ULONG i = 0; i < steps; ++i) {
        if (idle()) {
            return TRUE;
        }
        KeStallExecutionProcessor(kStopStallUs);
    }
    return idle() ? TRUE : FALSE;
}

// Exchanging 0 for 0 leaves the counter unchanged and serves as an atomic read with a full memory
// barrier.
BOOLEAN NoSenders(TxQ* txQ) { return InterlockedCompareExchange(&txQ->m_inFlightSenders, 0, 0) == 0 ? TRUE : FALSE; }
BOOLEAN NotInProcess(TxQ* txQ) { return InterlockedCompareExchange(&txQ->m_queueInProcess, 0, 0) == 0 ? TRUE : FALSE; }

// The slot of the last descriptor of the newest packet that asked the device
// for a report, or -1 when none of the outstanding packets did.
LONG NewestReportingPacket(const TxQ* txQ)
{
    const ULONG count = txQ->m_descriptorCount;
    if (txQ->m_swPackets == NULL || count == 0 || txQ->m_descriptorTail == txQ->m_descriptorHeadVirtual) {
        return -1;
    }
    // Positions keep running and are masked only for access, so their difference is the number of
    // descriptors outstanding. With the tail at 1030 and the head at 1000 in a ring of 512, that
    // is 30, and the walk starts at slot 5.
    ULONG outstanding = static_cast<ULONG>(txQ->m_descriptorTail - txQ->m_descriptorHeadVirtual);
    ULONG last = RingIndex(txQ->m_descriptorTail - 1, count);
    while (outstanding > 0) {
        const SwPacket& packet = txQ->m_swPackets[last];
        // A record that is unused, empty or larger than what is left does not describe this ring.
        // The walk gives up here, as a wrong count would lead it into slots of other packets.
        if (!SWP_TEST_FLAG(&packet, SWP_USED) || packet.m_descriptorCount == 0 ||
            packet.m_descriptorCount > outstanding) {
            return -1;
        }
        if (SWP_TEST_FLAG(&packet, SWP_REPORTS)) {
            return static_cast<LONG>(last);
        }
        outstanding -= packet.m_descriptorCount;
        // Steps back to the last descriptor of the packet before; the ring size is added first so
        // the value stays positive. From slot 5, a packet of 8 descriptors in a ring of 512 leads
        // to slot 509.
        last = (last + count - packet.m_descriptorCount) & (count - 1);
    }
    return -1;
}

// The end of what the device was seen to send: with `abortUnconfirmed` the
// position after the newest packet it reported done (the packets past it get
// NDIS_STATUS_REQUEST_ABORTED), else the tail (all of them success).
LONG ConfirmedRingEnd(const TxQ* txQ, BOOLEAN abortUnconfirmed)
{
    if (!abortUnconfirmed) {
        return txQ->m_descriptorTail;
    }
    const ULONG count = txQ->m_descriptorCount;
    // Goes back from the tail one packet at a time until a packet's last descriptor is done.
    // Packets before that one count as sent too, even those that asked for no report of their own.
    LONG position = txQ->m_descriptorTail;
    while (position != txQ->m_descriptorHeadVirtual) {
        const ULONG last = RingIndex(position - 1, count);
        const SwPacket& packet = txQ->m_swPackets[last];
        // On a record that does not fit, the search ends with the head as the answer, so no packet
        // counts as confirmed.
        if (!SWP_TEST_FLAG(&packet, SWP_USED) || packet.m_descriptorCount == 0 ||
            packet.m_descriptorCount > static_cast<ULONG>(position - txQ->m_descriptorHeadVirtual)) {
            break;
        }
        if (IsDescriptorDone(txQ, last)) {
            return position;
        }
        position -= static_cast<LONG>(packet.m_descriptorCount);
    }
    return txQ->m_descriptorHeadVirtual;
}

}  // namespace

// ---------------------------------------------------------------- flushing the ring

BOOLEAN Transmit::FlushSwPacket(TxQ* txQ, SwPacket* first, SwPacket* last, ULONG lastIndex, NDIS_STATUS status)
{
    BOOLEAN completed = FALSE;
    // A packet's net buffer is kept in the record of its last descriptor, while the walk finds its
    // descriptor count in the record of its first. That is why both records are passed in. If a
    // check fails, nothing is completed, but the records are still cleared.
    if (QEL_CHECK(SWP_TEST_FLAG(last, SWP_USED)) && QEL_CHECK(last->NetBuffer != NULL)) {
        completed = TRUE;
        PNET_BUFFER netBuffer = last->NetBuffer;
        // A coalesced packet holds chunks of this queue, so it takes the path that is given the
        // queue as well.
        if (TransmitPacket::IsCoalesced(netBuffer)) {
            CompleteCoalescedNetBuffer(netBuffer, txQ, status);
        } else {
            CompleteNetBuffer(netBuffer, status);
        }
    }
    // Wipes the descriptor from the type byte on. Without this, the old done value could make the
    // next packet in this slot look finished before the device has sent it.
    volatile UCHAR* descriptor = DescriptorBytes(txQ, lastIndex);
    for (ULONG b = kDescriptorTypeByte; b < TxQ::kDescriptorBytes; ++b) {
        descriptor[b] = 0;
    }
    // Leaves the record as ResetSwPackets does: zero, apart from the adapter and the timestamp
    // mark. The net buffer must be completed before this, since its pointer is lost here.
    RtlZeroMemory(last, sizeof(*last));
    last->m_adapter = m_adapter;
    last->m_timestampIndex = kSwPacketNoTimestamp;
    // The first record is a different one when the packet has several descriptors, so its count is
    // cleared separately.
    first->m_descriptorCount = 0;
    first->m_lastDescriptorIndex = 0;
    return completed;
}

// Completes the packets from the head up to the tail and returns how many had a net buffer to
// complete. Those starting before confirmedEnd get success, the others are aborted and also
// counted in `aborted`. The queue's own head is not moved here; FlushRing does that afterwards.
ULONG Transmit::FlushSwPacketRange(TxQ* txQ, LONG confirmedEnd, ULONG* aborted)
{
    const ULONG count = txQ->m_descriptorCount;
    ULONG packets = 0;
    LONG head = txQ->m_descriptorHeadVirtual;
    while (head != txQ->m_descriptorTail) {
        SwPacket* first = &txQ->m_swPackets[RingIndex(head, count)];
        const ULONG n = first->m_descriptorCount;
        const ULONG outstanding = static_cast<ULONG>(txQ->m_descriptorTail - head);
        if (!QEL_CHECK(n != 0 && n <= outstanding)) {
            // A ring whose records do not describe it: what is left is
            // released without completion rather than walked wrongly.
            break;
        }
        // The packet's last descriptor, found from its first: a packet of 3 at position 510 in a
        // ring of 512 ends at position 512, which is slot 0.
        const ULONG lastIndex = RingIndex(head + static_cast<LONG>(n) - 1, count);
        SwPacket* last = &txQ->m_swPackets[lastIndex];
        const NDIS_STATUS status = head < confirmedEnd ? NDIS_STATUS_SUCCESS : NDIS_STATUS_REQUEST_ABORTED;
        if (FlushSwPacket(txQ, first, last, lastIndex, status)) {
            *aborted += status != NDIS_STATUS_SUCCESS ? 1 : 0;
            ++packets;
        }
        head += static_cast<LONG>(n);
    }
    return packets;
}

// Empties the ring in software. The function takes no lock, so its callers must keep senders and
// completion passes away from the ring while it runs.
void Transmit::FlushRing(TxQ* txQ, BOOLEAN abortUnconfirmed)
{
    const ULONG count = txQ->m_descriptorCount;
    if (txQ->m_swPackets == NULL || txQ->m_descriptorRing == NULL || count == 0) {
        return;
    }
    ULONG aborted = 0;
    // The confirmed end is worked out before the first packet is flushed. It depends on the done
    // values in the descriptors, and flushing clears them.
    const ULONG packets = FlushSwPacketRange(txQ, ConfirmedRingEnd(txQ, abortUnconfirmed), &aborted);
    // The head jumps to the tail even when the walk broke off early, so a ring with bad records
    // also ends up empty.
    txQ->m_descriptorHeadVirtual = txQ->m_descriptorTail;
    txQ->m_cleanIndex = RingIndex(txQ->m_descriptorTail, count);
    // Grows by one for each packet completed by this flush.
    txQ->m_counters.completedNbls += packets;
    if (packets != 0) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), aborted != 0 ? TRACE_LEVEL_WARNING : TRACE_LEVEL_VERBOSE,
                           KORVU_TRACE_FLAG_GENERAL, "transmit queue %u: flushed %u packets, %u of them not sent",
                           txQ->m_queueIndex, packets, aborted);
    }
}

// ---------------------------------------------------------------- allocation

NTSTATUS Transmit::AllocateQueueResources(TxQ* queue)
{
    // Builds the ring, then the software packets, then the coalesce chunks. The order matters,
    // because the ring may come out smaller than requested and the packet array is sized by the
    // final count. The queue state is not changed here, although StartTxQueue accepts only certain
    // states.
    if (!QEL_CHECK(queue != NULL && m_adapter != NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    // A queue that already has its ring is left as it is, so a repeated call does no harm to it
    // and allocates nothing.
    if (queue->m_ring.IsAllocated()) {
        return STATUS_SUCCESS;
    }
    NDIS_STATUS status = AllocateDescriptorRing(queue);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    status = AllocateSwPackets(queue);
    if (status == NDIS_STATUS_SUCCESS) {
        status = AllocateCoalesceBuffers(queue);
        if (status != NDIS_STATUS_SUCCESS) {
            // Undoes the steps in reverse order. The pointers are reset too, since other methods
            // take a NULL m_swPackets or m_descriptorRing to mean that there is no ring.
            OsalFreePool(queue->m_swPackets);
            queue->m_swPackets = NULL;
        }
    }
    if (status != NDIS_STATUS_SUCCESS) {
        OsalFreeSharedMemory(m_adapter->m_miniportAdapterHandle, &queue->m_ring);
        queue->m_ring.Clear();
        queue->m_descriptorRing = NULL;
        queue->m_descriptorRingPhysical = 0;
        return status;
    }
    // The watches are set up only once the three allocations have succeeded.
    queue->m_progressWatch.Configure(queue->m_queueIndex, kProgressWatchMs, OsalUnitMilliseconds, kStallWatchFactor);
    queue->m_completionWatch.Configure(queue->m_queueIndex, kCompletionWatchMs, OsalUnitMilliseconds,
                                       kStallWatchFactor);
    return STATUS_SUCCESS;
}

// Tries the wanted size and halves it after each failure, down to 128 descriptors: a request for
// 1000 tries 512, 256 and 128. The size obtained goes back into m_descriptorCount, so callers must
// read it again afterwards.
NDIS_STATUS Transmit::AllocateDescriptorRing(TxQ* txQ)
{
    const CHAR* name = m_adapter->GetTraceName();
    ULONG count = txQ->m_descriptorCount != 0 ? txQ->m_descriptorCount : kDefaultTransmitDescriptors;
    // Indices wrap by masking.
    count = LargestPowerOfTwoAtMost(count);
    const VirtualStationInterfaceData* vsi = txQ->m_owningVsi;
    const USHORT vPort = vsi != NULL ? vsi->GetVPortId() : 0;
    const BOOLEAN sriov = m_adapter->SrIovConfiguration != NULL && m_adapter->SrIovConfiguration->IsSriovEnabled();
    NDIS_STATUS status = NDIS_STATUS_RESOURCES;
    while (count >= kMinRingDescriptors) {
        SharedMemoryRequest request;
        RtlZeroMemory(&request, sizeof(request));
        // The VPort number goes into one field or the other: vPortId when SR-IOV is enabled,
        // queueId otherwise. The unused one is 0.
        request.queueId = sriov ? 0 : vPort;
        request.vPortId = sriov ? vPort : 0;
        request.length = (count + kRingSpareDescriptors) * TxQ::kDescriptorBytes;
        request.kind = kDescriptorRingKind;
        request.queueSpecific = m_adapter->VmqConfiguration != NULL && m_adapter->VmqConfiguration->IsVmqActiveLegacy();
        request.numaNode = m_adapter->RssConfiguration != NULL ? m_adapter->RssConfiguration->GetNumaNodeId() : 0;
        SharedMemoryBlock block;
        status = OsalAllocateSharedMemory(m_adapter->m_miniportAdapterHandle, &request, &block);
        if (status == NDIS_STATUS_SUCCESS) {
            // The ring starts out zeroed, so no descriptor reads as done.
            RtlZeroMemory(block.GetVirtualAddress(), block.GetSize());
            txQ->m_ring.CopyFrom(&block);
            const ULONG64 physical = block.GetPhysicalAddress();
            // Rounds the physical start up to 4096 and moves the virtual start by the same
            // distance. A block at physical 0x10000800 gives a ring at 0x10001000, with the
            // virtual address 0x800 further on. Both addresses must move together, or driver and
            // device would use different memory. m_ring keeps the block itself for freeing.
            const ULONG64 aligned = (physical + kRingAlignment - 1) & ~static_cast<ULONG64>(kRingAlignment - 1);
            txQ->m_descriptorRingPhysical = aligned;
            txQ->m_descriptorRing = reinterpret_cast<TransmitDataDescriptor*>(
                static_cast<PUCHAR>(block.GetVirtualAddress()) + (aligned - physical));
            break;
        }
        KORVU_TRACE_TAGGED(name, TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "transmit queue %u: no ring memory for %u descriptors (0x%08X)", txQ->m_queueIndex, count,
                           static_cast<unsigned>(status));
        count /= 2;
    }
    // The trace still needs the requested count, so the queue's field is overwritten only after
    // it. A stored count of 0 means no ring, and a later attempt then starts from the default
    // size.
    if (status != NDIS_STATUS_SUCCESS) {
        count = 0;
        KORVU_TRACE_TAGGED(name, TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "transmit queue %u: no ring of %u descriptors or fewer", txQ->m_queueIndex,
                           txQ->m_descriptorCount);
        if (m_adapter->Message != NULL) {
            m_adapter->Message->LogEvent(static_cast<ULONG>(EVENT_SHARED_MEMORY_FAILED));
        }
    }
    txQ->m_descriptorCount = count;
    if (EtwProviderEventEnabled(kEtwEventTransmitNumTxDescriptors)) {
        const BOOLEAN etw = m_adapter->AdapterConfiguration != NULL && m_adapter->AdapterConfiguration->IsEtwEnabled();
        const ULONG64 ordinal =
            m_adapter->m_deviceResourceContext != NULL ? m_adapter->m_deviceResourceContext->GetDeviceOrdinal() : 0;
        EtwWriteAdapterValueEvent(kEtwEventTransmitNumTxDescriptors, EtwAdapterIndex(etw, ordinal), count);
    }
    return status;
}

// Needs the final descriptor count, as there is one record per descriptor. The records get their
// starting values from ResetSwPackets when the queue starts.
NDIS_STATUS Transmit::AllocateSwPackets(TxQ* txQ)
{
    txQ->m_pendingNbQueue.Initialize(TRUE);
    txQ->m_swPackets = static_cast<SwPacket*>(OsalAllocatePool(txQ->m_descriptorCount * sizeof(SwPacket),
                                                               kSoftwarePacketTag, NormalPoolPriority, NonPagedPoolNx));
    if (txQ->m_swPackets == NULL) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "transmit queue %u: no memory for %u software packets", txQ->m_queueIndex,
                           txQ->m_descriptorCount);
        if (m_adapter->Message != NULL) {
            m_adapter->Message->LogEvent(static_cast<ULONG>(EVENT_MEMORY_FAILED));
        }
        return NDIS_STATUS_RESOURCES;
    }
    return NDIS_STATUS_SUCCESS;
}

// Gets the chunk memory and, unless lists come from pool, one list slot per chunk. Both must
// succeed for the same count; otherwise both are given up and tried again with 64 chunks fewer.
// From 192 the tries are 192, 128 and 64.
NDIS_STATUS Transmit::AllocateCoalesceBuffers(TxQ* txQ)
{
    const TransmitConfiguration* config = m_adapter->TransmitConfiguration;
    const BOOLEAN poolLists = config != NULL && config->IsRegKeyMallocCoalesceSGList();
    ULONG count = config != NULL ? config->GetCoalesceChunkCount() : kChunkStep;
    // Rounds down to whole steps; a count below 64 makes no attempt at all and fails.
    count -= count % kChunkStep;
    NDIS_STATUS status = NDIS_STATUS_RESOURCES;
    const ULONG numa = m_adapter->RssConfiguration != NULL ? m_adapter->RssConfiguration->GetNumaNodeId() : 0;
    while (count >= kChunkStep) {
        status = OsalAllocateSharedMemoryBlock(m_adapter->m_miniportAdapterHandle, &txQ->m_coalesceChunks,
                                               count * kChunkBytes + kChunkAlignment, numa);
        if (status == NDIS_STATUS_SUCCESS && !poolLists) {
            status = OsalAllocateSharedMemoryBlock(m_adapter->m_miniportAdapterHandle, &txQ->m_coalesceSgBlock,
                                                   (count + kSgSpareSlots) * kSgSlotBytes + kChunkAlignment, numa);
            // The chunks of this round are freed before the next one asks for a smaller block, or
            // they would be lost when the block is cleared below.
            if (status != NDIS_STATUS_SUCCESS) {
                OsalFreeSharedMemory(m_adapter->m_miniportAdapterHandle, &txQ->m_coalesceChunks);
            }
        }
        if (status == NDIS_STATUS_SUCCESS) {
            break;
        }
        txQ->m_coalesceChunks.Clear();
        txQ->m_coalesceSgBlock.Clear();
        count -= kChunkStep;
    }
    if (status != NDIS_STATUS_SUCCESS) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "transmit queue %u: no memory for coalesce chunks", txQ->m_queueIndex);
        if (m_adapter->Message != NULL) {
            m_adapter->Message->LogEvent(static_cast<ULONG>(EVENT_SHARED_MEMORY_FAILED));
        }
        txQ->m_coalesceChunkCount = 0;
        return NDIS_STATUS_RESOURCES;
    }
    const ULONG64 chunks = txQ->m_coalesceChunks.GetPhysicalAddress();
    // Moves the virtual start as far as the physical start must move to reach the next multiple of
    // 128. An address already on such a multiple moves by 0.
    txQ->m_coalesceChunkArea = static_cast<PUCHAR>(txQ->m_coalesceChunks.GetVirtualAddress()) +
                               (((chunks + kChunkAlignment - 1) & ~static_cast<ULONG64>(kChunkAlignment - 1)) - chunks);
    if (!poolLists) {
        const ULONG64 lists = txQ->m_coalesceSgBlock.GetPhysicalAddress();
        txQ->m_coalesceSgArea = static_cast<PUCHAR>(txQ->m_coalesceSgBlock.GetVirtualAddress()) +
                                (((lists + kChunkAlignment - 1) & ~static_cast<ULONG64>(kChunkAlignment - 1)) - lists);
    }
    txQ->m_coalesceChunkCount = count;
    // Equal indices mean that no chunk is in use.
    txQ->m_coalesceProducer = 0;
    txQ->m_coalesceConsumer = 0;
    return NDIS_STATUS_SUCCESS;
}

// Gives back the queue's memory and clears the pointers, so that later calls see a queue without a
// ring. The queue should have been stopped and flushed before, since packets still in the ring are
// not completed here.
void Transmit::FreeQueueResources(TxQ* queue)
{
    if (queue == NULL || m_adapter == NULL) {
        return;
    }
    // These two are tested before anything is freed: a sender inside the queue may still use the
    // ring, and a parked coalesced packet still has its data in the chunks.
    if (InterlockedCompareExchange(&queue->m_inFlightSenders, 0, 0) != 0 || !queue->m_pendingNbQueue.IsEmpty()) {
        // A stop that could not finish left senders or parked sends on the
        // queue: its memory stays theirs.
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "transmit queue %u: %d senders, %u parked; its rings are kept", queue->m_queueIndex,
                           queue->m_inFlightSenders, queue->m_pendingNbQueue.GetLength());
        return;
    }
    const NDIS_HANDLE handle = m_adapter->m_miniportAdapterHandle;
    if (queue->m_descriptorCount != 0) {
        OsalFreeSharedMemory(handle, &queue->m_ring);
        if (queue->m_swPackets != NULL) {
            OsalFreePool(queue->m_swPackets);
        }
    }
    queue->m_ring.Clear();
    queue->m_swPackets = NULL;
    queue->m_descriptorRing = NULL;
    queue->m_descriptorRingPhysical = 0;
    OsalFreeSharedMemory(handle, &queue->m_coalesceChunks);
    queue->m_coalesceChunks.Clear();
    queue->m_coalesceChunkArea = NULL;
    OsalFreeSharedMemory(handle, &queue->m_coalesceSgBlock);
    queue->m_coalesceSgBlock.Clear();
    queue->m_coalesceSgArea = NULL;
    queue->m_coalesceChunkCount = 0;
    // StartTxQueue refuses this state, so a freed queue cannot be started by mistake.
    queue->m_queueState = QueueState::Free;
}

// ---------------------------------------------------------------- coalescing

NDIS_STATUS Transmit::CoalesceNetBuffer(PNET_BUFFER netBuffer, TxQ* txQ)
{
    // Copies the packet into chunks so that the device sees one or two pieces instead of many. The
    // producer index is read and moved without a lock, so the caller must let one thread at a time
    // do this for a queue.
    if (!QEL_CHECK(netBuffer != NULL && txQ != NULL)) {
        return NDIS_STATUS_RESOURCES;
    }
    const ULONG count = txQ->m_coalesceChunkCount;
    const ULONG length = NET_BUFFER_DATA_LENGTH(netBuffer);
    // One chunk more than the whole chunks in the length: 9000 bytes need 4 + 1 = 5. A length that
    // is an exact multiple also gets the extra chunk, so 2048 bytes take 2.
    const ULONG needed = length / kChunkBytes + 1;
    // The ring size is added so that a producer that has wrapped does not give a negative
    // difference: producer 2 and consumer 60 of 64 chunks give 6 in use.
    const ULONG used = count != 0 ? (txQ->m_coalesceProducer + count - txQ->m_coalesceConsumer) % count : 0;
    const ULONG free = count - used;
    // One chunk has to stay free. If the last one were taken, the producer would meet the consumer
    // and a full ring would look empty.
    if (count == 0 || txQ->m_coalesceChunkArea == NULL || needed >= free) {
        ++txQ->m_counters.coalesceRefusals;
        return NDIS_STATUS_RESOURCES;
    }
    const ULONG producer = txQ->m_coalesceProducer;
    const BOOLEAN poolLists =
        m_adapter->TransmitConfiguration != NULL && m_adapter->TransmitConfiguration->IsRegKeyMallocCoalesceSGList();
    PSCATTER_GATHER_LIST list = BuildCoalescedSgList(txQ, length, needed);
    if (list == NULL) {
        return NDIS_STATUS_RESOURCES;
    }
    // The list is built first because the copy takes the size of its first piece from it. Both
    // steps read m_coalesceProducer, so it may move only after the copy.
    const NTSTATUS copy = CopyToCoalesceChunks(netBuffer, txQ, list);
    if (copy != STATUS_SUCCESS) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "transmit queue %u: %u bytes not coalesced (0x%08X)", txQ->m_queueIndex, length,
                           static_cast<unsigned>(copy));
        // The producer has not moved yet, so a failed copy uses up no chunks. Only a list from
        // pool has to be given back.
        if (poolLists) {
            OsalFreePool(list);
        }
        return NDIS_STATUS_RESOURCES;
    }
    txQ->m_coalesceProducer = (producer + needed) % count;
    PSCATTER_GATHER_LIST original = TransmitPacket::SgListOf(netBuffer);
    // The list from NDIS is released only now that the copy has succeeded; after a failure the
    // packet still has it. The flag marks packets that never obtained one.
    if (original != NULL && (TransmitPacket::FlagsOf(netBuffer) & TransmitPacket::kFlagNoSgList) == 0) {
        NdisMFreeNetBufferSGList(m_adapter->m_scatterGatherDmaHandle, original, netBuffer);
    }
    // From here on, completion can tell that the list is the driver's own and must not go back to
    // NDIS.
    TransmitPacket::SetFlags(netBuffer, TransmitPacket::FlagsOf(netBuffer) | TransmitPacket::kFlagCoalesced);
    TransmitPacket::SetSgList(netBuffer, list);
    ++txQ->m_counters.coalescedNetBuffers;
    return NDIS_STATUS_SUCCESS;
}

// Describes the packet's chunks to the device. With the producer at 60 of 64 chunks, 4 * 2048 =
// 8192 bytes remain before the end, so 9000 bytes become one element of 8192 and one of 808 at the
// area's start. NULL is returned only when pool memory runs out.
PSCATTER_GATHER_LIST Transmit::BuildCoalescedSgList(TxQ* txQ, ULONG length, ULONG needed)
{
    const ULONG count = txQ->m_coalesceChunkCount;
    const ULONG producer = txQ->m_coalesceProducer;
    const ULONG toEnd = (count - producer) * kChunkBytes;
    const ULONG elements = toEnd < length ? 2 : 1;

    // The list: the preallocated slot of the producer chunk, or pool memory.
    const TransmitConfiguration* config = m_adapter->TransmitConfiguration;
    const BOOLEAN poolLists = config != NULL && config->IsRegKeyMallocCoalesceSGList();
    PSCATTER_GATHER_LIST list;
    if (poolLists) {
        list = static_cast<PSCATTER_GATHER_LIST>(
            OsalAllocatePool(sizeof(SCATTER_GATHER_LIST) + kMaxCoalesceElements * sizeof(SCATTER_GATHER_ELEMENT),
                             kCoalesceSgListTag, NormalPoolPriority, NonPagedPoolNx));
        if (list == NULL) {
            return NULL;
        }
    } else {
        // A slot is free whenever its chunk is, because no two packets in flight start at the same
        // chunk. On 64-bit Windows the 64 bytes hold exactly the 16-byte header and two elements
        // of 24 bytes.
        list = reinterpret_cast<PSCATTER_GATHER_LIST>(txQ->m_coalesceSgArea + producer * kSgSlotBytes);
        RtlZeroMemory(list, kSgSlotBytes);
    }
    // The block's physical address plus the same alignment offset that was applied to the virtual
    // start.
    const ULONG64 areaPhysical =
        txQ->m_coalesceChunks.GetPhysicalAddress() +
        static_cast<ULONG64>(txQ->m_coalesceChunkArea - static_cast<PUCHAR>(txQ->m_coalesceChunks.GetVirtualAddress()));
    list->NumberOfElements = elements;
    // Carries the number of chunks taken, which FreeCoalescedSgList needs to move the consumer.
    list->Reserved = needed;
    list->Elements[0].Address.QuadPart = static_cast<LONGLONG>(areaPhysical + producer * kChunkBytes);
    list->Elements[0].Length = elements == 1 ? length : toEnd;
    if (elements == 2) {
        list->Elements[1].Address.QuadPart = static_cast<LONGLONG>(areaPhysical);
        list->Elements[1].Length = length - toEnd;
    }
    return list;
}

NTSTATUS Transmit::CopyToCoalesceChunks(PNET_BUFFER netBuffer, TxQ* txQ, const SCATTER_GATHER_LIST* list)
{
    // The bytes, from the current MDL at its offset on, into the producer
    // chunk and, for a second element, on from the area's start.
    const ULONG length = NET_BUFFER_DATA_LENGTH(netBuffer);
    PUCHAR target = txQ->m_coalesceChunkArea + txQ->m_coalesceProducer * kChunkBytes;
    ULONG targetRoom = list->Elements[0].Length;
    ULONG copied = 0;
    ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(netBuffer);
    // The starting offset holds for the first MDL only; the later ones are read from their first
    // byte. An empty packet skips the loop and succeeds.
    for (PMDL mdl = NET_BUFFER_CURRENT_MDL(netBuffer); copied < length; mdl = mdl->Next, offset = 0) {
        // The chain ended before the packet's stated length was reached.
        if (mdl == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        const ULONG mdlBytes = MmGetMdlByteCount(mdl);
        const PUCHAR source = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
        if (source == NULL || offset > mdlBytes) {
            return STATUS_INVALID_PARAMETER;
        }
        ULONG take = mdlBytes - offset;
        if (take > length - copied) {
            take = length - copied;
        }
        while (take > 0) {
            // A piece ends where the MDL or the current target runs out, whichever comes first, so
            // the borders of the source and of the chunks need not match.
            const ULONG piece = take < targetRoom ? take : targetRoom;
            RtlCopyMemory(target, source + offset, piece);
            target += piece;
            targetRoom -= piece;
            offset += piece;
            take -= piece;
            copied += piece;
            // The first element is full but data remains, so copying goes on at the area's start.
            // In the example of 9000 bytes this happens after 8192, with room for the other 808.
            if (targetRoom == 0 && copied < length) {
                target = txQ->m_coalesceChunkArea;
                targetRoom = length - copied;
            }
        }
    }
    return STATUS_SUCCESS;
}

// Releases chunks by moving the consumer on by the count kept in the list. Nothing checks which
// chunks these are, so lists must come back in the order in which they were taken, or chunks still
// in use would count as free.
void Transmit::FreeCoalescedSgList(struct _SCATTER_GATHER_LIST* sgList, TxQ* txQ)
{
    if (!QEL_CHECK(sgList != NULL && txQ != NULL)) {
        return;
    }
    const ULONG count = txQ->m_coalesceChunkCount;
    if (count != 0) {
        txQ->m_coalesceConsumer = (txQ->m_coalesceConsumer + static_cast<ULONG>(sgList->Reserved)) % count;
    }
    const TransmitConfiguration* config = m_adapter->TransmitConfiguration;
    // The setting that chose pool or slot when the list was built decides again here, so it must
    // not change while lists are out. The chunk count was read above, before the list is freed.
    if (config != NULL && config->IsRegKeyMallocCoalesceSGList()) {
        OsalFreePool(sgList);
    }
}

// ---------------------------------------------------------------- start and stop

void Transmit::ResetSwPackets(TxQ* txQ)
{
    if (txQ->m_swPackets == NULL) {
        return;
    }
    RtlZeroMemory(txQ->m_swPackets, txQ->m_descriptorCount * sizeof(SwPacket));
    for (ULONG i = 0; i < txQ->m_descriptorCount; ++i) {
        txQ->m_swPackets[i].m_adapter = m_adapter;
        txQ->m_swPackets[i].m_timestampIndex = kSwPacketNoTimestamp;
    }
}

// Brings an allocated or stopped queue back to an empty ring and marks it Started. It does not
// make the queue Running.
NTSTATUS Transmit::StartTxQueue(TxQ* queue, ULONG flags, PVOID context)
{
    (void)flags;
    (void)context;
    if (!QEL_CHECK(queue != NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!QEL_CHECK(queue->m_queueState == QueueState::ResourceAllocated ||
                   queue->m_queueState == QueueState::Stopped)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The completed-list count only grows while the queue exists (the hang
    // check compares it between checks); every other counter starts again.
    const ULONG completed = queue->m_counters.completedNbls;
    RtlZeroMemory(&queue->m_counters, sizeof(queue->m_counters));
    queue->m_counters.completedNbls = completed;
    if (queue->m_descriptorRing != NULL) {
        // Removes the done values of an earlier run, which could otherwise be taken for reports on
        // new packets.
        RtlZeroMemory(queue->m_descriptorRing, queue->m_descriptorCount * TxQ::kDescriptorBytes);
    }
    ResetSwPackets(queue);
    // Every VSI kind starts its queues at descriptor 0.
    queue->m_descriptorHeadVirtual = 0;
    queue->m_descriptorTail = 0;
    queue->m_lastTailWritten = 0;
    queue->m_reportedTail = 0;
    queue->m_cleanIndex = 0;
    QEL_CHECK(queue->m_pendingNbQueue.IsEmpty());
    // Lowered after the ring has been reset, so that senders are not admitted to a ring that is
    // still being cleared.
    InterlockedExchange(&queue->m_stopFlag, 0);
    queue->m_queueState = QueueState::Started;
    queue->m_startMark = 2;
    // Taken after the old count was put back, so that completions since this start can be found by
    // subtraction.
    queue->m_completedCountAtStart = queue->m_counters.completedNbls;
    return STATUS_SUCCESS;
}

// Looks at the descriptor just before the tail. On a freshly started queue that is the last slot
// of the ring, which was zeroed, so the answer is FALSE.
BOOLEAN Transmit::IsNewestDescriptorDone(TxQ* queue)
{
    if (queue == NULL || queue->m_descriptorRing == NULL || queue->m_descriptorCount == 0) {
        return FALSE;
    }
    return IsDescriptorDone(queue, RingIndex(queue->m_descriptorTail - 1, queue->m_descriptorCount));
}

// Shuts senders out, waits for those inside and for the device, then completes what is left. When
// senders or a completion pass do not leave in time, it returns without flushing, so callers
// cannot take it for granted that the ring is empty afterwards.
void Transmit::StopTxQueue(TxQ* queue)
{
    if (!QEL_CHECK(queue != NULL && m_adapter != NULL)) {
        return;
    }
    const CHAR* name = m_adapter->GetTraceName();
    Stopwatch watch;
    watch.Configure(queue->m_queueIndex, kStopPhaseThresholdUs, OsalUnitMicroseconds, Stopwatch::kDefaultFactor);
    BOOLEAN exceeded = FALSE;

    // The flag goes up before the counters are read. In the other order, a sender could come in
    // between the check and the flag.
    InterlockedExchange(&queue->m_stopFlag, 1);
    if (!StallUntil([queue] { return NoSenders(queue); }, kLeaveWaitSteps) ||
        !StallUntil([queue] { return NotInProcess(queue); }, kLeaveWaitSteps)) {
        // Someone still works on the ring: it stays as it is.
        InterlockedExchange(&queue->m_stopFlag, 0);
        KORVU_TRACE_TAGGED(name, TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "transmit queue %u: %d senders or a completion pass did not leave within %u us, not "
                           "stopped",
                           queue->m_queueIndex, queue->m_inFlightSenders, kLeaveWaitSteps * kStopStallUs);
        return;
    }
    const LONGLONG senders = watch.Measure(1, TRUE, &exceeded);

    // The device reports only packets that asked for it: wait for the newest
    // of them.
    BOOLEAN timedOut = FALSE;
    // A packet that asked for no report may never show as done, so waiting for the newest
    // descriptor could run into the time limit for nothing. With -1 there is no wait, and the
    // flush below completes the packets as sent.
    const LONG reporting = NewestReportingPacket(queue);
    if (reporting >= 0 && !IsDescriptorDone(queue, static_cast<ULONG>(reporting))) {
        timedOut = !StallUntil([queue, reporting] { return IsDescriptorDone(queue, static_cast<ULONG>(reporting)); },
                               kDoneWaitSteps);
    }
    const LONGLONG done = watch.Measure(2, TRUE, &exceeded);

    InterlockedExchange(reinterpret_cast<volatile LONG*>(&queue->m_queueState), QueueState::Stopped);
    // Waits a second time because the first wait only showed that no pass was running at that
    // moment. The flush must not share the ring with a pass that began before the state changed.
    if (!StallUntil([queue] { return NotInProcess(queue); }, kLeaveWaitSteps)) {
        InterlockedExchange(&queue->m_stopFlag, 0);
        KORVU_TRACE_TAGGED(name, TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "transmit queue %u: a completion pass did not leave within %u us, not disabled",
                           queue->m_queueIndex, kLeaveWaitSteps * kStopStallUs);
        return;
    }
    // The queue keeps its place in the device: the VSI code disables it
    // there when it gives the pair back.
    if (timedOut) {
        // After a timeout the device may still be working on the ring, so it gets another 50 ms
        // before the packets are completed.
        OsalDelayMs(kAfterTimeoutDelayMs, TRUE);
    }
    const LONGLONG disable = watch.Measure(3, TRUE, &exceeded);

    m_transmitLock.Lock();
    // After a timeout, packets past the last confirmed one are aborted; without one, they are
    // completed as success. Parked sends never reached the ring, so they are aborted in both
    // cases.
    FlushRing(queue, timedOut);
    FlushPendingQueue(queue);
    m_transmitLock.Unlock();
    // Lowered on each way out once it has been raised, or later senders would stay shut out.
    InterlockedExchange(&queue->m_stopFlag, 0);
    KORVU_TRACE_TAGGED(name, exceeded || timedOut ? TRACE_LEVEL_WARNING : TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL,
                       "transmit queue %u stopped: senders %lld us, last report %lld us%s, disable %lld us",
                       queue->m_queueIndex, senders, done, timedOut ? " (not done)" : "", disable);
}

// ---------------------------------------------------------------- flush

void Transmit::FlushVsiQueues(VirtualStationInterfaceData* vsi, BOOLEAN restart)
{
    if (vsi == NULL || vsi->m_queues == NULL) {
        return;
    }
    m_transmitLock.Lock();
    // The bound ends the walk even if the links between the queues should form a loop.
    ULONG visited = 0;
    for (TxQ* txQ = vsi->m_queues->GetFirstTxQueue();
         txQ != NULL && visited < VirtualStationInterfaceQueues::kMaxQueuePairsPerAdapter;
         txQ = vsi->m_queues->GetNextTxQueue(txQ), ++visited) {
        FlushQueue(txQ, vsi, restart);
    }
    m_transmitLock.Unlock();
}

// FlushQueue takes no lock of its own, so this is the way in for a caller that does not hold
// m_transmitLock yet.
void Transmit::FlushQueueLocked(TxQ* txQ, BOOLEAN restart)
{
    if (txQ == NULL) {
        return;
    }
    m_transmitLock.Lock();
    FlushQueue(txQ, txQ->m_owningVsi, restart);
    m_transmitLock.Unlock();
}

// Empties the ring and the parked sends with m_transmitLock held by the caller. Packets in the
// ring are reported as sent. With `restart`, a Running queue is stopped for the flush and set
// Running again afterwards; a queue in another state keeps it.
void Transmit::FlushQueue(TxQ* txQ, VirtualStationInterfaceData* vsi, BOOLEAN restart)
{
    if (txQ == NULL || txQ->m_swPackets == NULL) {
        // Not a ring of this driver (a VF's queue, or one without resources).
        return;
    }
    BOOLEAN restartAfter = FALSE;
    if (restart && txQ->m_queueState == QueueState::Running) {
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&txQ->m_queueState), QueueState::Stopped);
        // If the completion pass does not leave, the old state is put back and nothing is flushed,
        // since both would complete the same packets.
        if (!StallUntil([txQ] { return NotInProcess(txQ); }, kLeaveWaitSteps)) {
            InterlockedExchange(reinterpret_cast<volatile LONG*>(&txQ->m_queueState), QueueState::Running);
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "transmit queue %u: a completion pass did not leave within %u us, not flushed",
                               txQ->m_queueIndex, kLeaveWaitSteps * kStopStallUs);
            return;
        }
        // The queue keeps its place in the device (the VSI code adds and
        // disables it there): only the ring stops while it is flushed.
        restartAfter = TRUE;
    }
    // Completion runs at DISPATCH_LEVEL whichever level the caller came in at. The level is
    // lowered again only if it was raised here.
    KIRQL irql = KeGetCurrentIrql();
    const BOOLEAN raised = irql < DISPATCH_LEVEL;
    if (raised) {
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
    }
    FlushRing(txQ, FALSE);
    // The parked sends go before the queue starts again: a start finds its
    // pending queue empty.
    FlushPendingQueue(txQ);
    // The queue stays Stopped when there is no state object or its m_ndisState is 0.
    if (restartAfter && m_adapter->State != NULL && m_adapter->State->m_ndisState != 0) {
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&txQ->m_queueState), QueueState::Running);
    }
    if (raised) {
        KeLowerIrql(irql);
    }
}

// Aborts the sends that waited for room in the ring. Coalesced ones go through their own
// completion, as they hold chunks although they never reached the ring.
void Transmit::FlushPendingQueue(TxQ* txQ)
{
    if (!QEL_CHECK(txQ != NULL)) {
        return;
    }
    ULONG flushed = 0;
    for (PNET_BUFFER netBuffer = txQ->m_pendingNbQueue.Dequeue(); netBuffer != NULL;
         netBuffer = txQ->m_pendingNbQueue.Dequeue()) {
        if (TransmitPacket::IsCoalesced(netBuffer)) {
            CompleteCoalescedNetBuffer(netBuffer, txQ, NDIS_STATUS_REQUEST_ABORTED);
        } else {
            CompleteNetBuffer(netBuffer, NDIS_STATUS_REQUEST_ABORTED);
        }
        ++flushed;
    }
    if (flushed != 0) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL,
                           "transmit queue %u: %u parked sends aborted", txQ->m_queueIndex, flushed);
    }
}

// ---------------------------------------------------------------- counts

namespace {

// Applies `value` to one active queue, or adds it up over the active queues when the index is
// negative. An unknown or inactive queue gives 0. No lock is taken here, so the sum is a snapshot
// that may be out of date at once.
template <class Value>
ULONG SumOverQueues(AdapterContext* adapter, LONG queueIndex, Value value)
{
    ::QueuePairMgmt* pairs = adapter != NULL ? adapter->QueuePairMgmt : NULL;
    if (pairs == NULL) {
        return 0;
    }
    if (queueIndex >= 0) {
        TxQ* txQ = pairs->GetTxQueue(static_cast<ULONG>(queueIndex));
        return txQ != NULL && pairs->IsTxQueueActive(txQ) ? value(txQ) : 0;
    }
    ULONG sum = 0;
    ULONG visited = 0;
    // The number of queue pairs bounds the walk, so it ends even if the set of active queues
    // changes meanwhile.
    for (TxQ* txQ = pairs->GetNextActiveTxQueue(NULL); txQ != NULL && visited < pairs->GetNumQueuePairs();
         txQ = pairs->GetNextActiveTxQueue(txQ), ++visited) {
        sum += value(txQ);
    }
    return sum;
}

}  // namespace

ULONG Transmit::CountCompletedNbls(LONG queueIndex)
{
    return SumOverQueues(m_adapter, queueIndex, [](TxQ* txQ) { return txQ->m_counters.completedNbls; });
}

// The distance from head to tail, masked to the ring: tail 1030 and head 1000 in a ring of 512
// give (30 + 512) & 511 = 30. A queue without a ring has a count of 0 and is answered before the
// mask is used.
ULONG Transmit::CountDescriptorsInUse(LONG queueIndex)
{
    return SumOverQueues(m_adapter, queueIndex, [](TxQ* txQ) {
        const ULONG count = txQ->m_descriptorCount;
        return count != 0
                   ? RingIndex(txQ->m_descriptorTail - txQ->m_descriptorHeadVirtual + static_cast<LONG>(count), count)
                   : 0;
    });
}

ULONG Transmit::CountPendingNbs(LONG queueIndex)
{
    return SumOverQueues(m_adapter, queueIndex, [](TxQ* txQ) { return txQ->m_pendingNbQueue.GetLength(); });
}

// Adds up the sizes the rings really got, which may be below the configured size when memory was
// short.
ULONG Transmit::GetTotalDescriptorCount()
{
    return SumOverQueues(m_adapter, -1, [](TxQ* txQ) { return txQ->m_descriptorCount; });
}
