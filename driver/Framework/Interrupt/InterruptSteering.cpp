// The interrupt component's queue pairs on vectors: attaching and detaching
// them, and steering a pair's interrupt to a processor (see Interrupt.h).
//
// Steering has two ways. When another queue vector already interrupts on
// the target processor, the pair moves onto that vector (the old vector's
// vLock, then the new one's, never both). Otherwise the pair's own vector
// (or a free one) is re-pointed at a free queue message of the processor in
// two phases: phase one marks the three records pending and raises a
// software interrupt on the vector; phase two runs in that vector's DPC,
// while the vector is masked, commits the records and re-points the table
// entry, so that no interrupt of the vector is in flight on the old message
// while it moves. Phase one waits for phase two, so it runs only at
// PASSIVE_LEVEL: at DISPATCH_LEVEL the vector's DPC may be unable to run
// before the mover returns.
//
// Steers come from the RSS requests at PASSIVE_LEVEL and, for the
// indirection-entry method, at DISPATCH_LEVEL without the request lock, from
// the VSI queue code and from VM queues; a pair is also released from its
// vector when its VSI lets its queues go. Each of them reads where the pair
// is and then moves it, so one runs at a time: the steering lock is taken
// first and held over the whole step, except while a table-entry move waits
// for its DPC (the lock let go; the steer looks again afterwards whether the
// pair stayed). The vLocks are taken inside it, one after the other.
#include "Interrupt.h"

#include "AdapterContext.h"
#include "InterruptCause.h"
#include "InterruptCtrl.h"
#include "InterruptQueueMap.h"
#include "MsixAffinityMgmt.h"
#include "OsalTime.h"
#include "QueueData.h"
#include "QueuePairMgmt.h"
#include "ReceiveData.h"
#include "ReceiveSideScaling.h"
#include "ReceiveSideScalingConfiguration.h"
#include "SystemProcessorInfo.h"
#include "Trace.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "VsiTrafficClassMap.h"

namespace {

// Passed to GetFirstTableEntry to pick the entry that detached queues name when their pair gets no
// new vector.
constexpr ULONG kQueuePurpose = 2;

// The queues of a pair: the receive queue and those chained to it, at most
// InterruptQueueMap::kMaxQueuesPerPair.
class PairQueues {
public:
    // A null pair gives an empty walk, because begin() then equals end(). The pair passed in has
    // to be the head of the chain, as the walk goes forward through m_nextInPair and does not find
    // queues chained before it.
    explicit PairQueues(QueueData* pair) : m_pair(pair) {}
    class Iterator {
    public:
        Iterator(QueueData* q, ULONG walked) : m_q(q), m_walked(walked) {}
        QueueData* operator*() const { return m_q; }
        Iterator& operator++()
        {
            // The count bounds the walk even if the chain were longer or looped: with a limit of
            // N, the Nth step yields NULL without reading m_nextInPair. The link is read after the
            // loop body has run, so a body must not unlink or free the queue it is given.
            m_q = ++m_walked < InterruptQueueMap::kMaxQueuesPerPair ? m_q->m_nextInPair : NULL;
            return *this;
        }
        // Compares the queue pointers alone. The end iterator holds NULL, so both the end of the
        // chain and the reached limit stop the loop.
        bool operator!=(const Iterator& other) const { return m_q != other.m_q; }

    private:
        QueueData* m_q;
        ULONG m_walked;
    };
    Iterator begin() const { return Iterator(m_pair, 0); }
    Iterator end() const { return Iterator(NULL, 0); }

private:
    QueueData* m_pair;
};

// Two undefined values count as the same vector, and an undefined one differs from a defined one:
// none and none gives TRUE, 3 and none FALSE, 3 and 5 FALSE. Callers rely on this to compare a
// pair that is on no vector.
BOOLEAN SameVector(const DefinedValue<ULONG>& a, const DefinedValue<ULONG>& b)
{
    if (a.Defined() != b.Defined()) {
        return FALSE;
    }
    return !a.Defined() || a.Value() == b.Value() ? TRUE : FALSE;
}

// For traces: an undefined value is printed as -1, so it can't be mistaken for vector or message
// 0.
int Shown(const DefinedValue<ULONG>& v) { return v.Defined() ? static_cast<int>(v.Value()) : -1; }

// The map of a defined vector whose vLock the caller holds (both checked);
// null when the vector is undefined or has no map.
InterruptQueueMap* HeldQueueMap(InterruptCtrl& control, DefinedValue<ULONG> Vector)
{
    if (!QEL_CHECK(Vector.Defined())) {
        return NULL;
    }
    SpinLock* vLock = control.GetVectorLock(Vector.Value());
    QEL_CHECK(vLock != NULL && vLock->IsLockActive() == TRUE);
    return control.GetQueueMap(Vector.Value());
}

}  // namespace

// ---------------------------------------------------------------- attach and detach

void Interrupt::AttachQueuePairToVector(QueueData* pair, DefinedValue<ULONG> Vector)
{
    InterruptCtrl& control = m_adapter->InterruptCtrl;
    InterruptQueueMap* map = HeldQueueMap(control, Vector);
    // Without a map nothing is changed, so the queues' field and the map don't drift apart.
    if (map == NULL) {
        return;
    }
    for (QueueData* q : PairQueues(pair)) {
        if (!SameVector(q->m_queueVectorActive, Vector)) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL,
                               "queue %u (type %u): vector %d -> %u", q->m_queueIndex, q->m_queueType,
                               Shown(q->m_queueVectorActive), Vector.Value());
        }
        // The queue's own field and the map's list are two records of the same fact. Both are set
        // here under the vLock, and DetachQueuesFromVector is the counterpart that undoes them.
        q->m_queueVectorActive = Vector;
        map->AddQueue(q);
    }
}

