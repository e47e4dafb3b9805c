// The host's send edge: the lists it builds (net buffers over MDLs cut where
// asked, bytes before the frame, mapped or locked-only MDLs, the information
// words), the completions it takes back from NDIS's records; the frames a
// stack hands down with their offload words; and the side file of a send
// replay with the words it gives a frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/SendEdge.h"
#include "host/SendFrames.h"
#include "device/wire/InternetChecksum.h"
#include "host/SendOffloadFile.h"
#include "ndis/AdapterRecords.h"
#include "sim/Sim.h"

namespace {

using host::FrameOffloads;
using host::SendFrameSpec;

std::vector<std::uint8_t> Pattern(std::size_t n)
{
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

std::vector<ULONG> MdlCounts(PNET_BUFFER nb)
{
    std::vector<ULONG> counts;
    for (PMDL mdl = NET_BUFFER_FIRST_MDL(nb); mdl != nullptr; mdl = mdl->Next) counts.push_back(mdl->ByteCount);
    return counts;
}

host::SendFrame FrameOf(bool ipv6, SendFrameSpec::Transport transport, SendFrameSpec::Tunnel tunnel,
                        SendFrameSpec::Offload offload, std::size_t payload = 64)
{
    SendFrameSpec spec;
    spec.ipv6 = ipv6;
    spec.transport = transport;
    spec.tunnel = tunnel;
    spec.offload = offload;
    spec.payload = payload;
    return host::BuildSendFrame(spec);
}

FrameOffloads Sums(bool ip, bool tcp, bool udp)
{
    FrameOffloads f;
    f.ipChecksum = ip;
    f.tcpChecksum = tcp;
    f.udpChecksum = udp;
    return f;
}

FrameOffloads Segments(FrameOffloads::Segmentation segmentation)
{
    FrameOffloads f;
    f.segmentation = segmentation;
    f.mss = 1460;
    return f;
}

class SendEdgeTest : public ::testing::Test {
protected:
    SendEdgeTest() : machine(simulation.CreateMachine()), edge(machine) { sim::SetTestMachine(machine); }
    sim::Simulation simulation;
    sim::Machine& machine;
    host::SendEdge edge;
};

// How a frame's bytes are cut into MDLs: the sizes listed, the rest in one
// more, sizes past the frame cut to it; bytes before the frame lie in the
// first MDL and the net buffer starts after them; its bytes read back whole.
TEST_F(SendEdgeTest, NetBuffersLieInTheMdlsAsAsked)
{
    struct Case {
        std::size_t length;
        std::vector<std::size_t> sizes;
        std::size_t leading;
        std::vector<ULONG> mdls;
    } cases[] = {
        {100, {}, 0, {100}},          {100, {14, 20}, 0, {14, 20, 66}}, {100, {14, 86}, 0, {14, 86}},
        {100, {60, 60}, 0, {60, 40}}, {100, {14}, 10, {24, 86}},        {100, {0, 100}, 0, {0, 100}},
    };
    for (const Case& c : cases) {
        host::SendList list;
        list.buffers.push_back({Pattern(c.length), c.sizes, c.leading, true});
        std::vector<std::uint64_t> ids;
        PNET_BUFFER_LIST nbl = edge.Prepare({list}, &ids);
        ASSERT_NE(nbl, nullptr);
        PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
        EXPECT_EQ(MdlCounts(nb), c.mdls) << c.length << " leading " << c.leading;
        EXPECT_EQ(NET_BUFFER_CURRENT_MDL_OFFSET(nb), c.leading);
        EXPECT_EQ(NET_BUFFER_DATA_OFFSET(nb), c.leading);
        EXPECT_EQ(NET_BUFFER_DATA_LENGTH(nb), c.length);
        EXPECT_EQ(host::SendEdge::BytesOf(nb), Pattern(c.length));
    }
}

// A chain keeps the lists' order, each list its net buffers, information
// words and flags; mapped MDLs carry their system address, the others
// describe locked pages only.
TEST_F(SendEdgeTest, AChainKeepsOrderWordsAndMappings)
{
    host::SendList first, second;
    first.buffers.push_back({Pattern(60), {}, 0, true});
    first.buffers.push_back({Pattern(61), {}, 0, false});
    first.info[TcpLargeSendNetBufferListInfo] = 0x4021E5B4;
    first.info[Ieee8021QNetBufferListInfo] = 0x645;
    second.buffers.push_back({Pattern(62), {}, 0, true});
    second.nblFlags = 0x10;
    std::vector<std::uint64_t> ids;
    PNET_BUFFER_LIST chain = edge.Prepare({first, second}, &ids);
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2}));
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(edge.Find(1), chain);
    ASSERT_EQ(NET_BUFFER_LIST_NEXT_NBL(chain), edge.Find(2));
    EXPECT_EQ(NET_BUFFER_LIST_NEXT_NBL(edge.Find(2)), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(NET_BUFFER_LIST_INFO(chain, TcpLargeSendNetBufferListInfo)),
              0x4021E5B4u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(NET_BUFFER_LIST_INFO(chain, Ieee8021QNetBufferListInfo)), 0x645u);
    EXPECT_EQ(NET_BUFFER_LIST_NBL_FLAGS(edge.Find(2)), 0x10u);
    PNET_BUFFER a = NET_BUFFER_LIST_FIRST_NB(chain);
    ASSERT_NE(NET_BUFFER_NEXT_NB(a), nullptr);
    PNET_BUFFER b = NET_BUFFER_NEXT_NB(a);
    EXPECT_EQ(NET_BUFFER_NEXT_NB(b), nullptr);
    EXPECT_EQ(NET_BUFFER_DATA_LENGTH(b), 61u);
    EXPECT_NE(NET_BUFFER_FIRST_MDL(a)->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL, 0);
    EXPECT_EQ(NET_BUFFER_FIRST_MDL(a)->MappedSystemVa, MmGetMdlVirtualAddress(NET_BUFFER_FIRST_MDL(a)));
    EXPECT_EQ(NET_BUFFER_FIRST_MDL(b)->MdlFlags & (MDL_SOURCE_IS_NONPAGED_POOL | MDL_MAPPED_TO_SYSTEM_VA), 0);
    EXPECT_NE(NET_BUFFER_FIRST_MDL(b)->MdlFlags & MDL_PAGES_LOCKED, 0);
    EXPECT_EQ(edge.Outstanding(), 2u);
}

