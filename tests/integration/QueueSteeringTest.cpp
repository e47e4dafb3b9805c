// Steering queue pairs' interrupts on a running adapter, with the device's
// interrupts delivered by the platform: a pair moved onto the vector of
// another processor, a vector re-pointed at a free message in two phases
// (committed in the vector's own DPC), the refusals, a move that never
// commits, and a DPC that walks its list while its pair is moved away.
//
// The device offers four MSI-X table entries on four processors: entry 0
// takes the other causes, queue entries 1 to 3 the messages on processors 0
// to 2, and the fifth granted message (processor 3) is free. Four RSS queue
// pairs: pairs 0 and 3 on vector 1, pair 1 on vector 2, pair 2 on vector 3.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "AdapterBench.h"
#include "Interrupt/Interrupt.h"
#include "Interrupt/InterruptQueueMap.h"
#include "QueuePairMgmt.h"
#include "Receive.h"
#include "ReceiveData.h"
#include "ReceiveSideScaling.h"
#include "RssParameters.h"
#include "Transmit.h"
#include "TxQ.h"
#include "VirtualStationInterfaceData.h"
#include "VsiTrafficClassMap.h"
#include "device/registers/InterruptRegisters.h"
#include "ndis/InterruptConnections.h"
#include "ndis/MsixTableConfig.h"

namespace {

using Value = DefinedValue<ULONG>;
using device::registers::CauseKind;

constexpr std::uint32_t kCauseEnable = 0x40000000;
constexpr std::uint32_t kRxCause = 0x150000;
constexpr std::uint32_t kTxCause = 0x140000;
constexpr std::uint32_t kDynamicControl = 0x160000;
constexpr std::uint32_t kMaskWrite = 0x1A;
constexpr std::uint32_t kUnmaskWrite = 0x19;  // enable, no interval stored
constexpr ULONG kPairs = 4;
constexpr ULONG kFreeCpu = 3;
constexpr ULONG kFreeMessage = 4;

// One queue's pass in a DPC: which queue, on which vector, in which pass of
// that vector.
struct Pass {
    ULONG type;
    ULONG index;
    ULONG vector;
    ULONG64 dpcPass;
};

// The receive and transmit passes of the DPCs, recorded. The pass of the
// queue named by `stallType` and `stallOn` drops the vLock (as transmit
// completion does around the completion to NDIS) and keeps its processor
// until `released` (or a bound), so that a mover can change the list
// meanwhile.
class Recorder {
public:
    explicit Recorder(AdapterContext* adapter) : m_adapter(adapter) {}
    void Record(QueueData* q, ULONG vector)
    {
        InterruptQueueMap* map = m_adapter->InterruptCtrl.GetQueueMap(vector);
        passes.push_back({q->m_queueType, q->m_queueIndex, vector, map != NULL ? map->GetDpcPasses() : 0});
    }
    // The pass of the queue named by `stallOn` drops the vLock and waits.
    void MaybeStall(QueueData* q, ULONG vector)
    {
        if (q->m_queueType != stallType || static_cast<LONG>(q->m_queueIndex) != stallOn) return;
        stallOn = -1;
        SpinLock* vLock = m_adapter->InterruptCtrl.GetVectorLock(vector);
        vLock->Release();
        stalled = true;
        for (int i = 0; i < 2000 && !released; ++i) KeStallExecutionProcessor(10);
        vLock->Acquire();
    }
    AdapterContext* m_adapter;
    std::vector<Pass> passes;
    ULONG stallType = QType::Receive;
    LONG stallOn = -1;
    volatile bool stalled = false;
    volatile bool released = false;
};

class RecordingReceive : public Receive {
public:
    RecordingReceive(AdapterContext* adapter, Recorder* recorder) : Receive(adapter), m_recorder(recorder) {}
    BOOLEAN ProcessRxQueue(QueueData* queue, PNDIS_RECEIVE_THROTTLE_PARAMETERS throttle, ULONG vector) override
    {
        m_recorder->Record(queue, vector);
        m_recorder->MaybeStall(queue, vector);
        return TRUE;
    }
    Recorder* m_recorder;
};

class RecordingTransmit : public Transmit {
public:
    RecordingTransmit(AdapterContext* adapter, Recorder* recorder) : Transmit(adapter), m_recorder(recorder) {}
    BOOLEAN ProcessCompletions(QueueData* queue, PVOID context, ULONG vector, BOOLEAN fromPoll) override
    {
        m_recorder->Record(queue, vector);
        m_recorder->MaybeStall(queue, vector);
        return TRUE;
    }
    Recorder* m_recorder;
};

class QueueSteeringTest : public AdapterBench {
public:
    explicit QueueSteeringTest(std::uint64_t seed = 1, std::uint32_t preemption = 0)
        : AdapterBench(Options(seed, preemption))
    {
        keywords["*RSS"] = 1;
        keywords["*NumRssQueues"] = kPairs;
        keywords["*MaxRssProcessors"] = kPairs;
    }
    static host::HostOptions Options(std::uint64_t seed, std::uint32_t preemption)
    {
        host::HostOptions options;
        options.simulation.seed = seed;
        options.simulation.preemptionOneIn = preemption;
        return options;
    }

