// The model's receive engine against a ring a test posts the way the driver
// does: golden write-backs by frame, chains over several descriptors, the
// one empty slot and drops without descriptors, the maximum frame, tag
// handling, the done bit written last, the interrupt cause, and the faults
// on the write-back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device/lan/ReceiveEngine.h"
#include "device/registers/QueueContextRegisters.h"
#include "device/wire/FrameBuilder.h"
#include "device/wire/PcapFile.h"
#include "Tshark.h"
#include "sim/Memory.h"
#include "tests/unit/device/DeviceFixture.h"
#include "tests/unit/device/lan/RxRing.h"

namespace device::test {
namespace {

using lan::ReceiveEngine;
using lan::RxOutcome;
using lan::RxTagHandling;
using lan::RxWriteBack;
using lan::RxWriteBackFault;
using wire::FrameSpec;
namespace rxwb = lan::rxwb;
namespace rxq = registers::rxq;

constexpr std::uint32_t kQueue = 5;
constexpr std::uint32_t kVector = 3;

// Start lays out a descriptor ring, enables the queue and waits until the engine reports it ready.
// Receive then pushes frames in, and WriteBack and Buffer read what the engine left in a
// descriptor and its buffer. The engine belongs to the device; the ring belongs to the fixture and
// is replaced by each Start.
class ReceiveEngineTest : public DeviceFixture {
protected:
    void SetUp() override
    {
        Build();
        registers::DefineQueueContextRegisters(Fn().Registers());
        // For queue 5 this is register 0x150014 with the value 0x40000003: the vector in the low
        // bits and bit 30 as the enable, which the timestamp test later leaves out to silence the
        // cause.
        Write(0, 0x150000 + 4 * kQueue, 0x40000000u | kVector);  // the queue's cause, enabled
    }
    void TearDown() override
    {
        // The ring was built on the machine and the function, so it is released before the base
        // fixture ends them.
        ring.reset();
        DeviceFixture::TearDown();
    }
    ReceiveEngine& Engine() { return dev->RxEngine(0); }

    // The ring posted up to `tail` and the queue enabled.
    void Start(std::uint32_t length, std::uint32_t bufferSize, std::uint32_t tail, std::uint32_t profile = 0x302,
               std::uint32_t maxFrame = 0, std::uint32_t head = 0)
    {
        // The tail is the first slot not handed over: a length of 64 with tail 63 posts 63
        // descriptors. The ring is built before the queue is enabled, because the engine needs a
        // context to become ready.
        ring = std::make_unique<RxRing>(machine, Fn(), kQueue, length, bufferSize, maxFrame, head);
        ring->Enable(sim, dev->RxQueues(0), tail, profile);
        ASSERT_TRUE(Engine().Ready(kQueue));
    }
    void Post(std::uint32_t i) { ring->Post(i); }
    void SetTail(std::uint32_t tail) { ring->SetTail(tail); }
    RxWriteBack WriteBack(std::uint32_t i) { return ring->WriteBack(i); }
    std::vector<std::uint8_t> Buffer(std::uint32_t i, std::size_t bytes) { return ring->Buffer(i, bytes); }
    RxOutcome Receive(const std::vector<std::uint8_t>& frame, RxTagHandling tags = RxTagHandling::StripAndReport)
    {
        return Engine().Receive(kQueue, frame.data(), frame.size(), tags);
    }

