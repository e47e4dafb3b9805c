// Header buffers, header-data split delivery and receive segment coalescing
// on a real receive queue: the header block and its slots, split frames
// (header MDL before data MDL) and copied-back frames, frames that cannot be
// delivered, and TCP segments coalesced into one list, with the frames'
// bytes read and written only within the frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "HeaderDataSplitConfiguration.h"
#include "KorvuMessages.h"
#include "OffloadConfiguration.h"
#include "Products/ProductReceiveSideCoalescingQel.h"
#include "ReceiveQueueFixture.h"
#include "ReceiveSideCoalescing.h"
#include "VmqConfiguration.h"
#include "OsalRoutines.h"
#include "memory/PoolState.h"
#include "memory/SharedMemoryState.h"
#include "sim/FaultPlan.h"
#include "sim/Sinks.h"
#include "Products/VirtualStationInterfaceQueuesQel.h"
#include "HardwareLayer/qel_queue_ctx.h"

namespace {

constexpr std::uint16_t kDone = 0x1, kEop = 0x2, kEvaluated = 0x8;
constexpr ULONG kResourcePoolFailed = static_cast<ULONG>(EVENT_RESOURCE_POOL_FAILED);

// TCP flags.
constexpr UCHAR kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kUrg = 0x20;

void PutBe16(std::vector<UCHAR>& f, size_t at, ULONG v)
{
    f[at] = static_cast<UCHAR>(v >> 8);
    f[at + 1] = static_cast<UCHAR>(v);
}
void PutBe32(std::vector<UCHAR>& f, size_t at, ULONG v)
{
    PutBe16(f, at, v >> 16);
    PutBe16(f, at + 2, v & 0xFFFF);
}
ULONG Be16(const UCHAR* p) { return static_cast<ULONG>(p[0]) << 8 | p[1]; }

// A TCP segment of one flow (10.0.0.1:1000 to 10.0.0.2:2000, or the same
// ports over IPv6), its payload bytes counting from the sequence number.
struct Segment {
    ULONG sequence = 1000;
    ULONG payload = 1448;
    UCHAR flags = kAck;
    bool ipv6 = false;
    ULONG ipOptions = 0;  // 4-byte words of IPv4 options
    bool tagged = false;  // an 802.1Q tag left in the frame
    std::uint16_t strippedTag = 0;  // the tag the device stripped (0 none)
    ULONG trailer = 0;    // bytes after the IP packet (padding)
    ULONG ack = 7;
    ULONG window = 512;

    std::vector<UCHAR> Frame() const
    {
        const size_t l2 = tagged ? 18 : 14;
        const size_t l3 = ipv6 ? 40 : 20 + 4 * ipOptions;
        std::vector<UCHAR> f(l2 + l3 + 20 + payload + trailer, 0);
        for (int i = 0; i < 6; ++i) f[i] = static_cast<UCHAR>(0x02 + i);
        for (int i = 6; i < 12; ++i) f[i] = static_cast<UCHAR>(0x10 + i);
        if (tagged) {
            PutBe16(f, 12, 0x8100);
            PutBe16(f, 14, 0x0123);
        }
        PutBe16(f, l2 - 2, ipv6 ? 0x86DD : 0x0800);
        UCHAR* ip = f.data() + l2;
        if (ipv6) {
            ip[0] = 0x60;
            f[l2 + 4] = static_cast<UCHAR>((20 + payload) >> 8);
            f[l2 + 5] = static_cast<UCHAR>(20 + payload);
            ip[6] = 6;
            ip[7] = 64;
            ip[23] = 1;  // source ::1
            ip[39] = 2;  // destination ::2
        } else {
            ip[0] = static_cast<UCHAR>(0x40 | (5 + ipOptions));
            PutBe16(f, l2 + 2, static_cast<ULONG>(l3 + 20 + payload));
            ip[8] = 64;
            ip[9] = 6;
            PutBe32(f, l2 + 12, 0x0A000001);
            PutBe32(f, l2 + 16, 0x0A000002);
        }
        const size_t tcp = l2 + l3;
        PutBe16(f, tcp, 1000);
        PutBe16(f, tcp + 2, 2000);
        PutBe32(f, tcp + 4, sequence);
        PutBe32(f, tcp + 8, ack);
        f[tcp + 12] = 0x50;
        f[tcp + 13] = flags;
        PutBe16(f, tcp + 14, window);
        PutBe16(f, tcp + 16, 0xBEEF);
        for (ULONG i = 0; i < payload; ++i) f[tcp + 20 + i] = static_cast<UCHAR>(sequence + i);
        return f;
    }
};

class ReceiveSplitTest : public ReceiveQueueFixture {
protected:
    using ReceiveQueueFixture::ReceiveQueueFixture;

