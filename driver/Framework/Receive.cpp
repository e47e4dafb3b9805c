#include "Receive.h"

#include "AdapterConfiguration.h"
#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "DeviceResourceContext.h"
#include "DriverGlobals.h"
#include "EtwProvider.h"
#include "GenericQueue.h"
#include "Interrupt/InterruptCtrl.h"
#include "Interrupt/InterruptQueueMap.h"
#include "QueuePairMgmt.h"
#include "ReceiveSettings.h"
#include "ReceiveData.h"
#include "ReceiveSideCoalescing.h"
#include "RxBuffer.h"
#include "RxPacket.h"
#include "VmqConfiguration.h"

namespace {

// The receive flags of every indication, and what a resources batch and a
// legacy VM queue's batch add.
constexpr ULONG kIndicateFlags = NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL | NDIS_RECEIVE_FLAGS_SINGLE_QUEUE;

BOOLEAN VectorLockHeld(AdapterContext* adapter, ULONG vector)
{
    SpinLock* vLock = adapter->InterruptCtrl.GetVectorLock(vector);
    return vLock != NULL && vLock->IsLockActive() ? TRUE : FALSE;
}

RxPacket* PacketOf(PNET_BUFFER_LIST nbl) { return static_cast<RxPacket*>(NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0]); }

}  // namespace

// ---------------------------------------------------------------- framework defaults

void Receive::PointFirstAtLastDescriptor(RxPacket* lastPacket)
{
    if (!QEL_CHECK(lastPacket != NULL && lastPacket->FirstRxPacket != NULL)) {
        return;
    }
    lastPacket->FirstRxPacket->Buffer->Descriptor = lastPacket->Buffer->Descriptor;
}

ULONG Receive::GetJumboPacket()
{
    return m_adapter->AdapterConfiguration != NULL ? m_adapter->AdapterConfiguration->GetJumboPacket()
                                                   : kStandardFrameSize;
}

// ---------------------------------------------------------------- the DPC's pass

BOOLEAN Receive::ProcessRxQueueWithin(QueueData* queue, PNDIS_RECEIVE_THROTTLE_PARAMETERS throttle, ULONG vector)
{
    if (!QEL_CHECK(queue != NULL && queue->m_queueType == QType::Receive)) {
        return TRUE;
    }
    RxDpcBudget budget = {RxDpcBudget::kUseQueueLimit, 0, 0};
    if (throttle != NULL && throttle->MaxNblsToIndicate != NDIS_INDICATE_ALL_NBLS) {
        if (throttle->MaxNblsToIndicate == 0) {
            // The queues before this one used up what NDIS allowed the DPC:
            // this one waits for the next run.
            throttle->MoreNblsPending = 1;
            return FALSE;
        }
        budget.budget = throttle->MaxNblsToIndicate;
    }
    const BOOLEAN done = ProcessRxQueue(static_cast<ReceiveData*>(queue), &budget, vector);
    if (throttle != NULL) {
        if (budget.budget != RxDpcBudget::kUseQueueLimit) {
            throttle->MaxNblsToIndicate -= budget.indicated < budget.budget ? budget.indicated : budget.budget;
        }
        if ((budget.flags & RxDpcBudget::kBudgetUsedUp) != 0) {
            throttle->MoreNblsPending = 1;
        }
    }
    return done;
}

BOOLEAN Receive::ProcessRxQueue(ReceiveData* queue, RxDpcBudget* budget, ULONG vector)
{
    QEL_CHECK(VectorLockHeld(m_adapter, vector));  // "vLock->IsLockActive() == TRUE"
    budget->indicated = 0;
    if (!queue->TryLock()) {
        return TRUE;
    }
    BOOLEAN result = TRUE;
    const ULONG ndisState = m_adapter->State != NULL ? m_adapter->State->m_ndisState : NdisState::Paused;
    if (ndisState != NdisState::Paused && ndisState != NdisState::Pausing && m_adapter->m_dataPathEnabled) {
        const BOOLEAN callerBudget = budget->budget != RxDpcBudget::kUseQueueLimit ? TRUE : FALSE;
        ULONG passBudget = queue->m_packetConfig.GetMaxPacketCountPerDpc();
        if (callerBudget) {
            ++m_budgetedPasses;
            passBudget = budget->budget;
        }
        ULONG processed = 0;
        BOOLEAN budgetReached = FALSE;
        result = ProcessPackets(queue, passBudget, &processed, &budgetReached, vector);
        budget->flags &= ~RxDpcBudget::kBudgetUsedUp;
        if (callerBudget && budgetReached) {
            budget->flags |= RxDpcBudget::kBudgetUsedUp;
        }
        budget->indicated = processed;
        if (ReceiveSettings::Of(m_adapter).adaptiveQueuing) {
            UpdateAdaptiveQueueSize(queue, processed);
        }
    }
    queue->Unlock();
    return result;
}

