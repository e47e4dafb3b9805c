// The adapter's queue-pair manager: it owns every receive and transmit queue
// object of the adapter and lends them to VSIs as queue pairs. Pair i is
// receive queue i and transmit queue i; i is also its device queue number
// within the function.
//
// At initialisation it creates the queue objects (and, with LAN completion
// queues, the 16 completion rings), numbers them and plans how many pairs
// the main VSI and each of its traffic classes get. It then hands out runs
// (the main VSI) or sets (other VSIs, reserved pairs first) of pairs and
// takes them back, allocates and frees their rings, keeps per-pair
// bookkeeping (QueuePairRecord) and walks the active queues for the data
// path. It also records whether the function runs VM queues or SR-IOV,
// which exclude each other.
//
// It takes no lock: lending, returning and reserving run on the VSI paths,
// which the VSI table serialises; the active-queue walks run in the data
// path, allocate nothing and read only queue states and the owning VSI's
// state.
#pragma once

#include <ndis.h>

#include "OsalMemory.h"
#include "QueuePairRecord.h"
#include "VirtualStationInterfaceData.h"

class AdapterContext;
class CompletionRing;
class CompletionRingFactoryQel;
class ProductCapabilitiesQel;
class ReceiveData;
class TxQ;

// What the function runs its virtualisation as; chosen once.
enum class PfVirtMode : ULONG {
    Unknown = 0,
    Vmq = 1,
    Sriov = 2,
};

class QueuePairMgmt {
public:
    // LAN completion rings created when LAN completion queues are in use.
    static constexpr ULONG kCompletionRings = 16;
    // Traffic classes a pair can belong to.
    static constexpr ULONG kMaxTrafficClasses = 8;
    // From NDIS 6.50 a vPort gets at most this many queues.
    static constexpr ULONG kMaxVPortQueues650 = 16;
    // The range of a VM queue's suggested receive-buffer count that sizes
    // its receive ring.
    static constexpr ULONG kMinSuggestedReceiveBuffers = 64;
    static constexpr ULONG kMaxSuggestedReceiveBuffers = 4096;
    // The rounds of the vPort fit: a class gains 1, 1, 2, 4, 8, 16, 32.
    static constexpr ULONG kLastVPortFitRound = 6;

    // Pool tags: the receive-queue and transmit-queue pointer arrays
    // (0x43303041, 0x44303041), the pair table (0x45303041), each transmit
    // queue object (0x41303041), and the completion-ring array (the
    // product's tag).
    static constexpr ULONG kRxQueueArrayTag = OsalMakeTag('A', '0', '0', 'C');
    static constexpr ULONG kTxQueueArrayTag = OsalMakeTag('A', '0', '0', 'D');
    static constexpr ULONG kQueuePairTableTag = OsalMakeTag('A', '0', '0', 'E');
    static constexpr ULONG kTxQueueTag = OsalMakeTag('A', '0', '0', 'A');
    static constexpr ULONG kCompletionRingArrayTag = OsalMakeTag('Q', 'E', 'L', '\0');

    QueuePairMgmt(AdapterContext* adapter, CompletionRingFactoryQel* completionRingFactory,
                  ProductCapabilitiesQel* capabilities);
    // Uninitialize frees what Initialize allocated.
    virtual ~QueuePairMgmt() = default;

    QueuePairMgmt(const QueuePairMgmt&) = delete;
    QueuePairMgmt& operator=(const QueuePairMgmt&) = delete;

    // ---- lifecycle
    // Creates the queue objects (and the completion rings), numbers them and
    // plans the queue counts. The first failure is returned and nothing is
    // undone here: the adapter's release calls Uninitialize.
    NTSTATUS Initialize(NDIS_HANDLE miniportAdapterHandle);
    // Frees every queue object (with any ring resources still held), the
    // completion rings, the arrays and the table. Safe to call twice.
    void Uninitialize();

