// A receive queue's list pool and its lists: the pool NDIS is asked for,
// the lists over a buffer's MDL, the failures and their event, and the
// shared-memory description of a buffer with and without header-data split.
#include <gtest/gtest.h>

#include "KorvuMessages.h"
#include "ReceiveData.h"
#include "ReceiveNetBufferList.h"
#include "ndis/NetBufferListPools.h"
#include "sim/FaultPlan.h"
#include "tests/unit/Framework/AdapterTestSupport.h"

namespace {

class ReceiveNetBufferListTest : public OneAdapterTest {
protected:
    sim::FaultPlan& faults = machine.State<sim::FaultPlan>();
    ReceiveData* queue = nullptr;
    alignas(8) UCHAR data[2048] = {};

    void SetUp() override
    {
        OneAdapterTest::SetUp();
        queueStorage = std::make_unique<ReceiveData>(adapter, 0, 3);
        queue = queueStorage.get();
    }
    std::unique_ptr<ReceiveData> queueStorage;
};

TEST_F(ReceiveNetBufferListTest, PoolAndListsAsTheQueueAsksForThem)
{
    ReceiveNetBufferList lists;
    OnThread([&] {
        ASSERT_EQ(lists.CreatePool(queue), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(lists.HasPool());
        PMDL mdl = NdisAllocateMdl(adapter->m_miniportAdapterHandle, data, sizeof data);
        ASSERT_NE(mdl, nullptr);
        PNET_BUFFER_LIST nbl = nullptr;
        ASSERT_EQ(lists.AllocateNbl(mdl, &nbl), NDIS_STATUS_SUCCESS);
        const NET_BUFFER_LIST_POOL_PARAMETERS& p =
            machine.State<sim::NetBufferListPools>().Find(NdisGetPoolFromNetBufferList(nbl))->parameters;
        EXPECT_EQ(p.Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
        EXPECT_EQ(p.Header.Revision, 1);
        EXPECT_EQ(p.Header.Size, 16);
        EXPECT_EQ(p.ProtocolId, 0);
        EXPECT_TRUE(p.fAllocateNetBuffer);
        EXPECT_EQ(p.ContextSize, 0);
        EXPECT_EQ(p.PoolTag, 0x004C4551u);  // "QEL"
        EXPECT_EQ(p.DataSize, 0u);
        PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
        EXPECT_EQ(NET_BUFFER_FIRST_MDL(nb), mdl);
        EXPECT_EQ(NET_BUFFER_DATA_OFFSET(nb), 0u);
        EXPECT_EQ(NET_BUFFER_DATA_LENGTH(nb), 0u);

        // Without split only the data record, with it the header record
        // first.
        NET_BUFFER_SHARED_MEMORY dataShared{}, headerShared{};
        const NDIS_HANDLE handle = reinterpret_cast<NDIS_HANDLE>(0x5d00);
        ReceiveNetBufferList::DescribeSharedMemory(nbl, &dataShared, handle, 4224, 2048, nullptr);
        EXPECT_EQ(nb->SharedMemoryInfo, &dataShared);
        EXPECT_EQ(dataShared.NextSharedMemorySegment, nullptr);
        EXPECT_EQ(dataShared.SharedMemoryFlags, 0u);
        EXPECT_EQ(dataShared.SharedMemoryHandle, handle);
        EXPECT_EQ(dataShared.SharedMemoryOffset, 4224u);
        EXPECT_EQ(dataShared.SharedMemoryLength, 2048u);
        ReceiveNetBufferList::DescribeSharedMemory(nbl, &dataShared, handle, 4224, 2048, &headerShared);
        EXPECT_EQ(nb->SharedMemoryInfo, &headerShared);
        EXPECT_EQ(headerShared.NextSharedMemorySegment, &dataShared);
        EXPECT_EQ(dataShared.NextSharedMemorySegment, nullptr);

        lists.FreeNbl(nbl);
        NdisFreeMdl(mdl);
        lists.FreePool();
        EXPECT_FALSE(lists.HasPool());
        lists.FreePool();  // nothing left to free
    });
}

TEST_F(ReceiveNetBufferListTest, FailuresAreResourcesAndAFailedPoolIsLogged)
{
    ReceiveNetBufferList lists;
    const std::size_t events = EventIds().size();
    faults.FailNth("call:NdisAllocateNetBufferListPool", 1);
    OnThread([&] { EXPECT_EQ(lists.CreatePool(queue), NDIS_STATUS_RESOURCES); });
    EXPECT_FALSE(lists.HasPool());
    ASSERT_EQ(EventIds().size(), events + 1);
    EXPECT_EQ(EventIds().back(), static_cast<ULONG>(EVENT_RESOURCE_POOL_FAILED));

    OnThread([&] {
        ASSERT_EQ(lists.CreatePool(queue), NDIS_STATUS_SUCCESS);
        faults.FailNth("call:NdisAllocateNetBufferAndNetBufferList", 1);
        PNET_BUFFER_LIST nbl = reinterpret_cast<PNET_BUFFER_LIST>(1);
        EXPECT_EQ(lists.AllocateNbl(nullptr, &nbl), NDIS_STATUS_RESOURCES);
        EXPECT_EQ(nbl, nullptr);
        EXPECT_EQ(lists.AllocateNbl(nullptr, &nbl), NDIS_STATUS_SUCCESS);
        lists.FreeNbl(nbl);
        lists.FreePool();
    });
    EXPECT_EQ(EventIds().size(), events + 1);  // a list is not logged: its caller undoes the packet
}

}  // namespace
