// Completion of what the transmit queues sent. The device reports a packet
// either by writing the done type into its last descriptor (packets that
// asked for a report; every older packet is sent too) or, with LAN
// completion queues, by an entry in the queue's completion ring that says up
// to which descriptor the queue is sent. A pass releases the software
// packets and scatter-gather lists of what was sent, collects the finished
// lists, hands them to NDIS in one call with the vector lock dropped, and
// resends parked net buffers.
//
// The entries of a completion ring are the device's word: an entry is taken
// only for a transmit queue tied to that ring and for a descriptor index
// that ends an outstanding packet of it; any other entry is dropped and
// counted by the ring.
#include "Transmit.h"

#include "AdapterConfiguration.h"
#include "AdapterContext.h"
#include "CompletionRing.h"
#include "DataCenterBridging.h"
#include "DeviceResourceContext.h"
#include "EtwProvider.h"
#include "Interrupt/InterruptQueueMap.h"
#include "NblQueue.h"
#include "QueuePairMgmt.h"
#include "Trace.h"
#include "TransmitConfiguration.h"
#include "TransmitPacket.h"
#include "TxQ.h"

namespace {

constexpr ULONG kDescriptorTypeByte = 8;
constexpr UCHAR kDescriptorDone = 0x0F;
// Free descriptors above which a pass resends parked net buffers.
constexpr ULONG kResendAbove = 10;
// Adaptive moderation counts frames of a segmented send by this payload.
constexpr ULONG kAimSingleFrameBelow = 1515;
constexpr ULONG kAimSegmentBytes = 1460;
// The LSO word's fields.
constexpr ULONG kLsoMssMask = 0x000FFFFF;
constexpr ULONG kLsoHeaderOffsetShift = 20;
constexpr ULONG kLsoHeaderOffsetMask = 0x3FF;
constexpr ULONG kLsoTypeV2 = 0x40000000;
constexpr ULONG kLsoPayloadMask = 0x3FFFFFFF;
constexpr ULONG kLsoKeptOnV1Completion = 0x80000000;
constexpr ULONG kLsoKeptOnV2Completion = 0xC0000000;
constexpr ULONG kTcpDataOffsetByte = 12;

ULONG RingIndex(LONG index, ULONG count) { return static_cast<ULONG>(index) & (count - 1); }

BOOLEAN IsDescriptorDone(const TxQ* txQ, ULONG index)
{
    const volatile UCHAR* d =
        reinterpret_cast<volatile UCHAR*>(txQ->m_descriptorRing) + static_cast<SIZE_T>(index) * TxQ::kDescriptorBytes;
    return (d[kDescriptorTypeByte] & 0x0F) == kDescriptorDone ? TRUE : FALSE;
}

BOOLEAN DcbReconfiguring(const AdapterContext* adapter)
{
    return adapter->Dcb != NULL && adapter->Dcb->IsReconfigurationInProgress() ? TRUE : FALSE;
}

void WriteCompleteEvent(const AdapterContext* adapter, const TxQ* txQ)
{
    if (!EtwProviderEventEnabled(kEtwEventTransmitPacketTransmitComplete)) {
        return;
    }
    const BOOLEAN etw = adapter->AdapterConfiguration != NULL && adapter->AdapterConfiguration->IsEtwEnabled();
    const ULONG64 ordinal =
        adapter->m_deviceResourceContext != NULL ? adapter->m_deviceResourceContext->GetDeviceOrdinal() : 0;
    EtwWriteAdapterValueEvent(kEtwEventTransmitPacketTransmitComplete, EtwAdapterIndex(etw, ordinal),
                              txQ->m_queueIndex);
}

// The byte of the net buffer's data at `offset`; FALSE past its data.
BOOLEAN ReadNetBufferByte(PNET_BUFFER netBuffer, ULONG offset, UCHAR* value)
{
    if (offset >= NET_BUFFER_DATA_LENGTH(netBuffer)) {
        return FALSE;
    }
    ULONG skip = NET_BUFFER_CURRENT_MDL_OFFSET(netBuffer) + offset;
    for (PMDL mdl = NET_BUFFER_CURRENT_MDL(netBuffer); mdl != NULL; mdl = mdl->Next) {
        const ULONG bytes = MmGetMdlByteCount(mdl);
        if (skip < bytes) {
            const PUCHAR data = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
            if (data == NULL) {
                return FALSE;
            }
            *value = data[skip];
            return TRUE;
        }
        skip -= bytes;
    }
    return FALSE;
}

// TRUE when `target` (a virtual ring position at most the tail) ends an
// outstanding packet, walking the packets from the head.
BOOLEAN EndsOutstandingPacket(const TxQ* txQ, LONG target)
{
    const ULONG count = txQ->m_descriptorCount;
    LONG position = txQ->m_descriptorHeadVirtual;
    while (position != target) {
        const ULONG n = txQ->m_swPackets[RingIndex(position, count)].m_descriptorCount;
        if (n == 0 || n > static_cast<ULONG>(target - position)) {
            return FALSE;
        }
        position += static_cast<LONG>(n);
    }
    return TRUE;
}

// Completes the packets from the head up to the virtual ring position `end`
// (a packet boundary at most the tail); FALSE when a traffic-class change
// cut it short.
BOOLEAN CompletePacketsUpTo(Transmit& transmit, const AdapterContext* adapter, TxQ* txQ, LONG end, NblQueue* nblQueue)
{
    const ULONG count = txQ->m_descriptorCount;
    while (txQ->m_descriptorHeadVirtual != end) {
        if (DcbReconfiguring(adapter)) {
            return FALSE;
        }
        const ULONG firstIndex = RingIndex(txQ->m_descriptorHeadVirtual, count);
        SwPacket* first = &txQ->m_swPackets[firstIndex];
        const ULONG n = first->m_descriptorCount;
        if (!QEL_CHECK(n != 0 && n <= static_cast<ULONG>(end - txQ->m_descriptorHeadVirtual))) {  // swPacketFirst
            return FALSE;
        }
        SwPacket* last = &txQ->m_swPackets[RingIndex(txQ->m_descriptorHeadVirtual + static_cast<LONG>(n) - 1, count)];
        if (QEL_CHECK(last->NetBuffer != NULL && last->NetBufferList != NULL)) {
            PNET_BUFFER netBuffer = last->NetBuffer;
            transmit.UpdateAimStatistics(netBuffer, txQ);
            transmit.SetLsoV1Completion(last);
            transmit.FreeSgList(netBuffer, txQ);
            transmit.CollectCompletedNetBuffer(last, txQ, nblQueue);
            TransmitPacket::SetSgList(netBuffer, NULL);
        }
        transmit.ReleaseSwPackets(txQ, firstIndex);
        txQ->m_cleanIndex = RingIndex(txQ->m_descriptorHeadVirtual, count);
    }
    return TRUE;
}

}  // namespace