    // Four table entries offered, five messages granted; restarted.
    void Start()
    {
        Prepare(Ndis(6, 85), true, 4);
        ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS);
        object = Object();
        ASSERT_EQ(Control().m_numInterruptVectors, 4u);
        ASSERT_EQ(Affinity().GetMessageCount(), 5u);
        ASSERT_EQ(VectorOf(0), 1);
        ASSERT_EQ(VectorOf(1), 2);
        ASSERT_EQ(VectorOf(2), 3);
        ASSERT_EQ(VectorOf(3), 1);
        ASSERT_FALSE(Affinity().IsMessageInUse(Value(kFreeMessage)));
        // Traffic on every pair: each queue vector's DPC has run.
        for (ULONG pair = 0; pair < kPairs; ++pair) Interrupts().RaiseQueueCause(CauseKind::Receive, pair);
        host.Sim().RunFor(sim::kNsPerMs);
    }
    void Stop()
    {
        if (recorder != nullptr) {
            object->Receive = savedReceive;
            object->Transmit = savedTransmit;
            recorder.reset();
        }
        if (adapter->Initialized()) {
            EXPECT_EQ(adapter->Pause(), NDIS_STATUS_SUCCESS);
        }
        TakeDown();
    }
    // Recording doubles in place of the receive and transmit components.
    void Record()
    {
        recorder = std::make_unique<Recorder>(object);
        receive = std::make_unique<RecordingReceive>(object, recorder.get());
        transmit = std::make_unique<RecordingTransmit>(object, recorder.get());
        savedReceive = object->Receive;
        savedTransmit = object->Transmit;
        object->Receive = receive.get();
        object->Transmit = transmit.get();
    }

    InterruptCtrl& Control() { return object->InterruptCtrl; }
    MsixAffinityMgmt& Affinity() { return object->InterruptCtrl.m_msixAffinityManagement; }
    ReceiveData* Rx(ULONG pair) { return object->QueuePairMgmt->GetRxQueue(pair); }
    TxQ* Tx(ULONG pair) { return object->QueuePairMgmt->GetTxQueue(pair); }
    // The vector whose list holds the pair's receive queue; -1 when none.
    void OnNdisThread(const char* name, const std::function<void()>& fn) { host.CallOnNdisThread(name, fn); }
    int VectorOf(ULONG pair)
    {
        const Value v = Control().FindVectorOfQueuePair(Rx(pair));
        return v.Defined() ? static_cast<int>(v.Value()) : -1;
    }
    int VectorOfQueue(QueueData* q)
    {
        const Value v = Control().FindVectorOfQueuePair(q);
        return v.Defined() ? static_cast<int>(v.Value()) : -1;
    }
    std::int64_t TableEntry(std::uint32_t entry)
    {
        return host.Machine().State<sim::MsixTableConfig>().MessageOf(pnp->MiniportHandle(), entry);
    }
    std::size_t TableCalls() { return host.Machine().State<sim::MsixTableConfig>().calls.size(); }
    device::registers::InterruptRegisters& Interrupts() { return host.Device().Interrupts(0); }
    std::uint32_t Peek(std::uint32_t offset) { return host.Device().Function(0).Registers().Peek(offset); }
    sim::InterruptConnections::Counts CountsOf(std::uint32_t message)
    {
        return host.Machine().State<sim::InterruptConnections>().CountsOf(pnp->MiniportHandle(), message);
    }

    // Steers the pair at PASSIVE_LEVEL (or DISPATCH_LEVEL) on the NDIS thread.
    ULONG Steer(ULONG pair, ULONG cpu, ULONG index, bool atDispatch = false)
    {
        ULONG status = 0xFFFFFFFF;
        host.CallOnNdisThread("steer", [&] {
            KIRQL old = PASSIVE_LEVEL;
            if (atDispatch) KeRaiseIrql(DISPATCH_LEVEL, &old);
            status = object->Interrupt->SteerQueueVector(Rx(pair), CpuNumber(0, static_cast<UCHAR>(cpu)), index);
            if (atDispatch) KeLowerIrql(old);
        });
        return status;
    }
    // Sets the target processor index of the pair's queues.
    void Target(ULONG pair, ULONG index)
    {
        Rx(pair)->m_targetProcessorIndex = index;
        Tx(pair)->m_targetProcessorIndex = index;
    }
    // A receive event of the pair's queue, through its cause control.
    void ReceiveEvent(ULONG pair)
    {
        Interrupts().RaiseQueueCause(CauseKind::Receive, pair);
        host.Sim().RunFor(sim::kNsPerMs);
    }
    std::size_t Traced(const std::string& text)
    {
        std::size_t n = 0;
        for (const sim::TraceRecord& t : host.Records().Traces())
            if (t.text.find(text) != std::string::npos) ++n;
        return n;
    }

    AdapterContextQel* object = nullptr;
    std::unique_ptr<Recorder> recorder;
    std::unique_ptr<RecordingReceive> receive;
    std::unique_ptr<RecordingTransmit> transmit;
    Receive* savedReceive = nullptr;
    Transmit* savedTransmit = nullptr;
};

