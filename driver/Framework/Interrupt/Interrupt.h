// The adapter's interrupt component: the first mapping of table entries to
// messages and processors, the moderation settings and adaptive moderation,
// and the bodies of the NDIS interrupt handlers. The product interrupt
// object (InterruptQel) fills the operations that touch the device: vector
// enable, mask and software trigger, the cause registers, the ITR registers.
//
// It registers the adapter's interrupt with NDIS (a line-based interrupt or
// MSI-X messages) and runs the service routines and DPCs: a DPC walks its
// vector's queue map under the vector's vLock, relays the vector's RDMA
// use, handles the other causes and re-enables the vector, with a software
// trigger when work remains.
#pragma once

#include <ndis.h>

#include "CpuNumber.h"
#include "DefinedValue.h"
#include "SpinLock.h"
#include "Trace.h"

class AdapterContext;
class InterruptCtrl;
class InterruptQueueMap;
class MsixAffinityMgmt;
class QueueData;
class ReceiveData;
class RssParameters;
class VirtualStationInterfaceData;

// The moderation levels of adaptive moderation, lowest latency first.
constexpr ULONG kAimLevelCount = 4;

// The ITR values of the moderation levels. Level 3 at high speed differs
// between the framework's table (10, 25 and 40 Gb/s) and the product's (10,
// 25, 40, 50 and 100 Gb/s).
constexpr ULONG64 kLinkSpeedGbps = 1000000000ull;
constexpr ULONG kItrLevel1 = 200;
constexpr ULONG kItrLevel2 = 488;
constexpr ULONG kItrLevel3 = 1300;
constexpr ULONG kFrameworkItrLevel3HighSpeed = 650;
constexpr ULONG kProductItrLevel3HighSpeed = 525;

// The outcome of steering a queue pair's interrupt, as SteerStatus::Busy.
// The callers keep their tables and may ask again; for NeedsPassiveLevel an
// RSS request answers NDIS_STATUS_NOT_ACCEPTED, which NDIS repeats at
// PASSIVE_LEVEL.
struct SteerStatus {
    enum : ULONG {
        Done = 0,               // done, or nothing to change
        NotReady = 1,           // a queue below Assigned, the pair split over vectors, a step failed, or
                                // the pair was moved or released by another caller while its move waited
        NoTarget = 2,           // no queue, or an undefined processor
        NoMessage = 3,          // no queue message on the target processor
        OnVectorCpuOnly = 4,    // RSSv2 strict: to be made on the processor of the pair's vector
        NoVector = 5,           // no vector can be freed for the pair
        TimedOut = 6,           // a table-entry move did not commit in time
        Busy = 7,               // a move is pending on the target message, or the time-out persists
        NeedsPassiveLevel = 8,  // a table-entry move (or the wait for one) asked above PASSIVE_LEVEL
    };
};

// The steps whose outcome ReportTransition evaluates, and how.
enum class SteerOperation : ULONG {
    Initial = 0,
    MapQueueToVector = 1,
    MapVectorToCpu = 2,
};
enum class TransitionCheck : ULONG {
    // The target message now serves a table entry.
    Entry = 0,
    // The pair's vector is the target message's entry, and that vector's
    // message is the target message.
    Alignment = 1,
};

// Every virtual operation is defined here, in the class: no source file owns
// the table of virtual operations.

class Interrupt {
public:
    explicit Interrupt(AdapterContext* adapter) : m_adapter(adapter) {}
    virtual ~Interrupt() = default;

    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

