// Coalescing and header-data split between two machines: machine A's
// protocol stack sends TCP flows through its adapter, machine B's adapter
// coalesces them, and what B's protocol edge received is checked segment by
// segment against B's capture and tshark's count of its segments; then B's
// adapter splits headers and combines them again. The segment check itself
// refuses each field a coalesced list could get wrong.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Tshark.h"
#include "device/wire/FrameBuilder.h"
#include "host/CoalescingDemo.h"
#include "host/SendFrames.h"

namespace {

TEST(CoalescingFlowsTest, MachineAsFlowsReachBsEdgeCoalescedSegmentBySegment)
{
    if (!TsharkInstalled()) GTEST_SKIP() << "tshark is not installed";
    const std::filesystem::path dir =
        std::filesystem::path(testing::TempDir()) / ("korvu-coalescing-flows-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<std::string> lines;
    const int result = host::RunCoalescingDemo(host::DemoOptions{}, dir.string(),
                                               [&](const std::string& line) { lines.push_back(line); });
    std::string transcript;
    for (const std::string& line : lines) transcript += line + "\n";
    EXPECT_EQ(result, 0) << transcript;
    EXPECT_EQ(transcript.find("unexpected"), std::string::npos) << transcript;
    std::filesystem::remove_all(dir);
}

// Three in-order segments of a flow and a fourth of another; the list B
// must indicate for the first three, then that list with one field broken.
class SegmentCheckTest : public ::testing::Test {
protected:
    static std::vector<std::uint8_t> Segment(std::uint32_t sequence, std::uint16_t port = 40000,
                                             std::uint8_t flags = 0x10)
    {
        host::SendFrameSpec spec;
        spec.offload = host::SendFrameSpec::Offload::None;
        spec.payload = 100;
        spec.sequence = sequence;
        spec.sourcePort = port;
        spec.tcpFlags = flags;
        std::vector<std::uint8_t> f = host::BuildSendFrame(spec).frame;
        for (std::size_t i = 54; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(sequence + i);
        host::PutBig32(f, 42, 0x1000 + sequence);  // acknowledgement
        host::PutBig16(f, 48, sequence & 0xFFFF);  // window
        return f;
    }
    SegmentCheckTest()
    {
        wire = {Segment(1), Segment(1, 40001), Segment(101), Segment(201, 40000, 0x18)};
        host::ReceivedList whole;
        whole.frame = wire[0];
        for (std::size_t k : {2, 3}) whole.frame.insert(whole.frame.end(), wire[k].begin() + 54, wire[k].end());
        host::PutBig16(whole.frame, 16, 340);           // IPv4 length: 40 + 300
        host::PutBig32(whole.frame, 42, 0x1000 + 201);  // the last acknowledgement
        host::PutBig16(whole.frame, 48, 201);           // and window
        whole.frame[47] = 0x18;                         // every segment's flags
        host::PutBig16(whole.frame, 50, 0);             // no TCP checksum
        whole.coalescedSegments = 3;
        whole.checksumInfo = 0x180;
        host::ReceivedList other;
        other.frame = wire[1];
        for (host::ReceivedList* l : {&whole, &other}) {
            l->dataLength = static_cast<ULONG>(l->frame.size());
            l->complete = true;
        }
        lists = {whole, other};
    }
    std::vector<std::vector<std::uint8_t>> wire;
    std::vector<host::ReceivedList> lists;
};

TEST_F(SegmentCheckTest, AcceptsTheListsOfTheWireAndRefusesEachBrokenOne)
{
    const host::SegmentCheck good = host::CheckSegments(wire, lists);
    ASSERT_TRUE(good.ok) << good.error;
    EXPECT_EQ(good.segments, 4u);
    EXPECT_EQ(good.payload, 400u);
    EXPECT_EQ(good.coalesced, 1u);

    struct Case {
        const char* what;
        void (*breakIt)(std::vector<host::ReceivedList>&);
    } const cases[] = {
        {"the IP length", [](auto& l) { host::PutBig16(l[0].frame, 16, 140); }},
        {"the acknowledgement", [](auto& l) { host::PutBig32(l[0].frame, 42, 0x1000 + 1); }},
        {"the window", [](auto& l) { host::PutBig16(l[0].frame, 48, 1); }},
        {"the flags", [](auto& l) { l[0].frame[47] = 0x10; }},
        {"the TCP checksum", [](auto& l) { l[0].frame[51] = 1; }},
        {"a payload byte", [](auto& l) { l[0].frame[54 + 150] ^= 1; }},
        {"the checksums marked invalid", [](auto& l) { l[0].checksumInfo = 0; }},
        {"one segment too many", [](auto& l) { l[0].coalescedSegments = 4; }},
        {"a segment left out", [](auto& l) { l[0].coalescedSegments = 2; }},
        {"a frame never indicated", [](auto& l) { l.pop_back(); }},
        {"a frame indicated twice", [](auto& l) { l.push_back(l.back()); }},
        {"a reported tag", [](auto& l) { l[1].ieee8021q = 5; }},
        {"a short chain", [](auto& l) { l[1].complete = false; }},
    };
    for (const Case& c : cases) {
        std::vector<host::ReceivedList> broken = lists;
        c.breakIt(broken);
        const host::SegmentCheck check = host::CheckSegments(wire, broken);
        EXPECT_FALSE(check.ok) << c.what;
    }
}

TEST(SegmentCheckPayloadTest, TcpPayloadComesFromTheFramesOwnLengths)
{
    host::SendFrameSpec spec;
    spec.offload = host::SendFrameSpec::Offload::None;
    spec.payload = 5;
    std::vector<std::uint8_t> padded = host::BuildSendFrame(spec).frame;
    padded.resize(60, 0);
    EXPECT_EQ(host::TcpPayloadOf(padded), 5u) << "the padding is no payload";
    spec.ipv6 = true;
    spec.payload = 300;
    EXPECT_EQ(host::TcpPayloadOf(host::BuildSendFrame(spec).frame), 300u);
    std::vector<std::uint8_t> cut = host::BuildSendFrame(spec).frame;
    cut.resize(100);
    EXPECT_EQ(host::TcpPayloadOf(cut), 0u) << "a length beyond the frame";
    EXPECT_EQ(host::TcpPayloadOf(std::vector<std::uint8_t>(20, 0)), 0u);
}

}  // namespace
