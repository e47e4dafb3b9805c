#include "ReceiveData.h"

#include "AdapterConfiguration.h"
#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "HeaderDataSplitConfiguration.h"
#include "KorvuMessages.h"
#include "Message.h"
#include "OsalMemory.h"
#include "OsalTime.h"
#include "Receive.h"
#include "ReceiveConfiguration.h"
#include "ReceiveSettings.h"
#include "SingleRootIoVirtualizationConfiguration.h"
#include "Trace.h"
#include "VirtualStationInterfaceData.h"

namespace {

template <typename T>
T Smaller(T a, T b)
{
    return a < b ? a : b;
}

}  // namespace

void RxPacket::ResetChain()
{
    FirstRxPacket = this;
    LastRxPacket = this;
    NextRxPacket = NULL;
    LastMdl = Buffer != NULL ? Buffer->NdisMdl.Mdl : NULL;
    if (LastMdl != NULL) {
        LastMdl->Next = NULL;
    }
}

ReceiveData::ReceiveData(AdapterContext* adapter, ULONG type, ULONG index)
    : QueueData(type, index), m_ring(), m_ringCursor(), m_traceCounters{0, 0}, m_errorCount(0), m_descriptors(),
      m_bufferPool(), m_bufferConfig(), m_headerBuffers(), m_packetTag(kPacketTag), m_packetConfig(), m_packets(),
      m_packetFreeList(adapter), m_statistics(), m_adapter(adapter)
{
    m_headerBuffers.SetAdapter(adapter);
    RtlZeroMemory(&m_statistics, sizeof(m_statistics));
    RtlZeroMemory(&m_rscContexts, sizeof(m_rscContexts));
    ClearResourceBlock();
}

// ---- configuration

void ReceiveData::Configure()
{
    const ReceiveSettings settings = ReceiveSettings::Of(m_adapter);
    m_descriptors.SetDescriptorCount(settings.ringSize);
    m_descriptors.SetTailWriteBatch(settings.tailWriteBatch);
    m_packetConfig.SetPacketCount(settings.ringSize);
    m_packetConfig.SetMaxPacketCountPerDpc(settings.maxPerDpc);
    m_packetConfig.SetMaxPacketCountPerIndicate(settings.maxPerIndicate);
    m_packetConfig.SetMinHardwareOwnedCount(settings.minHardwareOwned);
    m_bufferPool.SetBufferCount(settings.ringSize);
    m_headerBuffers.SetBufferCount(m_headerBuffers.IsEnabled() ? settings.ringSize : 0);
    m_bufferConfig.SetBufferSize(m_bufferConfig.ComputeBufferSize(m_adapter));
    m_bufferConfig.SetBufferPad(settings.bufferPad);
    m_queueState = QueueState::Assigned;
}

void ReceiveData::ConfigureForVf(VirtualStationInterfaceData* vsi, ULONG ringSize, ULONG dataBufferSize,
                                 ULONG headerBufferSize, ULONG64 ringPhysicalAddress)
{
    m_owningVsi = vsi;
    m_descriptors.SetDescriptorCount(ringSize);
    m_packetConfig.SetPacketCount(ringSize);
    m_bufferPool.SetBufferCount(ringSize);
    m_bufferConfig.SetBufferSize(dataBufferSize);
    const BOOLEAN split = (headerBufferSize & 0xFFFF) != 0 ? TRUE : FALSE;
    m_headerBuffers.SetBufferCount(split ? ringSize : 0);
    m_headerBuffers.SetEnabled(split);
    m_ringCursor.Clear();
    m_ringCursor.m_physicalAddress = ringPhysicalAddress;
}

void ReceiveData::SetQueueSize(ULONG ringSize, BOOLEAN headerDataSplit)
{
    m_descriptors.SetDescriptorCount(ringSize);
    m_packetConfig.SetPacketCount(ringSize);
    m_bufferPool.SetBufferCount(ringSize);
    m_headerBuffers.SetBufferCount(headerDataSplit || m_headerBuffers.IsEnabled() ? ringSize : 0);
}

// ---- what the shared-memory requests carry

USHORT ReceiveData::GetMemoryQueueId() const
{
    const SingleRootIoVirtualizationConfiguration* sriov = m_adapter != NULL ? m_adapter->SrIovConfiguration : NULL;
    if (sriov != NULL && sriov->IsSriovEnabled()) {
        return 0;
    }
    return m_owningVsi != NULL ? m_owningVsi->GetVPortId() : 0;
}

