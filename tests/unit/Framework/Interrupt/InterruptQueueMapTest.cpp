// A vector's queue list and the initial assignment of the queue pairs to
// vectors: adding, removing and finding queues, a list whose count and links
// disagree, which vectors can be moved for a pair, the first mapping over the
// traffic classes and with a single vector.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "DataCenterBridging.h"
#include "Interrupt/Interrupt.h"
#include "QueueData.h"
#include "QueuePairMgmt.h"
#include "ReceiveData.h"
#include "registry/Registry.h"
#include "tests/unit/Framework/Interrupt/InterruptBench.h"

using Value = DefinedValue<ULONG>;

namespace {

// The queue-pair counts the assignment reads, and receive queues of the
// test's own.
class PlannedQueuePairs : public QueuePairMgmt {
public:
    explicit PlannedQueuePairs(AdapterContext* adapter) : QueuePairMgmt(adapter, nullptr, nullptr) {}
    ~PlannedQueuePairs() override
    {
        // The base destructor runs after the two vectors below are destroyed, so it must not find
        // a pointer into them or a count that invites it to walk them.
        m_rxQueues = nullptr;
        m_numQueuePairs = 0;
    }
    // Destroys the queues of an earlier call. The vector lists link through the queues themselves,
    // so those queues must be off the maps before this is called again.
    void Plan(AdapterContext* adapter, USHORT total, USHORT rss, USHORT perClass)
    {
        queues.clear();
        pointers.clear();
        for (ULONG i = 0; i < total; ++i) {
            // The index equals the position in the array, so GetRxQueue(i) and a search for
            // receive index i name the same queue.
            queues.push_back(std::make_unique<ReceiveData>(adapter, QType::Receive, i));
            pointers.push_back(queues.back().get());
        }
        // Taken only after the loop, because each push_back may move the vector's storage.
        m_rxQueues = pointers.data();
        m_numQueuePairs = total;
        m_rssQueues = rss;
        m_queuesPerExtraTc = perClass;
    }
    // Owns the queues; the vector after it holds the same queues as the plain pointer array that
    // m_rxQueues needs.
    std::vector<std::unique_ptr<ReceiveData>> queues;
    std::vector<ReceiveData*> pointers;
};

// Replaces just the answer to whether DCB is enabled, so a test can choose the traffic-class
// assignment by swapping this object into the adapter.
class DcbOn : public DataCenterBridging {
public:
    explicit DcbOn(AdapterContext* adapter) : DataCenterBridging(adapter, nullptr) {}
    BOOLEAN IsDcbEnabled() override { return TRUE; }
};

}  // namespace

class InterruptQueueMapTest : public InterruptBench {
protected:
    // Empties the maps before the base frees them. The fixture's own queues are still alive here,
    // but queues local to a test body are not, so such a test must empty the maps itself. The
    // inner loop looks at the count as well as the head, so it also ends on a list with a head and
    // count 0. A test that never called Plan has no record, and the loop is skipped.
    void TearDown() override
    {
        for (ULONG v = 0; device && v < device->GetQueueMapCount(); ++v) {
            InterruptQueueMap* map = device->GetQueueMap(v);
            while (map->GetFirstQueue() != nullptr && map->GetNumQsActive() > 0) map->RemoveQueue(map->GetFirstQueue());
        }
        InterruptBench::TearDown();
    }
    QueueData& NewQueue(ULONG type, ULONG index)
    {
        // Each queue is allocated on its own, so references returned earlier stay valid when the
        // vector grows; the lists hold these addresses.
        queues.push_back(std::make_unique<QueueData>(type, index));
        return *queues.back();
    }
    std::vector<QueueData*> List(const InterruptQueueMap& map)
    {
        std::vector<QueueData*> list;
        // The limit of 16 ends the walk even if the links form a circle; a test then sees a wrong
        // list and does not hang.
        for (QueueData* q = map.GetFirstQueue(); q != nullptr && list.size() < 16; q = q->m_nextOnVector)
            list.push_back(q);
        return list;
    }
    // The vector index whose list holds receive queue `index`; -1 when none.
    int VectorOfReceiveQueue(ULONG index)
    {
        // Searches upwards, so a queue listed on two vectors would be reported on the lower one.
        for (ULONG v = 0; v < device->GetQueueMapCount(); ++v)
            if (device->GetQueueMap(v)->FindQueue(QType::Receive, index) != nullptr) return static_cast<int>(v);
        return -1;
    }
    void Assign()
    {
        OnThread([&] { control().AssignQueuesToVectors(); });
    }

