// The adapter's transmit component: the send handler, the scatter-gather
// callback, the choice of a transmit queue, the pending queues, the
// completion of what was sent, the queue resources with coalescing, and the
// counts that pause, the OIDs and the hang check read. The product transmit
// object (TransmitQel) writes the descriptors through the three virtual
// operations BuildDataDescriptors, NeedsCoalescing and Send.
//
// Records kept in the reserved fields NDIS leaves to the miniport
// (TransmitPacket): a list's MiniportReserved[0] is the adapter and [1] its
// outstanding net buffer count; a net buffer's [0] links it in an NbQueue,
// [1] is its list, [2] its scatter-gather list and [3] its flags.
#pragma once

#include <ndis.h>

#include "QueueData.h"
#include "SpinLock.h"
#include "Trace.h"
#include "TransmitCompletionBitmap.h"
#include "TxOffloadRequest.h"

class AdapterContext;
class NblQueue;
class QueueData;
class TxQ;
class VirtualStationInterfaceData;
struct SwPacket;
struct TxHeaderLayout;
struct TxSendContext;
struct _DEVICE_OBJECT;
struct _SCATTER_GATHER_LIST;

class Transmit {
public:
    // Descriptors of a transmit ring when no keyword sized it.
    static constexpr ULONG kDefaultTransmitDescriptors = 512;
    // The longest piece one data descriptor carries.
    static constexpr ULONG kMaxDescriptorBytes = 16383;
    // The shortest net buffer the send path accepts.
    static constexpr ULONG kMinNetBufferBytes = 17;
    // Free descriptors a pending drain waits for (send path: at least, completion: above 10).
    static constexpr ULONG kPendingDrainThreshold = 11;
    // The MAC header of an Ethernet frame without a tag.
    static constexpr ULONG kEthernetMacHeaderSize = 14;
    // The largest MSS a context descriptor carries (14 bits).
    static constexpr ULONG kMaxSegmentSize = 0x3FFF;

    explicit Transmit(AdapterContext* adapter);
    virtual ~Transmit() = default;

    Transmit(const Transmit&) = delete;
    Transmit& operator=(const Transmit&) = delete;

    // ================================================================ send path
    // The send handler's body: never fails; every list is completed at once
    // or later by completion.
    virtual void SendNetBufferLists(PNET_BUFFER_LIST netBufferLists, NDIS_PORT_NUMBER portNumber, ULONG sendFlags)
    {
        SendChain(netBufferLists, portNumber, sendFlags);
    }
    // The scatter-gather callback's body; the context is the net buffer the
    // list maps.
    virtual void ProcessSgList(struct _DEVICE_OBJECT* deviceObject, PVOID reserved,
                               struct _SCATTER_GATHER_LIST* scatterGatherList, PNET_BUFFER packet)
    {
        SendMapped(scatterGatherList, packet);
    }

    // ---- the product's descriptor writer (TransmitQel), in slot order
    // STATUS_PENDING when the packet was written, NDIS_STATUS_RESOURCES when
    // the ring lacks room. Releases the queue's transmit lock on both
    // outcomes (held on entry for a coalesced net buffer).
    virtual NDIS_STATUS BuildDataDescriptors(TxSendContext* sendContext) { return NotOverridden(); }
    // TRUE when the list has too many elements for the device.
    virtual BOOLEAN NeedsCoalescing(PNET_BUFFER netBuffer, struct _SCATTER_GATHER_LIST* sgList)
    {
        NotOverridden();
        return FALSE;
    }
    // STATUS_PENDING when written, NDIS_STATUS_RESOURCES when there is no room.
    virtual NDIS_STATUS Send(PNET_BUFFER netBuffer, TxQ* txQ) { return NotOverridden(); }

