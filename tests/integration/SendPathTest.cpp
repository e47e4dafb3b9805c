// The send path of a running adapter: the send handler's gate and checks,
// the scatter-gather request per net buffer (inline, later, refused), the
// queue choice, parking and draining when the descriptor writer has no
// room, and the completion of each list once, with the first failure any of
// its net buffers met. The descriptor writer is a script here (Send answers
// written or no room), so that what the send path decides is what is seen.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "DataCenterBridging.h"
#include "DriverGlobals.h"
#include "OffloadConfiguration.h"
#include "Products/TransmitQel.h"
#include "QueuePairMgmt.h"
#include "TransmitConfiguration.h"
#include "TransmitPacket.h"
#include "TxQ.h"
#include "host/NdisHost.h"
#include "host/ReceiveBench.h"
#include "ndis/AdapterRecords.h"
#include "ndis/SendScatterGather.h"
#include "sim/FaultPlan.h"
#include "sim/Sinks.h"
#include "trace/TraceState.h"

namespace {

// A descriptor writer that takes `room` net buffers and refuses the rest.
class ScriptedTransmit : public TransmitQel {
public:
    explicit ScriptedTransmit(AdapterContext* adapter) : TransmitQel(adapter) {}

    NDIS_STATUS Send(PNET_BUFFER netBuffer, TxQ* txQ) override
    {
        if (failing != 0) {
            --failing;
            return NDIS_STATUS_FAILURE;
        }
        if (room == 0) {
            ++refused;
            return NDIS_STATUS_RESOURCES;
        }
        --room;
        written.push_back(netBuffer);
        queues.push_back(txQ->m_queueIndex);
        return STATUS_PENDING;
    }
    BOOLEAN NeedsCoalescing(PNET_BUFFER, struct _SCATTER_GATHER_LIST*) override { return FALSE; }

    ULONG room = 1000;
    ULONG refused = 0;
    ULONG failing = 0;  // the next net buffers the writer fails outright
    std::vector<PNET_BUFFER> written;
    std::vector<ULONG> queues;
};

// One list of net buffers over bytes of its own, one MDL per net buffer
// (or two, split at `split`).
struct TestList {
    NET_BUFFER_LIST list{};
    std::vector<std::unique_ptr<NET_BUFFER>> buffers;
    std::vector<std::unique_ptr<MDL>> mdls;
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> bytes;

    static PMDL MakeMdl(std::vector<std::uint8_t>& data, std::size_t offset, std::size_t length,
                        std::vector<std::unique_ptr<MDL>>& owner)
    {
        auto mdl = std::make_unique<MDL>();
        std::memset(mdl.get(), 0, sizeof(MDL));
        mdl->Size = sizeof(MDL);
        mdl->MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL;
        std::uint8_t* va = data.data() + offset;
        mdl->StartVa = PAGE_ALIGN(va);
        mdl->ByteOffset = BYTE_OFFSET(va);
        mdl->ByteCount = static_cast<ULONG>(length);
        mdl->MappedSystemVa = va;
        owner.push_back(std::move(mdl));
        return owner.back().get();
    }

