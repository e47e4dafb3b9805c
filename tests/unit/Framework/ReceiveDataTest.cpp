// A receive queue's resources: the ring with its halving retry, the buffer
// chunks and packets with the shrink to what could be built (and the failure
// below 64 packets), every allocation failure undone without leaks, posting
// and returns bounded by the adaptive size and the empty slot, the held
// count and the queue try-lock; the intrusive FIFO underneath.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AdapterStateMachine.h"
#include "AdapterTestSupport.h"
#include "EtwProvider.h"
#include "GenericQueue.h"
#include "KorvuMessages.h"
#include "Receive.h"
#include "ReceiveConfiguration.h"
#include "ReceiveData.h"
#include "memory/PoolState.h"
#include "memory/SharedMemoryState.h"
#include "registry/Registry.h"
#include "sim/FaultPlan.h"
#include "sim/Sinks.h"
#include "trace/TraceState.h"

namespace {

constexpr ULONG kMemoryFailed = static_cast<ULONG>(EVENT_MEMORY_FAILED);               // 0xE004002C
constexpr ULONG kResourcePoolFailed = static_cast<ULONG>(EVENT_RESOURCE_POOL_FAILED);  // 0xE004002D

// Tags of everything a receive queue allocates from pool.
const std::set<std::string> kReceiveTags = {"RxPk", "RxBf", "RxCk", "RxNd", "A00R", "KvSg"};

// The product's descriptor operations as the queue sees them: a read
// descriptor carries the buffer's address, and each tail write is recorded.
class DescriptorWriter : public Receive {
public:
    explicit DescriptorWriter(AdapterContext* adapter) : Receive(adapter) {}
    void WriteRxDescriptor(RxBuffer* buffer, ReceiveData* queue, PVOID ringEntry) override
    {
        std::memcpy(ringEntry, &buffer->DataMemory.PhysicalAddress, sizeof(ULONG64));
        ++descriptors;
    }
    void WriteTail(ReceiveData* queue) override { tails.push_back(queue->m_descriptors.GetTailIndex()); }
    ULONG descriptors = 0;
    std::vector<ULONG> tails;
};

class ReceiveDataTest : public OneAdapterTest {
protected:
    void SetUp() override
    {
        OneAdapterTest::SetUp();
        writer = std::make_unique<DescriptorWriter>(adapter);
        receiveSwap = std::make_unique<SlotSwap<Receive>>(adapter->Receive, writer.get());
    }
    void TearDown() override
    {
        if (rx != nullptr) {
            OnThread([&] { rx->Free(); });
            rx.reset();
        }
        faults().ClearAll();
        receiveSwap.reset();
        OneAdapterTest::TearDown();
    }

    sim::FaultPlan& faults() { return machine.State<sim::FaultPlan>(); }

    // A configured queue of `ring` descriptors (packets and buffers alike).
    ReceiveData* MakeQueue(ULONG ring = 512, ULONG index = 0)
    {
        rx = std::make_unique<ReceiveData>(adapter, QType::Receive, index);
        OnThread([&] {
            rx->Configure();
            rx->SetQueueSize(ring, FALSE);
        });
        return rx.get();
    }

    NDIS_STATUS Allocate()
    {
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        OnThread([&] { status = rx->Allocate(); });
        return status;
    }

    // The shared-memory routine the driver uses on this NDIS.
    std::string SharedMemorySite() const
    {
        return g_osalRoutines.ndisAllocateSharedMemory != nullptr ? "call:NdisAllocateSharedMemory"
                                                                  : "call:NdisMAllocateSharedMemory";
    }

    // Pool blocks of the receive tags still allocated.
    std::vector<std::string> LiveReceivePool()
    {
        std::vector<std::string> live;
        for (const sim::PoolTagUsage& usage : machine.State<sim::PoolState>().Live())
            if (kReceiveTags.count(usage.name) != 0)
                live.push_back(usage.name + " x" + std::to_string(usage.liveCount));
        return live;
    }
    std::size_t LiveSharedMemory() { return machine.State<sim::SharedMemoryState>().LiveCount(); }
    void ExpectNothingLeft(const char* when)
    {
        EXPECT_TRUE(LiveReceivePool().empty()) << when << ": " << testing::PrintToString(LiveReceivePool());
        EXPECT_EQ(LiveSharedMemory(), 0u) << when;
    }

