// A receive queue: the common queue state and what the receive path keeps
// per queue. The queue-pair manager constructs one per queue pair in a fresh
// zero-filled object; Configure sizes it from the receive configuration,
// Allocate gives it its rings and Free takes them back.
//
// Of the receive resources only the descriptor ring exists yet: the buffer
// pool, the packets and the header buffers come with the receive path.
#pragma once

#include <ndis.h>

#include "QueueData.h"
#include "SharedMemoryBlock.h"

class AdapterContext;

class ReceiveData : public QueueData {
public:
    // Bytes of one receive descriptor.
    static constexpr ULONG kDescriptorBytes = 32;
    // The per-queue block of resource bookkeeping cleared when the queue's
    // resources are freed.
    static constexpr ULONG kResourceBlockBytes = 176;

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
    // Clears the resource bookkeeping block.
    void ClearResourceBlock() { RtlZeroMemory(m_resourceBlock, sizeof(m_resourceBlock)); }

    BOOLEAN IsRingAllocated() const { return m_ring.IsAllocated(); }

    AdapterContext* m_adapter;
    ULONG m_descriptorCount;
    ULONG m_packetCount;
    ULONG m_bufferCount;
    ULONG m_headerBufferCount;
    SharedMemoryBlock m_ring;
    UCHAR m_resourceBlock[kResourceBlockBytes];
};
