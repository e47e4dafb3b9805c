// InitializeEx with the queue-pair manager against the firmware model: the
// queue objects of every pair the function offers, the plan from the RSS
// keywords, no pair lent while the main VSI is not created, a plan that the
// limited path of recovery mode shrinks to one pair, and a queue-pair
// allocation refused: InitializeEx fails with its message and leaves
// nothing behind.
#include <gtest/gtest.h>

#include "AdapterBench.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceQueues.h"
#include "QueuePairMgmt.h"
#include "ReceiveData.h"
#include "TxQ.h"
#include "device/firmware/Firmware.h"
#include "sim/FaultPlan.h"

namespace {

constexpr ULONG kMemoryFailed = 0xE004002C;

class QueuePairPlanTest : public AdapterBench {};

TEST_F(QueuePairPlanTest, InitializeExCreatesEveryPairAndLendsTheMainVsiItsOwn)
{
    // Four RSS queues on the host's four processors.
    keywords = {{"*RSS", 1}, {"*NumRssQueues", 4}, {"*MaxRssProcessors", 4}, {"*VMQ", 0}};
    Prepare();
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    const QueuePairMgmt& pairs = *Object()->QueuePairMgmt;
    // The function's queues in the firmware model: 256 of each kind.
    ASSERT_EQ(pairs.GetNumQueuePairs(), 256);
    EXPECT_EQ(pairs.GetRssQueues(), 4);
    EXPECT_EQ(pairs.GetMainVsiQueuePairs(), 4);
    EXPECT_EQ(pairs.GetQueuesPerExtraTc(), 4);
    EXPECT_FALSE(pairs.IsQosSwitchedOff());
    // The main VSI holds its four pairs; the rest are free.
    EXPECT_EQ(pairs.GetNumUsedQueuePairs(), 4);
    for (ULONG i = 0; i < 256; ++i) {
        ASSERT_NE(pairs.GetRxQueue(i), nullptr) << i;
        ASSERT_NE(pairs.GetTxQueue(i), nullptr) << i;
        EXPECT_EQ(pairs.GetRxQueue(i)->m_hwQueueIndex, i);
        EXPECT_EQ(pairs.GetQueuePairRecord(i)->assignState, i < 4 ? 3u : 1u) << i;
    }
    EXPECT_EQ(Object()->VsiMgmt->GetVsiByIndex(0)->GetQueues()->GetNumQueuePairs(), 4);
    EXPECT_EQ(Count(Step::InitializeQueuePairs), 1u);
    TakeDown();
    EXPECT_EQ(Count(Step::UninitializeQueuePairs), 1u);
}

// Without RSS or DCB keywords: one RSS queue, the main VSI's one pair, one
// queue per further traffic class, and QoS not switched off.
TEST_F(QueuePairPlanTest, TheDefaultPlanGivesTheMainVsiOnePair)
{
    Prepare();
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    const QueuePairMgmt& pairs = *Object()->QueuePairMgmt;
    EXPECT_EQ(pairs.GetNumQueuePairs(), 256);
    EXPECT_EQ(pairs.GetRssQueues(), 1);
    EXPECT_EQ(pairs.GetMainVsiQueuePairs(), 1);
    EXPECT_EQ(pairs.GetQueuesPerExtraTc(), 1);
    EXPECT_FALSE(pairs.IsQosSwitchedOff());
    EXPECT_EQ(Object()->VsiMgmt->GetVsiByIndex(0)->GetQueues()->GetNumQueuePairs(), 1);
    TakeDown();
}

TEST_F(QueuePairPlanTest, RecoveryModeLeavesOnePair)
{
    Prepare();
    device::fw::Firmware::Find(host.Device())->Options().modeBits = 2;
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Object()->QueuePairMgmt->GetNumQueuePairs(), 1);
    EXPECT_EQ(Object()->QueuePairMgmt->GetRssQueues(), 1);
    TakeDown();
}

TEST_F(QueuePairPlanTest, ARefusedQueuePairAllocationFailsInitializeExCleanly)
{
    for (const char* site : {"pool:A00E", "pool:A00A"}) {
        SCOPED_TRACE(site);
        Prepare();
        host.Machine().State<sim::FaultPlan>().FailNth(site, 1);
        const std::size_t before = EventIds().size();
        EXPECT_EQ(adapter->Initialize(), STATUS_INSUFFICIENT_RESOURCES);
        host.Machine().State<sim::FaultPlan>().ClearAll();
        EXPECT_FALSE(adapter->Initialized());
        const std::vector<ULONG> ids = EventIds();
        EXPECT_NE(std::find(ids.begin() + before, ids.end(), kMemoryFailed), ids.end());
        TakeDown();
    }
}

}  // namespace