    // Gate and checks of a chain: the adapter gate's status, else
    // NDIS_STATUS_FAILURE for a request the offloads do not serve or a net
    // buffer shorter than 17 bytes, else NDIS_STATUS_SUCCESS.
    NDIS_STATUS ValidateSendList(PNET_BUFFER_LIST netBufferLists);
    NDIS_STATUS CheckAdapterCanSend();
    BOOLEAN IsChecksumRequestUnsupported(PNET_BUFFER_LIST netBufferList);
    BOOLEAN IsLsoRequestUnsupported(PNET_BUFFER_LIST netBufferList);
    BOOLEAN IsUsoRequestUnsupported(PNET_BUFFER_LIST netBufferList);

    // Asks NDIS for the net buffer's scatter-gather list; a failure counts
    // the net buffer as finished with NDIS_STATUS_FAILURE.
    NDIS_STATUS MapNetBuffer(PNET_BUFFER netBuffer, PNET_BUFFER_LIST netBufferList);
    // Zeroes the outer IPv4 header checksum of an encapsulated packet.
    NTSTATUS ClearOuterIpv4Checksum(PNET_BUFFER netBuffer, PNET_BUFFER_LIST netBufferList);

    // ---- queue choice
    ULONG SelectTxQueue(PNET_BUFFER netBuffer, PNET_BUFFER_LIST netBufferList);
    ULONG FindVsiIndexForVPort(PNET_BUFFER_LIST netBufferList);
    VirtualStationInterfaceData* GetSendVsi(ULONG vsiIndex);
    ULONG SelectTrafficClass(VirtualStationInterfaceData* vsi, PNET_BUFFER netBuffer, PNET_BUFFER_LIST netBufferList);
    ULONG GetTcTxQueueNumber(VirtualStationInterfaceData* vsi, ULONG trafficClass, ULONG localIndex);
    // A local queue index below `queueCount`.
    ULONG ComputeQueueHash(PNET_BUFFER_LIST netBufferList, ULONG queueCount, VirtualStationInterfaceData* vsi);

    // Queue not Running, NDIS not Running, the stop flag set, or a VF's queue.
    BOOLEAN IsQueueBlocked(TxQ* txQ);
    // Takes the queue's transmit lock (unless lockless) and copies the net
    // buffer into coalesce chunks; on success the lock stays held for the
    // descriptor writer, on failure it is released.
    NDIS_STATUS CoalesceUnderLock(PNET_BUFFER netBuffer, TxQ* txQ);

    // ---- pending queue: the number of net buffers resent
    ULONG TrySendPending(TxQ* txQ);
    ULONG DrainPendingQueue(TxQ* txQ);

    // ---- completion to NDIS
    // Sets the status of every list of the chain and completes the chain.
    void CompleteNetBufferLists(PNET_BUFFER_LIST netBufferLists, BOOLEAN dispatchLevel, NDIS_STATUS status);
    // The net buffer is finished: its list goes back to NDIS with the first
    // failure any of its net buffers met once its last one finishes.
    void CompleteNetBuffer(PNET_BUFFER netBuffer, NDIS_STATUS status);
    void CompleteCoalescedNetBuffer(PNET_BUFFER netBuffer, TxQ* txQ, NDIS_STATUS status);
    void FailNetBufferQueueStopped(PNET_BUFFER netBuffer, TxQ* txQ, ULONG queueNumber);
    // The coalesced or the plain completion, by the net buffer's flags.
    void CompleteByKind(PNET_BUFFER netBuffer, TxQ* txQ, NDIS_STATUS status);
    // The descriptor writer failed the net buffer (neither written nor out
    // of room): it finishes with that status rather than waiting for ever.
    void FailUnsentNetBuffer(PNET_BUFFER netBuffer, TxQ* txQ, NDIS_STATUS status);

    // The queue's transmit lock, unless "EnableLocklessTx" (at DISPATCH_LEVEL).
    void LockTxQueue(TxQ* txQ);
    void UnlockTxQueue(TxQ* txQ);
    BOOLEAN IsLocklessTx() const;

