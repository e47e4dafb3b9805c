// The product's transmit descriptors on a queue of an adapter bound to the
// device model: golden context and data descriptors by offload request,
// elements split at 16383 bytes, the report-status interval, the free
// descriptors kept, the coalescing rule of the device, and requests whose
// offsets or sizes do not fit (nothing written); and the device sending what
// the descriptors describe.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <memory>
#include <vector>

#include "HardwareLayer/qel_queue_ctx.h"
#include "HardwareLayer/qel_switch.h"
#include "HardwareLayer/qel_txq.h"
#include "Products/TransmitQel.h"
#include "Products/TxSendContext.h"
#include "SwPacket.h"
#include "TransmitPacket.h"
#include "TxQ.h"
#include "TxQueueCounters.h"
#include "tests/unit/device/lan/RxRing.h"
#include "device/wire/FrameBuilder.h"
#include "memory/MdlChain.h"
#include "tests/unit/Products/VsiQelFixture.h"

namespace {

using device::wire::FrameSpec;

// The limits tested below follow from this size: half the ring is 32 descriptors, and with 8 kept
// free at most 56 are in use.
constexpr ULONG kRing = 64;
// Differs from the software index 0 given to TxQ in SetUp, so a tail write that used the wrong
// index would miss the register the tests read.
constexpr ULONG kHwQueue = 3;
// Only a number for most tests, which compare descriptors and have no memory behind it; the last
// test puts real DMA addresses in its place.
constexpr ULONG64 kAddress = 0x100000;

// One 16-byte descriptor as two quadwords. In the second, a data descriptor has end of packet at
// bit 4, report status at bit 5 and the buffer length from bit 34.
struct Golden {
    ULONG64 qw0;
    ULONG64 qw1;
};

// Offload request words.
constexpr ULONG kIsIpv4 = 0x1, kIsIpv6 = 0x2, kTcpCs = 0x4, kUdpCs = 0x8, kIpCs = 0x10;
// The flags stay in the low half and the TCP header offset starts at bit 16: IPv4, TCP and IP
// checksums at offset 34 give 0x15 | 0x220000 = 0x220015.
constexpr ULONG Checksum(ULONG flags, ULONG tcpOffset = 0) { return flags | tcpOffset << 16; }
// The MSS is not masked, so a value too large for the device still reaches the product: Lso(16384,
// 34) keeps bit 14 set. Lso(1460, 34) is 0x5B4 | 0x2200000 = 0x22005B4.
constexpr ULONG Lso(ULONG mss, ULONG tcpOffset, bool v2 = false, bool ipv6 = false)
{
    return mss | tcpOffset << 20 | (v2 ? 1u << 30 : 0) | (ipv6 ? 1u << 31 : 0);
}
// Only innerFrame counts from the start of the packet. innerIp counts from the inner frame and
// innerTransport from the inner IP header, so 50, 14 and 20 put the inner TCP header at 84.
constexpr ULONG Encapsulated(ULONG innerFrame, ULONG innerIp, ULONG innerTransport, bool ipv6 = false,
                             bool options = false)
{
    return 1 | innerFrame << 2 | innerIp << 10 | innerTransport << 16 | (ipv6 ? 1u << 26 : 0) |
           (options ? 1u << 27 : 0);
}

// Headers come on top of the payload: 42 bytes for IPv4 UDP, 54 for IPv4 TCP and 74 for IPv6 TCP.
// The lengths expected below include them.
std::vector<std::uint8_t> Frame(std::uint16_t etherType, FrameSpec::Transport t, std::size_t payload)
{
    FrameSpec s;
    s.etherType = etherType;
    s.transport = t;
    s.payload = payload;
    return device::wire::BuildFrame(s);
}

// An outer IPv4 frame whose payload is `tunnel` bytes of tunnel header and
// then `inner` (the outer protocol UDP, or GRE 47).
std::vector<std::uint8_t> Tunnelled(const std::vector<std::uint8_t>& inner, std::size_t tunnel, bool gre)
{
    // The outer UDP header is the first 8 bytes of the tunnel header, so only the rest counts as
    // payload. For VXLAN, 16 - 8 + inner makes a frame of 34 + 16 + inner bytes, and the copy
    // below ends exactly at its end.
    std::vector<std::uint8_t> f = Frame(0x0800, FrameSpec::Transport::Udp, tunnel - 8 + inner.size());
    // Byte 23 is the protocol field of the outer IPv4 header, 9 bytes after the 14-byte Ethernet
    // header.
    if (gre) f[23] = 47;
    std::copy(inner.begin(), inner.end(), f.begin() + std::ptrdiff_t(34 + tunnel));
    return f;
}

// The queue is built by hand rather than started by the adapter, so a test can place head, tail
// and counters where it wants them. Send writes into the ring and the packet slots, and the tests
// read both back directly.
class TransmitQelTest : public vsiqel::VsiQelTest {
protected:
    void SetUp() override
    {
        // Comes first because the ring is allocated from the base fixture's machine and
        // TransmitQel takes its adapter.
        VsiQelTest::SetUp();
        ring = std::make_unique<device::test::DmaBlock>(machine, kRing * sizeof(TransmitDataDescriptor));
        packets.assign(kRing, SwPacket{});
        queue = std::make_unique<TxQ>(0);
        queue->m_hwQueueIndex = kHwQueue;
        queue->m_descriptorCount = kRing;
        queue->m_descriptorRing = reinterpret_cast<TransmitDataDescriptor*>(ring->va);
        // A raw pointer into the vector: whatever reassigns packets has to set it again, as Reset
        // does.
        queue->m_swPackets = packets.data();
        // With an interval of 1 each packet asks for a report, so the last descriptor of each
        // golden case ends in 0x30: end of packet and report status.
        queue->m_rsInterval = 1;
        transmit = std::make_unique<TransmitQel>(adapter);
    }
    void TearDown() override
    {
        // The reverse of SetUp: the queue goes before the ring it points into, and all of it
        // before the base fixture takes the machine down.
        transmit.reset();
        queue.reset();
        ring.reset();
        VsiQelTest::TearDown();
    }

