/*
 * Runs the simulated kernel pool through its allocation and free calls and checks what the machine
 * recorded about them. Three pieces of shared state matter: the pool's per-tag counters, the
 * verifier's violations and the fault plan that refuses chosen allocations. A test that provokes a
 * violation names the rule to verifier.Expect first and then compares counts, which add up over
 * the whole test. Several tests walk a table of cases, so state left by one row can reach the
 * next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/src/memory/PoolState.h"
#include "platform/src/sim/FaultPlan.h"
#include "tests/unit/platform/memory/MachineTest.h"

namespace memtest {
namespace {

constexpr ULONG kTagA = Tag("KvPa");
constexpr ULONG kTagB = Tag("KvPb");

bool AllBytes(const void* p, std::size_t n, std::uint8_t value) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    return std::all_of(b, b + n, [value](std::uint8_t x) { return x == value; });
}

// Zeroes the whole structure first, so the fields not set here have a known value.
POOL_EXTENDED_PARAMETER Parameter(POOL_EXTENDED_PARAMETER_TYPE type) {
    POOL_EXTENDED_PARAMETER parameter{};
    parameter.Type = type;
    parameter.Priority = HighPoolPriority;
    return parameter;
}

class PoolTest : public MachineTest {
protected:
    sim::PoolState& pool = machine.State<sim::PoolState>();
};

TEST_F(PoolTest, AccountsPerTagAndReportsEachLeakingTagOnce) {
    void* a1 = ExAllocatePoolWithTag(NonPagedPoolNx, 100, kTagA);
    void* a2 = ExAllocatePool2(POOL_FLAG_NON_PAGED, 50, kTagA);
    void* b1 = ExAllocatePoolWithTagPriority(NonPagedPoolNx, 10, kTagB, NormalPoolPriority);
    ASSERT_TRUE(a1 && a2 && b1);
    ExFreePoolWithTag(a2, kTagA);

    // Both KvPa blocks were live together, so the peaks are 2 blocks and 100 + 50 = 150 bytes.
    // Freeing a2 lowers the live figures to 1 and 100 but leaves the peaks and the allocation
    // count alone.
    const sim::PoolTagUsage a = pool.Usage(kTagA);
    EXPECT_EQ(a.name, "KvPa");
    EXPECT_EQ(a.liveCount, 1u);
    EXPECT_EQ(a.liveBytes, 100u);
    EXPECT_EQ(a.peakCount, 2u);
    EXPECT_EQ(a.peakBytes, 150u);
    EXPECT_EQ(a.allocations, 2u);
    ASSERT_EQ(pool.Live().size(), 2u);

    verifier.Expect(sim::Rule::PoolLeak);
    // a1 and b1 are still live under different tags, which gives two reports, KvPa before KvPb.
    EXPECT_EQ(pool.CheckLeaks("driver unload"), 2u);
    const auto leaks = Details(sim::Rule::PoolLeak);
    ASSERT_EQ(leaks.size(), 2u);
    EXPECT_NE(leaks[0].find("'KvPa': 1 block(s), 100 bytes"), std::string::npos) << leaks[0];
    // The KvPa block still live is a1, so the report must name its allocating call and not the
    // ExAllocatePool2 that made a2. The zero time holds because no simulated time passes before
    // the allocation.
    EXPECT_NE(leaks[0].find("by ExAllocatePoolWithTag at [    0.000000000] on test"), std::string::npos) << leaks[0];
    EXPECT_NE(leaks[1].find("'KvPb': 1 block(s), 10 bytes"), std::string::npos) << leaks[1];
    // The text given to CheckLeaks ends up as the call of the violation.
    EXPECT_EQ(verifier.Violations().back().call, "driver unload");

    ExFreePool(a1);
    ExFreePoolWithTag(b1, kTagB);
    EXPECT_EQ(pool.CheckLeaks("driver unload"), 0u);
    // The count is cumulative: still 2 means the second check added nothing.
    EXPECT_EQ(verifier.Count(sim::Rule::PoolLeak), 2u);
    EXPECT_TRUE(pool.Live().empty());
}

TEST_F(PoolTest, InjectedFailuresHitOnlyTheChosenAllocationsOfTheTag) {
    struct Case {
        ULONG tag;
        // A plain function pointer, so the lambdas in the table cannot capture; the pool, the plan
        // and the tag are passed in.
        void (*plan)(sim::PoolState&, sim::FaultPlan&, ULONG tag);
        // Fault plans count from 1 while this vector counts from 0: FailNth with 2 makes
        // succeeds[1] false, and FailFrom with 3 makes succeeds[2] and what follows false.
        std::vector<bool> succeeds;  // per allocation of the tag
    } cases[] = {
        {Tag("Kv2n"), [](sim::PoolState&, sim::FaultPlan& f, ULONG t) { f.FailNth(sim::PoolState::FaultSite(t), 2); },
         {true, false, true, true}},
        {Tag("Kv3f"), [](sim::PoolState&, sim::FaultPlan& f, ULONG t) { f.FailFrom(sim::PoolState::FaultSite(t), 3); },
         {true, true, false, false}},
        {Tag("KvAl"), [](sim::PoolState& p, sim::FaultPlan&, ULONG) { p.FailAll(true); }, {false, false, false, false}},
    };
    auto& faults = machine.State<sim::FaultPlan>();
    // Each row has its own tag, so the usage and fault counters checked at the end of a row start
    // from zero.
    for (const Case& c : cases) {
        SCOPED_TRACE(sim::PoolState::TagName(c.tag));
        c.plan(pool, faults, c.tag);
        std::vector<void*> blocks;
        for (std::size_t i = 0; i < c.succeeds.size(); ++i) {
            void* p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 32, c.tag);
            EXPECT_EQ(p != nullptr, c.succeeds[i]) << "allocation " << i + 1;
            if (p) blocks.push_back(p);
            // Another tag is untouched by a per-tag plan.
            void* other = ExAllocatePool2(POOL_FLAG_NON_PAGED, 32, kTagB);
            // FailAll ignores tags, so in the last row this allocation is refused too.
            EXPECT_EQ(other != nullptr, !pool.FailingAll());
            if (other) ExFreePoolWithTag(other, kTagB);
        }
        const auto refused = std::count(c.succeeds.begin(), c.succeeds.end(), false);
        EXPECT_EQ(pool.Usage(c.tag).failures, static_cast<std::uint64_t>(refused));
        // A refused request counts as a failure and not as an allocation: the Kv2n row ends with 1
        // failure and 3 allocations.
        EXPECT_EQ(pool.Usage(c.tag).allocations, c.succeeds.size() - refused);
        // The fault site counts refused attempts as well, even in the FailAll row, where no plan
        // is set for the tag.
        EXPECT_EQ(faults.Uses(sim::PoolState::FaultSite(c.tag)), c.succeeds.size());
        for (void* p : blocks) ExFreePoolWithTag(p, c.tag);
        // The switch belongs to the pool and not to a tag, so it would otherwise stay on after the
        // row that set it.
        pool.FailAll(false);
    }
}

TEST_F(PoolTest, DoubleFreeAndWrongTagAreCaught) {
    verifier.Expect(sim::Rule::DoubleFree);
    verifier.Expect(sim::Rule::WrongTag);

    void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTagA);
    ExFreePoolWithTag(p, kTagB);  // reported, and the block is gone
    EXPECT_EQ(verifier.Count(sim::Rule::WrongTag), 1u);
    EXPECT_EQ(pool.LiveBlocks(), 0u);
    // The report names the tag passed to the free; the block was allocated under KvPa.
    EXPECT_NE(Details(sim::Rule::WrongTag)[0].find("'KvPb'"), std::string::npos);

    // The mismatched free already removed the block, so even the right tag is now a second free. p
    // serves only as an address here.
    ExFreePoolWithTag(p, kTagA);
    EXPECT_EQ(verifier.Count(sim::Rule::DoubleFree), 1u);

    int notPool = 0;
    // An address the pool never handed out falls under the same rule as a double free.
    ExFreePool(&notPool);
    EXPECT_EQ(verifier.Count(sim::Rule::DoubleFree), 2u);

    // Tag 0 skips the tag check.
    ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTagA), 0);
    EXPECT_EQ(verifier.Count(sim::Rule::WrongTag), 1u);
    EXPECT_EQ(pool.Usage(kTagA).liveCount, 0u);
}

TEST_F(PoolTest, PagedPoolAboveApcLevelIsCaught) {
    verifier.Expect(sim::Rule::IrqlTooHigh);
    // The APC_LEVEL row pins the limit: paged pool is still allowed at that level and reported at
    // DISPATCH_LEVEL, where nonpaged pool passes.
    struct Case {
        KIRQL irql;
        bool paged;
        bool reported;
    } cases[] = {
        {APC_LEVEL, true, false},
        {DISPATCH_LEVEL, true, true},
        {DISPATCH_LEVEL, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "IRQL " << int(c.irql) << (c.paged ? " paged" : " nonpaged"));
        // Violations add up across rows, so each row is judged by the difference from this
        // snapshot.
        const std::size_t before = verifier.Count(sim::Rule::IrqlTooHigh);
        AtIrql(c.irql, [&] {
            void* p = ExAllocatePoolWithTag(c.paged ? PagedPool : NonPagedPoolNx, 8, kTagA);
            void* q = ExAllocatePool2(c.paged ? POOL_FLAG_PAGED : POOL_FLAG_NON_PAGED, 8, kTagA);
            ExFreePoolWithTag(p, kTagA);
            ExFreePoolWithTag(q, kTagA);
        });
        // Both allocations and both frees.
        EXPECT_EQ(verifier.Count(sim::Rule::IrqlTooHigh) - before, c.reported ? 4u : 0u);
    }
}

TEST_F(PoolTest, OnlyZeroingCallsReturnZeroedMemory) {
    const POOL_EXTENDED_PARAMETER priority = Parameter(PoolExtendedParameterPriority);
    struct Case {
        const char* name;
        // One signature for all the calls; only the ExAllocatePool3 row uses the parameter, the
        // others ignore it.
        void* (*allocate)(SIZE_T, const POOL_EXTENDED_PARAMETER*);
        bool zeroed;
    } cases[] = {
        {"WithTag", [](SIZE_T n, const POOL_EXTENDED_PARAMETER*) { return ExAllocatePoolWithTag(NonPagedPoolNx, n, kTagA); },
         false},
        {"WithTagPriority|0x400",
         [](SIZE_T n, const POOL_EXTENDED_PARAMETER*) {
             // Combining the enum with the zeroing flag yields an integer, which C++ does not
             // convert back to POOL_TYPE without the cast.
             return ExAllocatePoolWithTagPriority(static_cast<POOL_TYPE>(NonPagedPoolNx | POOL_ZERO_ALLOCATION), n, kTagA,
                                                  HighPoolPriority);
         },
         true},
        {"Pool2", [](SIZE_T n, const POOL_EXTENDED_PARAMETER*) { return ExAllocatePool2(POOL_FLAG_NON_PAGED, n, kTagA); },
         true},
        {"Pool2 uninitialized",
         [](SIZE_T n, const POOL_EXTENDED_PARAMETER*) {
             // ExAllocatePool2 zeroes by default, and this flag turns that off.
             return ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_UNINITIALIZED, n, kTagA);
         },
         false},
        {"Pool3 with priority",
         [](SIZE_T n, const POOL_EXTENDED_PARAMETER* p) { return ExAllocatePool3(POOL_FLAG_NON_PAGED, n, kTagA, p, 1); },
         true},
    };
    for (const Case& c : cases) {
        // One size below a page and one of three pages, because the alignment checked below
        // depends on which side of PAGE_SIZE the request falls.
        for (SIZE_T size : {SIZE_T(24), SIZE_T(3 * PAGE_SIZE)}) {
            SCOPED_TRACE(testing::Message() << c.name << " " << size);
            void* p = c.allocate(size, &priority);
            ASSERT_NE(p, nullptr);
            // Memory that is not zeroed must carry the garbage byte throughout, so code that
            // counts on zeroes shows up in tests.
            EXPECT_TRUE(AllBytes(p, size, c.zeroed ? 0 : sim::PoolState::kGarbage));
            // 24 bytes need 16-byte alignment, while 3 * PAGE_SIZE must start on a page boundary.
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % (size >= PAGE_SIZE ? PAGE_SIZE : 16), 0u);
            ExFreePoolWithTag(p, kTagA);
        }
    }
}

TEST_F(PoolTest, InvalidRequestsAreRefusedAndReported) {
    verifier.Expect(sim::Rule::Other);
    const POOL_EXTENDED_PARAMETER secure = Parameter(PoolExtendedParameterSecurePool);
    // The requests name, in turn, no pool type, two pool types, a flag below the optional range
    // that is not accepted, a secure pool parameter, a parameter count of 1 without an array, and
    // an unusable pool type.
    EXPECT_EQ(ExAllocatePool2(0, 8, kTagA), nullptr);
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_PAGED, 8, kTagA), nullptr);
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED | 0x10, 8, kTagA), nullptr);
    EXPECT_EQ(ExAllocatePool3(POOL_FLAG_NON_PAGED, 8, kTagA, &secure, 1), nullptr);
    EXPECT_EQ(ExAllocatePool3(POOL_FLAG_NON_PAGED, 8, kTagA, nullptr, 1), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(DontUseThisType, 8, kTagA), nullptr);
    EXPECT_EQ(verifier.Count(sim::Rule::Other), 6u);
    // A refused invalid request counts as a failure of its tag, just like an injected one.
    EXPECT_EQ(pool.Usage(kTagA).failures, 6u);
    // Unknown optional flags are ignored.
    void* p = ExAllocatePool2(POOL_FLAG_NON_PAGED | (POOL_FLAG_OPTIONAL_START << 4), 8, kTagA);
    EXPECT_NE(p, nullptr);
    ExFreePoolWithTag(p, kTagA);
}

}  // namespace
}  // namespace memtest
