// The private VM-queue query (0xFF020188): an 8-byte header, then one
// 552-byte record per active VM queue. Little-endian.
#pragma once

#include <ndis.h>

#pragma pack(push, 1)
struct VmqInfoHeader {
    ULONG maxVPorts;    // switch component 0's vPort limit
    ULONG numVmQueues;  // VM-queue VSIs of that component
};

struct VmqInfoRecord {
    ULONG firstRxQueueNumber;  // device number of the queue's first receive queue
    ULONG vsiIndex;
    ULONG rxQueueState;     // QueueState of that receive queue
    ULONG lowestProcessor;  // lowest processor of the queue's affinity mask
    UCHAR vmName[514];      // the counted VM name: u16 length, then the characters
    UCHAR reserved[6];
    ULONG64 rxCounters;  // unicast, multicast and broadcast packets of the receive queues
    ULONG64 txCounters;  // of the transmit queues (none kept yet: 0)
};
#pragma pack(pop)
static_assert(sizeof(VmqInfoHeader) == 8, "the VM-queue reply header is 8 bytes");
static_assert(sizeof(VmqInfoRecord) == 552, "a VM-queue record is 552 bytes");
