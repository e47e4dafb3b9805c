// The adapter's receive component: turns completed receive descriptors into
// net buffer lists and hands them to NDIS, and takes them back.
//
// The DPC of a vector calls ProcessRxQueue for each receive queue on the
// vector with the vector's vLock held. A pass consumes completed descriptors
// up to its budget and indicates the lists in batches of
// "MaxPacketCountPerIndicate", releasing the vLock around each indication;
// a batch never mixes NDIS_STATUS_SUCCESS and NDIS_STATUS_RESOURCES lists,
// and a resources batch is taken back before the indication call returns.
// With adaptive queuing on, each pass resizes how many descriptors the
// queue keeps posted. NDIS gives the lists back through
// ReturnNetBufferLists, which hands them to their queues' free lists in
// runs of one queue; the free list re-posts them (ReceiveData::ReturnPacket).
//
// The product receive object (ReceiveQel) knows the descriptor format: it
// overrides the operations below, in slot order.
#pragma once

#include <ndis.h>

#include "Trace.h"

class AdapterContext;
class QueueData;
class ReceiveData;
struct RxBuffer;
struct RxPacket;
template <typename T>
class GenericQueue;

// What the DPC gives one receive queue's pass: a budget of lists
// (kUseQueueLimit: the queue's own "MaxPacketCountPerDPC") and, on return,
// kBudgetUsedUp when a budget the caller gave ran out (more work is
// pending); `indicated` is the lists the pass indicated.
struct RxDpcBudget {
    static constexpr ULONG kUseQueueLimit = 0xFFFFFFFF;
    static constexpr ULONG kBudgetUsedUp = 0x1;

    ULONG budget;
    ULONG flags;
    ULONG indicated;
};

class Receive {
public:
    // Bytes of a receive descriptor of the product.
    static constexpr ULONG kDefaultDescriptorSize = 32;
    // The queue index of a return run not yet started.
    static constexpr ULONG kNoReturnQueue = 0xFFFF;
    // "*JumboPacket" up to which a frame always fits one buffer.
    static constexpr ULONG kStandardFrameSize = 1514;
    // Link speeds at which a 512-descriptor ring under moderation stays whole.
    static constexpr ULONG64 kLinkSpeed50G = 50000000000ull;
    static constexpr ULONG64 kLinkSpeed100G = 100000000000ull;
    static constexpr ULONG kAdaptiveFullRing = 512;
    // Members of one frame's chain at most (the largest ring).
    static constexpr ULONG kMaxChainMembers = 4096;

    explicit Receive(AdapterContext* adapter, ULONG descriptorSize = kDefaultDescriptorSize)
        : m_adapter(adapter), m_descriptorSize(descriptorSize), m_budgetedPasses(0)
    {
    }
    virtual ~Receive() = default;

    Receive(const Receive&) = delete;
    Receive& operator=(const Receive&) = delete;

    // ---- virtual operations, in slot order (0 is the destructor)
    // 1: posts every free packet of the queue at queue start (the framework
    // knows no descriptor format: nothing).
    virtual void PostBuffers(ReceiveData* queue) {}
    // 2: a running receive queue is released by its VSI.
    virtual void ReleaseQueueHook(ReceiveData* queue) {}
    // 3, 4: adapter pause and restart: stop and start the receive queues.
    virtual void OnPause() {}
    virtual void OnRestart() {}
    // 5: the read descriptor of a buffer into a ring entry.
    virtual void WriteRxDescriptor(RxBuffer* buffer, ReceiveData* queue, PVOID ringEntry) { NotOverridden(); }
    // 6: the queue's tail register.
    virtual void WriteTail(ReceiveData* queue) { NotOverridden(); }
    // 7: appends a descriptor's packet to its frame's chain; TRUE when the
    // frame goes on in the next descriptor.
    virtual BOOLEAN LinkChainedDescriptor(ReceiveData* queue, RxPacket* packet, RxBuffer* buffer)
    {
        return NotOverridden(FALSE);
    }
    // 8: the product's trace hook.
    virtual NTSTATUS ProductTraceHook() { return NotOverridden(STATUS_NOT_SUPPORTED); }
    // 9: parses a written-back descriptor into the packet; the bytes written.
    virtual ULONG ParseRxDescriptor(ReceiveData* queue, ULONG* flags, PVOID descriptor, RxPacket* packet) { return 0; }
    // 10: reserved.
    virtual void ReservedHook() {}
    // 11: the last packet's descriptor becomes the first packet's.
    virtual void CopyDescriptorToFirstPacket(RxPacket* lastPacket) { PointFirstAtLastDescriptor(lastPacket); }
    // 12: the header length of a buffer's write-back.
    virtual void GetHeaderLength(RxBuffer* buffer, ULONG* length) {}
    // 13: the stripped VLAN tag of a buffer's write-back; FALSE when none.
    virtual BOOLEAN GetVlanTag(RxBuffer* buffer, ULONG* priority, ULONG* vlanId) { return FALSE; }
    // 14: the frame size in force ("*JumboPacket").
    virtual ULONG GetFrameSize() { return GetJumboPacket(); }

