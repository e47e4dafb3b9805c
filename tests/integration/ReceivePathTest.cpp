// The receive path through the whole driver: frames from the wire or
// straight into a receive queue of the device, the DPC's pass over the
// queue (batches per indication, the per-DPC limit, a caller's budget,
// resources status), the protocol edge's returns back into the queues, and
// no allocation however many frames go through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AdapterContext.h"
#include "Interrupt/InterruptCtrl.h"
#include "QueuePairMgmt.h"
#include "Receive.h"
#include "ReceiveData.h"
#include "device/wire/FrameBuilder.h"
#include "host/NdisHost.h"
#include "host/ReceiveBench.h"
#include "memory/PoolState.h"
#include "ndis/ReceiveIndications.h"
#include "sim/Sinks.h"
#include "trace/TraceState.h"

namespace {

using device::wire::FrameSpec;

class ReceivePathTest : public ::testing::Test {
protected:
    ReceivePathTest() : bench(host.On(0)) {
        host.Machine().State<sim::WppState>().Set(TRACE_LEVEL_INFORMATION, 0xFFFFFFFFu);
        EXPECT_EQ(host.LoadDriver(), STATUS_SUCCESS);
        std::string why;
        started = bench.Start(&why);
        EXPECT_TRUE(started) << why;
        adapter = AdapterContext::FromHandle(bench.Adapter().Context());
    }
    ~ReceivePathTest() override {
        bench.Stop();
        EXPECT_EQ(host.UnloadDriver(), 0u);
    }

    std::vector<std::uint8_t> Frame(std::size_t payload = 64) {
        FrameSpec spec;
        spec.destination = bench.Mac();
        spec.transport = FrameSpec::Transport::Udp;
        spec.payload = payload;
        return device::wire::BuildFrame(spec);
    }
    ReceiveData* Queue(ULONG index) { return adapter->QueuePairMgmt->GetRxQueue(index); }
    // The device writes `count` frames into the queue's ring at once.
    void IntoQueue(ULONG queue, std::size_t count, std::size_t payload = 64) {
        const std::vector<std::uint8_t> frame = Frame(payload);
        for (std::size_t i = 0; i < count; ++i)
            host.Device().RxEngine(0).Receive(Queue(queue)->m_hwQueueIndex, frame.data(), frame.size());
    }
    // One pass of the receive component over the queue, at DISPATCH_LEVEL
    // with the vector's lock held, as the DPC makes it.
    BOOLEAN Pass(ReceiveData* queue, RxDpcBudget* budget) {
        BOOLEAN result = FALSE;
        const ULONG vector = queue->m_queueVectorActive.Defined() ? queue->m_queueVectorActive.Value() : 0;
        host.CallOnNdisThread("receive pass", [&] {
            KIRQL irql;
            KeRaiseIrql(DISPATCH_LEVEL, &irql);
            SpinLock* vLock = adapter->InterruptCtrl.GetVectorLock(vector);
            vLock->Acquire();
            result = adapter->Receive->ProcessRxQueue(queue, budget, vector);
            vLock->Release();
            KeLowerIrql(irql);
        });
        return result;
    }
    host::ProtocolEdge& Edge() { return bench.Edge(); }