    // The frame into the buffers of the descriptor `ahead`, as the device
    // writes it: with `split`, its first `header` bytes into the header
    // buffer and the rest into the data buffer.
    void Deliver(const std::vector<UCHAR>& frame, ULONG ahead = 0, ULONG header = 0, bool ipv6 = false,
                 std::uint16_t strippedTag = 0)
    {
        RxPacket* packet = PacketAhead(ahead);
        ASSERT_NE(packet, nullptr);
        RxWriteBack wb;
        wb.packetType = ipv6 ? 92 : 26;
        wb.status = kDone | kEop | kEvaluated;
        if (strippedTag != 0) {
            wb.status |= ReceiveQel::kStatusVlanStripped;
            wb.vlanTag = strippedTag;
        }
        if (header != 0) {
            PUCHAR slot = rx->m_headerBuffers.GetVirtualAddress(packet->Buffer->HeaderBufferIndex);
            if (slot != nullptr) std::memcpy(slot, frame.data(), header);
            wb.headerLength = static_cast<std::uint16_t>(header);
            wb.splitHeader = true;
        }
        std::memcpy(packet->Buffer->DataMemory.VirtualAddress, frame.data() + header, frame.size() - header);
        wb.packetLength = static_cast<std::uint16_t>(frame.size() - header);
        Write(wb, ahead);
    }
    // Delivers a frame at the clean slot and takes what comes of it.
    PNET_BUFFER_LIST Take(const std::vector<UCHAR>& frame, ULONG header = 0, bool ipv6 = false,
                          std::uint16_t strippedTag = 0)
    {
        Deliver(frame, 0, header, ipv6, strippedTag);
        const Next next = GetNext();
        EXPECT_FALSE(next.ringDry);
        return next.nbl;
    }
    void EnableRsc()
    {
        NDIS_TCP_RECV_SEG_COALESCE_OFFLOAD current{};
        OnThread([&] { adapter->Rsc->SetOffloadParameters(3, 2, 2, &current); });
        ASSERT_TRUE(adapter->Rsc->IsRscEnabled());
    }
    void Flush()
    {
        AtDispatch([&] { adapter->Rsc->FlushQueue(rx); });
    }
};

class HeaderSplitTest : public ReceiveSplitTest {
protected:
    HeaderSplitTest() { keywords = {{"*HeaderDataSplit", 1}, {"HDSplitSize", 256}, {"HDSplitBufferPad", 2}}; }
};

}  // namespace

// The header block of a split queue: pad + size x ring + 128 bytes, the
// first header the pad after the 128-aligned start, slot i at i x size, the
// read descriptors pointing at their packets' slots, the net buffers'
// shared memory header record then data record, and no header area in front
// of a data buffer crossing a 4 KB boundary.
TEST_F(HeaderSplitTest, TheHeaderBlockIsCutIntoRingSizeSlots)
{
    StartQueue(512, true, true);
    const ReceiveHeaderBuffers& headers = rx->m_headerBuffers;
    ASSERT_TRUE(headers.IsAllocated());
    EXPECT_EQ(headers.GetBufferCount(), 512u);
    EXPECT_EQ(headers.GetSlotSize(), 256u);
    const SharedMemoryBlock& raw = headers.GetMemory().UnalignedBuffers;
    const SharedMemoryBlock& aligned = headers.GetMemory().AlignedHBuffers;
    EXPECT_EQ(raw.GetSize(), 2u + 256u * 512u + 128u);
    EXPECT_EQ(aligned.GetPhysicalAddress(), ((raw.GetPhysicalAddress() + 127) & ~127ull) + 2);
    const ULONG64 skip = aligned.GetPhysicalAddress() - raw.GetPhysicalAddress();
    NET_BUFFER_SHARED_MEMORY record{};
    headers.DescribeSharedMemory(3, &record);
    EXPECT_EQ(record.SharedMemoryOffset, skip + 768);
    EXPECT_EQ(record.SharedMemoryLength, 256u);
    EXPECT_EQ(headers.GetBufferAddress(3), aligned.GetPhysicalAddress() + 768);
    EXPECT_EQ(headers.GetBufferAddress(512), 0u) << "past the slots";
    EXPECT_EQ(headers.GetMdl(512), nullptr);
    for (ULONG slot = 0; slot < 511; ++slot) {
        RxPacket* packet = rx->m_packets.Get(slot);
        ASSERT_NE(packet, nullptr);
        ULONG64 address[2] = {};
        std::memcpy(address, rx->m_descriptors.GetDescriptor(slot), sizeof address);
        EXPECT_EQ(address[1], headers.GetBufferAddress(packet->Buffer->HeaderBufferIndex)) << slot;
        const RxBuffer* buffer = packet->Buffer;
        const ULONG64 dataStart = buffer->DataMemory.PhysicalAddress;
        const ULONG area = headers.GetHeaderAreaSize();
        EXPECT_EQ((dataStart - area) / 4096, (dataStart - 1) / 4096) << "header area of slot " << slot;
        PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(packet->NetBufferList);
        EXPECT_EQ(nb->SharedMemoryInfo, &buffer->headerSharedMem) << slot;
        EXPECT_EQ(buffer->headerSharedMem.NextSharedMemorySegment, &buffer->dataSharedMem) << slot;
    }
    EXPECT_TRUE(FailedChecks().empty()) << testing::PrintToString(FailedChecks());
}

