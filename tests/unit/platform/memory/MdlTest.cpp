#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "ndis.h"
#include "platform/src/memory/MdlChain.h"
#include "platform/src/memory/PoolState.h"
#include "platform/src/sim/FaultPlan.h"
#include "tests/unit/platform/memory/MachineTest.h"

namespace memtest {
namespace {

class MdlTest : public MachineTest {
protected:
    std::vector<std::uint8_t> frame = std::vector<std::uint8_t>(64);
    sim::FaultPlan& faults = machine.State<sim::FaultPlan>();

    void SetUp() override { std::iota(frame.begin(), frame.end(), std::uint8_t(0)); }
};

TEST_F(MdlTest, SplitChainsDescribeTheFrameFromAnyDataOffset) {
    struct Case {
        std::vector<std::size_t> cuts;
        std::vector<ULONG> lengths;
        std::size_t dataOffset;
        std::size_t currentMdl;
        ULONG currentOffset;
    } cases[] = {
        {{}, {64}, 0, 0, 0},
        {{10}, {10, 54}, 12, 1, 2},
        {{10, 10, 30}, {10, 0, 20, 34}, 10, 2, 0},  // an empty MDL is skipped
        {{10, 10, 30}, {10, 0, 20, 34}, 9, 0, 9},
        {{63}, {63, 1}, 63, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cuts.size() << " cuts, data offset " << c.dataOffset);
        const auto chain = sim::MdlChain::Split(frame.data(), frame.size(), c.cuts);
        ASSERT_EQ(chain.Count(), c.lengths.size());
        for (std::size_t i = 0; i < c.lengths.size(); ++i) {
            EXPECT_EQ(MmGetMdlByteCount(chain.At(i)), c.lengths[i]);
            EXPECT_EQ(NDIS_MDL_LINKAGE(chain.At(i)), i + 1 < c.lengths.size() ? chain.At(i + 1) : nullptr);
        }
        NET_BUFFER nb;
        chain.Describe(nb, c.dataOffset);
        EXPECT_EQ(NET_BUFFER_FIRST_MDL(&nb), chain.Head());
        EXPECT_EQ(NET_BUFFER_CURRENT_MDL(&nb), chain.At(c.currentMdl));
        EXPECT_EQ(NET_BUFFER_CURRENT_MDL_OFFSET(&nb), c.currentOffset);
        EXPECT_EQ(NET_BUFFER_DATA_OFFSET(&nb), c.dataOffset);
        EXPECT_EQ(NET_BUFFER_DATA_LENGTH(&nb), 64 - c.dataOffset);
        EXPECT_EQ(sim::MdlChain::Gather(nb), std::vector<std::uint8_t>(frame.begin() + c.dataOffset, frame.end()));
    }
}

TEST_F(MdlTest, SystemAddressMapsOnlyUnmappedMdlsAndMayFail) {
    const auto pool = sim::MdlChain::Split(frame.data(), frame.size(), {}, sim::MdlChain::Source::NonPagedPool);
    const auto locked = sim::MdlChain::Split(frame.data(), frame.size(), {20}, sim::MdlChain::Source::LockedOnly);
    const char* site = "call:MmMapLockedPagesSpecifyCache";

    EXPECT_EQ(MmGetSystemAddressForMdlSafe(pool.Head(), NormalPagePriority), frame.data());
    EXPECT_EQ(faults.Uses(site), 0u);  // nonpaged-pool MDLs need no mapping

    faults.FailNth(site, 1);
    PVOID va = frame.data();
    UINT length = 0;
    NdisQueryMdl(locked.At(1), &va, &length, NormalPagePriority | MdlMappingNoExecute);
    EXPECT_EQ(va, nullptr);
    EXPECT_EQ(length, 44u);
    EXPECT_EQ(locked.At(1)->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA, 0);

    PMDL mdl = locked.At(1);
    PVOID mapped = MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE,
                                                NormalPagePriority | MdlMappingNoExecute);
    EXPECT_EQ(mapped, frame.data() + 20);
    EXPECT_NE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA, 0);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), mapped);
    EXPECT_EQ(faults.Uses(site), 2u);  // the second look reused the mapping
    MmUnmapLockedPages(mapped, mdl);
    EXPECT_EQ(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA, 0);
}

TEST_F(MdlTest, AllocatedMdlsDescribeTheirBufferAndComeFromPool) {
    std::vector<std::uint8_t> buffer(3 * PAGE_SIZE);
    // Starts 100 bytes before a page boundary and spans three pages.
    auto* start = reinterpret_cast<std::uint8_t*>(
        ((reinterpret_cast<std::uintptr_t>(buffer.data()) + PAGE_SIZE) & ~std::uintptr_t(PAGE_SIZE - 1)) - 100);
    PMDL mdl = IoAllocateMdl(start, 5000, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(mdl->Size, CSHORT(sizeof(MDL) + 3 * sizeof(PFN_NUMBER)));
    EXPECT_EQ(MmGetMdlByteOffset(mdl), ULONG(PAGE_SIZE - 100));
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), start);
    EXPECT_EQ(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL, 0);
    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_NE(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL, 0);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), start);

    PMDL ndisMdl = NdisAllocateMdl(nullptr, start, 10);
    ASSERT_NE(ndisMdl, nullptr);
    EXPECT_EQ(ndisMdl->MappedSystemVa, start);

    auto& pool = machine.State<sim::PoolState>();
    verifier.Expect(sim::Rule::PoolLeak);
    EXPECT_EQ(pool.CheckLeaks("unload"), 2u);
    EXPECT_NE(Details(sim::Rule::PoolLeak)[0].find("'Mdl ': 2 block(s)"), std::string::npos);

    IoFreeMdl(mdl);
    NdisFreeMdl(ndisMdl);
    EXPECT_EQ(pool.LiveBlocks(), 0u);
    verifier.Expect(sim::Rule::DoubleFree);
    IoFreeMdl(mdl);
    EXPECT_EQ(verifier.Count(sim::Rule::DoubleFree), 1u);

    faults.FailNth("call:NdisAllocateMdl", 1);
    EXPECT_EQ(NdisAllocateMdl(nullptr, start, 10), nullptr);
}

}  // namespace
}  // namespace memtest