    // ---- the table of virtual operations
    // Record i and queue objects i get device index i.
    virtual void NumberQueues() { NumberAllQueues(); }
    // The first run of `count` consecutive pairs none of which is lent, lent
    // to the VSI and linked in index order; its head goes to `list`. False
    // (nothing lent) for 0 or when no such run exists.
    virtual bool AssignQueuesToMainVsi(VirtualStationInterfaceData* vsi, USHORT count, QueuePairRecord** list)
    {
        return AssignRunToMainVsi(vsi, count, list);
    }
    // `count` pairs above the main VSI's reserve: those reserved for the VSI
    // first (by traffic class, then rank), then free ones in index order.
    // False for 0 or when not enough are found; the reservations of the
    // records found are then gone and nothing is lent.
    virtual bool AssignQueuesToVsi(VirtualStationInterfaceData* vsi, USHORT count, QueuePairRecord** list)
    {
        return AssignSetToVsi(vsi, count, list);
    }
    virtual ULONG ReservedOperation() { return 0; }
    // Sets the pair count to 1; no caller.
    virtual ULONG MarkConfigured()
    {
        m_numQueuePairs = 1;
        return 1;
    }

    // ---- the queue plan
    // RSS queues, queues per further traffic class and the main VSI's
    // reserve, from the RSS configuration and DCB; switches QoS off when the
    // reserve with DCB would not fit.
    void ComputeQueueLimits();
    // The queue count a VSI of the type asks for with `tcs` traffic classes.
    USHORT GetVsiQueueCount(USHORT requested, VsiType type, ULONG tcs);
    // With the flag the RSS queue count; else the RSS queues of a vPort when
    // RSS on host vPorts is on, else 1.
    USHORT GetMaxQueuesPerVsi(BOOLEAN defaultVPort);
    // The queue count the VSI can have: the main VSI keeps its count (output
    // untouched); a VF or vPort gets what fits into the pairs it could take.
    // False for an invalid type.
    bool FitVsiQueueCount(VirtualStationInterfaceData* vsi, ULONG tcs, USHORT requested, USHORT* fitted);
    // The fits, with the pairs the VSI could take.
    USHORT FitVfQueueCount(USHORT requested, ULONG available);
    USHORT FitVPortQueueCount(ULONG tcs, USHORT requested, ULONG available);
    // Pairs outside the main VSI's reserve that are free or the VSI's own:
    // neither lent to nor reserved for another VSI.
    ULONG GetAvailableQueuePairs(USHORT vsiIndex) const;

    // ---- lending and taking back
    // Every pair of the VSI's queue lists that it still holds is returned
    // and both its queues become Free.
    void ReturnVsiQueuePairs(ULONG vsiIndex);
    // Every reservation made for the VSI is dropped.
    void ReleaseVsiReservations(ULONG vsiIndex);
    // Rings of an Assigned pair: transmit first, then receive; a receive
    // failure frees the transmit side again.
    NTSTATUS AllocateQueuePairResources(ULONG index);
    void FreeQueuePairResources(ULONG index);
    // Re-configures both queues and links them as a pair.
    void ResetQueuePair(ULONG index);
    // ResetQueuePair, the pair's vector, and the VSI's suggested receive-
    // buffer count when it sizes the ring.
    void ApplyQueuePairParameters(ULONG index, ULONG suggestedReceiveBuffers);
    // The device's scheduler tree went with a reset: no transmit queue has
    // its node there any more, so the next start adds each one again.
    void ForgetSchedulerNodes();

    // ---- virtualisation mode
    NTSTATUS SetPfVirtualizationModeVmq() { return SetPfVirtualizationMode(PfVirtMode::Vmq); }
    NTSTATUS SetPfVirtualizationModeSriov() { return SetPfVirtualizationMode(PfVirtMode::Sriov); }
    PfVirtMode GetPfVirtualizationMode() const { return m_pfVirtualizationMode; }
    // The function leaves `mode` when its last user went (the last VM queue
    // freed, the NIC switch deleted), so the other mode may follow; another
    // mode stays.
    void LeavePfVirtualizationMode(PfVirtMode mode);