    void Add(std::size_t length, std::size_t split = 0)
    {
        bytes.push_back(std::make_unique<std::vector<std::uint8_t>>(length, 0x5A));
        std::vector<std::uint8_t>& data = *bytes.back();
        for (std::size_t i = 0; i < 6 && i < length; ++i) data[i] = 0x02;  // a unicast destination
        auto nb = std::make_unique<NET_BUFFER>();
        std::memset(nb.get(), 0, sizeof(NET_BUFFER));
        PMDL first = MakeMdl(data, 0, split != 0 ? split : length, mdls);
        if (split != 0) first->Next = MakeMdl(data, split, length - split, mdls);
        nb->MdlChain = first;
        nb->CurrentMdl = first;
        nb->DataLength = static_cast<ULONG>(length);
        if (!buffers.empty())
            buffers.back()->Next = nb.get();
        else
            list.FirstNetBuffer = nb.get();
        buffers.push_back(std::move(nb));
    }
};

// Lockless sending switched on and off in a configuration read already.
class LocklessSwitch : public TransmitConfiguration {
public:
    static void Set(TransmitConfiguration* configuration, UCHAR value)
    {
        static_cast<LocklessSwitch*>(configuration)->m_enableLocklessTx.currentValue = value;
    }
};
void LocklessOn(TransmitConfiguration* c) { LocklessSwitch::Set(c, 1); }
void LocklessOff(TransmitConfiguration* c) { LocklessSwitch::Set(c, 0); }

ULONG s_processor = 0;

class SendPathTest : public ::testing::Test {
protected:
    SendPathTest() : bench(host.On(0))
    {
        host.Machine().State<sim::WppState>().Set(TRACE_LEVEL_INFORMATION, 0xFFFFFFFFu);
        EXPECT_EQ(host.LoadDriver(), STATUS_SUCCESS);
        std::string why;
        started = bench.Start(&why);
        EXPECT_TRUE(started) << why;
        adapter = AdapterContext::FromHandle(bench.Adapter().Context());
        // The script runs the test program's copy of the driver: give it
        // the driver-wide record the image has.
        g_driverGlobals.ndisVersion = kNdisVersion685Test;
        script = std::make_unique<ScriptedTransmit>(adapter);
        saved = adapter->Transmit;
        adapter->Transmit = script.get();
        adapter->m_linkState.mediaState = LinkStateRecord::kMediaConnected;
    }
    ~SendPathTest() override
    {
        adapter->Transmit = saved;
        bench.Stop();
        EXPECT_EQ(host.UnloadDriver(), 0u);
    }

    static constexpr ULONG kNdisVersion685Test = 0x00060055;

    sim::AdapterRecords& Records() { return host.Machine().State<sim::AdapterRecords>(); }
    sim::SendScatterGather& Lists() { return host.Machine().State<sim::SendScatterGather>(); }

    // Sends the chain through the adapter's send handler (at PASSIVE_LEVEL).
    void SendChain(std::vector<TestList*> lists)
    {
        for (std::size_t i = 0; i + 1 < lists.size(); ++i) lists[i]->list.Next = &lists[i + 1]->list;
        bench.Adapter().Send(&lists.front()->list);
    }
    // Finishes a written net buffer as completion would.
    void Finish(PNET_BUFFER nb, NDIS_STATUS status = NDIS_STATUS_SUCCESS)
    {
        host.CallOnNdisThread("finish", [&] {
            KIRQL irql;
            KeRaiseIrql(DISPATCH_LEVEL, &irql);
            script->CompleteNetBuffer(nb, status);
            KeLowerIrql(irql);
        });
    }
    void FinishAll()
    {
        std::vector<PNET_BUFFER> written = script->written;
        script->written.clear();
        for (PNET_BUFFER nb : written) Finish(nb);
    }
    TxQ* Queue(ULONG index) { return adapter->QueuePairMgmt->GetTxQueue(index); }
    ULONG Drain(TxQ* queue)
    {
        ULONG sent = 0;
        host.CallOnNdisThread("drain", [&] {
            KIRQL irql;
            KeRaiseIrql(DISPATCH_LEVEL, &irql);
            sent = script->DrainPendingQueue(queue);
            KeLowerIrql(irql);
        });
        return sent;
    }
    // The completions since the last call, as (list, status).
    std::vector<sim::CompletedSend> Completed() { return Records().TakeCompletedSends(); }

