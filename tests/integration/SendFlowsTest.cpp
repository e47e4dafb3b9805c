// Sends end to end between two machines whose ports are wired together:
// each flow (large sends over IPv4 and IPv6, UDP segmentation, VXLAN and
// NVGRE, checksum offloads, a priority tag, a frame in ten MDLs) goes both
// ways; every frame on the wire is what the adapter must make of the frame
// sent, the other machine indicates it byte for byte, and tshark finds every
// checksum of both captures good. korvu-sim's send replay sends a pcap the
// test writes with the offloads of its side file, and tshark reads the
// segments it wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Tshark.h"
#include "device/wire/PcapFile.h"
#include "device/wire/PcapReader.h"
#include "host/SendDemo.h"
#include "host/SendFrames.h"
#include "device/wire/InternetChecksum.h"

namespace {

std::filesystem::path TempDir(const std::string& name)
{
    std::filesystem::path dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

// The two-machine run: every flow each way passes every check of the run
// (the wire's frames field by field, the other end's indications, tshark's
// checksum verdicts on both captures).
TEST(SendFlowsTest, EveryFlowReachesTheOtherMachineAsTheAdapterMustSendIt)
{
    if (!TsharkInstalled()) GTEST_SKIP() << "tshark is not installed";
    const std::filesystem::path dir = TempDir("korvu-send-flows");
    std::vector<std::string> lines;
    const int result =
        host::RunSendDemo(host::DemoOptions{}, dir.string(), [&](const std::string& line) { lines.push_back(line); });
    std::string transcript;
    for (const std::string& line : lines) transcript += line + "\n";
    EXPECT_EQ(result, 0) << transcript;
    // Both ways, every flow.
    std::size_t sent = 0;
    for (const std::string& line : lines)
        if (line.find("completed 0x00000000") != std::string::npos) ++sent;
    EXPECT_EQ(sent, 2 * host::DemoFlows({}, {}).size()) << transcript;
    std::filesystem::remove_all(dir);
}

// What the check of the wire's frames refuses: each field the adapter must
// set, broken once in a frame that is otherwise right.
TEST(SendFlowsTest, TheWireCheckFindsEachBrokenField)
{
    host::SendFrameSpec spec;
    spec.offload = host::SendFrameSpec::Offload::LsoV2;
    spec.payload = 3000;
    spec.mss = 1000;
    spec.tcpFlags = 0x99;  // CWR, PSH, FIN, ACK
    const host::SendFrame sent = host::BuildSendFrame(spec);
    // The three segments an adapter must send.
    auto segments = [&] {
        std::vector<std::vector<std::uint8_t>> wire;
        for (std::size_t i = 0; i < 3; ++i) {
            host::SendFrameSpec one = spec;
            one.offload = host::SendFrameSpec::Offload::None;
            one.payload = 1000;
            one.sequence = spec.sequence + static_cast<std::uint32_t>(i * 1000);
            one.ipId = static_cast<std::uint16_t>(spec.ipId + i);
            one.tcpFlags = static_cast<std::uint8_t>(i == 0 ? 0x90 : i == 2 ? 0x19 : 0x10);
            std::vector<std::uint8_t> f = host::BuildSendFrame(one).frame;
            for (std::size_t b = 0; b < 1000; ++b) f[sent.payloadOffset + b] = host::PayloadByte(i * 1000 + b);
            // The checksum again over the payload's bytes.
            const std::size_t l4 = sent.transportOffset;
            f[l4 + 16] = f[l4 + 17] = 0;
            std::uint32_t sum =
                device::wire::Sum(&f[sent.ipOffset + 12], 8) + 6 + static_cast<std::uint32_t>(f.size() - l4);
            const std::uint16_t c =
                static_cast<std::uint16_t>(~device::wire::Fold(device::wire::Sum(&f[l4], f.size() - l4, sum)));
            f[l4 + 16] = static_cast<std::uint8_t>(c >> 8);
            f[l4 + 17] = static_cast<std::uint8_t>(c);
            wire.push_back(f);
        }
        return wire;
    };
    const host::WireCheck good = host::CheckWireFrames(sent, spec, 0, segments());
    ASSERT_TRUE(good.ok) << good.error;

    struct Break {
        const char* what;
        std::size_t frame;
        std::size_t byte;  // offset in the frame; its byte is flipped
    } breaks[] = {
        {"IP length", 1, 16}, {"IP ID", 1, 19},        {"IP checksum", 0, 24}, {"TCP sequence", 2, 41},
        {"TCP flags", 0, 47}, {"TCP checksum", 1, 51}, {"payload", 2, 100},
    };
    for (const Break& b : breaks) {
        std::vector<std::vector<std::uint8_t>> wire = segments();
        wire[b.frame][b.byte] ^= 0x01;
        EXPECT_FALSE(host::CheckWireFrames(sent, spec, 0, wire).ok) << b.what;
    }
    std::vector<std::vector<std::uint8_t>> fewer = segments();
    fewer.pop_back();
    EXPECT_FALSE(host::CheckWireFrames(sent, spec, 0, fewer).ok);
    EXPECT_FALSE(host::CheckWireFrames(sent, spec, 0x6064, segments()).ok) << "a tag asked for and missing";
}

// NVGRE large sends of IPv4 and IPv6 TCP (the LSO word naming the outer
// IPv4 packet, the encapsulation word the inner one), the headers laid over
// MDLs in different ways (over four, which the adapter copies into a chunk
// first): the segments the sending port's capture holds, read back
// from its pcap file, are what the adapter must make of each frame (the
// host's own check of every segment's outer and inner lengths, IDs, TCP
// sequence numbers, flags and checksums); the other machine indicates them
// as they are; tshark decodes each segment's inner TCP with its length and
// finds every checksum good.
TEST(SendFlowsTest, NvgreLargeSendsAreSegmentedInsideTheTunnelInTheCapture)
{
    const std::filesystem::path dir = TempDir("korvu-nvgre-lso");
    std::string transcript;
    host::DemoOptions options;
    options.machines = 2;
    host::DemoHost demo(options, [&](const std::string& line) { transcript += line + "\n"; });
    ASSERT_TRUE(demo.LoadDriver()) << transcript;
    ASSERT_TRUE(demo.WireFirstPortsAndCapture(dir.string(), true)) << transcript;
    host::SendStation a(demo.Host().On(0), 0), b(demo.Host().On(1), 0);
    for (host::SendStation* s : {&a, &b}) {
        std::string why;
        ASSERT_TRUE(s->bench.Start(&why)) << why;
    }
    struct Case {
        const char* label;
        bool ipv6;  // the inner packet
        std::size_t payload;
        std::uint32_t mss;
        std::vector<std::size_t> mdls;
    };
    const Case cases[] = {
        {"4000 bytes, MSS 1400, one MDL", false, 4000, 1400, {}},
        {"3000 bytes, MSS 1300, headers over four MDLs", false, 3000, 1300, {42, 14, 20, 20}},
        {"IPv6 inside, 3000 bytes, MSS 1300", true, 3000, 1300, {42, 54}},
        {"IPv6 inside, 2000 bytes, MSS 1000, headers over four MDLs", true, 2000, 1000, {42, 14, 40, 20}},
        {"2801 bytes, MSS 1400, headers over three MDLs", false, 2801, 1400, {30, 40}},
    };
    struct Sent {
        host::SendFrameSpec spec;
        host::SendFrame frame;
        std::size_t segments;
    };
    std::vector<Sent> sent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        host::SendFrameSpec spec;
        spec.destination = b.bench.Mac();
        spec.source = a.bench.Mac();
        spec.tunnel = host::SendFrameSpec::Tunnel::Nvgre;
        spec.offload = host::SendFrameSpec::Offload::LsoV2;
        spec.ipv6 = c.ipv6;
        spec.payload = c.payload;
        spec.mss = c.mss;
        spec.tcpFlags = 0x99;  // CWR, PSH, FIN, ACK
        const host::SendFrame frame = host::BuildSendFrame(spec);
        const host::SendOutcome out = host::SendOne(demo, a, b, host::ListFor(frame, c.mdls, 0));
        EXPECT_TRUE(out.completed);
        EXPECT_EQ(out.completion.status, NDIS_STATUS_SUCCESS);
        const host::WireCheck wire = host::CheckWireFrames(frame, spec, 0, out.wire);
        EXPECT_TRUE(wire.ok) << wire.error;
        std::string why;
        EXPECT_TRUE(host::IndicatedAsSent(out, &why)) << why;
        sent.push_back({spec, frame, (c.payload + c.mss - 1) / c.mss});
    }
    const device::wire::MacAddress source = a.bench.Mac();
    const std::string capture = demo.Host().On(0).Device().Port(0).CapturePath();
    demo.Host().On(0).Device().StopCapture();
    demo.Host().On(1).Device().StopCapture();
    a.bench.Stop();
    b.bench.Stop();
    demo.UnloadDrivers();
    EXPECT_EQ(demo.Finish(), 0) << transcript;

    // A's GRE frames in its capture, in the order it sent them.
    const device::wire::PcapContents contents = device::wire::ReadPcap(capture);
    ASSERT_TRUE(contents.ok) << contents.error;
    std::vector<std::vector<std::uint8_t>> gre;
    std::vector<unsigned> numbers;
    for (std::size_t r = 0; r < contents.records.size(); ++r) {
        const std::vector<std::uint8_t>& f = contents.records[r].frame;
        if (f.size() > 34 && std::equal(source.begin(), source.end(), f.begin() + 6) && f[12] == 0x08 &&
            f[13] == 0x00 && f[23] == 47) {
            gre.push_back(f);
            numbers.push_back(static_cast<unsigned>(r + 1));
        }
    }
    std::size_t expected = 0;
    for (const Sent& s : sent) expected += s.segments;
    ASSERT_EQ(gre.size(), expected) << "every segment captured once";
    std::string error;
    const std::vector<host::TsharkSendFrame> view =
        TsharkInstalled() ? host::TsharkSendView(capture, &error) : std::vector<host::TsharkSendFrame>{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        const Sent& s = sent[i];
        const std::vector<std::vector<std::uint8_t>> segments(
            gre.begin() + static_cast<std::ptrdiff_t>(at), gre.begin() + static_cast<std::ptrdiff_t>(at + s.segments));
        const host::WireCheck check = host::CheckWireFrames(s.frame, s.spec, 0, segments);
        EXPECT_TRUE(check.ok) << "in the capture: " << check.error;
        for (std::size_t k = 0; k < s.segments && !view.empty(); ++k) {
            const unsigned number = numbers[at + k];
            auto t = std::find_if(view.begin(), view.end(),
                                  [&](const host::TsharkSendFrame& f) { return f.number == number; });
            ASSERT_NE(t, view.end()) << "frame " << number << ": " << error;
            EXPECT_EQ(t->ip.size() + t->ipv6Headers, 2u) << "frame " << number << ": the tunnel decoded";
            const std::size_t chunk = std::min<std::size_t>(s.spec.mss, s.spec.payload - k * s.spec.mss);
            EXPECT_EQ(t->tcpLengths, std::vector<unsigned>{static_cast<unsigned>(chunk)}) << "frame " << number;
            EXPECT_TRUE(host::ChecksumsGood(*t)) << "frame " << number;
        }
        at += s.segments;
    }
    std::filesystem::remove_all(dir);
}

// korvu-sim --send: a pcap of a large send, a UDP segmentation and a tagged
// checksum frame with their side file; tshark reads what the sending port
// put on the wire: the segments' TCP and UDP lengths, the tag, every
// checksum good.
TEST(SendFlowsTest, KorvuSimSendsAPcapWithTheOffloadsOfItsSideFile)
{
    if (!TsharkInstalled()) GTEST_SKIP() << "tshark is not installed";
    const std::filesystem::path dir = TempDir("korvu-send-replay");
    const std::string input = (dir / "flows.pcap").string();
    device::wire::PcapFile pcap;
    ASSERT_TRUE(pcap.Open(input));
    // The frames as a stack hands them down for the offloads the side file
    // asks (checksum fields holding the pseudo-header sums).
    host::SendFrameSpec lso;
    lso.offload = host::SendFrameSpec::Offload::LsoV2;
    lso.payload = 4000;
    host::SendFrameSpec udp;
    udp.offload = host::SendFrameSpec::Offload::Uso;
    udp.transport = host::SendFrameSpec::Transport::Udp;
    udp.payload = 2500;
    host::SendFrameSpec tagged;
    tagged.payload = 100;
    for (const host::SendFrameSpec* spec : {&lso, &udp, &tagged}) pcap.Write(0, host::BuildSendFrame(*spec).frame);
    pcap.Close();
    std::ofstream(dir / "flows.offloads") << "# frame requests\n"
                                             "1 lso=1460\n"
                                             "2 uso=1000\n"
                                             "3 checksum=ip,tcp vlan=100 priority=3\n";
    const std::string out = (dir / "sent").string();
    const std::string command = std::string(KORVU_SIM_PATH) + " --send " + input + " --send-out " + out + " > " +
                                (dir / "transcript.txt").string() + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    const std::vector<std::string> rows =
        Lines(RunTshark("-r " + out +
                        ".pcap -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o "
                        "udp.check_checksum:TRUE -T fields -E occurrence=f -e tcp.len -e udp.length -e vlan.id -e "
                        "vlan.priority -e ip.checksum.status -e tcp.checksum.status -e udp.checksum.status"));
    const std::vector<std::string> expected = {
        "1460\t\t\t\t1\t1\t",    "1460\t\t\t\t1\t1\t", "1080\t\t\t\t1\t1\t",  // 4000 bytes by 1460
        "\t1008\t\t\t1\t\t1",    "\t1008\t\t\t1\t\t1", "\t508\t\t\t1\t\t1",   // 2500 bytes by 1000
        "100\t\t100\t3\t1\t1\t",                                              // tagged
    };
    EXPECT_EQ(rows, expected);
    std::filesystem::remove_all(dir);
}

}  // namespace