// Takes the pair out of Vector's map; the caller holds that vector's vLock. The hardware mapping
// is not touched here: a caller that moves the pair calls MapQueueToVector first, and a caller
// that releases it calls OnVectorQueuesChanged afterwards.
void Interrupt::DetachQueuesFromVector(QueueData* pair, DefinedValue<ULONG> Vector, DefinedValue<ULONG> newVector)
{
    InterruptCtrl& control = m_adapter->InterruptCtrl;
    InterruptQueueMap* map = HeldQueueMap(control, Vector);
    if (map == NULL) {
        return;
    }
    // With a new vector the queues name it at once, before they are in its map. Without one they
    // name the first table entry, so a defined m_queueVectorActive does not prove that the queue
    // is in that vector's map. Code that needs to know where a pair is asks FindVectorOfQueuePair.
    const DefinedValue<ULONG> served =
        newVector.Defined() ? newVector : DefinedValue<ULONG>(control.GetFirstTableEntry(kQueuePurpose));
    for (QueueData* q : PairQueues(pair)) {
        map->RemoveQueue(q);
        q->m_queueVectorActive = served;
    }
}

// Releases a pair from its vector under the steering lock, then the vLock. The vector is masked
// while its map changes and is enabled again only if it was enabled before and no table-entry move
// is pending on it. A pair on no vector is left as it is, apart from its reset processor index.
void Interrupt::DetachQueuePair(InterruptCtrl* interruptCtrl, QueueData* pair)
{
    if (!QEL_CHECK(pair != NULL)) {
        return;
    }
    InterruptCtrl& control = interruptCtrl != NULL ? *interruptCtrl : m_adapter->InterruptCtrl;
    const DefinedValue<ULONG> interruptVector = pair->m_queueVectorActive;
    for (QueueData* qData : PairQueues(pair)) {
        QEL_CHECK(SameVector(qData->m_queueVectorActive, interruptVector));
        qData->m_targetProcessorIndex = 0;
    }
    m_steerLock.Acquire();
    // Looked up again under the steering lock: a steer on another processor may have moved the
    // pair since its field was read above.
    const DefinedValue<ULONG> vector = control.FindVectorOfQueuePair(pair);
    if (!vector.Defined()) {
        m_steerLock.Release();
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                           "queue pair %u: on no vector, nothing to detach", pair->m_queuePair);
        return;
    }
    const ULONG v = vector.Value();
    SpinLock* vLock = control.GetVectorLock(v);
    InterruptQueueMap* map = control.GetQueueMap(v);
    if (vLock == NULL || map == NULL) {
        m_steerLock.Release();
        return;
    }
    vLock->Acquire();
    const BOOLEAN wasEnabled = DisableVector(v);
    // Two conditions for enabling: the vector was enabled when this step began, and no move is
    // waiting on it. With a move pending, the move's DPC does the enabling, and doing it here
    // would let interrupts in before the entry is re-pointed.
    const BOOLEAN enable = wasEnabled && !IsTableEntryMovePending(v) ? TRUE : FALSE;
    DetachQueuesFromVector(pair, vector, DefinedValue<ULONG>());
    OnVectorQueuesChanged(v);
    if (enable) {
        EnableVector(v);
    }
    // A masked vector stays masked (the data path may be stopped): its
    // software cause waits for the enable.
    TriggerSoftwareInterrupt(v, FALSE, enable);
    // Set before the vLock is released, since the map has just lost queues. MoveQueuePairToVector
    // sets the same flag on both maps it changes.
    map->m_abortQueueWalk = TRUE;
    vLock->Release();
    m_steerLock.Release();
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                       "queue pair %u detached from vector %u (%s)", pair->m_queuePair, v,
                       wasEnabled ? "re-enabled" : "left masked");
}

// ---------------------------------------------------------------- steering