// What NDIS recorded as completed: the edge's lists, in completion order,
// with their status, flags and words as the miniport left them; a list that
// is not the edge's is left out; a collected list is no longer outstanding.
TEST_F(SendEdgeTest, CollectTakesItsOwnCompletionsInOrder)
{
    host::SendList list;
    list.buffers.push_back({Pattern(60), {}, 0, true});
    std::vector<std::uint64_t> ids;
    PNET_BUFFER_LIST chain = edge.Prepare({list, list, list}, &ids);
    sim::AdapterRecords& records = machine.State<sim::AdapterRecords>();
    records.AddOutstandingSends(chain);
    NET_BUFFER_LIST stranger{};
    records.AddOutstandingSends(&stranger);
    PNET_BUFFER_LIST one = edge.Find(1), two = edge.Find(2), three = edge.Find(3);
    // The miniport completes the third, a stranger, then the first two.
    one->Next = two;
    two->Next = nullptr;
    three->Next = nullptr;
    three->Status = NDIS_STATUS_FAILURE;
    NET_BUFFER_LIST_INFO(three, TcpLargeSendNetBufferListInfo) = reinterpret_cast<PVOID>(std::uintptr_t(1234));
    records.CompleteSends(three, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
    records.CompleteSends(&stranger, 0);
    one->Status = NDIS_STATUS_SUCCESS;
    two->Status = NDIS_STATUS_PAUSED;
    records.CompleteSends(one, 0);
    EXPECT_EQ(edge.Collect(), 3u);
    ASSERT_EQ(edge.Completions().size(), 3u);
    EXPECT_EQ(edge.Completions()[0].id, 3u);
    EXPECT_EQ(edge.Completions()[0].status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(edge.Completions()[0].completeFlags, ULONG(NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL));
    EXPECT_EQ(edge.Completions()[0].info[TcpLargeSendNetBufferListInfo], 1234u);
    EXPECT_EQ(edge.Completions()[1].id, 1u);
    EXPECT_EQ(edge.Completions()[2].id, 2u);
    EXPECT_EQ(edge.Completions()[2].status, NDIS_STATUS_PAUSED);
    EXPECT_EQ(edge.Outstanding(), 0u);
    EXPECT_EQ(edge.Find(1), nullptr);
}

// The frames a stack hands down: where the headers lie, the information
// words of each offload, and checksum fields left as the offload expects
// (the pseudo-header sum, with the length except for a large send); the
// side file's requests on such a frame give the same words from its headers.
TEST(SendFramesTest, OffloadFramesCarryTheirWords)
{
    using O = SendFrameSpec::Offload;
    using S = FrameOffloads::Segmentation;
    using T = SendFrameSpec::Transport;
    using N = SendFrameSpec::Tunnel;
    struct Case {
        bool ipv6;
        T transport;
        N tunnel;
        O offload;
        std::size_t l4;
        std::uint32_t checksum, lso, uso, encapsulation;
        FrameOffloads request;  // the side file's requests for the same words
    } cases[] = {
        {false, T::Tcp, N::None, O::Checksum, 34, 0x00220015, 0, 0, 0, Sums(true, true, false)},
        {true, T::Udp, N::None, O::Checksum, 54, 0x0036000A, 0, 0, 0, Sums(false, false, true)},
        {false, T::Tcp, N::None, O::LsoV1, 34, 0, 0x022005B4, 0, 0, Segments(S::LsoV1)},
        {true, T::Tcp, N::None, O::LsoV2, 54, 0, 0xC36005B4, 0, 0, Segments(S::LsoV2)},
        {false, T::Udp, N::None, O::Uso, 34, 0, 0, 0x022005B4, 0, Segments(S::Uso)},
        {false, T::Tcp, N::Vxlan, O::LsoV2, 84, 0, 0x454005B4, 0, 0x1 | 50 << 2 | 14 << 10 | 20 << 16,
         Segments(S::LsoV2)},
        {true, T::Tcp, N::Nvgre, O::Checksum, 96, 0x00600007, 0, 0, 0x1 | 42 << 2 | 14 << 10 | 40 << 16 | 1 << 26,
         Sums(false, true, false)},
        // A large send of IPv6 in an IPv4 tunnel: the LSO word names the
        // outer IPv4 packet, the encapsulation word the inner IPv6 one.
        {true, T::Tcp, N::Nvgre, O::LsoV2, 96, 0, 0x460005B4, 0, 0x1 | 42 << 2 | 14 << 10 | 40 << 16 | 1 << 26,
         Segments(S::LsoV2)},
    };
    for (const Case& c : cases) {
        const host::SendFrame f = FrameOf(c.ipv6, c.transport, c.tunnel, c.offload, 3000);
        SCOPED_TRACE(testing::Message() << "l4 " << c.l4);
        EXPECT_EQ(f.transportOffset, c.l4);
        EXPECT_EQ(f.checksumWord, c.checksum);
        EXPECT_EQ(f.lsoWord, c.lso);
        EXPECT_EQ(f.usoWord, c.uso);
        EXPECT_EQ(f.encapsulationWord, c.encapsulation);
        const host::OffloadWords w = host::WordsFor(c.request, f.frame);
        ASSERT_TRUE(w.ok) << w.error;
        EXPECT_EQ(w.checksum, c.checksum);
        EXPECT_EQ(w.lso, c.lso);
        EXPECT_EQ(w.uso, c.uso);
        EXPECT_EQ(w.encapsulation, c.encapsulation);
        EXPECT_EQ(f.frame.size(), f.payloadOffset + 3000);
        EXPECT_EQ(f.frame[f.payloadOffset + 1000], host::PayloadByte(1000));
        // The checksum field holds the pseudo-header sum.
        const bool tcp = c.transport == T::Tcp;
        const bool large = c.offload == O::LsoV1 || c.offload == O::LsoV2;
        const std::size_t ip = f.ipOffset;
        std::uint32_t pseudo =
            c.ipv6 ? device::wire::Sum(&f.frame[ip + 8], 32) : device::wire::Sum(&f.frame[ip + 12], 8);
        pseudo += tcp ? 6 : 17;
        if (!large) pseudo += static_cast<std::uint32_t>(f.frame.size() - c.l4);
        const std::size_t field = c.l4 + (tcp ? 16 : 6);
        EXPECT_EQ(f.frame[field] << 8 | f.frame[field + 1], device::wire::Fold(pseudo));
    }
}

// A frame without offloads carries complete checksums: summed over, each
// header and the transport with its pseudo-header give all ones.
TEST(SendFramesTest, AFrameWithoutOffloadsIsComplete)
{
    for (bool ipv6 : {false, true}) {
        SendFrameSpec spec;
        spec.offload = SendFrameSpec::Offload::None;
        spec.ipv6 = ipv6;
        const host::SendFrame f = host::BuildSendFrame(spec);
        const std::size_t ip = f.ipOffset, l4 = f.transportOffset;
        if (!ipv6) {
            EXPECT_EQ(device::wire::Fold(device::wire::Sum(&f.frame[ip], 20)), 0xFFFF);
        }
        std::uint32_t pseudo = ipv6 ? device::wire::Sum(&f.frame[ip + 8], 32) : device::wire::Sum(&f.frame[ip + 12], 8);
        pseudo += 6 + static_cast<std::uint32_t>(f.frame.size() - l4);
        EXPECT_EQ(device::wire::Fold(device::wire::Sum(&f.frame[l4], f.frame.size() - l4, pseudo)), 0xFFFF);
        EXPECT_EQ(f.checksumWord | f.lsoWord, 0u);
    }
}

// The side file: each request read, and each broken rule refused with its
// line.
TEST(SendOffloadFileTest, LinesGiveRequestsOrTheirFault)
{
    const host::OffloadFile good = host::ParseOffloadFile(
        "# frame requests\n"
        "\n"
        "1 checksum=ip,tcp\n"
        "2 lso=1460 vlan=100 priority=5\r\n"
        "3 uso=1200\n"
        "  4   lsov1=536   checksum=udp\n");
    ASSERT_TRUE(good.ok) << good.error;
    ASSERT_EQ(good.frames.size(), 4u);
    EXPECT_TRUE(good.frames.at(1).ipChecksum && good.frames.at(1).tcpChecksum && !good.frames.at(1).udpChecksum);
    EXPECT_EQ(good.frames.at(2).segmentation, FrameOffloads::Segmentation::LsoV2);
    EXPECT_EQ(good.frames.at(2).mss, 1460u);
    EXPECT_TRUE(good.frames.at(2).tagged);
    EXPECT_EQ(good.frames.at(2).vlanId, 100u);
    EXPECT_EQ(good.frames.at(2).priority, 5u);
    EXPECT_EQ(good.frames.at(3).segmentation, FrameOffloads::Segmentation::Uso);
    EXPECT_EQ(good.frames.at(4).segmentation, FrameOffloads::Segmentation::LsoV1);
    EXPECT_FALSE(good.frames.at(3).tagged);

    struct Bad {
        const char* text;
        const char* error;
    } bad[] = {
        {"0 lso=1460\n", "line 1: \"0\" is not a frame number (1 to 1000000)"},
        {"1 lso=1460\n1 uso=10\n", "line 2: frame 1 is listed twice"},
        {"1 lso=0\n", "line 1: lso needs an MSS from 1 to 1048575"},
        {"1 uso=1048576\n", "line 1: uso needs an MSS from 1 to 1048575"},
        {"1 lso=1460 uso=1000\n", "line 1: more than one of lso, lsov1 and uso"},
        {"1 vlan=4096\n", "line 1: vlan needs an id from 0 to 4095"},
        {"1 priority=8\n", "line 1: priority needs 0 to 7"},
        {"1 checksum=sctp\n", "line 1: checksum \"sctp\" is not ip, tcp or udp"},
        {"1 checksum=tcp,udp\n", "line 1: checksum asks for both tcp and udp"},
        {"1 mtu=1500\n", "line 1: unknown request \"mtu\""},
        {"1 lso\n", "line 1: \"lso\" is not KEY=VALUE"},
        {"x\n", "line 1: \"x\" is not a frame number (1 to 1000000)"},
    };
    for (const Bad& b : bad) {
        const host::OffloadFile file = host::ParseOffloadFile(b.text);
        EXPECT_FALSE(file.ok) << b.text;
        EXPECT_EQ(file.error, b.error);
        EXPECT_TRUE(file.frames.empty());
    }
}

// A tag's word, and requests a frame cannot carry.
TEST(SendOffloadFileTest, WordsRefuseWhatTheFrameCannotCarry)
{
    using S = FrameOffloads::Segmentation;
    FrameOffloads tag;
    tag.tagged = true;
    tag.vlanId = 100;
    tag.priority = 5;
    EXPECT_EQ(host::WordsFor(tag, {}).ieee8021q, 0x645u);

    // Requests the frame cannot carry.
    SendFrameSpec udp;
    udp.transport = SendFrameSpec::Transport::Udp;
    const std::vector<std::uint8_t> udpFrame = host::BuildSendFrame(udp).frame;
    SendFrameSpec v6;
    v6.ipv6 = true;
    const std::vector<std::uint8_t> v6Frame = host::BuildSendFrame(v6).frame;
    const FrameOffloads lso = Segments(S::LsoV2), lsov1 = Segments(S::LsoV1), ip = Sums(true, false, false);
    EXPECT_EQ(host::WordsFor(lso, udpFrame).error, "lso needs TCP");
    EXPECT_EQ(host::WordsFor(lsov1, v6Frame).error, "lsov1 needs TCP over IPv4");
    EXPECT_EQ(host::WordsFor(ip, v6Frame).error, "an IP header checksum asked of an IPv6 packet");
    EXPECT_FALSE(host::WordsFor(lso, std::vector<std::uint8_t>(30, 0)).ok);

    // IPv4 options said to run past the frame's end: no offset beyond it.
    std::vector<std::uint8_t> longHeader(14 + 20, 0);
    longHeader[12] = 0x08;
    longHeader[14] = 0x4F;  // 60 bytes of header in a 34-byte frame
    longHeader[14 + 9] = 1;
    EXPECT_FALSE(host::WordsFor(ip, longHeader).ok);
    longHeader[14] = 0x45;
    const host::OffloadWords bare = host::WordsFor(ip, longHeader);
    ASSERT_TRUE(bare.ok) << bare.error;
    EXPECT_EQ((bare.checksum >> 16) & 0x3FF, 34u) << "the end of a packet without payload";
}

}  // namespace