    // ---- the DPC's receive pass
    // The DPC's entry: the pass's budget from NDIS's throttle record (no
    // record: the queue's own limit); MoreNblsPending is set when the budget
    // ran out with work left, and the lists indicated are taken off it.
    // FALSE when the queue stopped with completed descriptors possibly left.
    virtual BOOLEAN ProcessRxQueue(QueueData* queue, PNDIS_RECEIVE_THROTTLE_PARAMETERS throttle, ULONG vector)
    {
        return ProcessRxQueueWithin(queue, throttle, vector);
    }
    // One pass over a receive queue at DISPATCH_LEVEL with the vector's
    // vLock held: TRUE when the queue needs nothing more now (ring dry, not
    // running, receive stopped), FALSE when it stopped at its budget or
    // per-DPC limit.
    BOOLEAN ProcessRxQueue(ReceiveData* queue, RxDpcBudget* budget, ULONG vector);
    // Indicates batches until the ring runs dry (TRUE), the budget is used
    // up or the per-DPC limit is reached (FALSE).
    BOOLEAN ProcessPackets(ReceiveData* queue, ULONG budget, PULONG processed, PBOOLEAN budgetReached, ULONG vector);
    // Indicates a chain of `count` lists of one status with the vLock
    // released; a resources chain is returned before this returns.
    void IndicatePackets(PNET_BUFFER_LIST netBufferLists, ULONG count, ULONG extraFlags, ULONG vector);
    // Resizes the number of descriptors the queue keeps posted after a pass.
    void UpdateAdaptiveQueueSize(ReceiveData* queue, ULONG processed);

    // ---- descriptor completion and packet preparation
    // The next completed packet of the queue with its list ready to be
    // indicated, or null (chained, dropped or coalesced); *ringDry when the
    // next descriptor is not done or none is posted.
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
    // The net buffer of a frame whose header the device split off: the
    // header MDL before the data MDL when the queue delivers split, else
    // the header copied back in front of the data; TRUE when coalescing
    // took the packet.
    BOOLEAN BuildSplitPacket(ReceiveData* queue, RxPacket* packet, RxBuffer* buffer, PNET_BUFFER netBuffer);
    // Whether a split frame can be delivered: its header buffer exists and,
    // for a copy-back, the room in front of the data holds the header.
    BOOLEAN CanDeliverSplit(ReceiveData* queue, RxPacket* packet);
    // Whether the queue delivers split frames split (else copied back).
    BOOLEAN DeliversSplit(const ReceiveData* queue) const;
    // Whether the frame may be offered to receive segment coalescing: a TCP
    // segment of a version coalescing is on for, with the headers the
    // coalescing layout assumes (a split frame: exactly those headers).
    BOOLEAN IsRscCandidate(ReceiveData* queue, RxPacket* packet, BOOLEAN split, ULONG headerLength);
    // The bytes of a split frame's header: what the recorded length counts
    // beyond the data MDL.
    static ULONG SplitHeaderBytes(const RxPacket* packet);
    // The 802.1Q information of the list.
    void SetVlanInfo(ReceiveData* queue, RxPacket* packet);
    // The per-packet information of the list and its counting; NDIS owns
    // the packet afterwards.
    void PrepareIndication(ReceiveData* queue, RxPacket* packet);

    // ---- the return path
    // The body of the return handler; also takes back resources
    // indications and dropped packets at once.
    virtual void ReturnNetBufferLists(PNET_BUFFER_LIST netBufferLists, ULONG returnFlags)
    {
        ReturnLists(netBufferLists, returnFlags);
    }
    void ReturnLists(PNET_BUFFER_LIST netBufferLists, ULONG returnFlags);
    // Received packets indicated and not yet returned, over every queue that
    // has packets; adapter pause waits for 0.
    virtual ULONG GetPacketsHeldByNdis() { return CountPacketsHeldByNdis(); }
    ULONG CountPacketsHeldByNdis();
    // The ring sizes of every running receive queue, summed.
    ULONG GetTotalDescriptorCount();

    ULONG64 GetBudgetedPasses() const { return m_budgetedPasses; }
    ULONG GetDescriptorSize() const { return m_descriptorSize; }

protected:
    // The bodies of the framework's defaults (the virtual operations stay
    // inline, so that a class built on this one needs nothing of its type
    // from the driver).
    void PointFirstAtLastDescriptor(RxPacket* lastPacket);
    ULONG GetJumboPacket();
    BOOLEAN ProcessRxQueueWithin(QueueData* queue, PNDIS_RECEIVE_THROTTLE_PARAMETERS throttle, ULONG vector);
    // Takes one returned list back from NDIS: its packet, or NULL when the
    // packet was not NDIS's (ignored).
    RxPacket* ReturnOneNetBufferList(PNET_BUFFER_LIST netBufferList);
    // Appends every member of a frame's chain to `singles` as a packet of
    // its own, owned by the miniport.
    void SplitPacketChain(RxPacket* first, GenericQueue<RxPacket>* singles);
    // Hands a run of returned packets of one queue to that queue, each a
    // single buffer.
    void FlushReturnRun(GenericQueue<RxPacket>* run, ULONG queueIndex, BOOLEAN atDispatch);
    // The run's packets back to `queue` as single buffers.
    void ReturnRunToQueue(GenericQueue<RxPacket>* run, ReceiveData* queue, BOOLEAN atDispatch);
    // The packet's data MDL back at its initial offset and start.
    static void ResetDataMdl(RxPacket* packet);

    static void NotOverridden() { QEL_CHECK(FALSE); }
    template <class T>
    static T NotOverridden(T failure)
    {
        QEL_CHECK(FALSE);
        return failure;
    }

    AdapterContext* m_adapter;
    ULONG m_descriptorSize;
    ULONG64 m_budgetedPasses;  // passes run on a budget their caller gave
};