ULONG Interrupt::ReportTransition(SteerOperation operation, TransitionCheck check, QueueData* pair,
                                  DefinedValue<ULONG> targetMessage)
{
    // Compares where the pair is with where it should be, traces the result and turns it into a
    // status. It moves nothing itself; SteerUnderLock calls it before a step to see whether work
    // is needed and after a step to see whether it succeeded, since the step methods' own results
    // are not used there.
    InterruptCtrl& control = m_adapter->InterruptCtrl;
    const MsixAffinityMgmt& affinity = control.m_msixAffinityManagement;
    const CpuNumber targetCpu = affinity.MessageIdToCpu(targetMessage);
    const DefinedValue<ULONG> targetEntry = affinity.GetTableEntryOfMessage(targetMessage);
    const DefinedValue<ULONG> pairVector = control.FindVectorOfQueuePair(pair);
    const DefinedValue<ULONG> vectorMessage =
        pairVector.Defined() ? affinity.GetMessageOfTableEntry(pairVector) : DefinedValue<ULONG>();

    BOOLEAN aligned;
    // Entry asks merely whether the target message serves some table entry, which is as much as
    // can hold after a free vector was re-pointed and before the pair has followed it.
    if (check == TransitionCheck::Entry) {
        aligned = targetEntry.Defined();
    } else {
        // Alignment needs both directions to agree. With target message 9 serving entry 3, a pair
        // on vector 3 whose message is 9 is aligned; a pair on vector 4 is not, even though
        // message 9 is in use.
        aligned = pairVector.Defined() && SameVector(pairVector, targetEntry) && vectorMessage.Defined() &&
                          SameVector(vectorMessage, targetMessage)
                      ? TRUE
                      : FALSE;
    }
    ULONG status;
    ULONG wppTraceLevel = TRACE_LEVEL_INFORMATION;
    const CHAR* outcome;
    // A timed-out move outranks the comparison: while the flag is set, even an aligned pair is
    // reported as TimedOut.
    if (affinity.m_remapTimedOut) {
        status = SteerStatus::TimedOut;
        wppTraceLevel = TRACE_LEVEL_ERROR;
        outcome = "timed out";
    } else if (!aligned) {
        status = SteerStatus::NotReady;
        // Not being aligned is the normal starting point of a steer, so it is traced as
        // information. The same finding after a step means that the step did not take effect, and
        // is an error.
        if (operation == SteerOperation::Initial) {
            outcome = "started";
        } else {
            wppTraceLevel = TRACE_LEVEL_ERROR;
            outcome = "failed";
        }
    } else {
        status = SteerStatus::Done;
        outcome = "completed";
    }
    const CHAR* step;
    switch (operation) {
    case SteerOperation::Initial:
        step = aligned ? "Vector and MessageId valid and aligned - no change required"
                       : "Vector and MessageId not yet valid or aligned - initial state";
        break;
    case SteerOperation::MapQueueToVector: step = "MapQueueToVector"; break;
    default: step = "MapVectorToCpu"; break;
    }
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), wppTraceLevel, KORVU_TRACE_FLAG_GENERAL,
                       "queue pair %u: %s %s (target message %d on %d:%d serving %d; pair on vector %d served by "
                       "message %d)",
                       pair != NULL ? pair->m_queuePair : 0, step, outcome, Shown(targetMessage),
                       targetCpu.Defined() ? static_cast<int>(targetCpu.Group()) : -1,
                       targetCpu.Defined() ? static_cast<int>(targetCpu.Number()) : -1, Shown(targetEntry),
                       Shown(pairVector), Shown(vectorMessage));
    const ReceiveSideScalingConfiguration* rss = m_adapter->RssConfiguration;
    // With RSS v2 enabled but not strict, a failed step is left to the returned status. In the
    // other cases, a missing RSS configuration included, an error also trips the check below.
    const BOOLEAN lenient = rss != NULL && rss->IsRssV2Enabled() && !rss->IsRssV2Strict();
    if (!lenient) {
        QEL_CHECK(wppTraceLevel != TRACE_LEVEL_ERROR);
    }
    return status;
}

// The entry point for steering: it holds the steering lock around SteerUnderLock and hands back
// its SteerStatus. NeedsPassiveLevel tells a caller at DISPATCH_LEVEL that the same steer has to
// be repeated at PASSIVE_LEVEL.
ULONG Interrupt::SteerQueueVector(QueueData* pair, CpuNumber cpu, ULONG processorIndex)
{
    // Read before the lock is taken: a lock that can be held at DISPATCH_LEVEL raises the
    // processor to that level, so a later reading would no longer show the caller's own level.
    const BOOLEAN passive = OsalGetCurrentIrql() < DISPATCH_LEVEL ? TRUE : FALSE;
    m_steerLock.Acquire();
    // Guarded by the steering lock and describes its present holder. MoveVectorToCpu and
    // WaitForMovesUnlocked read it to decide whether they may wait.
    m_steerPassive = passive;
    const ULONG status = SteerUnderLock(pair, cpu, processorIndex, passive);
    m_steerLock.Release();
    return status;
}

// Waits for pending table-entry moves with the steering lock released, and returns holding it
// again. Other steers and detaches can run in between, so whatever the caller had read about the
// pair or its vector must be checked again afterwards.
BOOLEAN Interrupt::WaitForMovesUnlocked()
{
    MsixAffinityMgmt& affinity = m_adapter->InterruptCtrl.m_msixAffinityManagement;
    if (!QEL_CHECK(m_steerLock.IsLockActive() && m_steerPassive)) {
        // Only a steer at PASSIVE_LEVEL waits.
        return FALSE;
    }
    m_steerLock.Release();
    const BOOLEAN committed = affinity.WaitForPendingTransitions(m_adapter);
    m_steerLock.Acquire();
    // Another steer may have held the lock during the wait and set this to FALSE from
    // DISPATCH_LEVEL. It is put back to describe this caller, who is known to be passive from the
    // check above.
    m_steerPassive = TRUE;
    return committed;
}

