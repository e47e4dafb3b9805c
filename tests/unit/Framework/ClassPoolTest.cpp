// The component pool: the slot rule, exact sizing (IsEmpty), the creator's
// failure answers, the count through creation and in-place destruction, and
// a pool whose block cannot be allocated.
#include <gtest/gtest.h>

#include <cstdint>

#include "AdapterTestSupport.h"
#include "ClassPool.h"
#include "sim/FaultPlan.h"

namespace {

// Exercises ClassPool with Blob, a component of a chosen size that reports its own destruction
// through a counter the test owns. The slot arithmetic is checked first; pools are then sized from
// it, filled, emptied and freed on a machine thread. Creation and destruction share that counter
// and the pool's object count, so components are destroyed before the pool is freed.
template <std::size_t N>
struct Blob {
    explicit Blob(int* destroyed) : destroyed(destroyed) {}
    ~Blob() { ++*destroyed; }
    int* destroyed;
    // Pads the object to N bytes, so N must be larger than a pointer and a multiple of its
    // alignment.
    unsigned char fill[N - sizeof(int*)];
};

using Blob64 = Blob<64>;
using Blob1664 = Blob<1664>;
using Blob72 = Blob<72>;

// Only has to be non-null: no code here reads through it, and Blob's constructor takes just the
// counter.
AdapterContext* const kAdapter = reinterpret_cast<AdapterContext*>(0x1000);

TEST(ClassPoolSlotRule, SlotIsTheNextMultipleOf64AboveTheSize) {
    // An exact multiple still moves up a step: 64 gives 128, and 1664, which is 26 * 64, gives 27
    // * 64 = 1728.
    struct Case {
        SIZE_T size;
        ULONG slot;
    } cases[] = {{1, 64}, {63, 64}, {64, 128}, {65, 128}, {127, 128}, {128, 192}, {1664, 1728}, {1665, 1728}};
    for (const Case& c : cases) EXPECT_EQ(ClassPool::SlotSize(c.size), c.slot) << c.size;
    static_assert(ClassPool::SlotSizeOf<Blob64>() == 128);
    static_assert(ClassPool::SlotSizeOf<Blob1664>() == 1728);
    static_assert(ClassPool::SumOfSlots<Blob64, Blob1664, Blob72>() == 128 + 1728 + 128);
}

class ClassPoolTest : public AdapterTest {};

TEST_F(ClassPoolTest, ExactlyPlannedComponentsEmptyThePoolAndAnotherDoesNotFit) {
    OnThread([] {
        int destroyed = 0;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        // The plan is 128 + 1728 = 1856 bytes, which the two creations below use up exactly.
        ClassPool* pool = ClassPool::Allocate(&status, nullptr, ClassPool::SumOfSlots<Blob64, Blob1664>());
        ASSERT_NE(pool, nullptr);
        Blob64* small = nullptr;
        Blob1664* large = nullptr;
        EXPECT_EQ(ClassPool::Create<Blob64>(pool, kAdapter, &small, &destroyed), STATUS_SUCCESS);
        EXPECT_FALSE(pool->IsEmpty());
        EXPECT_EQ(ClassPool::Create<Blob1664>(pool, kAdapter, &large, &destroyed), STATUS_SUCCESS);
        EXPECT_TRUE(pool->IsEmpty());
        EXPECT_EQ(pool->GetObjectCount(), 2);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large) - reinterpret_cast<std::uintptr_t>(small), 128u)
            << "consecutive slots";

        // A marker that is neither null nor a real object, so a refused Create that wrote to the
        // slot would show.
        Blob64* extra = reinterpret_cast<Blob64*>(0x5);
        EXPECT_EQ(ClassPool::Create<Blob64>(pool, kAdapter, &extra, &destroyed), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(extra, reinterpret_cast<Blob64*>(0x5)) << "the slot stays untouched";
        // The pool is full here too, yet the answer differs from the one above: a null adapter is
        // refused before space is considered.
        EXPECT_EQ(ClassPool::Create<Blob64>(pool, nullptr, &extra, &destroyed), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(extra, reinterpret_cast<Blob64*>(0x5));

        ClassPool::Destroy(pool, &large);
        ClassPool::Destroy(pool, &small);
        ClassPool::Destroy(pool, &small);  // an empty slot is skipped
        EXPECT_EQ(destroyed, 2);
        EXPECT_EQ(large, nullptr);
        EXPECT_EQ(pool->GetObjectCount(), 0);
        ClassPool::Free(pool);
    });
    EXPECT_TRUE(FailedChecks().empty());
}

TEST_F(ClassPoolTest, PoolWithoutBlockRefusesEveryComponent) {
    machine.State<sim::FaultPlan>().FailNth("pool:KvCp", 2);  // the block, after the record
    OnThread([] {
        int destroyed = 0;
        // Starts as success, so the failure seen below must have been written by Allocate.
        NTSTATUS status = STATUS_SUCCESS;
        EXPECT_EQ(ClassPool::Allocate(&status, nullptr, 256), nullptr);
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);

        // A pool planned for nothing has no block: every creator refuses.
        ClassPool* empty = ClassPool::Allocate(&status, nullptr, 0);
        ASSERT_NE(empty, nullptr);
        EXPECT_TRUE(empty->IsEmpty());
        Blob64* slot = nullptr;
        // The status differs from that of a pool which had a block and ran full.
        EXPECT_EQ(ClassPool::Create<Blob64>(empty, kAdapter, &slot, &destroyed), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(slot, nullptr);
        ClassPool::Free(empty);
    });
}

}  // namespace
