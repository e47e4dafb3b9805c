// The interrupt plan's lookups: which purpose a message serves, its place in
// its range, and the table entries a queue or an RDMA vector is given,
// including the answers for numbers outside the plan.
#include <gtest/gtest.h>

#include "Interrupt/InterruptRanges.h"
#include "tests/unit/SystemServices/ServicesFixture.h"

namespace {

class InterruptRangesTest : public ServicesFixture {
protected:
    // 9 messages: 0 other causes, 1-4 queues, 5-8 RDMA; table entries 0, 1-4
    // for the queues and 5-8 for RDMA.
    static InterruptRanges Plan()
    {
        InterruptRanges r;
        r.SetMessageRange(InterruptPurposeOtherCauses, 0, 1);
        r.SetTableEntryRange(InterruptPurposeOtherCauses, 0, 1);
        r.SetMessageRange(InterruptPurposeQueues, 1, 4);
        r.SetTableEntryRange(InterruptPurposeQueues, 1, 4);
        r.SetMessageRange(InterruptPurposeRdma, 5, 4);
        r.SetTableEntryRange(InterruptPurposeRdma, 5, 4);
        r.SetTotalMsixMessages(9);
        r.SetTotalTableEntries(9);
        return r;
    }
};

TEST_F(InterruptRangesTest, MessagesFindTheirPurposeAndPlace)
{
    ExpectFailedChecks();
    OnThread([&] {
        const InterruptRanges r = Plan();
        const struct {
            ULONG message, purpose, index;
        } cases[] = {{0, 1, 0}, {1, 2, 0}, {4, 2, 3}, {5, 3, 0}, {8, 3, 3}, {9, 0, 0}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.message);
            EXPECT_EQ(r.GetPurposeOfMessage(DefinedValue<ULONG>(c.message)), c.purpose);
            if (c.purpose != 0) {
                EXPECT_EQ(r.GetIndexInRange(c.purpose, c.message), c.index);
            }
        }
        EXPECT_EQ(r.GetPurposeOfMessage(DefinedValue<ULONG>()), 0u);
        EXPECT_TRUE(FailedChecks().empty());

        EXPECT_EQ(r.GetIndexInRange(InterruptPurposeQueues, 6), 0u);
        EXPECT_EQ(r.GetFirstMessage(InterruptRanges::kMaxPurpose + 1), 0u);
        EXPECT_EQ(FailedChecks().size(), 2u);
    });
}

TEST_F(InterruptRangesTest, TableEntriesStayInsideTheirRangeAndThePlan)
{
    ExpectFailedChecks();
    OnThread([&] {
        InterruptRanges r = Plan();
        EXPECT_EQ(r.GetQueueTableEntry(InterruptPurposeQueues, 10), 3u);  // 1 + 10 mod 4
        EXPECT_EQ(r.GetMsixTableEntry(InterruptPurposeRdma, 3).Value(), 8u);
        EXPECT_FALSE(r.GetMsixTableEntry(InterruptPurposeRdma, 4).Defined());
        EXPECT_TRUE(FailedChecks().empty());

        // A plan that got fewer messages than its ranges name.
        r.SetTotalMsixMessages(7);
        EXPECT_FALSE(r.GetMsixTableEntry(InterruptPurposeRdma, 0).Defined());
        EXPECT_EQ(r.GetQueueTableEntry(InterruptPurposeRdma, 3), 5u);
        EXPECT_EQ(FailedChecks("msixTableEntry.Value() < GetTotalMsixMessages()").size(), 1u);

        // A purpose beyond the nine records changes nothing.
        r.SetMessageRange(InterruptRanges::kMaxPurpose + 1, 0, 5);
        EXPECT_EQ(r.GetPurposeOfMessage(DefinedValue<ULONG>(0)), ULONG(InterruptPurposeOtherCauses));
    });
}

TEST_F(InterruptRangesTest, TheSingleMessagePlanPutsEverythingOnMessageZero)
{
    OnThread([&] {
        InterruptRanges r = Plan();
        r.SetSingleMessagePlan();
        EXPECT_EQ(r.GetTotalMsixMessages(), 1u);
        EXPECT_EQ(r.GetTotalTableEntries(), 1u);
        EXPECT_EQ(r.GetPurposeOfMessage(DefinedValue<ULONG>(0)), ULONG(InterruptPurposeQueues));
        EXPECT_EQ(r.GetMessageCount(InterruptPurposeRdma), 0u);
        EXPECT_EQ(r.GetQueueTableEntry(InterruptPurposeQueues, 7), 0u);
    });
}

}  // namespace
