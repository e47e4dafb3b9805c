// The RSS state of the default vPort or of one VSI: the hash key, the table
// buffer (the table as NDIS gave it in its first half, the queue of every
// entry in its second) and one CPU-to-queue byte per active processor
// (0x7F no queue; bit 0x80 an assignment of the last pass; the low seven
// bits the queue's ordinal among the VSI's receive queues).
#pragma once

#include <ndis.h>

class RssParameters {
public:
    static constexpr ULONG kSecretKeySize = 40;
    static constexpr UCHAR kNoQueue = 0x7F;
    static constexpr UCHAR kFinalAssignment = 0x80;
    static constexpr ULONG kDefaultMaxIndirectionTableSize = 128;

    RssParameters()
        : HashSecretKey{},
          TableBufferBytes(0),
          IndirectionTableEntries(0),
          HashToCpuTable(NULL),
          CpuToQueueTable(NULL),
          HashToQueueTable(NULL),
          IndirectionTableInitialized(FALSE),
          MaxIndirectionTableSize(kDefaultMaxIndirectionTableSize),
          VPortIndirectionTableSize(kDefaultMaxIndirectionTableSize)
    {
    }

    UCHAR HashSecretKey[kSecretKeySize];
    USHORT TableBufferBytes;         // twice the capacity of one half
    USHORT IndirectionTableEntries;  // of the current table
    PUCHAR HashToCpuTable;           // first half of the table buffer
    PUCHAR CpuToQueueTable;          // one byte per active processor
    PUCHAR HashToQueueTable;         // second half of the table buffer
    BOOLEAN IndirectionTableInitialized;
    ULONG MaxIndirectionTableSize;
    ULONG VPortIndirectionTableSize;
};