    // ================================================================ completion
    // A DPC pass over a transmit queue of the vector (its vLock held); FALSE
    // when work remains.
    virtual BOOLEAN ProcessCompletions(QueueData* queue, PVOID context, ULONG vector, BOOLEAN fromPoll)
    {
        return ProcessVectorQueue(queue, context, vector, fromPoll);
    }
    // A completion pass for the hang check.
    virtual void ProcessCompletions(TxQ* queue) {}
    // One queue's completion pass with the vector's vLock held; the
    // bitmap's rings were drained in this pass already.
    void ProcessCompletions(TxQ* txQ, TransmitCompletionBitmap* bitmap, ULONG vector);
    void CleanDoneDescriptors(TxQ* txQ, NblQueue* nblQueue);
    void ProcessLanCompletionQueue(TxQ* txQ, NblQueue* nblQueue);
    void SendPendingNetBuffers(TxQ* txQ);
    void UpdateAimStatistics(PNET_BUFFER netBuffer, TxQ* txQ);
    void SetLsoV1Completion(SwPacket* packet);
    void FreeSgList(PNET_BUFFER netBuffer, TxQ* txQ);
    void CollectCompletedNetBuffer(SwPacket* packet, TxQ* txQ, NblQueue* nblQueue);
    // Clears the packet's slots and advances the head by its descriptors.
    void ReleaseSwPackets(TxQ* txQ, ULONG firstIndex);

    // ================================================================ queue resources
    // The queue's descriptor ring, software packets and coalesce buffers; a
    // failure leaves nothing allocated.
    virtual NTSTATUS AllocateQueue(TxQ* queue) { return AllocateQueueResources(queue); }
    // Frees what AllocateQueue made; the queue is Free.
    virtual void FreeQueue(TxQ* queue) { FreeQueueResources(queue); }
    // Prepares the ring for a start (counters, ring, software packets, head
    // and tail); the queue is Started.
    virtual NTSTATUS StartQueue(TxQ* queue, ULONG flags, PVOID context) { return StartTxQueue(queue, flags, context); }
    // Stops the senders, waits for the last descriptor, disables the ring
    // and flushes; the queue is Stopped.
    virtual void StopQueue(TxQ* queue) { StopTxQueue(queue); }
    // Under the component's lock, flushes every transmit queue of the VSI.
    virtual void FlushVsiPendingQueues(VirtualStationInterfaceData* vsi, BOOLEAN restart)
    {
        FlushVsiQueues(vsi, restart);
    }
    virtual BOOLEAN IsLastDescriptorDone(TxQ* queue) { return IsNewestDescriptorDone(queue); }

    NDIS_STATUS AllocateDescriptorRing(TxQ* txQ);
    NDIS_STATUS AllocateSwPackets(TxQ* txQ);
    NDIS_STATUS AllocateCoalesceBuffers(TxQ* txQ);
    void ResetSwPackets(TxQ* txQ);
    NDIS_STATUS CoalesceNetBuffer(PNET_BUFFER netBuffer, TxQ* txQ);
    // The coalesced packet's list for `length` bytes in `needed` chunks from
    // the producer chunk on (two elements when it wraps): the producer's slot
    // of the scatter-gather area, or pool memory ("MallocCoalesceSGList");
    // null when pool memory cannot be had.
    struct _SCATTER_GATHER_LIST* BuildCoalescedSgList(TxQ* txQ, ULONG length, ULONG needed);
    // Copies the net buffer's data into the chunks the list describes: an MDL
    // chain that ends early STATUS_UNSUCCESSFUL, an MDL without a mapping or
    // past its offset STATUS_INVALID_PARAMETER.
    NTSTATUS CopyToCoalesceChunks(PNET_BUFFER netBuffer, TxQ* txQ, const struct _SCATTER_GATHER_LIST* list);
    void FreeCoalescedSgList(struct _SCATTER_GATHER_LIST* sgList, TxQ* txQ);
    void FlushQueue(TxQ* txQ, VirtualStationInterfaceData* vsi, BOOLEAN restart);
    void FlushQueueLocked(TxQ* txQ, BOOLEAN restart);
    void FlushPendingQueue(TxQ* txQ);
    // Completes every packet on the ring; with `abortUnconfirmed` those past
    // the newest one the device reported done get NDIS_STATUS_REQUEST_ABORTED
    // (it was not seen to send them), the others success.
    void FlushRing(TxQ* txQ, BOOLEAN abortUnconfirmed);
    // Completes the packets from the head to the tail (success before
    // `confirmedEnd`, aborted from it on); the packets completed, those
    // aborted added to `aborted`.
    ULONG FlushSwPacketRange(TxQ* txQ, LONG confirmedEnd, ULONG* aborted);
    // Completes one packet's net buffer with `status`, clears the type word
    // of its last descriptor and both its slots; FALSE when the slot held no
    // net buffer (a failed check).
    BOOLEAN FlushSwPacket(TxQ* txQ, SwPacket* first, SwPacket* last, ULONG lastIndex, NDIS_STATUS status);

