// A receive queue: the software side of one hardware receive ring. It owns
// a fixed population of receive packets, each bound to one data buffer and
// one net buffer list; a packet is posted to the ring, held by NDIS after an
// indication, or held by the driver (the free list, or being processed).
//
// The queue-pair manager constructs one per queue pair in a fresh
// zero-filled object; Configure (or ConfigureForVf) sizes it, Allocate gives
// it its ring, buffers and packets, the product posts them at queue start,
// the receive path takes them back and re-posts them through ReturnPacket,
// and Free takes everything back once NDIS has returned what it holds
// (WaitForNdisReturns).
#pragma once

#include <ndis.h>

#include "GenericQueue.h"
#include "QueueData.h"
#include "ReceiveBuffer.h"
#include "ReceiveDescriptors.h"
#include "ReceiveHeaderBuffers.h"
#include "ReceiveNetBufferList.h"
#include "ReceivePacketArray.h"
#include "ReceivePacketConfig.h"
#include "ReceiveQueueStatistics.h"
#include "RscContext.h"
#include "RxBuffer.h"
#include "RxPacket.h"
#include "RxQueueBufferPool.h"
#include "SharedMemoryBlock.h"

class AdapterContext;
class VirtualStationInterfaceData;

class ReceiveData : public QueueData {
public:
    // Bytes of one receive descriptor.
    static constexpr ULONG kDescriptorBytes = 32;
    // The per-queue block of resource bookkeeping cleared when the queue's
    // resources are freed.
    static constexpr ULONG kResourceBlockBytes = 176;
    // The wait for packets NDIS still holds polls this often.
    static constexpr ULONG kReturnPollMs = 3;
    // Fewer packets than this and the queue cannot run.
    static constexpr ULONG kMinPacketCount = 64;
    // Pool tag of the packets.
    static constexpr ULONG kPacketTag = OsalMakeTag('R', 'x', 'P', 'k');
    // ReturnPacket's flag: the caller runs at DISPATCH_LEVEL.
    static constexpr ULONG kReturnAtDispatch = 0x1;

    ReceiveData(AdapterContext* adapter, ULONG type, ULONG index);

    ReceiveData(const ReceiveData&) = delete;
    ReceiveData& operator=(const ReceiveData&) = delete;

    // ---- configuration
    // Ring, packet, buffer and header-buffer counts, the refill batch, the
    // DPC and indication limits and the buffer size and pad from the receive
    // and header-split configurations; the queue becomes Assigned.
    void Configure();
    // A VF's queue as the VF's mailbox message gives it: the owning VSI, the
    // ring size (also packets and buffers), the data buffer size, header-data
    // split by the header buffer size (low 16 bits), and the VF's own ring.
    void ConfigureForVf(VirtualStationInterfaceData* vsi, ULONG ringSize, ULONG dataBufferSize, ULONG headerBufferSize,
                        ULONG64 ringPhysicalAddress);
    // Ring size, packet count and buffer count at once (a VM queue's
    // suggested buffer count); header buffers with them when split is on.
    void SetQueueSize(ULONG ringSize, BOOLEAN headerDataSplit);

    // ---- resources
    // Ring, buffer chunks and packets. A queue that could build fewer packets
    // than configured runs with fewer (and a ring no larger); below
    // kMinPacketCount it fails with event 0xE004002C. Any failure leaves
    // nothing allocated.
    NDIS_STATUS Allocate();
    // The NBL pool, the packet array, the header buffers and the packets.
    NDIS_STATUS AllocatePackets();
    // Builds packets 0 .. packet count - 1 into the free list; the first
    // failure becomes the packet count.
    void CreatePackets();
    NDIS_STATUS CreatePacket(ULONG index, RxPacket** packet);
    // Every packet: the free list's, then the hardware's from clean on.
    void DestroyPackets();
    void DestroyPacket(RxPacket* packet);
    // Packets, header buffers, packet array and NBL pool.
    void FreePackets();
    // Frees what Allocate allocated; nothing when nothing is.
    void Free();

    // ---- posting and returns
    // Writes the packet's descriptor at the tail and hands it to the
    // hardware; the tail register is written by the caller. Free-list lock
    // held.
    void PostPacket(RxPacket* packet);
    // Takes a returned chain back into the free list and re-posts in steps
    // of at least the refill batch, one tail write per step (only while the
    // adapter is Running). `flags` bit 0: the caller runs at DISPATCH_LEVEL.
    void ReturnPacket(RxPacket* chain, ULONG flags);
    // Descriptors that may still be posted: the adaptive size (with adaptive
    // queuing) or the ring size, less those posted and the empty slot; never
    // below 0.
    ULONG GetPostableCount() const;
    // Polls every 3 ms until every packet the queue indicated is back. NDIS
    // decides when it returns them: the wait has no time-out of its own.
    void WaitForNdisReturns();
    // Packets indicated and not yet returned: ring size - hardware-owned -
    // free.
    ULONG GetPacketsHeldByNdis() const;
    // Adds the packet's bytes and one packet to its destination kind's
    // counters.
    void CountReceivedPacket(const RxPacket* packet);

    // ---- what the shared-memory requests of the queue carry
    USHORT GetMemoryQueueId() const;
    USHORT GetMemoryVPortId() const;

    // Clears the resource bookkeeping block.
    void ClearResourceBlock() { RtlZeroMemory(m_resourceBlock, sizeof(m_resourceBlock)); }

    // ---- accessors
    BOOLEAN IsRingAllocated() const { return m_ring.IsAllocated() || m_ringCursor.m_physicalAddress != 0; }
    // The ring's aligned physical address (the VF's own ring for a VF queue).
    ULONG64 GetRingPhysicalAddress() const { return m_ringCursor.m_physicalAddress; }
    ULONG GetRingSize() const { return m_descriptors.GetDescriptorCount(); }
    ULONG GetPacketCount() const { return m_packetConfig.GetPacketCount(); }
    ULONG GetBufferSize() const { return m_bufferConfig.GetBufferSize(); }
    BOOLEAN IsHeaderDataSplitEnabled() const { return m_headerBuffers.IsEnabled(); }
    AdapterContext* GetAdapter() const { return m_adapter; }

    // ---- members, in their order
    SharedMemoryBlock m_ring;        // the ring memory as allocated
    SharedMemoryBlock m_ringCursor;  // the same, aligned to the ring's start
    ULONG64 m_traceCounters[2];      // cleared by hang detection
    ULONG m_errorCount;
    ReceiveDescriptors m_descriptors;
    RxQueueBufferPool m_bufferPool;
    ReceiveBuffer m_bufferConfig;
    ReceiveNetBufferList m_nbl;
    ReceiveHeaderBuffers m_headerBuffers;
    ULONG m_packetTag;
    ReceivePacketConfig m_packetConfig;
    ReceivePacketArray m_packets;
    GenericQueue<RxPacket> m_packetFreeList;
    ReceiveQueueStatistics m_statistics;
    RscQueueContexts m_rscContexts;  // receive segment coalescing
    UCHAR m_resourceBlock[kResourceBlockBytes];
    AdapterContext* m_adapter;

private:
    // Packets the free list holds, read under its lock or while the queue is
    // not running.
    ULONG FreeCount() const { return m_packetFreeList.ReadLength(); }
    // Event-log message of the adapter.
    void LogEvent(ULONG id) const;
};
