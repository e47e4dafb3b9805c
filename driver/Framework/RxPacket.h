// A receive packet: one per buffer of a receive queue, bound for the queue's
// lifetime to one data buffer (RxBuffer) and one net buffer list. A packet is
// always in exactly one of three hands, recorded in its Owner: posted to the
// hardware ring, held by NDIS after an indication, or held by the driver (in
// the queue's free list or being processed).
//
// A frame that spans several descriptors is a chain of packets: every member
// points at the first, the first keeps the last packet and the last MDL of
// the chain, and the members are linked by NextRxPacket.
#pragma once

#include <ndis.h>

struct RxBuffer;

enum class RxPacketOwner : ULONG {
    Ndis = 0,
    Hardware = 1,
    Miniport = 2,
};

struct RxPacket {
    // Bytes of the zeroed block each packet is allocated in.
    static constexpr ULONG kAllocationBytes = 80;

    RxPacket* Link;                  // the free list's or a return queue's link
    PNET_BUFFER_LIST NetBufferList;  // its first miniport-reserved pointer is this packet
    RxBuffer* Buffer;
    ULONG Length;  // bytes the hardware wrote into this packet's buffer
    RxPacketOwner Owner;
    ULONG QueueIndex;  // the owning queue's software index
    ULONG HwQueueIndex;
    RxPacket* FirstRxPacket;  // first packet of the chain (itself when alone)
    RxPacket* NextRxPacket;
    RxPacket* LastRxPacket;  // meaningful on the first packet
    PMDL LastMdl;            // meaningful on the first packet

    // A chain of this packet alone: first = last = itself, last MDL = its own
    // data MDL with the MDL's next link cleared.
    void ResetChain();
};

static_assert(sizeof(RxPacket) <= RxPacket::kAllocationBytes, "a receive packet fits its block");
