// The product's receive descriptor: the packet-type table built from its
// rules and the parse of golden write-backs into parse flags, the written
// length, the NDIS checksum results and the counters they raise.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "Products/ReceiveQel.h"
#include "tests/unit/Products/RxWriteBack.h"

namespace {

using WriteBack = RxWriteBack;

// The baseline of the parse rows: all offloads on, 2048-byte data buffers and no header buffers.
// With headerBufferSize 0 even a header length of 1 is a parse error, so rows that carry a header
// set it to 128.
ReceiveQel::ParseSettings AllOn()
{
    ReceiveQel::ParseSettings s{};
    s.dataBufferSize = 2048;
    s.headerBufferSize = 0;
    s.encapsulatedOffload = TRUE;
    s.rxIpv4Checksum = TRUE;
    s.rxTcpIpv4Checksum = TRUE;
    s.rxTcpIpv6Checksum = TRUE;
    s.rxUdpIpv4Checksum = TRUE;
    s.rxUdpIpv6Checksum = TRUE;
    return s;
}

// Parse flags by their meaning.
constexpr ULONG kEop = 0x2, kDone = 0x4, kError = 0x10, kIpOk = 0x80, kIpBad = 0x100, kTcpOk = 0x200,
                kTcpBad = 0x400, kUdpOk = 0x800, kUdpBad = 0x1000, kV4 = 0x2000, kV6 = 0x4000, kUdp = 0x8000,
                kTcp = 0x10000, kL3 = 0x20000, kL4 = 0x40000, kVlan = 0x80000, kSplit = 0x1000000,
                kUnicast = 0x4000000, kMulticast = 0x8000000, kBroadcast = 0x10000000, kEncap = 0x20000000;
// What a completed single-descriptor packet reports at the least; error rows add only kError to
// it.
constexpr ULONG kDoneEop = kDone | kEop;

}  // namespace

// Checks the table twice: chosen entries by exact value, then the number of known types over the
// whole table, which catches an entry too many or too few between the chosen ones.
TEST(ReceiveQelPacketTypes, TableFollowsItsRules)
{
    // A packet type and the exact table entry expected for it; 0 stands for a type the table does
    // not know.
    struct Row {
        ULONG type;
        ULONG entry;
    } rows[] = {
        {0, 0},         {1, 0x8001},    {6, 0x1},       {7, 0x1},       {10, 0x1},      {11, 0x1},
        {2, 0},         {21, 0},        {22, 0x10017},  {23, 0x10007},  {24, 0x18807},  {25, 0},
        {26, 0x19007},  {27, 0x19807},  {28, 0x1A007},  {29, 0x10527},  {33, 0x19127},  {36, 0x10627},
        {43, 0x10047},  {58, 0x10067},  {59, 0x10567},  {63, 0x19167},  {70, 0x19267},  {73, 0x10087},
        {87, 0x1A287},  {88, 0x1001B},  {90, 0x1880B},  {92, 0x1900B},  {124, 0x1006B}, {153, 0x1A28B},
        {154, 0},       {1023, 0},      {1024, 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ReceiveQel::GetPacketTypeEntry(row.type), row.entry) << "packet type " << row.type;
    }
    // Bit 0 is set in each non-zero entry listed above, so adding it up counts the known types.
    // The IP ranges are 22 to 87 and 88 to 153, 66 types each; type 25 is the empty fourth entry
    // of the first group. The sum is 5 + 2 * 57 = 119.
    ULONG known = 0;
    for (ULONG type = 0; type < ReceiveQel::kPacketTypes; ++type) {
        const ULONG entry = ReceiveQel::GetPacketTypeEntry(type);
        known += entry & 1;
        // 153 is the last type of the second IP range, so the rest of the table has to be empty.
        if (type >= 154) {
            EXPECT_EQ(entry, 0u) << type;
        }
    }
    // 5 entries below the IP ranges, and per outer IP version 66 entries
    // less the empty fourth entry of each of its 9 IP groups.
    EXPECT_EQ(known, 5u + 2 * (66 - 9));
}