    std::vector<ULONG> ReceiveEvents()
    {
        std::vector<ULONG> ids;
        for (ULONG id : EventIds())
            if (id == kMemoryFailed || id == kResourcePoolFailed) ids.push_back(id);
        return ids;
    }

    // Moves `count` packets from the free list to the hardware, as queue
    // start does (without a device to write to).
    void PostFromFreeList(ULONG count)
    {
        OnThread([&] {
            rx->m_packetFreeList.Lock();
            for (ULONG i = 0; i < count; ++i) {
                RxPacket* packet = rx->m_packetFreeList.PopFront();
                ASSERT_NE(packet, nullptr);
                rx->PostPacket(packet);
            }
            rx->m_packetFreeList.Unlock();
        });
    }

    // Takes `count` packets back from the ring as the DPC does and gives
    // them to NDIS; returns them as one chain.
    RxPacket* IndicateFromRing(ULONG count)
    {
        RxPacket* chain = nullptr;
        RxPacket* last = nullptr;
        for (ULONG i = 0; i < count; ++i) {
            RxPacket* packet = rx->m_packets.Get(rx->m_descriptors.GetCleanIndex());
            EXPECT_NE(packet, nullptr);
            if (packet == nullptr) break;
            EXPECT_EQ(packet->Owner, RxPacketOwner::Hardware);
            packet->Owner = RxPacketOwner::Miniport;
            rx->m_descriptors.AdvanceClean();
            packet->Link = nullptr;
            if (last == nullptr)
                chain = packet;
            else
                last->Link = packet;
            last = packet;
        }
        return chain;
    }

    std::unique_ptr<ReceiveData> rx;
    std::unique_ptr<DescriptorWriter> writer;
    std::unique_ptr<SlotSwap<Receive>> receiveSwap;
};

// ---- the intrusive FIFO

struct Element {
    Element* link;
    int value;
};

TEST(GenericQueueTest, FifoOrderChainsAtTheFrontAndTheLowWaterMark)
{
    Element e[6] = {{nullptr, 0}, {nullptr, 1}, {nullptr, 2}, {nullptr, 3}, {nullptr, 4}, {nullptr, 5}};
    GenericQueue<Element> q;
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_EQ(q.PopFront(), nullptr);
    q.PushBack(&e[0]);
    q.PushBack(&e[1]);
    // A chain of three goes in front, in its own order.
    e[2].link = &e[3];
    e[3].link = &e[4];
    e[4].link = nullptr;
    q.PushFrontChain(&e[2]);
    EXPECT_EQ(q.ReadLength(), 5u);
    EXPECT_EQ(q.GetLowWaterMark(), 0xFFFFu);
    std::vector<int> order;
    for (Element* x = q.PopFront(); x != nullptr; x = q.PopFront()) {
        order.push_back(x->value);
        EXPECT_EQ(x->link, nullptr);
    }
    EXPECT_EQ(order, (std::vector<int>{2, 3, 4, 0, 1}));
    EXPECT_EQ(q.ReadLength(), 0u);
    EXPECT_EQ(q.GetLowWaterMark(), 0u);
    // A chain on an empty queue: its last element is the new tail.
    e[0].link = &e[1];
    e[1].link = nullptr;
    q.PushFrontChain(&e[0]);
    q.PushBack(&e[5]);
    EXPECT_EQ(q.PopFront(), &e[0]);
    EXPECT_EQ(q.PopFront(), &e[1]);
    EXPECT_EQ(q.PopFront(), &e[5]);
    EXPECT_TRUE(q.IsEmpty());
}

// ---- buffer sizes

// A buffer holds a whole frame unless descriptors chain, in a size the
// queue context can describe: whole units of 128 bytes, at most 127 of them.
TEST(ReceiveBufferTest, TheBufferSizeHoldsTheFrameInUnitsTheDeviceTakes)
{
    struct Case {
        ULONG frame;
        ULONG encap;
        BOOLEAN chaining;
        BOOLEAN powerOfTwo;
        ULONG size;
    };
    const Case cases[] = {
        {1514, 0, TRUE, FALSE, 2048},                                    // chained frames: 2048 always
        {9014, 0, TRUE, TRUE, 2048},     {1514, 0, FALSE, FALSE, 1536},  // 1522 would be taken as 1408
        {1514, 120, FALSE, FALSE, 1664}, {9014, 0, FALSE, FALSE, 9088},  // 9022
        {1514, 0, FALSE, TRUE, 2048},    {2040, 0, FALSE, TRUE, 2048},
        {2041, 0, FALSE, TRUE, 4096},    {4088, 0, FALSE, TRUE, 4096},
        {8184, 0, FALSE, TRUE, 8192},    {9014, 0, FALSE, TRUE, 16256},  // 16384 is 0 in the context's 7 bits
        {9014, 256, FALSE, FALSE, 9344},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frame << " + " << c.encap << (c.chaining ? " chained" : "")
                                        << (c.powerOfTwo ? " power of two" : ""));
        const ULONG size = ReceiveBuffer::ComputeBufferSize(c.frame, c.encap, c.chaining, c.powerOfTwo);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(size % 128, 0u);
        EXPECT_LE(size >> 7, 127u);
        if (!c.chaining) {
            EXPECT_GE(size, c.frame + c.encap) << "one descriptor per frame";
        }
    }
}