// Without header-data split a queue has no header buffers: no count, no
// memory, and Free has nothing to do.
TEST_F(ReceiveSplitTest, WithoutSplitThereAreNoHeaderBuffers)
{
    StartQueue(128);
    ReceiveHeaderBuffers& headers = rx->m_headerBuffers;
    EXPECT_EQ(headers.GetBufferCount(), 0u);
    EXPECT_FALSE(headers.IsAllocated());
    EXPECT_FALSE(headers.GetMemory().UnalignedBuffers.IsAllocated());
    EXPECT_EQ(headers.GetHeaderAreaSize(), 0u);
    OnThread([&] { headers.Free(); });
    RxPacket* packet = rx->m_packets.Get(0);
    EXPECT_EQ(NET_BUFFER_LIST_FIRST_NB(packet->NetBufferList)->SharedMemoryInfo, &packet->Buffer->dataSharedMem);
}

// A split frame delivered split: the net buffer counts the frame, its
// header once; the header MDL (the header bytes) comes before the data MDL
// (the data buffer's bytes); the list carries NDIS_NBL_FLAGS_HD_SPLIT and
// its protocol flags. Copied back: one MDL over header and data, no
// physical address, no protocol flags.
class HeaderSplitDeliveryTest : public HeaderSplitTest {
protected:
    void Check(bool active)
    {
        StartQueue(128, true, active);
        const std::vector<UCHAR> frame = Segment{}.Frame();
        RxPacket* packet = PacketAhead();
        PNET_BUFFER_LIST nbl = Take(frame, 54);
        ASSERT_NE(nbl, nullptr);
        PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
        EXPECT_EQ(NET_BUFFER_DATA_LENGTH(nb), frame.size());
        EXPECT_EQ(BytesOf(nb), frame);
        PMDL first = NET_BUFFER_FIRST_MDL(nb);
        PMDL data = packet->Buffer->NdisMdl.Mdl;
        if (active) {
            EXPECT_EQ(first, rx->m_headerBuffers.GetMdl(packet->Buffer->HeaderBufferIndex));
            EXPECT_EQ(MmGetMdlByteCount(first), 54u);
            EXPECT_EQ(first->Next, data);
            EXPECT_EQ(MmGetMdlByteCount(data), frame.size() - 54);
            EXPECT_EQ(NET_BUFFER_LIST_NBL_FLAGS(nbl), NDIS_NBL_FLAGS_HD_SPLIT | NDIS_NBL_FLAGS_IS_IPV4 |
                                                          NDIS_NBL_FLAGS_IS_TCP |
                                                          NDIS_NBL_FLAGS_SPLIT_AT_UPPER_LAYER_PROTOCOL_PAYLOAD);
            EXPECT_EQ(static_cast<ULONG64>(nb->DataPhysicalAddress.QuadPart),
                      packet->Buffer->DataMemory.PhysicalAddress);
        } else {
            EXPECT_EQ(first, data);
            EXPECT_EQ(first->Next, nullptr);
            EXPECT_EQ(MmGetMdlByteCount(data), frame.size());
            EXPECT_EQ(NET_BUFFER_LIST_NBL_FLAGS(nbl), 0u);
            EXPECT_EQ(nb->DataPhysicalAddress.QuadPart, 0);
        }
        Return(nbl);
        EXPECT_EQ(rx->GetPacketsHeldByNdis(), 0u);
        EXPECT_TRUE(FailedChecks().empty()) << testing::PrintToString(FailedChecks());
    }
};

TEST_F(HeaderSplitDeliveryTest, SplitFramesHaveTheHeaderMdlBeforeTheDataMdl) { Check(true); }
TEST_F(HeaderSplitDeliveryTest, CopiedBackFramesHaveOneMdlAndNoProtocolFlags) { Check(false); }

