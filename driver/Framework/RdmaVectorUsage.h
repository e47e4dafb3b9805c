// The RDMA use of one MSI-X vector that the LAN side shares with the RDMA
// library: whether RDMA uses the vector (and with which completion event
// queue), the mark that asks the vector's DPC to let go of it, and the count
// of DPC runs that saw the mark. The marks and the count are changed only by
// interlocked operations.
#pragma once

#include <ndis.h>

// How RDMA uses the MSI-X vectors.
enum RdmaVectorUsageKind : UCHAR {
    RdmaVectorUsageNone = 0,
    RdmaVectorUsageSharedWithLan = 1,
    RdmaVectorUsageDedicated = 2,
};

struct RdmaVectorUsage {
    static constexpr ULONG kNoCompletionEventQueue = 0xFFFFFFFF;

    volatile LONG rdmaUsed;          // attached
    volatile LONG releaseRequested;  // the detach request
    volatile LONG acknowledgements;  // RdmaDetachAck
    ULONG completionEventQueue;
    UCHAR usage;             // RdmaVectorUsageKind
    UCHAR remapRequested;    // the DPC reprograms the vector's queue causes
    BOOLEAN moderationApplied;  // "RdmaIntModeration" was written to the vector

    // No completion event queue uses the vector any more.
    void ResetUsage() { completionEventQueue = kNoCompletionEventQueue; }
};
