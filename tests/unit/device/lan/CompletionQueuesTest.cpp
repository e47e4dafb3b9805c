// The model's transmit completion queues: entries written from the context
// the driver left, in order with the phase flipped at the wrap, a rewritten
// context starting a new ring, and no entry without a ring or outside mapped
// memory.
#include <gtest/gtest.h>

#include <cstdint>

#include "device/lan/CompletionQueues.h"
#include "device/registers/QueueContextRegisters.h"
#include "tests/unit/device/DeviceFixture.h"
#include "tests/unit/device/lan/RxRing.h"

namespace device::test {
namespace {

using lan::CompletionEntry;
using lan::CqOutcome;
namespace qctx = registers::qctx;

constexpr std::uint32_t kCq = 9;

// Each test leaves a context in the registers, posts completions through the model and reads the
// ring memory back as the driver would see it.
class CompletionQueuesTest : public DeviceFixture {
protected:
    void SetUp() override
    {
        Build();
        registers::DefineQueueContextRegisters(Fn().Registers());
        queues = std::make_unique<lan::CompletionQueues>(machine, Fn());
    }
    void TearDown() override
    {
        // The queues were built on the machine and the function, so they go before the base
        // fixture takes those down.
        queues.reset();
        DeviceFixture::TearDown();
    }
    // The context words as the driver's packing leaves them.
    void Context(std::uint64_t base, std::uint32_t length, std::uint32_t phase = 1)
    {
        std::uint32_t words[qctx::kCqWords] = {};
        words[0] = std::uint32_t(base);
        // The base runs on into the low 25 bits of the second word, which makes 57 address bits in
        // all.
        words[1] = std::uint32_t(base >> 32) & 0x01FFFFFF;
        words[2] = length & 0x3FFFF;
        words[3] = phase & 1;
        // Word 4 begins at bit 128, so a shift of 13 lands on bit 141.
        words[4] = 2u << 13;  // function type at bit 141
        for (std::uint32_t i = 0; i < qctx::kCqWords; ++i) Fn().Registers().Poke(qctx::CqWord(i, kCq), words[i]);
    }
    // An entry takes six bytes, so entry 3 starts at byte 18.
    CompletionEntry At(const DmaBlock& ring, std::uint32_t i) { return CompletionEntry::Decode(ring.va + 6 * i); }

    std::unique_ptr<lan::CompletionQueues> queues;
};

TEST_F(CompletionQueuesTest, EntriesGoInOrderWithThePhaseFlippedAtTheWrapAndANewContextStartsAgain)
{
    DmaBlock ring(machine, 4096);
    Context(ring.pa, 4);
    for (std::uint16_t i = 0; i < 6; ++i)
        ASSERT_EQ(queues->Post(kCq, std::uint16_t(3 + i), std::uint16_t(100 + i)), CqOutcome::Written);
    // Six posts into four slots: posts 4 and 5 overwrite slots 0 and 1 with phase 0, while slots 2
    // and 3 still hold the first lap with phase 1. The next slot is then 2, after one wrap.
    struct Expect {
        std::uint32_t slot;
        std::uint16_t queue, index;
        std::uint8_t phase;
    } expect[] = {{0, 7, 104, 0}, {1, 8, 105, 0}, {2, 5, 102, 1}, {3, 6, 103, 1}};
    for (const Expect& e : expect) {
        const CompletionEntry got = At(ring, e.slot);
        EXPECT_EQ(got.txQueue, e.queue) << e.slot;
        EXPECT_EQ(got.descriptorIndex, e.index) << e.slot;
        EXPECT_EQ(got.phase, e.phase) << e.slot;
    }
    EXPECT_EQ(queues->Position(kCq), 2u);
    EXPECT_EQ(queues->Counters(kCq).wraps, 1u);

    // The same memory is used again. Slot 0 last held phase 0, so reading 1 there shows that the
    // phase restarted with the position.
    Context(ring.pa, 8);
    ASSERT_EQ(queues->Post(kCq, 1, 2), CqOutcome::Written);
    EXPECT_EQ(At(ring, 0).txQueue, 1u) << "a rewritten context starts at entry 0";
    EXPECT_EQ(At(ring, 0).phase, 1u);
}

TEST_F(CompletionQueuesTest, NoEntryWithoutARingOrOutsideMappedMemory)
{
    EXPECT_EQ(queues->Post(kCq, 1, 1), CqOutcome::NoRing) << "no context";
    EXPECT_EQ(queues->Post(600, 1, 1), CqOutcome::NoRing) << "no such completion queue";
    Context(0x7000000000ull, 16);
    // The violation is announced before the post that causes it.
    verifier().Expect(sim::Rule::DmaOutsideMap);
    EXPECT_EQ(queues->Post(kCq, 1, 1), CqOutcome::DmaFault);
    EXPECT_EQ(queues->Counters(kCq).dmaFaults, 1u);
    // A write that failed is counted as a fault and not as an entry.
    EXPECT_EQ(queues->Counters(kCq).entries, 0u);
}

}  // namespace
}  // namespace device::test
