// The receive path through the whole driver: frames from the wire or
// straight into a receive queue of the device, the DPC's pass over the
// queue (batches per indication, the per-DPC limit, a caller's budget,
// resources status), the protocol edge's returns back into the queues, and
// no allocation however many frames go through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "AdapterContext.h"
#include "DeviceResourceContext.h"
#include "KorvuEvents.h"
#include "Interrupt/InterruptCtrl.h"
#include "QueuePairMgmt.h"
#include "Receive.h"
#include "ReceiveData.h"
#include "device/wire/FrameBuilder.h"
#include "host/NdisHost.h"
#include "host/OidClient.h"
#include "host/ReceiveBench.h"
#include "memory/NdisSettings.h"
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
    }
    ~ReceivePathTest() override {
        bench.Stop();
        EXPECT_EQ(host.UnloadDriver(), 0u);
    }
    void SetUp() override
    {
        Configure(bench);
        std::string why;
        started = bench.Start(&why);
        EXPECT_TRUE(started) << why;
        adapter = AdapterContext::FromHandle(bench.Adapter().Context());
    }
    // The keywords of a fixture, before the adapter starts.
    virtual void Configure(host::ReceiveBench&) {}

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
        IntoQueue(queue, count, Frame(payload));
    }
    void IntoQueue(ULONG queue, std::size_t count, const std::vector<std::uint8_t>& frame)
    {
        for (std::size_t i = 0; i < count; ++i)
            host.Device().RxEngine(0).Receive(Queue(queue)->m_hwQueueIndex, frame.data(), frame.size());
    }
    // What the edge received of one frame the device wrote into queue 0.
    std::vector<host::ReceivedList> Receive(const std::vector<std::uint8_t>& frame)
    {
        const std::size_t before = Edge().Received().size();
        IntoQueue(0, 1, frame);
        host.Sim().RunFor(sim::kNsPerMs);
        const std::vector<host::ReceivedList>& all = Edge().Received();
        return std::vector<host::ReceivedList>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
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

// Two receive queues on the main VSI ("*NumRssQueues" 2, VM queues off):
// the device writes into either ring straight away.
class TwoQueueReceiveTest : public ReceivePathTest {
protected:
    void Configure(host::ReceiveBench& b) override
    {
        b.SetKeyword("*RSS", 1);
        b.SetKeyword("*NumRssQueues", 2);
        b.SetKeyword("*MaxRssProcessors", 4);
        b.SetKeyword("*VMQ", 0);
    }
};

// A return that mixes queues 0, 1 and 0 gives every packet back to its own
// queue.
TEST_F(TwoQueueReceiveTest, AReturnMixingQueuesGivesEachPacketToItsQueue)
{
    ASSERT_TRUE(started);
    ReceiveData* q1 = Queue(1);
    ASSERT_TRUE(q1 != nullptr && q1->m_queueState == QueueState::Running) << "two receive queues running";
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

// Frames up to the adapter's maximum frame ("*JumboPacket" 1514 and a tag)
// are indicated whole; a longer one comes back from the device as a
// receive error in one buffer and is dropped, its buffer back in the ring.
TEST_F(ReceivePathTest, AFrameAboveTheFrameSizeIsNeverIndicated)
{
    ASSERT_TRUE(started);
    ReceiveData* q = Queue(0);
    struct Case {
        std::size_t length;  // of the frame on the wire, its tag included
        bool tagged;
        bool indicated;
    };
    const Case cases[] = {
        {1514, false, true}, {1518, true, true}, {1519, true, false}, {1600, false, false}, {9014, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes" << (c.tagged ? ", tagged" : ""));
        FrameSpec spec;
        spec.destination = bench.Mac();
        if (c.tagged) spec.tag = 5;
        spec.payload = c.length - (c.tagged ? 4 : 0) - 14 - 20 - 8;
        const std::vector<std::uint8_t> frame = device::wire::BuildFrame(spec);
        ASSERT_EQ(frame.size(), c.length);
        const std::uint64_t dropped = q->m_statistics.droppedPackets;
        const std::uint64_t oversize = host.Device().RxEngine(0).Totals().oversize;
        const std::vector<host::ReceivedList> lists = Receive(frame);
        if (c.indicated) {
            ASSERT_EQ(lists.size(), 1u);
            EXPECT_EQ(lists[0].dataLength, c.length - (c.tagged ? 4 : 0));
            EXPECT_EQ(q->m_statistics.droppedPackets, dropped);
        } else {
            EXPECT_TRUE(lists.empty());
            EXPECT_EQ(host.Device().RxEngine(0).Totals().oversize, oversize + 1);
            EXPECT_EQ(q->m_statistics.droppedPackets, dropped + 1);
        }
    }
    EXPECT_EQ(q->GetPacketsHeldByNdis(), 0u);
    EXPECT_EQ(q->m_packetFreeList.ReadLength() + q->m_descriptors.GetHardwareDescriptorCount(), q->GetPacketCount());
}

// The receive checksum offloads on (as the bench's INF sets them): each
// list carries the device's verdicts, good and bad, per protocol.
TEST_F(ReceivePathTest, ListsCarryTheDevicesChecksumVerdicts)
{
    ASSERT_TRUE(started);
    struct Case {
        const char* what;
        std::uint16_t etherType;
        FrameSpec::Transport transport;
        bool badIp, badTransport;
        std::uintptr_t info;  // NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO receive bits
    };
    constexpr std::uintptr_t kTcpFailed = 0x1, kUdpFailed = 0x2, kIpFailed = 0x4, kTcpGood = 0x8, kUdpGood = 0x10,
                             kIpGood = 0x20;
    const Case cases[] = {
        {"IPv4 UDP", 0x0800, FrameSpec::Transport::Udp, false, false, kIpGood | kUdpGood},
        {"IPv4 TCP", 0x0800, FrameSpec::Transport::Tcp, false, false, kIpGood | kTcpGood},
        {"IPv4 bad header", 0x0800, FrameSpec::Transport::Tcp, true, false, kIpFailed | kTcpGood},
        {"IPv4 TCP bad", 0x0800, FrameSpec::Transport::Tcp, false, true, kIpGood | kTcpFailed},
        {"IPv4 UDP bad", 0x0800, FrameSpec::Transport::Udp, false, true, kIpGood | kUdpFailed},
        {"IPv6 TCP", 0x86DD, FrameSpec::Transport::Tcp, false, false, kTcpGood},
        {"IPv6 UDP bad", 0x86DD, FrameSpec::Transport::Udp, false, true, kUdpFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FrameSpec spec;
        spec.destination = bench.Mac();
        spec.etherType = c.etherType;
        spec.transport = c.transport;
        spec.badIpChecksum = c.badIp;
        spec.badTransportChecksum = c.badTransport;
        const std::vector<host::ReceivedList> lists = Receive(device::wire::BuildFrame(spec));
        ASSERT_EQ(lists.size(), 1u);
        EXPECT_EQ(lists[0].checksumInfo, c.info);
    }
}

// The checksum keywords off (their default): no list carries a verdict.
class ReceiveWithoutChecksumOffloadTest : public ReceivePathTest {
protected:
    void Configure(host::ReceiveBench& b) override { b.SetChecksumOffload(0); }
};

TEST_F(ReceiveWithoutChecksumOffloadTest, ListsCarryNoChecksumVerdict)
{
    ASSERT_TRUE(started);
    for (FrameSpec::Transport transport : {FrameSpec::Transport::Udp, FrameSpec::Transport::Tcp}) {
        FrameSpec spec;
        spec.destination = bench.Mac();
        spec.transport = transport;
        spec.badTransportChecksum = true;
        const std::vector<host::ReceivedList> lists = Receive(device::wire::BuildFrame(spec));
        ASSERT_EQ(lists.size(), 1u);
        EXPECT_EQ(lists[0].checksumInfo, 0u);
    }
}

// Jumbo frames ("*JumboPacket" 9014) over chained 2048-byte buffers.
class JumboReceiveTest : public ReceivePathTest {
protected:
    void Configure(host::ReceiveBench& b) override { b.SetKeyword("*JumboPacket", 9014); }
};

// A 9014-byte frame over five buffers is indicated whole and comes back as
// single buffers: every descriptor is the driver's or the ring's again.
TEST_F(JumboReceiveTest, AChainedFrameIsIndicatedWholeAndGoesBackAsSingleBuffers)
{
    ASSERT_TRUE(started);
    ReceiveData* q = Queue(0);
    ASSERT_EQ(q->GetBufferSize(), 2048u);
    FrameSpec spec;
    spec.destination = bench.Mac();
    spec.payload = 9014 - 14 - 20 - 8;
    const std::vector<std::uint8_t> frame = device::wire::BuildFrame(spec);
    const std::uint64_t descriptors = host.Device().RxEngine(0).Totals().descriptors;
    const std::vector<host::ReceivedList> lists = Receive(frame);
    ASSERT_EQ(host.Device().RxEngine(0).Totals().descriptors, descriptors + 5) << "the frame spans five buffers";
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_TRUE(lists[0].complete);
    EXPECT_EQ(lists[0].frame, frame);
    EXPECT_EQ(q->GetPacketsHeldByNdis(), 0u) << "every buffer back";
    EXPECT_EQ(q->m_packetFreeList.ReadLength() + q->m_descriptors.GetHardwareDescriptorCount(), q->GetPacketCount());
    // Above it: one buffer with the receive error, dropped.
    spec.payload += 20;
    EXPECT_TRUE(Receive(device::wire::BuildFrame(spec)).empty());
    EXPECT_EQ(host.Device().RxEngine(0).Totals().descriptors, descriptors + 6);
}

// OID_GEN_CURRENT_PACKET_FILTER as NDIS sends it: a u32, else refused with
// the length it needs; directed reception (the bench set it at start) lets
// frames from the wire reach the edge.
TEST_F(ReceivePathTest, ThePacketFilterSetTakesAU32AndAppliesDirectedReception)
{
    ASSERT_TRUE(started);
    host::OidClient oids(host.Machine(), bench.Adapter(), host.Machine().State<sim::NdisSettings>().ndisVersion);
    host::OidClient::Options atDispatch;
    atDispatch.path = host::AdapterDriver::OidPath::Direct;
    atDispatch.atDispatch = true;
    struct Case {
        std::vector<UCHAR> bytes;
        bool dispatch;
        NDIS_STATUS status;
        UINT bytesNeeded;
        UINT bytesRead;
    };
    const Case cases[] = {
        // Without a buffer the length needed is not told.
        {{}, false, NDIS_STATUS_INVALID_LENGTH, 0, 0},
        {{1, 0, 0}, false, NDIS_STATUS_INVALID_LENGTH, 4, 0},
        {{NDIS_PACKET_TYPE_BROADCAST, 0, 0, 0}, false, NDIS_STATUS_SUCCESS, 0, 4},
        {{NDIS_PACKET_TYPE_DIRECTED, 0, 0, 0}, false, NDIS_STATUS_SUCCESS, 0, 4},
        // The MAC rule needs PASSIVE_LEVEL.
        {{NDIS_PACKET_TYPE_DIRECTED, 0, 0, 0}, true, NDIS_STATUS_NOT_SUPPORTED, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes.size() << " bytes" << (c.dispatch ? " at DISPATCH_LEVEL" : ""));
        const host::OidClient::Answer answer =
            oids.Set(OID_GEN_CURRENT_PACKET_FILTER, c.bytes, c.dispatch ? atDispatch : host::OidClient::Options{});
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.bytesNeeded, c.bytesNeeded);
        EXPECT_EQ(answer.bytesRead, c.bytesRead);
    }
    FrameSpec spec;
    spec.destination = bench.Mac();
    const std::vector<std::uint8_t> frame = device::wire::BuildFrame(spec);
    const std::size_t before = Edge().Received().size();
    host.Device().Port(0).Arrive(frame);
    host.Sim().RunFor(sim::kNsPerMs);
    EXPECT_EQ(Edge().Received().size(), before + 1) << "a frame to the port's address reaches the edge";
}

// Each indication writes "Receive_NBLsIndicated" (30) with the adapter's
// index ("EnableETW" is on by default: the device ordinal) and the count.
TEST_F(ReceivePathTest, AnIndicationWritesItsEtwEvent)
{
    ASSERT_TRUE(started);
    host.Machine().State<sim::EtwState>().EnableProvider(KorvuEtwProviderGuid);
    ReceiveData* q = Queue(0);
    Edge().SetReturnPolicy(host::ProtocolEdge::ReturnPolicy::Hold);
    q->m_queueState = QueueState::Started;
    IntoQueue(0, 3);
    host.Sim().RunFor(sim::kNsPerMs);
    q->m_queueState = QueueState::Running;
    host.Records().Clear();
    RxDpcBudget budget = {RxDpcBudget::kUseQueueLimit, 0, 0};
    EXPECT_TRUE(Pass(q, &budget));
    ASSERT_EQ(IndicationSizes(Edge()), (std::vector<std::size_t>{3}));
    std::vector<std::vector<std::uint64_t>> events;
    for (const sim::EtwRecord& r : host.Records().Etw()) {
        if (r.id != 30) continue;
        std::vector<std::uint64_t> values;
        for (const std::vector<std::uint8_t>& d : r.data) {
            std::uint64_t v = 0;
            EXPECT_EQ(d.size(), sizeof v);
            std::memcpy(&v, d.data(), std::min(d.size(), sizeof v));
            values.push_back(v);
        }
        events.push_back(values);
    }
    const std::uint64_t ordinal = adapter->m_deviceResourceContext->GetDeviceOrdinal();
    EXPECT_EQ(events, (std::vector<std::vector<std::uint64_t>>{{ordinal, 3}}));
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