    // ---- counts; queue index -1 answers for all active queues
    virtual ULONG GetCompletedNblCount(LONG queueIndex) { return CountCompletedNbls(queueIndex); }
    virtual ULONG GetDescriptorsInUse(LONG queueIndex) { return CountDescriptorsInUse(queueIndex); }
    virtual ULONG GetPendingNbCount(LONG queueIndex) { return CountPendingNbs(queueIndex); }
    ULONG GetTotalDescriptorCount();
    // The MAC header size of IPv4 or IPv6 packets (OID_OFFLOAD_ENCAPSULATION's;
    // 14 without an offload component).
    ULONG GetMacHeaderSize(BOOLEAN ipv6) const;
    ULONG64 GetOversizedFragmentCount() const { return m_oversizedFragmentCount; }

    // ================================================================ header layout (TransmitHeaderLayout.cpp)
    // The MAC header sizes of IPv4 and IPv6 packets until encapsulation
    // requests set them.
    static constexpr ULONG kMacHeaderSize = 14;
    // Copies `length` bytes of the packet from `offset` on; FALSE when they
    // are not all inside the net buffer's data or cannot be mapped.
    static BOOLEAN ReadPacketBytes(PNET_BUFFER netBuffer, ULONG offset, ULONG length, PUCHAR buffer);
    static ULONG ParseChecksumInfo(PNET_BUFFER_LIST netBufferList);
    static ULONG ParseLsoInfo(PNET_BUFFER_LIST netBufferList);
    // 0 below NDIS 6.83 or when USO was not asked for.
    ULONG ParseUsoInfo(PNET_BUFFER_LIST netBufferList);
    TxOffloadRequest ReadOffloadRequest(PNET_BUFFER_LIST netBufferList);
    static BOOLEAN IsEncapsulatedPacket(const TxOffloadRequest& request);
    // FALSE (a failed check) when no word asks for anything.
    // The MAC header of each family is `ipv4MacLength` or `ipv6MacLength`
    // bytes (OID_OFFLOAD_ENCAPSULATION's).
    static BOOLEAN GetHeaderLayout(const TxOffloadRequest& request, TxHeaderLayout* layout,
                                   ULONG ipv4MacLength = kMacHeaderSize, ULONG ipv6MacLength = kMacHeaderSize);
    static void ResolveOuterFamily(const TxOffloadRequest& request, TxHeaderLayout* layout, ULONG ipv4MacLength,
                                   ULONG ipv6MacLength);
    static ULONG GetTcpHeaderOffset(const TxOffloadRequest& request);
    static ULONG GetLsoHeaderOffset(const TxOffloadRequest& request);
    // Header lengths read from the packet: FALSE when the header does not
    // lie in the net buffer or its length field is impossible.
    static BOOLEAN GetTcpHeaderLength(PNET_BUFFER netBuffer, const TxOffloadRequest& request, ULONG tcpOffset,
                                      ULONG* length);
    static BOOLEAN GetIpHeaderLength(PNET_BUFFER netBuffer, ULONG ipOffset, ULONG* length);
    static BOOLEAN GetIpv6HeaderChainLength(PNET_BUFFER netBuffer, ULONG ipOffset, ULONG* length);
    // The unicast, multicast or broadcast counters by destination address.
    static void CountTxFrame(TxQ* txQ, PNET_BUFFER netBuffer);

protected:
    // The bodies of the virtual operations (the virtual operations stay in
    // the header so that tests may derive).
    void SendChain(PNET_BUFFER_LIST netBufferLists, NDIS_PORT_NUMBER portNumber, ULONG sendFlags);
    void SendMapped(struct _SCATTER_GATHER_LIST* scatterGatherList, PNET_BUFFER netBuffer);
    BOOLEAN ProcessVectorQueue(QueueData* queue, PVOID context, ULONG vector, BOOLEAN fromPoll);
    NTSTATUS AllocateQueueResources(TxQ* queue);
    void FreeQueueResources(TxQ* queue);
    NTSTATUS StartTxQueue(TxQ* queue, ULONG flags, PVOID context);
    void StopTxQueue(TxQ* queue);
    void FlushVsiQueues(VirtualStationInterfaceData* vsi, BOOLEAN restart);
    BOOLEAN IsNewestDescriptorDone(TxQ* queue);
    ULONG CountCompletedNbls(LONG queueIndex);
    ULONG CountDescriptorsInUse(LONG queueIndex);
    ULONG CountPendingNbs(LONG queueIndex);
    // A product operation the framework has no answer for: a failed check.
    static NDIS_STATUS NotOverridden()
    {
        QEL_CHECK(FALSE);
        return NDIS_STATUS_FAILURE;
    }