    // One packet of the bytes, its list's words, and a scatter-gather list
    // of the pieces (addresses from kAddress on, or `addresses`).
    struct Packet {
        std::vector<std::uint8_t> bytes;
        std::unique_ptr<sim::MdlChain> chain;
        NET_BUFFER nb{};
        NET_BUFFER_LIST nbl{};
        std::vector<std::uint64_t> sg;  // the list's storage
        PSCATTER_GATHER_LIST List() { return reinterpret_cast<PSCATTER_GATHER_LIST>(sg.data()); }
    };
    // Returns the packet on the heap because the list points at nb inside it, so a Packet must
    // stay where it is and outlive the slots that name it. An empty `pieces` means one element
    // over the whole frame. The pieces are not checked against the frame's size; their sum is up
    // to the caller.
    std::unique_ptr<Packet> Make(std::vector<std::uint8_t> bytes, std::vector<ULONG> pieces, ULONG checksum = 0,
                                 ULONG lso = 0, ULONG supplemental = 0, ULONG ieee8021q = 0)
    {
        auto p = std::make_unique<Packet>();
        p->bytes = std::move(bytes);
        p->chain = std::make_unique<sim::MdlChain>(sim::MdlChain::Split(p->bytes.data(), p->bytes.size(), {}));
        p->chain->Describe(p->nb);
        p->nbl.FirstNetBuffer = &p->nb;
        NET_BUFFER_LIST_INFO(&p->nbl, TcpIpChecksumNetBufferListInfo) = reinterpret_cast<PVOID>(ULONG_PTR(checksum));
        NET_BUFFER_LIST_INFO(&p->nbl, TcpLargeSendNetBufferListInfo) = reinterpret_cast<PVOID>(ULONG_PTR(lso));
        NET_BUFFER_LIST_INFO(&p->nbl, TcpSendOffloadsSupplementalNetBufferListInfo) =
            reinterpret_cast<PVOID>(ULONG_PTR(supplemental));
        NET_BUFFER_LIST_INFO(&p->nbl, Ieee8021QNetBufferListInfo) = reinterpret_cast<PVOID>(ULONG_PTR(ieee8021q));
        // Runs after the offload words are stored, so that it sees the finished list.
        TransmitPacket::Prepare(adapter, &p->nbl);
        if (pieces.empty()) pieces.push_back(ULONG(p->bytes.size()));
        // Sized in 8-byte words: the list header takes two (count and reserved) and each element
        // three (address, length with padding, reserved). Three pieces need 2 + 9 = 11 words.
        p->sg.assign(2 + 3 * pieces.size(), 0);
        PSCATTER_GATHER_LIST list = p->List();
        list->NumberOfElements = ULONG(pieces.size());
        ULONG64 at = kAddress;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            list->Elements[i].Address.QuadPart = LONGLONG(at);
            list->Elements[i].Length = pieces[i];
            // The elements lie back to back, so pieces of 2000 and 2054 bytes start at 0x100000
            // and 0x1007D0.
            at += pieces[i];
        }
        TransmitPacket::SetSgList(&p->nb, list);
        return p;
    }
    NDIS_STATUS Send(Packet& p)
    {
        // A start value that no test expects, so a Send that never ran cannot pass for a result.
        NDIS_STATUS status = 0x12345678;
        OnThread([&] {
            KIRQL old;
            // Send is called at DISPATCH_LEVEL. Raising and lowering sit in the same lambda
            // because the IRQL belongs to the thread that runs it.
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            status = transmit->Send(&p.nb, queue.get());
            KeLowerIrql(old);
        });
        return status;
    }
    BOOLEAN NeedsCoalescing(Packet& p)
    {
        // Neither TRUE nor FALSE, so a call that never happened fails either expectation.
        BOOLEAN result = 2;
        OnThread([&] { result = transmit->NeedsCoalescing(&p.nb, p.List()); });
        return result;
    }
    // Copies the quadwords out, so the result is a snapshot that later sends or device writes do
    // not change.
    Golden At(ULONG i) const
    {
        Golden g;
        std::memcpy(&g.qw0, ring->va + 16 * i, 8);
        std::memcpy(&g.qw1, ring->va + 16 * i + 8, 8);
        return g;
    }
    // An empty ring, as a queue start leaves it.
    void Reset()
    {
        // Zeroed descriptors let a test prove that nothing was written: At(i).qw1 is 0 only while
        // the slot is untouched, since each descriptor the tests expect has a second quadword
        // other than 0.
        std::memset(ring->va, 0, kRing * sizeof(TransmitDataDescriptor));
        packets.assign(kRing, SwPacket{});
        queue->m_swPackets = packets.data();
        queue->m_descriptorHeadVirtual = 0;
        queue->m_descriptorTail = 0;
        queue->m_lastTailWritten = 0;
        // The packet count goes back to zero with the positions, because the report-status
        // interval is counted from it. The device's tail register is not touched and keeps its
        // value until the next Send.
        queue->m_counters = TxQueueCounters{};
    }
    // One 32-bit register per hardware queue, so queue 3 is 12 bytes past the first.
    std::uint32_t TailRegister() { return Peek(TransmitQel::kTailRegister + 4 * kHwQueue); }

