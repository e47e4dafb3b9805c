#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ndis.h"
#include "platform/src/memory/NdisSettings.h"
#include "platform/src/memory/PoolState.h"
#include "platform/src/sim/FaultPlan.h"
#include "platform/src/sim/Memory.h"
#include "tests/unit/platform/memory/MachineTest.h"

namespace memtest {
namespace {

NDIS_HANDLE const kAdapter = reinterpret_cast<NDIS_HANDLE>(0x1000);

class SharedMemoryTest : public MachineTest {
protected:
    sim::DmaMap& dma = machine.State<sim::DmaMap>();
    std::uint32_t& ndisVersion = machine.State<sim::NdisSettings>().ndisVersion;
    alignas(16) std::uint8_t listBuffer[512] = {};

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
        NDIS_SHARED_MEMORY_PARAMETERS p = Parameters(5000, true, 40);
        p.Header = {c.type, c.revision, c.size};
        p.VPortId = 3;
        NDIS_HANDLE handle = nullptr;
        ASSERT_EQ(NdisAllocateSharedMemory(kAdapter, &p, &handle), c.expected);
        if (c.expected != NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(handle, nullptr);
            EXPECT_EQ(p.VirtualAddress, nullptr);
            continue;
        }
        ASSERT_NE(handle, nullptr);
        EXPECT_NE(p.SharedMemoryHandle, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p.VirtualAddress) % PAGE_SIZE, 0u);
        const auto* bytes = static_cast<const std::uint8_t*>(p.VirtualAddress);
        EXPECT_TRUE(std::all_of(bytes, bytes + 5000, [](std::uint8_t b) { return b == 0; }));
        EXPECT_EQ(static_cast<std::uint64_t>(p.SGListBuffer->Elements[0].Address.QuadPart), dma.PhysicalOf(bytes));
        NdisFreeSharedMemory(kAdapter, handle);
        EXPECT_EQ(dma.MappingCount(), 0u);
    }
}

TEST_F(SharedMemoryTest, ScatterGatherListDescribesTheBlockOrIsTooShort) {
    struct Case {
        ULONG length;
        bool contiguous;
        ULONG listLength;
        NDIS_STATUS expected;
        std::vector<ULONG> pieces;
    } cases[] = {
        {10000, false, 88, NDIS_STATUS_SUCCESS, {4096, 4096, 1808}},
        {10000, false, 87, NDIS_STATUS_BUFFER_TOO_SHORT, {}},
        {10000, false, 40, NDIS_STATUS_BUFFER_TOO_SHORT, {}},
        {10000, true, 40, NDIS_STATUS_SUCCESS, {10000}},
        {10000, true, 39, NDIS_STATUS_BUFFER_TOO_SHORT, {}},
        {10000, true, 0, NDIS_STATUS_BUFFER_TOO_SHORT, {}},
        {4096, false, 40, NDIS_STATUS_SUCCESS, {4096}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << (c.contiguous ? " contiguous" : "") << " list " << c.listLength);
        std::memset(listBuffer, 0xEE, sizeof listBuffer);
        NDIS_SHARED_MEMORY_PARAMETERS p = Parameters(c.length, c.contiguous, c.listLength);
        NDIS_HANDLE handle = nullptr;
        ASSERT_EQ(NdisAllocateSharedMemory(kAdapter, &p, &handle), c.expected);
        if (c.expected != NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(listBuffer[0], 0xEE);  // the caller's list is untouched
            EXPECT_EQ(dma.MappingCount(), 0u);
            continue;
        }
        const auto* list = reinterpret_cast<const SCATTER_GATHER_LIST*>(listBuffer);
        ASSERT_EQ(list->NumberOfElements, c.pieces.size());
        std::size_t offset = 0;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_EQ(list->Elements[i].Length, c.pieces[i]);
            // Each element reaches its own part of the block.
            const auto pa = static_cast<std::uint64_t>(list->Elements[i].Address.QuadPart);
            EXPECT_EQ(dma.Translate(pa, c.pieces[i]), static_cast<std::uint8_t*>(p.VirtualAddress) + offset);
            offset += c.pieces[i];
        }
        NdisFreeSharedMemory(kAdapter, handle);
    }
}

TEST_F(SharedMemoryTest, LegacyBlockIsReachableByTheDeviceUntilFreed) {
    PVOID va = nullptr;
    NDIS_PHYSICAL_ADDRESS pa{};
    NdisMAllocateSharedMemory(kAdapter, 5000, FALSE, &va, &pa);
    ASSERT_NE(va, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(va) % PAGE_SIZE, 0u);
    EXPECT_EQ(static_cast<std::uint64_t>(pa.QuadPart), dma.PhysicalOf(va));

    const std::uint32_t word = 0xA1B2C3D4;
    ASSERT_TRUE(dma.Write(static_cast<std::uint64_t>(pa.QuadPart) + 4996, &word, 4));
    EXPECT_EQ(std::memcmp(static_cast<std::uint8_t*>(va) + 4996, &word, 4), 0);

    NdisMFreeSharedMemory(kAdapter, 5000, FALSE, va, pa);
    verifier.Expect(sim::Rule::DmaOutsideMap);
    verifier.Expect(sim::Rule::DoubleFree);
    std::uint32_t out = 0;
    EXPECT_FALSE(dma.Read(static_cast<std::uint64_t>(pa.QuadPart), &out, 4));
    EXPECT_EQ(verifier.Count(sim::Rule::DmaOutsideMap), 1u);
    NdisMFreeSharedMemory(kAdapter, 5000, FALSE, va, pa);
    EXPECT_EQ(verifier.Count(sim::Rule::DoubleFree), 1u);
}

TEST_F(SharedMemoryTest, InjectedFailuresLeaveTheCallerUntouched) {
    auto& faults = machine.State<sim::FaultPlan>();
    faults.FailNth("call:NdisAllocateSharedMemory", 1);
    faults.FailNth("call:NdisMAllocateSharedMemory", 1);

    NDIS_SHARED_MEMORY_PARAMETERS p = Parameters(100, true, 40);
    NDIS_HANDLE handle = reinterpret_cast<NDIS_HANDLE>(0x77);
    EXPECT_EQ(NdisAllocateSharedMemory(kAdapter, &p, &handle), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(handle, reinterpret_cast<NDIS_HANDLE>(0x77));
    EXPECT_EQ(p.VirtualAddress, nullptr);

    PVOID va = reinterpret_cast<PVOID>(0x1);
    NDIS_PHYSICAL_ADDRESS pa{};
    NdisMAllocateSharedMemory(kAdapter, 100, FALSE, &va, &pa);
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
    EXPECT_EQ(pool.CheckLeaks("halt"), 1u);
    const auto leaks = Details(sim::Rule::PoolLeak);
    ASSERT_EQ(leaks.size(), 1u);
    EXPECT_NE(leaks[0].find("shared memory: 1 block(s), 3000 bytes"), std::string::npos) << leaks[0];
    EXPECT_NE(leaks[0].find("Receive"), std::string::npos) << leaks[0];

    NdisFreeSharedMemory(kAdapter, handle);
    EXPECT_EQ(pool.CheckLeaks("halt"), 0u);
    verifier.Expect(sim::Rule::DoubleFree);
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
    EXPECT_EQ(verifier.Count(sim::Rule::IrqlTooHigh), 2u);
}

}  // namespace
}  // namespace memtest