    host::NdisHost host;
    host::ReceiveBench bench;
    AdapterContext* adapter = nullptr;
    std::unique_ptr<ScriptedTransmit> script;
    Transmit* saved = nullptr;
    bool started = false;
};

// The gate, in its order: pause states and a data path turned off answer
// PAUSED, a reset RESET_IN_PROGRESS, NDIS not running FAILURE, the link down
// MEDIA_DISCONNECTED, a DCB change RESOURCES; an adapter stopped by the stop
// method lets the list through to its queue, which answers PAUSED. Each
// list completes once, with nothing left mapped.
TEST_F(SendPathTest, TheGateRefusesAChainWholeInItsOrder)
{
    ASSERT_TRUE(started);
    struct Case {
        const char* name;
        ULONG ndisState, adapterState;
        BOOLEAN dataPath;
        LONG media;
        BOOLEAN dcbChange;
        NDIS_STATUS expected;
    } cases[] = {
        {"paused", NdisState::Paused, AdapterState::Running, TRUE, 1, FALSE, NDIS_STATUS_PAUSED},
        {"pausing", NdisState::Pausing, AdapterState::Resetting, TRUE, 1, FALSE, NDIS_STATUS_PAUSED},
        {"restarting", NdisState::Restarting, AdapterState::Running, TRUE, 1, FALSE, NDIS_STATUS_PAUSED},
        {"data path off", NdisState::Running, AdapterState::Resetting, FALSE, 1, FALSE, NDIS_STATUS_PAUSED},
        {"resetting", NdisState::Running, AdapterState::Resetting, TRUE, 0, TRUE, NDIS_STATUS_RESET_IN_PROGRESS},
        {"ndis initializing", NdisState::Initializing, AdapterState::Running, TRUE, 1, FALSE, NDIS_STATUS_FAILURE},
        {"stopped by the stop method", NdisState::Running, AdapterState::Stopped, TRUE, 0, TRUE, NDIS_STATUS_PAUSED},
        {"link down", NdisState::Running, AdapterState::Running, TRUE, 0, TRUE, NDIS_STATUS_MEDIA_DISCONNECTED},
        {"link unknown", NdisState::Running, AdapterState::Running, TRUE, -1, FALSE, NDIS_STATUS_MEDIA_DISCONNECTED},
        {"DCB change", NdisState::Running, AdapterState::Running, TRUE, 1, TRUE, NDIS_STATUS_RESOURCES},
        {"running", NdisState::Running, AdapterState::Running, TRUE, 1, FALSE, NDIS_STATUS_SUCCESS},
    };
    AdapterStateMachine* state = adapter->State;
    const ULONG ndisState = state->m_ndisState, adapterState = state->m_adapterState;
    const BOOLEAN dataPath = adapter->m_dataPathEnabled;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state->m_ndisState = c.ndisState;
        state->m_adapterState = c.adapterState;
        adapter->m_dataPathEnabled = c.dataPath;
        adapter->m_linkState.mediaState = c.media;
        adapter->Dcb->SetReconfigurationInProgress(c.dcbChange);
        TestList a, b;
        a.Add(60);
        b.Add(60);
        b.Add(100);
        SendChain({&a, &b});
        FinishAll();
        std::vector<sim::CompletedSend> done = Completed();
        ASSERT_EQ(done.size(), 2u);
        EXPECT_EQ(done[0].status, c.expected);
        EXPECT_EQ(done[1].status, c.expected);
        EXPECT_EQ(Lists().OutstandingCount(), 0u);
    }
    state->m_ndisState = ndisState;
    state->m_adapterState = adapterState;
    adapter->m_dataPathEnabled = dataPath;
    adapter->Dcb->SetReconfigurationInProgress(FALSE);
}