// Every SteerStatus from the state each arises in. `vectorAfter` is the
// vector the pair is on afterwards; `entryMoved` whether a table entry was
// re-pointed; `waitedMs` the virtual time the call took at least.
TEST_F(QueueSteeringTest, EveryOutcomeOfSteeringAPair)
{
    struct Case {
        const char* what;
        std::function<void(QueueSteeringTest&)> arrange;
        ULONG pair;
        ULONG cpu;
        bool atDispatch;
        ULONG status;
        int vectorAfter;
        bool entryMoved;
        std::uint64_t waitedMs;
        bool failedChecks;
        bool strict = false;  // "RssV2Strict" 1
        // Run while the steer's table-entry move waits for its DPC (the
        // vector masked in the device meanwhile).
        std::function<void(QueueSteeringTest&)> whileMoveWaits = nullptr;
    } cases[] = {
        {"already on the target", nullptr, 0, 0, false, 0, 1, false, 0, false},
        {"another queue vector on the target", nullptr, 0, 1, false, 0, 2, false, 0, false},
        {"a free message and a vector of this pair alone", nullptr, 1, kFreeCpu, false, 0, 2, true, 0, false},
        {"a free message, a shared vector, another vector free",
         [](QueueSteeringTest& t) { t.Target(3, 1); }, 0, kFreeCpu, false, 0, 2, true, 0, false},
        {"a free message, a shared vector, a masked empty vector free",
         [](QueueSteeringTest& t) {
             t.OnNdisThread("empty vector 3", [&] {
                 t.object->Interrupt->DisableVectors(Value(3));
                 t.object->Interrupt->DetachQueuePair(&t.Control(), t.Rx(2));
             });
             t.Target(1, 1);
             t.Target(3, 1);
         },
         0, kFreeCpu, false, 0, 3, true, 0, false},
        {"no free vector and none on the target",
         [](QueueSteeringTest& t) {
             t.Target(1, 1);
             t.Target(2, 1);
             t.Target(3, 1);
         },
         0, kFreeCpu, false, 5, 1, false, 0, false},
        {"RSSv2 strict, called from another processor", nullptr, 1, kFreeCpu, false, 4, 2, false, 0, false, true},
        {"a move pending on the target message",
         [](QueueSteeringTest& t) {
             t.Affinity().MessageRecord(Value(kFreeMessage))->pending = TRUE;
             t.Affinity().RestrictCommits(FALSE);
         },
         1, kFreeCpu, false, 7, 2, false, 0, false},
        {"a queue of the pair below Assigned",
         [](QueueSteeringTest& t) { t.Tx(1)->m_queueState = QueueStateFree; }, 1, kFreeCpu, false, 1, 2, false, 0,
         false},
        {"the pair split over two vectors",
         [](QueueSteeringTest& t) {
             t.OnNdisThread("split", [&] {
                 SpinLock* one = t.Control().GetVectorLock(2);
                 one->Acquire();
                 t.Control().GetQueueMap(2)->RemoveQueue(t.Tx(1));
                 one->Release();
                 SpinLock* other = t.Control().GetVectorLock(3);
                 other->Acquire();
                 t.Control().GetQueueMap(3)->AddQueue(t.Tx(1));
                 other->Release();
             });
         },
         1, kFreeCpu, false, 1, 2, false, 0, false},
        {"no queue message on the processor", nullptr, 1, 7, false, 3, 2, false, 0, false},
        {"at DISPATCH_LEVEL with a free target message", nullptr, 1, kFreeCpu, true, 8, 2, false, 0, false},
        {"at DISPATCH_LEVEL onto another queue vector", nullptr, 0, 1, true, 0, 2, false, 0, false},
        {"a second steer of the pair while its move waits", nullptr, 1, kFreeCpu, false, 1, 3, true, 0, false, false,
         [](QueueSteeringTest& t) { EXPECT_EQ(t.Steer(1, 2, 0), 0u); }},
        {"the pair released while its move waits", nullptr, 1, kFreeCpu, false, 1, -1, true, 0, false, false,
         [](QueueSteeringTest& t) {
             t.OnNdisThread("release", [&] { t.object->Interrupt->DetachQueuePair(&t.Control(), t.Rx(1)); });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.strict) keywords["RssV2Strict"] = 1;
        Start();
        keywords.erase("RssV2Strict");
        if (c.arrange) c.arrange(*this);
        if (c.failedChecks) ExpectFailedChecks();
        const std::size_t calls = TableCalls();
        const std::uint64_t writes = Interrupts().ControlWrites(1) + Interrupts().ControlWrites(2) +
                                     Interrupts().ControlWrites(3);
        const std::uint32_t rxCause = Peek(kRxCause + 4 * c.pair);
        const sim::VTime before = host.Sim().Now();
        if (c.whileMoveWaits) {
            host.Device().Function(0).Registers().Write32(kDynamicControl + 4 * 2, kMaskWrite);
            ULONG status = 0xFFFFFFFF;
            bool done = false;
            host.Sim().Spawn(host.Machine(), sim::ContextKind::Thread, "first steer", [&] {
                status = object->Interrupt->SteerQueueVector(Rx(c.pair), CpuNumber(0, static_cast<UCHAR>(c.cpu)), 5);
                done = true;
            });
            ASSERT_TRUE(host.Sim().RunUntil([&] { return Affinity().HasPendingTransitions(); }, sim::kNsPerSec));
            c.whileMoveWaits(*this);
            host.Device().Function(0).Registers().Write32(kDynamicControl + 4 * 2, kUnmaskWrite);
            ASSERT_TRUE(host.Sim().RunUntil([&] { return done; }, 2 * sim::kNsPerSec));
            EXPECT_EQ(status, c.status);
        } else {
            EXPECT_EQ(Steer(c.pair, c.cpu, 5, c.atDispatch), c.status);
        }
        const sim::VTime took = host.Sim().Now() - before;
        EXPECT_EQ(VectorOf(c.pair), c.vectorAfter);
        EXPECT_EQ(TableCalls() != calls, c.entryMoved);
        EXPECT_GE(took, c.waitedMs * sim::kNsPerMs);
        EXPECT_LT(took, (c.waitedMs + 100) * sim::kNsPerMs);
        EXPECT_FALSE(Affinity().m_moveInProgress);
        if (c.status == 0) {
            EXPECT_EQ(Rx(c.pair)->m_targetProcessorIndex, 5u);
            EXPECT_EQ(Tx(c.pair)->m_targetProcessorIndex, 5u);
            EXPECT_EQ(Rx(c.pair)->m_queueVectorActive.Value(), static_cast<ULONG>(c.vectorAfter));
            EXPECT_EQ(VectorOfQueue(Tx(c.pair)), c.vectorAfter);
        } else {
            EXPECT_EQ(Rx(c.pair)->m_targetProcessorIndex, 0u);
        }
        if (c.whileMoveWaits) {
            EXPECT_EQ(TableEntry(2), static_cast<std::int64_t>(kFreeMessage)) << "the move itself ended right";
            EXPECT_TRUE(Interrupts().Enabled(2)) << "enabled again by the DPC that committed";
        }
        if (std::strcmp(c.what, "already on the target") == 0) {
            EXPECT_EQ(Interrupts().ControlWrites(1) + Interrupts().ControlWrites(2) + Interrupts().ControlWrites(3),
                      writes)
                << "no register written";
            EXPECT_EQ(Peek(kRxCause + 4 * c.pair), rxCause);
        }
        if (c.status == 5) {
            EXPECT_GE(Traced("queue vector 1: message 1"), 1u) << "every queue vector traced";
            EXPECT_GE(Traced("queue vector 3: message 3"), 1u);
        }
        if (c.status != 0 && c.status != 7) {
            EXPECT_FALSE(Affinity().HasPendingTransitions()) << "nothing left half-done";
        }
        if (c.status == 7) Affinity().MessageRecord(Value(kFreeMessage))->pending = FALSE;
        Stop();
    }
}

// Onto the vector of another processor: the pair's cause controls point at
// it, both vectors get a software interrupt, and the pair's next event is
// served by the new vector's DPC on that processor.
TEST_F(QueueSteeringTest, APairMovedOntoAnotherVectorIsServedThere)
{
    Start();
    const sim::InterruptConnections::Counts old1 = CountsOf(1);
    const sim::InterruptConnections::Counts old2 = CountsOf(2);
    ASSERT_EQ(Steer(0, 1, 1), 0u);
    host.Sim().RunFor(sim::kNsPerMs);
    EXPECT_EQ(VectorOf(0), 2);
    EXPECT_EQ(VectorOf(3), 1) << "the other pair stays";
    EXPECT_EQ(Peek(kRxCause + 4 * 0), kCauseEnable | 2u);
    EXPECT_EQ(Peek(kTxCause + 4 * 0), kCauseEnable | 2u);
    EXPECT_GT(CountsOf(1).dpcRuns, old1.dpcRuns) << "the old vector's software interrupt";
    EXPECT_GT(CountsOf(2).dpcRuns, old2.dpcRuns) << "the new vector's software interrupt";
    EXPECT_EQ(Control().GetQueueMap(1)->GetNumQsActive(), 2u) << "pair 3's two queues";
    EXPECT_EQ(Control().GetQueueMap(2)->GetNumQsActive(), 4u);

    Record();
    const sim::InterruptConnections::Counts was1 = CountsOf(1);
    const sim::InterruptConnections::Counts was2 = CountsOf(2);
    ReceiveEvent(0);
    EXPECT_EQ(CountsOf(1).dpcRuns, was1.dpcRuns);
    EXPECT_GT(CountsOf(2).dpcRuns, was2.dpcRuns);
    ASSERT_FALSE(recorder->passes.empty());
    EXPECT_EQ(recorder->passes.front().vector, 2u);
    Stop();
}

// A vector of this pair alone moves to the free message of the processor:
// phase two in the vector's own DPC re-points the table entry, the pair
// keeps its vector, and its next interrupt comes on the new message.
TEST_F(QueueSteeringTest, AVectorMovedToAFreeMessageCommitsInItsDpc)
{
    Start();
    ASSERT_EQ(TableEntry(2), 2);
    const sim::InterruptConnections::Counts dpcsBefore = CountsOf(2);
    ASSERT_EQ(Steer(1, kFreeCpu, 1), 0u);
    EXPECT_EQ(VectorOf(1), 2) << "the pair keeps its vector";
    EXPECT_EQ(TableEntry(2), static_cast<std::int64_t>(kFreeMessage));
    EXPECT_GT(CountsOf(2).dpcRuns, dpcsBefore.dpcRuns) << "the old message's DPC committed";
    const MsixMessageStatus* oldMessage = Affinity().GetMessageStatus(2);
    const MsixMessageStatus* newMessage = Affinity().GetMessageStatus(kFreeMessage);
    EXPECT_FALSE(oldMessage->currentTableEntry.Defined());
    EXPECT_EQ(oldMessage->previousTableEntry.Value(), 2u);
    EXPECT_EQ(oldMessage->moveCount, 1u);
    EXPECT_EQ(newMessage->currentTableEntry.Value(), 2u);
    EXPECT_EQ(Affinity().GetTableEntryStatus(2)->currentMessage.Value(), kFreeMessage);
    EXPECT_EQ(Affinity().GetTableEntryStatus(2)->previousMessage.Value(), 2u);
    EXPECT_FALSE(Affinity().HasPendingTransitions());
    EXPECT_EQ(object->Interrupt->GetCpuOfVector(Value(2)).Number(), kFreeCpu);

    Record();
    const sim::InterruptConnections::Counts was2 = CountsOf(2);
    const sim::InterruptConnections::Counts was4 = CountsOf(kFreeMessage);
    ReceiveEvent(1);
    EXPECT_EQ(CountsOf(2).isrCalls, was2.isrCalls) << "nothing more on the old message";
    EXPECT_GT(CountsOf(kFreeMessage).dpcRuns, was4.dpcRuns);
    ASSERT_FALSE(recorder->passes.empty());
    EXPECT_EQ(recorder->passes.front().vector, 2u);
    // Steering there again changes nothing.
    const std::size_t calls = TableCalls();
    EXPECT_EQ(Steer(1, kFreeCpu, 1), 0u);
    EXPECT_EQ(TableCalls(), calls);
    Stop();
}

// A move whose DPC never runs (the vector masked in the device while the
// driver believes it enabled): 6 after 1000 ms of virtual time, then 7 after
// another wait while the flag stays set.
TEST_F(QueueSteeringTest, AMoveThatNeverCommitsTimesOutThenStaysBusy)
{
    Start();
    ExpectFailedChecks();
    host.Device().Function(0).Registers().Write32(kDynamicControl + 4 * 2, kMaskWrite);
    sim::VTime before = host.Sim().Now();
    EXPECT_EQ(Steer(1, kFreeCpu, 1), 6u);
    EXPECT_GE(host.Sim().Now() - before, 1000 * sim::kNsPerMs);
    EXPECT_LT(host.Sim().Now() - before, 1100 * sim::kNsPerMs);
    EXPECT_TRUE(Affinity().m_remapTimedOut);
    EXPECT_TRUE(Affinity().HasPendingTransitions());
    EXPECT_EQ(TableEntry(2), 2) << "not re-pointed";
    before = host.Sim().Now();
    EXPECT_EQ(Steer(0, 1, 1), 7u) << "whatever is steered next";
    EXPECT_GE(host.Sim().Now() - before, 1000 * sim::kNsPerMs);
    EXPECT_EQ(VectorOf(0), 1);
    // At DISPATCH_LEVEL the wait is not even started.
    before = host.Sim().Now();
    EXPECT_EQ(Steer(0, 1, 1, true), 8u);
    EXPECT_LT(host.Sim().Now() - before, 10 * sim::kNsPerMs);
    // The vector's DPC, when it runs at last, does not commit the move that
    // timed out: no mover waits for it any more.
    const sim::InterruptConnections::Counts was = CountsOf(2);
    host.Device().Function(0).Registers().Write32(kDynamicControl + 4 * 2, kUnmaskWrite);
    host.Sim().RunFor(10 * sim::kNsPerMs);
    EXPECT_GT(CountsOf(2).dpcRuns, was.dpcRuns);
    EXPECT_EQ(TableEntry(2), 2) << "still not re-pointed";
    EXPECT_TRUE(Affinity().HasPendingTransitions());
    EXPECT_EQ(Affinity().GetTableEntryStatus(2)->currentMessage.Value(), 2u);
    Stop();
}

// A move left pending (its mover gave up waiting) while commits are free: a
// DPC of the old message does not commit it while RSS steers its queues
// (the adapter's RSS-steering flag), and does once RSS is done.
TEST_F(QueueSteeringTest, NoMoveCommitsWhileRssSteersItsQueues)
{
    Start();
    ExpectFailedChecks();
    host.Device().Function(0).Registers().Write32(kDynamicControl + 4 * 2, kMaskWrite);
    ASSERT_EQ(Steer(1, kFreeCpu, 1), 6u);
    ASSERT_TRUE(Affinity().HasPendingTransitions());
    Affinity().RestrictCommits(FALSE);
    object->m_rssSteering = TRUE;
    const sim::InterruptConnections::Counts was = CountsOf(2);
    host.Device().Function(0).Registers().Write32(kDynamicControl + 4 * 2, kUnmaskWrite);
    host.Sim().RunFor(10 * sim::kNsPerMs);
    ReceiveEvent(1);
    EXPECT_GT(CountsOf(2).dpcRuns, was.dpcRuns);
    EXPECT_EQ(TableEntry(2), 2) << "not re-pointed while RSS steers";
    EXPECT_TRUE(Affinity().HasPendingTransitions());

    object->m_rssSteering = FALSE;
    ReceiveEvent(1);
    EXPECT_EQ(TableEntry(2), static_cast<std::int64_t>(kFreeMessage)) << "committed by the next DPC";
    EXPECT_FALSE(Affinity().HasPendingTransitions());
    Stop();
}

// Releasing a pair: the vector is masked around the change and enabled again
// only when it was enabled before.
TEST_F(QueueSteeringTest, DetachingAPairReEnablesOnlyAnEnabledVector)
{
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "vector enabled" : "vector masked");
        Start();
        if (!enabled) {
            host.CallOnNdisThread("mask", [&] { object->Interrupt->DisableVectors(Value(2)); });
        }
        ASSERT_EQ(Interrupts().Enabled(2), enabled);
        Target(1, 4);
        const sim::InterruptConnections::Counts before = CountsOf(2);
        host.CallOnNdisThread("detach", [&] { object->Interrupt->DetachQueuePair(&Control(), Rx(1)); });
        EXPECT_EQ(VectorOf(1), -1);
        EXPECT_EQ(Control().GetQueueMap(2)->GetNumQsActive(), 0u);
        EXPECT_EQ(Rx(1)->m_targetProcessorIndex, 0u);
        EXPECT_EQ(Tx(1)->m_targetProcessorIndex, 0u);
        EXPECT_EQ(Rx(1)->m_queueVectorActive.Value(), 1u) << "the first queue entry";
        host.Sim().RunFor(sim::kNsPerMs);
        EXPECT_EQ(Interrupts().Enabled(2), enabled);
        EXPECT_EQ(*Control().GetVectorState(2), enabled ? 1u : 0u);
        // The software interrupt of the change: an enabled vector's DPC ran
        // again (on the new list); a masked one keeps the cause pending.
        EXPECT_EQ(CountsOf(2).dpcRuns > before.dpcRuns, enabled);
        EXPECT_EQ(Interrupts().Pending(2), !enabled);
        // A pair on no vector: nothing to do.
        host.CallOnNdisThread("again", [&] { object->Interrupt->DetachQueuePair(&Control(), Rx(1)); });
        // Steered again from no vector: attached there, its causes pointed there.
        EXPECT_EQ(Steer(1, 2, 1), 0u);
        EXPECT_EQ(VectorOf(1), 3);
        EXPECT_EQ(Peek(kRxCause + 4 * 1), kCauseEnable | 3u);
        EXPECT_EQ(Peek(kTxCause + 4 * 1), kCauseEnable | 3u);
        Stop();
    }
}

