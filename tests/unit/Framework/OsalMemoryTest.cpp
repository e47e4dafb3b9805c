// Pool and shared-memory services: the routine each path calls and with
// what, the scatter-gather list buffer, the parameter revision by NDIS
// version, the legacy path, failures that leave the block as it was, and
// frees that free once.
#include <gtest/gtest.h>

#include <cstring>

#include "OsalMemory.h"
#include "rtl/RoutineTable.h"
#include "sim/FaultPlan.h"
#include "tests/unit/SystemServices/ServicesFixture.h"

namespace {

NDIS_HANDLE const kMiniportHandle = reinterpret_cast<NDIS_HANDLE>(0x6000);

// What the recording stand-ins of the looked-up routines saw.
struct Seen {
    int pool3Calls = 0;
    POOL_FLAGS pool3Flags = 0;
    ULONG pool3Tag = 0;
    ULONG pool3ParameterCount = 0;
    ULONG pool3ParameterType = 0;
    EX_POOL_PRIORITY pool3Priority = LowPoolPriority;

    int sharedCalls = 0;
    NDIS_SHARED_MEMORY_PARAMETERS shared = {};
    NDIS_STATUS sharedAnswer = NDIS_STATUS_SUCCESS;  // a failure is answered without allocating
};
Seen g_seen;

PVOID RecordingExAllocatePool3(POOL_FLAGS flags, SIZE_T size, ULONG tag, PCPOOL_EXTENDED_PARAMETER parameters,
                               ULONG count)
{
    ++g_seen.pool3Calls;
    g_seen.pool3Flags = flags;
    g_seen.pool3Tag = tag;
    g_seen.pool3ParameterCount = count;
    if (count >= 1 && parameters != NULL) {
        g_seen.pool3ParameterType = static_cast<ULONG>(parameters[0].Type);
        g_seen.pool3Priority = parameters[0].Priority;
    }
    return ExAllocatePool3(flags, size, tag, parameters, count);
}

NDIS_STATUS RecordingNdisAllocateSharedMemory(NDIS_HANDLE handle, PNDIS_SHARED_MEMORY_PARAMETERS parameters,
                                              PNDIS_HANDLE allocationHandle)
{
    ++g_seen.sharedCalls;
    g_seen.shared = *parameters;
    if (g_seen.sharedAnswer != NDIS_STATUS_SUCCESS) {
        return g_seen.sharedAnswer;
    }
    return NdisAllocateSharedMemory(handle, parameters, allocationHandle);
}

class OsalMemoryTest : public ServicesFixture {
protected:
    void SetUp() override
    {
        g_seen = Seen{};
        routines().Add(sim::RoutineModule::Kernel, "ExAllocatePool3",
                       reinterpret_cast<void*>(&RecordingExAllocatePool3));
        routines().Add(sim::RoutineModule::Ndis, "NdisAllocateSharedMemory",
                       reinterpret_cast<void*>(&RecordingNdisAllocateSharedMemory),
                       sim::NdisSettings::Version(6, 20));
        ServicesFixture::SetUp();
    }

    sim::RoutineTable& routines() { return machine.State<sim::RoutineTable>(); }
    sim::PoolState& pool() { return machine.State<sim::PoolState>(); }
    sim::SharedMemoryState& shared() { return machine.State<sim::SharedMemoryState>(); }

