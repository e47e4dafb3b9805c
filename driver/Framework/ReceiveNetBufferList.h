// The net buffer lists of one receive queue: the queue's list pool, and the
// one list (with its one net buffer) each receive packet is indicated in,
// allocated when the packet is created and kept for the queue's lifetime.
// A list's net buffer describes where its data lies in shared memory, so
// that NDIS and a virtual switch can map the receive buffers of a VM queue.
#pragma once

#include <ndis.h>

class ReceiveData;

class ReceiveNetBufferList {
public:
    // The product's pool tag: "QEL" and a zero byte.
    static constexpr ULONG kPoolTag = 0x004C4551u;

    ReceiveNetBufferList() : m_miniportHandle(NULL), m_pool(NULL) {}

    ReceiveNetBufferList(const ReceiveNetBufferList&) = delete;
    ReceiveNetBufferList& operator=(const ReceiveNetBufferList&) = delete;

    // The queue's pool: lists with one net buffer each, no context, no data.
    // Failure: event 0xE004002D and NDIS_STATUS_RESOURCES.
    NDIS_STATUS CreatePool(ReceiveData* queue);
    // Frees the pool when there is one; every list of it must have been
    // freed first.
    void FreePool();
    BOOLEAN HasPool() const { return m_pool != NULL; }

    // A list over the buffer's data MDL, data offset and length 0;
    // NDIS_STATUS_RESOURCES when none could be had.
    NDIS_STATUS AllocateNbl(PMDL dataMdl, PNET_BUFFER_LIST* nbl);
    void FreeNbl(PNET_BUFFER_LIST nbl);

    // Describes the buffer's data in shared memory: `dataSharedMem` gets the
    // data chunk's shared-memory handle, the buffer's offset in the chunk
    // and the queue's buffer size; with header-data split `headerSharedMem`
    // (filled by the header buffers beforehand) comes first and chains to
    // it. The net buffer's shared-memory information points at the first.
    static void DescribeSharedMemory(PNET_BUFFER_LIST nbl, PNET_BUFFER_SHARED_MEMORY dataSharedMem,
                                     NDIS_HANDLE dataSharedMemoryHandle, ULONG dataOffset, ULONG bufferSize,
                                     PNET_BUFFER_SHARED_MEMORY headerSharedMem);

private:
    NDIS_HANDLE m_miniportHandle;
    NDIS_HANDLE m_pool;
};