// Lists the send path cannot serve fail the whole chain: a net buffer of 16
// bytes (17 pass), a list without net buffers, an offload the adapter has
// off, offsets outside the packet, an MSS above the descriptor's 14 bits.
TEST_F(SendPathTest, RequestsTheAdapterCannotServeFailTheChain)
{
    ASSERT_TRUE(started);
    OffloadSettings& settings = const_cast<OffloadSettings&>(adapter->OffloadConfiguration->GetSettings());
    settings.lsoV2Ipv4.currentValue = 1;
    settings.lsoV2Ipv6.currentValue = 0;
    settings.tcpIpv4Checksum.currentValue = 1;
    settings.udpIpv6Checksum.currentValue = 0;
    const auto lsoV2 = [](ULONG mss, ULONG offset, bool ipv6) {
        NDIS_TCP_LARGE_SEND_OFFLOAD_NET_BUFFER_LIST_INFO info{};
        info.LsoV2Transmit.MSS = mss;
        info.LsoV2Transmit.TcpHeaderOffset = offset;
        info.LsoV2Transmit.Type = NDIS_TCP_LARGE_SEND_OFFLOAD_V2_TYPE;
        info.LsoV2Transmit.IPVersion = ipv6 ? 1 : 0;
        return info.Value;
    };
    const auto checksum = [](bool ipv4, bool ipv6, bool tcp, bool udp, ULONG offset) {
        NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO info{};
        info.Transmit.IsIPv4 = ipv4;
        info.Transmit.IsIPv6 = ipv6;
        info.Transmit.TcpChecksum = tcp;
        info.Transmit.UdpChecksum = udp;
        info.Transmit.TcpHeaderOffset = offset;
        return info.Value;
    };
    struct Case {
        const char* name;
        std::vector<std::size_t> lengths;
        PVOID lso, csum;
        NDIS_STATUS expected;
    } cases[] = {
        {"16 bytes", {16}, NULL, NULL, NDIS_STATUS_FAILURE},
        {"17 bytes", {17}, NULL, NULL, NDIS_STATUS_SUCCESS},
        {"a later net buffer of 16", {60, 16}, NULL, NULL, NDIS_STATUS_FAILURE},
        {"no net buffer", {}, NULL, NULL, NDIS_STATUS_FAILURE},
        {"LSO V2 IPv4", {4000}, lsoV2(1460, 34, false), NULL, NDIS_STATUS_SUCCESS},
        {"LSO V2 IPv6 with only IPv4 on", {4000}, lsoV2(1460, 54, true), NULL, NDIS_STATUS_FAILURE},
        {"MSS above 14 bits", {40000}, lsoV2(16384, 34, false), NULL, NDIS_STATUS_FAILURE},
        {"MSS at 14 bits", {40000}, lsoV2(16383, 34, false), NULL, NDIS_STATUS_SUCCESS},
        {"TCP header past the packet", {60}, lsoV2(1460, 41, false), NULL, NDIS_STATUS_FAILURE},
        {"TCP header ends the packet", {60}, lsoV2(1460, 40, false), NULL, NDIS_STATUS_SUCCESS},
        {"TCP/IPv4 checksum", {60}, NULL, checksum(true, false, true, false, 34), NDIS_STATUS_SUCCESS},
        {"checksum TCP header past the packet",
         {60},
         NULL,
         checksum(true, false, true, false, 50),
         NDIS_STATUS_FAILURE},
        {"UDP/IPv6 checksum off", {80}, NULL, checksum(false, true, false, true, 0), NDIS_STATUS_FAILURE},
        {"TCP and UDP at once", {80}, NULL, checksum(true, false, true, true, 34), NDIS_STATUS_FAILURE},
        {"no family", {80}, NULL, checksum(false, false, true, false, 34), NDIS_STATUS_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestList bad, good;
        for (std::size_t length : c.lengths) bad.Add(length);
        bad.list.NetBufferListInfo[TcpLargeSendNetBufferListInfo] = c.lso;
        bad.list.NetBufferListInfo[TcpIpChecksumNetBufferListInfo] = c.csum;
        good.Add(60);
        SendChain({&good, &bad});
        FinishAll();
        std::vector<sim::CompletedSend> done = Completed();
        ASSERT_EQ(done.size(), 2u);
        for (const sim::CompletedSend& d : done) EXPECT_EQ(d.status, c.expected);
    }
}

// A scatter-gather request that fails fails its net buffer and those after
// it in its list; the list completes once, with FAILURE, even when an
// earlier net buffer went out and finished with success; other lists are
// untouched. With the callback coming later the same holds.
TEST_F(SendPathTest, AFailedMappingFailsTheRestOfItsListOnce)
{
    ASSERT_TRUE(started);
    struct Case {
        const char* name;
        sim::SendScatterGather::Delivery delivery;
        std::uint64_t failing;              // the k-th request of the run fails
        std::vector<NDIS_STATUS> expected;  // per list
        std::size_t written;
    } cases[] = {
        {"first net buffer",
         sim::SendScatterGather::Delivery::Inline,
         1,
         {NDIS_STATUS_FAILURE, NDIS_STATUS_SUCCESS},
         1},
        {"second net buffer",
         sim::SendScatterGather::Delivery::Inline,
         2,
         {NDIS_STATUS_FAILURE, NDIS_STATUS_SUCCESS},
         2},
        {"the other list", sim::SendScatterGather::Delivery::Inline, 4, {NDIS_STATUS_SUCCESS, NDIS_STATUS_FAILURE}, 3},
        {"later, first", sim::SendScatterGather::Delivery::Later, 1, {NDIS_STATUS_FAILURE, NDIS_STATUS_SUCCESS}, 1},
        {"none", sim::SendScatterGather::Delivery::Later, 0, {NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lists().SetDelivery(c.delivery, 1000);
        sim::FaultPlan& faults = host.Machine().State<sim::FaultPlan>();
        faults.Clear("call:NdisMAllocateNetBufferSGList");
        if (c.failing != 0) faults.FailNth("call:NdisMAllocateNetBufferSGList", c.failing);
        TestList a, b;
        a.Add(100);
        a.Add(200);
        a.Add(300);
        b.Add(400);
        SendChain({&a, &b});
        host.Sim().RunUntilIdle(1000000);
        EXPECT_EQ(script->written.size(), c.written);
        FinishAll();
        std::vector<sim::CompletedSend> done = Completed();
        ASSERT_EQ(done.size(), 2u);
        for (const sim::CompletedSend& d : done) {
            EXPECT_EQ(d.status, d.list == &a.list ? c.expected[0] : c.expected[1]);
            EXPECT_NE(d.flags & NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL, 0u);
        }
        EXPECT_EQ(Lists().OutstandingCount(), 0u);
    }
    Lists().SetDelivery(sim::SendScatterGather::Delivery::Inline);
    host.Machine().State<sim::FaultPlan>().Clear("call:NdisMAllocateNetBufferSGList");
}

// A list whose net buffers finish with different statuses completes with
// the first failure, whichever net buffer finishes last.
TEST_F(SendPathTest, AListKeepsTheFirstFailureOfItsNetBuffers)
{
    ASSERT_TRUE(started);
    TestList a;
    a.Add(100);
    a.Add(100);
    a.Add(100);
    SendChain({&a});
    ASSERT_EQ(script->written.size(), 3u);
    std::vector<PNET_BUFFER> written = script->written;
    script->written.clear();
    Finish(written[1], NDIS_STATUS_REQUEST_ABORTED);
    Finish(written[0], NDIS_STATUS_PAUSED);
    EXPECT_TRUE(Completed().empty());
    Finish(written[2], NDIS_STATUS_SUCCESS);
    std::vector<sim::CompletedSend> done = Completed();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, NDIS_STATUS_REQUEST_ABORTED);
}

// With no room the net buffer waits; once one waits, a new one queues
// behind it even when room came back; a drain sends in arrival order and
// at most "MaxTxPacketsToFlush" at a time, putting back the one refused.
TEST_F(SendPathTest, ParkedNetBuffersKeepTheirOrderAndDrainsAreBounded)
{
    ASSERT_TRUE(started);
    TxQ* queue = Queue(0);
    ASSERT_EQ(queue->m_queueState, QueueState::Running);
    const ULONG limit = adapter->TransmitConfiguration->GetMaxTxPacketsToFlush();
    ASSERT_EQ(limit, 512u);
    // The ring looks nearly full: a send that finds waiting net buffers
    // queues behind them and leaves the draining to completion.
    const LONG tail = queue->m_descriptorTail;
    queue->m_descriptorTail = queue->m_descriptorHeadVirtual + static_cast<LONG>(queue->m_descriptorCount) - 5;
    script->room = 0;
    std::vector<std::unique_ptr<TestList>> lists;
    for (ULONG i = 0; i < limit + 2; ++i) {
        lists.push_back(std::make_unique<TestList>());
        lists.back()->Add(60 + i % 100);
        SendChain({lists.back().get()});
        script->room = 100000;  // room again: the rest must still queue behind the first
    }
    EXPECT_TRUE(script->written.empty());
    EXPECT_EQ(queue->m_pendingNbQueue.GetLength(), limit + 2);

    EXPECT_EQ(Drain(queue), limit);  // at most MaxTxPacketsToFlush per drain
    EXPECT_EQ(queue->m_pendingNbQueue.GetLength(), 2u);
    script->room = 1;
    EXPECT_EQ(Drain(queue), 1u);
    EXPECT_EQ(queue->m_pendingNbQueue.GetLength(), 1u);  // the refused one went back to the head
    script->room = 100000;
    EXPECT_EQ(Drain(queue), 1u);
    queue->m_descriptorTail = tail;
    ASSERT_EQ(script->written.size(), limit + 2);
    for (ULONG i = 0; i < limit + 2; ++i) {
        EXPECT_EQ(script->written[i], lists[i]->list.FirstNetBuffer) << i;
    }
    FinishAll();
    EXPECT_EQ(Completed().size(), limit + 2);
}

// A net buffer the descriptors cannot describe fails alone, at once: it is
// neither parked nor does it hold up those behind it in a drain.
TEST_F(SendPathTest, ANetBufferTheDescriptorsCannotDescribeFailsAlone)
{
    ASSERT_TRUE(started);
    TxQ* queue = Queue(0);
    TestList a;
    a.Add(60);
    script->failing = 1;
    SendChain({&a});
    std::vector<sim::CompletedSend> done = Completed();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].list, &a.list);
    EXPECT_EQ(done[0].status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(queue->m_pendingNbQueue.GetLength(), 0u);

    // Two parked on a ring that looks nearly full, then drained.
    const LONG tail = queue->m_descriptorTail;
    queue->m_descriptorTail = queue->m_descriptorHeadVirtual + static_cast<LONG>(queue->m_descriptorCount) - 5;
    script->room = 0;
    TestList b, c;
    b.Add(60);
    c.Add(61);
    SendChain({&b});
    script->room = 1000;
    SendChain({&c});
    ASSERT_EQ(queue->m_pendingNbQueue.GetLength(), 2u);
    script->failing = 1;
    EXPECT_EQ(Drain(queue), 1u);
    queue->m_descriptorTail = tail;
    EXPECT_EQ(queue->m_pendingNbQueue.GetLength(), 0u);
    ASSERT_EQ(script->written.size(), 1u);
    EXPECT_EQ(script->written[0], c.list.FirstNetBuffer);
    done = Completed();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].list, &b.list);
    EXPECT_EQ(done[0].status, NDIS_STATUS_FAILURE);
    FinishAll();
    EXPECT_EQ(Completed().size(), 1u);
}