// A split frame that cannot be delivered is dropped and counted: no header
// buffer for it, or (copied back) too little room in front of its data, in
// which case not a byte outside its buffer changes.
TEST_F(HeaderSplitTest, SplitFramesThatCannotBeDeliveredAreDropped)
{
    // Header buffers given to a queue built without them: its data buffers
    // have only the "RxBufferPad" in front.
    StartQueue(128);
    OnThread([&] {
        rx->m_headerBuffers.SetEnabled(TRUE);
        rx->m_headerBuffers.SetBufferCount(rx->GetRingSize());
        ASSERT_EQ(rx->m_headerBuffers.Allocate(rx), NDIS_STATUS_SUCCESS);
    });
    const std::vector<UCHAR> frame = Segment{}.Frame();
    RxBuffer* buffer = PacketAhead()->Buffer;
    const PUCHAR raw = static_cast<PUCHAR>(buffer->RawMemory.VirtualAddress);
    const PUCHAR data = static_cast<PUCHAR>(buffer->DataMemory.VirtualAddress);
    std::memset(raw, 0xA5, static_cast<size_t>(data - raw));
    const std::vector<UCHAR> before(raw, data);
    EXPECT_EQ(Take(frame, 54), nullptr);
    EXPECT_EQ(rx->m_statistics.droppedPackets, 1u);
    EXPECT_EQ(std::vector<UCHAR>(raw, data), before) << "the room in front of the data is untouched";

    // A split write-back on a packet whose header buffer does not exist.
    OnThread([&] { rx->m_headerBuffers.Free(); });
    EXPECT_EQ(Take(frame, 54), nullptr);
    EXPECT_EQ(rx->m_statistics.droppedPackets, 2u);
    EXPECT_EQ(rx->GetPacketsHeldByNdis(), 0u);
    rx->m_headerBuffers.SetEnabled(FALSE);
}

// With legacy VM queues the slots take the VM queue's header size, whatever
// "HDSplitSize" says, and the queue context its size in 64-byte units; one
// the context cannot describe (above 1984 bytes) fails the queue's
// allocation with event 0xE004002D.
class LegacyVmqSplitTest : public ReceiveSplitTest {
protected:
    LegacyVmqSplitTest() : ReceiveSplitTest(NdisVersionOf(6, 20))
    {
        keywords = {{"*VMQ", 1}, {"*RssOrVmqPreference", 1}, {"VMQSupported", 1}, {"HDSplitSize", 512}};
    }
};

TEST_F(LegacyVmqSplitTest, SlotsTakeTheVmQueueHeaderSize)
{
    ASSERT_TRUE(adapter->VmqConfiguration->IsVmqActiveLegacy());
    vmqHeaderSize = 128;
    StartQueue(128, true, true);
    EXPECT_EQ(rx->m_headerBuffers.GetSlotSize(), 128u);
    EXPECT_EQ(rx->m_headerBuffers.GetSlotSize() / ReceiveHeaderBuffers::kContextUnitBytes, 2u);
    EXPECT_EQ(rx->m_headerBuffers.GetBufferAddress(1) - rx->m_headerBuffers.GetBufferAddress(0), 128u);
    // The receive queue context announces the slots, not "HDSplitSize".
    VirtualStationInterfaceQueuesQel queues(adapter);
    qel_rxq_ctx context{};
    queues.FillRxQueueContext(rx, &context);
    EXPECT_EQ(context.hbuf, 2u);
}

TEST_F(LegacyVmqSplitTest, AHeaderSizeTheContextCannotHoldFailsTheQueue)
{
    vmqHeaderSize = 2048;
    StartQueue(128, true, true, NDIS_STATUS_RESOURCES);
    EXPECT_FALSE(rx->IsRingAllocated());
    EXPECT_FALSE(rx->m_headerBuffers.IsAllocated());
    const std::vector<ULONG> ids = EventIds();
    EXPECT_NE(std::find(ids.begin(), ids.end(), kResourcePoolFailed), ids.end());
}

// ---------------------------------------------------------------- receive segment coalescing