// ---- the queue try-lock

TEST_F(ReceiveDataTest, TheTryLockHoldsOnlyARunningQueueNobodyHas)
{
    struct Case {
        ULONG state;
        LONG inProcess;
        BOOLEAN locked;
        LONG after;
    };
    const Case cases[] = {
        {QueueState::Running, 0, TRUE, QueueData::Q_BUSY},
        {QueueState::Started, 0, FALSE, 0},
        {QueueState::Stopped, 0, FALSE, 0},
        {QueueState::Running, QueueData::Q_BUSY, FALSE, QueueData::Q_BUSY},
    };
    ReceiveData* q = MakeQueue();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " in process " << c.inProcess);
        q->m_queueState = c.state;
        q->m_queueInProcess = c.inProcess;
        BOOLEAN locked = FALSE;
        OnThread([&] { locked = q->TryLock(); });
        EXPECT_EQ(locked, c.locked);
        EXPECT_EQ(q->m_queueInProcess, c.after);
        if (locked) {
            OnThread([&] { q->Unlock(); });
            EXPECT_EQ(q->m_queueInProcess, 0);
        }
    }
    q->m_queueInProcess = 0;
    EXPECT_TRUE(FailedChecks().empty());
}

// ---- the ring

TEST_F(ReceiveDataTest, TheRingIsHalvedUntilItsMemoryCanBeHadAndNeverBelow128)
{
    struct Case {
        ULONG requested;
        ULONG failures;  // shared-memory requests refused before one succeeds
        NDIS_STATUS status;
        ULONG ring;
    };
    const Case cases[] = {
        {512, 0, NDIS_STATUS_SUCCESS, 512}, {4096, 2, NDIS_STATUS_SUCCESS, 1024}, {256, 1, NDIS_STATUS_SUCCESS, 128},
        {256, 2, NDIS_STATUS_RESOURCES, 0}, {100, 0, NDIS_STATUS_RESOURCES, 0},
    };
    OnThread([] { ASSERT_TRUE(NT_SUCCESS(EtwProviderRegister())); });
    machine.State<sim::EtwState>().EnableProvider(KorvuEtwProviderGuid);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.requested << " descriptors, " << c.failures << " refusals");
        MakeQueue(c.requested);
        machine.State<sim::Sinks>().Clear();
        const std::uint64_t callsBefore = faults().Uses(SharedMemorySite());
        if (c.failures != 0) faults().FailNext(SharedMemorySite(), c.failures);
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        OnThread([&] { status = rx->m_descriptors.AllocateRing(rx.get()); });
        faults().ClearAll();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(rx->GetRingSize(), c.ring);
        // One try per size from the one asked for down to 128.
        EXPECT_EQ(faults().Uses(SharedMemorySite()) - callsBefore,
                  c.requested < 128 ? 0u : c.failures + (c.status == NDIS_STATUS_SUCCESS ? 1u : 0u));
        if (c.status == NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(rx->GetRingPhysicalAddress() % 4096, 0u);
            EXPECT_EQ(rx->m_descriptors.GetRing(), rx->m_ringCursor.GetVirtualAddress());
            EXPECT_EQ(rx->m_packetConfig.GetCurrentAdaptiveSize(), c.ring);
            EXPECT_EQ(rx->m_ring.GetSize(), 32 * c.ring + 4096);
        }
        const auto& etw = machine.State<sim::Sinks>().Etw();
        ASSERT_EQ(etw.size(), 1u);
        EXPECT_EQ(etw[0].id, 31);
        ASSERT_EQ(etw[0].data.size(), 2u);
        std::uint64_t value = 0;
        std::memcpy(&value, etw[0].data[1].data(), sizeof value);
        EXPECT_EQ(value, c.ring);
        OnThread([&] { rx->m_descriptors.FreeRing(rx.get()); });
        EXPECT_EQ(LiveSharedMemory(), 0u);
    }
    OnThread([] { EtwProviderUnregister(); });
}

