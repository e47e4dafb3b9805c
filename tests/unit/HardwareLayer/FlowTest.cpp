// RSS hash configurations as flow profiles of the RSS block: the VF's hash
// types, configurations added, shared between VSIs, replaced, removed and
// replayed after a reset, against the firmware's package model; and the
// packet types and extraction sequences the flow layer derives from
// segments.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "PipelineFixture.h"

namespace hwtest {
namespace {

// Bit n stands for hash field n, the number Seg() takes. The sequence test finds fields 11 and 12
// at IPv4 offsets 12 and 16, and 15 and 16 at TCP offsets 0 and 2.
constexpr std::uint64_t kV4Addr = (1ull << 11) | (1ull << 12);
constexpr std::uint64_t kV6Addr = (1ull << 13) | (1ull << 14);
constexpr std::uint64_t kTcpPorts = (1ull << 15) | (1ull << 16);
constexpr std::uint64_t kUdpPorts = (1ull << 17) | (1ull << 18);
constexpr std::uint32_t kIpv4 = 0x4, kIpv6 = 0x8, kTcp = 0x40, kUdp = 0x80;

// A saved configuration: header bits, hash fields, header type, VSIs.
using Saved = std::tuple<std::uint32_t, std::uint64_t, std::uint32_t, std::set<std::uint16_t>>;
// A flow profile: id, segment count, VSIs.
using Profile = std::tuple<std::uint64_t, int, std::set<std::uint16_t>>;

// Expands a VSI bitmap into handles, so `bits` must have 24 words (768 / 32). Handle 100, for
// example, is bit 4 of word 3.
std::set<std::uint16_t> VsiSet(const std::uint32_t* bits)
{
    std::set<std::uint16_t> out;
    for (std::uint16_t v = 0; v < 768; ++v)
        if (bits[v / 32] & (1u << (v % 32))) out.insert(v);
    return out;
}

// Builds the id expected of a profile: fields in the low 32 bits, headers from bit 32, header type
// from bit 62. Headers 0x44, type 1 and fields 0x1800 give 0x4000004400001800. Fields above bit 31
// are cut off.
std::uint64_t ProfileId(std::uint32_t hdrs, std::uint32_t type, std::uint64_t fields)
{
    return ((std::uint64_t(hdrs) | (std::uint64_t(type) << 30)) << 32) | (fields & 0xFFFFFFFFu);
}

class FlowTest : public PipelineFixture {
protected:
    void SetUp() override
    {
        PipelineFixture::SetUp();
        // Handles 0 to 2 get hardware numbers 100 to 102. Driver calls and the VSI bitmaps use the
        // handle, while xlt2 and the firmware's table are indexed by the hardware number; mixing
        // them up reads another VSI's entry.
        AddVsi(0, 100);
        AddVsi(1, 101);
        AddVsi(2, 102);
    }
    int AddCfg(std::uint16_t vsi, std::uint32_t hdrs, std::uint64_t fields, std::uint32_t type, bool symm = false)
    {
        // The initialiser follows the member order of qel_rss_cfg. With `hdrs` 0 the driver
        // derives the headers from the fields: IPv4 addresses with TCP ports are saved under kIpv4
        // | kTcp.
        qel_rss_cfg cfg{hdrs, fields, type, std::uint8_t(symm)};
        return Run([&] { return qel_rss_add_hash_cfg(&Hw(), vsi, &cfg); });
    }
    std::vector<Saved> SavedList()
    {
        std::vector<Saved> out;
        // The list is circular and ends at its own head. The cast holds only while the list node
        // is the first member of the entry. List order is kept, as tests check the order of
        // addition.
        for (qel_list_head* e = Hw().rss_list_head.next; e != &Hw().rss_list_head; e = e->next) {
            auto* r = reinterpret_cast<qel_rss_cfg_entry*>(e);
            out.emplace_back(r->hash.addl_hdrs, r->hash.hash_flds, r->hash.hdr_type, VsiSet(r->vsis));
        }
        return out;
    }
    std::vector<Profile> Profiles()
    {
        std::vector<Profile> out;
        qel_list_head* head = &Blk(QEL_BLK_RSS).fl_profs;
        for (qel_list_head* e = head->next; e != head; e = e->next) {
            auto* p = reinterpret_cast<qel_flow_profile*>(e);
            out.emplace_back(p->id, p->segs_cnt, VsiSet(p->vsis));
        }
        // Sorting makes the comparison independent of the list's order. The id is compared first
        // and has the header type in its top bits, so type 0 profiles come before type 1 ones
        // whatever their headers.
        std::sort(out.begin(), out.end());
        return out;
    }
    // The RSS block's profiles of a VSI's group, by its hardware number.
    std::size_t GroupProfiles(std::uint16_t hwVsi)
    {
        const qel_block_tables& b = Blk(QEL_BLK_RSS);
        const std::uint16_t vsig = b.xlt2.vsis[hwVsi].vsig;
        // The low 13 bits of vsig are the group's index, and index 0 means the VSI is in no group.
        // The bits above must be masked off before the value can index vsigs.
        if ((vsig & 0x1FFF) == 0) return 0;
        std::size_t n = 0;
        const qel_list_head* head = &b.xlt2.vsigs[vsig & 0x1FFF].prof_list;
        for (const qel_list_head* e = head->next; e != head; e = e->next) ++n;
        return n;
    }
};

TEST_F(FlowTest, VfHashBitsBecomeConfigurationsInTheirOrder)
{
    // One hash type bit unfolds into four configurations: bit 31 brings in bits 35 and 36, giving
    // two sets of headers and fields, and each set is added once with header type 0 and once with
    // type 1.
    ASSERT_EQ(Run([&] { return qel_rss_hash_bits_to_segs(&Hw(), 0, 1ull << 31); }), 0);
    // IPv4 addresses first (bits 35 and 36 are added), then IPv4 with UDP
    // ports, each as outer and then inner headers.
    const std::set<std::uint16_t> v0{0};
    EXPECT_EQ(SavedList(), (std::vector<Saved>{{kIpv4, kV4Addr, 0, v0},
                                               {kIpv4, kV4Addr, 1, v0},
                                               {kIpv4 | kUdp, kV4Addr | kUdpPorts, 0, v0},
                                               {kIpv4 | kUdp, kV4Addr | kUdpPorts, 1, v0}}));
    // Expected in id order, unlike the saved list, which alternates the types. An outer profile
    // has one segment; an inner one has two, as the second segment describes the inner headers.
    EXPECT_EQ(Profiles(), (std::vector<Profile>{{ProfileId(kIpv4, 0, kV4Addr), 1, v0},
                                                {ProfileId(kIpv4 | kUdp, 0, kV4Addr | kUdpPorts), 1, v0},
                                                {ProfileId(kIpv4, 1, kV4Addr), 2, v0},
                                                {ProfileId(kIpv4 | kUdp, 1, kV4Addr | kUdpPorts), 2, v0}}));
    // The VSI's hardware number is in a group holding all four.
    EXPECT_EQ(GroupProfiles(100), 4u);
    EXPECT_NE(FwXlt2(43, 100), 0u);

    // Bits outside 29..36 and 39..46 are refused and nothing changes.
    for (std::uint64_t bits : {1ull, 1ull << 37, 1ull << 47}) {
        // Bit 31 alone would be accepted, so the refusal shows that one unsupported bit rejects
        // the whole request instead of being skipped.
        EXPECT_EQ(Run([&] { return qel_rss_hash_bits_to_segs(&Hw(), 1, bits | (1ull << 31)); }), QEL_ERR_CFG);
    }
    EXPECT_EQ(Run([&] { return qel_rss_hash_bits_to_segs(&Hw(), 1, 0); }), QEL_ERR_PARAM);
    EXPECT_EQ(Run([&] { return qel_rss_hash_bits_to_segs(&Hw(), 5, 1ull << 31); }), QEL_ERR_PARAM);
    EXPECT_EQ(SavedList().size(), 4u);
    EXPECT_EQ(GroupProfiles(101), 0u);

    // IPv6 with TCP: addresses, then addresses and ports.
    ASSERT_EQ(Run([&] { return qel_rss_hash_bits_to_segs(&Hw(), 1, 1ull << 42); }), 0);
    EXPECT_EQ(GroupProfiles(101), 4u);
    EXPECT_EQ(std::get<1>(SavedList()[4]), kV6Addr);
    EXPECT_EQ(std::get<1>(SavedList()[6]), kV6Addr | kTcpPorts);
}

TEST_F(FlowTest, ConfigurationsAreCheckedBeforeAnythingChanges)
{
    struct Case {
        const char* name;
        std::uint16_t vsi;
        std::uint32_t hdrs;
        std::uint64_t fields;
        std::uint32_t type;
        bool symm;
        int result;
    };
    // Each row is wrong in one respect. Header bits of 0 are fine in themselves, as other tests
    // add such configurations, and 768 is the first handle past those the bitmaps cover.
    const Case cases[] = {
        {"IPv4 and IPv6 addresses", 0, 0, kV4Addr | kV6Addr, 0, false, QEL_ERR_CFG},
        {"TCP and UDP ports", 0, 0, kTcpPorts | kUdpPorts, 0, false, QEL_ERR_CFG},
        {"Ethertype", 0, 0, 1ull << 4, 0, false, QEL_ERR_PARAM},
        {"VLAN header", 0, 0x2, kV4Addr, 0, false, QEL_ERR_PARAM},
        {"symmetric hash", 0, 0, kV4Addr, 0, true, QEL_ERR_PARAM},
        {"header type 7", 0, 0, kV4Addr, 7, false, QEL_ERR_PARAM},
        {"header type 3", 0, 0, kV4Addr, 3, false, QEL_ERR_PARAM},
        {"no hash fields", 0, kIpv4, 0, 0, false, QEL_ERR_PARAM},
        {"no such VSI", 3, 0, kV4Addr, 0, false, QEL_ERR_PARAM},
        {"VSI handle 768", 768, 0, kV4Addr, 0, false, QEL_ERR_PARAM},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AddCfg(c.vsi, c.hdrs, c.fields, c.type, c.symm), c.result) << c.name;
    }
    EXPECT_TRUE(SavedList().empty());
    EXPECT_TRUE(Profiles().empty());
    EXPECT_TRUE(model->Updates().empty());
}

TEST_F(FlowTest, TheSameConfigurationTwiceLeavesOneProfileAndOneEntry)
{
    ASSERT_EQ(AddCfg(0, 0, kV4Addr | kTcpPorts, 0), 0);
    const std::size_t updates = model->Updates().size();
    ASSERT_EQ(AddCfg(0, 0, kV4Addr | kTcpPorts, 0), 0);
    EXPECT_EQ(Profiles().size(), 1u);
    EXPECT_EQ(SavedList().size(), 1u);
    EXPECT_EQ(model->Updates().size(), updates) << "nothing to send the second time";
}

TEST_F(FlowTest, OtherFieldsOfTheSameHeadersReplaceTheOldProfile)
{
    ASSERT_EQ(AddCfg(0, 0, kV4Addr | kTcpPorts, 0), 0);
    // These are the headers the first call derived from its fields, so the two configurations
    // match in headers and type and differ in fields alone; that makes this a replacement rather
    // than a second profile.
    ASSERT_EQ(AddCfg(0, kIpv4 | kTcp, kV4Addr, 0), 0);
    const std::set<std::uint16_t> v0{0};
    EXPECT_EQ(Profiles(), (std::vector<Profile>{{ProfileId(kIpv4 | kTcp, 0, kV4Addr), 1, v0}}));
    EXPECT_EQ(SavedList(), (std::vector<Saved>{{kIpv4 | kTcp, kV4Addr, 0, v0}}));
    EXPECT_EQ(GroupProfiles(100), 1u);
    EXPECT_EQ(Run([&] { return int(qel_profile_find(&Hw(), QEL_BLK_RSS, ProfileId(kIpv4 | kTcp, 0, kV4Addr | kTcpPorts)) != nullptr); }), 0);

    // A profile another VSI still uses stays.
    ASSERT_EQ(AddCfg(1, 0, kV4Addr | kTcpPorts, 0), 0);
    ASSERT_EQ(AddCfg(2, 0, kV4Addr | kTcpPorts, 0), 0);
    // VSI 1 moves from the profile it shares with VSI 2 to the one VSI 0 already has. The old
    // profile lives on for VSI 2, and the existing one gains VSI 1 instead of being created again.
    ASSERT_EQ(AddCfg(1, kIpv4 | kTcp, kV4Addr, 0), 0);
    EXPECT_EQ(Profiles(), (std::vector<Profile>{{ProfileId(kIpv4 | kTcp, 0, kV4Addr), 1, {0, 1}},
                                                {ProfileId(kIpv4 | kTcp, 0, kV4Addr | kTcpPorts), 1, {2}}}));
    EXPECT_EQ(SavedList(), (std::vector<Saved>{{kIpv4 | kTcp, kV4Addr, 0, {0, 1}},
                                               {kIpv4 | kTcp, kV4Addr | kTcpPorts, 0, {2}}}));
}

TEST_F(FlowTest, VsisShareProfilesAndEntriesUntilTheLastLeaves)
{
    // Header type 6 is stored as two configurations, type 0 and type 1, so one call makes two
    // entries and two profiles. The second VSI's call only adds its bit to them.
    ASSERT_EQ(AddCfg(0, 0, kV6Addr | kUdpPorts, 6), 0);
    ASSERT_EQ(AddCfg(1, 0, kV6Addr | kUdpPorts, 6), 0);
    EXPECT_EQ(Profiles().size(), 2u);
    EXPECT_EQ(SavedList(), (std::vector<Saved>{{kIpv6 | kUdp, kV6Addr | kUdpPorts, 0, {0, 1}},
                                               {kIpv6 | kUdp, kV6Addr | kUdpPorts, 1, {0, 1}}}));
    // Both VSIs are in one group.
    EXPECT_EQ(Blk(QEL_BLK_RSS).xlt2.vsis[100].vsig, Blk(QEL_BLK_RSS).xlt2.vsis[101].vsig);

    ASSERT_EQ(Run([&] { return qel_rem_vsi_rss_cfg(&Hw(), 0); }), 0);
    OnThread([&] { qel_rem_vsi_rss_list(&Hw(), 0); });
    for (const Profile& p : Profiles()) EXPECT_EQ(std::get<2>(p), (std::set<std::uint16_t>{1}));
    EXPECT_EQ(Profiles().size(), 2u);
    EXPECT_EQ(SavedList().size(), 2u);
    EXPECT_EQ(GroupProfiles(100), 0u);
    EXPECT_EQ(GroupProfiles(101), 2u);

    ASSERT_EQ(Run([&] { return qel_rem_vsi_rss_cfg(&Hw(), 1); }), 0);
    OnThread([&] { qel_rem_vsi_rss_list(&Hw(), 1); });
    EXPECT_TRUE(Profiles().empty());
    EXPECT_TRUE(SavedList().empty());
    EXPECT_TRUE(qel_list_empty(&Blk(QEL_BLK_RSS).prof_map));
    for (std::size_t i = 1; i < 768; ++i) ASSERT_FALSE(Blk(QEL_BLK_RSS).xlt2.vsigs[i].in_use) << i;
    EXPECT_EQ(FwXlt2(43, 101), 0u);
    EXPECT_EQ(Run([&] { return qel_rem_vsi_rss_cfg(&Hw(), 7); }), QEL_ERR_PARAM);
}

TEST_F(FlowTest, ConfigurationsAreReplayedAfterAReset)
{
    ASSERT_EQ(Run([&] { return qel_rss_hash_bits_to_segs(&Hw(), 0, 1ull << 31); }), 0);
    ASSERT_EQ(AddCfg(1, 0, kV6Addr, 0), 0);
    ASSERT_EQ(AddCfg(2, 0, kV6Addr, 0), 0);
    const auto profiles = Profiles();
    const auto saved = SavedList();
    ASSERT_EQ(profiles.size(), 5u);

    // The reset recovery: the tables are cleared and refilled, the saved
    // configurations stay.
    OnThread([&] {
        qel_clear_block_tables(&Hw());
        qel_load_block_tables(&Hw());
    });
    EXPECT_TRUE(Profiles().empty());
    EXPECT_EQ(GroupProfiles(100), 0u);
    EXPECT_EQ(SavedList(), saved);
    Fw().StartDeviceReset(device::fw::DeviceResetKind::Core);
    sim.RunFor(2 * sim::kNsPerSec);
    EXPECT_EQ(FwXlt2(43, 100), 0u) << "the device's tables hold the package again";
    OnThread([&] { qel_ctrlq_destroy_all(&Hw()); });
    BringUp(0);

    for (std::uint16_t vsi : {0, 1, 2}) {
        ASSERT_EQ(Run([&] { return qel_replay_vsi_rss_cfg(&Hw(), vsi); }), 0) << vsi;
    }
    EXPECT_EQ(Profiles(), profiles);
    EXPECT_EQ(SavedList(), saved);
    EXPECT_EQ(GroupProfiles(100), 4u);
    EXPECT_EQ(GroupProfiles(101), 1u);
    EXPECT_EQ(FwXlt2(43, 100), Blk(QEL_BLK_RSS).xlt2.vsis[100].vsig);
    // Hardware number 102 is compared with 101's group: VSIs 1 and 2 have the same single profile,
    // so the replay must put them back into one group.
    EXPECT_EQ(FwXlt2(43, 102), Blk(QEL_BLK_RSS).xlt2.vsis[101].vsig);
    EXPECT_EQ(Run([&] { return qel_replay_vsi_rss_cfg(&Hw(), 9); }), QEL_ERR_PARAM);
}

qel_flow_seg Seg(std::uint32_t hdrs, std::initializer_list<int> fields)
{
    qel_flow_seg s{};
    s.hdrs = hdrs;
    for (int f : fields) s.match |= 1ull << f;
    return s;
}

std::set<int> PtypesOf(std::vector<qel_flow_seg> segs)
{
    // `bm` starts uninitialised, so the call has to write all 32 words, one bit for each of 1024
    // packet types; a word left out would yield random types.
    std::uint32_t bm[32];
    qel_flow_segs_to_ptypes(segs.data(), std::uint8_t(segs.size()), bm);
    std::set<int> out;
    for (int p = 0; p < 1024; ++p)
        if (bm[p / 32] & (1u << (p % 32))) out.insert(p);
    return out;
}

TEST(FlowLayerTest, PacketTypesOfSegments)
{
    struct Case {
        const char* name;
        std::vector<qel_flow_seg> segs;
        std::set<int> ptypes;
    };
    // An empty first segment leaves the outer headers open and makes the second one the inner. The
    // plain IPv4 row leaves out 26, the TCP type, yet contains 28, to which the ICMP row narrows
    // it, and 43 and 58, to which the GRE row does.
    const Case cases[] = {
        {"outer IPv4 TCP", {Seg(kIpv4 | kTcp, {})}, {26}},
        {"inner IPv4 TCP", {Seg(0, {}), Seg(kIpv4 | kTcp, {})}, {33, 48, 63, 99, 114, 129}},
        {"outer IPv4 without ports", {Seg(kIpv4, {})}, {23, 28, 43, 58}},
        {"outer IPv6 UDP", {Seg(kIpv6 | kUdp, {})}, {90}},
        {"outer IPv4 ICMP", {Seg(kIpv4 | 0x20, {})}, {28}},
        {"ARP", {Seg(0x10, {})}, {11}},
        {"outer IPv4 in GRE", {Seg(kIpv4 | 0x200, {})}, {43, 58}},
        {"inner Ethernet", {Seg(0, {}), Seg(0x1, {})}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(PtypesOf(c.segs), c.ptypes) << c.name;
}

TEST(FlowLayerTest, ExtractionSequences)
{
    // IPv4 addresses and TCP ports, filled from the end of 24 words.
    qel_flow_seg seg = Seg(kIpv4 | kTcp, {11, 12, 15, 16});
    qel_fv_word fv[24];
    ASSERT_EQ(qel_flow_build_sequence(&seg, 1, true, 24, fv), 0);
    // An address fills two 16-bit words and a port one, so the four fields take 2 + 2 + 1 + 1 = 6
    // words. They are listed in fill order: the first is at fv[23], the last at fv[18].
    const std::pair<int, int> want[] = {{32, 12}, {32, 14}, {32, 16}, {32, 18}, {49, 0}, {49, 2}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(+fv[23 - i].prot_id, want[i].first) << i;
        EXPECT_EQ(+fv[23 - i].off, want[i].second) << i;
    }
    for (int i = 0; i < 18; ++i) {
        EXPECT_EQ(+fv[i].prot_id, 0xFF);
        EXPECT_EQ(+fv[i].off, 0x1FF);
    }
    // idx is a field's first word in fill order, not its place in fv: field 12 follows the two
    // words of field 11, and field 15 follows four address words.
    EXPECT_EQ(seg.fields[12].idx, 2u);
    EXPECT_EQ(seg.fields[15].idx, 4u);

    // In order, for the inner segment: inner protocol ids; TTL and protocol
    // share one word; ICMP takes 98 with IPv4 and 100 without.
    qel_flow_seg segs[2] = {Seg(0, {}), Seg(kIpv4, {7, 8, 11})};
    ASSERT_EQ(qel_flow_build_sequence(segs, 2, false, 24, fv), 0);
    EXPECT_EQ(+fv[0].prot_id, 33);
    EXPECT_EQ(+fv[0].off, 8);
    EXPECT_EQ(+fv[1].prot_id, 33);
    EXPECT_EQ(+fv[1].off, 12);
    // Word 2 holds the rest of the address, so word 3 is the first unused one. Had TTL and
    // protocol each taken a word, it would be in use.
    EXPECT_EQ(+fv[3].prot_id, 0xFF);
    EXPECT_EQ(segs[1].fields[8].idx, segs[1].fields[7].idx);
    qel_flow_seg icmp4 = Seg(kIpv4 | 0x20, {27, 28});
    qel_flow_seg icmp6 = Seg(kIpv6 | 0x20, {27});
    ASSERT_EQ(qel_flow_build_sequence(&icmp4, 1, false, 24, fv), 0);
    EXPECT_EQ(+fv[0].prot_id, 98);
    EXPECT_EQ(+fv[1].prot_id, 0xFF);
    ASSERT_EQ(qel_flow_build_sequence(&icmp6, 1, false, 24, fv), 0);
    EXPECT_EQ(+fv[0].prot_id, 100);

    // 25 words do not fit the RSS block's 24.
    qel_flow_seg big = Seg(kIpv6 | kTcp, {0, 1, 4, 13, 14, 15, 16});
    EXPECT_EQ(qel_flow_build_sequence(&big, 1, true, 24, fv), QEL_ERR_MAX_LIMIT);
    // Field 4 takes one word, each IPv6 address eight and each port one, leaving six for fields 0
    // and 1. That made 25 above; without field 16 it is 24, which just fits.
    qel_flow_seg fits = Seg(kIpv6 | kTcp, {0, 1, 4, 13, 14, 15});
    EXPECT_EQ(qel_flow_build_sequence(&fits, 1, true, 24, fv), 0);
}

TEST_F(FlowTest, FlowProfilesCheckTheirSegments)
{
    qel_flow_seg segs[3] = {Seg(kIpv4, {11}), Seg(kIpv4, {11}), Seg(kIpv4, {11})};
    qel_flow_seg both = Seg(kIpv4 | kIpv6, {11});
    qel_flow_seg ports = Seg(kIpv4 | kTcp | kUdp, {11});
    struct Case {
        const char* name;
        enum qel_pipeline_block blk;
        const qel_flow_seg* segs;
        std::uint8_t count;
        int result;
    };
    // The rows on count and block use segments that are valid in themselves, and the null row
    // gives a count of 1, so each result has one cause.
    const Case cases[] = {
        {"three segments", QEL_BLK_RSS, segs, 3, QEL_ERR_MAX_LIMIT},
        {"no segments given", QEL_BLK_RSS, nullptr, 1, QEL_ERR_MISSING},
        {"no segment", QEL_BLK_RSS, segs, 0, QEL_ERR_PARAM},
        {"IPv4 and IPv6", QEL_BLK_RSS, &both, 1, QEL_ERR_PARAM},
        {"TCP and UDP", QEL_BLK_RSS, &ports, 1, QEL_ERR_PARAM},
        {"the switch block", QEL_BLK_SW, segs, 1, QEL_ERR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run([&] { return qel_flow_add_profile(&Hw(), c.blk, 2, 0x99, c.segs, c.count, nullptr); }), c.result)
            << c.name;
    }
    EXPECT_TRUE(Profiles().empty());
    EXPECT_EQ(Run([&] { return qel_flow_remove_profile(&Hw(), QEL_BLK_RSS, 0x99); }), QEL_ERR_DOES_NOT_EXIST);
}

}  // namespace
}  // namespace hwtest
