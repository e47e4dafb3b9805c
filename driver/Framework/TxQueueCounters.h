// The per-queue transmit counters, cleared when the queue starts.
#pragma once

#include <ndis.h>

struct TxQueueCounters {
    ULONG64 ipv4ChecksumPackets;  // IPv4 with header checksum offload
    ULONG64 tcpChecksumPackets;
    ULONG64 udpChecksumPackets;
    ULONG64 greTunnelPackets;
    ULONG64 udpTunnelPackets;
    ULONG sentPackets;  // once per packet written; drives "RsInterval" and "TxCleanupInterval"
    ULONG completedNbls;
    ULONG descriptorsExamined;  // while looking for done packets
    ULONG64 lsoPackets;
    ULONG64 usoPackets;
    ULONG64 lsoGreTunnelPackets;
    ULONG64 lsoUdpTunnelPackets;
    ULONG coalescedNetBuffers;
    ULONG coalesceRefusals;  // for lack of chunks
    ULONG vlanTaggedPackets;
    // By destination MAC; bytes are the net buffer's DataLength.
    ULONG64 unicastBytes;
    ULONG64 multicastBytes;
    ULONG64 broadcastBytes;
    ULONG64 unicastFrames;
    ULONG64 multicastFrames;
    ULONG64 broadcastFrames;
};