// Tries the cheapest way first. A pair already aligned has its records refreshed; if the target
// message is in use, the pair joins that vector; if the pair has its own vector to itself, that
// vector is re-pointed; otherwise a free vector is re-pointed and the pair then moves onto it. The
// first two ways work at DISPATCH_LEVEL, the last two need PASSIVE_LEVEL.
ULONG Interrupt::SteerUnderLock(QueueData* pair, CpuNumber cpu, ULONG processorIndex, BOOLEAN passive)
{
    AdapterContext* a = m_adapter;
    InterruptCtrl& control = a->InterruptCtrl;
    MsixAffinityMgmt& affinity = control.m_msixAffinityManagement;
    if (pair == NULL || !cpu.Defined()) {
        return SteerStatus::NoTarget;
    }
    for (QueueData* q : PairQueues(pair)) {
        // One queue below the assigned state refuses the whole pair, before anything has been
        // changed, because the queues of a pair move together.
        if (q->m_queueState < QueueStateAssigned) {
            KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                               "queue pair %u: queue %u (type %u) in state %u, not steered", pair->m_queuePair,
                               q->m_queueIndex, q->m_queueType, q->m_queueState);
            return SteerStatus::NotReady;
        }
    }
    // Not a refusal: RestoreQueueAffinities steers stopped queues on purpose, so this merely
    // leaves a trace.
    if (pair->m_queueState != QueueStateRunning && processorIndex != 0) {
        KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                           "queue pair %u: steered in state %u", pair->m_queuePair, pair->m_queueState);
    }
    if (affinity.m_remapTimedOut) {
        if (!passive) {
            // The wait for the moves that did not commit runs at
            // PASSIVE_LEVEL only.
            return SteerStatus::NeedsPassiveLevel;
        }
        // Cleared before the wait so that its value afterwards speaks for this wait alone. If it
        // is set again, the earlier moves are still not committed and the caller gets Busy; the
        // wait's return value is not needed.
        affinity.m_remapTimedOut = FALSE;
        (void)WaitForMovesUnlocked();
        if (affinity.m_remapTimedOut) {
            return SteerStatus::Busy;
        }
    }
    // Read after the wait above, which lets the steering lock go: a vector found earlier could be
    // out of date by now. From here it is the reference that CheckPairStayed compares against.
    const DefinedValue<ULONG> vector = control.FindVectorOfQueuePair(pair);
    for (QueueData* q : PairQueues(pair)) {
        // The later steps handle the pair as a unit with a single old vector, so queues spread
        // over several vectors, or partly on none, are turned away here.
        if (!SameVector(control.FindVectorOfQueuePair(q), vector)) {
            KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                               "queue pair %u: its queues are on different vectors", pair->m_queuePair);
            return SteerStatus::NotReady;
        }
    }
    // Without table-entry remapping no entry moves: only a message that
    // serves a queue entry can take the pair.
    const BOOLEAN remapping = control.m_adaptiveModeration.msixConfigEffective;
    const DefinedValue<ULONG> targetMessage = affinity.FindMessage(
        FindMessageExactCpu, cpu, InterruptMappingType::Queues, remapping ? FindMessageAnyUse : FindMessageInUse);
    if (!targetMessage.Defined()) {
        KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "queue pair %u: no queue message on processor %u:%u%s", pair->m_queuePair, cpu.Group(),
                           cpu.Number(), remapping ? "" : " serving a table entry");
        return SteerStatus::NoMessage;
    }
    const MsixMessageStatus* targetRecord = affinity.GetMessageStatus(targetMessage.Value());
    // A message in the middle of another move has no settled table entry yet, so the caller is
    // told to try again later.
    if (AreCommitsAllowed() && targetRecord != NULL && targetRecord->pending) {
        return SteerStatus::Busy;
    }
    // TRUE only for a caller at DISPATCH_LEVEL that runs on the processor the pair's present
    // vector interrupts. For example, with the vector on 0:4, a caller on 0:4 gets TRUE and one on
    // 0:6 FALSE; a passive caller or a pair without a vector stays FALSE.
    BOOLEAN onVectorCpu = FALSE;
    if (!passive && vector.Defined()) {
        PROCESSOR_NUMBER current = {};
        KeGetCurrentProcessorNumberEx(&current);
        const CpuNumber vectorCpu = GetCpuOfVector(vector);
        onVectorCpu = vectorCpu.Defined() && vectorCpu.Group() == current.Group && vectorCpu.Number() == current.Number
                          ? TRUE
                          : FALSE;
    }
    // The pair is already where it should be: its fields are brought up to date and no vector is
    // masked or triggered. This comes before the strict RSS v2 rule below, so an aligned pair
    // succeeds from whatever processor the caller is on.
    if (ReportTransition(SteerOperation::Initial, TransitionCheck::Alignment, pair, targetMessage) ==
        SteerStatus::Done) {
        const DefinedValue<ULONG> mappedVector = control.GetVectorOfQueuePair(pair, TRUE);
        for (QueueData* q : PairQueues(pair)) {
            q->m_targetProcessorIndex = processorIndex;
            q->m_queueVectorActive = mappedVector;
        }
        return SteerStatus::Done;
    }
    // Under strict RSS v2 a real move is made only from the processor of the pair's own vector. As
    // onVectorCpu is FALSE for passive callers, they are refused here too.
    if (!onVectorCpu && a->RssConfiguration != NULL && a->RssConfiguration->IsRssV2Strict()) {
        return SteerStatus::OnVectorCpuOnly;
    }

    ULONG status;
    if (affinity.IsMessageInUse(targetMessage)) {
        const DefinedValue<ULONG> targetEntry = affinity.GetTableEntryOfMessage(targetMessage);
        // The message is in use but names no entry, or names the pair's own vector although the
        // alignment check has just failed. Either way the records disagree, and there is no other
        // vector to move the pair to.
        if (!targetEntry.Defined() || SameVector(targetEntry, vector)) {
            return SteerStatus::NotReady;
        }
        MoveQueuePairToVector(pair, cpu, processorIndex);
        // On the vector's own processor this report is skipped, and FinishSteering looks up the
        // pair's vector by itself.
        if (!onVectorCpu) {
            status =
                ReportTransition(SteerOperation::MapQueueToVector, TransitionCheck::Alignment, pair, targetMessage);
            if (status != SteerStatus::Done) {
                return status;
            }
        }
        return FinishSteering(pair, processorIndex);
    }
    if (vector.Defined()) {
        InterruptQueueMap* map = control.GetQueueMap(vector.Value());
        // Re-pointing a vector takes along everything it serves. If vector 5 serves this pair
        // alone, the vector itself can move; if it serves a second pair too, that pair would be
        // dragged to the new processor, so a free vector is used instead.
        if (map != NULL && map->IsExclusiveTo(pair)) {
            if (!passive) {
                return DeferTableEntryMove(pair);
            }
            MoveVectorToCpu(vector, cpu);
            // Must come before the report: the move released the steering lock while it waited,
            // and the pair may be elsewhere by now.
            status = CheckPairStayed(pair, vector);
            if (status == SteerStatus::Done) {
                status =
                    ReportTransition(SteerOperation::MapVectorToCpu, TransitionCheck::Alignment, pair, targetMessage);
            }
            if (status != SteerStatus::Done) {
                return status;
            }
            return FinishSteering(pair, processorIndex);
        }
    }
    const DefinedValue<ULONG> freeVector = control.FindFreeQueueVector(pair);
    if (!freeVector.Defined()) {
        KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "queue pair %u: no vector on processor %u:%u and none free", pair->m_queuePair, cpu.Group(),
                           cpu.Number());
        control.TraceQueueVectors(TRUE);
        return SteerStatus::NoVector;
    }
    // Asked after the search for a free vector, so a caller at DISPATCH_LEVEL learns of NoVector
    // at once and is not sent to PASSIVE_LEVEL for nothing.
    if (!passive) {
        return DeferTableEntryMove(pair);
    }
    // The free vector goes first and the pair second, because MoveQueuePairToVector looks for a
    // message in use on the processor. Before this move commits there is none for it to find.
    MoveVectorToCpu(freeVector, cpu);
    // Compared with the pair's old vector, not with freeVector: the pair has not been moved yet
    // and should still be where it was.
    status = CheckPairStayed(pair, vector);
    if (status == SteerStatus::Done) {
        status = ReportTransition(SteerOperation::MapVectorToCpu, TransitionCheck::Entry, pair, targetMessage);
    }
    if (status != SteerStatus::Done) {
        return status;
    }
    MoveQueuePairToVector(pair, cpu, processorIndex);
    status = ReportTransition(SteerOperation::MapQueueToVector, TransitionCheck::Alignment, pair, targetMessage);
    if (status != SteerStatus::Done) {
        return status;
    }
    return FinishSteering(pair, processorIndex);
}