    std::unique_ptr<RxRing> ring;
};

FrameSpec Spec(std::uint16_t etherType, FrameSpec::Transport t)
{
    FrameSpec s;
    s.etherType = etherType;
    s.transport = t;
    return s;
}

TEST_F(ReceiveEngineTest, GoldenWriteBacksByFrame)
{
    using T = FrameSpec::Transport;
    // No header split is configured here, so the bit for a header not split belongs to each
    // expected status.
    constexpr std::uint16_t kDoneEop = rxwb::kDone | rxwb::kEndOfPacket | rxwb::kHeaderNotSplit;
    constexpr std::uint16_t kEval = rxwb::kChecksumsEvaluated;
    struct Case {
        const char* name;
        FrameSpec spec;
        std::uint8_t addressKind;
        std::uint16_t packetType;
        std::uint16_t status;
    };
    // IP frames carry the bit for evaluated checksums even when there is no transport behind them.
    // A frame that is not IP has nothing to check and must not claim it.
    std::vector<Case> cases = {
        {"IPv4 UDP", Spec(0x0800, T::Udp), 0, rxwb::kPtypeIpv4Udp, kDoneEop | kEval},
        {"IPv4 TCP", Spec(0x0800, T::Tcp), 0, rxwb::kPtypeIpv4Tcp, kDoneEop | kEval},
        {"IPv4 ICMP", Spec(0x0800, T::Icmp), 0, rxwb::kPtypeIpv4Icmp, kDoneEop | kEval},
        {"IPv4 without transport", Spec(0x0800, T::None), 0, rxwb::kPtypeIpv4, kDoneEop | kEval},
        {"IPv6 UDP", Spec(0x86DD, T::Udp), 0, rxwb::kPtypeIpv6Udp, kDoneEop | kEval},
        {"IPv6 TCP", Spec(0x86DD, T::Tcp), 0, rxwb::kPtypeIpv6Tcp, kDoneEop | kEval},
        {"not IP", Spec(0x88B5, T::None), 0, rxwb::kPtypeL2, kDoneEop},
    };
    // Each damaged frame must raise its own error bit and no other: a bad IPv4 header checksum
    // leaves the TCP verdict good, and the packet type stays that of the undamaged frame.
    Case badIp{"IPv4 header checksum bad", Spec(0x0800, T::Tcp), 0, rxwb::kPtypeIpv4Tcp,
               kDoneEop | kEval | rxwb::kIpHeaderError};
    badIp.spec.badIpChecksum = true;
    Case badTcp{"TCP checksum bad", Spec(0x0800, T::Tcp), 0, rxwb::kPtypeIpv4Tcp, kDoneEop | kEval | rxwb::kL4Error};
    badTcp.spec.badTransportChecksum = true;
    Case badUdp6{"IPv6 UDP checksum bad", Spec(0x86DD, T::Udp), 0, rxwb::kPtypeIpv6Udp,
                 kDoneEop | kEval | rxwb::kL4Error};
    badUdp6.spec.badTransportChecksum = true;
    // The parser has to step over the options to reach TCP, so the packet type is the same as
    // without them and an extra status bit records the detour.
    Case ext{"IPv6 TCP after hop-by-hop options", Spec(0x86DD, T::Tcp), 0, rxwb::kPtypeIpv6Tcp,
             kDoneEop | kEval | rxwb::kIpv6Extensions};
    ext.spec.ipv6HopByHop = true;
    Case multicast{"multicast", Spec(0x0800, T::Udp), 1, rxwb::kPtypeIpv4Udp, kDoneEop | kEval};
    multicast.spec.destination = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    Case broadcast{"broadcast", Spec(0x0806, T::None), 2, rxwb::kPtypeL2, kDoneEop};
    broadcast.spec.destination = wire::kBroadcast;
    Case tagged{"tagged IPv4 TCP", Spec(0x0800, T::Tcp), 0, rxwb::kPtypeIpv4Tcp, kDoneEop | kEval | rxwb::kTagStripped};
    tagged.spec.tag = 0x6123;  // priority 3, VLAN 0x123
    // The order matters, since the loop expects the write-back of case i in descriptor i.
    cases.insert(cases.end(), {badIp, badTcp, badUdp6, ext, multicast, broadcast, tagged});
    std::vector<std::uint8_t> shortIp = wire::BuildFrame(Spec(0x0800, T::Udp));
    // Byte 16 is the high byte of the IPv4 total length, two bytes into the header at 14. With
    // 0x7F there the length is at least 32512, far more than the frame holds.
    shortIp[16] = 0x7F;  // a total length beyond the frame

    Start(64, 2048, 63, 0x302);
    std::uint32_t i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> frame = wire::BuildFrame(c.spec);
        ASSERT_EQ(Receive(frame), RxOutcome::Written);
        const RxWriteBack wb = WriteBack(i);
        // The profile was enabled as 0x302, and just its low part comes back in the descriptor.
        EXPECT_EQ(wb.profile, 0x02);
        EXPECT_EQ(wb.addressKind, c.addressKind);
        EXPECT_EQ(wb.packetType, c.packetType);
        EXPECT_EQ(wb.status, c.status);
        EXPECT_EQ(wb.headerWord, 0u);
        // Stripping takes four bytes off the length: the 0x8100 and the tag word at offsets 12 to
        // 15. The EtherType then moves up to offset 12, as the erase below does for the expected
        // bytes.
        const std::size_t written = c.spec.tag ? frame.size() - 4 : frame.size();
        EXPECT_EQ(wb.packetLength, written);
        EXPECT_EQ(wb.vlanTag, c.spec.tag.value_or(0));
        if (c.spec.tag) {
            std::vector<std::uint8_t> untagged = frame;
            untagged.erase(untagged.begin() + 12, untagged.begin() + 16);
            EXPECT_EQ(Buffer(i, written), untagged) << "the tag is stripped from the frame";
        } else {
            EXPECT_EQ(Buffer(i, written), frame);
        }
        ++i;
    }
    ASSERT_EQ(Receive(shortIp), RxOutcome::Written);
    EXPECT_EQ(WriteBack(i).packetType, rxwb::kPtypeUnknown) << "an IP header the engine cannot read";
    EXPECT_EQ(WriteBack(i).status & rxwb::kChecksumsEvaluated, 0u);
    EXPECT_EQ(Engine().Counters(kQueue).frames, cases.size() + 1);
    // The head stands one past the last descriptor used, counting the unreadable frame after the
    // loop.
    EXPECT_EQ(Engine().Head(kQueue), i + 1);
}

// An outer frame carrying `inner`: IPv4 or IPv6, to UDP port `port` with an
// 8-byte VXLAN header, or (port 0) GRE with protocol `greProtocol` and a key.
std::vector<std::uint8_t> Tunnel(bool ipv6, std::uint16_t port, const std::vector<std::uint8_t>& inner,
                                 bool badOuterIp = false, std::uint16_t greProtocol = 0x6558)
{
    std::vector<std::uint8_t> payload;
    if (port != 0) {
        // The UDP length covers its own 8 bytes, the 8 of the VXLAN header and the inner frame.
        // The checksum is left at zero, which in UDP means none was computed; the VXLAN header
        // carries network id 0x2A.
        const std::size_t length = 16 + inner.size();
        payload = {0x30,
                   0x39,
                   std::uint8_t(port >> 8),
                   std::uint8_t(port),
                   std::uint8_t(length >> 8),
                   std::uint8_t(length),
                   0,
                   0,
                   0x08,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0x2A,
                   0};
    } else {
        // The flag 0x2000 announces the key word that follows, so the GRE header is 8 bytes long,
        // the same as the VXLAN one.
        payload = {0x20, 0x00, std::uint8_t(greProtocol >> 8), std::uint8_t(greProtocol), 0, 0, 0x2A, 0};
    }
    payload.insert(payload.end(), inner.begin(), inner.end());
    std::vector<std::uint8_t> f = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2};
    // IP protocol numbers: 17 for UDP, 47 for GRE. A port of 0 selects GRE throughout this
    // function.
    const std::uint8_t protocol = port != 0 ? 17 : 47;
    if (!ipv6) {
        f.insert(f.end(), {0x08, 0x00});
        const std::size_t ip = f.size();
        const std::size_t total = 20 + payload.size();
        f.insert(
            f.end(),
            {0x45, 0, std::uint8_t(total >> 8), std::uint8_t(total), 0, 1, 0, 0, 64, protocol, 0, 0, 10, 0, 0, 1, 10, 0,
             0,    2});
        std::uint32_t sum = 0;
        // Sums the header as big-endian words while its checksum field is still zero, then folds
        // the carries back in. The complement of the sum is the checksum.
        for (std::size_t i = 0; i < 20; i += 2) sum += std::uint32_t(f[ip + i] << 8 | f[ip + i + 1]);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        // Adding 1 gives a checksum that no longer verifies while the rest of the packet stays
        // intact, so the engine should blame the outer header alone.
        const std::uint16_t checksum = std::uint16_t(~sum + (badOuterIp ? 1 : 0));
        f[ip + 10] = std::uint8_t(checksum >> 8);
        f[ip + 11] = std::uint8_t(checksum);
    } else {
        // The IPv6 length field counts what follows the 40-byte header, unlike the IPv4 total
        // above, which includes its header.
        f.insert(f.end(), {0x86, 0xDD, 0x60, 0, 0, 0, std::uint8_t(payload.size() >> 8), std::uint8_t(payload.size()),
                           protocol, 64});
        // Writes both addresses in one pass: byte 15 becomes 1 and byte 31 becomes 2, giving ::1
        // as the source and ::2 as the destination.
        for (int i = 0; i < 32; ++i) f.push_back(std::uint8_t(i == 15 || i == 31 ? 1 + i / 16 : 0));
    }
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// The parser's tunnel table: UDP to a programmed port is VXLAN, GRE with
// protocol 0x6558 NVGRE; both are tunnel kind 3 with the inner headers'
// packet type and checksum results (the outer IPv4 header's error apart).
TEST_F(ReceiveEngineTest, TunnelledFramesGetTheInnerPacketTypeAndChecksums)
{
    using T = FrameSpec::Transport;
    // The engine asks this function which UDP ports carry tunnels. Naming 4789 alone makes the
    // frame to 4790 below plain UDP, although its bytes are otherwise a valid tunnel.
    Engine().SetTunnelPortLookup([](std::uint16_t port) { return port == 4789; });
    constexpr std::uint16_t kDoneEop = rxwb::kDone | rxwb::kEndOfPacket | rxwb::kHeaderNotSplit;
    constexpr std::uint16_t kEval = rxwb::kChecksumsEvaluated;
    FrameSpec badTcp = Spec(0x0800, T::Tcp);
    badTcp.badTransportChecksum = true;
    FrameSpec badIp = Spec(0x0800, T::Tcp);
    badIp.badIpChecksum = true;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> frame;
        std::uint16_t packetType;
        std::uint16_t status;
    };
    const auto inner = [](const FrameSpec& spec) { return wire::BuildFrame(spec); };
    // The type follows the inner headers and the outer IP version, not the kind of tunnel: TCP in
    // IPv4 is 63 under VXLAN and NVGRE alike but 129 with IPv6 outside. A tunnelled frame that is
    // not IP still reports evaluated checksums, unlike the bare one in the test above. The outer
    // header error has a bit of its own, apart from the inner one.
    const Case cases[] = {
        {"IPv4/VXLAN/IPv4/TCP", Tunnel(false, 4789, inner(Spec(0x0800, T::Tcp))), 63, kDoneEop | kEval},
        {"IPv4/VXLAN/IPv6/TCP", Tunnel(false, 4789, inner(Spec(0x86DD, T::Tcp))), 70, kDoneEop | kEval},
        {"IPv4/VXLAN/IPv4/UDP", Tunnel(false, 4789, inner(Spec(0x0800, T::Udp))), 61, kDoneEop | kEval},
        {"IPv4/VXLAN/not IP", Tunnel(false, 4789, inner(Spec(0x88B5, T::None))), 58, kDoneEop | kEval},
        {"IPv6/VXLAN/IPv4/TCP", Tunnel(true, 4789, inner(Spec(0x0800, T::Tcp))), 129, kDoneEop | kEval},
        {"IPv4/NVGRE/IPv4/TCP", Tunnel(false, 0, inner(Spec(0x0800, T::Tcp))), 63, kDoneEop | kEval},
        {"inner TCP checksum bad", Tunnel(false, 4789, inner(badTcp)), 63, kDoneEop | kEval | rxwb::kL4Error},
        {"inner IPv4 checksum bad", Tunnel(false, 4789, inner(badIp)), 63, kDoneEop | kEval | rxwb::kIpHeaderError},
        {"outer IPv4 checksum bad", Tunnel(false, 4789, inner(Spec(0x0800, T::Tcp)), true), 63,
         kDoneEop | kEval | rxwb::kOuterIpHeaderError},
        // Not tunnels: another UDP port, GRE of another protocol.
        {"UDP to another port", Tunnel(false, 4790, inner(Spec(0x0800, T::Tcp))), rxwb::kPtypeIpv4Udp,
         kDoneEop | kEval},
        {"GRE carrying IPv4", Tunnel(false, 0, inner(Spec(0x0800, T::Tcp)), false, 0x0800), rxwb::kPtypeIpv4,
         kDoneEop | kEval},
    };
    Start(64, 2048, 63, 0x302);
    std::uint32_t i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Receive(c.frame), RxOutcome::Written);
        const RxWriteBack wb = WriteBack(i++);
        EXPECT_EQ(wb.packetType, c.packetType);
        EXPECT_EQ(wb.status, c.status);
    }
    // A datagram too short for the tunnel header and an Ethernet header is
    // plain UDP; without a lookup no UDP port is a tunnel.
    std::vector<std::uint8_t> cut = Tunnel(false, 4789, {});
    ASSERT_EQ(Receive(cut), RxOutcome::Written);
    EXPECT_EQ(WriteBack(i++).packetType, rxwb::kPtypeIpv4Udp);
    // The same frame that was a tunnel in the first row is now plain UDP, so the classification
    // hangs on the lookup and not on the port number itself.
    Engine().SetTunnelPortLookup(nullptr);
    ASSERT_EQ(Receive(Tunnel(false, 4789, inner(Spec(0x0800, T::Tcp)))), RxOutcome::Written);
    EXPECT_EQ(WriteBack(i++).packetType, rxwb::kPtypeIpv4Udp);
}

