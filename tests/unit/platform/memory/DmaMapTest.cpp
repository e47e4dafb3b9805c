#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/src/sim/Memory.h"
#include "tests/unit/platform/memory/MachineTest.h"

namespace memtest {
namespace {

class DmaMapTest : public MachineTest {
protected:
    sim::DmaMap& dma = machine.State<sim::DmaMap>();
    std::vector<std::uint8_t> block = std::vector<std::uint8_t>(100, 0x11);
    std::uint64_t pa = dma.Map(block.data(), block.size(), "test block");
};

TEST_F(DmaMapTest, GivesPageAlignedAddressesWithAGapBetweenBlocks) {
    std::vector<std::uint8_t> second(8192);
    const std::uint64_t pa2 = dma.Map(second.data(), second.size(), "second");
    EXPECT_NE(pa, 0u);
    EXPECT_EQ(pa % 4096, 0u);
    EXPECT_EQ(pa2 % 4096, 0u);
    EXPECT_GT(pa2, pa + 4096);  // the page after every block stays unmapped
    EXPECT_EQ(dma.PhysicalOf(block.data() + 10), pa + 10);
    EXPECT_EQ(dma.PhysicalOf(second.data() + 5000), pa2 + 5000);
    EXPECT_EQ(dma.MappingCount(), 2u);
    EXPECT_EQ(dma.MappedBytes(), 8292u);
}

TEST_F(DmaMapTest, AccessesOutsideOneMappingAreCaughtAndTouchNothing) {
    verifier.Expect(sim::Rule::DmaOutsideMap);
    struct Case {
        std::int64_t offset;
        std::size_t length;
        bool inside;
    } cases[] = {
        {0, 100, true}, {99, 1, true},  {50, 0, true},    {100, 1, false}, {99, 2, false},
        {-1, 1, false}, {0, 101, false}, {4096, 4, false}, {-4096, 8, false},
    };
    std::size_t reports = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
        const std::uint64_t at = pa + c.offset;
        std::vector<std::uint8_t> in(c.length, 0x22), out(c.length, 0x33);
        std::fill(block.begin(), block.end(), 0x11);

        EXPECT_EQ(dma.Write(at, in.data(), c.length), c.inside);
        EXPECT_EQ(dma.Read(at, out.data(), c.length), c.inside);
        EXPECT_EQ(dma.Translate(at, c.length) != nullptr, c.inside);
        if (c.inside) {
            EXPECT_EQ(out, in);
        } else {
            reports += 2;
            EXPECT_EQ(std::count(block.begin(), block.end(), 0x11), 100);
            EXPECT_EQ(std::count(out.begin(), out.end(), 0x33), static_cast<std::ptrdiff_t>(c.length));
        }
        EXPECT_EQ(verifier.Count(sim::Rule::DmaOutsideMap), reports);
    }
}

TEST_F(DmaMapTest, AccessAfterUnmapIsCaught) {
    ASSERT_TRUE(dma.Unmap(pa));
    verifier.Expect(sim::Rule::DmaOutsideMap);
    verifier.Expect(sim::Rule::DoubleFree);
    std::uint8_t byte = 0x44;
    EXPECT_FALSE(dma.Write(pa, &byte, 1));
    EXPECT_EQ(block[0], 0x11);
    EXPECT_EQ(dma.PhysicalOf(block.data()), 0u);
    EXPECT_EQ(verifier.Count(sim::Rule::DmaOutsideMap), 1u);
    EXPECT_FALSE(dma.Unmap(pa));
    EXPECT_EQ(verifier.Count(sim::Rule::DoubleFree), 1u);
    EXPECT_EQ(dma.MappingCount(), 0u);
}

}  // namespace
}  // namespace memtest