    static SharedMemoryRequest Request(ULONG length, ULONG scatterGather)
    {
        SharedMemoryRequest request = {};
        request.length = length;
        request.kind = SharedMemoryRequest::KindDefault;
        request.scatterGather = scatterGather;
        return request;
    }
};

TEST_F(OsalMemoryTest, PoolThroughExAllocatePool3OrItsFallback)
{
    OnThread([&] {
        auto* p = static_cast<UCHAR*>(OsalAllocatePool(64, kOsalObjectTag, NormalPoolPriority, NonPagedPoolNx));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(g_seen.pool3Calls, 1);
        EXPECT_EQ(g_seen.pool3Flags, POOL_FLAG_NON_PAGED);
        EXPECT_EQ(g_seen.pool3Tag, kOsalObjectTag);
        EXPECT_EQ(g_seen.pool3ParameterCount, 1u);
        EXPECT_EQ(g_seen.pool3ParameterType, static_cast<ULONG>(PoolExtendedParameterPriority));
        EXPECT_EQ(g_seen.pool3Priority, NormalPoolPriority);
        for (int i = 0; i < 64; ++i) {
            EXPECT_EQ(p[i], 0) << i;
        }
        OsalFreePool(p);

        // Any other pool type asks for paged pool.
        p = static_cast<UCHAR*>(OsalAllocatePool(16, kOsalObjectTag, LowPoolPriority, PagedPool));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(g_seen.pool3Flags, POOL_FLAG_PAGED);
        EXPECT_EQ(g_seen.pool3Priority, LowPoolPriority);
        OsalFreePool(p);
        OsalFreePool(NULL);
    });

    // A system without the routine: the older call, still zero-filled.
    ASSERT_TRUE(routines().Remove(sim::RoutineModule::Kernel, "ExAllocatePool3"));
    UseNdisVersion(sim::NdisSettings::Version(6, 85));  // driver entry forgets the earlier look-up
    OnThread([&] {
        const std::uint64_t before = pool().Usage(kOsalObjectTag).allocations;
        auto* p = static_cast<UCHAR*>(OsalAllocatePool(64, kOsalObjectTag, HighPoolPriority, NonPagedPoolNx));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(g_seen.pool3Calls, 2);
        EXPECT_EQ(pool().Usage(kOsalObjectTag).allocations, before + 1);
        for (int i = 0; i < 64; ++i) {
            EXPECT_EQ(p[i], 0) << i;
        }
        OsalFreePool(p);
    });
}

TEST_F(OsalMemoryTest, AllocateObjectByType)
{
    OnThread([&] {
        void* fresh = OsalAllocateObject(48, NULL, OsalObjectFromPool);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(g_seen.pool3Tag, kOsalObjectTag);
        EXPECT_EQ(g_seen.pool3Priority, HighPoolPriority);
        EXPECT_EQ(g_seen.pool3Flags, POOL_FLAG_NON_PAGED);
        OsalFreePool(fresh);

        UCHAR block[32];
        std::memset(block, 0xCD, sizeof(block));
        EXPECT_EQ(OsalAllocateObject(24, block, OsalObjectInPlace), block);
        for (int i = 0; i < 24; ++i) {
            EXPECT_EQ(block[i], 0) << i;
        }
        EXPECT_EQ(block[24], 0xCD);  // only `size` bytes
        EXPECT_EQ(OsalAllocateObject(24, NULL, OsalObjectInPlace), nullptr);

        const int calls = g_seen.pool3Calls;
        EXPECT_EQ(OsalAllocateObject(24, block, 0), nullptr);
        EXPECT_EQ(OsalAllocateObject(24, block, 3), nullptr);
        EXPECT_EQ(g_seen.pool3Calls, calls);
    });
}

TEST_F(OsalMemoryTest, SharedMemoryListBufferAndParameters)
{
    struct Case {
        ULONG scatterGather;
        ULONG listBytes;
        ULONG flags;
        std::uint64_t listsKept;
    };
    const Case cases[] = {
        {1, ((10000 >> 12) + 1) * 24 + 16, 0, 1},  // 88 bytes, kept in the block
        {0, 40, NDIS_SHARED_MEM_PARAMETERS_CONTIGOUS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scatterGather);
        OnThread([&] {
            SharedMemoryBlock block;
            SharedMemoryRequest request = Request(10000, c.scatterGather);
            ASSERT_EQ(OsalAllocateSharedMemory(kMiniportHandle, &request, &block), STATUS_SUCCESS);
            EXPECT_EQ(g_seen.shared.SGListBufferLength, c.listBytes);
            EXPECT_EQ(g_seen.shared.Flags, c.flags);
            EXPECT_EQ(pool().Usage(kOsalSgListTag).liveCount, c.listsKept);
            EXPECT_EQ(block.m_sgListBuffer != NULL, c.listsKept == 1);
            ASSERT_NE(block.GetVirtualAddress(), nullptr);
            EXPECT_EQ(block.GetSize(), 10000u);
            EXPECT_NE(block.m_allocationHandle, nullptr);

            // The block is the one the device sees at its physical address.
            const auto* record = shared().FindByAddress(block.GetVirtualAddress());
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(block.GetPhysicalAddress(), record->physical);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.m_sharedMemoryHandle), record->sharedHandle);

            OsalFreeSharedMemory(kMiniportHandle, &block);
            EXPECT_EQ(block.GetVirtualAddress(), nullptr);
            EXPECT_EQ(block.m_sgListBuffer, nullptr);
            EXPECT_EQ(pool().Usage(kOsalSgListTag).liveCount, 0u);
        });
    }
}

