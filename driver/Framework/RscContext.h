// The receive segment coalescing contexts of one receive queue: up to
// kContexts open at once, used only by the holder of the queue's in-process
// flag and closed before each of the queue's indications.
#pragma once

#include <ndis.h>

struct RxPacket;

// One open coalescing context of a queue.
struct RscContext {
    UCHAR active;
    UCHAR flags;  // TCP flags of the segments taken, ORed
    USHORT segmentCount;
    ULONG flowHash;
    ULONG payloadBytes;
    ULONG nextSequence;     // host order
    RxPacket* firstPacket;  // the one indicated
    RxPacket* lastPacket;   // of the chain
    ULONG ipVersion;        // 4 or 6
    PUCHAR ipv4Header;      // in the first segment's frame
    PUCHAR ipv6Header;
    PUCHAR tcpHeader;
    PMDL lastMdl;  // of the chain
    ULONG vlanTag;  // stripped from the first segment, as Segment::vlanTag
};

// The contexts of one queue.
struct RscQueueContexts {
    static constexpr ULONG kContexts = 32;
    RscContext contexts[kContexts];
    ULONG count;  // slots in use, from 0
};