// Each row encodes one write-back, parses it under its own settings and compares the whole result.
// Most rows change one thing against the good IPv4 TCP packet of type 26, so a failing row points
// at the rule it names.
TEST(ReceiveQelParse, WriteBackRows)
{
    struct Row {
        const char* what;
        // Default values describe a good 60-byte IPv4 TCP unicast packet without header or VLAN
        // tag.
        WriteBack wb;
        ReceiveQel::ParseSettings settings;
        // Compared for equality, so a flag too many fails the row just as a missing one does.
        // Turning off a checksum offload leaves these flags as they are; it takes away only the
        // checksum entry's bits and the counters.
        ULONG flags;
        // Header and data bytes together: a 54-byte header and 60 bytes of data give 114. Each
        // part is cut to its buffer when it is too long, so 2049 bytes give 2048, and a 129-byte
        // header with 60 bytes of data gives 60 + 128 = 188.
        ULONG length;
        // Bits as NDIS defines them for receive: 0x1 TCP failed, 0x2 UDP failed, 0x4 IP failed,
        // 0x8 TCP succeeded, 0x20 IP succeeded. A good IPv4 TCP packet has 0x20 | 0x8 = 0x28.
        ULONG checksum;  // the NBL's checksum entry
        // Counters: IPv4 failed/succeeded, TCP, UDP, encapsulated.
        UCHAR ip4Bad, ip4Ok, tcpBad, tcpOk, udpBad, udpOk, encap;
    };
    // Changes a copy of the default write-back. A row that uses |= on status keeps the done, end
    // and evaluated bits (0xB) and adds to them; a row that assigns status replaces them, as 0x3
    // does to drop the evaluated bit.
    const auto with = [](auto change) {
        WriteBack wb;
        change(wb);
        return wb;
    };
    // The same for the settings, starting from AllOn, so a row names only what it switches off or
    // resizes.
    const auto settings = [](auto change) {
        ReceiveQel::ParseSettings s = AllOn();
        change(s);
        return s;
    };
    const ReceiveQel::ParseSettings on = AllOn();
    // Order matters in the parse: a write-back that is not done reports no flags at all, and one
    // with an error reports no address, protocol or VLAN flag, even where the VLAN bit was set.
    // The length is still filled in for both. The length 0xFFFF is read as 14 bits, 16383, which
    // is above 2048 and therefore an error.
    const Row rows[] = {
        {"26 IPv4 TCP, good", WriteBack{}, on, kDoneEop | kUnicast | kV4 | kIpOk | kTcp | kTcpOk | kL3 | kL4, 60,
         0x20 | 0x8, 0, 1, 0, 1, 0, 0, 0},
        {"26 with the IPv4 checksum offload off", WriteBack{}, settings([](auto& s) { s.rxIpv4Checksum = FALSE; }),
         kDoneEop | kUnicast | kV4 | kIpOk | kTcp | kTcpOk | kL3 | kL4, 60, 0x8, 0, 0, 0, 1, 0, 0, 0},
        {"26 with the TCP/IPv4 checksum offload off: the flags keep the result",
         WriteBack{}, settings([](auto& s) { s.rxTcpIpv4Checksum = FALSE; }),
         kDoneEop | kUnicast | kV4 | kIpOk | kTcp | kTcpOk | kL3 | kL4, 60, 0x20, 0, 1, 0, 0, 0, 0, 0},
        {"26 with only the TCP/IPv6 offload off", WriteBack{}, settings([](auto& s) { s.rxTcpIpv6Checksum = FALSE; }),
         kDoneEop | kUnicast | kV4 | kIpOk | kTcp | kTcpOk | kL3 | kL4, 60, 0x28, 0, 1, 0, 1, 0, 0, 0},
        {"26 TCP checksum error", with([](WriteBack& w) { w.status |= 0x20; }), on,
         kDoneEop | kUnicast | kV4 | kIpOk | kTcp | kTcpBad | kL3 | kL4, 60, 0x20 | 0x1, 0, 1, 1, 0, 0, 0, 0},
        {"26 outer IP header checksum error", with([](WriteBack& w) { w.status |= 0x40; }), on,
         kDoneEop | kUnicast | kV4 | kIpBad | kTcp | kTcpOk | kL3 | kL4, 60, 0x4 | 0x8, 1, 0, 0, 1, 0, 0, 0},
        {"26 not evaluated", with([](WriteBack& w) { w.status = 0x3; }), on,
         kDoneEop | kUnicast | kV4 | kTcp | kL3 | kL4, 60, 0, 0, 0, 0, 0, 0, 0, 0},
        {"24 IPv4 UDP, layer-4 error", with([](WriteBack& w) { w.packetType = 24; w.status |= 0x20; }), on,
         kDoneEop | kUnicast | kV4 | kIpOk | kUdp | kUdpBad | kL3 | kL4, 60, 0x20 | 0x2, 0, 1, 0, 0, 1, 0, 0},
        {"24 with the UDP/IPv4 offload off", with([](WriteBack& w) { w.packetType = 24; }),
         settings([](auto& s) { s.rxUdpIpv4Checksum = FALSE; }),
         kDoneEop | kUnicast | kV4 | kIpOk | kUdp | kUdpOk | kL3 | kL4, 60, 0x20, 0, 1, 0, 0, 0, 0, 0},
        {"23 IPv4 alone, IP header error", with([](WriteBack& w) { w.packetType = 23; w.status |= 0x10; }), on,
         kDoneEop | kUnicast | kV4 | kIpBad | kL3, 60, 0x4, 1, 0, 0, 0, 0, 0, 0},
        {"92 IPv6 TCP good", with([](WriteBack& w) { w.packetType = 92; }), on,
         kDoneEop | kUnicast | kV6 | kTcp | kTcpOk | kL3 | kL4, 60, 0x8, 0, 0, 0, 1, 0, 0, 0},
        {"92 TCP error with bit 9: no TCP result", with([](WriteBack& w) { w.packetType = 92; w.status |= 0x220; }),
         on, kDoneEop | kUnicast | kV6 | kTcp | kL3 | kL4, 60, 0, 0, 0, 0, 0, 0, 0, 0},
        {"92 TCP error without bit 9", with([](WriteBack& w) { w.packetType = 92; w.status |= 0x20; }), on,
         kDoneEop | kUnicast | kV6 | kTcp | kTcpBad | kL3 | kL4, 60, 0x1, 0, 0, 1, 0, 0, 0, 0},
        {"92 with the TCP/IPv6 offload off", with([](WriteBack& w) { w.packetType = 92; }),
         settings([](auto& s) { s.rxTcpIpv6Checksum = FALSE; }),
         kDoneEop | kUnicast | kV6 | kTcp | kTcpOk | kL3 | kL4, 60, 0, 0, 0, 0, 0, 0, 0, 0},
        {"90 IPv6 UDP with the UDP/IPv6 offload off", with([](WriteBack& w) { w.packetType = 90; }),
         settings([](auto& s) { s.rxUdpIpv6Checksum = FALSE; }),
         kDoneEop | kUnicast | kV6 | kUdp | kUdpOk | kL3 | kL4, 60, 0, 0, 0, 0, 0, 0, 0, 0},
        {"58 tunnel kind 3, no inner IP", with([](WriteBack& w) { w.packetType = 58; }), on,
         kDoneEop | kUnicast | kEncap | kV4 | kIpOk | kL3, 60, 0x20, 0, 1, 0, 0, 0, 0, 1},
        {"63 kind 3, inner IPv4 TCP", with([](WriteBack& w) { w.packetType = 63; }), on,
         kDoneEop | kUnicast | kEncap | kV4 | kIpOk | kTcp | kTcpOk | kL3 | kL4, 60, 0x28, 0, 1, 0, 1, 0, 0, 1},
        {"63 with the encapsulated offload off: header length, split and VLAN kept",
         with([](WriteBack& w) {
             // A tunnel packet with everything else set as well: 54 header bytes, the split bit
             // and a VLAN tag. With the offload off, the IP and TCP flags, the checksum entry and
             // the counters are gone, the encapsulated counter too, but kEncap, kSplit, kVlan and
             // the length 60 + 54 = 114 remain.
             w.packetType = 63;
             w.headerLength = 54;
             w.splitHeader = true;
             w.status |= 0x2000;
             w.vlanTag = 0x6123;
         }),
         settings([](auto& s) {
             s.encapsulatedOffload = FALSE;
             // Without this the 54-byte header would exceed the header buffer and the row would
             // end as an error.
             s.headerBufferSize = 128;
         }),
         kDoneEop | kUnicast | kEncap | kSplit | kVlan, 114, 0, 0, 0, 0, 0, 0, 0, 0},
        {"unknown type 200: done, end, address and VLAN only",
         with([](WriteBack& w) {
             // Type 200 lies above 153, so its table entry is 0. The two checksum error bits set
             // below then have no protocol to belong to and must not show up in flags or counters.
             w.packetType = 200;
             w.status |= 0x2000 | 0x10 | 0x20;
         }),
         on, kDoneEop | kUnicast | kVlan, 60, 0, 0, 0, 0, 0, 0, 0, 0},
        {"1 layer-2 payload, multicast", with([](WriteBack& w) { w.packetType = 1; w.addressKind = 1; }), on,
         kDoneEop | kMulticast, 60, 0, 0, 0, 0, 0, 0, 0, 0},
        {"broadcast", with([](WriteBack& w) { w.packetType = 1; w.addressKind = 2; }), on, kDoneEop | kBroadcast,
         60, 0, 0, 0, 0, 0, 0, 0, 0},
        {"address kind 3: no address flag", with([](WriteBack& w) { w.packetType = 1; w.addressKind = 3; }), on,
         kDoneEop, 60, 0, 0, 0, 0, 0, 0, 0, 0},
        {"not done", with([](WriteBack& w) { w.status = 0x2 | 0x8; }), on, 0, 60, 0, 0, 0, 0, 0, 0, 0, 0},
        {"no end of packet", with([](WriteBack& w) { w.status = 0x1 | 0x8; }), on,
         kDone | kUnicast | kV4 | kIpOk | kTcp | kTcpOk | kL3 | kL4, 60, 0x28, 0, 1, 0, 1, 0, 0, 0},
        {"receive error", with([](WriteBack& w) { w.status |= 0x400 | 0x2000; }), on, kDoneEop | kError, 60, 0, 0,
         0, 0, 0, 0, 0, 0},
        {"packet length at the buffer", with([](WriteBack& w) { w.packetLength = 2048; }), on,
         kDoneEop | kUnicast | kV4 | kIpOk | kTcp | kTcpOk | kL3 | kL4, 2048, 0x28, 0, 1, 0, 1, 0, 0, 0},
        {"packet length above the buffer", with([](WriteBack& w) { w.packetLength = 2049; }), on, kDoneEop | kError,
         2048, 0, 0, 0, 0, 0, 0, 0, 0},
        {"packet length 14 bits, all set", with([](WriteBack& w) { w.packetLength = 0xFFFF; }), on,
         kDoneEop | kError, 2048, 0, 0, 0, 0, 0, 0, 0, 0},
        {"header length without header buffers", with([](WriteBack& w) { w.headerLength = 1; }), on,
         kDoneEop | kError, 60, 0, 0, 0, 0, 0, 0, 0, 0},
        {"header length above the header buffer", with([](WriteBack& w) { w.headerLength = 129; }),
         settings([](auto& s) { s.headerBufferSize = 128; }), kDoneEop | kError, 60 + 128, 0, 0, 0, 0, 0, 0, 0,
         0},
        {"split header", with([](WriteBack& w) { w.headerLength = 54; w.splitHeader = true; }),
         settings([](auto& s) { s.headerBufferSize = 128; }),
         kDoneEop | kUnicast | kV4 | kIpOk | kTcp | kTcpOk | kL3 | kL4 | kSplit, 114, 0x28, 0, 1, 0, 1, 0, 0, 0},
        {"split header bit with header not split", with([](WriteBack& w) {
             w.headerLength = 54;
             w.splitHeader = true;
             // Status becomes 0xF. This bit takes kSplit away although the split bit is set, but
             // the header bytes still count: 54 + 60 = 114.
             w.status |= 0x4;
         }),
         settings([](auto& s) { s.headerBufferSize = 128; }),
         kDoneEop | kUnicast | kV4 | kIpOk | kTcp | kTcpOk | kL3 | kL4, 114, 0x28, 0, 1, 0, 1, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Not initialised here, because Fill clears all kDescriptorBytes before it writes its
        // fields.
        UCHAR bytes[ReceiveQel::kDescriptorBytes];
        row.wb.Fill(bytes);
        ReceiveQel::ParseResult r;
        ReceiveQel::ParseWriteBack(bytes, row.settings, &r);
        // On a mismatch the message shows the exclusive or in hex, which is just the bits that
        // differ.
        EXPECT_EQ(r.flags, row.flags) << std::hex << (r.flags ^ row.flags);
        EXPECT_EQ(r.length, row.length);
        EXPECT_EQ(r.checksumInfo, row.checksum);
        EXPECT_EQ(r.ipv4ChecksumFailed, row.ip4Bad);
        EXPECT_EQ(r.ipv4ChecksumSucceeded, row.ip4Ok);
        EXPECT_EQ(r.tcpChecksumFailed, row.tcpBad);
        EXPECT_EQ(r.tcpChecksumSucceeded, row.tcpOk);
        EXPECT_EQ(r.udpChecksumFailed, row.udpBad);
        EXPECT_EQ(r.udpChecksumSucceeded, row.udpOk);
        EXPECT_EQ(r.encapsulated, row.encap);
    }
}