// The packet analyser's verdicts on the same frames, read from a capture:
// its IPv4 header and TCP/UDP checksum status and VLAN id against the
// engine's error bits and reported tag.
TEST_F(ReceiveEngineTest, ThePacketAnalyserAgreesWithTheChecksumVerdicts)
{
    ASSERT_TRUE(TsharkInstalled()) << "tshark is installed by scripts/deps.sh";
    using T = FrameSpec::Transport;
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::uint16_t type : {std::uint16_t(0x0800), std::uint16_t(0x86DD)}) {
        for (T t : {T::Udp, T::Tcp}) {
            // The count picks the damage: 0 none, 1 the IPv4 header checksum, 2 the transport
            // checksum. IPv6 skips 1, which leaves six IPv4 and four IPv6 frames, ten in all.
            for (int bad = 0; bad < 3; ++bad) {
                FrameSpec s = Spec(type, t);
                if (type == 0x86DD && bad == 1) continue;  // no IPv6 header checksum
                s.badIpChecksum = bad == 1;
                s.badTransportChecksum = bad == 2;
                // The undamaged frames carry the tag, so that the VLAN id is compared as well;
                // 0x6123 has the id 0x123, which both sides print as 291.
                s.tag = bad == 0 ? std::optional<std::uint16_t>(0x6123) : std::nullopt;
                s.ipv6HopByHop = type == 0x86DD && t == T::Tcp && bad == 0;
                frames.push_back(wire::BuildFrame(s));
            }
        }
    }
    // The process id keeps test processes that run at the same time from writing the same capture.
    const std::string path = testing::TempDir() + "rx-engine-" + std::to_string(::getpid()) + ".pcap";
    {
        // The inner scope closes the capture before the analyser opens it, so that nothing is left
        // unwritten.
        wire::PcapFile file;
        ASSERT_TRUE(file.Open(path));
        for (const auto& f : frames) ASSERT_TRUE(file.Write(0, f));
    }
    // Checksum validation is switched on explicitly so that the result does not depend on the
    // analyser's preferences. The output is one line per frame with four fields: IP, TCP, UDP and
    // VLAN id, each empty when the frame has no such header.
    const std::vector<std::string> verdicts = Lines(RunTshark(
        "-r " + path + " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE"
        " -T fields -E separator=\\; -e ip.checksum.status -e tcp.checksum.status -e udp.checksum.status -e vlan.id"));
    std::remove(path.c_str());
    // The loop below uses one index for both vectors, so their sizes have to agree first.
    ASSERT_EQ(verdicts.size(), frames.size());
    Start(32, 2048, 31);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(verdicts[i]);
        ASSERT_EQ(Receive(frames[i]), RxOutcome::Written);
        const RxWriteBack wb = WriteBack(std::uint32_t(i));
        const bool ipv4 = wb.packetType == rxwb::kPtypeIpv4Tcp || wb.packetType == rxwb::kPtypeIpv4Udp;
        // A status of 1 means good and 0 bad. IPv6 has no header checksum, so that field must be
        // empty rather than good.
        const std::string ip = !ipv4 ? "" : (wb.status & rxwb::kIpHeaderError) ? "0" : "1";
        const std::string l4 = (wb.status & rxwb::kL4Error) ? "0" : "1";
        const bool tcp = wb.packetType == rxwb::kPtypeIpv4Tcp || wb.packetType == rxwb::kPtypeIpv6Tcp;
        const std::string tag = (wb.status & rxwb::kTagStripped) ? std::to_string(wb.vlanTag & 0xFFF) : "";
        // Rebuilds the analyser's line from the write-back: a good tagged IPv4 TCP frame gives
        // "1;1;;291", and an IPv6 UDP frame with a bad checksum ";;0;".
        EXPECT_EQ(verdicts[i], ip + ";" + (tcp ? l4 : "") + ";" + (tcp ? "" : l4) + ";" + tag);
    }
}