    // ---- virtual operations, in slot order
    // 0: interrupt preparation before registration; nothing in this product.
    virtual NTSTATUS Prepare() { return STATUS_SUCCESS; }
    // 1: the adapter's resources are released.
    virtual void OnReleaseResources() {}
    // 2: masks the vector (its vLock held); TRUE when it was enabled.
    virtual BOOLEAN DisableVector(ULONG vector) { return NotOverridden(FALSE); }
    // 3: enables the vector (its vLock held).
    virtual void EnableVector(ULONG vector) { NotOverridden(); }
    // 4: raises a software interrupt on the vector, optionally under its
    // vLock and enabling it.
    virtual void TriggerSoftwareInterrupt(ULONG vector, BOOLEAN takeVectorLock, BOOLEAN enable) { NotOverridden(); }
    // 5: points the cause registers of the vector's queues at it.
    virtual NTSTATUS ProgramVectorMap(ULONG vector) { return NotOverridden(STATUS_NOT_SUPPORTED); }
    // 6: the vector's queue set changed.
    virtual void OnVectorQueuesChanged(ULONG vector) {}
    // 7: the ITR value of a moderation level.
    virtual ULONG GetDefaultModeration(ULONG level) { return FrameworkModeration(level); }
    // 8: programs the vectors.
    virtual NTSTATUS ConfigureVectors() { return NotOverridden(STATUS_NOT_SUPPORTED); }
    // 9: the cause registers of the vector's queues.
    virtual NTSTATUS MapVectorQueues(ULONG vector) { return NotOverridden(STATUS_NOT_SUPPORTED); }
    // 10, 11: one queue's cause register (type 0 CEQ, 1 transmit, 2 receive).
    virtual void UnmapQueueFromVector(ULONG queueIndex, ULONG queueType) {}
    virtual void MapQueueToVector(DefinedValue<ULONG> vector, ULONG queueIndex, ULONG queueType) {}
    // 12, 13: the line (or single-message) ISR and DPC.
    virtual BOOLEAN LineIsr(PBOOLEAN queueDefaultInterruptDpc, PULONG targetProcessors)
    {
        return ServeLineInterrupt(queueDefaultInterruptDpc, targetProcessors);
    }
    virtual void LineDpc(PVOID miniportDpcContext, PVOID receiveThrottleParameters, PVOID ndisReserved2)
    {
        RunLineDpc(static_cast<PNDIS_RECEIVE_THROTTLE_PARAMETERS>(receiveThrottleParameters));
    }
    // 14, 15: the line or single-vector interrupt.
    virtual void EnableInterrupt() { NotOverridden(); }
    virtual void DisableInterrupt() { NotOverridden(); }
    // 16, 17: one vector or all.
    virtual void EnableVectors(DefinedValue<ULONG> vector, BOOLEAN softwareTrigger) { NotOverridden(); }
    virtual void DisableVectors(DefinedValue<ULONG> vector) { NotOverridden(); }
    // 18: the other-cause interrupt of a table entry.
    virtual NTSTATUS ProcessOtherCauseInterrupt(ULONG tableEntry) { return NotOverridden(STATUS_NOT_SUPPORTED); }
    // 19: the fixed "ITR" value into the vectors.
    virtual void ProgramStaticItr() { NotOverridden(); }
    // 20: the other-cause register.
    virtual ULONG ReadOtherCauses() { return NotOverridden(0u); }
    // 21: a new ITR value for a vector.
    virtual void ApplyItr(ULONG vector, ULONG itr) { NotOverridden(); }
    // 22: acts on the latched other causes.
    virtual void HandleOtherCauses() { NotOverridden(); }

    // ---- registration, ISRs and DPCs
    // Registers the handlers with NDIS and records the grant; a grant
    // smaller than the plan turns table-entry remapping, multi-queue RSS on
    // a line interrupt, QoS and the RDMA vectors down. A refusal is logged
    // (0xE0040007) and returned.
    NTSTATUS RegisterInterrupts();
    // Slot 1, then NdisMDeregisterInterruptEx; the handle and the grant are
    // forgotten. Nothing to do when nothing is registered.
    void DeregisterInterrupts();
    // ---- the queue pairs of the vectors
    // A queue pair is the chain of its queues reached from its receive queue
    // (QueueData::m_nextInPair); all queues of a pair share one vector.
    // Adds the pair's queues to the vector's list (its vLock held).
    void AttachQueuePairToVector(QueueData* pair, DefinedValue<ULONG> vector);
    // Takes the pair's queues off the vector's list (its vLock held); they
    // are served by `newVector`, or without one by the first queue entry.
    void DetachQueuesFromVector(QueueData* pair, DefinedValue<ULONG> vector, DefinedValue<ULONG> newVector);
    // Releases the pair from its vector: masked, detached, re-enabled when it
    // was enabled, and triggered so that a walking DPC sees the new list.
    void DetachQueuePair(InterruptCtrl* interruptCtrl, QueueData* pair);
    // All messages (several vectors) or the line interrupt.
    void EnableInterrupts();
    void DisableInterrupts();
    BOOLEAN MessageIsr(ULONG messageId, PBOOLEAN queueDefaultInterruptDpc, PULONG targetProcessors);
    void MessageDpc(ULONG messageId, PVOID miniportDpcContext, PVOID receiveThrottleParameters, PVOID ndisReserved2);
    void EnableMessageInterrupt(AdapterContext* adapter, ULONG messageId);
    void DisableMessageInterrupt(AdapterContext* adapter, ULONG messageId);
    // The queue work of a queue vector's DPC pass; TRUE when work remains.
    BOOLEAN ProcessMessageVector(DefinedValue<ULONG> vector, PNDIS_RECEIVE_THROTTLE_PARAMETERS throttle);
    // An interrupt on a message that serves no table entry: reported unless
    // the entry moved away from it less than a second ago.
    void CheckOrphanMessage(DefinedValue<ULONG> message);

