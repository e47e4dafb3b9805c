// What a caller asks of the shared-memory service; filled by the caller and
// read once.
#pragma once

#include <ndis.h>

struct SharedMemoryRequest {
    enum Kind : ULONG {
        KindGeneral = 2,
        KindDefault = 3,       // a general buffer
        KindReceiveHeader = 4, // receive header or lookahead buffers
        KindReceiveData = 5,
    };

    ULONG queueId;          // used only with queueSpecific
    ULONG length;           // bytes
    ULONG kind;
    BOOLEAN queueSpecific;  // the memory belongs to one receive queue
    BOOLEAN split;          // header-data split is in use for this memory
    ULONG scatterGather;    // non-zero: need not be contiguous, keep the list
    ULONG numaNode;         // preferred node
    USHORT vPortId;         // passed from NDIS 6.30
};