TEST_F(ReceiveEngineTest, TagHandlingAsTheVsiAsks)
{
    FrameSpec spec = Spec(0x0800, FrameSpec::Transport::Udp);
    spec.tag = 0xA00A;  // priority 5, VLAN 10
    const std::vector<std::uint8_t> frame = wire::BuildFrame(spec);
    Start(16, 2048, 15);
    // Stripping silently removes the four bytes from the buffer but leaves no trace in the
    // descriptor: neither the status bit nor the tag value. The length is then the one sign of it.
    ASSERT_EQ(Receive(frame, RxTagHandling::StripSilently), RxOutcome::Written);
    EXPECT_EQ(WriteBack(0).status & rxwb::kTagStripped, 0u);
    EXPECT_EQ(WriteBack(0).vlanTag, 0u);
    EXPECT_EQ(WriteBack(0).packetLength, frame.size() - 4);
    ASSERT_EQ(Receive(frame, RxTagHandling::Keep), RxOutcome::Written);
    EXPECT_EQ(WriteBack(1).status & rxwb::kTagStripped, 0u);
    EXPECT_EQ(WriteBack(1).packetLength, frame.size());
    EXPECT_EQ(WriteBack(1).packetType, rxwb::kPtypeIpv4Udp) << "parsed past the tag it keeps";
    EXPECT_EQ(Buffer(1, frame.size()), frame);
}