// ---- packets

TEST_F(ReceiveDataTest, AQueueRunsWithThePacketsItCouldBuildAndFailsBelow64)
{
    struct Case {
        ULONG firstRefused;  // the first packet block refused (0: none)
        NDIS_STATUS status;
        ULONG packets;
        ULONG ring;
        std::vector<ULONG> events;
    };
    const std::vector<Case> cases = {
        {0, NDIS_STATUS_SUCCESS, 512, 512, {}},
        {101, NDIS_STATUS_SUCCESS, 100, 100, {}},
        {65, NDIS_STATUS_SUCCESS, 64, 64, {}},
        {64, NDIS_STATUS_RESOURCES, 63, 512, {kMemoryFailed}},
        {1, NDIS_STATUS_RESOURCES, 0, 512, {kMemoryFailed}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "packet " << c.firstRefused << " refused");
        MakeQueue(512);
        machine.State<sim::Sinks>().Clear();
        if (c.firstRefused != 0) faults().FailFrom("pool:RxPk", c.firstRefused);
        EXPECT_EQ(Allocate(), c.status);
        faults().ClearAll();
        EXPECT_EQ(ReceiveEvents(), c.events);
        EXPECT_EQ(rx->GetPacketCount(), c.packets);
        if (c.status == NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(rx->GetRingSize(), c.ring);
            EXPECT_EQ(rx->m_packetFreeList.ReadLength(), c.packets);
            EXPECT_EQ(rx->GetPacketsHeldByNdis(), 0u);
            EXPECT_EQ(rx->m_packetConfig.GetCurrentAdaptiveSize(), c.ring);
        } else {
            ExpectNothingLeft("after the failure");
        }
        OnThread([&] { rx->Free(); });
        ExpectNothingLeft("after Free");
    }
    EXPECT_TRUE(FailedChecks().empty()) << testing::PrintToString(FailedChecks());
}

