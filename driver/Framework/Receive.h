// The adapter's receive component: the return handler and the count of
// received packets NDIS still holds. The product receive object
// (ReceiveQel) knows the device's descriptors: it posts the ring, parses
// the write-backs, chains descriptors and stops and resumes the queues.
//
// Per descriptor (GetNextPacket and the steps below it) the component
// consumes one completed descriptor of a queue, follows chains, drops
// errored frames and prepares the packet's net buffer list for the
// indication; it runs on the DPC under the queue's in-process flag and
// allocates nothing.
#pragma once

#include <ndis.h>

#include "RxBuffer.h"
#include "RxPacket.h"
#include "Trace.h"

class AdapterContext;
class QueueData;
class ReceiveData;

class Receive {
public:
    // The descriptor size of a product that does not name one.
    static constexpr ULONG kDefaultDescriptorSize = 32;

    explicit Receive(AdapterContext* adapter, ULONG descriptorSize = kDefaultDescriptorSize)
        : m_adapter(adapter), m_descriptorSize(descriptorSize)
    {
    }
    virtual ~Receive() = default;

    Receive(const Receive&) = delete;
    Receive& operator=(const Receive&) = delete;

    // ---- operations of the product receive object
    // Stop and resume receive indications (pause and restart).
    virtual void OnPause() {}
    virtual void OnRestart() {}
    // Posts every free packet of the queue at queue start.
    virtual void PostBuffers(ReceiveData* queue) { QEL_CHECK(FALSE); }
    // A running receive queue of a VSI that releases its queues.
    virtual void ReleaseQueueHook(ReceiveData* queue) { QEL_CHECK(FALSE); }
    // The read form of the descriptor at `ringEntry` for the buffer.
    virtual void WriteRxDescriptor(RxBuffer* buffer, ReceiveData* queue, PVOID ringEntry) { QEL_CHECK(FALSE); }
    // The queue's tail index into its tail register.
    virtual void WriteTail(ReceiveData* queue) { QEL_CHECK(FALSE); }
    // Appends the packet to its chain; TRUE when the frame continues in the
    // next descriptor.
    virtual BOOLEAN LinkChainedDescriptor(ReceiveData* queue, RxPacket* packet, RxBuffer* buffer)
    {
        QEL_CHECK(FALSE);
        return FALSE;
    }
    virtual NTSTATUS ProductTraceHook()
    {
        QEL_CHECK(FALSE);
        return STATUS_NOT_SUPPORTED;
    }
    // Copies the descriptor's write-back into the packet's buffer and
    // parses it into `flags`; answers the bytes written.
    virtual ULONG ParseRxDescriptor(ReceiveData* queue, ULONG* flags, PVOID descriptor, RxPacket* packet)
    {
        return 0;
    }
    virtual void ReservedHook() {}
    // The first packet of the last packet's chain takes the last
    // descriptor.
    virtual void CopyDescriptorToFirstPacket(RxPacket* lastPacket)
    {
        lastPacket->FirstRxPacket->Buffer->Descriptor = lastPacket->Buffer->Descriptor;
    }
    virtual void GetHeaderLength(RxBuffer* buffer, ULONG* length) {}
    // The VLAN tag stripped into the buffer's descriptor; FALSE when none.
    virtual BOOLEAN GetVlanTag(RxBuffer* buffer, ULONG* priority, ULONG* vlanId) { return FALSE; }

    // A DPC pass over a receive queue of the vector (its vLock held), within
    // the throttle NDIS gave; FALSE when work remains. No receive queue
    // exists yet: there is nothing to do.
    virtual BOOLEAN ProcessRxQueue(QueueData* queue, PNDIS_RECEIVE_THROTTLE_PARAMETERS throttle, ULONG vector)
    {
        return TRUE;
    }

    // Received packets indicated and not yet returned, over every running
    // receive queue; adapter pause waits for 0.
    virtual ULONG GetPacketsHeldByNdis() { return CountPacketsHeldByNdis(); }
    ULONG CountPacketsHeldByNdis();
    // The ring sizes of every running receive queue, summed.
    ULONG GetTotalDescriptorCount();
    // The return handler's body. Nothing was indicated, so nothing can come
    // back: a return is a failed check.
    virtual void ReturnNetBufferLists(PNET_BUFFER_LIST netBufferLists, ULONG returnFlags)
    {
        QEL_CHECK(netBufferLists == NULL);
    }

    // ---- descriptor completion and packet preparation
    // The next completed packet of the queue with its list ready to be
    // indicated, or null; *ringDry when the next descriptor is not done or
    // none is posted.
    PNET_BUFFER_LIST GetNextPacket(ReceiveData* queue, BOOLEAN* ringDry);
    // Consumes one descriptor; *packet is the frame it completed, if any.
    // TRUE when the ring ran dry.
    BOOLEAN ProcessDescriptor(ReceiveData* queue, RxPacket** packet);
    // The frame ends at `lastPacket`: its chain's first packet takes the
    // last descriptor and flags. Answers the first packet.
    RxPacket* MergeChainDescriptor(RxPacket* lastPacket);
    // An errored frame, unless promiscuous monitoring shows it.
    BOOLEAN ShouldDropPacket(const RxBuffer* buffer);
    // Counts the frame dropped and gives its packets back to the ring.
    void DropPacket(RxPacket* packet, RxBuffer* buffer, ReceiveData* queue);
    // NDIS_STATUS_RESOURCES while the ring is short of posted buffers (or
    // the receive path is serialised), else NDIS_STATUS_SUCCESS.
    void SetIndicationStatus(ReceiveData* queue, RxPacket* packet);
    // The NBL flags of the parse flags.
    static ULONG GetNblFlags(ULONG parseFlags);
    // The net buffer of a frame without header-data split; TRUE when
    // coalescing took the packet.
    BOOLEAN BuildPacket(ReceiveData* queue, RxPacket* packet, RxBuffer* buffer, PNET_BUFFER netBuffer);
    // The 802.1Q information of the list.
    void SetVlanInfo(ReceiveData* queue, RxPacket* packet);
    // The per-packet information of the list and its counting; NDIS owns
    // the packet afterwards.
    void PrepareIndication(ReceiveData* queue, RxPacket* packet);

    ULONG GetDescriptorSize() const { return m_descriptorSize; }

protected:
    AdapterContext* m_adapter;
    ULONG m_descriptorSize;
};