// ---------------------------------------------------------------- the pass

BOOLEAN Transmit::ProcessVectorQueue(QueueData* queue, PVOID context, ULONG vector, BOOLEAN fromPoll)
{
    (void)fromPoll;
    if (queue == NULL || queue->m_queueType != QType::Transmit) {
        return TRUE;
    }
    TransmitCompletionBitmap* bitmap = static_cast<TransmitCompletionBitmap*>(context);
    TransmitCompletionBitmap own;
    if (bitmap == NULL) {
        own.Clear();
        bitmap = &own;
    }
    ProcessCompletions(static_cast<TxQ*>(queue), bitmap, vector);
    return TRUE;
}

void Transmit::ProcessCompletions(TxQ* txQ, TransmitCompletionBitmap* bitmap, ULONG vector)
{
    if (!QEL_CHECK(txQ != NULL && bitmap != NULL)) {
        return;
    }
    SpinLock* vLock = m_adapter->InterruptCtrl.GetVectorLock(vector);
    QEL_CHECK(vLock != NULL && vLock->IsLockActive());  // "vLock->IsLockActive() == TRUE"
    NblQueue completed;
    CompletionRing* ring = txQ->m_completionRing;
    if (ring == NULL) {
        CleanDoneDescriptors(txQ, &completed);
    } else if (!bitmap->Test(ring->GetIndex())) {
        bitmap->Set(ring->GetIndex());
        ProcessLanCompletionQueue(txQ, &completed);
    }
    txQ->m_completionWatch.Restart(txQ->m_queueIndex);
    if (completed.IsEmpty()) {
        return;
    }
    // NDIS may send from the completion call: every slot and index is
    // updated already.
    PNET_BUFFER_LIST chain = completed.TakeAll();
    if (vLock != NULL) {
        vLock->Release();
    }
    NdisMSendNetBufferListsComplete(m_adapter->m_miniportAdapterHandle, chain, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
    if (vLock != NULL) {
        vLock->Acquire();
    }
    QEL_CHECK(completed.IsEmpty());  // "IsEmpty()"
}

void Transmit::CleanDoneDescriptors(TxQ* txQ, NblQueue* nblQueue)
{
    if (!txQ->TryLock()) {
        return;
    }
    const ULONG count = txQ->m_descriptorCount;
    if (txQ->m_swPackets == NULL || txQ->m_descriptorRing == NULL || count == 0) {
        txQ->Unlock();
        return;
    }
    // From the newest packet back: the first done one ends what is sent.
    LONG found = txQ->m_descriptorHeadVirtual;
    LONG position = txQ->m_descriptorTail;
    while (position != txQ->m_descriptorHeadVirtual) {
        if (DcbReconfiguring(m_adapter)) {
            txQ->Unlock();
            return;
        }
        const ULONG last = RingIndex(position - 1, count);
        if (IsDescriptorDone(txQ, last)) {
            found = position;
            break;
        }
        ++txQ->m_counters.descriptorsExamined;
        const ULONG n = txQ->m_swPackets[last].m_descriptorCount;
        if (!QEL_CHECK(n != 0 && n <= static_cast<ULONG>(position - txQ->m_descriptorHeadVirtual))) {
            break;
        }
        position -= static_cast<LONG>(n);
    }
    if (found != txQ->m_descriptorHeadVirtual) {
        WriteCompleteEvent(m_adapter, txQ);
        CompletePacketsUpTo(*this, m_adapter, txQ, found, nblQueue);
        SendPendingNetBuffers(txQ);
    }
    txQ->Unlock();  // "QData->m_queueInProcess == Q_BUSY"
}

void Transmit::ProcessLanCompletionQueue(TxQ* txQ, NblQueue* nblQueue)
{
    CompletionRing* ring = txQ->m_completionRing;
    ::QueuePairMgmt* pairs = m_adapter->QueuePairMgmt;
    if (ring == NULL || pairs == NULL) {
        return;
    }
    QEL_CHECK(m_adapter->TransmitConfiguration != NULL &&
              m_adapter->TransmitConfiguration->IsRegKeyEnableLanCompletionQueues());
    // Queues on other vectors share the ring: one drainer at a time.
    if (!ring->TryLock()) {
        return;
    }
    // At most one lap of entries (and one held over) per pass.
    const ULONG limit = ring->GetSizeInBytes() / CompletionRing::kSizeBytesPerEntry + 1;
    for (ULONG taken = 0; taken < limit; ++taken) {
        if (DcbReconfiguring(m_adapter)) {
            break;
        }
        USHORT queueNumber = 0;
        USHORT descriptorIndex = 0;
        if (!ring->TakeHeldEntry(&queueNumber, &descriptorIndex) &&
            !ring->GetNextEntry(&queueNumber, &descriptorIndex)) {
            break;
        }
        TxQ* target = pairs->GetTxQueue(queueNumber);
        if (target == NULL || target->m_completionRing != ring || target->m_swPackets == NULL ||
            target->m_descriptorCount == 0 || descriptorIndex >= target->m_descriptorCount) {
            ring->CountDroppedEntry();
            continue;
        }
        if (!target->TryLock()) {
            // Not Running (stopped or flushed: nothing of it is outstanding
            // any more) or being stopped.
            ring->CountDroppedEntry();
            continue;
        }
        const ULONG count = target->m_descriptorCount;
        const LONG head = target->m_descriptorHeadVirtual;
        const ULONG ahead = (descriptorIndex + count - RingIndex(head, count)) & (count - 1);
        const LONG end = head + static_cast<LONG>(ahead);
        if (ahead > static_cast<ULONG>(target->m_descriptorTail - head) || !EndsOutstandingPacket(target, end)) {
            ring->CountDroppedEntry();
            target->Unlock();
            continue;
        }
        if (ahead != 0) {
            WriteCompleteEvent(m_adapter, target);
            if (!CompletePacketsUpTo(*this, m_adapter, target, end, nblQueue)) {
                // Cut short: the rest of the entry's packets are finished by
                // the next pass.
                ring->HoldEntry(queueNumber, descriptorIndex);
                target->Unlock();
                break;
            }
            target->m_completionWatch.Restart(target->m_queueIndex);
        }
        target->Unlock();
        SendPendingNetBuffers(target);
    }
    ring->Unlock();
}

// ---------------------------------------------------------------- per packet

void Transmit::SendPendingNetBuffers(TxQ* txQ)
{
    if (txQ->m_pendingNbQueue.IsEmpty() || txQ->m_descriptorCount == 0) {
        return;
    }
    const ULONG count = txQ->m_descriptorCount;
    const ULONG available =
        count - RingIndex(txQ->m_descriptorTail + static_cast<LONG>(count) - txQ->m_descriptorHeadVirtual, count);
    QEL_CHECK(available <= txQ->m_descriptorCount);  // "availableDescriptorCount <= TxQ->m_descriptorCount"
    if (available > kResendAbove) {
        DrainPendingQueue(txQ);
    }
}

void Transmit::UpdateAimStatistics(PNET_BUFFER netBuffer, TxQ* txQ)
{
    DeviceResourceContext* device = m_adapter->m_deviceResourceContext;
    InterruptQueueMap* map =
        device != NULL && txQ->m_vector < device->GetQueueMapCount() ? device->GetQueueMap(txQ->m_vector) : NULL;
    if (map == NULL) {
        return;
    }
    const ULONG length = NET_BUFFER_DATA_LENGTH(netBuffer);
    map->AddAimBytes(AimDirectionTransmit, length);
    map->AddAimPackets(AimDirectionTransmit,
                       length < kAimSingleFrameBelow ? 1 : (length + kAimSegmentBytes - 1) / kAimSegmentBytes);
}

void Transmit::SetLsoV1Completion(SwPacket* packet)
{
    PNET_BUFFER_LIST nbl = packet->NetBufferList;
    const ULONG word =
        static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(NET_BUFFER_LIST_INFO(nbl, TcpLargeSendNetBufferListInfo)));
    if ((word & kLsoMssMask) == 0 || (word & kLsoTypeV2) != 0) {
        return;
    }
    QEL_CHECK(*TransmitPacket::CountOf(nbl) == 1);  // "NBL_REF_COUNT(Packet->NetBufferList) == 1"
    const ULONG headerOffset = (word >> kLsoHeaderOffsetShift) & kLsoHeaderOffsetMask;
    PNET_BUFFER netBuffer = packet->NetBuffer;
    UCHAR dataOffset = 0;
    ULONG payload = 0;
    if (ReadNetBufferByte(netBuffer, headerOffset + kTcpDataOffsetByte, &dataOffset)) {
        const ULONG headers = headerOffset + (static_cast<ULONG>(dataOffset >> 4) * 4);
        const ULONG length = NET_BUFFER_DATA_LENGTH(netBuffer);
        payload = length > headers ? length - headers : 0;
    }
    NET_BUFFER_LIST_INFO(nbl, TcpLargeSendNetBufferListInfo) =
        reinterpret_cast<PVOID>(static_cast<ULONG_PTR>((word & kLsoKeptOnV1Completion) | (payload & kLsoPayloadMask)));
}

