// The LAN completion ring: its entry count (a power of two from the
// keyword), its memory (halved until had, event 0xE004002B when not), its
// context as the device reads it, and the entries the device writes read
// back in order across the phase flip.
#include <gtest/gtest.h>

#include <memory>

#include "KorvuMessages.h"
#include "Products/CompletionRingQel.h"
#include "device/Device.h"
#include "device/firmware/Firmware.h"
#include "device/lan/CompletionQueues.h"
#include "device/registers/QueueContextRegisters.h"
#include "sim/FaultPlan.h"
#include "sim/Memory.h"
#include "tests/unit/Framework/AdapterTestSupport.h"

namespace {

using device::lan::CqOutcome;

// Joins the adapter under test to a device model: BAR 0 of function 0 is mapped and becomes the
// adapter's register base, so the context a ring writes can be decoded from the model's registers.
// Entries travel the other way, posted by the model's completion queues and taken out with Drain.
// A ring needs AllocateRingMemory before Initialize, and Initialize before the device posts to it.
class CompletionRingQelTest : public OneAdapterTest {
protected:
    void SetUp() override
    {
        OneAdapterTest::SetUp();
        nic = std::make_unique<device::Device>(machine);
        device::fw::Firmware::Attach(*nic);
        device::PciFunction& fn = nic->Function(0);
        OnThread([&] { mapped = machine.State<sim::MmioMap>().MapIoSpace(fn.BarAddress(0), fn.BarSize(0)); });
        ASSERT_NE(mapped, nullptr);
        // Register writes of the product go through reg_base, so from here on they land in nic's
        // registers.
        adapter->m_hw.reg_base = static_cast<volatile std::uint8_t*>(mapped);
        queues = std::make_unique<device::lan::CompletionQueues>(machine, fn);
    }
    void TearDown() override
    {
        // A ring the test left behind goes first, while its registers are still mapped and its
        // adapter exists.
        if (ring != nullptr) OnThread([&] { Destroy(); });
        // Cleared before the unmapping, so the adapter does not keep a pointer into a BAR that is
        // gone.
        adapter->m_hw.reg_base = nullptr;
        if (mapped != nullptr)
            OnThread([&] { machine.State<sim::MmioMap>().UnmapIoSpace(mapped, nic->Function(0).BarSize(0)); });
        // The queues were built on a function of nic, so they go before it; nic itself lives until
        // the fixture is destroyed, after the base TearDown.
        queues.reset();
        OneAdapterTest::TearDown();
    }
    // A ring object of the adapter's factory, numbered `index`.
    void Make(ULONG index = 0)
    {
        OnThread([&] {
            ring = adapter->CompletionRingFactory->Create(nullptr);
            ASSERT_NE(ring, nullptr);
            ring->SetIndex(index);
        });
    }
    void Destroy()
    {
        ring->~CompletionRingQel();
        OsalFreePool(ring);
        // Keeps TearDown from destroying the ring a second time and lets a test call Make again.
        ring = nullptr;
    }
    // The entries the ring answers until it has none (at most `limit`).
    std::vector<std::pair<USHORT, USHORT>> Drain(std::size_t limit = 1000)
    {
        // The limit ends the loop even if the ring took stale entries for new ones and never ran
        // dry.
        std::vector<std::pair<USHORT, USHORT>> entries;
        USHORT queue = 0, index = 0;
        while (entries.size() < limit && ring->GetNextEntry(&queue, &index)) entries.emplace_back(queue, index);
        return entries;
    }