    // ---- steering
    // Moves the pair's interrupt to the processor: onto the vector that
    // already interrupts there, or by re-pointing its own (or a free) vector
    // at a free message of that processor. A SteerStatus. Steers and
    // releases of pairs are serialised by the steering lock (any IRQL up to
    // DISPATCH_LEVEL), which a steer lets go only while it waits for a
    // table-entry move to commit.
    ULONG SteerQueueVector(QueueData* pair, CpuNumber cpu, ULONG processorIndex);
    // Steers the queue to its VSI's processor for it (else the VSI's default
    // RSS processor or affinity, vPort 0's default RSS processor, the RSS
    // base processor). A SteerStatus; 1 for a missing queue, adapter or VSI,
    // or a traffic class the VSI does not have.
    ULONG SteerQueueToPreferredCpu(AdapterContext* adapter, QueueData* queue, ULONG processorIndex);
    // Steers every running or stopped VM-queue receive queue to its saved
    // target; a queue that does not move is traced and not counted.
    void RestoreQueueAffinities(AdapterContext* adapter);
    // The pair onto the vector that interrupts on the processor: the old
    // vector's vLock, then the new one's, never both.
    void MoveQueuePairToVector(QueueData* pair, CpuNumber cpu, ULONG processorIndex);
    // Phase one of a table-entry move: the vector to the free queue message
    // of the processor, committed by the vector's own DPC; waits for it, the
    // steering lock let go meanwhile (a step of a steer at PASSIVE_LEVEL,
    // which holds the lock). FALSE when the move did not commit in time (or
    // could not start).
    BOOLEAN MoveVectorToCpu(DefinedValue<ULONG> vector, CpuNumber cpu);
    // Phase two, from the DPC of the old message: commits the three records
    // and re-points the table entry.
    void CommitTableEntryMove(DefinedValue<ULONG> oldMessage);
    // Evaluates a step of steering: SteerStatus Done, NotReady or TimedOut.
    ULONG ReportTransition(SteerOperation operation, TransitionCheck check, QueueData* pair,
                           DefinedValue<ULONG> targetMessage);
    // A software interrupt on the vector of the queue pair (under its
    // vLock, not enabling it): its DPC runs again.
    void TriggerQueueVector(ULONG queuePairIndex);
    // Slot 9 for the vector; a failure is traced and a failed check.
    NTSTATUS RemapVectorQueues(ULONG vector);

    // ---- the first mapping of table entries to messages
    // Queue entry i to a free queue message on RSS processor i (else the
    // first free queue message), the default RSS block's CPU-to-queue bytes,
    // the RDMA entries on dedicated vectors, the adaptive-moderation
    // defaults and the other-cause entry. Nothing is mapped with one vector.
    // Without table-entry remapping (a grant below the plan, or
    // "Ndis61MsixConfig" 0) no table entry is re-pointed: each entry that
    // has a granted message is recorded as served by the message of its own
    // number.
    void MapMessagesToCpus();
    // Records the mapping and re-points the table entry.
    void MapTableEntryToMessage(DefinedValue<ULONG> entry, DefinedValue<ULONG> message);
    // NdisMConfigMSIXTableEntry; STATUS_UNSUCCESSFUL when NDIS lacks it.
    NTSTATUS ConfigMsixTableEntry(ULONG operation, DefinedValue<ULONG> entry, DefinedValue<ULONG> message);
    CpuNumber GetCpuOfVector(DefinedValue<ULONG> vector) const;
    // Whether a DPC may commit a pending table-entry move: not while commits
    // are restricted or RSS steers its queues (the adapter's RSS-steering
    // flag), unless the mover waits for it.
    BOOLEAN AreCommitsAllowed() const;
    DefinedValue<ULONG> GetMessageOfTableEntry(DefinedValue<ULONG> entry) const;
    DefinedValue<ULONG> GetPendingMessageOfTableEntry(DefinedValue<ULONG> entry) const;

