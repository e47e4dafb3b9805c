// The model's transmit engine against a queue the hardware layer adds and a
// ring a test fills the way the driver does: the frames that leave with
// their checksums, tag and segments, the checkers' refusals (the queue
// stops, the MDD record and cause), the done type and the completion-queue
// entries with their phase, the interrupt cause and the held head.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <functional>
#include <memory>
#include <vector>

#include "HardwareLayer/qel_queue_ctx.h"
#include "HardwareLayer/qel_switch.h"
#include "HardwareLayer/qel_txq.h"
#include "device/firmware/SwitchDelivery.h"
#include "device/lan/TransmitEngine.h"
#include "device/registers/QueueContextRegisters.h"
#include "device/wire/Endpoint.h"
#include "device/wire/FrameBuilder.h"
#include "device/wire/InternetChecksum.h"
#include "device/wire/PcapFile.h"
#include "Tshark.h"
#include "tests/unit/HardwareLayer/SwitchBench.h"
#include "tests/unit/device/lan/RxRing.h"

namespace hwtest {
namespace {

using device::lan::TxMdd;
using device::wire::Be16;
using device::wire::FrameSpec;
using device::wire::Sum;
using device::wire::SumsToOnes;
namespace txd = device::lan::txd;

constexpr std::uint16_t kVsi = 1;  // hardware VSI 101
constexpr std::uint16_t kQueue = 7;
constexpr std::uint32_t kLength = 16;
constexpr std::uint32_t kVector = 2;

// Second-quadword fields of a data descriptor.
struct Data {
    std::uint32_t size;
    bool eop = true;
    bool rs = false;
    std::uint32_t ipType = 0, l4Type = 0, macLength = 0, ipLength = 0, l4Length = 0;
    std::uint16_t tag = 0;
    bool insertTag = false;
};
std::uint64_t Command(const Data& d)
{
    return (d.eop ? 1ull << 4 : 0) | (d.rs ? 1ull << 5 : 0) | (d.insertTag ? 1ull << 7 : 0) |
           (std::uint64_t(d.ipType) << 9) | (std::uint64_t(d.l4Type) << 12) | (std::uint64_t(d.macLength / 2) << 16) |
           (std::uint64_t(d.ipLength / 4) << 23) | (std::uint64_t(d.l4Length / 4) << 30) |
           (std::uint64_t(d.size) << 34) | (std::uint64_t(d.tag) << 48);
}
struct Context {
    std::uint32_t tunnel = 0;
    bool segment = false;
    std::uint32_t payload = 0, mss = 0;
};

class TransmitEngineTest : public SwitchBench {
public:
    void Prepare(qel_vsi_ctx& ctx) override
    {
        qel_put_le16(&ctx.properties[QEL_VSI_PROP_VALID_SECTIONS], QEL_VSI_VALID_SWITCH);
        ctx.properties[QEL_VSI_PROP_SW_FLAGS] = QEL_VSI_SW_FLAG_SRC_PRUNE | QEL_VSI_SW_FLAG_ALLOW_LB;
        ctx.properties[QEL_VSI_PROP_SW_FLAGS2] = QEL_VSI_SW_FLAG2_LAN_ENA;
    }
    void SetUp() override
    {
        SwitchBench::SetUp();
        const std::uint16_t lan[8] = {8, 0, 0, 0, 0, 0, 0, 0};
        ASSERT_EQ(Run([&] { return qel_cfg_vsi_lan_queues(Hw().port_info, kVsi, 0x01, lan); }), 0);
        ring = std::make_unique<device::test::DmaBlock>(machine, txd::kDescriptorSize * kLength);
        buffers = std::make_unique<device::test::DmaBlock>(machine, 64 * 1024);
        completions = std::make_unique<device::test::DmaBlock>(machine, 4096);
        Fn().Registers().Poke(0x140000 + 4 * kQueue, 0x40000000u | kVector);
        Engine().OnFrame([this](std::uint32_t q, const std::vector<std::uint8_t>& f) {
            if (q == kQueue) sent.push_back(f);
        });
        endpoint.ConnectTo(dev->Port(0));
    }
    void TearDown() override
    {
        ring.reset();
        buffers.reset();
        completions.reset();
        SwitchBench::TearDown();
    }
    device::lan::TransmitEngine& Engine() { return dev->TxEngine(0); }