// Changes no record: the pair keeps its vector and its processor index until the steer is repeated
// at PASSIVE_LEVEL.
ULONG Interrupt::DeferTableEntryMove(QueueData* pair)
{
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                       "queue pair %u: a table-entry move waits for its vector's DPC; deferred to PASSIVE_LEVEL",
                       pair->m_queuePair);
    return SteerStatus::NeedsPassiveLevel;
}

BOOLEAN Interrupt::IsTableEntryMovePending(ULONG vector)
{
    // The move's DPC (queued, or due when the masked vector is enabled)
    // commits the entry while the vector is masked and enables it after:
    // no other path enables the vector before.
    const MsixTableEntryStatus* record = m_adapter->InterruptCtrl.m_msixAffinityManagement.GetTableEntryStatus(vector);
    // A vector without a record counts as having no move pending.
    return record != NULL && record->pending ? TRUE : FALSE;
}

ULONG Interrupt::CheckPairStayed(QueueData* pair, DefinedValue<ULONG> vector)
{
    // The wait lets other callers run: a second steer may have moved the
    // pair, or its release detached it. The move itself ends right; this
    // caller's step is simply overtaken.
    const DefinedValue<ULONG> now = m_adapter->InterruptCtrl.FindVectorOfQueuePair(pair);
    // A pair that was on no vector before the wait and is on none now has also stayed, since
    // SameVector treats two undefined values as equal. This is the case when a free vector is
    // prepared for a pair that had none.
    if (SameVector(now, vector)) {
        return SteerStatus::Done;
    }
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                       "queue pair %u: moved from vector %d to vector %d by another caller while a table-entry "
                       "move waited",
                       pair->m_queuePair, Shown(vector), Shown(now));
    return SteerStatus::NotReady;
}

// Last step of a successful move: the processor index is stored in the queues once the pair is
// known to be on a vector, so a failed steer leaves the earlier index in place.
// RestoreQueueAffinities later reads that index back.
ULONG Interrupt::FinishSteering(QueueData* pair, ULONG processorIndex)
{
    const DefinedValue<ULONG> mappedVector = m_adapter->InterruptCtrl.FindVectorOfQueuePair(pair);
    if (!QEL_CHECK(mappedVector.Defined())) {
        return SteerStatus::NotReady;
    }
    for (QueueData* q : PairQueues(pair)) {
        QEL_CHECK(SameVector(q->m_queueVectorActive, mappedVector));
        q->m_targetProcessorIndex = processorIndex;
    }
    return SteerStatus::Done;
}

