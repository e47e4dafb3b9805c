// The send-path peek: EtherType and DSCP-derived user priority from the first
// bytes of a packet's MDL chain, with the Ethernet header in one MDL or
// spread over several.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <algorithm>
#include <vector>

#include "OsalMemory.h"
#include "memory/MdlChain.h"
#include "sim/FaultPlan.h"
#include "tests/unit/SystemServices/ServicesFixture.h"

namespace {

constexpr UCHAR kUnchanged = 0xF8;  // priority field before the peek: high bits set, user priority 0

std::vector<std::uint8_t> Frame(USHORT etherType, UCHAR byte14, UCHAR byte15, std::size_t length = 64)
{
    std::vector<std::uint8_t> frame(length, 0x11);
    if (length > 13) {
        frame[12] = static_cast<std::uint8_t>(etherType >> 8);
        frame[13] = static_cast<std::uint8_t>(etherType);
    }
    if (length > 15) {
        frame[14] = byte14;
        frame[15] = byte15;
    }
    return frame;
}

// IPv4 with TOS 0xB8 (DSCP 46): priority 5. IPv6 with traffic class 0xB8:
// the first two bytes are 0x6B 0x8x: priority 5 as well.
const std::vector<std::uint8_t> kIpv4Ef = Frame(kEtherTypeIpv4, 0x45, 0xB8);
const std::vector<std::uint8_t> kIpv6Ef = Frame(kEtherTypeIpv6, 0x6B, 0x80);
const std::vector<std::uint8_t> kVlan = Frame(0x8100, 0x45, 0xB8);

class DscpPeekTest : public ServicesFixture {
protected:
    struct Result {
        UCHAR priority;
        USHORT etherType;
    };