USHORT ReceiveData::GetMemoryVPortId() const
{
    const SingleRootIoVirtualizationConfiguration* sriov = m_adapter != NULL ? m_adapter->SrIovConfiguration : NULL;
    if (sriov != NULL && sriov->IsSriovEnabled() && m_owningVsi != NULL) {
        return m_owningVsi->GetVPortId();
    }
    return 0;
}

// ---- resources

void ReceiveData::LogEvent(ULONG id) const
{
    if (m_adapter != NULL && m_adapter->Message != NULL) {
        m_adapter->Message->LogEvent(id);
    }
}

NDIS_STATUS ReceiveData::Allocate()
{
    if (!QEL_CHECK(m_adapter != NULL)) {
        return NDIS_STATUS_FAILURE;
    }
    if (m_ring.IsAllocated() && m_packets.IsAllocated()) {
        return NDIS_STATUS_SUCCESS;
    }
    // The VM-queue header size of the owning VSI (its lookahead, used in
    // VM-queue mode only) goes to the header buffers, one per descriptor
    // when the queue splits; a queue without a VSI keeps what it was given.
    if (m_owningVsi != NULL) {
        m_headerBuffers.SetVmqHeaderSize(m_owningVsi->GetQueueParameters().LookaheadSize);
    }
    m_headerBuffers.SetBufferCount(m_headerBuffers.IsEnabled() ? m_descriptors.GetDescriptorCount() : 0);

    NDIS_STATUS status = m_descriptors.AllocateRing(this);
    if (status != NDIS_STATUS_SUCCESS) {
        LogEvent(static_cast<ULONG>(EVENT_RESOURCE_POOL_FAILED));
        return status;
    }
    status = m_bufferPool.AllocateChunks(this, m_bufferPool.GetBufferCount());
    if (status != NDIS_STATUS_SUCCESS) {
        LogEvent(static_cast<ULONG>(EVENT_RESOURCE_POOL_FAILED));
        m_bufferPool.Release();
        m_descriptors.FreeRing(this);
        FreePackets();
        return status;
    }
    m_packetConfig.SetPacketCount(Smaller(m_packetConfig.GetPacketCount(), m_descriptors.GetDescriptorCount()));
    status = AllocatePackets();
    if (status != NDIS_STATUS_SUCCESS) {
        m_bufferPool.Release();
        FreePackets();
        m_descriptors.FreeRing(this);
        m_ringCursor.Clear();
        return status;
    }
    const ULONG ring = Smaller(m_descriptors.GetDescriptorCount(), m_packetConfig.GetPacketCount());
    m_descriptors.SetDescriptorCount(ring);
    m_descriptors.ResetPositions();
    // Posting never goes past the ring the packets allow.
    m_packetConfig.SetCurrentAdaptiveSize(Smaller(m_packetConfig.GetCurrentAdaptiveSize(), ring));
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL,
                       "receive queue %u: ring of %u descriptors, %u packets of %u bytes", m_queueIndex, ring,
                       m_packetConfig.GetPacketCount(), m_bufferConfig.GetBufferSize());
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ReceiveData::AllocatePackets()
{
    NDIS_STATUS status = m_nbl.CreatePool(this);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    if (m_packets.Allocate(m_descriptors.GetDescriptorCount()) != STATUS_SUCCESS) {
        LogEvent(static_cast<ULONG>(EVENT_RESOURCE_POOL_FAILED));
        return NDIS_STATUS_RESOURCES;
    }
    // The ring may have been halved: one header buffer per descriptor.
    m_headerBuffers.SetBufferCount(m_headerBuffers.IsEnabled() ? m_descriptors.GetDescriptorCount() : 0);
    if (m_headerBuffers.IsEnabled()) {
        status = m_headerBuffers.Allocate(this);
        if (status != NDIS_STATUS_SUCCESS) {
            // No packet was made: the array goes before the packets would.
            m_packets.Free();
            return status;
        }
    }
    m_descriptors.ResetPositions();
    CreatePackets();
    QEL_CHECK(m_packetFreeList.ReadLength() == m_packetConfig.GetPacketCount());
    if (m_packetConfig.GetPacketCount() < kMinPacketCount) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "receive queue %u: only %u packets could be built", m_queueIndex,
                           m_packetConfig.GetPacketCount());
        LogEvent(static_cast<ULONG>(EVENT_MEMORY_FAILED));
        status = NDIS_STATUS_RESOURCES;
    }
    return status;
}