    std::unique_ptr<device::test::DmaBlock> ring;
    std::vector<SwPacket> packets;
    std::unique_ptr<TxQ> queue;
    std::unique_ptr<TransmitQel> transmit;
};

void ExpectGolden(const Golden& actual, const Golden& expected, const char* what)
{
    EXPECT_EQ(actual.qw0, expected.qw0) << what << ": first quadword";
    EXPECT_EQ(actual.qw1, expected.qw1) << what << ": second quadword";
}

// Each case can be checked by hand. For LSO IPv4 the context holds the MSS from bit 50 (0x16D0 >>
// 2 = 1460) and the payload length from bit 30 (4000, without the 54 header bytes). The data
// lengths are 0x1F41 >> 2 = 2000 and 0x2019 >> 2 = 2054, which add up to the whole 4054-byte
// frame.
TEST_F(TransmitQelTest, GoldenDescriptorsByOffloadRequest)
{
    using T = FrameSpec::Transport;
    const std::vector<std::uint8_t> tcp4 = Frame(0x0800, T::Tcp, 100);
    std::vector<std::uint8_t> lso4 = Frame(0x0800, T::Tcp, 4000);
    // The inner frame starts at 34 + 16 = 50 here, and at 34 + 8 = 42 for NVGRE below; these are
    // the innerFrame values the cases pass.
    const std::vector<std::uint8_t> vxlan = Tunnelled(Frame(0x0800, T::Tcp, 3000), 16, false);
    const std::vector<std::uint8_t> nvgre = Tunnelled(Frame(0x0800, T::Tcp, 100), 8, true);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::vector<ULONG> pieces;
        ULONG checksum, lso, supplemental;
        std::vector<Golden> descriptors;
    };
    // A context descriptor comes first when the request has LSO or a tunnel; plain checksum
    // requests take one data descriptor. NVGRE without LSO still needs the context, but with bit 4
    // clear and no MSS or length. Only the last data descriptor of a packet carries 0x30.
    const std::vector<Case> cases = {
        {"IPv4 TCP and header checksums",
         tcp4,
         {},
         Checksum(kIsIpv4 | kTcpCs | kIpCs, 34),
         0,
         0,
         {{0x100000, 0x0000026942871630ull}}},
        {"IPv4 UDP checksum",
         Frame(0x0800, T::Udp, 100),
         {},
         Checksum(kIsIpv4 | kUdpCs | kIpCs),
         0,
         0,
         {{0x100000, 0x0000023882873630ull}}},
        {"IPv6 UDP checksum",
         Frame(0x86DD, T::Udp, 100),
         {},
         Checksum(kIsIpv6 | kUdpCs),
         0,
         0,
         {{0x100000, 0x0000028885073230ull}}},
        {"LSO IPv4 over two elements",
         lso4,
         {2000, 2054},
         0,
         Lso(1460, 34),
         0,
         {{0, 0x16D003E800000011ull}, {0x100000, 0x00001F4142871600ull}, {0x1007D0, 0x0000201942871630ull}}},
        {"LSO V2 IPv6",
         Frame(0x86DD, T::Tcp, 3000),
         {},
         0,
         Lso(1440, 54, true, true),
         0,
         {{0, 0x168002EE00000011ull}, {0x100000, 0x0000300945071230ull}}},
        {"VXLAN LSO",
         vxlan,
         {},
         0,
         Lso(1400, 84),
         Encapsulated(50, 14, 20),
         {{0xF217, 0x15E002EE00000011ull}, {0x100000, 0x0000308142871630ull}}},
        {"NVGRE checksum",
         nvgre,
         {},
         Checksum(kIsIpv4 | kTcpCs | kIpCs),
         0,
         Encapsulated(42, 14, 20),
         {{0xB417, 0x0000000000000001ull}, {0x100000, 0x0000031142871630ull}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        auto p = Make(c.bytes, c.pieces, c.checksum, c.lso, c.supplemental);
        ASSERT_EQ(Send(*p), STATUS_PENDING);
        // Asserted before the loop: a tail of another value means another number of descriptors,
        // and comparing them one by one would only add noise.
        ASSERT_EQ(TailRegister(), c.descriptors.size());
        for (std::size_t i = 0; i < c.descriptors.size(); ++i)
            ExpectGolden(At(ULONG(i)), c.descriptors[i], "descriptor");
        // The bookkeeping is split over two slots: the net buffer is stored at the packet's last
        // descriptor, the last index and the count at its first. The context descriptor counts
        // too, so LSO over two elements has a count of 3 and a last index of 2.
        const SwPacket& last = packets[c.descriptors.size() - 1];
        EXPECT_EQ(last.NetBuffer, &p->nb);
        EXPECT_EQ(packets[0].m_lastDescriptorIndex, c.descriptors.size() - 1);
        EXPECT_EQ(packets[0].m_descriptorCount, c.descriptors.size());
    }
}

TEST_F(TransmitQelTest, AnElementAboveOneDescriptorIsSplit)
{
    // The 42 header bytes are taken off, so the frame and its single element are exactly 20000
    // bytes.
    std::vector<std::uint8_t> bytes = Frame(0x0800, FrameSpec::Transport::Udp, 20000 - 42);
    auto p = Make(bytes, {20000});
    ASSERT_EQ(Send(*p), STATUS_PENDING);
    ExpectGolden(At(0), {0x100000, 0x0000FFFC00000000ull}, "16383 bytes");
    // The second part starts 16383 bytes in, at 0x100000 + 0x3FFF, and holds 0x3884 >> 2 = 3617
    // bytes, the rest of the 20000. Only this part ends the packet.
    ExpectGolden(At(1), {0x103FFF, 0x0000388400000030ull}, "the rest, end of packet");
    // Counts the element that was split, not the two descriptors it became.
    EXPECT_EQ(transmit->GetOversizedFragmentCount(), 1u);
    EXPECT_EQ(TailRegister(), 2u);
}

TEST_F(TransmitQelTest, ReportStatusEveryRsIntervalPackets)
{
    queue->m_rsInterval = 4;
    const std::vector<std::uint8_t> bytes = Frame(0x0800, FrameSpec::Transport::Udp, 100);
    // Keeps the packets alive for the whole test, since the queue's slots still point at their net
    // buffers.
    std::vector<std::unique_ptr<Packet>> sent;
    for (int i = 0; i < 8; ++i) {
        sent.push_back(Make(bytes, {}));
        ASSERT_EQ(Send(*sent.back()), STATUS_PENDING);
    }
    for (ULONG i = 0; i < 8; ++i) {
        // Each packet is one element and one descriptor, so the packet number is also the ring
        // index. With an interval of 4 the fourth and eighth packets report.
        const bool rs = (At(i).qw1 & (1ull << 5)) != 0;
        EXPECT_EQ(rs, i == 3 || i == 7) << "packet " << i;
        EXPECT_NE(At(i).qw1 & (1ull << 4), 0u) << "end of packet " << i;
    }
    EXPECT_EQ(queue->m_counters.sentPackets, 8u);
    EXPECT_EQ(queue->m_counters.unicastFrames, 8u);
    EXPECT_EQ(TailRegister(), 8u);
}

// Besides every fourth packet, the last of a run asks (a lone packet would
// wait for ever otherwise), and so does the packet that would leave half the
// ring (32 of 64) without a report; only the reporting slots are marked.
TEST_F(TransmitQelTest, ReportStatusAtTheEndOfARunAndBeforeHalfTheRing)
{
    queue->m_rsInterval = 4;
    const std::vector<std::uint8_t> bytes = Frame(0x0800, FrameSpec::Transport::Udp, 100);
    std::vector<std::unique_ptr<Packet>> sent;
    // Chosen off the interval. Packet 3 still reports after packet 1 did, and packet 7 right after
    // packet 6, so a report at the end of a run does not restart the count of four.
    const std::vector<int> ends = {1, 6};
    for (int i = 0; i < 8; ++i) {
        sent.push_back(Make(bytes, {}));
        TransmitPacket::SetEndOfRun(&sent.back()->nb, std::count(ends.begin(), ends.end(), i) != 0 ? TRUE : FALSE);
        ASSERT_EQ(Send(*sent.back()), STATUS_PENDING);
    }
    for (ULONG i = 0; i < 8; ++i) {
        const bool rs = (At(i).qw1 & (1ull << 5)) != 0;
        EXPECT_EQ(rs, i == 1 || i == 3 || i == 6 || i == 7) << "packet " << i;
        EXPECT_EQ(SWP_TEST_FLAG(&packets[i], SWP_REPORTS), rs) << "packet " << i;
    }
    // 29 more descriptors since the last report (at 8): the packet ending at
    // 40 leaves 32 unreported and asks, though neither fourth nor last.
    queue->m_descriptorHeadVirtual = 8;
    // Puts the tail at 37. The three descriptors below fill 37 to 39 and move it to 40, which is
    // 32 past the last report at 8.
    queue->m_descriptorTail = 8 + 29;
    // Makes the next packet the tenth, so the interval of 4 cannot be what asks for its report.
    queue->m_counters.sentPackets = 9;
    auto three = Make(bytes, {40, 40, ULONG(bytes.size()) - 80});
    ASSERT_EQ(Send(*three), STATUS_PENDING);
    EXPECT_NE(At(39).qw1 & (1ull << 5), 0u) << "half the ring unreported";
    // The next half-ring distance is measured from here, so it has to move to the new tail with
    // the report.
    EXPECT_EQ(queue->m_reportedTail, 40);
}

// 64 descriptors: after a packet at least 8 stay free.
TEST_F(TransmitQelTest, EightDescriptorsStayFree)
{
    const std::vector<std::uint8_t> bytes = Frame(0x0800, FrameSpec::Transport::Udp, 200);
    queue->m_descriptorHeadVirtual = 0;
    queue->m_descriptorTail = 50;  // 50 in use, 14 free
    auto six = Make(bytes, {40, 40, 40, 40, 40, ULONG(bytes.size()) - 200});
    auto seven = Make(bytes, {30, 30, 30, 30, 30, 30, ULONG(bytes.size()) - 180});
    // Sent first because a refusal must leave the tail at 50; the six-element packet then starts
    // from the same 14 free descriptors.
    ASSERT_EQ(Send(*seven), NDIS_STATUS_RESOURCES) << "7 would leave 7";
    EXPECT_EQ(queue->m_descriptorTail, 50);
    EXPECT_EQ(At(50).qw1, 0u) << "nothing written";
    // Slot 56 is where the seventh descriptor's net buffer would have been stored (50 to 56).
    EXPECT_EQ(packets[56].NetBuffer, nullptr);
    ASSERT_EQ(Send(*six), STATUS_PENDING) << "6 leave exactly 8";
    EXPECT_EQ(queue->m_descriptorTail, 56);
    EXPECT_EQ(TailRegister(), 56u);
    EXPECT_EQ(packets[55].NetBuffer, &six->nb);
}

// Without LSO the whole packet counts: 8 elements pass and 9 do not. With LSO the elements behind
// each segment count, so 40054 bytes in 8 large elements pass, while many small ones inside one
// MSS do not.
TEST_F(TransmitQelTest, TheDeviceCoalescingRule)
{
    using T = FrameSpec::Transport;
    const std::vector<std::uint8_t> small = Frame(0x0800, T::Udp, 400);
    const std::vector<std::uint8_t> lso = Frame(0x0800, T::Tcp, 40000);
    struct Case {
        const char* name;
        const std::vector<std::uint8_t>& bytes;
        std::vector<ULONG> pieces;
        ULONG lso;
        BOOLEAN coalesce;
    };
    // Parentheses matter: (8, 50) is eight elements of 50, where braces would give the two
    // elements 8 and 50.
    const std::vector<ULONG> eight(8, 50), nine(9, 45);
    std::vector<ULONG> big(8, 5000);  // 54 header bytes in the first: 40054 in all
    big.back() = 40054 - 7 * 5000;
    std::vector<ULONG> header4 = {20, 20, 10, 10};  // 54 header bytes over four elements
    for (int i = 0; i < 6; ++i) header4.push_back(6666);
    header4.push_back(40054 - 60 - 6 * 6666);
    // The nine pieces hold 900 bytes, less than the MSS of 1460, so the first segment needs all
    // nine and part of the last element as well.
    std::vector<ULONG> window9 = {54};  // then nine small pieces in one MSS
    for (int i = 0; i < 9; ++i) window9.push_back(100);
    window9.push_back(40054 - 54 - 900);
    const Case cases[] = {
        {"8 elements", small, eight, 0, FALSE},
        {"9 elements", small, nine, 0, TRUE},
        {"40000 bytes of LSO in 8 large elements", lso, big, Lso(1460, 34), FALSE},
        {"a header over 4 elements", lso, header4, Lso(1460, 34), TRUE},
        {"9 elements within one MSS", lso, window9, Lso(1460, 34), TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ULONG> pieces = c.pieces;
        // Makes the pieces cover the frame exactly. For the 442-byte frame the last of eight
        // becomes 442 - 350 = 92, and the last of nine 442 - 360 = 82. The LSO lists are used as
        // given.
        if (c.lso == 0) {
            ULONG sum = 0;
            for (std::size_t i = 0; i + 1 < pieces.size(); ++i) sum += pieces[i];
            pieces.back() = ULONG(c.bytes.size()) - sum;
        }
        auto p = Make(c.bytes, pieces, 0, c.lso);
        EXPECT_EQ(NeedsCoalescing(*p), c.coalesce);
    }
}

// Offsets and lengths that do not fit the packet or the descriptor fields:
// refused, nothing written.
TEST_F(TransmitQelTest, RequestsThatDoNotFitAreRefused)
{
    using T = FrameSpec::Transport;
    std::vector<std::uint8_t> badOffset = Frame(0x0800, T::Tcp, 100);
    badOffset[34 + 12] = 0x20;  // a TCP data offset of 8 bytes
    std::vector<std::uint8_t> headersOnly = Frame(0x0800, T::Tcp, 0);
    // Fixes the length at 14 + 20 + 20, so no byte is left to segment.
    headersOnly.resize(54);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        ULONG checksum, lso, supplemental;
    };
    // Each case is meant to break one rule alone. The 800-byte payload keeps offset 526 inside the
    // packet, so it is the 512-byte IP header that is refused; 16384 is one more than 14 bits
    // hold; the inner frame at 20 lies inside the outer headers, which take 34 bytes.
    const Case cases[] = {
        {"TCP offset past the packet", Frame(0x0800, T::Tcp, 100), Checksum(kIsIpv4 | kTcpCs, 1000), 0, 0},
        {"TCP header length below 20", badOffset, Checksum(kIsIpv4 | kTcpCs, 34), 0, 0},
        {"TCP offset before the IP header ends", Frame(0x0800, T::Tcp, 100), Checksum(kIsIpv4 | kTcpCs, 12), 0, 0},
        {"IP header longer than its field", Frame(0x0800, T::Tcp, 800), Checksum(kIsIpv4 | kTcpCs, 14 + 512), 0, 0},
        {"MSS above 14 bits", Frame(0x0800, T::Tcp, 40000), 0, Lso(16384, 34), 0},
        {"LSO of headers only", headersOnly, 0, Lso(1460, 34), 0},
        {"inner frame before the outer headers end", Tunnelled(Frame(0x0800, T::Tcp, 100), 16, false),
         Checksum(kIsIpv4 | kTcpCs), 0, Encapsulated(20, 14, 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        auto p = Make(c.bytes, {}, c.checksum, c.lso, c.supplemental);
        // Not NDIS_STATUS_RESOURCES, which Send returns for a ring short of room: these requests
        // would fail on an empty ring too.
        EXPECT_EQ(Send(*p), NDIS_STATUS_FAILURE);
        EXPECT_EQ(queue->m_descriptorTail, 0);
        EXPECT_EQ(At(0).qw1, 0u);
        EXPECT_EQ(packets[0].NetBuffer, nullptr);
    }
}

// What the descriptors say is what the device sends: an LSO packet over
// three elements leaves as its segments.
TEST_F(TransmitQelTest, TheDeviceSendsWhatTheDescriptorsDescribe)
{
    // The setup runs in order: the VSI enters the device, gets its LAN queue, and then the
    // transmit queue is enabled on it with a context that names the VSI's hardware number.
    VirtualStationInterfaceDataQel* vsi = Enable(VsiType::Main, 1);
    ASSERT_NE(vsi, nullptr);
    ASSERT_EQ(Do([&] { return vsi->AddToHardware(); }), STATUS_SUCCESS);
    const std::uint16_t lan[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(Do([&] {
                  return qel_cfg_vsi_lan_queues(adapter->m_hw.port_info, vsi->GetIndex(), 1, lan) == 0
                             ? STATUS_SUCCESS
                             : STATUS_UNSUCCESSFUL;
              }),
              STATUS_SUCCESS);
    qel_txq_ctx ctx{};
    // The context takes the ring's address in units of 128 bytes. For an aligned ring the rounding
    // adds nothing (0x2000 gives 0x40), and only then do the device and the product, which writes
    // at ring->va, mean the same descriptors.
    ctx.base = (ring->pa + 127) >> 7;
    // The product's VSI index is translated here, since the context needs the hardware's number.
    ctx.src_vsi = qel_get_hw_vsi_num(&adapter->m_hw, vsi->GetIndex());
    ctx.vmvf_type = QEL_TXQ_FUNC_PF;
    ctx.qlen = kRing;
    ctx.flag_91 = ctx.flag_152 = ctx.flag_164 = 1;
    std::uint8_t packed[QEL_TXQ_CTX_SIZE] = {};
    ASSERT_EQ(qel_pack_ctx(&adapter->m_hw, &ctx, packed, qel_txq_ctx_table), 0);
    std::vector<std::uint8_t> group(QEL_TXQ_GRP_SIZE(1));
    // Names the same hardware queue whose tail register Send writes; with another, the tail write
    // would not start this queue.
    qel_fill_lan_txq_group(group.data(), kHwQueue, packed);
    ASSERT_EQ(Do([&] {
                  return qel_enable_lan_txq(adapter->m_hw.port_info, vsi->GetIndex(), 0, 0, 1, group.data(),
                                            std::uint16_t(group.size()), nullptr) == 0
                             ? STATUS_SUCCESS
                             : STATUS_UNSUCCESSFUL;
              }),
              STATUS_SUCCESS);
    std::vector<std::vector<std::uint8_t>> frames;
    // Installed before Send, and it holds a reference to the local vector, so nothing may be sent
    // after the test body ends.
    nic->TxEngine(0).OnFrame([&](std::uint32_t, const std::vector<std::uint8_t>& f) { frames.push_back(f); });

    const std::vector<std::uint8_t> bytes = Frame(0x0800, FrameSpec::Transport::Tcp, 3000);
    // The frame exists twice with the same bytes: the copy in the packet, described by its MDL
    // chain, and this one, which the device reads by DMA.
    device::test::DmaBlock data(machine, bytes.size());
    std::memcpy(data.va, bytes.data(), bytes.size());
    auto p =
        Make(bytes, {1000, 1000, ULONG(bytes.size()) - 2000}, Checksum(kIsIpv4 | kTcpCs | kIpCs, 34), Lso(1400, 34));
    // Has to happen before Send, which copies the addresses into the descriptors. Make pointed
    // them at kAddress, where there is no data.
    for (ULONG i = 0; i < 3; ++i) p->List()->Elements[i].Address.QuadPart = LONGLONG(data.pa + 1000 * i);
    ASSERT_EQ(Send(*p), STATUS_PENDING);
    // Checked ahead of the frames, so that descriptors the device rejects show up as that and not
    // just as missing output. There is no wait after Send: the device model has sent by the time
    // it returns.
    EXPECT_EQ(nic->TxEngine(0).Stopped(kHwQueue), device::lan::TxMdd::None);
    ASSERT_EQ(frames.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // 3000 payload bytes at an MSS of 1400 leave as 1400, 1400 and 200, so segment i starts at
        // 54 + 1400 * i in the source. The headers are not compared, as they differ from segment
        // to segment.
        const std::size_t chunk = i < 2 ? 1400 : 200;
        ASSERT_EQ(frames[i].size(), 54 + chunk);
        EXPECT_EQ(0, std::memcmp(frames[i].data() + 54, bytes.data() + 54 + 1400 * i, chunk));
    }
    EXPECT_EQ(nic->TxEngine(0).Head(kHwQueue), 4u) << "the context and three data descriptors";
    // The device overwrites the descriptor type, 0 in a data descriptor, with 0xF once it is done.
    // Index 3 is the packet's last descriptor, the one that asked for the report.
    EXPECT_EQ(At(3).qw1 & 0xF, 0xFu) << "the done type in the report-status descriptor";
}

}  // namespace
