// The adapter's transmit component: the send handler, the scatter-gather
// callback, the transmit queues and their completion, and the counts that
// pause and the hang check read. The product transmit object (TransmitQel)
// writes the descriptors.
//
// The send path is not part of the driver yet: there are no transmit queues,
// every count is 0, and a send completes its lists at once with
// NDIS_STATUS_FAILURE.
#pragma once

#include <ndis.h>

class AdapterContext;
class QueueData;
class TxQ;
class VirtualStationInterfaceData;
struct _DEVICE_OBJECT;
struct _SCATTER_GATHER_LIST;

class Transmit {
public:
    explicit Transmit(AdapterContext* adapter) : m_adapter(adapter) {}
    virtual ~Transmit() = default;

    Transmit(const Transmit&) = delete;
    Transmit& operator=(const Transmit&) = delete;

    // The queue's descriptor ring, pending and coalescing arrays and
    // software packets.
    virtual NTSTATUS AllocateQueue(TxQ* queue) { return STATUS_NOT_SUPPORTED; }
    // Under the component's spin lock, flushes the pending sends of every
    // transmit queue of the VSI.
    virtual void FlushVsiPendingQueues(VirtualStationInterfaceData* vsi, BOOLEAN complete) {}
    virtual void FreeQueue(TxQ* queue) {}
    // Queue index -1 answers for all active queues.
    virtual ULONG GetCompletedNblCount(LONG queueIndex) { return 0; }
    virtual ULONG GetDescriptorsInUse(LONG queueIndex) { return 0; }
    virtual ULONG GetPendingNbCount(LONG queueIndex) { return 0; }
    virtual BOOLEAN IsLastDescriptorDone(TxQ* queue) { return FALSE; }
    virtual void ProcessCompletions(TxQ* queue) {}
    // A DPC pass over a transmit queue of the vector (its vLock held); FALSE
    // when work remains. No transmit queue exists yet: nothing to do.
    virtual BOOLEAN ProcessCompletions(QueueData* queue, PVOID context, ULONG vector, BOOLEAN fromPoll)
    {
        return TRUE;
    }
    // The scatter-gather callback's body; the packet is the net buffer the
    // list maps (TransmitPacket).
    virtual void ProcessSgList(struct _DEVICE_OBJECT* deviceObject, PVOID reserved,
                               struct _SCATTER_GATHER_LIST* scatterGatherList, PNET_BUFFER packet)
    {
    }
    // The send handler's body.
    virtual void SendNetBufferLists(PNET_BUFFER_LIST netBufferLists, NDIS_PORT_NUMBER portNumber, ULONG sendFlags)
    {
        CompleteUnsent(netBufferLists, sendFlags);
    }
    virtual NTSTATUS StartQueue(TxQ* queue, ULONG flags, PVOID context) { return STATUS_NOT_SUPPORTED; }
    virtual void StopQueue(TxQ* queue) {}

protected:
    // Completes every list of the chain with NDIS_STATUS_FAILURE.
    void CompleteUnsent(PNET_BUFFER_LIST netBufferLists, ULONG sendFlags);

    AdapterContext* m_adapter;
};
