// The scheduler-queue object: its members (one per id, each in an entry of
// its own pool tag, freed with the queue) and its two copies of the NDIS
// parameters (120 bytes of a revision-1 block, 128 of a later one).
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "SchedulerQueue.h"
#include "SimFixture.h"
#include "memory/PoolState.h"
#include "sim/FaultPlan.h"

namespace {

// Drives a SchedulerQueue through its public calls and compares its answers with the simulated
// pool's count of live entries. Members go in by id, are walked from a null cursor and leave by
// id; what is left is freed when the queue is destroyed. The parameter tests fill the requested or
// the active copy from a raw block, whose byte 1 holds the revision, then read both copies back to
// see which bytes moved.
class SchedulerQueueTest : public SimFixture {
protected:
    std::uint64_t LiveMembers() { return machine.State<sim::PoolState>().Usage(SchedulerQueue::kMemberTag).liveCount; }
    // Walks the members with the last one returned as the cursor; null starts at the first and a
    // null result ends the walk. The cursor must stay a member until the next call, so nothing may
    // be removed during the walk.
    std::vector<ULONG> Ids(SchedulerQueue& sq)
    {
        std::vector<ULONG> ids;
        for (SchedulerQueueMember* m = sq.GetNextVsiEntry(nullptr); m != nullptr; m = sq.GetNextVsiEntry(m))
            ids.push_back(m->id);
        return ids;
    }
};

TEST_F(SchedulerQueueTest, EachIdIsAMemberOnceAndLeavesOnlyByItsOwnId)
{
    OnThread([&] {
        // The queue lives inside the lambda so that its destructor has run by the time the pool is
        // counted at the end of the test.
        SchedulerQueue sq;
        EXPECT_TRUE(sq.IsUnused());
        EXPECT_EQ(sq.AddVsi(nullptr, 4), STATUS_SUCCESS);
        EXPECT_EQ(sq.AddVsi(nullptr, 4), SchedulerQueue::kAlreadyMember) << "the same vPort twice";
        EXPECT_EQ(sq.GetVsiCount(), 1u);
        EXPECT_EQ(sq.AddVsi(nullptr, 9), STATUS_SUCCESS);
        EXPECT_EQ(sq.AddVsi(nullptr, 2), STATUS_SUCCESS);
        EXPECT_EQ(Ids(sq), (std::vector<ULONG>{4, 9, 2})) << "appended in order";
        EXPECT_EQ(LiveMembers(), 3u);
        EXPECT_FALSE(sq.IsUnused());

        EXPECT_EQ(sq.RemoveVsi(7), STATUS_UNSUCCESSFUL) << "not a member";
        EXPECT_EQ(sq.GetVsiCount(), 3u);
        // Takes out the middle entry of 4, 9, 2, so the walk below also shows that both neighbours
        // were joined again.
        EXPECT_EQ(sq.RemoveVsi(9), STATUS_SUCCESS);
        EXPECT_EQ(sq.FindVsi(9), nullptr);
        ASSERT_NE(sq.FindVsi(2), nullptr);
        EXPECT_EQ(sq.FindVsi(2)->id, 2u);
        EXPECT_EQ(Ids(sq), (std::vector<ULONG>{4, 2}));
        EXPECT_EQ(sq.GetVsiCount(), 2u);
        EXPECT_EQ(LiveMembers(), 2u);
        EXPECT_EQ(sq.RemoveVsi(4), STATUS_SUCCESS);
        EXPECT_EQ(sq.RemoveVsi(2), STATUS_SUCCESS);
        EXPECT_TRUE(sq.IsUnused());
        EXPECT_EQ(sq.GetVsiCount(), 0u);

        // Entries still held go with the queue.
        EXPECT_EQ(sq.AddVsi(nullptr, 1), STATUS_SUCCESS);
    });
    // Id 1 was still a member when the queue went out of scope, so zero here shows that the
    // destructor freed its entry.
    EXPECT_EQ(LiveMembers(), 0u);
}

TEST_F(SchedulerQueueTest, AnEntryThatCannotBeHadChangesNothing)
{
    OnThread([&] {
        SchedulerQueue sq;
        ASSERT_EQ(sq.AddVsi(nullptr, 1), STATUS_SUCCESS);
        // Armed after the first add, so id 1 gets its entry and the next allocation under this tag
        // fails.
        machine.State<sim::FaultPlan>().FailNth("pool:A01E", 1);
        EXPECT_EQ(sq.AddVsi(nullptr, 2), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(sq.GetVsiCount(), 1u);
        EXPECT_EQ(sq.FindVsi(2), nullptr);
    });
}

TEST_F(SchedulerQueueTest, AnotherListOfTheQueueKeepsItInUse)
{
    SchedulerQueue sq;
    LIST_ENTRY entry;
    InsertTailList(sq.GetOwnerList(2), &entry);
    EXPECT_FALSE(sq.IsUnused());
    // The entry is on the stack and linked into the queue's list, so it has to be unlinked before
    // the scope ends.
    RemoveEntryList(&entry);
    EXPECT_TRUE(sq.IsUnused());
    // Valid indexes end at kNumOwnerLists - 1; the count itself is the first one refused.
    EXPECT_EQ(sq.GetOwnerList(SchedulerQueue::kNumOwnerLists), nullptr);
}

// Each copy takes the bytes of the block's revision; a block shorter than
// its revision claims is refused whole.
TEST_F(SchedulerQueueTest, ParametersAreCopiedByTheirRevision)
{
    // A block of revision 1 and 128 bytes gives up only 120 of them; one of revision 3 and 200
    // bytes gives 128. Revision 2 with 120 bytes is too short, so not a single byte is taken.
    struct Case {
        UCHAR revision;
        ULONG length;
        NTSTATUS status;
        ULONG copied;  // bytes of the new block in the copy
    } cases[] = {
        {1, 120, STATUS_SUCCESS, 120},           {1, 128, STATUS_SUCCESS, 120},
        {0, 120, STATUS_SUCCESS, 120},           {2, 128, STATUS_SUCCESS, 128},
        {3, 200, STATUS_SUCCESS, 128},           {2, 120, STATUS_INVALID_BUFFER_SIZE, 0},
        {1, 119, STATUS_INVALID_BUFFER_SIZE, 0}, {1, 1, STATUS_INVALID_BUFFER_SIZE, 0},
    };
    for (const Case& c : cases) {
        for (const bool active : {false, true}) {
            SCOPED_TRACE(testing::Message() << "revision " << int(c.revision) << ", " << c.length << " bytes"
                                            << (active ? ", active" : ", requested"));
            SchedulerQueue sq;
            std::array<UCHAR, 128> old;
            // The old block is 0xEE and the new one 0x11, so each byte read back tells which block
            // it came from. Revision 2 makes the old block fill all 128 bytes.
            old.fill(0xEE);
            old[1] = 2;
            ASSERT_EQ(active ? sq.SetActiveParameters(old.data(), 128) : sq.SetRequestedParameters(old.data(), 128),
                      STATUS_SUCCESS);
            // At least two bytes are held so that the revision can be stored even in the case of
            // length 1; the call is still given the case's own length.
            std::vector<UCHAR> block(std::max<ULONG>(c.length, 2), 0x11);
            block[1] = c.revision;
            EXPECT_EQ(active ? sq.SetActiveParameters(block.data(), c.length)
                             : sq.SetRequestedParameters(block.data(), c.length),
                      c.status);
            std::array<UCHAR, 128> out{}, other{};
            if (active) {
                sq.GetActiveParameters(out.data());
                sq.GetRequestedParameters(other.data());
            } else {
                sq.GetRequestedParameters(out.data());
                sq.GetActiveParameters(other.data());
            }
            for (ULONG i = 0; i < 128; ++i) {
                // Bytes past the copied part keep their old value: after a revision-1 block, byte
                // 119 is 0x11 and byte 120 is still 0xEE.
                const UCHAR expected = i < c.copied ? block[i] : old[i];
                ASSERT_EQ(out[i], expected) << "byte " << i;
            }
            EXPECT_EQ(other, (std::array<UCHAR, 128>{})) << "the other copy untouched";
        }
    }
}

TEST_F(SchedulerQueueTest, TheMemberLimitIsReadFromRevision2ActiveParameters)
{
    SchedulerQueue sq;
    std::array<UCHAR, 128> block{};
    block[1] = 2;
    // The limit lies at byte 124, beyond the 120 bytes that a revision-1 block supplies.
    block[124] = 5;
    ASSERT_EQ(sq.SetRequestedParameters(block.data(), 128), STATUS_SUCCESS);
    EXPECT_EQ(sq.GetActiveMemberLimit(), 0u) << "the requested copy is not the active one";
    ASSERT_EQ(sq.SetActiveParameters(block.data(), 128), STATUS_SUCCESS);
    EXPECT_EQ(sq.GetActiveMemberLimit(), 5u);
    // Only 120 bytes are copied this time, so the 5 from the previous call stays in the copy. The
    // limit of zero therefore comes from the revision check, not from a cleared byte.
    block[1] = 1;
    ASSERT_EQ(sq.SetActiveParameters(block.data(), 128), STATUS_SUCCESS);
    EXPECT_EQ(sq.GetActiveMemberLimit(), 0u) << "a revision-1 block names no limit";
}

TEST_F(SchedulerQueueTest, IdentityAndStateWords)
{
    SchedulerQueue sq;
    sq.SetSqId(17);
    sq.SetTcMask(0x04);
    sq.SetProgrammed(TRUE);
    EXPECT_EQ(sq.GetSqId(), 17u);
    EXPECT_EQ(sq.GetTcMask(), 0x04);
    EXPECT_TRUE(sq.GetProgrammed());
    sq.SetProgrammed(FALSE);
    EXPECT_FALSE(sq.GetProgrammed());
    EXPECT_NE(sq.GetListLink(), nullptr);
}

}  // namespace
