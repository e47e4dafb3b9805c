// Transmit queues of the real adapter on the device model, over their life:
// the queue-pair reset gives each queue the ring size and report-status
// interval of the transmit keywords; a queue the device stalls is found by
// the hang check and the reset it asks for completes what it held; with
// interrupt-less cleanup the send path itself completes what the device
// finished, before any interrupt's DPC runs.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "QueuePairMgmt.h"
#include "TxQ.h"
#include "device/Device.h"
#include "device/lan/TransmitEngine.h"
#include "device/pci/PciFunction.h"
#include "device/wire/FrameBuilder.h"
#include "host/NdisHost.h"
#include "host/ReceiveBench.h"
#include "host/SendEdge.h"
#include "sim/Sinks.h"

namespace {

// One machine with its adapter running under the keywords given.
struct Station {
    explicit Station(const std::map<std::string, ULONG>& keywords) : bench(host.On(0))
    {
        EXPECT_EQ(host.LoadDriver(), STATUS_SUCCESS);
        for (const auto& [name, value] : keywords) bench.SetKeyword(name, value);
        std::string why;
        started = bench.Start(&why);
        EXPECT_TRUE(started) << why;
        adapter = started ? AdapterContext::FromHandle(bench.Adapter().Context()) : nullptr;
    }
    ~Station()
    {
        if (started) bench.Stop();
        EXPECT_EQ(host.UnloadDriver(), 0u);
    }

    // The transmit queues a VSI holds (state Running).
    std::vector<TxQ*> RunningQueues()
    {
        std::vector<TxQ*> queues;
        QueuePairMgmt* pairs = adapter->QueuePairMgmt;
        for (TxQ* q = pairs->GetNextActiveTxQueue(NULL); q != NULL; q = pairs->GetNextActiveTxQueue(q))
            queues.push_back(q);
        return queues;
    }
    host::SendList UdpList()
    {
        device::wire::FrameSpec spec;
        spec.destination = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
        spec.transport = device::wire::FrameSpec::Transport::Udp;
        spec.payload = 100;
        host::SendList list;
        list.buffers.push_back({device::wire::BuildFrame(spec), {}});
        return list;
    }
    std::size_t Traced(const std::string& text)
    {
        std::size_t n = 0;
        for (const sim::TraceRecord& t : host.Records().Traces())
            if (t.text.find(text) != std::string::npos) ++n;
        return n;
    }
    host::SendEdge& Sends() { return host.Machine().State<host::SendEdge>(); }