void ReceiveData::CreatePackets()
{
    m_packetFreeList.Reset();
    const ULONG count = m_packetConfig.GetPacketCount();
    for (ULONG i = 0; i < count; ++i) {
        RxPacket* packet = NULL;
        if (CreatePacket(i, &packet) != NDIS_STATUS_SUCCESS) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                               "receive queue %u: %u of %u packets built", m_queueIndex, i, count);
            m_packetConfig.SetPacketCount(i);
            break;
        }
        m_packetFreeList.PushBack(packet);
    }
}

NDIS_STATUS ReceiveData::CreatePacket(ULONG index, RxPacket** packet)
{
    if (!QEL_CHECK(packet != NULL)) {  // "RxPacket"
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    *packet = NULL;
    RxBuffer* buffer = NULL;
    NDIS_STATUS status = m_bufferConfig.Create(index, this, &buffer);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    // The packet's header buffer is the one of its creation index, also
    // when the queue's header buffers come later.
    buffer->HeaderBufferIndex = index;
    const BOOLEAN headerBuffer = m_headerBuffers.IsAllocated();
    if (headerBuffer) {
        m_headerBuffers.DescribeSharedMemory(index, &buffer->headerSharedMem);
    }
    PNET_BUFFER_LIST nbl = NULL;
    status = m_nbl.AllocateNbl(buffer->NdisMdl.Mdl, &nbl);
    if (status != NDIS_STATUS_SUCCESS) {
        m_bufferConfig.Destroy(this, buffer);
        return status;
    }
    ReceiveNetBufferList::DescribeSharedMemory(nbl, &buffer->dataSharedMem, buffer->DataMemory.SharedMemoryHandle,
                                               buffer->DataMemory.Offset, m_bufferConfig.GetBufferSize(),
                                               headerBuffer ? &buffer->headerSharedMem : NULL);
    RxPacket* p = static_cast<RxPacket*>(
        OsalAllocatePool(RxPacket::kAllocationBytes, m_packetTag, NormalPoolPriority, NonPagedPoolNx));
    if (p == NULL) {
        m_nbl.FreeNbl(nbl);
        m_bufferConfig.Destroy(this, buffer);
        return NDIS_STATUS_RESOURCES;
    }
    p->NetBufferList = nbl;
    p->Buffer = buffer;
    p->Length = 0;
    p->Owner = RxPacketOwner::Miniport;
    p->QueueIndex = m_queueIndex;
    p->HwQueueIndex = m_hwQueueIndex;
    p->ResetChain();
    NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0] = p;
    nbl->SourceHandle = m_adapter->m_miniportAdapterHandle;
    *packet = p;
    return NDIS_STATUS_SUCCESS;
}

void ReceiveData::DestroyPacket(RxPacket* packet)
{
    if (packet == NULL) {
        return;
    }
    if (packet->NetBufferList != NULL) {
        m_nbl.FreeNbl(packet->NetBufferList);
    }
    m_bufferConfig.Destroy(this, packet->Buffer);
    OsalFreePool(packet);
}

void ReceiveData::DestroyPackets()
{
    const ULONG hardware = m_descriptors.GetHardwareDescriptorCount();
    QEL_CHECK(m_packetConfig.GetPacketCount() == m_packetFreeList.ReadLength() + hardware);
    for (RxPacket* packet = m_packetFreeList.PopFront(); packet != NULL; packet = m_packetFreeList.PopFront()) {
        DestroyPacket(packet);
    }
    QEL_CHECK(m_packetFreeList.IsEmpty());
    for (ULONG n = 0; n < hardware; ++n) {
        const ULONG slot = m_descriptors.GetCleanIndex();
        RxPacket* packet = m_packets.Get(slot);
        if (QEL_CHECK(packet != NULL)) {
            QEL_CHECK(packet->Owner == RxPacketOwner::Hardware);
            DestroyPacket(packet);
        }
        m_packets.Set(slot, NULL);
        m_descriptors.AdvanceClean();
    }
    QEL_CHECK(m_descriptors.GetHardwareDescriptorCount() == 0);
}

void ReceiveData::FreePackets()
{
    if (m_packets.IsAllocated() || !m_packetFreeList.IsEmpty()) {
        DestroyPackets();
    }
    m_headerBuffers.Free();
    m_packets.Free();
    m_nbl.FreePool();
    m_descriptors.ResetPositions();
}