namespace {

class CoalescingTest : public ReceiveSplitTest {
protected:
    void SetUp() override
    {
        ReceiveSplitTest::SetUp();
        StartQueue(256);
        EnableRsc();
    }
    // What GetNextPacket made of each segment: its list, or null when it was
    // appended to an open context.
    std::vector<PNET_BUFFER_LIST> TakeAll(const std::vector<Segment>& segments)
    {
        std::vector<PNET_BUFFER_LIST> lists;
        for (const Segment& s : segments) lists.push_back(Take(s.Frame(), 0, s.ipv6, s.strippedTag));
        return lists;
    }
    void ReturnAll(const std::vector<PNET_BUFFER_LIST>& lists)
    {
        for (PNET_BUFFER_LIST nbl : lists)
            if (nbl != nullptr) Return(nbl);
        EXPECT_EQ(rx->GetPacketsHeldByNdis(), 0u) << "every segment's buffer came back";
    }
    // In-order segments of `payload` bytes from `sequence`.
    static std::vector<Segment> InOrder(ULONG count, ULONG payload = 1448, ULONG sequence = 1000, bool ipv6 = false)
    {
        std::vector<Segment> segments;
        for (ULONG i = 0; i < count; ++i) {
            Segment s;
            s.sequence = sequence + i * payload;
            s.payload = payload;
            s.ipv6 = ipv6;
            s.ack = 7 + i;
            s.window = 512 + i;
            segments.push_back(s);
        }
        return segments;
    }
    static std::vector<bool> Indicated(const std::vector<PNET_BUFFER_LIST>& lists)
    {
        std::vector<bool> indicated;
        for (PNET_BUFFER_LIST nbl : lists) indicated.push_back(nbl != nullptr);
        return indicated;
    }
};

}  // namespace

// Three in-order 1448-byte segments become one list: the payload chained
// after the first frame, the IPv4 total length 4384, the last segment's
// acknowledgement and window, the segment count 3 and the checksum values
// marked invalid; the counters and the statistics query see them.
TEST_F(CoalescingTest, InOrderSegmentsBecomeOneList)
{
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        const std::vector<Segment> segments = InOrder(3, 1448, 1000, ipv6);
        const std::vector<PNET_BUFFER_LIST> lists = TakeAll(segments);
        EXPECT_EQ(Indicated(lists), (std::vector<bool>{true, false, false}));
        ASSERT_NE(lists[0], nullptr);
        Flush();
        PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(lists[0]);
        const ULONG header = ipv6 ? 74 : 54;
        EXPECT_EQ(NET_BUFFER_DATA_LENGTH(nb), header + 3 * 1448);
        std::vector<UCHAR> expected = segments[0].Frame();
        for (int i = 1; i < 3; ++i) {
            const std::vector<UCHAR> f = segments[i].Frame();
            expected.insert(expected.end(), f.begin() + header, f.end());
        }
        const std::vector<UCHAR> bytes = BytesOf(nb);
        ASSERT_EQ(bytes.size(), expected.size());
        EXPECT_TRUE(std::equal(bytes.begin() + header, bytes.end(), expected.begin() + header))
            << "the payload in order";
        if (ipv6) {
            EXPECT_EQ(Be16(bytes.data() + 18), 3u * 1448 + 20);
        } else {
            EXPECT_EQ(Be16(bytes.data() + 16), 4384u);
        }
        const UCHAR* tcp = bytes.data() + header - 20;
        EXPECT_EQ(Be16(tcp + 10), 9u) << "the last acknowledgement";
        EXPECT_EQ(Be16(tcp + 14), 514u) << "the last window";
        EXPECT_EQ(Be16(tcp + 16), 0u) << "checksum cleared";
        EXPECT_EQ(InfoOf(lists[0], TcpRecvSegCoalesceInfo), 3u);
        EXPECT_EQ(InfoOf(lists[0], TcpIpChecksumNetBufferListInfo) & 0x180u, 0x180u);
        ReturnAll(lists);
    }
    EXPECT_EQ(rx->m_statistics.coalescedPackets, 6u);
    EXPECT_EQ(rx->m_statistics.coalescedBytes, 6u * 1448);
    EXPECT_EQ(rx->m_statistics.coalescingEvents, 2u);
    NDIS_RSC_STATISTICS_INFO info{};
    OnThread([&] { adapter->Rsc->QueryStatistics(&info); });
    EXPECT_EQ(info.Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
    EXPECT_EQ(info.Header.Revision, 1u);
    EXPECT_EQ(info.Header.Size, 40u);
    EXPECT_EQ(info.CoalescedPkts, 6u);
    EXPECT_EQ(info.CoalescedOctets, 6u * 1448);
    EXPECT_EQ(info.CoalesceEvents, 2u);
    EXPECT_EQ(info.Aborts, 0u);
    EXPECT_TRUE(FailedChecks().empty()) << testing::PrintToString(FailedChecks());
}

