// The device's receive hash: the Toeplitz hash checked against the
// verification values of the platform's RSS definition, and the fields a
// frame is hashed over by flow type.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "device/lan/RssHash.h"

namespace {

using device::lan::RssFlow;

constexpr std::array<std::uint8_t, 40> kKey = {0x6d, 0x5a, 0x56, 0xda, 0x25, 0x5b, 0x0e, 0xc2, 0x41, 0x67,
                                               0x25, 0x3d, 0x43, 0xa3, 0x8f, 0xb0, 0xd0, 0xca, 0x2b, 0xcb,
                                               0xae, 0x7b, 0x30, 0xb4, 0x77, 0xcb, 0x2d, 0xa3, 0x80, 0x30,
                                               0xf2, 0x0c, 0x6a, 0x42, 0xb7, 0x3b, 0xbe, 0xac, 0x01, 0xfa};

// An Ethernet frame with an IPv4 header and a TCP or UDP header's ports.
std::vector<std::uint8_t> Ipv4Frame(std::array<std::uint8_t, 4> source, std::array<std::uint8_t, 4> destination,
                                    std::uint16_t sourcePort, std::uint16_t destinationPort, std::uint8_t protocol,
                                    std::uint16_t fragment = 0)
{
    std::vector<std::uint8_t> f(14 + 20 + 20, 0);
    f[12] = 0x08;
    f[14] = 0x45;
    f[14 + 6] = std::uint8_t(fragment >> 8);
    f[14 + 7] = std::uint8_t(fragment);
    f[14 + 9] = protocol;
    for (int i = 0; i < 4; ++i) {
        f[14 + 12 + i] = source[i];
        f[14 + 16 + i] = destination[i];
    }
    f[34] = std::uint8_t(sourcePort >> 8);
    f[35] = std::uint8_t(sourcePort);
    f[36] = std::uint8_t(destinationPort >> 8);
    f[37] = std::uint8_t(destinationPort);
    return f;
}

std::uint32_t HashOf(const std::vector<std::uint8_t>& frame, RssFlow expected)
{
    const auto input = device::lan::RssHashInput(frame.data(), frame.size());
    EXPECT_TRUE(input.has_value());
    if (!input) return 0;
    EXPECT_EQ(input->flow, expected);
    return device::lan::ToeplitzHash(kKey.data(), kKey.size(), input->bytes.data(), input->length);
}

TEST(RssHashTest, Ipv4AndTcpHashesMatchTheVerificationValues)
{
    struct Case {
        std::array<std::uint8_t, 4> destination;
        std::uint16_t destinationPort;
        std::array<std::uint8_t, 4> source;
        std::uint16_t sourcePort;
        std::uint32_t ipv4;
        std::uint32_t tcp;
    };
    const Case cases[] = {
        {{161, 142, 100, 80}, 1766, {66, 9, 149, 187}, 2794, 0x323e8fc2, 0x51ccc178},
        {{65, 69, 140, 83}, 4739, {199, 92, 111, 2}, 14230, 0xd718262a, 0xc626b0ea},
        {{12, 22, 207, 184}, 38024, {24, 19, 198, 95}, 12898, 0xd2d0a5de, 0x5c2b394a},
        {{209, 142, 163, 6}, 2217, {38, 27, 205, 30}, 48228, 0x82989176, 0xafc7327f},
        {{202, 188, 127, 2}, 1303, {153, 39, 163, 191}, 44251, 0x5d1809c5, 0x10e828a2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HashOf(Ipv4Frame(c.source, c.destination, c.sourcePort, c.destinationPort, 6), RssFlow::Ipv4Tcp),
                  c.tcp);
        // ICMP: the addresses alone.
        EXPECT_EQ(HashOf(Ipv4Frame(c.source, c.destination, 0, 0, 1), RssFlow::Ipv4), c.ipv4);
        // A fragment is hashed over its addresses alone.
        EXPECT_EQ(
            HashOf(Ipv4Frame(c.source, c.destination, c.sourcePort, c.destinationPort, 17, 0x2000), RssFlow::Ipv4),
            c.ipv4);
    }
}

TEST(RssHashTest, FramesWithoutIpFieldsGetNoHash)
{
    std::vector<std::uint8_t> arp(60, 0);
    arp[12] = 0x08;
    arp[13] = 0x06;
    EXPECT_FALSE(device::lan::RssHashInput(arp.data(), arp.size()).has_value());
    std::vector<std::uint8_t> shortIp = Ipv4Frame({1, 2, 3, 4}, {5, 6, 7, 8}, 1, 2, 6);
    shortIp.resize(14 + 19);
    EXPECT_FALSE(device::lan::RssHashInput(shortIp.data(), shortIp.size()).has_value());
    // UDP ports count; a tagged frame is read past its tag.
    std::vector<std::uint8_t> udp = Ipv4Frame({1, 2, 3, 4}, {5, 6, 7, 8}, 1, 2, 17);
    const auto plain = device::lan::RssHashInput(udp.data(), udp.size());
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->flow, RssFlow::Ipv4Udp);
    EXPECT_EQ(plain->length, 12u);
    std::vector<std::uint8_t> tagged(udp.begin(), udp.begin() + 12);
    tagged.insert(tagged.end(), {0x81, 0x00, 0x00, 0x05});
    tagged.insert(tagged.end(), udp.begin() + 12, udp.end());
    const auto read = device::lan::RssHashInput(tagged.data(), tagged.size());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->bytes, plain->bytes);
}

}  // namespace