TEST_F(ReceiveEngineTest, ALongFrameChainsOverDescriptors)
{
    FrameSpec spec = Spec(0x0800, FrameSpec::Transport::Tcp);
    spec.payload = 5000;
    const std::vector<std::uint8_t> frame = wire::BuildFrame(spec);  // 5054 bytes: three of 2048
    Start(8, 2048, 7);
    ASSERT_EQ(Receive(frame), RxOutcome::Written);
    // The last descriptor holds the rest, 5054 - 4096 = 958 bytes, and each length counts the
    // bytes of its own buffer, not those of the frame.
    const std::size_t sizes[] = {2048, 2048, frame.size() - 4096};
    for (std::uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const RxWriteBack wb = WriteBack(i);
        EXPECT_EQ(wb.packetLength, sizes[i]);
        EXPECT_TRUE(wb.status & rxwb::kDone);
        EXPECT_EQ((wb.status & rxwb::kEndOfPacket) != 0, i == 2) << "end of packet on the last only";
        // The packet type is repeated in each descriptor of the chain, not kept for the last one.
        EXPECT_EQ(wb.packetType, rxwb::kPtypeIpv4Tcp);
    }
    std::vector<std::uint8_t> joined = Buffer(0, 2048);
    const std::vector<std::uint8_t> second = Buffer(1, 2048), third = Buffer(2, sizes[2]);
    joined.insert(joined.end(), second.begin(), second.end());
    joined.insert(joined.end(), third.begin(), third.end());
    EXPECT_EQ(joined, frame);
    EXPECT_EQ(Engine().Head(kQueue), 3u);
    EXPECT_EQ(Engine().Counters(kQueue).descriptors, 3u);

    // Above the maximum frame: one descriptor, what fits, the receive error.
    spec.payload = 10300;
    const std::vector<std::uint8_t> jumbo = wire::BuildFrame(spec);
    // The frame has 10354 bytes and would need six buffers, while just four descriptors are still
    // posted. The result is still a write with the receive error, so the size check comes before
    // the check for free descriptors.
    ASSERT_GT(jumbo.size(), 5u * 2048);
    ASSERT_EQ(Receive(jumbo), RxOutcome::Written);
    EXPECT_EQ(WriteBack(3).status, rxwb::kDone | rxwb::kEndOfPacket | rxwb::kHeaderNotSplit |
                                       rxwb::kChecksumsEvaluated | rxwb::kReceiveError);
    EXPECT_EQ(WriteBack(3).packetLength, 2048u);
    EXPECT_EQ(Engine().Head(kQueue), 4u);
    EXPECT_EQ(Engine().Counters(kQueue).oversize, 1u);
}