    // The queue added with its context (reporting to completion queue `cq`
    // when given).
    void AddQueue(int cq = -1)
    {
        qel_txq_ctx ctx{};
        ctx.base = (ring->pa + 127) >> 7;
        ctx.src_vsi = 101;
        ctx.vmvf_type = QEL_TXQ_FUNC_PF;
        ctx.qlen = kLength;
        ctx.q_index = kQueue;
        ctx.flag_91 = ctx.flag_152 = ctx.flag_164 = 1;
        if (cq >= 0) {
            ctx.cmpq_ena = 1;
            ctx.cmpq_id = std::uint16_t(cq);
        }
        std::uint8_t packed[QEL_TXQ_CTX_SIZE] = {};
        ASSERT_EQ(qel_pack_ctx(&Hw(), &ctx, packed, qel_txq_ctx_table), 0);
        std::vector<std::uint8_t> group(QEL_TXQ_GRP_SIZE(1));
        qel_fill_lan_txq_group(group.data(), kQueue, packed);
        ASSERT_EQ(Run([&] {
                      return qel_enable_lan_txq(Hw().port_info, kVsi, 0, 0, 1, group.data(),
                                                std::uint16_t(group.size()), nullptr);
                  }),
                  0);
        next = 0;
        used = 0;
    }
    // The bytes into the buffer area, and their address.
    std::uint64_t Place(const std::uint8_t* bytes, std::size_t length)
    {
        std::memcpy(buffers->va + used, bytes, length);
        const std::uint64_t pa = buffers->pa + used;
        used += (length + 63) / 64 * 64;
        return pa;
    }
    void Put(std::uint64_t qw0, std::uint64_t qw1)
    {
        std::memcpy(ring->va + txd::kDescriptorSize * next, &qw0, 8);
        std::memcpy(ring->va + txd::kDescriptorSize * next + 8, &qw1, 8);
        next = (next + 1) % kLength;
    }
    void PutContext(const Context& c)
    {
        Put(c.tunnel,
            1 | (c.segment ? 1ull << 4 : 0) | (std::uint64_t(c.payload) << 30) | (std::uint64_t(c.mss) << 50));
    }
    // The frame in pieces of at most `piece` bytes, the offloads of `d`.
    void PutFrame(const std::vector<std::uint8_t>& frame, Data d, std::size_t piece = 0)
    {
        if (piece == 0) piece = frame.size();
        for (std::size_t at = 0; at < frame.size(); at += piece) {
            const std::size_t n = std::min(piece, frame.size() - at);
            Data one = d;
            one.size = std::uint32_t(n);
            one.eop = d.eop && at + n == frame.size();
            one.rs = d.rs && one.eop;
            Put(Place(frame.data() + at, n), Command(one));
        }
    }
    void Tail() { Fn().Registers().Write32(txd::kTail + 4 * kQueue, next); }
    std::uint8_t Type(std::uint32_t i) { return ring->va[txd::kDescriptorSize * i + 8] & 0xF; }