// Moves the pair onto the queue vector that already interrupts on the processor. It returns
// quietly when it can't, so callers judge the outcome with ReportTransition. The caller holds the
// steering lock, which keeps other movers out during the stretch between the two vLocks, when the
// pair is in neither map.
void Interrupt::MoveQueuePairToVector(QueueData* pair, CpuNumber cpu, ULONG processorIndex)
{
    AdapterContext* a = m_adapter;
    InterruptCtrl& control = a->InterruptCtrl;
    const MsixAffinityMgmt& affinity = control.m_msixAffinityManagement;
    const DefinedValue<ULONG> targetMessage =
        affinity.FindMessage(FindMessageExactCpu, cpu, InterruptMappingType::Queues, FindMessageInUse);
    if (!targetMessage.Defined()) {
        KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "queue pair %u: no queue vector on processor %u:%u", pair->m_queuePair, cpu.Group(),
                           cpu.Number());
        return;
    }
    const DefinedValue<ULONG> targetMsixTableEntry = affinity.GetTableEntryOfMessage(targetMessage);
    if (!QEL_CHECK(targetMsixTableEntry.Defined())) {
        return;
    }
    const ULONG target = targetMsixTableEntry.Value();
    const DefinedValue<ULONG> oldVector = control.FindVectorOfQueuePair(pair);
    if (SameVector(oldVector, targetMsixTableEntry)) {
        KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                           "queue pair %u: on vector %u already", pair->m_queuePair, target);
        return;
    }
    if (oldVector.Defined()) {
        const ULONG old = oldVector.Value();
        const CpuNumber oldCpu = GetCpuOfVector(oldVector);
        KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                           "queue pair %u: vector %u (processor %d) -> vector %u (processor %u:%u)", pair->m_queuePair,
                           old, oldCpu.Defined() ? static_cast<int>(oldCpu.Number()) : -1, target, cpu.Group(),
                           cpu.Number());
        SpinLock* oldLock = control.GetVectorLock(old);
        InterruptQueueMap* oldMap = control.GetQueueMap(old);
        if (oldLock == NULL || oldMap == NULL) {
            return;
        }
        oldLock->Acquire();
        // Masked before the hardware mapping and the map change, so that the old vector doesn't
        // interrupt while it is losing the pair.
        const BOOLEAN wasEnabled = DisableVector(old);
        const BOOLEAN enable = wasEnabled && !IsTableEntryMovePending(old) ? TRUE : FALSE;
        for (QueueData* q : PairQueues(pair)) {
            // Example: a pair moving from vector 2 to vector 5 has its hardware queues mapped to 5
            // here, then leaves map 2, and enters map 5 further down. An interrupt of vector 5 in
            // between may find the queues not yet listed, and the software interrupt raised after
            // attaching makes that vector run once more.
            MapQueueToVector(targetMsixTableEntry, q->m_hwQueueIndex, q->m_queueType);
        }
        DetachQueuesFromVector(pair, oldVector, targetMsixTableEntry);
        oldMap->m_abortQueueWalk = TRUE;
        OnVectorQueuesChanged(old);
        if (enable) {
            EnableVector(old);
        }
        TriggerSoftwareInterrupt(old, FALSE, enable);
        oldLock->Release();
    } else {
        // With no old vector there is nothing to mask or detach; the queues take the new vector's
        // number and are mapped when ProgramVectorMap runs for the target.
        for (QueueData* q : PairQueues(pair)) {
            q->m_queueVectorActive = targetMsixTableEntry;
        }
    }
    SpinLock* targetLock = control.GetVectorLock(target);
    InterruptQueueMap* targetMap = control.GetQueueMap(target);
    if (targetLock == NULL || targetMap == NULL) {
        return;
    }
    targetLock->Acquire();
    // A vector that served nothing was left masked when the interrupts were
    // enabled: serving the pair now, it interrupts as the others do.
    const PULONG otherCauses = control.GetVectorState(0);
    // Has to be worked out before the pair is attached, as attaching changes the number of active
    // queues. Vector 0 being enabled stands for interrupts being on as a whole: if it is not, an
    // idle target stays masked and is not switched on by this move.
    const BOOLEAN wasIdle = targetMap->GetNumQsActive() == 0 && targetMap->GetRdmaUsage()->rdmaUsed == 0 &&
                                    otherCauses != NULL && *otherCauses == kVectorEnabled
                                ? TRUE
                                : FALSE;
    // The order of the operands matters: DisableVector has to run in both cases, and with wasIdle
    // first it would be skipped for an idle vector. Example: an idle, masked target with vector 0
    // enabled gives FALSE or TRUE, so it is enabled below unless a move is pending.
    const BOOLEAN wasEnabled = DisableVector(target) || wasIdle;
    const BOOLEAN enable = wasEnabled && !IsTableEntryMovePending(target) ? TRUE : FALSE;
    AttachQueuePairToVector(pair, targetMsixTableEntry);
    targetMap->TraceQueues(TRACE_LEVEL_VERBOSE);
    targetMap->m_abortQueueWalk = TRUE;
    // Runs after the attach, so the pair is included, and before the enable, so the vector doesn't
    // fire with a half-written mapping.
    ProgramVectorMap(target);
    if (enable) {
        EnableVector(target);
    }
    TriggerSoftwareInterrupt(target, FALSE, enable);
    targetLock->Release();
}