TEST_F(ReceiveEngineTest, WithoutDescriptorsTheFrameIsDroppedAndCounted)
{
    const std::vector<std::uint8_t> small = wire::BuildFrame(Spec(0x0800, FrameSpec::Transport::Udp));
    FrameSpec longSpec = Spec(0x0800, FrameSpec::Transport::Udp);
    longSpec.payload = 3000;  // two descriptors of 2048
    const std::vector<std::uint8_t> two = wire::BuildFrame(longSpec);
    Start(4, 2048, 3);  // three posted: the slot at the tail stays empty
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Receive(small), RxOutcome::Written);
    EXPECT_EQ(Receive(small), RxOutcome::NoDescriptor) << "head == tail: nothing posted";
    EXPECT_EQ(Engine().Counters(kQueue).noDescriptor, 1u);
    // The driver takes them back and posts again up to one behind the head.
    for (std::uint32_t i = 0; i < 3; ++i) Post(i);
    // The head stands at 3 after the first three frames, and the tail wraps round to 0, so the
    // engine owns the one slot between them.
    SetTail(0);  // posts descriptor 3 only
    // The frame needs two descriptors and one is there. Nothing is consumed for it, as the small
    // frame that follows still finds descriptor 3 free.
    EXPECT_EQ(Receive(two), RxOutcome::NoDescriptor) << "a chain needs all its descriptors";
    EXPECT_EQ(Receive(small), RxOutcome::Written);
    EXPECT_EQ(Engine().Head(kQueue), 0u) << "wrapped";
    // Hands over descriptors 0 and 1, exactly what the long frame needs.
    SetTail(2);
    EXPECT_EQ(Receive(two), RxOutcome::Written);
    EXPECT_EQ(Engine().Counters(kQueue).noDescriptor, 2u);
    // Three small frames, one at the wrap and one chain. A chain counts as a single frame, and the
    // two dropped frames are not included.
    EXPECT_EQ(Engine().Counters(kQueue).frames, 5u);

    // A queue disabled takes nothing; enabled again it starts at the context's head.
    // (Here the context's head is 0 again.)
    Write(0, rxq::kControl + 4 * kQueue, 0);
    EXPECT_FALSE(Engine().Ready(kQueue));
    EXPECT_EQ(Receive(small), RxOutcome::NotReady);
    Write(0, rxq::kControl + 4 * kQueue, rxq::kEnableRequest);
    // Enabling takes effect after a delay in simulated time, so a frame sent at once would find
    // the queue not ready.
    sim.RunFor(dev->RxQueues(0).EnableDelay());
    for (std::uint32_t i = 0; i < 4; ++i) Post(i);
    SetTail(3);
    EXPECT_EQ(Receive(small), RxOutcome::Written);
    // The head stood at 2 when the queue was disabled. Reading 1 after one frame shows that it
    // started over from 0 and did not carry on.
    EXPECT_EQ(Engine().Head(kQueue), 1u);
    EXPECT_EQ(WriteBack(0).packetLength, small.size());
}

TEST_F(ReceiveEngineTest, TheEngineStartsAtTheContextsHead)
{
    Start(8, 2048, 7, 0x302, 0, 5);  // head 5: descriptors 5, 6 posted
    const std::vector<std::uint8_t> frame = wire::BuildFrame(Spec(0x0800, FrameSpec::Transport::Udp));
    EXPECT_EQ(Receive(frame), RxOutcome::Written);
    EXPECT_EQ(Receive(frame), RxOutcome::Written);
    // The tail at 7 ends the posted range, so the engine stops there and does not run on to
    // descriptor 7 or wrap to 0.
    EXPECT_EQ(Receive(frame), RxOutcome::NoDescriptor);
    EXPECT_TRUE(WriteBack(5).status & rxwb::kDone);
    EXPECT_TRUE(WriteBack(6).status & rxwb::kDone);
    EXPECT_EQ(WriteBack(0).status, 0u) << "descriptor 0 was never the engine's";
    EXPECT_EQ(Engine().Head(kQueue), 7u);
}

TEST_F(ReceiveEngineTest, EachFrameRaisesTheQueueCauseAndCarriesItsTimestamp)
{
    Start(8, 2048, 7, 0x302 | rxwb::kProfileTimestamps);
    Write(0, 0x160000 + 4 * kVector, 0x1);  // the vector enabled
    const std::vector<std::uint8_t> frame = wire::BuildFrame(Spec(0x0800, FrameSpec::Transport::Udp));
    // Moves the clock away from zero, so that the timestamp compared below cannot match by being
    // left empty.
    sim.RunFor(12345);
    EXPECT_EQ(dev->Interrupts(0).Fired(kVector), 0u);
    ASSERT_EQ(Receive(frame), RxOutcome::Written);
    EXPECT_EQ(dev->Interrupts(0).Fired(kVector), 1u) << "the queue's cause names vector 3";
    // The descriptor has room for the low 32 bits of the simulated time, hence the cast.
    EXPECT_EQ(WriteBack(0).timestamp, std::uint32_t(sim.Now()));
    // With the cause disabled the frame raises nothing.
    Write(0, 0x150000 + 4 * kQueue, kVector);
    Write(0, 0x160000 + 4 * kVector, 0x3);
    ASSERT_EQ(Receive(frame), RxOutcome::Written);
    // Leaves time for a delayed interrupt to show up before the count is read. The pending check
    // then rules out one that was raised but held back.
    sim.RunFor(100000);
    EXPECT_EQ(dev->Interrupts(0).Fired(kVector), 1u);
    EXPECT_FALSE(dev->Interrupts(0).Pending(kVector));
}

