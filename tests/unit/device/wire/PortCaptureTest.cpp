// The wire between ports and the ports' pcap captures: frames reach the
// other end (or the port itself when looped back), receivers get what the
// port takes from the wire, and each port's file holds both directions
// with their virtual times in the layout packet analysers read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../DeviceFixture.h"
#include "device/wire/Port.h"

namespace device::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uint32_t Le32(const Bytes& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

class PortCaptureTest : public DeviceFixture {
protected:
    void SetUp() override {
        dir = testing::TempDir() + "port-capture-" + std::to_string(::getpid());
        ASSERT_TRUE(::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST);
    }
    void TearDown() override {
        if (dev) {
            dev->StopCapture();
            for (std::size_t i = 0; i < dev->FunctionCount(); ++i)
                std::remove((dir + "/" + dev->CaptureFileName(i)).c_str());
        }
        ::rmdir(dir.c_str());
        DeviceFixture::TearDown();
    }
    std::string dir;
};

TEST_F(PortCaptureTest, FramesCrossTheWireAndEachPortCapturesBothDirections) {
    DeviceOptions o;
    o.functions = 2;
    Build(o);
    wire::Port& a = dev->Port(0);
    wire::Port& b = dev->Port(1);
    std::vector<Bytes> atA, atB;
    a.AddReceiver([&](const Bytes& f) { atA.push_back(f); });
    b.AddReceiver([&](const Bytes& f) { atB.push_back(f); });
    ASSERT_TRUE(dev->StartCapture(dir));
    EXPECT_EQ(dev->CaptureFileName(1), machine.Name() + "-" + o.name + "-port1.pcap");

    const Bytes first(60, 0x11), second(1514, 0x22), third(70000, 0x33);
    a.Transmit(first);  // unattached: nobody receives it
    a.ConnectTo(b);
    sim.RunFor(1500000001);  // 1.5 s later
    a.Transmit(second);
    b.Transmit(first);
    b.ConnectToItself();
    b.Transmit(third);  // back to itself, cut at the snap length in the file
    EXPECT_EQ(atA, std::vector<Bytes>{first});
    EXPECT_EQ(atB.size(), 2u);
    EXPECT_EQ(atB[0], second);
    EXPECT_EQ(a.FramesSent(), 2u);
    EXPECT_EQ(a.FramesReceived(), 1u);
    EXPECT_EQ(b.FramesSent(), 2u);
    EXPECT_EQ(b.FramesReceived(), 2u);
    dev->StopCapture();
    EXPECT_FALSE(a.Capturing());

    // Port 0: sent first and second, received first.
    const Bytes fa = ReadFile(dir + "/" + dev->CaptureFileName(0));
    ASSERT_GE(fa.size(), 24u);
    EXPECT_EQ(Le32(fa, 0), 0xA1B23C4Du) << "nanosecond timestamps";
    EXPECT_EQ(fa[4] | fa[5] << 8, 2);
    EXPECT_EQ(fa[6] | fa[7] << 8, 4);
    EXPECT_EQ(Le32(fa, 16), 65535u);
    EXPECT_EQ(Le32(fa, 20), 1u) << "Ethernet";
    ASSERT_EQ(fa.size(), 24u + 3 * 16 + 60 + 1514 + 60);
    const std::size_t second_at = 24 + 16 + 60;
    EXPECT_EQ(Le32(fa, second_at + 8), 1514u);
    EXPECT_EQ(Le32(fa, second_at + 12), 1514u);
    EXPECT_GE(Le32(fa, second_at), Le32(fa, 24) + 1) << "a second of virtual time later";
    EXPECT_EQ(fa[second_at + 16], 0x22);

    // Port 1: received second, sent first, sent and received third.
    const Bytes fb = ReadFile(dir + "/" + dev->CaptureFileName(1));
    ASSERT_EQ(fb.size(), 24u + 4 * 16 + 1514 + 60 + 2 * 65535);
    const std::size_t third_at = 24 + 16 + 1514 + 16 + 60;
    EXPECT_EQ(Le32(fb, third_at + 8), 65535u) << "kept";
    EXPECT_EQ(Le32(fb, third_at + 12), 70000u) << "on the wire";
    EXPECT_EQ(b.FramesCaptured(), 4u);
}

TEST_F(PortCaptureTest, ACaptureThatCannotBeCreatedSaysSo) {
    Build();
    EXPECT_FALSE(dev->StartCapture(dir + "/no/such/folder"));
    EXPECT_FALSE(dev->Port(0).Capturing());
    dev->Port(0).Transmit(Bytes(60, 0));  // nothing to write to, nothing breaks
    EXPECT_EQ(dev->Port(0).FramesCaptured(), 0u);
}

}  // namespace
}  // namespace device::test