BOOLEAN Receive::ProcessPackets(ReceiveData* queue, ULONG budget, PULONG processed, PBOOLEAN budgetReached,
                                ULONG vector)
{
    QEL_CHECK(VectorLockHeld(m_adapter, vector));
    const ULONG perIndicate = queue->m_packetConfig.GetMaxPacketCountPerIndicate();
    const ULONG perDpc = queue->m_packetConfig.GetMaxPacketCountPerDpc();
    for (;;) {
        PNET_BUFFER_LIST head = NULL;
        PNET_BUFFER_LIST tail = NULL;
        ULONG count = 0;
        BOOLEAN ringDry = FALSE;
        *budgetReached = FALSE;
        do {
            PNET_BUFFER_LIST nbl = GetNextPacket(queue, &ringDry);
            if (ringDry) {
                break;
            }
            if (nbl == NULL) {
                continue;  // chained, dropped or coalesced
            }
            if (head != NULL && NET_BUFFER_LIST_STATUS(head) != NET_BUFFER_LIST_STATUS(nbl)) {
                // A batch never mixes statuses: what is batched so far goes first.
                IndicatePackets(head, count, 0, vector);
                *processed += count;
                head = NULL;
                tail = NULL;
                count = 0;
            }
            NET_BUFFER_LIST_NEXT_NBL(nbl) = NULL;
            if (tail == NULL) {
                head = nbl;
            } else {
                NET_BUFFER_LIST_NEXT_NBL(tail) = nbl;
            }
            tail = nbl;
            ++count;
            if (count + *processed == budget) {
                *budgetReached = TRUE;
            }
        } while (count < perIndicate && !*budgetReached);
        if (head != NULL) {
            QEL_CHECK(count != 0);  // "packetCount"
            IndicatePackets(head, count, 0, vector);
            *processed += count;
        }
        if (ringDry) {
            return TRUE;
        }
        if (*processed >= perDpc || *budgetReached) {
            return FALSE;
        }
    }
}

void Receive::IndicatePackets(PNET_BUFFER_LIST netBufferLists, ULONG count, ULONG extraFlags, ULONG vector)
{
    if (!QEL_CHECK(netBufferLists != NULL)) {  // "NetBufferLists"
        return;
    }
    RxPacket* first = PacketOf(netBufferLists);
    if (!QEL_CHECK(first != NULL)) {  // "rxPacket"
        return;
    }
    SpinLock* vLock = m_adapter->InterruptCtrl.GetVectorLock(vector);
    QEL_CHECK(vLock != NULL && vLock->IsLockActive());
    ReceiveSideCoalescing* rsc = m_adapter->Rsc;
    if (rsc != NULL && rsc->IsRscEnabled() && rsc->GetMode() == ReceiveSideCoalescing::kModeSoftware) {
        // The lists of the queue's open coalescing contexts are in the chain:
        // they are closed first.
        ReceiveData* queue =
            m_adapter->QueuePairMgmt != NULL ? m_adapter->QueuePairMgmt->GetRxQueue(first->QueueIndex) : NULL;
        if (queue != NULL && queue->m_rscContexts.count != 0) {
            rsc->FlushQueue(queue);
        }
    }
    ULONG flags = kIndicateFlags | extraFlags;
    const BOOLEAN resources = NET_BUFFER_LIST_STATUS(netBufferLists) == NDIS_STATUS_RESOURCES ? TRUE : FALSE;
    if (resources) {
        flags |= NDIS_RECEIVE_FLAGS_RESOURCES;
    }
    if (first->QueueIndex != 0 && m_adapter->VmqConfiguration != NULL &&
        m_adapter->VmqConfiguration->IsVmqActiveLegacy()) {
        flags |= NDIS_RECEIVE_FLAGS_SHARED_MEMORY_INFO_VALID;
    }
    if (EtwProviderEventEnabled(kEtwEventReceiveNblsIndicated)) {
        const BOOLEAN etw = m_adapter->AdapterConfiguration != NULL && m_adapter->AdapterConfiguration->IsEtwEnabled();
        const ULONG64 instance =
            m_adapter->m_deviceResourceContext != NULL ? m_adapter->m_deviceResourceContext->GetDeviceOrdinal() : 0;
        EtwWriteAdapterValueEvent(kEtwEventReceiveNblsIndicated, EtwAdapterIndex(etw, instance), count);
    }
    if (vLock != NULL) {
        vLock->Release();
    }
    NdisMIndicateReceiveNetBufferLists(m_adapter->m_miniportAdapterHandle, netBufferLists, 0, count, flags);
    if (vLock != NULL) {
        vLock->Acquire();
    }
    if (resources) {
        // The protocols copied what they wanted: the lists are ours again.
        ReturnNetBufferLists(netBufferLists, NDIS_RETURN_FLAGS_DISPATCH_LEVEL);
    }
}

