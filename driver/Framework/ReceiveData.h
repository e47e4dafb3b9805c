// A receive queue: the common queue state and what the receive path keeps
// per queue. The queue-pair manager constructs one per queue pair in a fresh
// zero-filled object; Configure sizes it from the receive configuration,
// Allocate gives it its rings and Free takes them back.
//
// Of the receive resources only the descriptor ring and the packet pointer
// array exist yet: the buffer pool, the packets and the header buffers come
// with the receive path.
#pragma once

#include <ndis.h>

#include "QueueData.h"
#include "ReceiveDescriptors.h"
#include "ReceiveHeaderBuffers.h"
#include "ReceivePacketArray.h"
#include "SharedMemoryBlock.h"

class AdapterContext;

class ReceiveData : public QueueData {
public:
    // Bytes of one receive descriptor.
    static constexpr ULONG kDescriptorBytes = 32;
    // The per-queue block of resource bookkeeping cleared when the queue's
    // resources are freed.
    static constexpr ULONG kResourceBlockBytes = 176;
    // The data buffer size of a queue until the receive path sizes it.
    static constexpr ULONG kDefaultDataBufferSize = 2048;
    // The wait for packets NDIS still holds polls this often.
    static constexpr ULONG kReturnPollMs = 3;

    ReceiveData(AdapterContext* adapter, ULONG type, ULONG index);

    ReceiveData(const ReceiveData&) = delete;
    ReceiveData& operator=(const ReceiveData&) = delete;

    // Ring, packet, buffer and header-buffer counts from the receive and
    // header-split configurations; the queue becomes Assigned.
    void Configure();
    // The descriptor ring in shared memory; a failure leaves nothing
    // allocated.
    NTSTATUS Allocate();
    // Frees what Allocate allocated; nothing when nothing is.
    void Free();
    // Polls every 3 ms until every packet the queue indicated is back. NDIS
    // decides when it returns them: the wait has no time-out of its own.
    void WaitForNdisReturns();
    // Clears the resource bookkeeping block.
    void ClearResourceBlock() { RtlZeroMemory(m_resourceBlock, sizeof(m_resourceBlock)); }

    BOOLEAN IsRingAllocated() const { return m_ring.IsAllocated(); }

    AdapterContext* m_adapter;
    ULONG m_descriptorCount;
    ULONG m_packetCount;
    ULONG m_bufferCount;
    ULONG m_headerBufferCount;
    ULONG m_dataBufferSize;
    volatile LONG m_packetsHeldByHost;  // indicated and not yet returned
    SharedMemoryBlock m_ring;
    ReceiveDescriptors m_descriptors;
    ReceivePacketArray m_packets;
    UCHAR m_resourceBlock[kResourceBlockBytes];
    ReceiveHeaderBuffers m_headerBuffers;
};