void ReceiveData::Free()
{
    m_bufferPool.Release();
    m_descriptors.FreeRing(this);
    FreePackets();
    m_ringCursor.Clear();
}

// ---- posting and returns

void ReceiveData::PostPacket(RxPacket* packet)
{
    if (!QEL_CHECK(packet != NULL)) {
        return;
    }
    QEL_CHECK(m_descriptors.GetHardwareDescriptorCount() <= m_descriptors.GetDescriptorCount() - 1);
    packet->ResetChain();
    const ULONG tail = m_descriptors.GetTailIndex();
    if (QEL_CHECK(m_adapter->Receive != NULL)) {
        m_adapter->Receive->WriteRxDescriptor(packet->Buffer, this, m_descriptors.GetDescriptor(tail));
    }
    QEL_CHECK(packet->Owner == RxPacketOwner::Miniport);  // "RxPacket->Owner == RxPacketOwner::Miniport"
    packet->Owner = RxPacketOwner::Hardware;
    m_packets.Set(tail, packet);
    m_descriptors.AdvanceTail();
}

ULONG ReceiveData::GetPostableCount() const
{
    const ReceiveSettings settings = ReceiveSettings::Of(m_adapter);
    const ULONG ring = m_descriptors.GetDescriptorCount();
    const ULONG limit = settings.adaptiveQueuing ? Smaller(m_packetConfig.GetCurrentAdaptiveSize(), ring) : ring;
    const ULONG posted = m_descriptors.GetHardwareDescriptorCount() + 1;
    return limit > posted ? limit - posted : 0;
}

void ReceiveData::ReturnPacket(RxPacket* chain, ULONG flags)
{
    if (!QEL_CHECK(chain != NULL)) {
        return;
    }
    const BOOLEAN atDispatch = (flags & kReturnAtDispatch) != 0 ? TRUE : FALSE;
    m_packetFreeList.Lock(atDispatch);
    m_packetFreeList.PushFrontChain(chain);
    const ULONG length = m_packetFreeList.ReadLength();
    const ULONG spare = length > 0 ? length - 1 : 0;
    const ULONG postable = GetPostableCount();
    const ULONG batch = m_descriptors.GetTailWriteBatch();
    if (postable >= batch && spare >= batch) {
        const ULONG count = Smaller(postable, spare);
        for (ULONG i = 0; i < count; ++i) {
            PostPacket(m_packetFreeList.PopFront());
        }
        if (m_adapter->State != NULL && m_adapter->State->m_adapterState == AdapterState::Running) {
            m_packets.Set(m_descriptors.GetTailIndex(), NULL);
            if (QEL_CHECK(m_adapter->Receive != NULL)) {
                m_adapter->Receive->WriteTail(this);
            }
        } else {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL,
                               "receive queue %u: %u buffers posted, tail not written (adapter not running)",
                               m_queueIndex, count);
        }
    }
    m_packetFreeList.Unlock(atDispatch);
}

ULONG ReceiveData::GetPacketsHeldByNdis() const
{
    if (!m_packets.IsAllocated()) {
        return 0;
    }
    const ULONG ring = m_descriptors.GetDescriptorCount();
    const ULONG owned = m_descriptors.GetHardwareDescriptorCount() + m_packetFreeList.ReadLength();
    return ring > owned ? ring - owned : 0;
}

void ReceiveData::WaitForNdisReturns()
{
    while (GetPacketsHeldByNdis() != 0) {
        OsalDelayMs(kReturnPollMs, TRUE);
    }
}

void ReceiveData::CountReceivedPacket(const RxPacket* packet)
{
    if (packet == NULL || packet->Buffer == NULL) {
        return;
    }
    ULONG bytes = 0;
    if (packet->NetBufferList != NULL && NET_BUFFER_LIST_FIRST_NB(packet->NetBufferList) != NULL) {
        bytes = NET_BUFFER_DATA_LENGTH(NET_BUFFER_LIST_FIRST_NB(packet->NetBufferList));
    }
    const ULONG flags = packet->Buffer->ParseFlags;
    if ((flags & RxParseFlags::Unicast) != 0) {
        m_statistics.unicastBytes += bytes;
        ++m_statistics.unicastPackets;
    } else if ((flags & RxParseFlags::Broadcast) != 0) {
        m_statistics.broadcastBytes += bytes;
        ++m_statistics.broadcastPackets;
    } else {
        m_statistics.multicastBytes += bytes;
        ++m_statistics.multicastPackets;
    }
}