void Receive::UpdateAdaptiveQueueSize(ReceiveData* queue, ULONG processed)
{
    const ReceiveSettings settings = ReceiveSettings::Of(m_adapter);
    const ULONG ring = queue->m_descriptors.GetDescriptorCount();
    const ULONG size = settings.adaptiveSize;
    const ULONG workSet = settings.adaptiveWorkSet;
    const ULONG hysteresis = settings.adaptiveHysteresis;
    ReceivePacketConfig& packets = queue->m_packetConfig;
    const ULONG minimum = packets.GetMinHardwareOwnedCount();
    if (ring <= size) {
        return;
    }
    ULONG level = 0;
    if (queue->m_queueVectorActive.Defined()) {
        const InterruptQueueMap* map = m_adapter->InterruptCtrl.GetQueueMap(queue->m_queueVectorActive.Value());
        level = map != NULL ? map->m_appliedLevel : 0;
    }
    const ULONG hardware = queue->m_descriptors.GetHardwareDescriptorCount();
    const ULONG half = ring / 2 > workSet ? ring / 2 : workSet;
    const ULONG previous = packets.GetCurrentAdaptiveSize();
    packets.SetPreviousAdaptiveSize(previous);
    ULONG current;
    if (hardware < minimum || half <= hysteresis + processed) {
        current = ring;
    } else if (minimum + processed <= workSet / 2) {
        current = previous != ring && level == 0 ? workSet : half;
    } else {
        current = half;
    }
    const ULONG64 speed = m_adapter->m_linkState.speed;
    if ((speed == kLinkSpeed100G || speed == kLinkSpeed50G) && level != 0 && ring == kAdaptiveFullRing) {
        current = ring;
    }
    packets.SetCurrentAdaptiveSize(current);
}

// ---------------------------------------------------------------- the return path

void Receive::ReturnLists(PNET_BUFFER_LIST netBufferLists, ULONG returnFlags)
{
    if (!QEL_CHECK(netBufferLists != NULL)) {
        return;
    }
    const BOOLEAN atDispatch = (returnFlags & NDIS_RETURN_FLAGS_DISPATCH_LEVEL) != 0 ? TRUE : FALSE;
    GenericQueue<RxPacket> run(m_adapter);
    ULONG current = kNoReturnQueue;
    PNET_BUFFER_LIST next = NULL;
    for (PNET_BUFFER_LIST nbl = netBufferLists; nbl != NULL; nbl = next) {
        next = NET_BUFFER_LIST_NEXT_NBL(nbl);
        RxPacket* packet = ReturnOneNetBufferList(nbl);
        if (packet == NULL) {
            continue;
        }
        if (current == kNoReturnQueue) {
            current = packet->QueueIndex;
        }
        if (packet->QueueIndex != current) {
            FlushReturnRun(&run, current, atDispatch);
            QEL_CHECK(run.IsEmpty());  // "ReturnPacketQueue.IsEmpty()"
            current = packet->QueueIndex;
        }
        packet->Link = NULL;
        run.PushFrontChain(packet);
    }
    if (!run.IsEmpty()) {
        FlushReturnRun(&run, current, atDispatch);
    }
    QEL_CHECK(run.IsEmpty());  // "IsEmpty()"
}