    host::NdisHost host;
    host::ReceiveBench bench;
    AdapterContext* adapter = nullptr;
    bool started = false;
};

TEST(TransmitQueueLifeTest, TheQueuePairResetGivesEachQueueTheTransmitKeywords)
{
    struct Case {
        const char* name;
        std::map<std::string, ULONG> keywords;
        ULONG descriptors;
        ULONG rsInterval;
    };
    const Case cases[] = {
        {"defaults", {}, 512, 1},
        {"1024 descriptors, interval 4", {{"*TransmitBuffers", 1024}, {"RsInterval", 4}}, 1024, 4},
        {"256 descriptors, interval 32", {{"*TransmitBuffers", 256}, {"RsInterval", 32}}, 256, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Station s(c.keywords);
        ASSERT_TRUE(s.started);
        const std::vector<TxQ*> queues = s.RunningQueues();
        ASSERT_FALSE(queues.empty());
        for (const TxQ* q : queues) {
            EXPECT_EQ(q->m_descriptorCount, c.descriptors) << "queue " << q->m_queueIndex;
            EXPECT_EQ(q->m_rsInterval, c.rsInterval) << "queue " << q->m_queueIndex;
        }
    }
}

// A list on a queue whose head the device holds: the hang check finds the
// queue after its countdown and asks for a reset, which completes the list;
// the same traffic on a running queue is no hang.
TEST(TransmitQueueLifeTest, AQueueTheDeviceStallsIsFoundByTheHangCheck)
{
    for (const bool stall : {false, true}) {
        SCOPED_TRACE(stall ? "stalled" : "running");
        Station s({{"*NumRssQueues", 1}});
        ASSERT_TRUE(s.started);
        s.adapter->m_linkState.mediaState = LinkStateRecord::kMediaConnected;
        device::lan::TransmitEngine& engine = s.host.Device().TxEngine(0);
        QueuePairMgmt* pairs = s.adapter->QueuePairMgmt;
        const std::vector<TxQ*> queues = s.RunningQueues();
        ASSERT_FALSE(queues.empty());
        if (stall)
            for (const TxQ* q : queues) engine.Stall(pairs->GetHardwareQueueIndex(q->m_queueIndex), true);
        const std::vector<std::uint64_t> ids = s.Sends().Send(s.bench.Adapter(), {s.UdpList(), s.UdpList()});
        ASSERT_EQ(ids.size(), 2u);
        s.host.Sim().RunFor(10 * sim::kNsPerMs);
        s.Sends().Collect();
        EXPECT_EQ(s.Sends().Completions().size(), stall ? 0u : 2u);

        const host::AdapterDriver::HangWatch watch = s.bench.Adapter().WatchForHangs(6, 5 * sim::kNsPerSec);
        if (!stall) {
            EXPECT_EQ(watch.hangs, 0u);
            EXPECT_EQ(s.Traced("stalled ("), 0u);
            continue;
        }
        EXPECT_GE(watch.hangs, 1u) << "the hang check found the queue";
        EXPECT_GE(s.Traced("stalled ("), 1u);
        EXPECT_GE(s.Traced("Hang detected: 1 transmit stalls with link up"), 1u);
        EXPECT_FALSE(watch.resetLost);
        ASSERT_FALSE(watch.resets.empty());
        for (const TxQ* q : queues) engine.Stall(pairs->GetHardwareQueueIndex(q->m_queueIndex), false);
        s.host.Sim().RunFor(100 * sim::kNsPerMs);
        s.Sends().Collect();
        EXPECT_EQ(s.Sends().Completions().size(), 2u) << "the reset gave back what the queue held";
    }
}

// "RsInterval" 4: a send call's last packet asks the device for a report
// besides every fourth, so a lone packet completes and a burst still asks
// rarely (counted in the device's report write-backs).
TEST(TransmitQueueLifeTest, TheLastPacketOfASendAsksForAReport)
{
    const struct {
        std::size_t lists;
        std::uint64_t reports;
    } cases[] = {{1, 1}, {3, 1}, {16, 4}, {6, 2}};  // packets 1; 2-4; 5-20; 21-26
    Station s({{"RsInterval", 4}, {"*NumRssQueues", 1}});
    ASSERT_TRUE(s.started);
    s.adapter->m_linkState.mediaState = LinkStateRecord::kMediaConnected;
    device::lan::TransmitEngine& engine = s.host.Device().TxEngine(0);
    std::size_t completed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.lists) + " lists in one send");
        const std::uint64_t before = engine.Totals().reported;
        s.Sends().Send(s.bench.Adapter(), std::vector<host::SendList>(c.lists, s.UdpList()));
        s.host.Sim().RunFor(10 * sim::kNsPerMs);
        s.Sends().Collect();
        completed += c.lists;
        EXPECT_EQ(s.Sends().Completions().size(), completed) << "every list completed without later traffic";
        EXPECT_EQ(engine.Totals().reported - before, c.reports);
    }
}

// "EnableIntlessTxCleanup" with "TxCleanupInterval" 1: the send that wrote
// the packet finds the device's write-back and completes it at once; without
// it the list waits for the queue's interrupt.
TEST(TransmitQueueLifeTest, InterruptLessCleanupCompletesFromTheSendPath)
{
    for (const ULONG intless : {0u, 1u}) {
        SCOPED_TRACE(intless != 0 ? "interrupt-less cleanup" : "cleanup by interrupt");
        Station s({{"EnableIntlessTxCleanup", intless}, {"TxCleanupInterval", 1}, {"*NumRssQueues", 1}});
        ASSERT_TRUE(s.started);
        s.adapter->m_linkState.mediaState = LinkStateRecord::kMediaConnected;
        // The function's interrupts stay off: only the send path can clean up.
        device::pci::MsixTable& msix = s.host.Device().Function(0).Msix();
        msix.SetFunctionMask(true);
        s.Sends().Send(s.bench.Adapter(), {s.UdpList()});
        s.Sends().Send(s.bench.Adapter(), {s.UdpList()});
        s.host.Sim().RunFor(10 * sim::kNsPerMs);
        s.Sends().Collect();
        if (intless != 0) {
            EXPECT_GE(s.Sends().Completions().size(), 1u) << "the second send completed the first";
        } else {
            EXPECT_EQ(s.Sends().Completions().size(), 0u);
        }
        msix.SetFunctionMask(false);
        s.host.Sim().RunFor(100 * sim::kNsPerMs);
    }
}

}  // namespace