// Grants below the plan of five messages (four table entries offered), as
// the system makes them, and the whole plan granted with remapping off (the
// bench leaves "Ndis61MsixConfig" unread): the adapter runs without
// table-entry remapping, so
// no table entry is re-pointed, each entry is served by the message of its
// own number, and every pair sits on an entry that has a message: a receive
// event of each pair is served by a DPC pass of its vector. With one
// vector (one message, or a line-based interrupt) the single DPC serves map
// 0 until RSS is configured (RSS then spreads the DPCs over the maps'
// processors); the receive hashing that would fill the other pairs is not
// configured either, so only pair 0's event is raised there.
class QueueGrantTest : public QueueSteeringTest {
public:
    QueueGrantTest() : QueueSteeringTest(1, 0) {}
};

TEST_F(QueueGrantTest, AGrantBelowThePlanServesEveryPairOnAnEntryThatHasAMessage)
{
    struct Case {
        const char* what;
        bool lineBased;
        std::uint32_t messages;
        bool crossed;  // messages 1 and 2 granted on processors 2 and 1
        bool keywordOff;  // "Ndis61MsixConfig" 0
        ULONG vectors;  // m_numInterruptVectors
        std::vector<int> vectorOf;  // of pairs 0 to 3; -1: not attached
        ULONG events;  // pairs whose receive event is raised
    } cases[] = {
        {"3 of 5 in place", false, 3, false, false, 3, {1, 2, 1, 2}, kPairs},
        {"3 of 5 on crossed processors", false, 3, true, false, 3, {1, 2, 1, 2}, kPairs},
        {"4 of 5", false, 4, false, false, 4, {1, 2, 3, 1}, kPairs},
        {"5 of 5, remapping off", false, 0, false, true, 4, {1, 2, 3, 1}, kPairs},
        {"1", false, 1, false, false, 1, {0, 1, 2, 3}, 1},
        {"line", true, 0, false, false, 1, {0, -1, -1, -1}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        grantChoice = {};
        grantChoice.lineBased = c.lineBased;
        grantChoice.messages = c.messages;
        if (c.crossed) grantChoice.processorOf = {{1, 2}, {2, 1}};
        keywords["Ndis61MsixConfig"] = c.keywordOff ? 0 : 1;
        Prepare(Ndis(6, 85), true, 4);
        ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS);
        object = Object();
        ASSERT_EQ(Control().m_numInterruptVectors, c.vectors);
        EXPECT_FALSE(Control().m_adaptiveModeration.msixConfigEffective);
        EXPECT_EQ(TableCalls(), 0u) << "no table entry re-pointed";
        const RssParameters* rss = object->Rss->GetRssParams(Value());
        for (ULONG e = 0; c.vectors > 1 && e < c.vectors; ++e) {
            EXPECT_EQ(Affinity().GetMessageOfTableEntry(Value(e)).Value(), e) << "entry " << e;
            const CpuNumber cpu = Affinity().MessageIdToCpu(Value(e));
            EXPECT_EQ(object->Interrupt->GetCpuOfVector(Value(e)).Number(), cpu.Number());
            if (e == 1) {
                EXPECT_EQ(rss->CpuToQueueTable[cpu.Number()], RssParameters::kFinalAssignment)
                    << "RSS queue 0 on the processor of its entry's message";
            }
        }
        for (ULONG pair = 0; pair < kPairs; ++pair) EXPECT_EQ(VectorOf(pair), c.vectorOf[pair]) << "pair " << pair;
        if (c.vectors > 1) {
            // No entry moves: the processor of no served entry takes no pair,
            // even where a granted message is free.
            EXPECT_EQ(Steer(0, kFreeCpu, 1), 3u);
            EXPECT_EQ(TableCalls(), 0u);
            EXPECT_EQ(VectorOf(0), c.vectorOf[0]);
        }
        Record();
        for (ULONG pair = 0; pair < c.events; ++pair) {
            SCOPED_TRACE("pair " + std::to_string(pair));
            // As the main VSI leaves its pairs: running.
            Rx(pair)->m_queueState = QueueStateRunning;
            const std::size_t passes = recorder->passes.size();
            const sim::InterruptConnections::Counts was = CountsOf(static_cast<std::uint32_t>(c.vectorOf[pair]));
            ReceiveEvent(pair);
            std::size_t served = 0;
            for (std::size_t i = passes; i < recorder->passes.size(); ++i) {
                const Pass& p = recorder->passes[i];
                if (p.type == QType::Receive && p.index == pair) ++served;
            }
            EXPECT_EQ(served, 1u) << "one pass of the pair's receive queue";
            if (c.vectors > 1) {
                EXPECT_GT(CountsOf(static_cast<std::uint32_t>(c.vectorOf[pair])).dpcRuns, was.dpcRuns)
                    << "on the message of its own vector";
            }
        }
        Stop();
    }
}

