// Header-data split and receive segment coalescing through the host and the
// device: the device splits the frames its queue context asks it to, the
// protocol edge sees the header MDL before the data MDL and the whole frame,
// OID_GEN_HD_SPLIT_PARAMETERS combines the headers again and indicates the
// configuration, and a TCP flow written into a ring at once is indicated
// coalesced, with OID_TCP_RSC_STATISTICS counting it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AdapterContext.h"
#include "QueuePairMgmt.h"
#include "ReceiveSideCoalescing.h"
#include "ReceiveData.h"
#include "device/Device.h"
#include "device/lan/ReceiveEngine.h"
#include "device/wire/FrameBuilder.h"
#include "host/CoalescingDemo.h"
#include "host/NdisHost.h"
#include "host/OidClient.h"
#include "host/ProtocolEdge.h"
#include "host/ReceiveBench.h"
#include "ndis/AdapterRecords.h"

namespace {

using device::wire::FrameSpec;

class SplitCoalescingBench : public ::testing::Test {
protected:
    SplitCoalescingBench() : bench(host.On(0)) { EXPECT_EQ(host.LoadDriver(), STATUS_SUCCESS); }
    ~SplitCoalescingBench() override
    {
        oids.reset();
        bench.Stop();
        EXPECT_EQ(host.UnloadDriver(), 0u);
    }
    void Start(const std::vector<std::pair<std::string, ULONG>>& keywords)
    {
        for (const auto& [name, value] : keywords) bench.SetKeyword(name, value);
        std::string why;
        ASSERT_TRUE(bench.Start(&why)) << why;
        adapter = AdapterContext::FromHandle(bench.Adapter().Context());
        oids = std::make_unique<host::OidClient>(host.Machine(), bench.Adapter(), 0x0006'0055);
    }
    // A TCP segment to the adapter, `payload` bytes from `sequence`.
    std::vector<std::uint8_t> Segment(std::uint32_t sequence, std::size_t payload = 1448, std::uint8_t flags = 0x10)
    {
        FrameSpec spec;
        spec.destination = bench.Mac();
        spec.transport = FrameSpec::Transport::Tcp;
        spec.payload = payload;
        spec.tcpSequence = sequence;
        spec.tcpFlags = flags;
        return device::wire::BuildFrame(spec);
    }
    // The device writes the frames into queue 0's ring at once; what the
    // edge received of them.
    std::vector<host::ReceivedList> Receive(const std::vector<std::vector<std::uint8_t>>& frames)
    {
        const std::size_t before = bench.Edge().Received().size();
        ReceiveData* rx = adapter->QueuePairMgmt->GetRxQueue(0);
        for (const auto& frame : frames)
            EXPECT_EQ(host.Device().RxEngine(0).Receive(rx->m_hwQueueIndex, frame.data(), frame.size()),
                      device::lan::RxOutcome::Written);
        host.Sim().RunFor(sim::kNsPerMs);
        const auto& all = bench.Edge().Received();
        return std::vector<host::ReceivedList>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }
    std::vector<sim::StatusIndicationRecord> Indications(NDIS_STATUS code)
    {
        std::vector<sim::StatusIndicationRecord> found;
        const auto& records = host.Machine().State<sim::AdapterRecords>().Get(bench.Adapter().MiniportHandle());
        for (const auto& r : records.indications)
            if (r.code == code) found.push_back(r);
        return found;
    }

    host::NdisHost host;
    host::ReceiveBench bench;
    AdapterContext* adapter = nullptr;
    std::unique_ptr<host::OidClient> oids;
};

}  // namespace

// With "*HeaderDataSplit" the device splits each frame after its TCP header
// and the edge sees the header MDL, then the data MDL, and the whole frame;
// OID_GEN_HD_SPLIT_PARAMETERS with all headers combined makes the queues
// copy the header back (one MDL, no split flag) and indicates the
// configuration with the flags; 7 bytes are too few.
TEST_F(SplitCoalescingBench, HeaderDataSplitIsDeliveredSplitUntilNdisCombinesTheHeaders)
{
    Start({{"*HeaderDataSplit", 1}, {"HDSplitAlways", 1}});
    const std::vector<std::uint8_t> frame = Segment(1000, 600);
    std::vector<host::ReceivedList> lists = Receive({frame});
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_TRUE(lists[0].complete);
    EXPECT_EQ(lists[0].dataLength, frame.size());
    EXPECT_EQ(lists[0].frame, frame);
    EXPECT_EQ(lists[0].mdlBytes, (std::vector<ULONG>{54, static_cast<ULONG>(frame.size() - 54)}));
    EXPECT_NE(lists[0].nblFlags & NDIS_NBL_FLAGS_HD_SPLIT, 0u);

    host::OidClient::Answer answer = oids->Set(OID_GEN_HD_SPLIT_PARAMETERS, std::vector<UCHAR>(7));
    EXPECT_EQ(answer.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(answer.bytesNeeded, 8u);

    answer = oids->Set(OID_GEN_HD_SPLIT_PARAMETERS, host::HdSplitParameters(NDIS_HD_SPLIT_COMBINE_ALL_HEADERS));
    EXPECT_EQ(answer.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(answer.bytesRead, 8u);
    const auto indications = Indications(NDIS_STATUS_HD_SPLIT_CURRENT_CONFIG);
    ASSERT_EQ(indications.size(), 1u);
    ASSERT_EQ(indications[0].buffer.size(), sizeof(NDIS_HD_SPLIT_CURRENT_CONFIG));
    NDIS_HD_SPLIT_CURRENT_CONFIG current{};
    std::memcpy(&current, indications[0].buffer.data(), sizeof current);
    EXPECT_EQ(current.HDSplitCombineFlags, NDIS_HD_SPLIT_COMBINE_ALL_HEADERS);
    EXPECT_EQ(current.Header.Size, 28u);

    lists = Receive({frame});
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].frame, frame);
    EXPECT_EQ(lists[0].mdlBytes, (std::vector<ULONG>{static_cast<ULONG>(frame.size())}));
    EXPECT_EQ(lists[0].nblFlags & NDIS_NBL_FLAGS_HD_SPLIT, 0u);
    EXPECT_EQ(host.Device().RxEngine(0).Totals().split, 2u) << "the device still splits";
}

// A flow of in-order segments written at once is indicated as one list per
// context: the segments per list (1 when absent) sum to the segments sent
// and the payload indicated is the flow's; the statistics query counts it.
TEST_F(SplitCoalescingBench, AFlowIsCoalescedAndItsStatisticsQueried)
{
    Start({{"ForceRscEnabled", 1}});
    ASSERT_TRUE(adapter->Rsc->IsRscEnabled());
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::uint32_t i = 0; i < 6; ++i) frames.push_back(Segment(1000 + 1448 * i, 1448, i == 2 ? 0x18 : 0x10));
    const std::vector<host::ReceivedList> lists = Receive(frames);
    std::size_t segments = 0;
    std::size_t payload = 0;
    for (const auto& l : lists) {
        EXPECT_TRUE(l.complete);
        segments += l.coalescedSegments != 0 ? l.coalescedSegments : 1;
        payload += l.dataLength - 54;
    }
    EXPECT_EQ(lists.size(), 2u) << "PSH on the third closes the first context";
    EXPECT_EQ(segments, 6u);
    EXPECT_EQ(payload, 6u * 1448);

    host::OidClient::Answer answer = oids->Query(OID_TCP_RSC_STATISTICS, 39);
    EXPECT_EQ(answer.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(answer.bytesNeeded, 40u);
    answer = oids->Query(OID_TCP_RSC_STATISTICS, 40);
    ASSERT_EQ(answer.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(answer.bytesWritten, 40u);
    NDIS_RSC_STATISTICS_INFO info{};
    std::memcpy(&info, answer.data.data(), sizeof info);
    EXPECT_EQ(info.CoalescedPkts, 6u);
    EXPECT_EQ(info.CoalescedOctets, 6u * 1448);
    EXPECT_EQ(info.CoalesceEvents, 2u);
}