RxPacket* Receive::ReturnOneNetBufferList(PNET_BUFFER_LIST netBufferList)
{
    RxPacket* packet = PacketOf(netBufferList);
    if (!QEL_CHECK(packet != NULL) ||                          // "rxPacketReturn"
        !QEL_CHECK(packet->NetBufferList == netBufferList)) {  // "rxPacketReturn->NetBufferList == NetBufferList"
        return NULL;
    }
    if (packet->Owner != RxPacketOwner::Ndis) {
        // Not ours to take back (a second return of the same list): left as it is.
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "returned list %p: its packet is not held by NDIS (owner %u), ignored", netBufferList,
                           static_cast<ULONG>(packet->Owner));
        QEL_CHECK(packet->Owner == RxPacketOwner::Ndis);  // "rxPacketReturn->Owner == RxPacketOwner::Ndis"
        return NULL;
    }
    packet->Owner = RxPacketOwner::Miniport;
    NET_BUFFER_LIST_INFO(netBufferList, Ieee8021QNetBufferListInfo) = NULL;
    NET_BUFFER_LIST_INFO(netBufferList, TcpIpChecksumNetBufferListInfo) = NULL;
    NET_BUFFER_LIST_INFO(netBufferList, NetBufferListFrameType) = NULL;
    if (DriverNdisVersion() >= kNdisVersion630) {
        NET_BUFFER_LIST_INFO(netBufferList, TcpRecvSegCoalesceInfo) = NULL;
    }
    return packet;
}

void Receive::ResetDataMdl(RxPacket* packet)
{
    RxBuffer* buffer = packet->Buffer;
    PMDL mdl = buffer->NdisMdl.Mdl;
    mdl->ByteOffset = buffer->NdisMdl.MdlByteOffset;
    mdl->StartVa = buffer->NdisMdl.MdlStartVa;
    mdl->MappedSystemVa = static_cast<PUCHAR>(buffer->NdisMdl.MdlStartVa) + buffer->NdisMdl.MdlByteOffset;
}

void Receive::SplitPacketChain(RxPacket* first, GenericQueue<RxPacket>* singles)
{
    RxPacket* next = NULL;
    ULONG members = 0;
    for (RxPacket* member = first; member != NULL && members < kMaxChainMembers; member = next, ++members) {
        next = member->NextRxPacket;
        ResetDataMdl(member);
        member->Buffer->NdisMdl.Mdl->Next = NULL;
        member->NextRxPacket = NULL;
        member->FirstRxPacket = member;
        member->LastRxPacket = member;
        member->LastMdl = member->Buffer->NdisMdl.Mdl;
        member->Owner = RxPacketOwner::Miniport;
        singles->PushBack(member);
    }
}

void Receive::FlushReturnRun(GenericQueue<RxPacket>* run, ULONG queueIndex, BOOLEAN atDispatch)
{
    ReceiveData* queue = m_adapter->QueuePairMgmt != NULL ? m_adapter->QueuePairMgmt->GetRxQueue(queueIndex) : NULL;
    if (!QEL_CHECK(queue != NULL)) {
        run->Reset();
        return;
    }
    ReturnRunToQueue(run, queue, atDispatch);
}

void Receive::ReturnRunToQueue(GenericQueue<RxPacket>* run, ReceiveData* queue, BOOLEAN atDispatch)
{
    // Every packet goes back as a single buffer: a frame that spanned
    // several descriptors is split into its members, whatever the frame size
    // and chaining settings say (a queue's context may take longer frames
    // than one buffer holds).
    GenericQueue<RxPacket> singles(m_adapter);
    for (RxPacket* packet = run->PopFront(); packet != NULL; packet = run->PopFront()) {
        if (packet->NextRxPacket != NULL) {
            SplitPacketChain(packet, &singles);
        } else {
            ResetDataMdl(packet);
            singles.PushBack(packet);
        }
    }
    RxPacket* chain = singles.PeekFront();
    singles.Reset();
    if (chain != NULL) {
        queue->ReturnPacket(chain, atDispatch ? ReceiveData::kReturnAtDispatch : 0);
    }
}