// The verifier's two rules on the real adapter: a table entry re-pointed
// outside the DPC of its message (and unmasked), and a path that takes a
// second vector lock.
// With the VSI table in place, so that vPort 0 has its VSI object.
class QueueSteeringWithVsiTableTest : public QueueSteeringTest {
public:
    QueueSteeringWithVsiTableTest()
    {
    }
};

// The processor a queue's VSI prefers, and its fallbacks: the VSI's
// processor for the queue, its default RSS processor (both with RSS on the
// VSI), its processor affinity (without), vPort 0's default RSS processor,
// the RSS base processor; a traffic class the VSI does not have is refused.
TEST_F(QueueSteeringWithVsiTableTest, APreferredProcessorFallsBackInTurn)
{
    struct Case {
        const char* what;
        bool vmmq;
        int queueCpu, rssDefault, affinity, vPort0;  // -1: undefined
        UCHAR trafficClass;
        ULONG status;
        int vectorAfter;  // pair 1 starts on vector 2 (processor 1)
    } cases[] = {
        {"the VSI's processor of the queue", true, 2, 0, -1, 0, 0, 0, 3},
        {"the VSI's default RSS processor", true, -1, 0, 2, 2, 0, 0, 1},
        {"without RSS, the VSI's processor affinity", false, 2, 2, 0, 2, 0, 0, 1},
        {"vPort 0's default RSS processor", true, -1, -1, 0, 2, 0, 0, 3},
        {"the RSS base processor", false, -1, -1, -1, -1, 0, 0, 1},
        {"a traffic class the VSI has not", true, 2, 2, 2, 2, 3, 1, 2},
    };
    const auto cpuOf = [](int n) { return n < 0 ? CpuNumber() : CpuNumber(0, static_cast<UCHAR>(n)); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start();
        VirtualStationInterfaceData* vPort0 = object->VsiMgmt->GetVsiFromVmVPortId(0);
        ASSERT_NE(vPort0, nullptr);
        vPort0->SetRssDefaultProcessor(cpuOf(c.vPort0));
        {
            VsiTrafficClassMap tcMap(object);
            tcMap.SetTcBitmap(1);
            tcMap.SetTcEnableWords();
            // Gone (with its processor table) before the adapter halts.
            VirtualStationInterfaceData vsi(object, nullptr, nullptr, &tcMap);
            vsi.SetVmmqEnabled(c.vmmq ? TRUE : FALSE);
            if (c.queueCpu >= 0) {
                OnNdisThread("queue processor", [&] { vsi.SetQueueProcessor(0, cpuOf(c.queueCpu)); });
            }
            vsi.SetRssDefaultProcessor(cpuOf(c.rssDefault));
            vsi.SetDefaultProcessor(cpuOf(c.affinity));
            VirtualStationInterfaceData* wasVsi = Rx(1)->m_owningVsi;
            const UCHAR wasTc = Rx(1)->m_trafficClass;
            Rx(1)->m_owningVsi = &vsi;
            Rx(1)->m_trafficClass = c.trafficClass;
            if (c.status != 0) ExpectFailedChecks();
            ULONG status = 0xFFFFFFFF;
            OnNdisThread("steer to the preferred processor",
                         [&] { status = object->Interrupt->SteerQueueToPreferredCpu(object, Rx(1), 4); });
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(VectorOf(1), c.vectorAfter);
            Rx(1)->m_owningVsi = wasVsi;
            Rx(1)->m_trafficClass = wasTc;
            OnNdisThread("processor table", [&] { vsi.Clear(); });
        }
        Stop();
    }
}

