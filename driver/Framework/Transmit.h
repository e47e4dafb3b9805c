// The adapter's transmit component: the send handler, the scatter-gather
// callback, the transmit queues and their completion, and the counts that
// pause and the hang check read. The product transmit object (TransmitQel)
// writes the descriptors.
//
// The send path is not part of the driver yet: a transmit queue gets its
// descriptor ring and nothing more, every count is 0, and a send completes
// its lists at once with NDIS_STATUS_FAILURE.
#pragma once

#include <ndis.h>

#include "QueueData.h"

class AdapterContext;
class QueueData;
class TxQ;
class VirtualStationInterfaceData;
struct _DEVICE_OBJECT;
struct _SCATTER_GATHER_LIST;

class Transmit {
public:
    // Descriptors of a transmit ring until the send path's keywords size it.
    static constexpr ULONG kDefaultTransmitDescriptors = 512;

    explicit Transmit(AdapterContext* adapter) : m_adapter(adapter) {}
    virtual ~Transmit() = default;

    Transmit(const Transmit&) = delete;
    Transmit& operator=(const Transmit&) = delete;

    // The queue's descriptor ring, pending and coalescing arrays and
    // software packets (of them only the ring is made yet); a failure
    // leaves nothing allocated.
    virtual NTSTATUS AllocateQueue(TxQ* queue) { return AllocateRing(queue); }
    // Under the component's spin lock, flushes the pending sends of every
    // transmit queue of the VSI.
    virtual void FlushVsiPendingQueues(VirtualStationInterfaceData* vsi, BOOLEAN complete) {}
    // Frees what AllocateQueue made; the queue is Free.
    virtual void FreeQueue(TxQ* queue) { FreeRing(queue); }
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
    // Prepares the ring for a start (statistics, ring, software packets,
    // head and tail); the queue is Started. Without the send path there is
    // nothing to prepare but the state.
    virtual NTSTATUS StartQueue(TxQ* queue, ULONG flags, PVOID context) { return MarkStarted(queue); }
    // Stops the senders, waits for the last descriptor, disables the ring
    // and flushes the pending sends; the queue is Stopped. Without the send
    // path there are no senders, descriptors or sends: only the state.
    virtual void StopQueue(TxQ* queue) { MarkStopped(queue); }

protected:
    // The bodies of the queue operations (the virtual operations stay in
    // the header so that tests may derive).
    NTSTATUS AllocateRing(TxQ* queue);
    void FreeRing(TxQ* queue);
    static NTSTATUS MarkStarted(TxQ* queue);
    static void MarkStopped(TxQ* queue);

    // Completes every list of the chain with NDIS_STATUS_FAILURE.
    void CompleteUnsent(PNET_BUFFER_LIST netBufferLists, ULONG sendFlags);

    AdapterContext* m_adapter;
};