    host::NdisHost host;
    host::ReceiveBench bench;
    AdapterContext* adapter = nullptr;
    bool started = false;
};

// The sizes of the indications since `from`, in order.
std::vector<std::size_t> IndicationSizes(const host::ProtocolEdge& edge, std::size_t from = 0) {
    std::vector<std::size_t> sizes;
    std::uint64_t last = ~0ull;
    for (std::size_t i = from; i < edge.Received().size(); ++i) {
        if (edge.Received()[i].indication != last) sizes.push_back(0);
        last = edge.Received()[i].indication;
        ++sizes.back();
    }
    return sizes;
}

std::uint64_t PoolAllocations(sim::Machine& machine) {
    std::uint64_t n = 0;
    for (const sim::PoolTagUsage& t : machine.State<sim::PoolState>().Tags()) n += t.allocations;
    return n;
}

// 300 completed descriptors with 64 per indication and 256 per DPC: four
// indications of 64 and no fifth pass; a caller's budget of 10 stops at 10
// and says more is pending; the rest runs the ring dry.
TEST_F(ReceivePathTest, APassIndicatesInBatchesUpToItsLimitsAndABudget) {
    ASSERT_TRUE(started);
    ReceiveData* q = Queue(0);
    Edge().SetReturnPolicy(host::ProtocolEdge::ReturnPolicy::Hold);
    // The queue not Running: the DPCs the frames raise leave them in the ring.
    q->m_queueState = QueueState::Started;
    IntoQueue(0, 300);
    host.Sim().RunFor(sim::kNsPerMs);
    q->m_queueState = QueueState::Running;
    ASSERT_TRUE(Edge().Received().empty());

    RxDpcBudget budget = {RxDpcBudget::kUseQueueLimit, 0, 0};
    EXPECT_FALSE(Pass(q, &budget));
    EXPECT_EQ(IndicationSizes(Edge()), (std::vector<std::size_t>{64, 64, 64, 64}));
    EXPECT_EQ(budget.flags & RxDpcBudget::kBudgetUsedUp, 0u);
    for (const host::ReceivedList& r : Edge().Received()) {
        EXPECT_EQ(r.receiveFlags, 0x801u);
        EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    }

    budget = {10, 0, 0};
    EXPECT_FALSE(Pass(q, &budget));
    EXPECT_EQ(Edge().Received().size(), 266u);
    EXPECT_NE(budget.flags & RxDpcBudget::kBudgetUsedUp, 0u);
    EXPECT_EQ(budget.indicated, 10u);
    EXPECT_EQ(adapter->Receive->GetBudgetedPasses(), 1u);

    budget = {RxDpcBudget::kUseQueueLimit, RxDpcBudget::kBudgetUsedUp, 0};
    EXPECT_TRUE(Pass(q, &budget));
    EXPECT_EQ(Edge().Received().size(), 300u);
    EXPECT_EQ(budget.flags & RxDpcBudget::kBudgetUsedUp, 0u);
    EXPECT_EQ(adapter->Receive->GetPacketsHeldByNdis(), 300u);
}

// Held lists drain the ring: below "MinHardwareOwnedPacketCount" posted
// descriptors the lists carry NDIS_STATUS_RESOURCES, go up with the
// resources flag and come back before the indication returns; a batch
// never mixes the two statuses.
TEST_F(ReceivePathTest, ResourcesBatchesComeBackAtOnceAndNeverMixWithSuccess) {
    ASSERT_TRUE(started);
    Edge().SetReturnPolicy(host::ProtocolEdge::ReturnPolicy::Hold);
    for (int burst = 0; burst < 10; ++burst) {
        IntoQueue(0, 50);
        host.Sim().RunFor(sim::kNsPerMs);
    }
    std::size_t success = 0, resources = 0;
    std::uint64_t indication = ~0ull;
    NDIS_STATUS status = 0;
    for (const host::ReceivedList& r : Edge().Received()) {
        if (r.indication == indication) {
            EXPECT_EQ(r.status, status) << "one indication, one status";
        }
        indication = r.indication;
        status = r.status;
        if (r.status == NDIS_STATUS_RESOURCES) {
            ++resources;
            EXPECT_EQ(r.receiveFlags, 0x803u);
        } else {
            ++success;
            EXPECT_EQ(r.receiveFlags, 0x801u);
        }
    }
    EXPECT_GT(success, 0u);
    EXPECT_GT(resources, 0u);
    EXPECT_EQ(Edge().Held(), success) << "resources lists are never held";
    EXPECT_EQ(adapter->Receive->GetPacketsHeldByNdis(), success);
}

// A return that mixes queues 0, 1 and 0 gives every packet back to its own
// queue.
TEST_F(ReceivePathTest, AReturnMixingQueuesGivesEachPacketToItsQueue) {
    ASSERT_TRUE(started);
    ReceiveData* q1 = Queue(1);
    if (q1 == nullptr || q1->m_queueState != QueueState::Running) GTEST_SKIP() << "the adapter runs one receive queue";
    Edge().SetReturnPolicy(host::ProtocolEdge::ReturnPolicy::Hold);
    IntoQueue(0, 2);
    IntoQueue(1, 1);
    host.Sim().RunFor(sim::kNsPerMs);
    ASSERT_EQ(Edge().Held(), 3u);
    EXPECT_EQ(Queue(0)->GetPacketsHeldByNdis(), 2u);
    EXPECT_EQ(q1->GetPacketsHeldByNdis(), 1u);
    // Returned as queue 0, 1, 0.
    Edge().SetReturnRoutine([](sim::Machine&, NDIS_HANDLE handle, PNET_BUFFER_LIST chain, ULONG) {
        PNET_BUFFER_LIST zero[2] = {}, one = nullptr;
        std::size_t zeros = 0;
        for (PNET_BUFFER_LIST l = chain; l != nullptr; l = l->Next) {
            const RxPacket* packet = static_cast<const RxPacket*>(NET_BUFFER_LIST_MINIPORT_RESERVED(l)[0]);
            if (packet->QueueIndex == 0 && zeros < 2) zero[zeros++] = l;
            if (packet->QueueIndex == 1) one = l;
        }
        if (zeros != 2 || one == nullptr) {
            ADD_FAILURE() << "two lists of queue 0 and one of queue 1";
            return;
        }
        zero[0]->Next = one;
        one->Next = zero[1];
        zero[1]->Next = nullptr;
        sim::ReturnNetBufferLists(handle, zero[0], 0);
    });
    host.CallOnNdisThread("return", [&] {
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        Edge().ReturnHeld();
        KeLowerIrql(irql);
    });
    EXPECT_EQ(Queue(0)->GetPacketsHeldByNdis(), 0u);
    EXPECT_EQ(q1->GetPacketsHeldByNdis(), 0u);
}

// A frame over two buffers (dropped: longer than the adapter's 1514-byte
// frames) comes back as single buffers: both descriptors are the driver's
// or the ring's again.
TEST_F(ReceivePathTest, AChainedFrameGoesBackAsSingleBuffers) {
    ASSERT_TRUE(started);
    ReceiveData* q = Queue(0);
    const std::vector<std::uint8_t> frame = Frame(q->GetBufferSize() + 600);
    const std::uint64_t descriptors = host.Device().RxEngine(0).Totals().descriptors;
    host.Device().RxEngine(0).Receive(q->m_hwQueueIndex, frame.data(), frame.size());
    host.Sim().RunFor(sim::kNsPerMs);
    ASSERT_EQ(host.Device().RxEngine(0).Totals().descriptors, descriptors + 2) << "the frame spans two buffers";
    EXPECT_EQ(q->GetPacketsHeldByNdis(), 0u) << "both buffers back";
    EXPECT_EQ(q->m_packetFreeList.ReadLength() + q->m_descriptors.GetHardwareDescriptorCount(), q->GetPacketCount());
}

// Receiving and returning 10,000 frames allocates nothing.
TEST_F(ReceivePathTest, TenThousandFramesAllocateNothing) {
    ASSERT_TRUE(started);
    // Bursts within what adaptive queuing keeps posted.
    IntoQueue(0, 50);
    host.Sim().RunFor(sim::kNsPerMs);
    const std::uint64_t before = PoolAllocations(host.Machine());
    const std::size_t received = Edge().Received().size();
    for (int burst = 0; burst < 200; ++burst) {
        IntoQueue(0, 50);
        host.Sim().RunFor(sim::kNsPerMs);
    }
    EXPECT_EQ(Edge().Received().size() - received, 10000u);
    EXPECT_EQ(PoolAllocations(host.Machine()), before);
    Edge().ClearReceived();
}

}  // namespace