// The queue choice: with one queue pair everything goes to queue 0; with
// several, lockless sending takes the processor index (the queue count
// maps to 0), and a hash on a legacy RSS vPort stays below the count.
TEST_F(SendPathTest, QueueChoice)
{
    ASSERT_TRUE(started);
    const ULONG pairs = adapter->QueuePairMgmt->GetNumQueuePairs();
    TestList a;
    a.Add(60);
    PNET_BUFFER_LIST nbl = &a.list;
    nbl->NetBufferListInfo[NetBufferListHashValue] = reinterpret_cast<PVOID>(ULONG_PTR{0xFFFFFFFF});
    ULONG chosen = 99;
    host.CallOnNdisThread("select", [&] { chosen = script->SelectTxQueue(a.buffers[0].get(), nbl); });
    if (pairs < 2) {
        EXPECT_EQ(chosen, 0u);
    } else {
        EXPECT_LT(chosen, static_cast<ULONG>(pairs));
    }
    for (ULONG count : {1u, 3u, 4u}) {
        ULONG index = 99;
        host.CallOnNdisThread("hash", [&] { index = script->ComputeQueueHash(nbl, count, NULL); });
        EXPECT_LT(index, count) << count;
    }

    // Lockless: the processor's index, modulo the count from the count on.
    LocklessOn(adapter->TransmitConfiguration);
    struct Case {
        ULONG processor, count, expected;
    } cases[] = {{0, 4, 0}, {3, 4, 3}, {4, 4, 0}, {6, 4, 2}, {1, 1, 0}};
    for (const Case& c : cases) {
        s_processor = c.processor;
        g_driverGlobals.optionalNdisRoutines.ndisCurrentProcessorIndex = [] { return s_processor; };
        ULONG index = 99;
        host.CallOnNdisThread("lockless", [&] { index = script->ComputeQueueHash(nbl, c.count, NULL); });
        EXPECT_EQ(index, c.expected) << c.processor << " of " << c.count;
    }
    g_driverGlobals.optionalNdisRoutines.ndisCurrentProcessorIndex = NULL;
    LocklessOff(adapter->TransmitConfiguration);
}

}  // namespace