// Every buffer lies inside its chunk, starts 128-byte aligned in front of
// its pad, and no two overlap; the MDL describes exactly the buffer.
TEST_F(ReceiveDataTest, BuffersAreCarvedAlignedAndApartInsideTheirChunks)
{
    MakeQueue(512);
    ASSERT_EQ(Allocate(), NDIS_STATUS_SUCCESS);
    const ULONG size = rx->GetBufferSize();
    const ULONG pad = rx->m_bufferConfig.GetBufferPad();
    std::vector<RxPacket*> packets;
    for (RxPacket* p = rx->m_packetFreeList.PeekFront(); p != nullptr && packets.size() < 600; p = p->Link)
        packets.push_back(p);
    ASSERT_EQ(packets.size(), 512u);
    ULONG64 previousEnd = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        const RxPacket* p = packets[i];
        EXPECT_EQ(p->Owner, RxPacketOwner::Miniport);
        EXPECT_EQ(p->FirstRxPacket, p);
        EXPECT_EQ(p->LastRxPacket, p);
        const RxBuffer* b = p->Buffer;
        ASSERT_NE(b, nullptr);
        EXPECT_EQ((b->DataMemory.PhysicalAddress - pad) % 128, 0u);
        EXPECT_EQ(b->DataMemory.Length, size);
        EXPECT_GE(b->DataMemory.PhysicalAddress, b->RawMemory.PhysicalAddress + pad);
        EXPECT_EQ(b->DataMemory.Offset - b->RawMemory.Offset,
                  static_cast<ULONG>(b->DataMemory.PhysicalAddress - b->RawMemory.PhysicalAddress));
        EXPECT_GE(b->RawMemory.PhysicalAddress, previousEnd) << "buffers overlap";
        previousEnd = b->RawMemory.PhysicalAddress + b->RawMemory.Length;
        const auto* chunk = machine.State<sim::SharedMemoryState>().FindByAddress(
            static_cast<PUCHAR>(b->DataMemory.VirtualAddress) - b->DataMemory.Offset);
        ASSERT_NE(chunk, nullptr) << "the offset leads back to the chunk's start";
        EXPECT_LE(b->DataMemory.Offset + size, chunk->length);
        ASSERT_NE(b->NdisMdl.Mdl, nullptr);
        EXPECT_EQ(MmGetMdlVirtualAddress(b->NdisMdl.Mdl), b->DataMemory.VirtualAddress);
        EXPECT_EQ(MmGetMdlByteCount(b->NdisMdl.Mdl), size);
        EXPECT_EQ(b->NdisMdl.MdlByteOffset, MmGetMdlByteOffset(b->NdisMdl.Mdl));
        // The packet's list points back at it and describes the buffer's
        // place in its chunk.
        const PNET_BUFFER_LIST nbl = p->NetBufferList;
        ASSERT_NE(nbl, nullptr);
        EXPECT_EQ(NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0], p);
        EXPECT_EQ(nbl->SourceHandle, adapter->m_miniportAdapterHandle);
        ASSERT_NE(NET_BUFFER_LIST_FIRST_NB(nbl), nullptr);
        EXPECT_EQ(NET_BUFFER_FIRST_MDL(NET_BUFFER_LIST_FIRST_NB(nbl)), b->NdisMdl.Mdl);
        EXPECT_EQ(NET_BUFFER_SHARED_MEM_SEGMENT_INFO(NET_BUFFER_LIST_FIRST_NB(nbl)), &b->dataSharedMem);
        EXPECT_EQ(b->dataSharedMem.SharedMemoryOffset, b->DataMemory.Offset);
        EXPECT_EQ(b->dataSharedMem.SharedMemoryLength, size);
        EXPECT_EQ(b->dataSharedMem.SharedMemoryHandle, b->DataMemory.SharedMemoryHandle);
    }
}

