// The table of the vectors a PF lends to its VFs: its entries and their
// vector numbers, first-fit runs (a gap too short is passed over, a run that
// just fits the end succeeds, one more fails), release by owner, the range
// of an owner, an index out of range, an empty table; and two VFs taking
// runs at once under seeded preemption never sharing a vector.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "InterruptToVfMap.h"
#include "SimFixture.h"

namespace {

class InterruptToVfMapTest : public SimFixture {
protected:
    explicit InterruptToVfMapTest(sim::SimulationOptions options = {}) : SimFixture(options) {}
    void TearDown() override
    {
        OnThread([&] { map.FreeTable(); });
        SimFixture::TearDown();
    }
    ULONG Take(ULONG vsi, ULONG count, ULONG* remaining = nullptr)
    {
        ULONG start = 0;
        ULONG left = 0;
        OnThread([&] { start = map.AllocateVectors(vsi, vsi + 100, count, &left); });
        if (remaining != nullptr) *remaining = left;
        return start;
    }
    InterruptToVfMap map;
};

TEST_F(InterruptToVfMapTest, RunsAreTakenFirstFitAndGivenBackByOwner)
{
    OnThread([&] { ASSERT_EQ(map.Allocate(128 - 64, 64), STATUS_SUCCESS); });
    EXPECT_EQ(map.GetCount(), 64u);
    ULONG first = 0;
    ULONG last = 0;
    // Entries 0-4 taken, 5 free, 6-9 taken, the rest free.
    EXPECT_EQ(Take(1, 5), 0u);
    EXPECT_EQ(Take(2, 1), 5u);
    EXPECT_EQ(Take(3, 4), 6u);
    OnThread([&] { map.ReleaseVfVectors(2); });
    ULONG remaining = 0;
    EXPECT_EQ(Take(4, 5, &remaining), 10u) << "the one-entry gap at 5 is too short";
    EXPECT_EQ(remaining, 54u);
    OnThread([&] { map.GetVectorRange(4, &first, &last); });
    EXPECT_EQ(first, 74u);
    EXPECT_EQ(last, 78u);
    // Entries 15-63 are free: 49 fit exactly, 50 do not (the gap at 5 stays).
    EXPECT_EQ(Take(5, 50), InterruptToVfMap::kNoRun);
    EXPECT_EQ(Take(5, 49, &remaining), 15u);
    EXPECT_EQ(remaining, 49u);
    EXPECT_EQ(Take(6, 2), InterruptToVfMap::kNoRun);
    EXPECT_EQ(Take(6, 1), 5u);
    OnThread([&] {
        EXPECT_TRUE(map.IsInUse(63));
        map.ReleaseVfVectors(5);
        EXPECT_FALSE(map.IsInUse(63));
    });
    // An owner without vectors leaves the outputs alone.
    first = last = 7;
    OnThread([&] { map.GetVectorRange(42, &first, &last); });
    EXPECT_EQ(first, 7u);
    EXPECT_EQ(last, 7u);
    ExpectFailedChecks();
    OnThread([&] { EXPECT_FALSE(map.IsInUse(64)); });
}

TEST_F(InterruptToVfMapTest, AFunctionWithoutVectorsToLendHasAnEmptyTable)
{
    OnThread([&] { ASSERT_EQ(map.Allocate(0, 64), STATUS_SUCCESS); });
    EXPECT_EQ(map.GetCount(), 0u);
    EXPECT_EQ(Take(1, 1), InterruptToVfMap::kNoRun);
}

class InterruptToVfMapRaceTest : public InterruptToVfMapTest {
protected:
    static sim::SimulationOptions Preempting()
    {
        sim::SimulationOptions options;
        options.preemptionOneIn = 2;
        return options;
    }
    InterruptToVfMapRaceTest() : InterruptToVfMapTest(Preempting()) {}
};

TEST_F(InterruptToVfMapRaceTest, TwoVfsTakingRunsAtOnceNeverShareAVector)
{
    OnThread([&] { ASSERT_EQ(map.Allocate(64, 64), STATUS_SUCCESS); });
    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE(round);
        ULONG starts[2] = {};
        sim::Context* a = Start([&] { starts[0] = map.AllocateVectors(10, 0, 5, nullptr); });
        sim::Context* b = Start([&] { starts[1] = map.AllocateVectors(11, 1, 5, nullptr); });
        ASSERT_TRUE(Finishes(a));
        ASSERT_TRUE(Finishes(b));
        ASSERT_NE(starts[0], InterruptToVfMap::kNoRun);
        ASSERT_NE(starts[1], InterruptToVfMap::kNoRun);
        std::set<ULONG> vectors;
        for (ULONG s : starts)
            for (ULONG v = s; v < s + 5; ++v) vectors.insert(v);
        EXPECT_EQ(vectors.size(), 10u) << starts[0] << " and " << starts[1];
        OnThread([&] {
            map.ReleaseVfVectors(10);
            map.ReleaseVfVectors(11);
        });
    }
}

}  // namespace
