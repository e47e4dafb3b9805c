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
    // Each half of a table buffer holds at least this many bytes: the send
    // path indexes the hash-to-queue half with a byte.
    static constexpr ULONG kMinTableHalfBytes = 256;
    // Table buffers a block keeps after they were replaced (tables only
    // grow, so few are ever kept).
    static constexpr ULONG kMaxSupersededBuffers = 8;

    RssParameters()
        : ParametersV1{}, ParametersV2{}, ReceiveHash{}, HashSecretKey{}, TableBufferBytes(0),
          IndirectionTableEntries(0), HashToCpuTable(NULL), CpuToQueueTable(NULL), HashToQueueTable(NULL),
          IndirectionTableInitialized(FALSE), MaxIndirectionTableSize(kDefaultMaxIndirectionTableSize),
          VPortIndirectionTableSize(kDefaultMaxIndirectionTableSize), SupersededBuffers{}, SupersededCount(0)
    {
    }

    // The table entry form of the stored parameters: revision 1 one byte
    // (a processor index) per entry, later revisions a PROCESSOR_NUMBER.
    BOOLEAN HasProcessorNumberTable() const
    {
        return ParametersV1.Header.Revision >= NDIS_RECEIVE_SCALE_PARAMETERS_REVISION_2 ? TRUE : FALSE;
    }

    NDIS_RECEIVE_SCALE_PARAMETERS ParametersV1;     // as last set
    NDIS_RECEIVE_SCALE_PARAMETERS_V2 ParametersV2;  // as last set
    NDIS_RECEIVE_HASH_PARAMETERS ReceiveHash;       // as last set

    UCHAR HashSecretKey[kSecretKeySize];
    USHORT TableBufferBytes;         // twice the capacity of one half
    USHORT IndirectionTableEntries;  // of the current table
    PUCHAR HashToCpuTable;           // first half of the table buffer
    PUCHAR CpuToQueueTable;          // one byte per active processor
    PUCHAR HashToQueueTable;         // second half of the table buffer
    BOOLEAN IndirectionTableInitialized;
    ULONG MaxIndirectionTableSize;
    ULONG VPortIndirectionTableSize;
    PUCHAR SupersededBuffers[kMaxSupersededBuffers];  // freed with the block
    ULONG SupersededCount;
};