TEST_F(QueueSteeringTest, TheVerifierCatchesAMoveOutsideItsDpcAndTwoVectorLocks)
{
    Start();
    sim::Verifier& verifier = host.Machine().Verify();
    verifier.Expect(sim::Rule::Other);
    const auto reports = [&](const std::string& text) {
        std::size_t n = 0;
        for (const sim::Violation& v : verifier.Violations())
            if (v.detail.find(text) != std::string::npos) ++n;
        return n;
    };
    OnNdisThread("move at PASSIVE_LEVEL", [&] {
        object->Interrupt->ConfigMsixTableEntry(0, Value(2), Value(kFreeMessage));
        object->Interrupt->ConfigMsixTableEntry(0, Value(2), Value(2));
    });
    EXPECT_EQ(reports("table entry 2 moved from message 2 to message 4 outside the DPC of message 2"), 1u);
    EXPECT_EQ(reports("table entry 2 moved from message 2 to message 4 while its vector is not masked"), 1u);
    OnNdisThread("two vector locks", [&] {
        SpinLock* one = Control().GetVectorLock(1);
        SpinLock* two = Control().GetVectorLock(2);
        one->Acquire();
        two->Acquire();
        two->Release();
        one->Release();
    });
    EXPECT_EQ(reports("takes the vector lock of table entry 2 while it holds the one of table entry 1"), 1u);
    verifier.Clear();
    Stop();
}