// Phase one of a table-entry move, called under the steering lock. It marks the records, triggers
// the vector and waits for CommitTableEntryMove to do the rest. TRUE means that the vector is
// already on the message or that the wait ended with the moves committed; on an early FALSE no
// record has been marked.
BOOLEAN Interrupt::MoveVectorToCpu(DefinedValue<ULONG> vector, CpuNumber cpu)
{
    AdapterContext* a = m_adapter;
    InterruptCtrl& control = a->InterruptCtrl;
    MsixAffinityMgmt& affinity = control.m_msixAffinityManagement;
    if (!QEL_CHECK(vector.Defined() && !vector.IsAll() && vector.Value() < affinity.GetTableEntryCount() &&
                   affinity.GetTableEntryType(vector) == InterruptMappingType::Queues)) {
        return FALSE;
    }
    if (!m_steerPassive) {
        // The vector's DPC commits the move; it may not run before this
        // returns. Steering answers NeedsPassiveLevel before it comes here.
        KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "vector %u: a table-entry move is not started at DISPATCH_LEVEL", vector.Value());
        return FALSE;
    }
    const DefinedValue<ULONG> newMessage =
        affinity.FindMessage(FindMessageExactCpu, cpu, InterruptMappingType::Queues, FindMessageAnyUse);
    if (!QEL_CHECK(newMessage.Defined())) {
        return FALSE;
    }
    const MsixMessageStatus* newStatus = affinity.GetMessageStatus(newMessage.Value());
    if (AreCommitsAllowed() && newStatus != NULL && !QEL_CHECK(!newStatus->pending)) {
        return FALSE;
    }
    const DefinedValue<ULONG> served = affinity.GetTableEntryOfMessage(newMessage);
    // The message already serves this vector, so there is no move to wait for.
    if (SameVector(served, vector)) {
        return TRUE;
    }
    if (!QEL_CHECK(!affinity.IsMessageInUse(newMessage))) {
        // Only a free message is taken.
        return FALSE;
    }
    const DefinedValue<ULONG> messageIdCurrentForTableEntry = affinity.GetMessageOfTableEntry(vector);
    if (!QEL_CHECK(messageIdCurrentForTableEntry.Defined())) {
        return FALSE;
    }
    affinity.CoverMessage(newMessage.Value());
    MsixMessageStatus* newRecord = affinity.MessageRecord(newMessage);
    MsixMessageStatus* oldRecord = affinity.MessageRecord(messageIdCurrentForTableEntry);
    MsixTableEntryStatus* entryRecord = affinity.TableEntryRecord(vector);
    // The three records are fetched before the first one is marked, so a missing record can't
    // leave a move half announced.
    const BOOLEAN retval = newRecord != NULL && oldRecord != NULL && entryRecord != NULL ? TRUE : FALSE;
    if (!QEL_CHECK(retval)) {
        return FALSE;
    }
    QEL_CHECK(!newRecord->pending);
    QEL_CHECK(!entryRecord->pending);
    // Example: vector 3 goes from message 4 to message 9. Record 9 gets pending entry 3, entry 3
    // gets pending message 9, and record 4 gets an undefined pending entry, which will leave it
    // free after the commit.
    newRecord->pendingTableEntry = vector;
    newRecord->pending = TRUE;
    entryRecord->pendingMessage = newMessage;
    // The mapping type takes effect now, unlike the message, which stays the current one until the
    // commit.
    entryRecord->mappingType = newRecord->mappingType;
    entryRecord->pending = TRUE;
    // The old message's flag last: a DPC of that message (on another
    // processor) commits once it sees the flag, and then finds the other
    // two records complete.
    oldRecord->pendingTableEntry.Undefine();
    oldRecord->pending = TRUE;
    KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                       "vector %u: message %u -> message %u (processor %u:%u) pending", vector.Value(),
                       messageIdCurrentForTableEntry.Value(), newMessage.Value(), cpu.Group(), cpu.Number());

    // Set before the trigger, because the vector's DPC can start on another processor as soon as
    // the interrupt is raised. It is cleared after the wait, whether or not the move was
    // committed.
    affinity.m_moveInProgress = TRUE;
    // A masked vector (a free one never enabled) is enabled by the trigger:
    // its DPC has to run for the move to commit.
    const PULONG state = control.GetVectorState(vector.Value());
    const BOOLEAN masked = state != NULL && *state == kVectorMasked ? TRUE : FALSE;
    TriggerSoftwareInterrupt(vector.Value(), TRUE, masked);
    // The steering lock is released in here, so the pair may have been moved or detached by the
    // time this returns. SteerUnderLock checks that with CheckPairStayed.
    const BOOLEAN committed = WaitForMovesUnlocked();
    affinity.m_moveInProgress = FALSE;
    return committed;
}

// Phase two of the move: turns the pending values set by MoveVectorToCpu into current ones and
// then re-points the table entry. It starts from the old message alone and finds the vector and
// the new message from the records, so it must run while the vector is masked and the old message
// is still its current one.
void Interrupt::CommitTableEntryMove(DefinedValue<ULONG> oldMessage)
{
    AdapterContext* a = m_adapter;
    InterruptCtrl& control = a->InterruptCtrl;
    MsixAffinityMgmt& affinity = control.m_msixAffinityManagement;
    if (!QEL_CHECK(control.m_numInterruptVectors > 1) || !QEL_CHECK(oldMessage.Defined() && !oldMessage.IsAll())) {
        return;
    }
    const DefinedValue<ULONG> vector = affinity.GetTableEntryOfMessage(oldMessage);
    if (!QEL_CHECK(vector.Defined()) || !QEL_CHECK(InterruptCause(a).IsQueueInterrupt(vector))) {
        return;
    }
    // The new message is not passed in; it is the one whose pending mark names this vector.
    // Without one there is no move to commit, and the records stay as they are.
    const DefinedValue<ULONG> newMessage = affinity.FindPendingMessageOfTableEntry(vector.Value());
    if (!QEL_CHECK(newMessage.Defined())) {
        return;
    }
    MsixMessageStatus* oldRecord = affinity.MessageRecord(oldMessage);
    MsixMessageStatus* newRecord = affinity.MessageRecord(newMessage);
    MsixTableEntryStatus* entryRecord = affinity.TableEntryRecord(vector);
    ULONG transitionFailures = 0;
    if (oldRecord == NULL || !oldRecord->pending) {
        transitionFailures++;
    }
    if (newRecord == NULL || !newRecord->pending) {
        transitionFailures++;
    }
    // The entry has to name the same new message that was found through the message records.
    // Otherwise the two sides describe different moves.
    if (entryRecord == NULL || !entryRecord->pending || !SameVector(entryRecord->pendingMessage, newMessage)) {
        transitionFailures++;
    }
    if (!QEL_CHECK(transitionFailures == 0)) {
        // Nothing is committed half-way.
        return;
    }
    const ULONG64 now = static_cast<ULONG64>(KeQueryPerformanceCounter(NULL).QuadPart);
    // In each record the current value is saved as the previous one before the pending value
    // replaces it, and the pending flag is cleared last. With vector 3 going from message 4 to 9,
    // message 4 ends with previous entry 3 and no current entry, message 9 with current entry 3,
    // and entry 3 with current message 9.
    oldRecord->previousTableEntry = oldRecord->currentTableEntry;
    oldRecord->changeStamp = now;
    oldRecord->currentTableEntry = oldRecord->pendingTableEntry;
    oldRecord->pendingTableEntry.Undefine();
    oldRecord->pending = FALSE;

    newRecord->previousTableEntry = newRecord->currentTableEntry;
    newRecord->changeStamp = now;
    newRecord->currentTableEntry = newRecord->pendingTableEntry;
    newRecord->pendingTableEntry.Undefine();
    newRecord->pending = FALSE;

    entryRecord->previousMessage = entryRecord->currentMessage;
    entryRecord->currentMessage = entryRecord->pendingMessage;
    entryRecord->pendingMessage.Undefine();
    entryRecord->pending = FALSE;

    // Counted on the message that was left, not on the one that was taken.
    oldRecord->moveCount++;
    // The hardware entry changes after the records agree on the new message, and while the vector
    // is still masked, so its next interrupt arrives on a message whose record already names it.
    ConfigMsixTableEntry(NdisMSIXTableConfigSetTableEntry, vector, newMessage);
    KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                       "vector %u: moved from message %u to message %u", vector.Value(), oldMessage.Value(),
                       newMessage.Value());
}