// A refusal at any allocation a queue makes fails it or shrinks it, and
// whatever it built goes back.
TEST_F(ReceiveDataTest, EveryRefusedAllocationIsUndoneWithoutLeaks)
{
    struct Case {
        std::string site;
        std::uint64_t k;  // the k-th use from now fails, and every one after
        NDIS_STATUS status;
        std::vector<ULONG> events;
    };
    const std::vector<Case> cases = {
        {SharedMemorySite(), 1, NDIS_STATUS_RESOURCES, {kResourcePoolFailed}},  // ring
        {SharedMemorySite(), 2, NDIS_STATUS_RESOURCES, {kResourcePoolFailed}},  // chunks
        {"pool:RxCk", 1, NDIS_STATUS_RESOURCES, {kResourcePoolFailed}},
        {"pool:RxNd", 1, NDIS_STATUS_RESOURCES, {kResourcePoolFailed}},
        {"pool:A00R", 1, NDIS_STATUS_RESOURCES, {kResourcePoolFailed}},
        {"pool:RxBf", 1, NDIS_STATUS_RESOURCES, {kMemoryFailed}},
        {"pool:RxBf", 200, NDIS_STATUS_SUCCESS, {}},
        {"call:NdisAllocateMdl", 1, NDIS_STATUS_RESOURCES, {kMemoryFailed}},
        {"call:NdisAllocateMdl", 300, NDIS_STATUS_SUCCESS, {}},
        {"call:NdisAllocateNetBufferListPool", 1, NDIS_STATUS_RESOURCES, {kResourcePoolFailed}},
        {"call:NdisAllocateNetBufferAndNetBufferList", 1, NDIS_STATUS_RESOURCES, {kMemoryFailed}},
        {"call:NdisAllocateNetBufferAndNetBufferList", 130, NDIS_STATUS_SUCCESS, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.site << " from use " << c.k);
        MakeQueue(512);
        machine.State<sim::Sinks>().Clear();
        faults().FailFrom(c.site, c.k);
        EXPECT_EQ(Allocate(), c.status);
        faults().ClearAll();
        EXPECT_EQ(ReceiveEvents(), c.events);
        if (c.status == NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(rx->GetPacketCount(), c.k - 1);
            EXPECT_EQ(rx->GetRingSize(), c.k - 1);
        } else {
            ExpectNothingLeft("after the failure");
        }
        OnThread([&] { rx->Free(); });
        ExpectNothingLeft("after Free");
    }
}

// ---- posting and returns

// The return path posts in steps of at least the refill batch, keeps one
// free packet back and never posts past the adaptive size (or the ring) less
// the empty slot; an adaptive size below what is posted allows nothing. A
// step ends with one tail write, only while the adapter runs.
TEST_F(ReceiveDataTest, ReturnsRefillInBatchesWithinTheAdaptiveSize)
{
    struct Case {
        ULONG adaptive;   // the current adaptive size
        ULONG posted;     // descriptors the hardware owns before
        ULONG returned;   // packets NDIS gives back (one more is free already)
        BOOLEAN running;  // the adapter's state
        ULONG postable;   // GetPostableCount before the return
        ULONG after;      // descriptors the hardware owns after
    };
    const Case cases[] = {
        {512, 400, 7, TRUE, 111, 400},     // 7 spare: below the batch of 8
        {512, 400, 8, TRUE, 111, 408},     // one step of 8
        {512, 400, 111, TRUE, 111, 511},   // up to the empty slot
        {512, 400, 111, FALSE, 111, 511},  // posted, but no tail written
        {256, 200, 100, TRUE, 55, 255},    // bounded by the adaptive size
        {96, 200, 100, TRUE, 0, 200},      // adaptive size below what is posted: nothing
        {96, 95, 100, TRUE, 0, 95},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "adaptive " << c.adaptive << " posted " << c.posted << " returned "
                                        << c.returned << (c.running ? " running" : " not running"));
        MakeQueue(512);
        ASSERT_EQ(Allocate(), NDIS_STATUS_SUCCESS);
        // Everything the ring takes is posted, then the DPC indicates what is
        // not meant to stay posted.
        PostFromFreeList(511);
        RxPacket* held = IndicateFromRing(511 - c.posted);
        ASSERT_EQ(rx->m_packetFreeList.ReadLength(), 1u);
        EXPECT_EQ(rx->GetPacketsHeldByNdis(), 511 - c.posted);
        rx->m_packetConfig.SetCurrentAdaptiveSize(c.adaptive);
        EXPECT_EQ(rx->GetPostableCount(), c.postable);
        adapter->State->m_adapterState = c.running ? AdapterState::Running : AdapterState::Initializing;
        writer->tails.clear();
        const ULONG tailBefore = rx->m_descriptors.GetTailIndex();
        // The first `returned` come back now, the rest afterwards.
        RxPacket* cut = held;
        for (ULONG i = 1; i < c.returned; ++i) cut = cut->Link;
        RxPacket* rest = cut->Link;
        cut->Link = nullptr;
        OnThread([&] { rx->ReturnPacket(held, 0); });
        EXPECT_EQ(rx->m_descriptors.GetHardwareDescriptorCount(), c.after);
        EXPECT_GE(rx->m_packetFreeList.ReadLength(), 1u) << "one free packet is kept back";
        const ULONG tail = rx->m_descriptors.GetTailIndex();
        EXPECT_EQ(writer->tails, (c.running && c.after != c.posted ? std::vector<ULONG>{tail} : std::vector<ULONG>{}));
        if (c.after != c.posted) {
            // The packet at the old tail is posted, its descriptor written,
            // and the slot at the new tail holds none.
            const RxPacket* first = rx->m_packets.Get(tailBefore);
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(first->Owner, RxPacketOwner::Hardware);
            ULONG64 address = 0;
            std::memcpy(&address, rx->m_descriptors.GetDescriptor(tailBefore), sizeof address);
            EXPECT_EQ(address, first->Buffer->DataMemory.PhysicalAddress);
            if (c.running) {
                EXPECT_EQ(rx->m_packets.Get(tail), nullptr);
            }
        }
        if (rest != nullptr) OnThread([&] { rx->ReturnPacket(rest, 0); });
        EXPECT_LE(rx->m_descriptors.GetHardwareDescriptorCount(), rx->GetRingSize() - 1);
        EXPECT_EQ(rx->GetPacketsHeldByNdis(), 0u);
        OnThread([&] { rx->Free(); });
    }
    EXPECT_TRUE(FailedChecks().empty()) << testing::PrintToString(FailedChecks());
}