    std::unique_ptr<device::test::DmaBlock> ring, buffers, completions;
    std::uint32_t next = 0;
    std::size_t used = 0;
    std::vector<std::vector<std::uint8_t>> sent;
    device::wire::Endpoint endpoint;
};

FrameSpec Spec(std::uint16_t etherType, FrameSpec::Transport t, std::size_t payload = 64)
{
    FrameSpec s;
    s.etherType = etherType;
    s.transport = t;
    s.payload = payload;
    return s;
}

// The frame with the checksum fields the offload fills cleared.
std::vector<std::uint8_t> Cleared(std::vector<std::uint8_t> f, std::initializer_list<std::size_t> fields)
{
    for (std::size_t at : fields) f[at] = f[at + 1] = 0;
    return f;
}

TEST_F(TransmitEngineTest, ChecksumsAndTagAsTheDescriptorsAsk)
{
    using T = FrameSpec::Transport;
    struct Case {
        const char* name;
        FrameSpec spec;
        Data data;
        std::initializer_list<std::size_t> cleared;
    };
    const Case cases[] = {
        {"IPv4 header and TCP", Spec(0x0800, T::Tcp), {0, true, false, 3, 1, 14, 20, 20}, {24, 50}},
        {"IPv4 header and UDP", Spec(0x0800, T::Udp), {0, true, false, 3, 3, 14, 20, 8}, {24, 40}},
        {"TCP only, IPv4 header left", Spec(0x0800, T::Tcp), {0, true, false, 2, 1, 14, 20, 20}, {50}},
        {"IPv6 TCP", Spec(0x86DD, T::Tcp), {0, true, false, 1, 1, 14, 40, 20}, {70}},
        {"IPv6 UDP", Spec(0x86DD, T::Udp), {0, true, false, 1, 3, 14, 40, 8}, {60}},
        {"no offload leaves the frame as it is", Spec(0x0800, T::Udp), {0, true, false}, {}},
    };
    AddQueue();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        const std::vector<std::uint8_t> golden = device::wire::BuildFrame(c.spec);
        PutFrame(Cleared(golden, c.cleared), c.data, 40);
        Tail();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], golden);
    }
    // The tag goes in after the addresses, with the checksums done first.
    sent.clear();
    const std::vector<std::uint8_t> golden = device::wire::BuildFrame(Spec(0x0800, T::Tcp));
    Data tagged{0, true, false, 3, 1, 14, 20, 20, 0xA064, true};
    PutFrame(Cleared(golden, {24, 50}), tagged);
    Tail();
    ASSERT_EQ(sent.size(), 1u);
    std::vector<std::uint8_t> expected = golden;
    const std::uint8_t tag[4] = {0x81, 0x00, 0xA0, 0x64};
    expected.insert(expected.begin() + 12, tag, tag + 4);
    EXPECT_EQ(sent[0], expected);
    EXPECT_EQ(Engine().Counters(kQueue).frames, 7u);
    ASSERT_FALSE(endpoint.Received().empty()) << "the frames leave through the switch to the wire";
    EXPECT_EQ(endpoint.Received().back(), expected);
}

// A TCP frame of `payload` bytes with FIN, PSH and CWR set (IPv4 or IPv6).
std::vector<std::uint8_t> BigTcp(bool ipv6, std::size_t payload)
{
    std::vector<std::uint8_t> f =
        device::wire::BuildFrame(Spec(ipv6 ? 0x86DD : 0x0800, FrameSpec::Transport::Tcp, payload));
    const std::size_t tcp = ipv6 ? 54 : 34;
    f[tcp + 4] = 0x10;  // sequence 0x10000000
    f[tcp + 13] = 0x80 | 0x18 | 0x01;
    return f;
}

struct Segments {
    std::vector<std::size_t> sizes;
};

TEST_F(TransmitEngineTest, SegmentationFixesEveryHeader)
{
    AddQueue();
    struct Case {
        const char* name;
        bool ipv6;
        bool udp;
        std::size_t payload;
        std::uint32_t mss;
    };
    const Case cases[] = {
        {"LSO IPv4", false, false, 4000, 1460},
        {"LSO IPv6", true, false, 3000, 1440},
        {"USO IPv4", false, true, 2500, 1000},
        {"LSO IPv4, payload a multiple of the MSS", false, false, 2920, 1460},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        std::vector<std::uint8_t> f = c.udp
                                          ? device::wire::BuildFrame(Spec(0x0800, FrameSpec::Transport::Udp, c.payload))
                                          : BigTcp(c.ipv6, c.payload);
        const std::size_t ip = 14, ipLen = c.ipv6 ? 40 : 20, l4 = ip + ipLen, l4Len = c.udp ? 8 : 20;
        PutContext({0, true, std::uint32_t(c.payload), c.mss});
        PutFrame(f, {0, true, false, c.ipv6 ? 1u : 3u, c.udp ? 3u : 1u, 14, std::uint32_t(ipLen), std::uint32_t(l4Len)},
                 1500);
        Tail();
        const std::size_t count = (c.payload + c.mss - 1) / c.mss;
        ASSERT_EQ(sent.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            const std::vector<std::uint8_t>& s = sent[i];
            const std::size_t chunk = std::min<std::size_t>(c.mss, c.payload - i * c.mss);
            ASSERT_EQ(s.size(), l4 + l4Len + chunk);
            EXPECT_EQ(0, std::memcmp(s.data() + l4 + l4Len, f.data() + l4 + l4Len + i * c.mss, chunk));
            if (c.ipv6) {
                EXPECT_EQ(Be16(&s[ip + 4]), l4Len + chunk);
            } else {
                EXPECT_EQ(Be16(&s[ip + 2]), ipLen + l4Len + chunk);
                EXPECT_EQ(Be16(&s[ip + 4]), 0x1234 + i) << "identification";
                EXPECT_TRUE(SumsToOnes(Sum(&s[ip], 20)));
            }
            const std::uint32_t pseudo = c.ipv6 ? Sum(&s[ip + 8], 32) : Sum(&s[ip + 12], 8);
            EXPECT_TRUE(
                SumsToOnes(Sum(&s[l4], l4Len + chunk, pseudo + (c.udp ? 17 : 6) + std::uint32_t(l4Len + chunk))));
            if (c.udp) {
                EXPECT_EQ(Be16(&s[l4 + 4]), l4Len + chunk);
            } else {
                const std::uint32_t seq = (std::uint32_t(Be16(&s[l4 + 4])) << 16) | Be16(&s[l4 + 6]);
                EXPECT_EQ(seq, 0x10000000u + i * c.mss);
                const std::uint8_t flags = s[l4 + 13];
                EXPECT_EQ((flags & 0x80) != 0, i == 0) << "CWR on the first segment only";
                EXPECT_EQ((flags & 0x09) == 0x09, i + 1 == count) << "FIN and PSH on the last only";
                EXPECT_NE(flags & 0x10, 0) << "ACK stays";
            }
        }
    }
    EXPECT_EQ(Engine().Counters(kQueue).segmented, 4u);
}