// A DPC walking vector 2's list [rx1 tx1 rx0 tx0] drops the vLock in rx1's
// pass while pair 1 is moved to processor 2's vector, where rx1 is now
// followed by tx1: the walk stops after rx1 (it neither follows rx1 into the
// other vector's list nor goes on to pair 0), and the software interrupt of
// the move runs it again for pair 0. Over seeded interleavings with random
// preemption at lock release.
class QueueSteeringWalkTest : public QueueSteeringTest, public testing::WithParamInterface<std::uint64_t> {
protected:
    QueueSteeringWalkTest() : QueueSteeringTest(GetParam(), 3) {}
};

TEST_P(QueueSteeringWalkTest, ADpcWalkingItsListWhilePairMovesStopsAndRunsAgain)
{
    Start();
    ASSERT_EQ(Steer(0, 1, 1), 0u);  // vector 2: pair 1, then pair 0
    ASSERT_EQ(Control().GetQueueMap(2)->GetFirstQueue(), Rx(1));
    host.Sim().RunFor(5 * sim::kNsPerMs);
    Record();
    recorder->stallType = QType::Receive;
    recorder->stallOn = 1;
    Interrupts().RaiseQueueCause(CauseKind::Receive, 1);
    ASSERT_TRUE(host.Sim().RunUntil([&] { return recorder->stalled; }, sim::kNsPerSec));
    const ULONG64 walkPass = Control().GetQueueMap(2)->GetDpcPasses();
    EXPECT_EQ(Steer(1, 2, 1), 0u);
    recorder->released = true;
    host.Sim().RunFor(10 * sim::kNsPerMs);
    EXPECT_EQ(VectorOf(1), 3);
    EXPECT_EQ(VectorOf(0), 2);

    bool movedOnInWalk = false;
    bool pair0Later = false;
    for (const Pass& p : recorder->passes) {
        if (p.vector != 2 || p.dpcPass != walkPass) {
            if (p.vector == 2 && p.index == 0 && p.dpcPass > walkPass) pair0Later = true;
            continue;
        }
        if (!(p.type == QType::Receive && p.index == 1)) movedOnInWalk = true;
    }
    EXPECT_FALSE(movedOnInWalk) << "the walk stopped after the queue it was on";
    EXPECT_TRUE(pair0Later) << "the software interrupt ran the DPC again";
    Stop();
}