    // ---- the data path's walks (no allocation, no lock)
    // The next receive queue in state Running after `previous` (from the
    // first without one); null when none.
    ReceiveData* GetNextActiveRxQueue(const ReceiveData* previous);
    // The next transmit queue for which IsTxQueueActive holds.
    TxQ* GetNextActiveTxQueue(const TxQ* previous);
    // Running and owned by an allocated main or vPort VSI.
    bool IsTxQueueActive(const TxQ* queue) const;

    // ---- accessors (none, 0 or false past the table)
    ReceiveData* GetRxQueue(ULONG index) const
    {
        return index < m_numQueuePairs && m_rxQueues != NULL ? m_rxQueues[index] : NULL;
    }
    TxQ* GetTxQueue(ULONG index) const
    {
        return index < m_numQueuePairs && m_txQueues != NULL ? m_txQueues[index] : NULL;
    }
    CompletionRing* GetCompletionRing(ULONG index) const
    {
        return index < kCompletionRings && m_completionRings != NULL ? m_completionRings[index] : NULL;
    }
    // A device reset clears the completion rings' contexts: each ring writes
    // its context again when a transmit queue is next tied to it.
    void ForgetCompletionRingContexts();
    QueuePairRecord* GetQueuePairRecord(ULONG index) const
    {
        return index < m_numQueuePairs && m_queuePairTable != NULL ? &m_queuePairTable[index] : NULL;
    }
    USHORT GetHardwareQueueIndex(ULONG index) const;
    UCHAR GetQueueTrafficClass(ULONG index) const;
    bool IsQueueUsable(ULONG index) const;
    void SetQueueTrafficClass(ULONG index, UCHAR trafficClass);

    USHORT GetNumQueuePairs() const { return m_numQueuePairs; }
    USHORT GetNumUsedQueuePairs() const { return m_numUsedQueuePairs; }
    USHORT GetNumFreeQueuePairs() const
    {
        return m_numQueuePairs > m_numUsedQueuePairs ? static_cast<USHORT>(m_numQueuePairs - m_numUsedQueuePairs) : 0;
    }
    USHORT GetMainVsiQueuePairs() const { return m_mainVsiQueuePairs; }
    USHORT GetRssQueues() const { return m_rssQueues; }
    USHORT GetQueuesPerExtraTc() const { return m_queuesPerExtraTc; }
    USHORT GetFitWorkCount() const { return m_fitWorkCount; }
    // The plan switched QoS off: DCB would have needed more pairs.
    BOOLEAN IsQosSwitchedOff() const { return m_qosSwitchedOff; }

    CompletionRingFactoryQel* GetCompletionRingFactory() const { return m_completionRingFactory; }
    ProductCapabilitiesQel* GetCapabilities() const { return m_capabilities; }

protected:
    AdapterContext* m_adapter;
    USHORT m_numQueuePairs;
    USHORT m_numUsedQueuePairs;
    USHORT m_fitWorkCount;
    USHORT m_mainVsiQueuePairs;
    USHORT m_rssQueues;
    USHORT m_queuesPerExtraTc;
    PfVirtMode m_pfVirtualizationMode;
    QueuePairRecord* m_queuePairTable;
    ReceiveData** m_rxQueues;
    TxQ** m_txQueues;
    CompletionRing** m_completionRings;
    NDIS_HANDLE m_miniportHandle;
    CompletionRingFactoryQel* m_completionRingFactory;
    ProductCapabilitiesQel* m_capabilities;

private:
    void NumberAllQueues();
    bool AssignRunToMainVsi(VirtualStationInterfaceData* vsi, USHORT count, QueuePairRecord** list);
    bool AssignSetToVsi(VirtualStationInterfaceData* vsi, USHORT count, QueuePairRecord** list);
    NTSTATUS SetPfVirtualizationMode(PfVirtMode mode);
    NTSTATUS CreateQueueObjects();
    NTSTATUS CreateCompletionRings();
    // Records the fit's result in the working count.
    void AccountFit(USHORT current, USHORT result);
    // Frees the rings of queues that hold them.
    void FreeQueueResources(ReceiveData* rx, TxQ* tx);

    // Entries of the queue arrays, whatever the pair count says since.
    USHORT m_tableSize;
    BOOLEAN m_qosSwitchedOff;
};
