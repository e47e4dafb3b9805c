// The queue-pair manager's bookkeeping of one queue pair: its device queue
// index, the VSI it is lent to, its traffic class and maximum packet size,
// and the reservation that keeps it for a VSI across a re-configuration.
// A VSI's pairs are linked into one list through `next`.
#pragma once

#include <ndis.h>

// How a pair stands with the VSIs.
enum QueuePairAssignState : ULONG {
    QueuePairNeverLent = 1,
    QueuePairReturned = 2,
    QueuePairLent = 3,
};

struct QueuePairRecord {
    USHORT hwIndex;         // the device queue index, equal to the record's position
    USHORT ownerVsi;        // index of the owning VSI; 0 when returned
    USHORT maxPacketSize;   // the adapter's maximum frame size after a reset, or a VF's own
    USHORT listIndex;       // the record's position, written when it is taken into a list
    UCHAR trafficClass;
    ULONG assignState;      // QueuePairAssignState
    UCHAR usable;           // a traffic class has been recorded for the pair
    QueuePairRecord* next;  // the next record of a VSI's list
    UCHAR reserved;         // the pair is reserved for a VSI
    ULONG reservedFor;      // index of the reserving VSI
    UCHAR reservedRank;     // rank within its traffic class for that VSI
};