    // ---- moderation
    // The moderation keywords (while the adapter reads its configuration).
    void ReadModerationRegistry();
    // OID_GEN_INTERRUPT_MODERATION query: the 12-byte parameters.
    NTSTATUS QueryModerationParameters(PNDIS_INTERRUPT_MODERATION_PARAMETERS result, PULONG bytesWritten);
    // OID_GEN_INTERRUPT_MODERATION set: enabled (2) or disabled (3).
    NTSTATUS SetModerationParameters(const NDIS_INTERRUPT_MODERATION_PARAMETERS* parameters);
    // Both threshold sets; adaptive moderation on when moderation is on,
    // "EnableAdvancedDynamicITR" is set and "ITR" asks for it.
    void SetAimDefaults();
    ULONG ComputeAimLevel(ULONG bytes, ULONG packets, ULONG lastLevel);
    ULONG ComputeAimLevelAt1G(InterruptQueueMap* map, ULONG direction);
    ULONG ComputeAimLevelHighSpeed(InterruptQueueMap* map, ULONG direction);
    // At the end of a DPC pass: the vector's next ITR value (0xFFFF: vector 0).
    void UpdateAdaptiveModeration(ULONG vector);

protected:
    // ---- steering's parts
    // The body of SteerQueueVector, the steering lock held; `passive`: the
    // caller runs at PASSIVE_LEVEL.
    ULONG SteerUnderLock(QueueData* pair, CpuNumber cpu, ULONG processorIndex, BOOLEAN passive);
    // The wait for pending table-entry moves with the steering lock let go
    // (a PASSIVE_LEVEL steer only): the moved vector's DPC and other steers
    // run meanwhile. FALSE when the moves did not commit in time.
    BOOLEAN WaitForMovesUnlocked();
    // A table-entry move asked above PASSIVE_LEVEL: NeedsPassiveLevel.
    ULONG DeferTableEntryMove(QueueData* pair);
    // After a table-entry move waited: NotReady when the pair left `vector`
    // meanwhile (moved or released by another caller), else Done.
    ULONG CheckPairStayed(QueueData* pair, DefinedValue<ULONG> vector);
    // A table-entry move of the vector waits for its DPC: a path that masks
    // the vector around a change leaves the enable to that DPC.
    BOOLEAN IsTableEntryMovePending(ULONG vector);
    // The pair on one vector that each queue names; the target index stored.
    ULONG FinishSteering(QueueData* pair, ULONG processorIndex);
    // The processor the queue's VSI prefers for it; undefined when none.
    CpuNumber PreferredCpuOfQueue(AdapterContext* adapter, VirtualStationInterfaceData* vsi, QueueData* queue);
    // The VSI is a VM queue (receive-queue type 1 with a queue id).
    BOOLEAN IsVmQueue(const VirtualStationInterfaceData* vsi) const;

    // The first mapping without remapping: entry i served by message i,
    // for the entries the grant covers; the CPU-to-queue bytes of the RSS
    // queues from their messages' processors.
    void MapEntriesInPlace(RssParameters* rss, ULONG processors, ULONG rssQueues);
    // The CPU-to-queue byte of the processor: the queue, final.
    void SetCpuToQueueEntry(RssParameters* rss, ULONG processors, ULONG queue, CpuNumber cpu);

    // The bodies of slots 12 and 13.
    BOOLEAN ServeLineInterrupt(PBOOLEAN queueDefaultInterruptDpc, PULONG targetProcessors);
    void RunLineDpc(PNDIS_RECEIVE_THROTTLE_PARAMETERS throttle);
    // The vector a message stands for: the table entry it serves while
    // table entries are remapped, else the message itself ("all" for
    // 0xFFFFFFFF).
    DefinedValue<ULONG> VectorOfMessage(ULONG messageId) const;
    // Walks the map's queue list (vLock held); TRUE when work remains.
    BOOLEAN WalkQueues(InterruptQueueMap* map, ULONG vector, PNDIS_RECEIVE_THROTTLE_PARAMETERS throttle,
                       BOOLEAN skipStopped);
    // The RDMA relay of a DPC pass on the map (vLock released); TRUE when
    // RDMA has work left.
    BOOLEAN RelayRdma(InterruptQueueMap* map, ULONG rdmaVector);

    // The framework's level table.
    ULONG FrameworkModeration(ULONG level) const;
    // The operations that touch the device belong to the product object:
    // the framework's bodies report that they were not overridden.
    static void NotOverridden() { QEL_CHECK(FALSE); }
    template <class T>
    static T NotOverridden(T failure)
    {
        QEL_CHECK(FALSE);
        return failure;
    }

    AdapterContext* m_adapter;
    // Serialises the steers and releases of queue pairs (their vector, the
    // queue lists and the table-entry records they start); taken before a
    // vLock, never held across a wait.
    SpinLock m_steerLock;
    // The steer holding m_steerLock was asked at PASSIVE_LEVEL.
    BOOLEAN m_steerPassive = FALSE;
};