    // Runs NDIS's scatter-gather request for one net buffer.
    NDIS_STATUS RequestSgList(PNET_BUFFER netBuffer);
    // One net buffer of its list is finished (its scatter-gather list, if
    // any, already given back): the status is recorded, and the list goes
    // back to NDIS when this was its last net buffer.
    void FinishNetBuffer(PNET_BUFFER netBuffer, NDIS_STATUS status);
    // The net buffers of the list from `netBuffer` on are finished with
    // `status` without being mapped.
    void FailRemainingNetBuffers(PNET_BUFFER netBuffer, PNET_BUFFER_LIST netBufferList, NDIS_STATUS status);
    // A list's status is NDIS_STATUS_SUCCESS from the send handler on and
    // keeps the first failure any of its net buffers met; whoever finishes a
    // net buffer records its status here and completes the list with the
    // status found there (never overwriting it) once
    // ReleaseNetBufferReference says the last one finished.
    static void RecordNetBufferStatus(PNET_BUFFER_LIST netBufferList, NDIS_STATUS status);
    // Drops one outstanding net buffer of the list; TRUE when it was the last.
    static BOOLEAN ReleaseNetBufferReference(PNET_BUFFER_LIST netBufferList);
    // Interrupt-less cleanup from the send path.
    void CleanUpWithoutInterrupt(TxQ* txQ);
    // A header offset or size of the list's offload requests that does not
    // fit the net buffer (or the descriptor field that carries it).
    BOOLEAN IsOffloadBeyondNetBuffer(PNET_BUFFER_LIST netBufferList, PNET_BUFFER netBuffer);
    // The outer IPv4 header checksum of an encapsulated packet must be cleared.
    BOOLEAN NeedsOuterIpv4ChecksumCleared(PNET_BUFFER_LIST netBufferList);
    // The processor the sender runs on (0 when the system cannot say).
    static ULONG CurrentProcessorIndex();
    // The transmit-side flag of a completion at the caller's IRQL.
    static BOOLEAN IsAtDispatchLevel();

    AdapterContext* m_adapter;
    ULONG64 m_oversizedFragmentCount;  // scatter-gather elements above 16383 bytes
    SpinLock m_transmitLock;           // serialises queue flushes
};