// Outer Ethernet, IPv4 (ID 0x4000), UDP to 4789 (checksum 0), VXLAN, then
// the inner TCP frame.
std::vector<std::uint8_t> Vxlan(const std::vector<std::uint8_t>& inner)
{
    std::vector<std::uint8_t> f = device::wire::BuildFrame(Spec(0x0800, FrameSpec::Transport::Udp, 8 + inner.size()));
    f[18] = 0x40;
    f[19] = 0;
    f[24] = f[25] = 0;
    f[36] = 0x12;
    f[37] = 0xB5;
    f[40] = f[41] = 0;
    f[42] = 0x08;
    std::copy(inner.begin(), inner.end(), f.begin() + 50);
    return f;
}

TEST_F(TransmitEngineTest, ATunnelIsSegmentedInsideAndOut)
{
    AddQueue();
    const std::vector<std::uint8_t> inner = BigTcp(false, 3000);
    const std::vector<std::uint8_t> f = Vxlan(inner);
    const std::size_t innerIp = 50 + 14, l4 = innerIp + 20, header = l4 + 20;
    // Outer IPv4 with checksum, 5 words; UDP tunnel of (8 + 8 + 14) / 2.
    const std::uint32_t tunnel = 3 | (5 << 2) | (1 << 9) | (15 << 12);
    PutContext({tunnel, true, 3000, 1400});
    PutFrame(f, {0, true, false, 3, 1, 14, 20, 20}, 2000);
    Tail();
    ASSERT_EQ(sent.size(), 3u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<std::uint8_t>& s = sent[i];
        const std::size_t chunk = i < 2 ? 1400 : 200;
        ASSERT_EQ(s.size(), header + chunk);
        EXPECT_EQ(Be16(&s[16]), s.size() - 14) << "outer IP length";
        EXPECT_EQ(Be16(&s[18]), 0x4000 + i) << "outer identification";
        EXPECT_TRUE(SumsToOnes(Sum(&s[14], 20))) << "outer header checksum";
        EXPECT_EQ(Be16(&s[38]), s.size() - 34) << "outer UDP length";
        EXPECT_EQ(Be16(&s[40]), 0) << "a zero outer UDP checksum stays";
        EXPECT_EQ(Be16(&s[innerIp + 2]), s.size() - innerIp);
        EXPECT_EQ(Be16(&s[innerIp + 4]), 0x1234 + i);
        EXPECT_TRUE(SumsToOnes(Sum(&s[innerIp], 20)));
        EXPECT_TRUE(
            SumsToOnes(Sum(&s[l4], s.size() - l4, Sum(&s[innerIp + 12], 8) + 6 + std::uint32_t(s.size() - l4))));
    }
}