namespace {

// An encapsulated IPv4 packet with a checksum request gets its outer IPv4
// header checksum zeroed in place before it is mapped; when that word is not
// inside the first MDL (or the packet) nothing is written and the list fails.
TEST_F(SendPathTest, TheOuterIpv4ChecksumIsClearedOnlyInsideTheFirstBuffer)
{
    ASSERT_TRUE(started);
    OffloadSettings& settings = const_cast<OffloadSettings&>(adapter->OffloadConfiguration->GetSettings());
    settings.encapsulatedTaskOffload.currentValue = 1;
    settings.tcpIpv4Checksum.currentValue = 1;
    NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO checksum{};
    checksum.Transmit.IsIPv4 = 1;
    checksum.Transmit.TcpChecksum = 1;
    checksum.Transmit.TcpHeaderOffset = 84;
    NDIS_TCP_SEND_OFFLOADS_SUPPLEMENTAL_NET_BUFFER_LIST_INFO supplemental{};
    supplemental.EncapsulatedPacketOffsets.IsEncapsulatedPacket = 1;
    supplemental.EncapsulatedPacketOffsets.InnerFrameOffset = 50;
    struct Case {
        const char* name;
        std::size_t split;
        bool cleared;
        NDIS_STATUS expected;
    } cases[] = {
        {"one buffer", 0, true, NDIS_STATUS_SUCCESS},
        {"first buffer ends after the word", 26, true, NDIS_STATUS_SUCCESS},
        {"first buffer ends inside the word", 25, false, NDIS_STATUS_FAILURE},
        {"first buffer ends before the header", 14, false, NDIS_STATUS_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestList a;
        a.Add(200, c.split);
        a.list.NetBufferListInfo[TcpIpChecksumNetBufferListInfo] = checksum.Value;
        a.list.NetBufferListInfo[TcpSendOffloadsSupplementalNetBufferListInfo] = supplemental.Value;
        std::vector<std::uint8_t>& bytes = *a.bytes[0];
        SendChain({&a});
        FinishAll();
        std::vector<sim::CompletedSend> done = Completed();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].status, c.expected);
        EXPECT_EQ(bytes[24], c.cleared ? 0 : 0x5A);
        EXPECT_EQ(bytes[25], c.cleared ? 0 : 0x5A);
        EXPECT_EQ(bytes[23], 0x5A);
        EXPECT_EQ(bytes[26], 0x5A);
    }
}

}  // namespace