// Packets posted and packets free all go when the queue is freed; the ring
// positions start again at 0.
TEST_F(ReceiveDataTest, FreeingAPostedQueueDestroysEveryPacket)
{
    MakeQueue(256);
    ASSERT_EQ(Allocate(), NDIS_STATUS_SUCCESS);
    PostFromFreeList(200);
    EXPECT_EQ(rx->m_descriptors.GetHardwareDescriptorCount(), 200u);
    EXPECT_EQ(rx->m_descriptors.GetTailIndex(), 200u);
    OnThread([&] { rx->Free(); });
    ExpectNothingLeft("after Free");
    EXPECT_FALSE(rx->IsRingAllocated());
    EXPECT_EQ(rx->m_descriptors.GetHardwareDescriptorCount(), 0u);
    EXPECT_TRUE(FailedChecks().empty()) << testing::PrintToString(FailedChecks());
}

// A VF's queue takes what the VF's message gives: its ring is the VF's own.
TEST_F(ReceiveDataTest, AVfQueueIsSizedByItsMessage)
{
    struct Case {
        ULONG headerBufferSize;
        BOOLEAN split;
    };
    for (const Case& c : {Case{0, FALSE}, Case{0x10000, FALSE}, Case{256, TRUE}}) {
        SCOPED_TRACE(c.headerBufferSize);
        ReceiveData q(adapter, QType::Receive, 3);
        q.ConfigureForVf(nullptr, 1024, 3072, c.headerBufferSize, 0x12345000);
        EXPECT_EQ(q.GetRingSize(), 1024u);
        EXPECT_EQ(q.GetPacketCount(), 1024u);
        EXPECT_EQ(q.m_bufferPool.GetBufferCount(), 1024u);
        EXPECT_EQ(q.GetBufferSize(), 3072u);
        EXPECT_EQ(q.IsHeaderDataSplitEnabled(), c.split);
        EXPECT_EQ(q.m_headerBuffers.GetBufferCount(), c.split ? 1024u : 0u);
        EXPECT_EQ(q.GetRingPhysicalAddress(), 0x12345000u);
        EXPECT_FALSE(q.m_ring.IsAllocated()) << "the PF allocates no ring for it";
        EXPECT_EQ(q.GetPacketsHeldByNdis(), 0u) << "nor packets";
        q.m_headerBuffers.SetEnabled(FALSE);
    }
}

