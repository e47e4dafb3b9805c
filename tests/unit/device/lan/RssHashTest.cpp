// The device's receive hash: the Toeplitz hash checked against the
// verification values of the platform's RSS definition, and the fields a
// frame is hashed over by flow type.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "device/lan/RssHash.h"
#include "device/wire/FrameBuilder.h"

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

// ---- the headers the extraction words name

// An outer IPv4 frame carrying `inner`: over UDP to `port` with an 8-byte
// tunnel header, or over GRE with a key (`port` 0).
std::vector<std::uint8_t> Tunnel(const std::vector<std::uint8_t>& inner, std::uint16_t port)
{
    const std::size_t l4 = port != 0 ? 16 : 8;
    std::vector<std::uint8_t> f(14 + 20 + l4, 0);
    f[12] = 0x08;
    f[14] = 0x45;
    const std::size_t total = 20 + l4 + inner.size();
    f[16] = std::uint8_t(total >> 8);
    f[17] = std::uint8_t(total);
    f[14 + 9] = port != 0 ? 17 : 47;
    if (port != 0) {
        f[36] = std::uint8_t(port >> 8);
        f[37] = std::uint8_t(port);
    } else {
        f[34] = 0x20;  // key present
        f[36] = 0x65;
        f[37] = 0x58;
    }
    f.insert(f.end(), inner.begin(), inner.end());
    return f;
}

TEST(RssHashTest, HeadersAreFoundByTheProtocolIdsOfTheExtractionWords)
{
    using device::wire::FrameSpec;
    FrameSpec tcp;
    tcp.transport = FrameSpec::Transport::Tcp;
    FrameSpec udp6;
    udp6.etherType = 0x86DD;
    udp6.tag = 5;
    udp6.ipv6HopByHop = true;
    FrameSpec icmp;
    icmp.transport = FrameSpec::Transport::Icmp;
    const std::vector<std::uint8_t> plain = device::wire::BuildFrame(tcp);
    std::vector<std::uint8_t> fragment = plain;
    fragment[14 + 6] = 0x20;  // more fragments
    const auto vxlanPort = [](std::uint16_t port) { return port == 4789; };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> frame;
        std::vector<std::pair<std::uint8_t, std::int32_t>> at;  // protocol id, start; -1 absent
    };
    const Case cases[] = {
        {"TCP/IPv4", plain, {{1, 0}, {9, 12}, {32, 14}, {49, 34}, {40, -1}, {53, -1}, {4, -1}, {33, -1}}},
        {"tagged UDP/IPv6 with options",
         device::wire::BuildFrame(udp6),
         {{1, 0}, {9, 16}, {40, 18}, {53, 66}, {32, -1}}},
        {"ICMP/IPv4", device::wire::BuildFrame(icmp), {{32, 14}, {98, 34}, {49, -1}, {53, -1}}},
        {"IPv4 fragment", fragment, {{32, 14}, {49, -1}}},
        {"VXLAN", Tunnel(plain, 4789), {{1, 0}, {32, 14}, {53, 34}, {4, 50}, {10, 62}, {33, 64}, {49, 84}}},
        {"UDP to another port", Tunnel(plain, 4790), {{32, 14}, {53, 34}, {4, -1}, {33, -1}, {49, -1}}},
        {"NVGRE with a key",
         Tunnel(device::wire::BuildFrame(FrameSpec{}), 0),
         {{32, 14}, {64, 34}, {4, 42}, {33, 56}, {53, 76}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const device::lan::HeaderPositions h = device::lan::LocateHeaders(c.frame.data(), c.frame.size(), vxlanPort);
        for (const auto& [id, at] : c.at) EXPECT_EQ(h.at[id], at) << "protocol " << int(id);
    }
}

TEST(RssHashTest, TheWordsSelectTheirBytesInOrderOrNothing)
{
    std::vector<std::uint8_t> frame = Ipv4Frame({66, 9, 149, 187}, {161, 142, 100, 80}, 2794, 1766, 6);
    frame[14 + 3] = 40;  // the IP total length
    const device::lan::HeaderPositions h = device::lan::LocateHeaders(frame.data(), frame.size(), nullptr);
    using W = device::lan::ExtractionWord;
    // Source and destination addresses, then the ports: the verification value.
    const std::vector<W> tcp = {{32, 12}, {32, 14}, {32, 16}, {32, 18}, {49, 0}, {49, 2}};
    const auto fields = device::lan::ExtractRssFields(frame.data(), frame.size(), h, tcp);
    ASSERT_TRUE(fields.has_value());
    ASSERT_EQ(fields->length, 12u);
    EXPECT_EQ(device::lan::ToeplitzHash(kKey.data(), kKey.size(), fields->bytes.data(), fields->length), 0x51ccc178u);
    const std::vector<W> swapped = {{49, 2}, {49, 0}, {32, 18}, {32, 16}, {32, 14}, {32, 12}};
    const auto other = device::lan::ExtractRssFields(frame.data(), frame.size(), h, swapped);
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(device::lan::ToeplitzHash(kKey.data(), kKey.size(), other->bytes.data(), other->length), 0x51ccc178u);
    const std::vector<std::vector<W>> none = {
        {},
        {{32, 12}, {53, 0}},  // no UDP header
        {{49, 0xFFFE}},       // past the frame
    };
    for (const auto& words : none) EXPECT_FALSE(device::lan::ExtractRssFields(frame.data(), frame.size(), h, words));
}

}  // namespace