// ---------------------------------------------------------------- preferred processors

ULONG Interrupt::SteerQueueToPreferredCpu(AdapterContext* adapter, QueueData* queue, ULONG processorIndex)
{
    if (!QEL_CHECK(adapter != NULL && queue != NULL)) {
        return SteerStatus::NotReady;
    }
    // The queue is used as the head of its pair by SteerQueueVector, so it should be the receive
    // queue that the others are chained to.
    VirtualStationInterfaceData* vsi = queue->m_owningVsi;
    if (!QEL_CHECK(vsi != NULL)) {
        return SteerStatus::NotReady;
    }
    VsiTrafficClassMap* tcMap = vsi->GetTcMap();
    if (!QEL_CHECK(tcMap != NULL && tcMap->IsTcEnabled(queue->m_trafficClass))) {
        return SteerStatus::NotReady;
    }
    CpuNumber cpu = PreferredCpuOfQueue(adapter, vsi, queue);
    // The RSS base processor is the last resort. If that is undefined too, SteerQueueVector
    // answers NoTarget and moves nothing.
    if (!cpu.Defined()) {
        const SystemProcessorInfo* info = adapter->GetSystemProcessorInfo();
        cpu = info != NULL ? info->GetRssBaseProcessor() : CpuNumber();
    }
    return SteerQueueVector(queue, cpu, processorIndex);
}

// Picks a processor by falling back step by step: the queue's own or the VSI's default first, then
// the RSS default of VPort 0. The result may still be undefined, which the caller has to handle.
CpuNumber Interrupt::PreferredCpuOfQueue(AdapterContext* adapter, VirtualStationInterfaceData* vsi, QueueData* queue)
{
    CpuNumber cpu;
    if (vsi->IsVmmqEnabled()) {
        // The queue's place among the VSI's receive queues.
        ULONG index = 0;
        const VirtualStationInterfaceQueues* queues = vsi->GetQueues();
        // Counts the receive queues ahead of this one: the first gets index 0, the third index 2.
        // The limit ends the walk on a long list, and a queue that is not in the list ends with
        // the number of queues passed.
        for (const ReceiveData* rx = queues != NULL ? queues->GetFirstRxQueue() : NULL;
             rx != NULL && rx != queue && index < VirtualStationInterfaceData::kMaxProcessorTableGrowth;
             rx = queues->GetNextRxQueue(rx)) {
            index++;
        }
        cpu = vsi->GetQueueProcessor(index);
        if (!cpu.Defined()) {
            cpu = vsi->GetRssDefaultProcessor();
        }
    } else {
        cpu = vsi->GetDefaultProcessor();
    }
    if (!cpu.Defined() && adapter->VsiMgmt != NULL) {
        const VirtualStationInterfaceData* vPort0 = adapter->VsiMgmt->GetVsiFromVmVPortId(0);
        if (vPort0 != NULL) {
            cpu = vPort0->GetRssDefaultProcessor();
        }
    }
    return cpu;
}

BOOLEAN Interrupt::IsVmQueue(const VirtualStationInterfaceData* vsi) const
{
    // A VM queue needs both the VM queue type and a queue id other than 0. A null VSI is simply no
    // VM queue, so RestoreQueueAffinities can pass m_owningVsi unchecked and read its id
    // afterwards.
    return vsi != NULL && vsi->GetQueueParameters().QueueType == NdisReceiveQueueTypeVMQueue && vsi->GetQueueId() != 0
               ? TRUE
               : FALSE;
}

// Steers the running and stopped receive queues of VM queues back to their preferred processors. A
// queue that can't be steered is traced and the loop goes on with the next; a null adapter stands
// for this object's own.
void Interrupt::RestoreQueueAffinities(AdapterContext* adapter)
{
    AdapterContext* a = adapter != NULL ? adapter : m_adapter;
    if (a->QueuePairMgmt == NULL) {
        return;
    }
    ULONG restored = 0;
    // A reset stops every queue before this step and starts them only after
    // the switch is configured: the queues of a VM queue are steered while
    // stopped, so that they run on their processor from the start.
    for (ULONG i = 0; i < a->QueuePairMgmt->GetNumQueuePairs(); ++i) {
        ReceiveData* rx = a->QueuePairMgmt->GetRxQueue(i);
        if (rx == NULL || (rx->m_queueState != QueueStateRunning && rx->m_queueState != QueueStateStopped) ||
            !IsVmQueue(rx->m_owningVsi)) {
            continue;
        }
        // The stored index is passed back in, so a successful steer keeps it; the processor itself
        // is worked out afresh from the VSI.
        const ULONG status = SteerQueueToPreferredCpu(a, rx, rx->m_targetProcessorIndex);
        // Done also covers queues that were already in place, so the count is of queues on their
        // processor, not of queues moved.
        if (status == SteerStatus::Done) {
            restored++;
        } else {
            KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                               "receive queue %u of VM queue %u not steered: %u", rx->m_queueIndex,
                               rx->m_owningVsi->GetQueueId(), status);
        }
    }
    KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                       "%u VM queues steered to their processors", restored);
}