TEST_F(OsalMemoryTest, SharedMemoryParametersRevisionByNdisVersion)
{
    struct Case {
        std::uint32_t ndisVersion;
        UCHAR revision;
        USHORT size;
        ULONG vPortId;
    };
    const Case cases[] = {
        {sim::NdisSettings::Version(6, 20), 1, 64, 0},
        {sim::NdisSettings::Version(6, 30), 2, 68, 3},
        {sim::NdisSettings::Version(6, 85), 2, 68, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ndisVersion);
        UseNdisVersion(c.ndisVersion);
        OnThread([&] {
            SharedMemoryBlock block;
            SharedMemoryRequest request = Request(4096, 0);
            request.kind = SharedMemoryRequest::KindReceiveData;
            request.split = TRUE;
            request.queueSpecific = TRUE;
            request.queueId = 5;
            request.numaNode = 1;
            request.vPortId = 3;
            ASSERT_EQ(OsalAllocateSharedMemory(kMiniportHandle, &request, &block), STATUS_SUCCESS);
            EXPECT_EQ(g_seen.shared.Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
            EXPECT_EQ(g_seen.shared.Header.Revision, c.revision);
            EXPECT_EQ(g_seen.shared.Header.Size, c.size);
            EXPECT_EQ(g_seen.shared.VPortId, c.vPortId);
            EXPECT_EQ(g_seen.shared.QueueId, 5u);
            EXPECT_EQ(g_seen.shared.PreferredNode, 1u);
            EXPECT_EQ(g_seen.shared.Length, 4096u);
            EXPECT_EQ(g_seen.shared.Usage, NdisSharedMemoryUsageReceivePostLookahead);
            OsalFreeSharedMemory(kMiniportHandle, &block);

            // The queue id travels only with a queue-specific request.
            request.queueSpecific = FALSE;
            ASSERT_EQ(OsalAllocateSharedMemory(kMiniportHandle, &request, &block), STATUS_SUCCESS);
            EXPECT_EQ(g_seen.shared.QueueId, 0u);
            EXPECT_EQ(g_seen.shared.Usage, NdisSharedMemoryUsageReceiveData);
            OsalFreeSharedMemory(kMiniportHandle, &block);
        });
    }
}

TEST_F(OsalMemoryTest, SharedMemoryUsageTable)
{
    struct Case {
        ULONG kind;
        NDIS_SHARED_MEMORY_USAGE plain, splitQueue, splitShared;
    };
    const Case cases[] = {
        {2, NdisSharedMemoryUsageOther, NdisSharedMemoryUsageOther, NdisSharedMemoryUsageOther},
        {3, NdisSharedMemoryUsageOther, NdisSharedMemoryUsageOther, NdisSharedMemoryUsageOther},
        {4, NdisSharedMemoryUsageReceive, NdisSharedMemoryUsageReceiveLookahead, NdisSharedMemoryUsageReceiveHeader},
        {5, NdisSharedMemoryUsageReceive, NdisSharedMemoryUsageReceivePostLookahead, NdisSharedMemoryUsageReceiveData},
        {1, NdisSharedMemoryUsageUndefined, NdisSharedMemoryUsageUndefined, NdisSharedMemoryUsageUndefined},
        {6, NdisSharedMemoryUsageUndefined, NdisSharedMemoryUsageUndefined, NdisSharedMemoryUsageUndefined},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OsalSharedMemoryUsage(c.kind, FALSE, FALSE), c.plain) << c.kind;
        EXPECT_EQ(OsalSharedMemoryUsage(c.kind, TRUE, FALSE), c.plain) << c.kind;
        EXPECT_EQ(OsalSharedMemoryUsage(c.kind, TRUE, TRUE), c.splitQueue) << c.kind;
        EXPECT_EQ(OsalSharedMemoryUsage(c.kind, FALSE, TRUE), c.splitShared) << c.kind;
    }
}

// Without NdisAllocateSharedMemory the driver uses NdisMAllocateSharedMemory
// and frees through NdisMFreeSharedMemory.
TEST_F(OsalMemoryTest, LegacyPathWithoutTheNdisRoutine)
{
    ASSERT_TRUE(routines().Remove(sim::RoutineModule::Ndis, "NdisAllocateSharedMemory"));
    UseNdisVersion(sim::NdisSettings::Version(6, 85));
    OnThread([&] {
        SharedMemoryBlock block;
        ASSERT_EQ(OsalAllocateSharedMemoryBlock(kMiniportHandle, &block, 3000, 1), STATUS_SUCCESS);
        EXPECT_EQ(g_seen.sharedCalls, 0);
        const auto* record = shared().FindByAddress(block.GetVirtualAddress());
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->call, "NdisMAllocateSharedMemory");
        EXPECT_EQ(block.GetPhysicalAddress(), record->physical);
        EXPECT_EQ(block.GetSize(), 3000u);
        EXPECT_EQ(block.m_allocationHandle, nullptr);
        EXPECT_EQ(pool().Usage(kOsalSgListTag).allocations, 0u);
        OsalFreeSharedMemory(kMiniportHandle, &block);
        EXPECT_EQ(shared().LiveCount(), 0u);

        machine.State<sim::FaultPlan>().FailNext("call:NdisMAllocateSharedMemory");
        EXPECT_EQ(OsalAllocateSharedMemoryBlock(kMiniportHandle, &block, 3000, 0), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(block.GetVirtualAddress(), nullptr);
    });
}