    std::vector<std::unique_ptr<QueueData>> queues;
};

TEST_F(InterruptQueueMapTest, QueuesAreAppendedOnceAndFoundByTypeAndIndex)
{
    InterruptQueueMap map;
    map.SetVectorIndex(3);
    QueueData& rx = NewQueue(QType::Receive, 5);
    QueueData& tx = NewQueue(QType::Transmit, 5);
    QueueData& last = NewQueue(QType::Receive, QueueData::kNoQueueIndex);
    rx.m_queueVectorActive = Value(3);
    tx.m_nextOnVector = &rx;  // a stale link is cleared on the way in
    map.AddQueue(&rx);
    map.AddQueue(&tx);
    map.AddQueue(&last);
    map.AddQueue(&rx);  // already listed
    EXPECT_EQ(List(map), (std::vector<QueueData*>{&rx, &tx, &last}));
    EXPECT_EQ(map.GetNumQsActive(), 3u);
    // Counts accepted queues only: four calls were made, but the repeated rx left no mark.
    EXPECT_EQ(map.GetQueuesAdded(), 3u);
    EXPECT_EQ(tx.m_nextOnVector, &last);
    EXPECT_EQ(last.m_nextOnVector, nullptr);

    EXPECT_EQ(map.FindQueue(QType::Receive, 5), &rx);
    EXPECT_EQ(map.FindQueue(QType::None, 5), &rx) << "type 0 searches receive queues";
    EXPECT_EQ(map.FindQueue(QType::Transmit, 5), &tx);
    EXPECT_EQ(map.FindQueue(QType::Transmit, 6), nullptr);
    // The queue added as last carries this very index and is on the list, yet the search refuses
    // the value.
    EXPECT_EQ(map.FindQueue(QType::Receive, QueueData::kNoQueueIndex), nullptr) << "2047 finds nothing";

    map.RemoveQueue(&tx);  // from the middle
    EXPECT_EQ(List(map), (std::vector<QueueData*>{&rx, &last}));
    map.RemoveQueue(&rx);  // the head
    EXPECT_EQ(List(map), (std::vector<QueueData*>{&last}));
    EXPECT_EQ(rx.m_nextOnVector, nullptr);
    EXPECT_EQ(map.GetNumQsActive(), 1u);
    EXPECT_EQ(map.GetQueuesRemoved(), 2u);
    map.RemoveQueue(&last);
    EXPECT_EQ(map.GetFirstQueue(), nullptr);
    EXPECT_EQ(map.GetNumQsActive(), 0u);
}

TEST_F(InterruptQueueMapTest, RemovingAQueueThatIsNotListedChangesNothing)
{
    InterruptQueueMap map;
    QueueData& a = NewQueue(QType::Receive, 1);
    QueueData& b = NewQueue(QType::Receive, 2);
    QueueData& stranger = NewQueue(QType::Receive, 3);
    map.AddQueue(&a);
    map.AddQueue(&b);
    ExpectFailedChecks();
    // The search runs to the end of the list without a match. That costs one failed check, and
    // neither the links nor the two counters may move.
    map.RemoveQueue(&stranger);
    EXPECT_EQ(FailedChecks().size(), 1u);
    EXPECT_EQ(List(map), (std::vector<QueueData*>{&a, &b}));
    EXPECT_EQ(map.GetNumQsActive(), 2u);
    EXPECT_EQ(map.GetQueuesRemoved(), 0u);
}