    // Peeks at DISPATCH_LEVEL, as the send path does.
    Result Peek(std::vector<std::uint8_t> frame, const std::vector<std::size_t>& splits, bool useDscp,
                USHORT knownEtherType = 0, std::size_t dataOffset = 0,
                sim::MdlChain::Source source = sim::MdlChain::Source::NonPagedPool)
    {
        const sim::MdlChain chain = sim::MdlChain::Split(frame.data(), frame.size(), splits, source);
        NET_BUFFER nb;
        chain.Describe(nb, dataOffset);
        DataCenterBridgingConfiguration dcb;
        dcb.SetUseDscpAsUp(useDscp ? 1 : 0);
        Result r{kUnchanged, knownEtherType};
        AtDispatch([&] {
            SwPacket packet{};
            packet.m_priority = kUnchanged;
            ParseEtherTypeAndDscpPriority(&dcb, &nb, &packet, &r.etherType);
            r.priority = packet.m_priority;
        });
        return r;
    }
};

TEST_F(DscpPeekTest, HeaderInOneMdl)
{
    struct Case {
        const char* name;
        const std::vector<std::uint8_t>& frame;
        std::vector<std::size_t> splits;
        bool useDscp;
        USHORT known;
        UCHAR priority;
        USHORT etherType;
    };
    const std::vector<std::uint8_t> ipv4Cs1 = Frame(kEtherTypeIpv4, 0x45, 0x20);  // DSCP 8: priority 1
    const std::vector<std::uint8_t> notIp = Frame(kEtherTypeIpv4, 0x55, 0xB8);    // version 5
    const Case cases[] = {
        {"IPv4 TOS 0xB8", kIpv4Ef, {}, true, 0, kUnchanged | 5, kEtherTypeIpv4},
        {"IPv6 traffic class 0xB8", kIpv6Ef, {}, true, 0, kUnchanged | 5, kEtherTypeIpv6},
        {"IPv4 DSCP 8", ipv4Cs1, {}, true, 0, kUnchanged | 1, kEtherTypeIpv4},
        {"neither version 4 nor 6", notIp, {}, true, 0, kUnchanged, kEtherTypeIpv4},
        {"VLAN EtherType", kVlan, {}, true, 0, kUnchanged, 0x8100},
        {"UseDSCPAsUP off: EtherType only", kIpv4Ef, {}, false, 0, kUnchanged, kEtherTypeIpv4},
        {"first MDL ends after byte 13", kIpv4Ef, {14}, true, 0, kUnchanged, kEtherTypeIpv4},
        {"first MDL ends after byte 14", kIpv4Ef, {15}, true, 0, kUnchanged, kEtherTypeIpv4},
        {"first MDL ends after byte 15", kIpv4Ef, {16}, true, 0, kUnchanged | 5, kEtherTypeIpv4},
        {"known IPv4 EtherType", kIpv6Ef, {}, true, kEtherTypeIpv4, kUnchanged | 5, kEtherTypeIpv6},
        {"known other EtherType: no look", kIpv4Ef, {}, true, 0x8100, kUnchanged, 0x8100},
        {"known IPv4 with UseDSCPAsUP off: no look", kIpv4Ef, {}, false, kEtherTypeIpv4, kUnchanged, kEtherTypeIpv4},
        {"a length, not an EtherType, is no answer", kIpv4Ef, {}, true, 0x05FF, kUnchanged | 5, kEtherTypeIpv4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = Peek(c.frame, c.splits, c.useDscp, c.known);
        EXPECT_EQ(r.priority, c.priority);
        EXPECT_EQ(r.etherType, c.etherType);
    }
}

// Only the low three bits of the priority field change.
TEST_F(DscpPeekTest, KeepsTheOtherPriorityBits)
{
    const sim::MdlChain chain = sim::MdlChain::Split(const_cast<std::uint8_t*>(kIpv4Ef.data()), kIpv4Ef.size(), {});
    NET_BUFFER nb;
    chain.Describe(nb);
    DataCenterBridgingConfiguration dcb;
    dcb.SetUseDscpAsUp(1);
    SwPacket packet{};
    packet.m_priority = 0x07;
    USHORT etherType = 0;
    AtDispatch([&] { ParseEtherTypeAndDscpPriority(&dcb, &nb, &packet, &etherType); });
    EXPECT_EQ(packet.m_priority, 0x05);
}

// The Ethernet header spread over MDLs. The EtherType read across them
// gates the priority as for one MDL but is not handed back: the caller's
// value stays. The priority comes from the MDL that holds bytes 14 and 15
// together.
TEST_F(DscpPeekTest, HeaderSpreadOverMdls)
{
    struct Case {
        const char* name;
        const std::vector<std::uint8_t>& frame;
        std::vector<std::size_t> splits;
        bool useDscp;
        UCHAR priority;
        USHORT etherType;
    };
    const Case cases[] = {
        {"10 bytes, then the rest", kIpv4Ef, {10}, true, kUnchanged | 5, 0},
        {"10 bytes, then the rest, IPv6", kIpv6Ef, {10}, true, kUnchanged | 5, 0},
        {"EtherType split between MDLs", kIpv4Ef, {13}, true, kUnchanged | 5, 0},
        {"one byte per MDL", kIpv4Ef, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, true, kUnchanged | 5, 0},
        {"empty MDLs in between", kIpv4Ef, {0, 0, 10, 10, 14, 14}, true, kUnchanged | 5, 0},
        // Not IPv4 or IPv6: no priority, where it used to be derived anyway.
        {"VLAN EtherType", kVlan, {10}, true, kUnchanged, 0},
        {"VLAN EtherType split between MDLs", kVlan, {13}, true, kUnchanged, 0},
        {"UseDSCPAsUP off", kIpv4Ef, {10}, false, kUnchanged, 0},
        {"bytes 14 and 15 in different MDLs", kIpv4Ef, {10, 15}, true, kUnchanged, 0},
        {"the chain ends after byte 14", Frame(kEtherTypeIpv4, 0x45, 0xB8, 15), {10}, true, kUnchanged, 0},
        {"the chain ends after byte 12", Frame(kEtherTypeIpv4, 0x45, 0xB8, 13), {10}, true, kUnchanged, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = Peek(c.frame, c.splits, c.useDscp);
        EXPECT_EQ(r.priority, c.priority);
        EXPECT_EQ(r.etherType, c.etherType);
    }
    // A value the caller had is left as it was.
    const Result r = Peek(kIpv4Ef, {10}, true, 0x0042);
    EXPECT_EQ(r.priority, kUnchanged | 5);
    EXPECT_EQ(r.etherType, 0x0042);
}

TEST_F(DscpPeekTest, StartsAtTheCurrentMdlOffset)
{
    // Six bytes of something else, then the frame.
    std::vector<std::uint8_t> buffer(6 + kIpv4Ef.size(), 0xEE);
    std::copy(kIpv4Ef.begin(), kIpv4Ef.end(), buffer.begin() + 6);
    Result r = Peek(buffer, {}, true, 0, 6);
    EXPECT_EQ(r.priority, kUnchanged | 5);
    EXPECT_EQ(r.etherType, kEtherTypeIpv4);

    // The data starts two bytes into the second MDL; the walk counts only
    // the bytes after the offset.
    r = Peek(buffer, {4, 10}, true, 0, 6);
    EXPECT_EQ(r.priority, kUnchanged | 5);
    EXPECT_EQ(r.etherType, 0) << "spread over MDLs: not handed back";
    r = Peek(buffer, {4, 10, 21}, true, 0, 6);  // packet byte 14 in the third MDL, byte 15 in the fourth
    EXPECT_EQ(r.priority, kUnchanged);
    EXPECT_EQ(r.etherType, 0);
}

// MDLs without a system address are mapped; a mapping that fails leaves
// everything as it was.
TEST_F(DscpPeekTest, MapsMdlsAndSurvivesMappingFailures)
{
    Result r = Peek(kIpv4Ef, {10}, true, 0, 0, sim::MdlChain::Source::LockedOnly);
    EXPECT_EQ(r.priority, kUnchanged | 5);
    r = Peek(kIpv4Ef, {10}, true, 0, 0, sim::MdlChain::Source::Mapped);
    EXPECT_EQ(r.priority, kUnchanged | 5);

    const std::string site = "call:MmMapLockedPagesSpecifyCache";
    for (const std::uint64_t failing : {1u, 2u}) {
        SCOPED_TRACE(failing);
        machine.State<sim::FaultPlan>().FailNth(site, failing);
        r = Peek(kIpv4Ef, {10}, true, 0, 0, sim::MdlChain::Source::LockedOnly);
        EXPECT_EQ(r.priority, kUnchanged);
        EXPECT_EQ(r.etherType, 0);
        machine.State<sim::FaultPlan>().Clear(site);
    }
}

// Bad input from the protocol above: a current offset past the MDL's end
// and a missing current MDL are no answer at all.
TEST_F(DscpPeekTest, RefusesOffsetsOutsideTheMdl)
{
    const sim::MdlChain chain = sim::MdlChain::Split(const_cast<std::uint8_t*>(kIpv4Ef.data()), kIpv4Ef.size(), {20});
    NET_BUFFER nb;
    chain.Describe(nb);
    nb.CurrentMdlOffset = 21;
    DataCenterBridgingConfiguration dcb;
    dcb.SetUseDscpAsUp(1);
    SwPacket packet{};
    packet.m_priority = kUnchanged;
    USHORT etherType = 0;
    AtDispatch([&] { ParseEtherTypeAndDscpPriority(&dcb, &nb, &packet, &etherType); });
    EXPECT_EQ(packet.m_priority, kUnchanged);
    EXPECT_EQ(etherType, 0);

    nb.CurrentMdl = NULL;
    AtDispatch([&] { ParseEtherTypeAndDscpPriority(&dcb, &nb, &packet, &etherType); });
    EXPECT_EQ(packet.m_priority, kUnchanged);
}

}  // namespace
