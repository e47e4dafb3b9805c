// The interrupt-control block: per-vector arrays sized by the plan, the
// lock of a vector with one or several vectors in use, the queue-map
// lookups.
#include <gtest/gtest.h>

#include <set>

#include "QueueData.h"
#include "tests/unit/Framework/Interrupt/InterruptBench.h"

// Exercises the adapter's interrupt-control block on a plan of five messages: one for other causes
// and four for queues. Apart from the failed-allocation test, which ends at Create, the tests
// plan, create the adapter and then set m_numInterruptVectors by hand, because that number decides
// whether vectors share a lock while the plan sizes the arrays.
class InterruptCtrlTest : public InterruptBench {};

TEST_F(InterruptCtrlTest, OneVectorGivesLockZeroForEveryIndexWhileTheArraysKeepThePlan)
{
    Plan(4);
    CreateAdapter();
    EXPECT_EQ(control().GetPlannedMessageCount(), 5u);
    control().m_numInterruptVectors = 1;
    SpinLock* lock0 = control().GetVectorLock(0);
    ASSERT_NE(lock0, nullptr);
    // Index 4 is the last planned message; 5 and 63 lie beyond the lock array and still get lock
    // 0, because with one vector the index does not matter.
    for (ULONG index : {1u, 4u, 5u, 63u}) EXPECT_EQ(control().GetVectorLock(index), lock0) << index;
    // One enable state per planned message, none at the planned count.
    EXPECT_NE(control().GetVectorState(4), nullptr);
    EXPECT_EQ(control().GetVectorState(5), nullptr);
}

TEST_F(InterruptCtrlTest, SeveralVectorsHaveALockEachAndNoneAtThePlannedCount)
{
    Plan(4);
    CreateAdapter();
    control().m_numInterruptVectors = 5;
    std::set<SpinLock*> locks;
    for (ULONG index = 0; index < 5; ++index) locks.insert(control().GetVectorLock(index));
    EXPECT_EQ(locks.size(), 5u);
    // A null would count as one of the five distinct values, so it is ruled out separately.
    EXPECT_EQ(locks.count(nullptr), 0u);
    ExpectFailedChecks();
    EXPECT_EQ(control().GetVectorLock(5), nullptr);
    EXPECT_EQ(FailedChecks("vectorIndex < m_vectorLocks->count").size(), 1u);
}

TEST_F(InterruptCtrlTest, AllocatingAgainKeepsTheFirstArrays)
{
    Plan(4);
    CreateAdapter();
    control().m_numInterruptVectors = 5;
    // Kept to compare after the second allocation, which must report success yet leave pointers
    // already handed out valid.
    SpinLock* lock = control().GetVectorLock(3);
    PULONG state = control().GetVectorState(3);
    EXPECT_TRUE(control().AllocateVectorLocks());
    EXPECT_TRUE(control().AllocateVectorStates());
    EXPECT_EQ(control().GetVectorLock(3), lock);
    EXPECT_EQ(control().GetVectorState(3), state);
}

TEST_F(InterruptCtrlTest, AnArrayThatCannotBeAllocatedFailsTheAdapter)
{
    for (const char* site : {"pool:KvVl", "pool:KvVs"}) {
        SCOPED_TRACE(site);
        Plan(4);
        faults().FailNth(site, 1);
        ExpectFailedChecks();
        // Starts as success, so the failure seen below must have been written by Create.
        NTSTATUS status = STATUS_SUCCESS;
        EXPECT_EQ(Create(*port, &status, 0, device.get()), nullptr);
        EXPECT_FALSE(NT_SUCCESS(status));
        // Without this the first site's fault could carry over into the second pass, which is to
        // fail at its own site.
        faults().ClearAll();
        device->FreeQueueMaps();
        OnThread([this] { device.reset(); });
    }
}

TEST_F(InterruptCtrlTest, QueueMapsAndTheQueuesOnThem)
{
    Plan(4);
    CreateAdapter();
    control().m_numInterruptVectors = 5;
    EXPECT_EQ(control().GetQueueMap(3)->GetVectorIndex(), 3u);
    // Beyond the maps: map 0.
    EXPECT_EQ(control().GetQueueMap(9)->GetVectorIndex(), 0u);
    EXPECT_EQ(control().GetFirstTableEntry(2), 1u);

    QueueData rx(QueueTypeReceive, 7), tx(QueueTypeTransmit, 7), other(QueueTypeReceive, 8);
    rx.m_queueVectorActive = DefinedValue<ULONG>(1);
    control().GetQueueMap(1)->AddQueue(&rx);
    control().GetQueueMap(1)->AddQueue(&rx);  // already there: not twice
    control().GetQueueMap(3)->AddQueue(&tx);
    control().GetQueueMap(3)->AddQueue(&other);
    EXPECT_EQ(control().GetQueueMap(1)->GetNumQsActive(), 1u);
    EXPECT_EQ(control().GetQueueMap(3)->GetNumQsActive(), 2u);

    // A found queue gives 1 whatever its vector: transmit queue 7 is on map 3 and the answer is
    // still 1.
    struct Case {
        ULONG type, index, vectors;
    } cases[] = {
        {QueueTypeReceive, 7, 1}, {QueueTypeTransmit, 7, 1}, {QueueTypeNone, 8, 1},  // type 0 finds receive queues
        {QueueTypeTransmit, 8, 0}, {QueueTypeReceive, QueueData::kNoQueueIndex, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(control().FindQueueEntry(c.type, c.index), c.vectors) << c.type << "/" << c.index;
    control().TraceAllQueueMaps();

    // The queues are locals while the maps belong to the device record, so every queue must be off
    // its map before the body ends.
    control().GetQueueMap(3)->RemoveQueue(&tx);
    EXPECT_EQ(control().GetQueueMap(3)->GetFirstQueue(), &other);
    control().GetQueueMap(1)->RemoveQueue(&rx);
    control().GetQueueMap(3)->RemoveQueue(&other);
    EXPECT_EQ(control().FindQueueEntry(QueueTypeReceive, 8), 0u);
}