void Transmit::FreeSgList(PNET_BUFFER netBuffer, TxQ* txQ)
{
    PSCATTER_GATHER_LIST list = TransmitPacket::SgListOf(netBuffer);
    if (list == NULL || (TransmitPacket::FlagsOf(netBuffer) & TransmitPacket::kFlagNoSgList) != 0) {
        return;
    }
    if (TransmitPacket::IsCoalesced(netBuffer)) {
        FreeCoalescedSgList(list, txQ);
    } else {
        NdisMFreeNetBufferSGList(m_adapter->m_scatterGatherDmaHandle, list, netBuffer);
    }
}

void Transmit::CollectCompletedNetBuffer(SwPacket* packet, TxQ* txQ, NblQueue* nblQueue)
{
    PNET_BUFFER_LIST nbl = packet->NetBufferList;
    RecordNetBufferStatus(nbl, NDIS_STATUS_SUCCESS);
    if (!ReleaseNetBufferReference(nbl)) {
        return;
    }
    const ULONG word =
        static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(NET_BUFFER_LIST_INFO(nbl, TcpLargeSendNetBufferListInfo)));
    if ((word & kLsoTypeV2) != 0) {
        NET_BUFFER_LIST_INFO(nbl, TcpLargeSendNetBufferListInfo) =
            reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(word & kLsoKeptOnV2Completion));
    }
    nblQueue->Append(nbl);
    ++txQ->m_counters.completedNbls;
}

void Transmit::ReleaseSwPackets(TxQ* txQ, ULONG firstIndex)
{
    const ULONG count = txQ->m_descriptorCount;
    SwPacket* first = &txQ->m_swPackets[firstIndex];
    const ULONG n = first->m_descriptorCount;
    SwPacket* last = &txQ->m_swPackets[(firstIndex + n - 1) & (count - 1)];
    first->m_descriptorCount = 0;
    last->NetBufferList = NULL;
    last->NetBuffer = NULL;
    last->m_descriptorCount = 0;
    last->m_flags = 0;
    txQ->m_descriptorHeadVirtual = txQ->m_descriptorHeadVirtual + static_cast<LONG>(n);
    QEL_CHECK(txQ->m_descriptorTail - txQ->m_descriptorHeadVirtual < static_cast<LONG>(count));
}