// A received packet counts by its destination kind: unicast first, then
// broadcast, multicast otherwise, with the bytes of its net buffer.
TEST_F(ReceiveDataTest, ReceivedPacketsCountByDestinationKind)
{
    ReceiveData* q = MakeQueue(128);
    RxBuffer buffer{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST nbl{};
    nbl.FirstNetBuffer = &nb;
    RxPacket packet{};
    packet.Buffer = &buffer;
    packet.NetBufferList = &nbl;
    const struct {
        ULONG flags;
        ULONG bytes;
    } rows[] = {
        {RxParseFlags::Unicast, 60},
        {RxParseFlags::Unicast | RxParseFlags::Broadcast, 100},
        {RxParseFlags::Broadcast, 1514},
        {RxParseFlags::Multicast, 200},
        {0, 64},
    };
    for (const auto& row : rows) {
        buffer.ParseFlags = row.flags;
        nb.DataLength = row.bytes;
        q->CountReceivedPacket(&packet);
    }
    EXPECT_EQ(q->m_statistics.unicastPackets, 2u);
    EXPECT_EQ(q->m_statistics.unicastBytes, 160u);
    EXPECT_EQ(q->m_statistics.broadcastPackets, 1u);
    EXPECT_EQ(q->m_statistics.broadcastBytes, 1514u);
    EXPECT_EQ(q->m_statistics.multicastPackets, 2u);
    EXPECT_EQ(q->m_statistics.multicastBytes, 264u);
}

// The receive keywords size a queue: without chaining every frame fits one
// buffer of whole 128-byte units, also at the largest size.
TEST_F(ReceiveDataTest, TheKeywordsSizeTheQueueAndItsBuffers)
{
    struct Case {
        ULONG chaining;
        ULONG padReceiveBuffer;
        ULONG jumbo;
        ULONG receiveBuffers;
        ULONG bufferSize;
        ULONG ring;
    };
    const Case cases[] = {
        {1, 0, 1514, 512, 2048, 512},
        {0, 0, 1514, 1000, 1536, 512},
        {0, 0, 9014, 256, 9088, 256},
        {0, 1, 9014, 256, 16256, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "chaining " << c.chaining << " pad " << c.padReceiveBuffer << " frame "
                                        << c.jumbo);
        Port& port = AddPort();
        auto& registry = machine.State<sim::Registry>();
        registry.SetDword(port.handle.registryPath, "EnableRxDescriptorChaining", c.chaining);
        registry.SetDword(port.handle.registryPath, "PadReceiveBuffer", c.padReceiveBuffer);
        registry.SetDword(port.handle.registryPath, "*JumboPacket", c.jumbo);
        registry.SetDword(port.handle.registryPath, "*ReceiveBuffers", c.receiveBuffers);
        AdapterContextQel* other = Create(port);
        ASSERT_NE(other, nullptr);
        OnThread([&] { other->ReceiveConfiguration->Validate(); });
        {
            ReceiveData q(other, QType::Receive, 0);
            NDIS_STATUS status = NDIS_STATUS_FAILURE;
            OnThread([&] {
                q.Configure();
                status = q.Allocate();
            });
            EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
            EXPECT_EQ(q.GetBufferSize(), c.bufferSize);
            EXPECT_EQ(q.GetRingSize(), c.ring);
            EXPECT_EQ(q.GetPacketCount(), c.ring);
            const RxPacket* p = q.m_packetFreeList.PeekFront();
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(MmGetMdlByteCount(p->Buffer->NdisMdl.Mdl), c.bufferSize);
            EXPECT_GE(c.bufferSize, c.chaining != 0 ? 2048u : c.jumbo) << "one descriptor per frame";
            OnThread([&] { q.Free(); });
        }
        Release(other);
    }
}

}  // namespace
