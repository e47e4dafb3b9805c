// The RDMA use of one MSI-X vector that the LAN side shares with the RDMA
// library: whether RDMA uses the vector (and with which completion event
// queue), the mark that asks the vector's DPC to let go of it, and the count
// of DPC runs that saw the mark. The marks and the count are changed only by
// interlocked operations.
#pragma once

#include <ndis.h>

struct RdmaVectorUsage {
    static constexpr ULONG kNoCompletionEventQueue = 0xFFFFFFFF;

    volatile LONG rdmaUsed;
    volatile LONG releaseRequested;
    volatile LONG acknowledgements;
    ULONG completionEventQueue;

    // No completion event queue uses the vector any more.
    void ResetUsage() { completionEventQueue = kNoCompletionEventQueue; }
};