namespace {

// A net buffer the descriptor writer fails outright (neither written nor
// out of room) finishes with that failure at once, sent or drained, and
// waits nowhere.
}  // namespace

namespace {

// The outer IPv4 header lies after the MAC header OID_OFFLOAD_ENCAPSULATION
// set: with 18 bytes (an 802.1Q tag in the frame) the checksum word cleared
// is at 28, not 24.
TEST_F(SendPathTest, TheOuterHeaderFollowsTheEncapsulationsMacHeaderSize)
{
    ASSERT_TRUE(started);
    OffloadSettings& settings = const_cast<OffloadSettings&>(adapter->OffloadConfiguration->GetSettings());
    settings.encapsulatedTaskOffload.currentValue = 1;
    settings.tcpIpv4Checksum.currentValue = 1;
    NDIS_OFFLOAD_ENCAPSULATION encapsulation{};
    encapsulation.IPv4 = {NDIS_OFFLOAD_SET_ON, NDIS_ENCAPSULATION_IEEE_802_3_P_AND_Q, 18};
    ASSERT_EQ(adapter->OffloadConfiguration->SetEncapsulation(&encapsulation), NDIS_STATUS_SUCCESS);
    NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO checksum{};
    checksum.Transmit.IsIPv4 = 1;
    checksum.Transmit.TcpChecksum = 1;
    checksum.Transmit.TcpHeaderOffset = 88;
    NDIS_TCP_SEND_OFFLOADS_SUPPLEMENTAL_NET_BUFFER_LIST_INFO supplemental{};
    supplemental.EncapsulatedPacketOffsets.IsEncapsulatedPacket = 1;
    supplemental.EncapsulatedPacketOffsets.InnerFrameOffset = 54;
    TestList a;
    a.Add(200);
    a.list.NetBufferListInfo[TcpIpChecksumNetBufferListInfo] = checksum.Value;
    a.list.NetBufferListInfo[TcpSendOffloadsSupplementalNetBufferListInfo] = supplemental.Value;
    std::vector<std::uint8_t>& bytes = *a.bytes[0];
    SendChain({&a});
    FinishAll();
    ASSERT_EQ(Completed().size(), 1u);
    EXPECT_EQ(bytes[28], 0);
    EXPECT_EQ(bytes[29], 0);
    EXPECT_EQ(bytes[24], 0x5A);
    EXPECT_EQ(bytes[25], 0x5A);
}

}  // namespace