TEST_F(ReceiveEngineTest, FaultsChangeTheWriteBacksOfTheNextFrames)
{
    const std::vector<std::uint8_t> frame = wire::BuildFrame(Spec(0x0800, FrameSpec::Transport::Tcp));
    FrameSpec longSpec = Spec(0x0800, FrameSpec::Transport::Tcp);
    longSpec.payload = 3000;
    const std::vector<std::uint8_t> chain = wire::BuildFrame(longSpec);
    Start(16, 2048, 15);
    // The values differ from what the plain frame would produce, such as a length of 0x3FFF for a
    // frame that fits one small buffer, so a field left untouched would be seen. The status bits
    // are added to the usual ones and do not replace them, which is why done and end of packet are
    // still expected.
    RxWriteBackFault fields;
    fields.profile = 6;
    fields.addressKind = 3;
    fields.packetType = 63;
    fields.packetLength = 0x3FFF;
    fields.headerWord = 0x0FFF;
    fields.vlanTag = 0xFFFF;
    fields.statusSet = rxwb::kReceiveError | rxwb::kOuterIpHeaderError;
    struct Case {
        const char* name;
        RxWriteBackFault fault;
        std::uint32_t frames;
        const std::vector<std::uint8_t>* frame;
    };
    // The third column is the number of frames the fault lasts for, not descriptors: the fault on
    // the chain is set for one frame and covers both of its descriptors.
    const Case cases[] = {
        {"every field", fields, 1, &frame},
        {"no end of packet, on a chain", RxWriteBackFault::NoEop(), 1, &chain},
        {"no done, twice", RxWriteBackFault::NoDone(), 2, &frame},
    };
    std::uint32_t at = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine().InjectFault(kQueue, c.fault, c.frames);
        for (std::uint32_t n = 0; n < c.frames; ++n) {
            // The engine still reports the frame as written and uses up its descriptors, even
            // where the done bit is withheld.
            ASSERT_EQ(Receive(*c.frame), RxOutcome::Written);
            // The chain has more than 3000 bytes and needs two buffers of 2048; the short frame
            // needs one.
            const std::uint32_t descriptors = c.frame == &chain ? 2 : 1;
            for (std::uint32_t d = 0; d < descriptors; ++d) {
                const RxWriteBack wb = WriteBack(at + d);
                // Just the first fault sets a profile, so this also tells whether the other
                // replaced fields are to be checked.
                if (c.fault.profile) {
                    EXPECT_EQ(wb.profile, 6);
                    EXPECT_EQ(wb.addressKind, 3);
                    EXPECT_EQ(wb.packetType, 63);
                    EXPECT_EQ(wb.packetLength, 0x3FFF);
                    EXPECT_EQ(wb.headerWord, 0x0FFF);
                    EXPECT_EQ(wb.vlanTag, 0xFFFF);
                    EXPECT_TRUE(wb.status & rxwb::kReceiveError);
                    EXPECT_TRUE(wb.status & rxwb::kOuterIpHeaderError);
                }
                // End of packet belongs on the last descriptor and nowhere else, unless the fault
                // clears it there too.
                EXPECT_EQ((wb.status & rxwb::kEndOfPacket) != 0,
                          !(c.fault.statusClear & rxwb::kEndOfPacket) && d + 1 == descriptors);
                EXPECT_EQ((wb.status & rxwb::kDone) != 0, !(c.fault.statusClear & rxwb::kDone));
            }
            at += descriptors;
        }
    }
    ASSERT_EQ(Receive(frame), RxOutcome::Written);
    EXPECT_EQ(WriteBack(at).status & (rxwb::kDone | rxwb::kEndOfPacket), rxwb::kDone | rxwb::kEndOfPacket)
        << "the faults are spent";
    // Counted by frame: one, one and two. The chain adds 1 although it filled two descriptors, and
    // the last frame adds nothing.
    EXPECT_EQ(Engine().Counters(kQueue).faulted, 4u);
}

TEST_F(ReceiveEngineTest, AContextWithoutARingTakesNothing)
{
    // Enabled, but the context was never written.
    Write(0, rxq::kControl + 4 * kQueue, rxq::kEnableRequest);
    sim.RunFor(dev->RxQueues(0).EnableDelay());
    // Being enabled is not enough. Without a ring in the context the queue stays unready, and the
    // frame is counted as such and not as short of descriptors.
    EXPECT_FALSE(Engine().Ready(kQueue));
    const std::vector<std::uint8_t> frame = wire::BuildFrame(Spec(0x0800, FrameSpec::Transport::Udp));
    EXPECT_EQ(Receive(frame), RxOutcome::NotReady);
    EXPECT_EQ(Engine().Counters(kQueue).notReady, 1u);
    // A posted descriptor whose buffer lies outside mapped memory.
    Start(4, 2048, 3);
    // The first eight bytes of the descriptor are the address of the packet buffer, so this sends
    // the engine to a place that is not mapped.
    std::memset(ring->Descriptor(0), 0xEE, 8);
    verifier().Expect(sim::Rule::DmaOutsideMap);
    EXPECT_EQ(Receive(frame), RxOutcome::DmaFault);
    EXPECT_EQ(Engine().Counters(kQueue).dmaFaults, 1u);
    EXPECT_EQ(Engine().Head(kQueue), 0u) << "nothing consumed";
    // A zero address gets no special treatment: it ends in the same outcome as the unmapped one.
    // The descriptor can be reused because the head did not move.
    std::memset(ring->Descriptor(0), 0, 8);  // posted without a buffer
    EXPECT_EQ(Receive(frame), RxOutcome::DmaFault);
    EXPECT_EQ(verifier().Count(sim::Rule::DmaOutsideMap), 2u) << "both accesses reported";
}