// Which segments join a context, which stay alone and which start a new one.
TEST_F(CoalescingTest, SegmentsJoinOrStayAloneByTheirFlagsAndSequence)
{
    const auto with = [](std::vector<Segment> s, size_t i, auto change) {
        change(s[i]);
        return s;
    };
    struct Case {
        const char* what;
        std::vector<Segment> segments;
        std::vector<bool> indicated;
    } cases[] = {
        {"PSH closes the context for later segments",
         with(InOrder(3), 1, [](Segment& s) { s.flags = kAck | kPsh; }),
         {true, false, true}},
        {"a retransmit is indicated alone, the context kept",
         [] {
             std::vector<Segment> s = InOrder(3);
             s.insert(s.begin() + 2, s[1]);
             return s;
         }(),
         {true, false, true, false}},
        {"retransmits are each indicated alone",
         [] {
             std::vector<Segment> s = InOrder(3);
             s.insert(s.begin() + 2, {s[0], s[1]});
             return s;
         }(),
         {true, false, true, true, false}},
        {"a frame longer than its IP packet is never coalesced",
         with(InOrder(2), 1, [](Segment& s) { s.trailer = 4; }),
         {true, true}},
        {"FIN never", with(InOrder(2), 1, [](Segment& s) { s.flags = kAck | kFin; }), {true, true}},
        {"SYN never", with(InOrder(2), 1, [](Segment& s) { s.flags = kAck | kSyn; }), {true, true}},
        {"URG never", with(InOrder(2), 1, [](Segment& s) { s.flags = kAck | kUrg; }), {true, true}},
        {"5 bytes deactivate the context they would extend",
         [] {
             std::vector<Segment> s = InOrder(2);
             s[1].payload = 5;
             Segment after;
             after.sequence = s[1].sequence + 5;
             s.push_back(after);
             return s;
         }(),
         {true, true, true}},
        {"IPv4 options are never coalesced",
         with(with(InOrder(2), 0, [](Segment& s) { s.ipOptions = 1; }), 1, [](Segment& s) { s.ipOptions = 1; }),
         {true, true}},
        {"a segment further ahead opens a context of its own",
         [] {
             std::vector<Segment> s = InOrder(2);
             Segment ahead;
             ahead.sequence = 777000;
             s.insert(s.begin() + 1, ahead);
             return s;
         }(),
         {true, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<PNET_BUFFER_LIST> lists = TakeAll(c.segments);
        EXPECT_EQ(Indicated(lists), c.indicated);
        Flush();
        ReturnAll(lists);
    }
    EXPECT_TRUE(FailedChecks().empty()) << testing::PrintToString(FailedChecks());
}

// A context holds 43 segments: the 44th in-order segment starts a new one.
TEST_F(CoalescingTest, TheFortyFourthSegmentOpensANewContext)
{
    const std::vector<PNET_BUFFER_LIST> lists = TakeAll(InOrder(45, 1000));
    std::vector<bool> expected(45, false);
    expected[0] = true;
    expected[43] = true;
    EXPECT_EQ(Indicated(lists), expected);
    Flush();
    EXPECT_EQ(InfoOf(lists[0], TcpRecvSegCoalesceInfo), 43u);
    EXPECT_EQ(InfoOf(lists[43], TcpRecvSegCoalesceInfo), 2u);
    EXPECT_EQ(NET_BUFFER_DATA_LENGTH(NET_BUFFER_LIST_FIRST_NB(lists[0])), 54u + 43 * 1000);
    ReturnAll(lists);
}

// A tagged frame, its tag left in the frame (stripping off in promiscuous
// mode), is indicated uncoalesced with its bytes unchanged: its headers are
// not where an untagged frame's are.
TEST_F(CoalescingTest, ATaggedFrameIsNeverCoalescedNorRewritten)
{
    std::vector<Segment> segments = InOrder(3);
    for (Segment& s : segments) s.tagged = true;
    const std::vector<PNET_BUFFER_LIST> lists = TakeAll(segments);
    EXPECT_EQ(Indicated(lists), (std::vector<bool>{true, true, true}));
    Flush();
    for (size_t i = 0; i < lists.size(); ++i) {
        ASSERT_NE(lists[i], nullptr);
        EXPECT_EQ(BytesOf(NET_BUFFER_LIST_FIRST_NB(lists[i])), segments[i].Frame()) << i;
    }
    EXPECT_EQ(rx->m_statistics.coalescedPackets, 0u);
    ReturnAll(lists);
}

// The device stripped the tags: segments of one VLAN join, the same
// addresses and ports on another VLAN are another flow, whose tag one
// indication could not carry.
TEST_F(CoalescingTest, SegmentsJoinOnlyWithinTheirStrippedVlan)
{
    struct Case {
        std::vector<std::uint16_t> tags;
        std::vector<bool> indicated;
    };
    for (const Case& c :
         {Case{{0x0064, 0x0064, 0x0064}, {true, false, false}}, Case{{0x0064, 0x00C8, 0x00C8}, {true, true, false}},
          Case{{0x0064, 0xA064, 0x0064}, {true, true, true}}, Case{{0, 0x0064, 0}, {true, true, true}}}) {
        SCOPED_TRACE(testing::PrintToString(c.tags));
        std::vector<Segment> segments = InOrder(3);
        for (size_t i = 0; i < segments.size(); ++i) segments[i].strippedTag = c.tags[i];
        const std::vector<PNET_BUFFER_LIST> lists = TakeAll(segments);
        EXPECT_EQ(Indicated(lists), c.indicated);
        Flush();
        ReturnAll(lists);
    }
}

// Split segments coalesce as well: the first list's header MDL, then every
// segment's data MDL.
TEST_F(HeaderSplitTest, SplitSegmentsCoalesceBehindTheHeaderMdl)
{
    StartQueue(128, true, true);
    EnableRsc();
    std::vector<PNET_BUFFER_LIST> lists;
    for (ULONG i = 0; i < 3; ++i) {
        Segment s;
        s.sequence = 1000 + i * 1448;
        lists.push_back(Take(s.Frame(), 54));
    }
    ASSERT_NE(lists[0], nullptr);
    EXPECT_EQ(lists[1], nullptr);
    EXPECT_EQ(lists[2], nullptr);
    Flush();
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(lists[0]);
    EXPECT_EQ(NET_BUFFER_DATA_LENGTH(nb), 54u + 3 * 1448);
    ULONG mdls = 0;
    for (PMDL mdl = NET_BUFFER_FIRST_MDL(nb); mdl != nullptr; mdl = mdl->Next) ++mdls;
    EXPECT_EQ(mdls, 4u);
    EXPECT_EQ(BytesOf(nb).size(), 54u + 3 * 1448);
    EXPECT_EQ(Be16(BytesOf(nb).data() + 16), 4384u);
    Return(lists[0]);
    EXPECT_EQ(rx->GetPacketsHeldByNdis(), 0u);
}

// Coalescing is offered only for frames of a standard size, and NDIS turns
// it on and off through the offload parameters from revision 3.
class JumboCoalescingTest : public ReceiveSplitTest {
protected:
    JumboCoalescingTest() { keywords = {{"*JumboPacket", 9014}, {"*RSCIPv4", 1}, {"*RSCIPv6", 1}}; }
};

TEST_F(JumboCoalescingTest, JumboFramesAreNotOffered)
{
    EXPECT_FALSE(adapter->ProductRsc->IsRscSupported());
    NDIS_TCP_RECV_SEG_COALESCE_OFFLOAD current{1, 1};
    OnThread([&] { adapter->Rsc->SetOffloadParameters(3, 2, 2, &current); });
    EXPECT_FALSE(adapter->Rsc->IsRscEnabled());
    EXPECT_FALSE(current.IPv4Enabled);
    NDIS_OFFLOAD offered{};
    NDIS_OFFLOAD hardware{};
    offered.Header.Revision = NDIS_OFFLOAD_REVISION_3;
    hardware.Rsc = {TRUE, TRUE};
    OnThread([&] { adapter->Rsc->FillOffloadAttributes(nullptr, &offered, &hardware); });
    EXPECT_FALSE(hardware.Rsc.IPv4Enabled);
    EXPECT_FALSE(hardware.Rsc.IPv6Enabled);
}

TEST_F(ReceiveSplitTest, OffloadParametersTurnCoalescingOnAndOff)
{
    struct Step {
        ULONG revision;
        UCHAR ipv4, ipv6;
        BOOLEAN v4After, v6After;
    } steps[] = {
        {2, 2, 2, FALSE, FALSE},  // before revision 3: no coalescing fields
        {3, 2, 0, TRUE, FALSE},  {3, 0, 2, TRUE, TRUE}, {3, 1, 0, FALSE, TRUE}, {3, 0, 1, FALSE, FALSE},
    };
    for (const Step& step : steps) {
        NDIS_TCP_RECV_SEG_COALESCE_OFFLOAD current{};
        OnThread([&] { adapter->Rsc->SetOffloadParameters(step.revision, step.ipv4, step.ipv6, &current); });
        EXPECT_EQ(adapter->Rsc->IsIpv4Enabled(), step.v4After) << step.revision << " " << int(step.ipv4);
        EXPECT_EQ(adapter->Rsc->IsIpv6Enabled(), step.v6After);
        EXPECT_EQ(current.IPv4Enabled, step.revision >= 3 ? step.v4After : FALSE);
        EXPECT_EQ(current.IPv6Enabled, step.revision >= 3 ? step.v6After : FALSE);
    }
}

// "ForceRscEnabled" turns both versions on at the configuration check, with
// the receive checksums they need, and header-data split off.
class ForcedCoalescingTest : public ReceiveSplitTest {
protected:
    ForcedCoalescingTest() { keywords = {{"ForceRscEnabled", 1}, {"*HeaderDataSplit", 1}}; }
};

TEST_F(ForcedCoalescingTest, ForcedCoalescingMeetsItsPrerequisites)
{
    EXPECT_TRUE(adapter->Rsc->IsIpv4Enabled());
    EXPECT_TRUE(adapter->Rsc->IsIpv6Enabled());
    EXPECT_EQ(adapter->Rsc->GetMode(), ReceiveSideCoalescing::kModeSoftware);
    EXPECT_EQ(adapter->HeaderSplitConfiguration->GetHeaderDataSplit(), 0u);
    EXPECT_TRUE(adapter->OffloadConfiguration->IsRxIpv4ChecksumEnabled());
    EXPECT_TRUE(adapter->OffloadConfiguration->IsRxTcpIpv4ChecksumEnabled());
    EXPECT_TRUE(adapter->OffloadConfiguration->IsRxTcpIpv6ChecksumEnabled());
    EXPECT_TRUE(FailedChecks("IsRxIpv4ChecksumEnabled").empty());
}

// A header buffer that cannot be had fails the queue with event 0xE004002D
// and leaves nothing allocated: the address arrays, the block, an MDL.
TEST_F(HeaderSplitTest, AHeaderBufferThatCannotBeHadFailsTheQueue)
{
    const std::string sharedMemory = g_osalRoutines.ndisAllocateSharedMemory != nullptr
                                         ? "call:NdisAllocateSharedMemory"
                                         : "call:NdisMAllocateSharedMemory";
    struct Case {
        std::string site;
        std::uint64_t k;
    } cases[] = {{"pool:RxHb", 1},
                 {"pool:RxHb", 2},
                 {sharedMemory, 3},
                 {"call:NdisAllocateMdl", 1},
                 {"call:NdisAllocateMdl", 50}};
    auto& faults = machine.State<sim::FaultPlan>();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.site << " from use " << c.k);
        const std::size_t sharedBefore = machine.State<sim::SharedMemoryState>().LiveCount();
        ReceiveData queue(adapter, QType::Receive, 0);
        NDIS_STATUS status = NDIS_STATUS_SUCCESS;
        machine.State<sim::Sinks>().Clear();
        faults.FailFrom(c.site, c.k);
        OnThread([&] {
            queue.m_headerBuffers.SetEnabled(TRUE);
            queue.Configure();
            queue.SetQueueSize(128, TRUE);
            status = queue.Allocate();
        });
        faults.ClearAll();
        EXPECT_EQ(status, NDIS_STATUS_RESOURCES);
        const std::vector<ULONG> ids = EventIds();
        EXPECT_NE(std::find(ids.begin(), ids.end(), kResourcePoolFailed), ids.end());
        EXPECT_FALSE(queue.m_headerBuffers.IsAllocated());
        EXPECT_FALSE(queue.IsRingAllocated());
        EXPECT_EQ(machine.State<sim::SharedMemoryState>().LiveCount(), sharedBefore);
        for (const sim::PoolTagUsage& usage : machine.State<sim::PoolState>().Live())
            EXPECT_TRUE(usage.name != "RxHb" && usage.name != "RxPk" && usage.name != "RxBf") << usage.name;
        OnThread([&] { queue.Free(); });
        queue.m_headerBuffers.SetEnabled(FALSE);
    }
    EXPECT_TRUE(FailedChecks().empty()) << testing::PrintToString(FailedChecks());
}

// A header length the device reports without splitting wrote nothing to
// the header buffer: the list counts the data buffer's bytes only, and its
// MDL never reaches past its buffer.
TEST_F(HeaderSplitTest, AHeaderLengthWithoutASplitCountsNothing)
{
    StartQueue(128, true, true);
    RxWriteBack wb;
    wb.packetLength = 2048;
    wb.headerLength = 54;
    wb.splitHeader = true;
    wb.status = kDone | kEop | kEvaluated | 0x4;  // header not split
    Write(wb);
    const Next next = GetNext();
    ASSERT_NE(next.nbl, nullptr);
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(next.nbl);
    EXPECT_EQ(NET_BUFFER_DATA_LENGTH(nb), 2048u);
    EXPECT_EQ(MmGetMdlByteCount(NET_BUFFER_FIRST_MDL(nb)), 2048u);
    EXPECT_EQ(NET_BUFFER_LIST_NBL_FLAGS(next.nbl) & NDIS_NBL_FLAGS_HD_SPLIT, 0u);
    Return(next.nbl);
}