TEST_F(TransmitEngineTest, ThePacketAnalyserReadsTheSegmentsAsSent)
{
    ASSERT_TRUE(TsharkInstalled()) << "tshark is installed by scripts/deps.sh";
    AddQueue();
    // LSO with a tag, then LSO inside VXLAN.
    PutContext({0, true, 3000, 1460});
    PutFrame(BigTcp(false, 3000), {0, true, false, 3, 1, 14, 20, 20, 0x2064, true}, 1600);
    PutContext({3 | (5 << 2) | (1 << 9) | (15 << 12), true, 2000, 1000});
    PutFrame(Vxlan(BigTcp(false, 2000)), {0, true, false, 3, 1, 14, 20, 20}, 1600);
    Tail();
    ASSERT_EQ(sent.size(), 5u);
    const std::string path = testing::TempDir() + "tx-engine-" + std::to_string(::getpid()) + ".pcap";
    {
        device::wire::PcapFile file;
        ASSERT_TRUE(file.Open(path));
        for (const auto& f : sent) ASSERT_TRUE(file.Write(0, f));
    }
    const std::vector<std::string> lines = Lines(RunTshark(
        "-r " + path +
        " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o tcp.relative_sequence_numbers:FALSE"
        " -T fields -E separator=\\; -e vlan.id -e ip.checksum.status -e tcp.checksum.status -e tcp.seq -e tcp.len"
        " -e tcp.flags.fin -e vxlan.vni"));
    std::remove(path.c_str());
    const std::vector<std::string> expected = {
        "100;1;1;268435456;1460;0;",      "100;1;1;268436916;1460;0;",      "100;1;1;268438376;80;1;",
        ";1,1;1;268435456;1000;0;263430", ";1,1;1;268436456;1000;1;263430",
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(TransmitEngineTest, TheCheckersStopTheQueue)
{
    const std::vector<std::uint8_t> frame = device::wire::BuildFrame(Spec(0x0800, FrameSpec::Transport::Tcp, 1400));
    const Data plain{0, true, false};
    struct Case {
        const char* name;
        std::function<void(TransmitEngineTest&)> put;
        TxMdd expected;
    };
    const Case cases[] = {
        {"9 data descriptors", [&](TransmitEngineTest& t) { t.PutFrame(frame, plain, 170); },
         TxMdd::TooManyDescriptors},
        {"a buffer of 0 bytes",
         [&](TransmitEngineTest& t) {
             Data d = plain;
             d.eop = false;
             d.size = 0;
             t.Put(t.Place(frame.data(), 1), Command(d));
             t.PutFrame(frame, plain);
         },
         TxMdd::BadSize},
        {"no end of packet before the tail",
         [&](TransmitEngineTest& t) {
             Data d = plain;
             d.eop = false;
             t.PutFrame(frame, d, 700);
         },
         TxMdd::NoEndOfPacket},
        {"a descriptor of another type", [&](TransmitEngineTest& t) { t.Put(0, 0x5); }, TxMdd::BadDescriptor},
        {"headers and payload that do not add up",
         [&](TransmitEngineTest& t) {
             t.PutContext({0, true, 1000, 500});
             t.PutFrame(frame, {0, true, false, 3, 1, 14, 20, 20});
         },
         TxMdd::BadSegmentation},
        {"an MSS of 0",
         [&](TransmitEngineTest& t) {
             t.PutContext({0, true, 1400, 0});
             t.PutFrame(frame, {0, true, false, 3, 1, 14, 20, 20});
         },
         TxMdd::BadSegmentation},
        {"a segment over 9 descriptors",
         [&](TransmitEngineTest& t) {
             t.PutContext({0, true, 1400, 1400});
             t.PutFrame(frame, {0, true, false, 3, 1, 14, 20, 20}, 150);
         },
         TxMdd::TooManyDescriptors},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        Fn().Registers().Write32(txd::kMddRecord, txd::kMddValid);
        Fn().Registers().Write32(txd::kMddPfFlag, 1);
        Fn().Registers().Read32(0x16CA00);  // clears the latched causes
        AddQueue();
        c.put(*this);
        Tail();
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(Engine().Stopped(kQueue), c.expected);
        EXPECT_EQ(Engine().Head(kQueue), 0u) << "the head stays at the refused packet";
        const std::uint32_t record = Fn().Registers().Peek(txd::kMddRecord);
        EXPECT_EQ(record, txd::kMddValid | (std::uint32_t(c.expected) << 26) | kQueue);
        EXPECT_EQ(Fn().Registers().Peek(txd::kMddPfFlag), 1u);
        EXPECT_NE(Fn().Registers().Peek(0x16CA00) & txd::kMddCause, 0u);
        // The queue takes nothing more until it is added again.
        PutFrame(frame, plain);
        Tail();
        EXPECT_TRUE(sent.empty());
        ASSERT_EQ(Run([&] {
                      std::uint16_t handle = 0, id = kQueue;
                      std::uint32_t teid = qel_get_lan_q_ctx(&Hw(), kVsi, 0, 0)->q_teid;
                      return qel_disable_lan_txqs(Hw().port_info, kVsi, 0, 1, &handle, &id, &teid, QEL_DIS_TXQ_RST_NONE,
                                                  0, nullptr);
                  }),
                  0);
    }
    // Eight data descriptors pass.
    AddQueue();
    PutFrame(frame, plain, 190);
    Tail();
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(Engine().Stopped(kQueue), TxMdd::None);
}

TEST_F(TransmitEngineTest, DoneTypeOnlyWhereStatusWasAsked)
{
    AddQueue();
    const std::vector<std::uint8_t> frame = device::wire::BuildFrame(Spec(0x0800, FrameSpec::Transport::Udp, 200));
    PutFrame(frame, {0, true, false}, 100);  // 0-2
    PutFrame(frame, {0, true, true}, 100);   // 3-5, the last asks for status
    const std::uint64_t before = dev->Interrupts(0).Fired(kVector);
    Tail();
    EXPECT_EQ(Engine().Head(kQueue), 6u);
    const std::uint8_t expected[6] = {0, 0, 0, 0, 0, 0xF};
    for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(Type(i), expected[i]) << i;
    EXPECT_EQ(Engine().Counters(kQueue).reported, 1u);
    EXPECT_TRUE(dev->Interrupts(0).Pending(kVector) || dev->Interrupts(0).Fired(kVector) > before)
        << "the queue's cause";
}

TEST_F(TransmitEngineTest, CompletionEntriesWithTheirPhase)
{
    constexpr std::uint32_t kCq = 3;
    qel_cq_ctx ctx{};
    ctx.base = completions->pa;
    ctx.len = 2;
    ctx.flag_96 = 1;
    ctx.func_type = 2;
    ASSERT_EQ(Run([&] { return qel_write_cq_ctx(&Hw(), &ctx, kCq); }), 0);
    AddQueue(kCq);
    const std::vector<std::uint8_t> frame = device::wire::BuildFrame(Spec(0x0800, FrameSpec::Transport::Udp, 100));
    PutFrame(frame, {0, true, true});
    PutFrame(frame, {0, true, false});
    PutFrame(frame, {0, true, true}, 80);  // 2-3
    Tail();
    PutFrame(frame, {0, true, true});  // 4: wraps to entry 0
    Tail();
    const std::uint8_t* e = completions->va;
    // Entry 0 was written with phase 1, then again with phase 0 after the wrap.
    const std::uint8_t entry0[6] = {kQueue, 0, 0, 5, 0, 0};
    const std::uint8_t entry1[6] = {kQueue, 0, 1, 4, 0, 0};
    EXPECT_EQ(0, std::memcmp(e, entry0, 6));
    EXPECT_EQ(0, std::memcmp(e + 6, entry1, 6));
    for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(Type(i), 0) << "no done type with a completion queue";
    EXPECT_EQ(Engine().Counters(kQueue).reported, 3u);
}

TEST_F(TransmitEngineTest, AStalledQueueHoldsItsHead)
{
    AddQueue();
    const std::vector<std::uint8_t> frame = device::wire::BuildFrame(Spec(0x0800, FrameSpec::Transport::Udp, 100));
    Engine().Stall(kQueue, true);
    PutFrame(frame, {0, true, true});
    PutFrame(frame, {0, true, true});
    Tail();
    EXPECT_EQ(Engine().Head(kQueue), 0u);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(Type(0), 0);
    Engine().Stall(kQueue, false);
    EXPECT_EQ(Engine().Head(kQueue), 2u);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(Type(1), 0xF);
}

}  // namespace
}  // namespace hwtest