// Header-data split from the receive context: descriptor type 1 splits at
// the split mode's location, type 2 after the deepest header; the header
// goes to the header buffer of bytes 8-15 (at any alignment) with its length
// and bit 11, bytes 4-5 count only the data buffer's bytes; a header longer
// than the header buffer is not split (status bit 2).
TEST_F(ReceiveEngineTest, HeadersSplitOffIntoTheHeaderBuffer)
{
    using T = FrameSpec::Transport;
    // The split lengths are sums of header sizes: 14 for Ethernet, 20 or 40 for IPv4 or IPv6, 20
    // for TCP and 8 for UDP. So IPv4 TCP gives 14 + 20 + 20 = 54, IPv6 UDP 62 and IPv6 TCP 74. In
    // the last row those 74 bytes exceed the 64-byte header buffer, and the frame stays whole.
    struct Case {
        const char* name;
        std::uint32_t headerBytes;
        std::uint32_t descType;
        std::uint32_t splitMode;
        FrameSpec spec;
        std::size_t header;  // 0: not split
    } cases[] = {
        {"type 2, IPv4 TCP: after the TCP header", 128, 2, 0, Spec(0x0800, T::Tcp), 54},
        {"type 2, IPv6 UDP", 128, 2, 0, Spec(0x86DD, T::Udp), 62},
        {"type 2, not IP: after layer 2", 128, 2, 0, Spec(0x88B5, T::None), 14},
        {"type 1 mode 1: after layer 2", 128, 1, 1, Spec(0x0800, T::Tcp), 14},
        {"type 1 mode 2: after the IP header", 128, 1, 2, Spec(0x0800, T::Tcp), 34},
        {"type 1 mode 4: after the TCP header", 128, 1, 4, Spec(0x0800, T::Tcp), 54},
        {"type 1 mode 8", 128, 1, 8, Spec(0x86DD, T::Tcp), 74},
        {"type 1 mode 4, no transport: not split", 128, 1, 4, Spec(0x0800, T::None), 0},
        {"a header above the header buffer: not split", 64, 2, 0, Spec(0x86DD, T::Tcp), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Releases the old ring first; the assignment alone would build the new one while the old
        // one still existed.
        ring.reset();
        ring = std::make_unique<RxRing>(machine, Fn(), kQueue, 8, 2048);
        ring->EnableSplit(machine, c.headerBytes, c.descType, c.splitMode);
        // The queue is still enabled from the row before. It is switched off and the delay allowed
        // to pass, so that enabling it again starts from the new context with its split settings.
        Fn().Registers().Write32(rxq::kControl + 4 * kQueue, 0);
        sim.RunFor(dev->RxQueues(0).EnableDelay());
        ring->Enable(sim, dev->RxQueues(0), 7);
        ASSERT_TRUE(Engine().Ready(kQueue));
        FrameSpec spec = c.spec;
        // Leaves 300 bytes of payload beyond the headers, so that a split frame has something in
        // both buffers.
        spec.payload = 300;
        const std::vector<std::uint8_t> frame = wire::BuildFrame(spec);
        const std::uint32_t head = Engine().Head(kQueue);
        ASSERT_EQ(Receive(frame), RxOutcome::Written);
        const RxWriteBack wb = WriteBack(head);
        // A frame that is not split goes into the data buffer complete, headers included, and the
        // length then covers all of it.
        if (c.header == 0) {
            EXPECT_NE(wb.status & rxwb::kHeaderNotSplit, 0u);
            EXPECT_EQ(wb.packetLength, frame.size());
            EXPECT_EQ(Buffer(head, frame.size()), frame);
            continue;
        }
        EXPECT_EQ(wb.status & rxwb::kHeaderNotSplit, 0u);
        // The length and the flag share one word: for 54 header bytes it is 0x36 with bit 11 set,
        // 0x836.
        EXPECT_EQ(wb.headerWord, c.header | rxwb::kSplitHeader);
        EXPECT_EQ(wb.packetLength, frame.size() - c.header) << "bytes 4-5 count the data buffer only";
        EXPECT_EQ(ring->Header(head, c.header), std::vector<std::uint8_t>(frame.begin(), frame.begin() + c.header));
        // The data buffer begins with the first byte after the header, so the two buffers joined
        // give back the frame with no byte lost or repeated.
        EXPECT_EQ(Buffer(head, frame.size() - c.header),
                  std::vector<std::uint8_t>(frame.begin() + c.header, frame.end()));
    }
}

}  // namespace
}  // namespace device::test