// A queue's link overwritten behind the list's back leaves a count that
// disagrees with the links: nothing more is added, and a trace of the list
// reports the count.
TEST_F(InterruptQueueMapTest, AListWhoseCountDisagreesTakesNoQueue)
{
    struct Case {
        const char* what;
        bool headLeft;  // count 0 with a head; else a count without a head
    } cases[] = {{"a count with no head", false}, {"count 0 with a head", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InterruptQueueMap map;
        QueueData& a = NewQueue(QType::Receive, 1);
        QueueData& b = NewQueue(QType::Receive, 2);
        QueueData& c2 = NewQueue(QType::Receive, 3);
        map.AddQueue(&a);
        if (c.headLeft) {
            a.m_nextOnVector = &b;  // b never added: the count stays 1
            map.RemoveQueue(&b);    // count 0, head a
        } else {
            map.AddQueue(&b);
            a.m_nextOnVector = nullptr;  // b cut off
            map.RemoveQueue(&a);         // count 1, no head
        }
        // Either way the list is now inconsistent: a head with count 0, or no head with count 1.
        // The state is noted here because AddQueue must refuse c2 and leave both values as they
        // are, not repair them.
        const USHORT count = map.GetNumQsActive();
        QueueData* head = map.GetFirstQueue();
        map.AddQueue(&c2);
        EXPECT_EQ(map.GetNumQsActive(), count);
        EXPECT_EQ(map.GetFirstQueue(), head);
        EXPECT_EQ(c2.m_nextOnVector, nullptr);
        ExpectFailedChecks();
        map.TraceQueues(TRACE_LEVEL_INFORMATION);
        // The trace counts by following the links: it meets one queue against a count of 0 in the
        // head case, and none against a count of 1 in the other.
        EXPECT_EQ(FailedChecks("countQSharing == m_numQsActive").size(), 1u);
        a.m_nextOnVector = nullptr;
        while (map.GetFirstQueue() != nullptr && map.GetNumQsActive() > 0) map.RemoveQueue(map.GetFirstQueue());
        // Each case expects exactly one report, so what the first case recorded must not be
        // counted in the second.
        machine.State<sim::Sinks>().Clear();
    }
}

TEST_F(InterruptQueueMapTest, AVectorIsExclusiveToAPairWhenNoOtherQueueHasATarget)
{
    QueueData& rx = NewQueue(QType::Receive, 1);
    QueueData& tx = NewQueue(QType::Transmit, 1);
    // This link makes tx part of rx's pair. Without it tx, which has a target in the steered
    // cases, would count as another queue.
    rx.m_nextInPair = &tx;
    QueueData& other = NewQueue(QType::Receive, 2);
    // A target of 0 stands for no target: another queue with 0 leaves the vector exclusive, one
    // with 2 does not. The pair's own target has no influence, as the second case shows with 3.
    struct Case {
        const char* what;
        bool withPair;
        bool withOther;
        ULONG otherTarget;
        ULONG pairTarget;
        BOOLEAN exclusive;
    } cases[] = {
        {"empty", false, false, 0, 0, TRUE},
        {"only the pair, steered", true, false, 0, 3, TRUE},
        {"another pair without a target", true, true, 0, 3, TRUE},
        {"another pair with a target", true, true, 2, 0, FALSE},
        {"only another pair with a target", false, true, 1, 0, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InterruptQueueMap map;
        rx.m_targetProcessorIndex = tx.m_targetProcessorIndex = c.pairTarget;
        other.m_targetProcessorIndex = c.otherTarget;
        if (c.withPair) {
            map.AddQueue(&rx);
            map.AddQueue(&tx);
        }
        // In the last case rx itself is not listed. The answer is still FALSE, since it depends on
        // the other queues on the vector and not on whether the pair is there.
        if (c.withOther) map.AddQueue(&other);
        EXPECT_EQ(map.IsExclusiveTo(&rx), c.exclusive);
        while (map.GetFirstQueue() != nullptr) map.RemoveQueue(map.GetFirstQueue());
    }
}

TEST_F(InterruptQueueMapTest, ADpcStartCountsThePassAndTracesARequestedDumpOnce)
{
    InterruptQueueMap map;
    map.SetVectorIndex(2);
    QueueData& q = NewQueue(QType::Transmit, 9);
    map.AddQueue(&q);
    // Counts matching records since the start of the test, so the later result includes the
    // earlier one.
    const auto dumps = [&] {
        std::size_t n = 0;
        for (const sim::TraceRecord& t : machine.State<sim::Sinks>().Traces())
            if (t.text.find("vector 2: queue 9 type 1") != std::string::npos) ++n;
        return n;
    };
    OnThread([&] { map.OnDpcStart(); });
    EXPECT_EQ(dumps(), 0u);
    map.RequestDump();
    OnThread([&] {
        map.OnDpcStart();
        map.OnDpcStart();
    });
    // The first pass after the request uses it up, so the second traces nothing and the total is
    // 1, not 2. Passes are counted with or without a dump: one before the request and two after it
    // make 3.
    EXPECT_EQ(dumps(), 1u);
    EXPECT_EQ(map.GetDpcPasses(), 3u);
    map.RemoveQueue(&q);
}

// The default queues j on queue entry j (modulo the range), then with DCB
// the queues of classes 1 to 7 after them, each class's j-th queue on the
// same entry as the default j-th.
TEST_F(InterruptQueueMapTest, TheInitialAssignmentFollowsTheTrafficClasses)
{
    Plan(4);
    CreateAdapter();
    control().m_numInterruptVectors = 5;
    PlannedQueuePairs pairs(adapter);
    SlotSwap<QueuePairMgmt> swapPairs(adapter->QueuePairMgmt, &pairs);
    DcbOn dcb(adapter);
    // Queue entries are vectors 1 to 4, as vector 0 serves other causes. With six default queues,
    // queue 4 lands on 1 + 4 mod 4 = 1 and queue 5 on 2, while 6 and 7 stay unassigned. With DCB,
    // two default queues and two per class, class 1 takes queues 2 and 3 and class 2 takes 4 and
    // 5, each on vectors 1 and 2. In the last case classes 1 and 2 take queues 2 and 3, both on
    // vector 1, and the later classes find no pairs left.
    struct Case {
        const char* what;
        bool dcbOn;
        USHORT total;
        USHORT rss;
        USHORT perClass;
        std::vector<int> vectors;  // of receive queue 0, 1, ...; -1: none
    } cases[] = {
        {"default queues only", false, 8, 2, 1, {1, 2, -1, -1, -1, -1, -1, -1}},
        {"more default queues than queue entries", false, 8, 6, 1, {1, 2, 3, 4, 1, 2, -1, -1}},
        {"DCB over two classes", true, 6, 2, 2, {1, 2, 1, 2, 1, 2}},
        {"DCB with more classes than pairs", true, 4, 2, 1, {1, 2, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pairs.Plan(adapter, c.total, c.rss, c.perClass);
        // A case without DCB swaps the slot with its own value, which leaves the adapter's object
        // in place.
        SlotSwap<DataCenterBridging> swapDcb(adapter->Dcb, c.dcbOn ? &dcb : adapter->Dcb);
        Assign();
        for (ULONG i = 0; i < c.total; ++i) {
            EXPECT_EQ(VectorOfReceiveQueue(i), c.vectors[i]) << "queue " << i;
            if (c.vectors[i] >= 0) {
                // The vector is recorded twice, in the map's list and in the queue, and the two
                // must agree.
                EXPECT_EQ(pairs.GetRxQueue(i)->m_queueVectorActive.Value(), ULONG(c.vectors[i]));
            }
        }
        // Must come before the next Plan, or the end of the test, destroys the queues that the
        // maps still link to.
        for (ULONG v = 0; v < device->GetQueueMapCount(); ++v) {
            InterruptQueueMap* map = device->GetQueueMap(v);
            while (map->GetFirstQueue() != nullptr) map->RemoveQueue(map->GetFirstQueue());
        }
    }
}

// With one vector the queue maps stand for the RSS queues of the line
// interrupt: queue j on map j with "*RSS" on, every queue on map 0 without.
class InterruptQueueMapOneVectorTest : public InterruptQueueMapTest, public testing::WithParamInterface<bool> {};

TEST_P(InterruptQueueMapOneVectorTest, TheMapFollowsRss)
{
    const bool rss = GetParam();
    // Written before CreateAdapter, so the setting is already in place while the adapter is being
    // created.
    machine.State<sim::Registry>().SetDword(port->handle.registryPath, "*RSS", rss ? 1 : 0);
    Plan(4);
    CreateAdapter();
    control().m_numInterruptVectors = 1;
    PlannedQueuePairs pairs(adapter);
    SlotSwap<QueuePairMgmt> swapPairs(adapter->QueuePairMgmt, &pairs);
    // Four pairs, three of them for RSS. With RSS on, queue j goes to map j, without the offset of
    // one used when there are several vectors. Queue 3 is beyond the RSS count and stays off the
    // maps in both runs.
    pairs.Plan(adapter, 4, 3, 1);
    Assign();
    EXPECT_EQ(VectorOfReceiveQueue(0), 0);
    EXPECT_EQ(VectorOfReceiveQueue(1), rss ? 1 : 0);
    EXPECT_EQ(VectorOfReceiveQueue(2), rss ? 2 : 0);
    EXPECT_EQ(VectorOfReceiveQueue(3), -1);
    for (ULONG v = 0; v < device->GetQueueMapCount(); ++v) {
        InterruptQueueMap* map = device->GetQueueMap(v);
        while (map->GetFirstQueue() != nullptr) map->RemoveQueue(map->GetFirstQueue());
    }
}

INSTANTIATE_TEST_SUITE_P(Rss, InterruptQueueMapOneVectorTest, testing::Bool());

// Attach and detach name a defined vector and run under its vLock: an
// undefined vector changes nothing, a missing vLock is a failed check.
TEST_F(InterruptQueueMapTest, AttachAndDetachNeedADefinedVectorAndItsLock)
{
    Plan(4);
    CreateAdapter();
    QueueData& rx = NewQueue(QType::Receive, 0);
    ExpectFailedChecks();
    OnThread([&] { adapter->Interrupt->AttachQueuePairToVector(&rx, DefinedValue<ULONG>()); });
    EXPECT_EQ(FailedChecks("Vector.Defined()").size(), 1u);
    EXPECT_FALSE(rx.m_queueVectorActive.Defined());
    for (ULONG v = 0; v < device->GetQueueMapCount(); ++v) EXPECT_EQ(device->GetQueueMap(v)->GetNumQsActive(), 0) << v;

    OnThread([&] { adapter->Interrupt->AttachQueuePairToVector(&rx, DefinedValue<ULONG>(2)); });
    EXPECT_EQ(FailedChecks("vLock != NULL && vLock->IsLockActive() == TRUE").size(), 1u);
    // The missing lock is reported but does not stop the attach: the queue is on map 2 afterwards,
    // which gives the detach below something to remove.
    EXPECT_EQ(device->GetQueueMap(2)->GetNumQsActive(), 1);
    OnThread([&] {
        // Asking the control block for the lock gives the right one whether the vectors share lock
        // 0 or have one each; this test leaves the vector count alone.
        SpinLock* lock = control().GetVectorLock(2);
        lock->Acquire();
        adapter->Interrupt->DetachQueuesFromVector(&rx, DefinedValue<ULONG>(2), DefinedValue<ULONG>());
        lock->Release();
    });
    EXPECT_EQ(FailedChecks("vLock != NULL && vLock->IsLockActive() == TRUE").size(), 1u) << "held: no new report";
    EXPECT_EQ(device->GetQueueMap(2)->GetNumQsActive(), 0);
    EXPECT_TRUE(rx.m_queueVectorActive.Defined()) << "back to the first queue entry";
}