TEST_F(OsalMemoryTest, FailuresLeaveTheBlockAsItWas)
{
    OnThread([&] {
        SharedMemoryBlock block;
        block.m_physicalAddress = 0x1234;
        block.m_memSize = 77;
        SharedMemoryRequest request = Request(10000, 1);

        g_seen.sharedAnswer = NDIS_STATUS_RESOURCES;
        EXPECT_EQ(OsalAllocateSharedMemory(kMiniportHandle, &request, &block), NDIS_STATUS_RESOURCES);
        g_seen.sharedAnswer = NDIS_STATUS_FAILURE;
        EXPECT_EQ(OsalAllocateSharedMemory(kMiniportHandle, &request, &block), NDIS_STATUS_FAILURE);
        g_seen.sharedAnswer = NDIS_STATUS_SUCCESS;
        EXPECT_EQ(pool().Usage(kOsalSgListTag).liveCount, 0u);  // the list buffer went back

        // No list buffer: the NDIS routine is not called.
        machine.State<sim::FaultPlan>().FailNext(sim::PoolState::FaultSite(kOsalSgListTag));
        const int calls = g_seen.sharedCalls;
        EXPECT_EQ(OsalAllocateSharedMemory(kMiniportHandle, &request, &block), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(g_seen.sharedCalls, calls);

        EXPECT_EQ(block.GetVirtualAddress(), nullptr);
        EXPECT_EQ(block.GetPhysicalAddress(), 0x1234u);
        EXPECT_EQ(block.GetSize(), 77u);
        EXPECT_EQ(block.m_allocationHandle, nullptr);

        // A smaller retry succeeds.
        request.length = 4096;
        ASSERT_EQ(OsalAllocateSharedMemory(kMiniportHandle, &request, &block), STATUS_SUCCESS);
        OsalFreeSharedMemory(kMiniportHandle, &block);
    });
    const auto traced = TracesWith("not allocated");
    ASSERT_EQ(traced.size(), 2u);
    EXPECT_NE(traced[0].find("10000 bytes"), std::string::npos) << traced[0];
    EXPECT_NE(traced[0].find("INSUFFICIENT_RESOURCES"), std::string::npos) << traced[0];
    EXPECT_NE(traced[1].find("0xC0000001"), std::string::npos) << traced[1];
}

TEST_F(OsalMemoryTest, FreeOfAFreeBlockDoesNothing)
{
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "NDIS routine");
        if (legacy) {
            routines().Remove(sim::RoutineModule::Ndis, "NdisAllocateSharedMemory");
            UseNdisVersion(sim::NdisSettings::Version(6, 85));
        }
        OnThread([&] {
            SharedMemoryBlock never;
            OsalFreeSharedMemory(kMiniportHandle, &never);
            OsalFreeSharedMemory(kMiniportHandle, NULL);

            SharedMemoryBlock block;
            SharedMemoryRequest request = Request(8192, 1);
            ASSERT_EQ(OsalAllocateSharedMemory(kMiniportHandle, &request, &block), STATUS_SUCCESS);
            OsalFreeSharedMemory(kMiniportHandle, &block);
            OsalFreeSharedMemory(kMiniportHandle, &block);  // frees once: no double free
            EXPECT_EQ(shared().LiveCount(), 0u);
        });
    }
}

TEST_F(OsalMemoryTest, SharedMemoryBlockRecordCopies)
{
    OnThread([&] {
        SharedMemoryBlock block;
        ASSERT_EQ(OsalAllocateSharedMemoryBlock(kMiniportHandle, &block, 4096, 0), STATUS_SUCCESS);
        SharedMemoryBlock copy;
        copy.CopyFrom(&block);
        EXPECT_EQ(copy.GetVirtualAddress(), block.GetVirtualAddress());
        EXPECT_EQ(copy.GetPhysicalAddress(), block.GetPhysicalAddress());
        EXPECT_EQ(copy.m_allocationHandle, block.m_allocationHandle);
        copy.CopyFrom(NULL);
        copy.CopyFrom(&copy);
        EXPECT_EQ(copy.GetVirtualAddress(), block.GetVirtualAddress());
        copy.Clear();
        EXPECT_EQ(copy.GetVirtualAddress(), nullptr);
        EXPECT_EQ(copy.m_allocationHandle, nullptr);
        OsalFreeSharedMemory(kMiniportHandle, &block);
    });
}

}  // namespace
