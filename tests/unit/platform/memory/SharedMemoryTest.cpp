/*
 * Tests the shared memory a driver allocates for its device, through the newer parameter-block
 * calls and the legacy NdisM pair. A successful allocation gives the driver a virtual address and
 * registers the block's pieces in the machine's DMA map, so the tests translate, read or write by
 * physical address to see what the device would reach. Freeing must empty that map again, and most
 * tests end on this. The NDIS version, the fragment size and the fault plan are machine settings
 * that steer the outcome and must be set before the allocation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ndis.h"
#include "platform/src/memory/NdisSettings.h"
#include "platform/src/memory/PoolState.h"
#include "platform/src/memory/SharedMemoryState.h"
#include "platform/src/sim/FaultPlan.h"
#include "platform/src/sim/Memory.h"
#include "tests/unit/platform/memory/MachineTest.h"

namespace memtest {
namespace {

// An opaque value that is only passed along; no adapter object lies behind it.
NDIS_HANDLE const kAdapter = reinterpret_cast<NDIS_HANDLE>(0x1000);

class SharedMemoryTest : public MachineTest {
protected:
    sim::DmaMap& dma = machine.State<sim::DmaMap>();
    std::uint32_t& ndisVersion = machine.State<sim::NdisSettings>().ndisVersion;
    // Aligned because it is used as a SCATTER_GATHER_LIST, which holds 64-bit addresses.
    alignas(16) std::uint8_t listBuffer[512] = {};

    // Builds a valid revision 1 request, which tests then alter. listLength is the size the
    // request claims, so it must not exceed listBuffer unless the caller puts in another buffer. A
    // length of 0 also means a null list.
    NDIS_SHARED_MEMORY_PARAMETERS Parameters(ULONG length, bool contiguous, ULONG listLength) {
        NDIS_SHARED_MEMORY_PARAMETERS p{};
        p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        p.Header.Revision = NDIS_SHARED_MEMORY_PARAMETERS_REVISION_1;
        p.Header.Size = NDIS_SIZEOF_SHARED_MEMORY_PARAMETERS_REVISION_1;
        p.Flags = contiguous ? NDIS_SHARED_MEM_PARAMETERS_CONTIGOUS : 0;
        p.Usage = NdisSharedMemoryUsageOther;
        p.Length = length;
        p.SGListBufferLength = listLength;
        p.SGListBuffer = listLength != 0 ? reinterpret_cast<PSCATTER_GATHER_LIST>(listBuffer) : nullptr;
        return p;
    }
};

TEST_F(SharedMemoryTest, ParameterRevisionMustSuitTheRunningNdis) {
    // Type, revision and size must agree with each other and with the running NDIS. Revision 1
    // with 64 bytes passes at 6.20 and still at 6.85; revision 2 needs 68 bytes and is refused at
    // 6.20; revision 3 is refused even at 6.85.
    struct Case {
        std::uint32_t ndis;
        UCHAR type, revision;
        USHORT size;
        NDIS_STATUS expected;
    } cases[] = {
        {NDIS_RUNTIME_VERSION_620, NDIS_OBJECT_TYPE_DEFAULT, 1, 64, NDIS_STATUS_SUCCESS},
        {NDIS_RUNTIME_VERSION_620, NDIS_OBJECT_TYPE_DEFAULT, 2, 68, NDIS_STATUS_INVALID_PARAMETER},
        {NDIS_RUNTIME_VERSION_620, NDIS_OBJECT_TYPE_DEFAULT, 1, 63, NDIS_STATUS_INVALID_PARAMETER},
        {NDIS_RUNTIME_VERSION_630, NDIS_OBJECT_TYPE_DEFAULT, 2, 68, NDIS_STATUS_SUCCESS},
        {NDIS_RUNTIME_VERSION_630, NDIS_OBJECT_TYPE_DEFAULT, 2, 64, NDIS_STATUS_INVALID_PARAMETER},
        {NDIS_RUNTIME_VERSION_685, NDIS_OBJECT_TYPE_DEFAULT, 1, 64, NDIS_STATUS_SUCCESS},
        {NDIS_RUNTIME_VERSION_685, NDIS_OBJECT_TYPE_DEFAULT, 3, 68, NDIS_STATUS_INVALID_PARAMETER},
        {NDIS_RUNTIME_VERSION_685, NDIS_OBJECT_TYPE_OID_REQUEST, 2, 68, NDIS_STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "NDIS " << (c.ndis >> 16) << "." << (c.ndis & 0xFFFF) << " revision "
                                        << int(c.revision) << " size " << c.size);
        ndisVersion = c.ndis;
        // 40 bytes hold a list with a single element, which is enough for a contiguous block.
        NDIS_SHARED_MEMORY_PARAMETERS p = Parameters(5000, true, 40);
        p.Header = {c.type, c.revision, c.size};
        p.VPortId = 3;
        NDIS_HANDLE handle = nullptr;
        ASSERT_EQ(NdisAllocateSharedMemory(kAdapter, &p, &handle), c.expected);
        if (c.expected != NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(handle, nullptr);
            // A refused request leaves the output fields as they were, null from the helper.
            EXPECT_EQ(p.VirtualAddress, nullptr);
            continue;
        }
        ASSERT_NE(handle, nullptr);
        EXPECT_NE(p.SharedMemoryHandle, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p.VirtualAddress) % PAGE_SIZE, 0u);
        const auto* bytes = static_cast<const std::uint8_t*>(p.VirtualAddress);
        // The block must arrive zeroed over its full requested length.
        EXPECT_TRUE(std::all_of(bytes, bytes + 5000, [](std::uint8_t b) { return b == 0; }));
        // The device address in the list and the one the DMA map gives for the first byte must be
        // the same.
        EXPECT_EQ(static_cast<std::uint64_t>(p.SGListBuffer->Elements[0].Address.QuadPart), dma.PhysicalOf(bytes));
        NdisFreeSharedMemory(kAdapter, handle);
        EXPECT_EQ(dma.MappingCount(), 0u);
    }
}

TEST_F(SharedMemoryTest, ScatterGatherListDescribesTheFragmentsOrIsTooShort)
{
    // A list takes 16 bytes plus 24 for each element, so three fragments need 88 and 87 is too
    // short. 10000 bytes in 4096-byte fragments leave 10000 - 8192 = 1808 for the last. A fragment
    // size of 0 means no splitting, and a contiguous block ignores the setting. A size of 6000 is
    // cut to whole pages of 4096, so 200000 bytes need 49 elements and 16 + 49 * 24 = 1192 bytes
    // of list.
    struct Case {
        ULONG length;
        bool contiguous;
        std::size_t fragmentBytes;
        ULONG listLength;
        NDIS_STATUS expected;
        std::vector<ULONG> pieces;
    } cases[] = {
        {10000, false, 4096, 88, NDIS_STATUS_SUCCESS, {4096, 4096, 1808}},
        {10000, false, 4096, 87, NDIS_STATUS_BUFFER_TOO_SHORT, {}},
        {10000, false, 4096, 40, NDIS_STATUS_BUFFER_TOO_SHORT, {}},
        {10000, false, 65536, 40, NDIS_STATUS_SUCCESS, {10000}},
        {10000, false, 65536, 39, NDIS_STATUS_BUFFER_TOO_SHORT, {}},
        {200000, false, 65536, 112, NDIS_STATUS_SUCCESS, {65536, 65536, 65536, 3392}},
        {200000, false, 6000, 1192, NDIS_STATUS_SUCCESS, {4096, 4096, 4096}},  // whole pages: 49 of them
        {10000, false, 0, 40, NDIS_STATUS_SUCCESS, {10000}},
        {10000, true, 4096, 40, NDIS_STATUS_SUCCESS, {10000}},
        {10000, true, 4096, 39, NDIS_STATUS_BUFFER_TOO_SHORT, {}},
        {10000, true, 4096, 0, NDIS_STATUS_BUFFER_TOO_SHORT, {}},
        {4096, false, 4096, 40, NDIS_STATUS_SUCCESS, {4096}},
    };
    auto& shared = machine.State<sim::SharedMemoryState>();
    // Replaces the fixture's buffer, because the 1192-byte list does not fit in its 512 bytes.
    alignas(16) static std::uint8_t bigList[2048];
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << (c.contiguous ? " contiguous" : "") << " fragments of "
                                        << c.fragmentBytes << " list " << c.listLength);
        shared.fragmentBytes = c.fragmentBytes;
        // A known pattern, so that a failing call can be shown to have written nothing to the
        // start of the list.
        std::memset(bigList, 0xEE, sizeof bigList);
        NDIS_SHARED_MEMORY_PARAMETERS p = Parameters(c.length, c.contiguous, c.listLength);
        p.SGListBuffer = c.listLength != 0 ? reinterpret_cast<PSCATTER_GATHER_LIST>(bigList) : nullptr;
        NDIS_HANDLE handle = nullptr;
        ASSERT_EQ(NdisAllocateSharedMemory(kAdapter, &p, &handle), c.expected);
        if (c.expected != NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(bigList[0], 0xEE);  // the caller's list is untouched
            // A list that is too short must not leave mappings behind.
            EXPECT_EQ(dma.MappingCount(), 0u);
            continue;
        }
        const auto* list = reinterpret_cast<const SCATTER_GATHER_LIST*>(bigList);
        // Not an equality, because the row with 49 elements spells out just the first three.
        ASSERT_GE(list->NumberOfElements, c.pieces.size());
        // Each fragment has a mapping of its own in the DMA map.
        EXPECT_EQ(dma.MappingCount(), list->NumberOfElements);
        std::size_t offset = 0;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_EQ(list->Elements[i].Length, c.pieces[i]);
            // Each element reaches its own part of the block, and no
            // further: a device access across a fragment's end is caught.
            const auto pa = static_cast<std::uint64_t>(list->Elements[i].Address.QuadPart);
            // The fragments follow one another in virtual memory even though each has its own
            // device address. For 4096, 4096 and 1808 the expected offsets are 0, 4096 and 8192.
            EXPECT_EQ(dma.Translate(pa, c.pieces[i]), static_cast<std::uint8_t*>(p.VirtualAddress) + offset);
            EXPECT_EQ(dma.Translate(pa, c.pieces[i] + 1), nullptr);
            offset += c.pieces[i];
        }
        NdisFreeSharedMemory(kAdapter, handle);
        EXPECT_EQ(dma.MappingCount(), 0u);
    }
}

TEST_F(SharedMemoryTest, AFailingFragmentFailsTheBlockAndTheRequestIsKept)
{
    auto& shared = machine.State<sim::SharedMemoryState>();
    auto& faults = machine.State<sim::FaultPlan>();
    // The request below uses revision 2, which 6.20 would refuse.
    ndisVersion = NDIS_RUNTIME_VERSION_630;
    alignas(16) static std::uint8_t list[256];
    auto request = [&] {
        // 200000 bytes make four fragments at the machine's default fragment size, so 16 + 4 * 24
        // = 112 of the 256 list bytes are needed.
        NDIS_SHARED_MEMORY_PARAMETERS p = Parameters(200000, false, sizeof list);
        p.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_SHARED_MEMORY_PARAMETERS_REVISION_2,
                    NDIS_SIZEOF_SHARED_MEMORY_PARAMETERS_REVISION_2};
        p.SGListBuffer = reinterpret_cast<PSCATTER_GATHER_LIST>(list);
        p.Usage = NdisSharedMemoryUsageReceivePostLookahead;
        p.QueueId = 3;
        p.PreferredNode = 1;
        p.VPortId = 2;
        return p;
    };
    faults.FailNth(sim::SharedMemoryState::kFragmentSite, 3);  // the third of four fragments
    NDIS_SHARED_MEMORY_PARAMETERS p = request();
    NDIS_HANDLE handle = nullptr;
    EXPECT_EQ(NdisAllocateSharedMemory(kAdapter, &p, &handle), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(handle, nullptr);
    // Two fragments were already made when the third failed; they must be taken back together with
    // the block.
    EXPECT_EQ(dma.MappingCount(), 0u);
    EXPECT_EQ(shared.LiveCount(), 0u);
    // Three uses show that the call stopped at the failure and did not try the fourth fragment.
    EXPECT_EQ(faults.Uses(sim::SharedMemoryState::kFragmentSite), 3u);

    // Sends the same parameter block again, so the failed call must have left it usable. The fault
    // was meant for the third use alone, and these fragments are later uses.
    ASSERT_EQ(NdisAllocateSharedMemory(kAdapter, &p, &handle), NDIS_STATUS_SUCCESS);
    // The block is looked up by SharedMemoryHandle from the parameter block, while the free
    // further down takes the separate allocation handle.
    const auto* block = shared.FindBySharedHandle(reinterpret_cast<std::uintptr_t>(p.SharedMemoryHandle));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->fragments.size(), 4u);
    EXPECT_FALSE(block->contiguous);
    EXPECT_EQ(block->usage, std::uint32_t(NdisSharedMemoryUsageReceivePostLookahead));
    EXPECT_EQ(block->queueId, 3u);
    EXPECT_EQ(block->preferredNode, 1u);
    EXPECT_EQ(block->vPortId, 2u);
    NdisFreeSharedMemory(kAdapter, handle);
    EXPECT_EQ(dma.MappingCount(), 0u);
}

TEST_F(SharedMemoryTest, LegacyBlockIsReachableByTheDeviceUntilFreed) {
    PVOID va = nullptr;
    NDIS_PHYSICAL_ADDRESS pa{};
    // This call returns no status; a null va is how it reports failure.
    NdisMAllocateSharedMemory(kAdapter, 5000, FALSE, &va, &pa);
    ASSERT_NE(va, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(va) % PAGE_SIZE, 0u);
    EXPECT_EQ(static_cast<std::uint64_t>(pa.QuadPart), dma.PhysicalOf(va));

    const std::uint32_t word = 0xA1B2C3D4;
    // 4996 + 4 = 5000, so the write ends on the last requested byte.
    ASSERT_TRUE(dma.Write(static_cast<std::uint64_t>(pa.QuadPart) + 4996, &word, 4));
    EXPECT_EQ(std::memcmp(static_cast<std::uint8_t*>(va) + 4996, &word, 4), 0);

    NdisMFreeSharedMemory(kAdapter, 5000, FALSE, va, pa);
    verifier.Expect(sim::Rule::DmaOutsideMap);
    verifier.Expect(sim::Rule::DoubleFree);
    std::uint32_t out = 0;
    // pa is a copy that outlives the block, and a device still using it is now refused and
    // reported.
    EXPECT_FALSE(dma.Read(static_cast<std::uint64_t>(pa.QuadPart), &out, 4));
    EXPECT_EQ(verifier.Count(sim::Rule::DmaOutsideMap), 1u);
    NdisMFreeSharedMemory(kAdapter, 5000, FALSE, va, pa);
    EXPECT_EQ(verifier.Count(sim::Rule::DoubleFree), 1u);
}

TEST_F(SharedMemoryTest, InjectedFailuresLeaveTheCallerUntouched) {
    auto& faults = machine.State<sim::FaultPlan>();
    // These sites fail a call as a whole, unlike kFragmentSite, which fails one fragment inside
    // it.
    faults.FailNth("call:NdisAllocateSharedMemory", 1);
    faults.FailNth("call:NdisMAllocateSharedMemory", 1);

    NDIS_SHARED_MEMORY_PARAMETERS p = Parameters(100, true, 40);
    // A recognisable value, to show that the failing call does not write the handle.
    NDIS_HANDLE handle = reinterpret_cast<NDIS_HANDLE>(0x77);
    EXPECT_EQ(NdisAllocateSharedMemory(kAdapter, &p, &handle), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(handle, reinterpret_cast<NDIS_HANDLE>(0x77));
    EXPECT_EQ(p.VirtualAddress, nullptr);

    PVOID va = reinterpret_cast<PVOID>(0x1);
    NDIS_PHYSICAL_ADDRESS pa{};
    NdisMAllocateSharedMemory(kAdapter, 100, FALSE, &va, &pa);
    // The legacy call does overwrite its output: va started as 1, and without a status null is the
    // only sign of failure.
    EXPECT_EQ(va, nullptr);
    EXPECT_EQ(dma.MappingCount(), 0u);

    // The next attempts succeed.
    ASSERT_EQ(NdisAllocateSharedMemory(kAdapter, &p, &handle), NDIS_STATUS_SUCCESS);
    NdisFreeSharedMemory(kAdapter, handle);
}

TEST_F(SharedMemoryTest, LeaksJoinThePoolLeakReportAndStaleHandlesAreCaught) {
    NDIS_SHARED_MEMORY_PARAMETERS p = Parameters(3000, true, 40);
    p.Usage = NdisSharedMemoryUsageReceive;
    NDIS_HANDLE handle = nullptr;
    ASSERT_EQ(NdisAllocateSharedMemory(kAdapter, &p, &handle), NDIS_STATUS_SUCCESS);

    auto& pool = machine.State<sim::PoolState>();
    verifier.Expect(sim::Rule::PoolLeak);
    // The pool's leak check also covers shared memory, so one call at halt finds both kinds.
    EXPECT_EQ(pool.CheckLeaks("halt"), 1u);
    const auto leaks = Details(sim::Rule::PoolLeak);
    ASSERT_EQ(leaks.size(), 1u);
    // The report gives the requested 3000 bytes, not a size rounded up to whole pages.
    EXPECT_NE(leaks[0].find("shared memory: 1 block(s), 3000 bytes"), std::string::npos) << leaks[0];
    EXPECT_NE(leaks[0].find("Receive"), std::string::npos) << leaks[0];

    NdisFreeSharedMemory(kAdapter, handle);
    EXPECT_EQ(pool.CheckLeaks("halt"), 0u);
    verifier.Expect(sim::Rule::DoubleFree);
    // The handle went stale with the first free, and using it again is reported as a double free.
    NdisFreeSharedMemory(kAdapter, handle);
    EXPECT_EQ(verifier.Count(sim::Rule::DoubleFree), 1u);
}

TEST_F(SharedMemoryTest, AllocationAbovePassiveLevelIsCaught) {
    verifier.Expect(sim::Rule::IrqlTooHigh);
    AtIrql(DISPATCH_LEVEL, [&] {
        PVOID va = nullptr;
        NDIS_PHYSICAL_ADDRESS pa{};
        NdisMAllocateSharedMemory(kAdapter, 64, FALSE, &va, &pa);
        NdisMFreeSharedMemory(kAdapter, 64, FALSE, va, pa);
    });
    // One report for the allocation and one for the free: both need PASSIVE_LEVEL.
    EXPECT_EQ(verifier.Count(sim::Rule::IrqlTooHigh), 2u);
}

}  // namespace
}  // namespace memtest
