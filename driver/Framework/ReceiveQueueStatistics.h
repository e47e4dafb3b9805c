// The receive counters of one queue, zeroed when its buffers are posted at
// queue start and read by the statistics component.
#pragma once

#include <ndis.h>

struct ReceiveQueueStatistics {
    ULONG64 ipv4ChecksumFailed;
    ULONG64 ipv4ChecksumSucceeded;
    ULONG64 tcpChecksumFailed;
    ULONG64 tcpChecksumSucceeded;
    ULONG64 udpChecksumFailed;
    ULONG64 udpChecksumSucceeded;
    ULONG64 encapsulatedPackets;
    ULONG vlanTaggedPackets;
    ULONG droppedPackets;
    ULONG64 coalescedPackets;
    ULONG64 coalescedBytes;
    ULONG64 coalescingEvents;
    ULONG64 coalescingAborts;
    ULONG64 unicastBytes;
    ULONG64 unicastPackets;
    ULONG64 multicastBytes;
    ULONG64 multicastPackets;
    ULONG64 broadcastBytes;
    ULONG64 broadcastPackets;
};