    std::unique_ptr<device::Device> nic;
    std::unique_ptr<device::lan::CompletionQueues> queues;
    PVOID mapped = nullptr;
    CompletionRingQel* ring = nullptr;
};

TEST(CompletionRingEntryCount, IsThePowerOfTwoAtOrBelowTheKeywordOverSixteen)
{
    // An entry takes 16 bytes, and the quotient is lowered to a power of two: 4000000 / 16 =
    // 250000 gives 131072, 31 / 16 gives 1, and below 16 bytes the count is 0.
    struct Case {
        ULONG bytes;
        ULONG entries;
    } cases[] = {{1280, 64}, {2048, 128}, {128, 8}, {4000000, 131072}, {31, 1}, {15, 0}, {0, 0}};
    for (const Case& c : cases) EXPECT_EQ(CompletionRingQel::EntryCountForBytes(c.bytes), c.entries) << c.bytes;
}

TEST_F(CompletionRingQelTest, TheDefaultKeywordGivesSixtyFourEntriesAndTheFirstContextWriteHoldsTheRing)
{
    Make(3);
    EXPECT_EQ(ring->GetEntryCount(), 64u) << "1280 / 16 = 80, lowered to a power of two";
    // 64 entries of 16 bytes each.
    EXPECT_EQ(ring->GetSizeInBytes(), 1024u);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    OnThread([&] { status = ring->Initialize(); });
    EXPECT_EQ(status, STATUS_INVALID_DEVICE_STATE) << "no memory: no context";
    EXPECT_FALSE(ring->IsInitialized());

    OnThread([&] { status = ring->AllocateRingMemory(); });
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(ring->GetRingDmaAddress() % 4096, 0u);
    EXPECT_NE(ring->GetBaseAddress(), nullptr);
    OnThread([&] { status = ring->Initialize(); });
    ASSERT_EQ(status, STATUS_SUCCESS);
    // The 3 is the index given to Make, which selects the context that Initialize writes.
    const auto context = device::registers::DecodeCompletionQueueContext(nic->Function(0).Registers(), 3);
    EXPECT_EQ(context.base, ring->GetRingDmaAddress()) << "the DMA address of the aligned ring";
    EXPECT_EQ(context.length, 64u);
    // New ring memory is zeroed and so reads as phase 0; the first lap has to carry phase 1 for
    // its entries to be told from empty slots.
    EXPECT_EQ(context.bit96, 1u) << "first lap's phase";
    EXPECT_EQ(context.functionType, 2u);
    EXPECT_EQ(context.bits97 | context.bits128 | context.bits131 | context.bit160 | context.bits161, 0u);
    EXPECT_TRUE(context.upperZero);

    // A second Initialize writes nothing.
    nic->Function(0).Registers().Poke(device::registers::qctx::CqWord(0, 3), 0);
    // The word was set to 0 by hand, so if it is still 0 afterwards the call succeeded without
    // writing the context again.
    OnThread([&] { status = ring->Initialize(); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(nic->Function(0).Registers().Peek(device::registers::qctx::CqWord(0, 3)), 0u);
}

TEST_F(CompletionRingQelTest, EntriesComeBackInOrderAndTheExpectedPhaseFlipsAtTheWrap)
{
    Make(0);
    OnThread([&] {
        ASSERT_EQ(ring->AllocateRingMemory(), STATUS_SUCCESS);
        ASSERT_EQ(ring->Initialize(), STATUS_SUCCESS);
    });
    EXPECT_TRUE(Drain().empty()) << "a zeroed ring has no entry of phase 1";
    // Almost a lap, then across the wrap and a second lap's first entries.
    for (USHORT i = 0; i < 62; ++i) ASSERT_EQ(queues->Post(0, i % 4, i), CqOutcome::Written);
    auto first = Drain();
    ASSERT_EQ(first.size(), 62u);
    // The last post had i = 61, and 61 % 4 = 1 is its queue.
    EXPECT_EQ(first[61], std::make_pair(USHORT(1), USHORT(61)));
    EXPECT_EQ(ring->GetExpectedPhase(), 1);
    // With 62 of the 64 slots used, these five go to slots 62, 63, 0, 1 and 2; the last three are
    // written with phase 0.
    for (USHORT i = 0; i < 5; ++i) ASSERT_EQ(queues->Post(0, 7, USHORT(100 + i)), CqOutcome::Written);
    auto second = Drain();
    ASSERT_EQ(second.size(), 5u) << "entries of the old lap, phase 1, are not taken again";
    EXPECT_EQ(second.front(), std::make_pair(USHORT(7), USHORT(100)));
    EXPECT_EQ(second.back(), std::make_pair(USHORT(7), USHORT(104)));
    // 62 + 5 = 67 entries taken, and 67 - 64 = 3. Slot 3 still holds a first-lap entry of phase 1,
    // which no longer matches the expected phase 0, so draining stops there.
    EXPECT_EQ(ring->GetHead(), 3u);
    EXPECT_EQ(ring->GetExpectedPhase(), 0) << "flipped at the wrap";
    EXPECT_TRUE(Drain().empty());
}

TEST_F(CompletionRingQelTest, MemoryIsHalvedUntilHadAndNoneAtAllLogsTheSharedMemoryEvent)
{
    Make(1);
    // Two refusals use up the requests for 64 and 32 entries, and the third, for 16, is granted.
    machine.State<sim::FaultPlan>().FailNext("call:NdisAllocateSharedMemory", 2);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    OnThread([&] { status = ring->AllocateRingMemory(); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(ring->GetEntryCount(), 16u) << "64, 32 refused";
    // Destroyed here because Make below overwrites the pointer. A ring that is merely smaller than
    // asked for logs no event.
    OnThread([&] { Destroy(); });
    EXPECT_TRUE(EventIds().empty());

    Make(2);
    // Far more refusals than there are halvings from 64 down to 1, so no size can be had.
    machine.State<sim::FaultPlan>().FailNext("call:NdisAllocateSharedMemory", 100);
    OnThread([&] { status = ring->AllocateRingMemory(); });
    // Drops the refusals not used up, so they cannot hit later allocations.
    machine.State<sim::FaultPlan>().ClearAll();
    EXPECT_EQ(status, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(ring->GetSizeInBytes(), 0u);
    EXPECT_FALSE(ring->HasMemory());
    // One event for the whole failed allocation, not one for each size tried.
    EXPECT_EQ(EventIds(), std::vector<ULONG>{static_cast<ULONG>(EVENT_SHARED_MEMORY_FAILED)});
    OnThread([&] { status = ring->Initialize(); });
    EXPECT_NE(status, STATUS_SUCCESS);
}

}  // namespace