INSTANTIATE_TEST_SUITE_P(Seeds, QueueSteeringWalkTest, testing::Values(1u, 2u, 3u, 5u, 8u, 13u));

// A pair released from its vector (as its VSI lets its queues go) while it is
// steered back and forth at DISPATCH_LEVEL between the vectors of processors
// 1 and 2: each reads where the pair is and then changes that vector's list,
// so they run one at a time. Every queue then sits on at most one list, the
// one it names, and no failed check is reported.
TEST_P(QueueSteeringWalkTest, APairReleasedWhileItIsSteeredAtDispatchLevel)
{
    Start();
    constexpr int kSteers = 16;
    bool steered = false;
    bool released = false;
    host.Sim().Spawn(host.Machine(), sim::ContextKind::Thread, "steers", [&] {
        for (int i = 0; i < kSteers; ++i) (void)Steer(1, 1 + (i % 2), 1, true);
        steered = true;
    });
    host.Sim().Spawn(host.Machine(), sim::ContextKind::Thread, "release", [&] {
        for (int i = 0; i < 4; ++i) sim::Yield();
        OnNdisThread("release", [&] { object->Interrupt->DetachQueuePair(&Control(), Rx(1)); });
        released = true;
    });
    ASSERT_TRUE(host.Sim().RunUntil([&] { return steered && released; }, sim::kNsPerSec));
    for (QueueData* q : {static_cast<QueueData*>(Rx(1)), static_cast<QueueData*>(Tx(1))}) {
        int lists = 0;
        for (ULONG v = 0; v < Control().m_numInterruptVectors; ++v) {
            const InterruptQueueMap* map = Control().GetQueueMap(v);
            ULONG count = 0;
            for (const QueueData* on = map != nullptr ? map->GetFirstQueue() : nullptr; on != nullptr && count < 64;
                 on = on->m_nextOnVector, ++count) {
                if (on != q) continue;
                ++lists;
                EXPECT_TRUE(q->m_queueVectorActive.Defined() && q->m_queueVectorActive.Value() == v);
            }
            if (map != nullptr) {
                EXPECT_EQ(count, map->GetNumQsActive()) << "vector " << v;
            }
        }
        EXPECT_LE(lists, 1) << "queue type " << q->m_queueType;
    }
    Stop();
}

}  // namespace

