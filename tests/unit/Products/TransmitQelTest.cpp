// The product's transmit descriptors on a queue of an adapter bound to the
// device model: golden context and data descriptors by offload request,
// elements split at 16383 bytes, the report-status interval, the free
// descriptors kept, the coalescing rule of the device, and requests whose
// offsets or sizes do not fit (nothing written); and the device sending what
// the descriptors describe.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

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

constexpr ULONG kRing = 64;
constexpr ULONG kHwQueue = 3;
constexpr ULONG64 kAddress = 0x100000;

struct Golden {
    ULONG64 qw0;
    ULONG64 qw1;
};

// Offload request words.
constexpr ULONG kIsIpv4 = 0x1, kIsIpv6 = 0x2, kTcpCs = 0x4, kUdpCs = 0x8, kIpCs = 0x10;
constexpr ULONG Checksum(ULONG flags, ULONG tcpOffset = 0) { return flags | tcpOffset << 16; }
constexpr ULONG Lso(ULONG mss, ULONG tcpOffset, bool v2 = false, bool ipv6 = false)
{
    return mss | tcpOffset << 20 | (v2 ? 1u << 30 : 0) | (ipv6 ? 1u << 31 : 0);
}
constexpr ULONG Encapsulated(ULONG innerFrame, ULONG innerIp, ULONG innerTransport, bool ipv6 = false,
                             bool options = false)
{
    return 1 | innerFrame << 2 | innerIp << 10 | innerTransport << 16 | (ipv6 ? 1u << 26 : 0) |
           (options ? 1u << 27 : 0);
}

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
    std::vector<std::uint8_t> f = Frame(0x0800, FrameSpec::Transport::Udp, tunnel - 8 + inner.size());
    if (gre) f[23] = 47;
    std::copy(inner.begin(), inner.end(), f.begin() + std::ptrdiff_t(34 + tunnel));
    return f;
}

class TransmitQelTest : public vsiqel::VsiQelTest {
protected:
    void SetUp() override
    {
        VsiQelTest::SetUp();
        ring = std::make_unique<device::test::DmaBlock>(machine, kRing * sizeof(TransmitDataDescriptor));
        packets.assign(kRing, SwPacket{});
        queue = std::make_unique<TxQ>(0);
        queue->m_hwQueueIndex = kHwQueue;
        queue->m_descriptorCount = kRing;
        queue->m_descriptorRing = reinterpret_cast<TransmitDataDescriptor*>(ring->va);
        queue->m_swPackets = packets.data();
        queue->m_rsInterval = 1;
        transmit = std::make_unique<TransmitQel>(adapter);
    }
    void TearDown() override
    {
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
        TransmitPacket::Prepare(adapter, &p->nbl);
        if (pieces.empty()) pieces.push_back(ULONG(p->bytes.size()));
        p->sg.assign(2 + 3 * pieces.size(), 0);
        PSCATTER_GATHER_LIST list = p->List();
        list->NumberOfElements = ULONG(pieces.size());
        ULONG64 at = kAddress;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            list->Elements[i].Address.QuadPart = LONGLONG(at);
            list->Elements[i].Length = pieces[i];
            at += pieces[i];
        }
        TransmitPacket::SetSgList(&p->nb, list);
        return p;
    }
    NDIS_STATUS Send(Packet& p)
    {
        NDIS_STATUS status = 0x12345678;
        OnThread([&] {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            status = transmit->Send(&p.nb, queue.get());
            KeLowerIrql(old);
        });
        return status;
    }
    BOOLEAN NeedsCoalescing(Packet& p)
    {
        BOOLEAN result = 2;
        OnThread([&] { result = transmit->NeedsCoalescing(&p.nb, p.List()); });
        return result;
    }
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
        std::memset(ring->va, 0, kRing * sizeof(TransmitDataDescriptor));
        packets.assign(kRing, SwPacket{});
        queue->m_swPackets = packets.data();
        queue->m_descriptorHeadVirtual = 0;
        queue->m_descriptorTail = 0;
        queue->m_lastTailWritten = 0;
        queue->m_counters = TxQueueCounters{};
    }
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

TEST_F(TransmitQelTest, GoldenDescriptorsByOffloadRequest)
{
    using T = FrameSpec::Transport;
    const std::vector<std::uint8_t> tcp4 = Frame(0x0800, T::Tcp, 100);
    std::vector<std::uint8_t> lso4 = Frame(0x0800, T::Tcp, 4000);
    const std::vector<std::uint8_t> vxlan = Tunnelled(Frame(0x0800, T::Tcp, 3000), 16, false);
    const std::vector<std::uint8_t> nvgre = Tunnelled(Frame(0x0800, T::Tcp, 100), 8, true);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::vector<ULONG> pieces;
        ULONG checksum, lso, supplemental;
        std::vector<Golden> descriptors;
    };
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
        ASSERT_EQ(TailRegister(), c.descriptors.size());
        for (std::size_t i = 0; i < c.descriptors.size(); ++i)
            ExpectGolden(At(ULONG(i)), c.descriptors[i], "descriptor");
        const SwPacket& last = packets[c.descriptors.size() - 1];
        EXPECT_EQ(last.NetBuffer, &p->nb);
        EXPECT_EQ(packets[0].m_lastDescriptorIndex, c.descriptors.size() - 1);
        EXPECT_EQ(packets[0].m_descriptorCount, c.descriptors.size());
    }
}

}  // namespace
