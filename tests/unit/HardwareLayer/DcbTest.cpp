// DCB and LLDP: the port's configurations read from the firmware's local and
// remote MIBs and its CEE answer, the local MIB built and set, TLVs that are
// not well formed skipped whole and none read past the MIB, the DCBX
// status and the MIB-change events, the agent's commands, and the frames
// the link partner and the agent put on the wire as a packet analyser
// decodes them from the port's capture.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Tshark.h"
#include "HardwareLayer/qel_dcb.h"
#include "HwFixture.h"
#include "device/firmware/LldpCommands.h"
#include "sim/FaultPlan.h"

namespace hwtest {
namespace {

namespace lldp = device::fw::lldp;
using device::fw::Command;
using device::fw::Firmware;
using device::fw::QueueKind;

// The capture test expects this address as text, 02:00:5e:10:20:30, in the source field of both
// received frames, so the two must change together.
constexpr lldp::Mac kPartner = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};

// Appends the parts in the order given. That order is also the order in which the parser meets the
// TLVs, so a test decides what stands before and after a bad one by its place in the list.
lldp::Bytes Join(std::initializer_list<lldp::Bytes> parts)
{
    lldp::Bytes out;
    for (const lldp::Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A configuration whose every byte reads 0xA5: what a rejected parse must leave.
qel_dcb_config Poisoned()
{
    qel_dcb_config cfg;
    // The fill covers the whole object, padding included. Two configurations that both start here
    // therefore differ only in what a parse wrote to them, which the comparison in Same relies on.
    std::memset(&cfg, 0xA5, sizeof cfg);
    return cfg;
}

// Compares raw bytes, so untouched fields and padding count as well. It only means something when
// both sides began from the same fill, as with Poisoned().
bool Same(const qel_dcb_config& a, const qel_dcb_config& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Parses exactly `mib` from a buffer of its own size, so that a sanitizer
// build catches any read past its end.
int Parse(const lldp::Bytes& mib, qel_dcb_config& cfg)
{
    // A vector may own spare capacity that would hide a read past the end, so the copy has no
    // slack. An empty MIB still gets one byte of storage.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[mib.size() + (mib.empty() ? 1 : 0)]);
    std::memcpy(exact.get(), mib.data(), mib.size());
    // The length parameter has 16 bits, so a MIB of 65536 bytes or more would wrap here. The
    // longest ones built for this helper are a few hundred bytes.
    return qel_parse_lldp_mib(exact.get(), std::uint16_t(mib.size()), &cfg);
}

// A sample IEEE configuration of the link partner.
lldp::EtsTables SampleEts()
{
    // The bandwidths of classes 0 to 3 add up to 100. Algorithm 2 is ETS and 0 is strict priority.
    // Priority 7 names class 7 although the tests mostly announce 3 or 4 classes, so the expected
    // tables also show that an assignment is stored as sent and not checked against the class
    // count.
    lldp::EtsTables t;
    t.priorityToTc = {0, 1, 2, 3, 0, 1, 2, 7};
    t.bandwidth = {10, 20, 30, 40, 0, 0, 0, 0};
    t.tsa = {2, 2, 2, 2, 0, 0, 0, 0};
    return t;
}

// Joins the two ends of each test: the driver calls made on Hw() and the LLDP model inside the
// simulated firmware. A test either feeds a frame in with PartnerSends and looks at the driver's
// configurations in Pi(), or calls the driver and looks at what reached Port0().
class DcbTest : public HwFixture {
protected:
    void SetUp() override
    {
        HwFixture::SetUp();
        // The LLDP commands are installed before the hardware is initialised, so that every
        // command the driver sends from then on meets them.
        model = &device::fw::InstallLldpCommands(Fw());
        // Pi() hands out a pointer held in Hw(), so a test body needs a successful initialisation.
        // A fatal failure in SetUp makes googletest skip the body.
        ASSERT_EQ(Run([&] { return qel_init_hw(&Hw()); }), 0);
    }
    qel_port_info* Pi() { return Hw().port_info; }
    device::fw::LldpPortState& Port0() { return model->State(0); }
    void PartnerSends(const lldp::Bytes& frame) { model->PartnerSends(Fw(), 0, frame); }
    // Counts over the whole command log. A test that wants the commands of one step only must call
    // Fw().ClearLog() before that step.
    std::size_t Sent(std::uint16_t opcode)
    {
        std::size_t n = 0;
        for (const device::fw::CommandRecord& r : Fw().Log()) n += r.opcode == opcode ? 1 : 0;
        return n;
    }
    // The CEE operational configuration answer, as the firmware lays it out.
    static lldp::CeeConfig Cee(std::uint8_t tcs, const std::array<std::uint8_t, 8>& groups,
                               const std::array<std::uint8_t, 8>& bandwidth, std::uint8_t pfc,
                               std::uint16_t appPriorities, std::uint32_t status)
    {
        lldp::CeeConfig a{};
        a[0] = tcs;
        // Two priorities share a byte, the even one in the low nibble and the odd one in the high
        // nibble. Groups 2 and 15 for priorities 2 and 3 give byte 2 the value 0xF2.
        for (int i = 0; i < 4; ++i) a[1 + i] = std::uint8_t((groups[2 * i] & 0xF) | (groups[2 * i + 1] << 4));
        for (int i = 0; i < 8; ++i) a[5 + i] = bandwidth[i];
        a[13] = pfc;
        // The application priorities are stored low byte first: 0x0523 becomes 0x23 in byte 14 and
        // 0x05 in byte 15.
        a[14] = std::uint8_t(appPriorities);
        a[15] = std::uint8_t(appPriorities >> 8);
        // The status is little-endian too. 0x00071B00 is laid out as 00, 1B, 07, 00 in bytes 16 to
        // 19.
        for (int i = 0; i < 4; ++i) a[16 + i] = std::uint8_t(status >> (8 * i));
        return a;
    }

    // Null until SetUp has run. It points at the model that InstallLldpCommands returned by
    // reference, and the fixture does not delete it.
    device::fw::LldpModel* model = nullptr;
};

// ---------------------------------------------------------------- IEEE MIBs

TEST_F(DcbTest, IeeeMibsOfThePartnerAndTheFirmwareFillTheLocalAndRemoteConfigurations)
{
    // The frame has to reach the firmware before the driver asks, because the remote configuration
    // is read from the MIB the firmware stored. No CEE answer is set on the port, which is what
    // sends qel_get_dcb_cfg down the IEEE path.
    PartnerSends(lldp::Frame(kPartner, Join({
        lldp::EtsConfigTlv(true, true, 4, SampleEts()),
        lldp::EtsRecommendationTlv(SampleEts()),
        lldp::PfcTlv(true, true, 4, 0x18),
        lldp::AppTlv({{3, 1, 0x8906}, {4, 2, 3260}, {5, 1, 0x8914}}),
    })));
    ASSERT_EQ(Run([&] { return qel_get_dcb_cfg(Pi()); }), 0) << "CEE not present: the IEEE MIBs are read";

    const qel_dcb_config& r = Pi()->remote_dcbx_cfg;
    EXPECT_EQ(r.ets_cfg.willing, 1);
    EXPECT_EQ(r.ets_cfg.cbs, 1);
    EXPECT_EQ(r.ets_cfg.maxtcs, 4);
    // These are the numbers of SampleEts() written out again, so a change there has to be repeated
    // here.
    const std::uint8_t prio[8] = {0, 1, 2, 3, 0, 1, 2, 7};
    const std::uint8_t bw[8] = {10, 20, 30, 40, 0, 0, 0, 0};
    const std::uint8_t tsa[8] = {2, 2, 2, 2, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(r.ets_cfg.prio_table[i], prio[i]) << i;
        EXPECT_EQ(r.ets_cfg.tcbw_table[i], bw[i]) << i;
        EXPECT_EQ(r.ets_cfg.tsa_table[i], tsa[i]) << i;
        EXPECT_EQ(r.ets_rec.prio_table[i], prio[i]) << i;
        EXPECT_EQ(r.ets_rec.tcbw_table[i], bw[i]) << i;
        EXPECT_EQ(r.ets_rec.tsa_table[i], tsa[i]) << i;
    }
    EXPECT_EQ(r.ets_rec.willing, 0) << "byte 6 of the recommendation is not read";
    EXPECT_EQ(r.pfc.willing, 1);
    EXPECT_EQ(r.pfc.mbc, 1);
    EXPECT_EQ(r.pfc.pfccap, 4);
    EXPECT_EQ(r.pfc.pfcena, 0x18);
    ASSERT_EQ(r.app_count, 3u);
    // With selector 1 the protocol is an EtherType, here FCoE (0x8906) and FIP (0x8914). With
    // selector 2 it is a port number, here 3260 for iSCSI.
    EXPECT_EQ(r.app[0].priority, 3);
    EXPECT_EQ(r.app[0].selector, 1);
    EXPECT_EQ(r.app[0].prot_id, 0x8906);
    EXPECT_EQ(r.app[1].priority, 4);
    EXPECT_EQ(r.app[1].selector, 2);
    EXPECT_EQ(r.app[1].prot_id, 3260);
    EXPECT_EQ(r.app[2].prot_id, 0x8914);

    // The local MIB is the firmware's own: willing ETS, TC 0 at 100 %.
    const qel_dcb_config& l = Pi()->local_dcbx_cfg;
    EXPECT_EQ(l.dcbx_mode, 2) << "IEEE";
    EXPECT_EQ(l.ets_cfg.willing, 1);
    // The partner announced 10 % for class 0, so 100 here also shows that the local and the remote
    // MIB were not swapped.
    EXPECT_EQ(l.ets_cfg.tcbw_table[0], 100);
    EXPECT_EQ(l.pfc.pfccap, 8);
}

TEST_F(DcbTest, AppEntriesAreWholeThreeByteEntriesAfterTheReservedByte)
{
    // The length counts the OUI (3), the subtype (1), the reserved byte (1) and 3 for each entry.
    // 11 is therefore 5 + 2 * 3, two entries, while 6 and 7 leave a remainder of 1 and 2 and are
    // malformed.
    struct Case {
        std::uint16_t length;  // of the APP TLV's value
        bool wellFormed;       // else the TLV is skipped whole
        std::uint32_t entries;
    } cases[] = {
        {5, true, 0},  // only the reserved byte
        {8, true, 1},
        {11, true, 2},
        {5 + 3 * 64, true, 64},
        {5 + 3 * 70, true, 64},  // at most 64 are kept
        {4, false, 0},           // not even the reserved byte
        {6, false, 0},           // a third of an entry
        {7, false, 0},           // two thirds of one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "APP TLV of length " << c.length);
        // OrgTlv puts the OUI and the subtype in front, four bytes that the length already counts.
        // For length 8 the data has 4 bytes: the reserved byte at index 0 and one entry at 1 to 3.
        lldp::Bytes data(c.length - 4, 0);
        // Only whole entries are filled. With length 7 the data has 3 bytes, 1 + 2 < 3 is false,
        // and the partial entry stays zero. With length 4 the data is empty and the loop does not
        // run.
        for (std::size_t i = 1; i + 2 < data.size(); i += 3) {
            // The priority sits in the top three bits and the selector in the low ones, giving
            // 0xA2. The protocol follows high byte first, 0x0CBC being 3260.
            data[i] = std::uint8_t((5 << 5) | 2);
            data[i + 1] = 0x0C;
            data[i + 2] = 0xBC;
        }
        qel_dcb_config cfg{};
        // A marker that tells two outcomes apart: a well-formed TLV without entries sets the count
        // to 0, while a skipped TLV leaves 99.
        cfg.app_count = 99;
        // The PFC TLV behind the APP TLV is read correctly only if the walk steps over the APP TLV
        // by its full length, whether or not its content was accepted.
        const lldp::Bytes mib =
            lldp::Frame(kPartner, Join({lldp::OrgTlv(lldp::kOuiIeee8021, 12, data), lldp::PfcTlv(true, false, 8, 0x08)}));
        ASSERT_EQ(Parse(mib, cfg), 0);
        EXPECT_EQ(cfg.pfc.pfcena, 0x08) << "the TLV after it is read";
        if (!c.wellFormed) {
            EXPECT_EQ(cfg.app_count, 99u) << "nothing of it is taken";
            EXPECT_EQ(cfg.app[0].prot_id, 0);
            continue;
        }
        // 70 entries on the wire give a count of 64, so the count is what was stored, not what was
        // sent.
        EXPECT_EQ(cfg.app_count, c.entries);
        for (std::uint32_t i = 0; i < c.entries; ++i) {
            EXPECT_EQ(cfg.app[i].priority, 5);
            EXPECT_EQ(cfg.app[i].selector, 2);
            EXPECT_EQ(cfg.app[i].prot_id, 3260);
        }
    }
}

TEST_F(DcbTest, AMibWhoseFirstTlvIsTheEndLeavesTheConfigurationAlone)
{
    lldp::Bytes mib = lldp::Frame(kPartner, {});
    // Cuts off the two-byte end TLV that Frame appends, leaving the bare Ethernet header.
    mib.resize(lldp::kHeaderLength);
    // A TLV of type 0 and length 0 ends the walk, so the well-formed ETS TLV behind it must leave
    // no trace in the configuration.
    lldp::Bytes withEnd = Join({mib, lldp::TlvHeader(0, 0), lldp::EtsConfigTlv(true, false, 3, SampleEts())});
    qel_dcb_config cfg = Poisoned();
    EXPECT_EQ(Parse(withEnd, cfg), 0);
    EXPECT_TRUE(Same(cfg, Poisoned()));
    EXPECT_EQ(Parse(mib, cfg), 0) << "a header and no TLV";
    EXPECT_TRUE(Same(cfg, Poisoned()));
    EXPECT_EQ(qel_parse_lldp_mib(nullptr, 100, &cfg), -1);
    EXPECT_EQ(qel_parse_lldp_mib(mib.data(), std::uint16_t(mib.size()), nullptr), -1);
}

// ---------------------------------------------------------------- malformed MIBs

TEST_F(DcbTest, MalformedTlvsAreSkippedWholeAndOneRunningPastTheMibEndsIt)
{
    const lldp::Bytes good = lldp::EtsConfigTlv(true, false, 3, SampleEts());
    const lldp::Bytes pfc = lldp::PfcTlv(true, false, 8, 0x08);
    const lldp::Bytes frame = lldp::Frame(kPartner, Join({good, pfc}));
    // The bytes are taken by value, so the frame passed in stays whole and can be cut again. The
    // drop must not exceed its size.
    auto cut = [](lldp::Bytes b, std::size_t drop) {
        b.resize(b.size() - drop);
        return b;
    };
    auto cee = [](const std::vector<lldp::Bytes>& features) { return lldp::CeeDcbxTlv(features); };
    // What the well-formed TLVs give: the ETS configuration alone, or with PFC.
    qel_dcb_config etsOnly = Poisoned();
    ASSERT_EQ(Parse(lldp::Frame(kPartner, good), etsOnly), 0);
    qel_dcb_config etsAndPfc = Poisoned();
    ASSERT_EQ(Parse(frame, etsAndPfc), 0);
    // If both references were equal, the comparisons below could not tell a skipped PFC TLV from
    // one that was read.
    ASSERT_FALSE(Same(etsOnly, etsAndPfc));

    // CEE TLV: header, OUI and subtype (6 bytes), control sub-TLV (12): the
    // first feature's header at byte 18, its length's low byte at 19.
    lldp::Bytes ceeLong = cee({lldp::CeePfc(0x80, 0x08, 8)});
    // The PFC sub-TLV has length 6, four bytes of feature header and two of data. With 7 it claims
    // one byte that belongs to the TLV after the CEE TLV, although that byte is still inside the
    // MIB.
    ceeLong[19] = 7;  // one byte past the CEE TLV's end
    lldp::Bytes ceeHeaderCut = Join({cee({lldp::CeePfc(0x80, 0x08, 8)})});
    ceeHeaderCut.push_back(0x06);  // one byte of a further sub-TLV header
    // The outer length grows from 24 to 25 so that the extra byte belongs to the CEE TLV. Without
    // this the walk would take 0x06 as the start of the next TLV and the PFC TLV behind it would
    // be misread.
    ceeHeaderCut[1] = std::uint8_t(ceeHeaderCut[1] + 1);
    // Well-formed priority groups and PFC before a bad application sub-TLV:
    // nothing of the TLV is taken.
    const lldp::Bytes ceeBadLast = cee({lldp::CeePriorityGroups(0xC0, {1, 1, 1, 1, 1, 1, 1, 1}, {}, 6),
                                        lldp::CeePfc(0xC0, 0xFF, 2), lldp::CeeFeature(4, 0x80, lldp::Bytes(9, 1))});
    // A CEE TLV of exactly 18 bytes: the control sub-TLV and one sub-TLV
    // header, no feature; it is not read.
    const lldp::Bytes cee18 = cee({lldp::TlvHeader(3, 0)});

    // Inside the MIB, between the ETS and the PFC TLVs: skipped whole.
    struct Inside {
        // Each entry has an outer length that is correct, so the walk can always find the next
        // TLV. Only the content, or a length inside it, is wrong.
        const char* name;
        lldp::Bytes tlv;
    } inside[] = {
        {"ETS configuration of 24 bytes", lldp::OrgTlv(lldp::kOuiIeee8021, 9, lldp::Bytes(20, 0))},
        {"ETS recommendation of 5 bytes", lldp::OrgTlv(lldp::kOuiIeee8021, 10, {0})},
        {"PFC of 5 bytes", lldp::OrgTlv(lldp::kOuiIeee8021, 11, {0x88})},
        {"APP of 6 bytes", lldp::OrgTlv(lldp::kOuiIeee8021, 12, {0, 0x41})},
        {"APP of 7 bytes", lldp::OrgTlv(lldp::kOuiIeee8021, 12, {0, 0x41, 0x89})},
        {"organisation TLV without its subtype", lldp::Tlv(127, {0x00, 0x80, 0xC2})},
        {"CEE sub-TLV past the CEE TLV", ceeLong},
        {"CEE sub-TLV header cut off", ceeHeaderCut},
        {"CEE priority groups without the TC count", cee({lldp::CeeFeature(2, 0x80, lldp::Bytes(12, 0))})},
        {"CEE PFC without its capability", cee({lldp::CeeFeature(3, 0x80, {0x08})})},
        {"CEE application entry cut short", cee({lldp::CeeFeature(4, 0x80, lldp::Bytes(9, 1))})},
        {"CEE features before a bad one", ceeBadLast},
        {"CEE TLV of exactly 18 bytes", cee18},
    };
    // 18 is the TLV's value: OUI and subtype (4), control sub-TLV (12) and one sub-TLV header (2).
    // The TLV's own header adds the other 2.
    ASSERT_EQ(cee18.size(), 2u + 18u);
    for (const Inside& c : inside) {
        SCOPED_TRACE(c.name);
        qel_dcb_config cfg = Poisoned();
        // The bad TLV stands between two good ones: the first shows that the parse does not undo
        // what it has taken, the second that it goes on afterwards.
        EXPECT_EQ(Parse(lldp::Frame(kPartner, Join({good, c.tlv, pfc})), cfg), 0);
        EXPECT_TRUE(Same(cfg, etsAndPfc)) << "the TLVs around it are taken, nothing of it";
    }

    // Running past the MIB: the walk ends there, what came before is kept.
    struct Past {
        const char* name;
        lldp::Bytes mib;
        // The reference without PFC is expected where the PFC TLV itself is cut, and the one with
        // PFC where only something behind it is bad. Dropping 2 bytes from the frame removes just
        // the end TLV; dropping 3 takes the last byte of the 8-byte PFC TLV as well.
        const qel_dcb_config* expected;
    } past[] = {
        {"last TLV cut off (truncated)", cut(frame, 2 + 3), &etsOnly},
        {"one byte of a TLV header at the end", Join({cut(frame, 2), lldp::Bytes{0xFE}}), &etsAndPfc},
        {"TLV longer than the MIB (over-long)",
         Join({cut(frame, 2), lldp::TlvHeader(127, 511), lldp::Bytes{0x00, 0x80, 0xC2, 9}}), &etsAndPfc},
        {"a PFC TLV one byte past the end", cut(frame, 2 + 1), &etsOnly},
    };
    for (const Past& c : past) {
        SCOPED_TRACE(c.name);
        qel_dcb_config cfg = Poisoned();
        EXPECT_EQ(Parse(c.mib, cfg), 0);
        EXPECT_TRUE(Same(cfg, *c.expected));
    }

    // A MIB shorter than its Ethernet header has no TLVs: refused, nothing taken.
    qel_dcb_config cfg = Poisoned();
    // 13 bytes are one short of the 14-byte Ethernet header and give an error, whereas a header
    // with nothing behind it parses with result 0.
    EXPECT_EQ(Parse(lldp::Bytes(frame.begin(), frame.begin() + 13), cfg), -12);
    EXPECT_TRUE(Same(cfg, Poisoned()));

    // Through the firmware: the partner's MIB with a TLV past its end fills
    // the remote configuration with the TLVs before it.
    PartnerSends(past[2].mib);
    // The final comparison covers the whole structure, so it also holds the driver to leaving
    // alone every remote field that no TLV carries.
    Pi()->remote_dcbx_cfg = Poisoned();
    EXPECT_EQ(Run([&] { return qel_get_dcb_cfg(Pi()); }), 0);
    EXPECT_TRUE(Same(Pi()->remote_dcbx_cfg, etsAndPfc));
    EXPECT_FALSE(TracesWith("runs past the MIB").empty());
}

TEST_F(DcbTest, TheMibLengthTheFirmwareClaimsIsHeldToTheBuffer)
{
    // A remote MIB of 1500 bytes: an ETS TLV, then unknown TLVs whose last
    // one would run past the buffer, with the firmware claiming 0xFFFF bytes.
    const lldp::Bytes ets = lldp::EtsConfigTlv(true, false, 3, SampleEts());
    lldp::Bytes mib = lldp::Frame(kPartner, {});
    mib.resize(lldp::kHeaderLength);
    mib.insert(mib.end(), ets.begin(), ets.end());
    // Fills the MIB with whole 102-byte TLVs. The header and the ETS TLV take 14 + 27 = 41 bytes,
    // 14 fillers bring that to 1469, and 31 bytes are left.
    while (mib.size() + 2 + 100 <= lldp::kMaxMib) {
        const lldp::Bytes t = lldp::Tlv(8, lldp::Bytes(100, 0x11));
        mib.insert(mib.end(), t.begin(), t.end());
    }
    const std::size_t left = lldp::kMaxMib - mib.size();
    // With 31 bytes left the TLV starts at 1469 and would end at 1469 + 2 + 31 = 1502, two bytes
    // past the 1500-byte buffer but well within the claimed 0xFFFF.
    const lldp::Bytes last = lldp::TlvHeader(127, std::uint16_t(left));  // claims `left` bytes, only left - 2 fit
    mib.insert(mib.end(), last.begin(), last.end());
    mib.insert(mib.end(), {0x00, 0x80, 0xC2, 11, 0x88, 0xFF});  // a PFC TLV whose end is cut off
    mib.resize(lldp::kMaxMib, 0x11);
    std::uint16_t claimed = 0xFFFF;
    // Takes the place of the model's answer to this command. It captures the MIB and the claimed
    // length by reference, so the later steps change the answer by editing those two variables,
    // which must outlive every call that uses the handler.
    Fw().SetHandler(QueueKind::Admin, device::fw::op::kLldpGetMib, [&](Firmware&, Command& c) {
        std::copy(mib.begin(), mib.end(), c.buffer.begin());
        c.desc.SetParam16(2, claimed);
        c.desc.SetParam16(4, claimed);
        // The true number of bytes delivered, at odds with the length claimed in the descriptor.
        // This mismatch is what the test is about.
        c.dataLength = std::uint16_t(mib.size());
    });
    qel_dcb_config etsOnly = Poisoned();
    ASSERT_EQ(Parse(lldp::Frame(kPartner, ets), etsOnly), 0);
    qel_dcb_config cfg = Poisoned();
    // The first number selects the MIB: 1 is the remote one, 0 the local one.
    EXPECT_EQ(Run([&] { return qel_get_lldp_mib_dcb_cfg(&Hw(), 1, 0, &cfg); }), 0);
    EXPECT_TRUE(Same(cfg, etsOnly)) << "the TLV past the buffer is not read";
    // The same MIB whose last TLV fits is taken.
    mib[mib.size() - left] = 0xFE;
    mib[mib.size() - left + 1] = std::uint8_t(left - 2);
    cfg = Poisoned();
    EXPECT_EQ(Run([&] { return qel_get_lldp_mib_dcb_cfg(&Hw(), 1, 0, &cfg); }), 0);
    EXPECT_EQ(cfg.pfc.pfcena, 0xFF);
    EXPECT_EQ(cfg.pfc.pfccap, 8);
    // A claimed length shorter than the TLVs cuts the last one: it is not read.
    claimed = std::uint16_t(lldp::kMaxMib - 1);
    cfg = Poisoned();
    EXPECT_EQ(Run([&] { return qel_get_lldp_mib_dcb_cfg(&Hw(), 1, 0, &cfg); }), 0);
    EXPECT_TRUE(Same(cfg, etsOnly));
}

// ---------------------------------------------------------------- building

TEST_F(DcbTest, TheLocalMibWithoutAppEntriesIsTheTwoEtsTlvsAndPfc)
{
    qel_dcb_config cfg{};
    cfg.ets_cfg.willing = 1;
    cfg.ets_cfg.cbs = 1;  // not sent
    cfg.ets_cfg.maxtcs = 8;
    std::uint8_t mib[1500];
    std::uint16_t length = 0;
    qel_build_local_mib(mib, &length, &cfg);
    EXPECT_EQ(length, 62) << "27 + 27 + 8";
    // ETS configuration: type 127, length 25, OUI 00-80-C2, subtype 9,
    // willing and max TCs (8 in 3 bits is 0), no CBS.
    const std::uint8_t ets[] = {0xFE, 25, 0x00, 0x80, 0xC2, 9, 0x80};
    EXPECT_EQ(std::memcmp(mib, ets, sizeof ets), 0);
    // The recommendation starts right behind the 27-byte configuration TLV, the PFC TLV at 54
    // behind both. Byte 6 is zero here although the configuration is willing.
    const std::uint8_t rec[] = {0xFE, 25, 0x00, 0x80, 0xC2, 10, 0x00};
    EXPECT_EQ(std::memcmp(mib + 27, rec, sizeof rec), 0);
    const std::uint8_t pfc[] = {0xFE, 6, 0x00, 0x80, 0xC2, 11};
    EXPECT_EQ(std::memcmp(mib + 54, pfc, sizeof pfc), 0);

    cfg.app_count = 2;
    // The structure takes protocol, priority, selector, in that order. The wire has priority and
    // selector first, and so has the list given to AppTlv.
    cfg.app[0] = {0x8906, 3, 1};
    cfg.app[1] = {860, 4, 2};
    qel_build_local_mib(mib, &length, &cfg);
    // The length is set afresh by each build, not added to: 62 as before, then a 2-byte header, 5
    // fixed bytes and 2 * 3 for the entries, 75 in all.
    EXPECT_EQ(length, 62 + 2 + 5 + 6);
    // Priority 3 with selector 1 packs to 0x61 and priority 4 with selector 2 to 0x82. 860 is
    // 0x035C, high byte first. The TLV length 11 leaves out its own 2-byte header.
    const std::uint8_t app[] = {0xFE, 11, 0x00, 0x80, 0xC2, 12, 0, (3 << 5) | 1, 0x89, 0x06, (4 << 5) | 2, 0x03, 0x5C};
    EXPECT_EQ(std::memcmp(mib + 62, app, sizeof app), 0);
}

TEST_F(DcbTest, IeeeLocalMibRoundTripsThroughTheFirmware)
{
    struct Case {
        const char* name;
        std::uint32_t apps;
        // With mode 1 the MIB is expected to reach the firmware with type 2, otherwise with type
        // 0.
        std::uint8_t appMode;
        std::uint8_t mibType;
    } cases[] = {
        {"no APP entries", 0, 0, 0},
        {"three APP entries", 3, 0, 0},
        {"64 APP entries, not willing", 64, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qel_dcb_config& l = Pi()->local_dcbx_cfg;
        l = qel_dcb_config{};
        // The second value, cbs, has to be 0 because the builder does not send it; any other value
        // would be lost and fail the comparison of the whole ets_cfg below. The class count has to
        // fit in three bits for the same reason, as 8 goes out as 0.
        l.ets_cfg = {1, 0, 4, {0, 0, 1, 1, 2, 2, 3, 3}, {40, 30, 20, 10, 0, 0, 0, 0}, {2, 2, 2, 0, 0, 0, 0, 0}};
        l.ets_rec = {0, 0, 0, {3, 3, 2, 2, 1, 1, 0, 0}, {10, 20, 30, 40, 0, 0, 0, 0}, {2, 2, 2, 2, 2, 2, 2, 2}};
        l.pfc = {1, 1, 4, 0x0C};
        l.app_count = c.apps;
        for (std::uint32_t i = 0; i < c.apps; ++i)
            l.app[i] = {std::uint16_t(0x1000 + i), std::uint8_t(i % 8), std::uint8_t(1 + i % 2)};
        l.app_mode = c.appMode;
        const qel_dcb_config sent = l;
        const std::uint32_t frames = Port0().framesSent;
        ASSERT_EQ(Run([&] { return qel_set_dcb_cfg(Pi()); }), 0);
        EXPECT_EQ(Port0().localMibType, c.mibType);
        // Three entries give 62 + 16 = 78 bytes and 64 entries 62 + 199 = 261. Without entries the
        // APP TLV is left out altogether, not sent empty.
        EXPECT_EQ(Port0().localTlvs.size(), 62u + (c.apps ? 2 + 5 + 3 * c.apps : 0));
        EXPECT_EQ(Port0().framesSent, frames + 1) << "the agent sends its new local MIB";

        qel_dcb_config back = Poisoned();
        // When no APP TLV is sent the parser leaves the count alone, so the 0xA5 fill would still
        // be in it. The case without entries needs a real zero here.
        back.app_count = 0;
        ASSERT_EQ(Run([&] { return qel_get_lldp_mib_dcb_cfg(&Hw(), 0, 0, &back); }), 0);
        EXPECT_EQ(std::memcmp(&back.ets_cfg, &sent.ets_cfg, sizeof sent.ets_cfg), 0);
        EXPECT_EQ(back.ets_rec.willing, 0xA5) << "the recommendation's byte 6 is not read";
        // The 24 bytes run over three neighbouring arrays of 8: priorities, bandwidths and
        // algorithms. The comparison depends on their staying adjacent and in this order in the
        // structure.
        EXPECT_EQ(std::memcmp(back.ets_rec.prio_table, sent.ets_rec.prio_table, 24), 0);
        EXPECT_EQ(std::memcmp(&back.pfc, &sent.pfc, sizeof sent.pfc), 0);
        ASSERT_EQ(back.app_count, c.apps);
        EXPECT_EQ(std::memcmp(back.app, sent.app, sizeof(sent.app[0]) * c.apps), 0);
    }
}

TEST_F(DcbTest, DscpModeBuildsTheFourDscpTlvs)
{
    qel_dcb_config& l = Pi()->local_dcbx_cfg;
    l = qel_dcb_config{};
    l.qos_mode = 1;
    // Eight consecutive code points share a value: 0 to 7 map to 0, 8 to 15 to 1, and 56 to 63 to
    // 7.
    for (int d = 0; d < 64; ++d) l.dscp_map[d] = std::uint8_t(d / 8);
    // Every priority is assigned to class 7, so an assignment that was wrongly written to the DSCP
    // form of the ETS TLV would show as nonzero bytes at 7 to 10.
    l.ets_cfg = {1, 1, 3, {7, 7, 7, 7, 7, 7, 7, 7}, {50, 50, 0, 0, 0, 0, 0, 0}, {2, 0, 2, 0, 2, 0, 2, 0}};
    l.pfc = {1, 1, 5, 0x21};
    ASSERT_EQ(Run([&] { return qel_set_dcb_cfg(Pi()); }), 0);

    // Decode what the firmware was given by the layout of the DSCP TLVs.
    const lldp::Bytes& b = Port0().localTlvs;
    bool complete = false;
    // The firmware holds bare TLVs without an Ethernet header, so the walk starts at 0. The
    // offsets it returns are used as indexes below only after the walk has been found complete.
    const std::vector<lldp::TlvView> tlvs = lldp::Walk(b, 0, &complete);
    ASSERT_TRUE(complete);
    ASSERT_EQ(tlvs.size(), 4u);
    const std::uint8_t subtypes[] = {0x41, 0x42, 0x43, 0x44};
    // 148 is OUI and subtype (4), the map (64), a gap of 16 zeros and the map again (64). This
    // puts the copies at bytes 6 and 86 of the TLV and the gap at 70 to 85. 132 is 4 + 128 zeros.
    const std::uint16_t lengths[] = {148, 132, 25, 6};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint8_t* t = &b[tlvs[i].offset];
        EXPECT_EQ(tlvs[i].type, 127);
        EXPECT_EQ(tlvs[i].length, lengths[i]);
        EXPECT_EQ(t[2] << 16 | t[3] << 8 | t[4], 0xFFFFFF);
        EXPECT_EQ(t[5], subtypes[i]);
    }
    const std::uint8_t* map = &b[tlvs[0].offset];
    qel_dcb_config decoded{};
    for (int d = 0; d < 64; ++d) {
        decoded.dscp_map[d] = map[6 + d];
        EXPECT_EQ(map[86 + d], map[6 + d]) << "the second copy of the map, DSCP " << d;
    }
    for (int i = 70; i < 86; ++i) EXPECT_EQ(map[i], 0) << i;
    const std::uint8_t* zero = &b[tlvs[1].offset];
    for (int i = 6; i < 134; ++i) EXPECT_EQ(zero[i], 0) << i;
    const std::uint8_t* ets = &b[tlvs[2].offset];
    decoded.ets_cfg.maxtcs = ets[6] & 7;
    for (int i = 7; i < 11; ++i) EXPECT_EQ(ets[i], 0) << "no priority assignment, byte " << i;
    for (int i = 0; i < 8; ++i) {
        // Bandwidths take bytes 11 to 18 and algorithms 19 to 26, which ends the 27-byte TLV.
        decoded.ets_cfg.tcbw_table[i] = ets[11 + i];
        decoded.ets_cfg.tsa_table[i] = ets[19 + i];
    }
    const std::uint8_t* pfc = &b[tlvs[3].offset];
    decoded.pfc.pfccap = pfc[6] & 0xF;
    decoded.pfc.pfcena = pfc[7];
    EXPECT_EQ(std::memcmp(decoded.dscp_map, l.dscp_map, 64), 0);
    EXPECT_EQ(decoded.ets_cfg.maxtcs, 3);
    EXPECT_EQ(std::memcmp(decoded.ets_cfg.tcbw_table, l.ets_cfg.tcbw_table, 8), 0);
    EXPECT_EQ(std::memcmp(decoded.ets_cfg.tsa_table, l.ets_cfg.tsa_table, 8), 0);
    EXPECT_EQ(decoded.pfc.pfccap, 5);
    EXPECT_EQ(decoded.pfc.pfcena, 0x21);
    EXPECT_EQ(pfc[6] & 0xF0, 0) << "no willing or MBC bits in DSCP mode";
}

TEST_F(DcbTest, SettingAndReadingFailuresComeBackAndLeaveNothingAllocated)
{
    auto& plan = machine.State<sim::FaultPlan>();
    plan.FailNext(kPoolSite);
    EXPECT_EQ(Run([&] { return qel_set_dcb_cfg(Pi()); }), -11);
    // The injected failure covers one allocation and was used up by the call above, so it is armed
    // again for the read.
    plan.FailNext(kPoolSite);
    qel_dcb_config cfg{};
    EXPECT_EQ(Run([&] { return qel_get_lldp_mib_dcb_cfg(&Hw(), 0, 0, &cfg); }), -11);
    EXPECT_EQ(Run([&] { return qel_set_dcb_cfg(nullptr); }), -1);
    std::uint8_t buf[8];
    EXPECT_EQ(Run([&] { return qel_aq_read_lldp_mib(&Hw(), 0, 0, nullptr, 100, nullptr, nullptr, nullptr); }), -1);
    // A null buffer with a length and a buffer with length 0 are both refused as bad parameters.
    EXPECT_EQ(Run([&] { return qel_aq_read_lldp_mib(&Hw(), 0, 0, buf, 0, nullptr, nullptr, nullptr); }), -1);
    // The firmware refuses the local MIB.
    Faults().FailNext(device::faults::FirmwareOpcode(0x0A08), 1, device::FaultAction::WithStatus(14));
    // The result is -100 whatever status the firmware refused with; the status itself is kept in
    // sq_last_status of the admin queue.
    EXPECT_EQ(Run([&] { return qel_set_dcb_cfg(Pi()); }), -100);
    EXPECT_EQ(Port0().localMibWrites, 0u);
}

// ---------------------------------------------------------------- CEE

TEST_F(DcbTest, CeeAnswerAndSubTlvsFillTheLocalDesiredAndRemoteConfigurations)
{
    // FCoE and iSCSI operational and synchronised, FIP in error.
    const std::uint32_t status = (0x3u << 8) | (0x3u << 11) | (0x7u << 16);
    // The last arguments pack priority 3 for FCoE in bits 0 to 2, 4 for iSCSI in bits 3 to 5 and 5
    // for FIP from bit 8, 0x0523 together.
    Port0().ceeConfig = Cee(4, {0, 1, 2, 15, 0, 1, 2, 3}, {25, 25, 25, 25, 0, 0, 0, 0}, 0x08,
                            std::uint16_t(3 | (4 << 3) | (5 << 8)), status);
    // The values differ from those in the firmware's answer, for example groups 1, 0, 2, 15
    // against 0, 1, 2, 15 and PFC 0x18 against 0x08, so a mix-up of the local and remote
    // configurations would be seen.
    PartnerSends(lldp::Frame(kPartner, lldp::CeeDcbxTlv({
        lldp::CeePriorityGroups(0xC0, {1, 0, 2, 15, 3, 1, 2, 0}, {10, 20, 30, 40, 0, 0, 0, 0}, 4),
        lldp::CeePfc(0x80, 0x18, 6),
        lldp::CeeApplications(0x80, {{0x8906, 0, 0x08}, {860, 1, 0x30}, {0x8914, 0, 0x00}, {4000, 3, 0x80}}),
    })));
    ASSERT_EQ(Run([&] { return qel_get_dcb_cfg(Pi()); }), 0);

    // Local: the firmware's operational configuration.
    const qel_dcb_config& l = Pi()->local_dcbx_cfg;
    EXPECT_EQ(l.dcbx_mode, 1) << "CEE";
    EXPECT_EQ(l.tlv_status, status);
    EXPECT_EQ(l.ets_cfg.maxtcs, 4);
    const std::uint8_t prio[8] = {0, 1, 2, 3, 0, 1, 2, 3};  // priority 3 in group 15 -> TC 4 - 1
    const std::uint8_t tsa[8] = {2, 2, 2, 0, 2, 2, 2, 2};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(l.ets_cfg.prio_table[i], prio[i]) << i;
        EXPECT_EQ(l.ets_cfg.tsa_table[i], tsa[i]) << i;
    }
    EXPECT_EQ(l.ets_cfg.tcbw_table[0], 25);
    EXPECT_EQ(l.pfc.pfccap, 8);
    EXPECT_EQ(l.pfc.pfcena, 0x08);
    ASSERT_EQ(l.app_count, 2u) << "FIP is in error";
    EXPECT_EQ(l.app[0].prot_id, 0x8906);
    EXPECT_EQ(l.app[0].selector, 1);
    EXPECT_EQ(l.app[0].priority, 3);
    // The answer itself holds no port number. 860 can appear only if the partner's MIB was parsed
    // before the answer is converted, because the conversion looks the port up in the remote
    // configuration.
    EXPECT_EQ(l.app[1].prot_id, 860) << "the iSCSI port the partner names";
    EXPECT_EQ(l.app[1].selector, 2);
    EXPECT_EQ(l.app[1].priority, 4);

    // Desired: the firmware's local MIB (IEEE TLVs).
    EXPECT_EQ(Pi()->desired_dcbx_cfg.ets_cfg.tcbw_table[0], 100);

    // Remote: the partner's CEE sub-TLVs.
    const qel_dcb_config& r = Pi()->remote_dcbx_cfg;
    EXPECT_EQ(r.ets_cfg.willing, 1);
    EXPECT_EQ(r.ets_cfg.cbs, 0);
    EXPECT_EQ(r.ets_cfg.maxtcs, 4);
    const std::uint8_t rprio[8] = {1, 0, 2, 3, 3, 1, 2, 0};  // group 15 -> TC 3, inside the table
    const std::uint8_t rtsa[8] = {2, 2, 2, 0, 2, 2, 2, 2};
    const std::uint8_t rbw[8] = {10, 20, 30, 40, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(r.ets_cfg.prio_table[i], rprio[i]) << i;
        EXPECT_EQ(r.ets_cfg.tsa_table[i], rtsa[i]) << i;
        EXPECT_EQ(r.ets_cfg.tcbw_table[i], rbw[i]) << i;
    }
    EXPECT_EQ(r.pfc.willing, 0);
    EXPECT_EQ(r.pfc.pfcena, 0x18);
    EXPECT_EQ(r.pfc.pfccap, 6);
    ASSERT_EQ(r.app_count, 4u);
    // An application carries a bitmap of priorities: 0x08 gives 3, 0x30 has bits 4 and 5 and gives
    // 4, 0x80 gives 7, and an empty map gives 8, which is no valid priority.
    const std::uint8_t aprio[4] = {3, 4, 8, 7};  // lowest set bit; 8 when none
    // The selectors on the wire are 0, 1, 0 and 3: 0 is stored as 1, 1 as 2, and 3 stays 3.
    const std::uint8_t asel[4] = {1, 2, 1, 3};
    const std::uint16_t aprot[4] = {0x8906, 860, 0x8914, 4000};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(r.app[i].priority, aprio[i]) << i;
        EXPECT_EQ(r.app[i].selector, asel[i]) << i;
        EXPECT_EQ(r.app[i].prot_id, aprot[i]) << i;
    }
}

TEST_F(DcbTest, GroupFifteenGoesToTheLastTrafficClassInsideTheTable)
{
    struct Case {
        std::uint8_t tcs;
        // The class is the count less one, held between 0 and 7: 4 gives 3, while 0 must not wrap
        // below zero and 9 and 255 must not lead past the eight-entry table.
        std::uint8_t tc;  // of a priority in group 15
    } cases[] = {{4, 3}, {8, 7}, {1, 0}, {0, 0}, {9, 7}, {255, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.tcs) << " traffic classes");
        // The firmware's answer.
        const lldp::CeeConfig answer = Cee(c.tcs, {15, 0, 0, 0, 0, 0, 0, 15}, {}, 0, 0, 0);
        Pi()->local_dcbx_cfg = qel_dcb_config{};
        OnThread([&] { qel_cee_to_dcb_config(answer.data(), Pi()); });
        EXPECT_EQ(Pi()->local_dcbx_cfg.ets_cfg.prio_table[0], c.tc);
        EXPECT_EQ(Pi()->local_dcbx_cfg.ets_cfg.prio_table[7], c.tc);
        // The algorithm table is filled by priority here, not by class: with 4 classes priority 0
        // goes to class 3, yet it is entry 0 that becomes strict.
        EXPECT_EQ(Pi()->local_dcbx_cfg.ets_cfg.tsa_table[0], 0);
        EXPECT_EQ(Pi()->local_dcbx_cfg.ets_cfg.tsa_table[1], 2);
        // The partner's priority-group sub-TLV.
        qel_dcb_config cfg{};
        ASSERT_EQ(Parse(lldp::Frame(kPartner, lldp::CeeDcbxTlv({lldp::CeePriorityGroups(
                                                   0x80, {15, 0, 0, 0, 0, 0, 0, 15}, {}, c.tcs)})),
                        cfg),
                  0);
        EXPECT_EQ(cfg.ets_cfg.prio_table[0], c.tc);
        EXPECT_EQ(cfg.ets_cfg.prio_table[7], c.tc);
        EXPECT_EQ(cfg.ets_cfg.tsa_table[0], 0);
    }
    // Groups 8 to 14 are no classes either: they are read as the IEEE tables are.
    const lldp::CeeConfig answer = Cee(8, {8, 9, 14, 0, 0, 0, 0, 0}, {}, 0, 0, 0);
    OnThread([&] { qel_cee_to_dcb_config(answer.data(), Pi()); });
    for (int i = 0; i < 8; ++i) EXPECT_LT(Pi()->local_dcbx_cfg.ets_cfg.prio_table[i], 8) << i;
}

TEST_F(DcbTest, PriorityNibblesAndFeatureFlagsReadOnlyTheirBits)
{
    // IEEE ETS priority assignment: a nibble of 8 to 15 keeps its low three
    // bits, in the configuration and the recommendation.
    struct Nibbles {
        std::array<std::uint8_t, 8> sent, read;
    } nibbles[] = {
        {{8, 9, 10, 11, 12, 13, 14, 15}, {0, 1, 2, 3, 4, 5, 6, 7}},
        {{15, 0, 7, 8, 1, 14, 6, 9}, {7, 0, 7, 0, 1, 6, 6, 1}},
    };
    for (const Nibbles& c : nibbles) {
        lldp::EtsTables t = SampleEts();
        t.priorityToTc = c.sent;
        qel_dcb_config cfg = Poisoned();
        ASSERT_EQ(Parse(lldp::Frame(kPartner, Join({lldp::EtsConfigTlv(false, false, 8, t), lldp::EtsRecommendationTlv(t)})),
                        cfg),
                  0);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(cfg.ets_cfg.prio_table[i], c.read[i]) << i;
            EXPECT_EQ(cfg.ets_rec.prio_table[i], c.read[i]) << i;
        }
    }
    // CEE feature flags: bit 7 enabled, bit 6 willing; only bit 6 counts.
    struct Flags {
        std::uint8_t flags;
        // 0xBF has every bit but 6 and must read as not willing, while 0x40 has bit 6 alone and
        // must read as willing.
        std::uint8_t willing;
    } flags[] = {{0x80, 0}, {0xC0, 1}, {0x40, 1}, {0x00, 0}, {0xBF, 0}, {0x20, 0}};
    for (const Flags& c : flags) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << int(c.flags));
        qel_dcb_config cfg = Poisoned();
        ASSERT_EQ(Parse(lldp::Frame(kPartner, lldp::CeeDcbxTlv({lldp::CeePriorityGroups(c.flags, {}, {}, 4),
                                                                lldp::CeePfc(c.flags, 0x08, 4)})),
                        cfg),
                  0);
        EXPECT_EQ(cfg.ets_cfg.willing, c.willing);
        EXPECT_EQ(cfg.pfc.willing, c.willing);
        // The bitmap is taken for every flag value, including 0x40 and 0x00 where the enabled bit
        // is off.
        EXPECT_EQ(cfg.pfc.pfcena, 0x08);
    }
}

TEST_F(DcbTest, TheIscsiPortComesFromTheDesiredOrTheRemoteConfiguration)
{
    const lldp::CeeConfig answer = Cee(8, {}, {}, 0, std::uint16_t(6 << 3), 0x3u << 11);
    struct Case {
        std::uint8_t appMode;
        // Mode 0 looks in the remote configuration and mode 1 in the desired one. There is no
        // crossing over: if the chosen one has no iSCSI port, as with desired 0 and remote 860 in
        // mode 1, the result is the default 3260 and not the other's 860.
        std::uint16_t desired, remote, expected;
    } cases[] = {{0, 860, 860, 860}, {0, 860, 3260, 3260}, {1, 860, 3260, 860}, {1, 0, 860, 3260}, {0, 860, 0, 3260}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "APP mode " << int(c.appMode) << ", desired " << c.desired << ", remote "
                                        << c.remote);
        Pi()->local_dcbx_cfg = qel_dcb_config{};
        Pi()->local_dcbx_cfg.app_mode = c.appMode;
        Pi()->desired_dcbx_cfg = qel_dcb_config{};
        Pi()->remote_dcbx_cfg = qel_dcb_config{};
        // A port of another selector first, then the iSCSI one.
        Pi()->desired_dcbx_cfg.app[0] = {860, 1, 1};
        Pi()->desired_dcbx_cfg.app[1] = {c.desired, 2, 2};
        Pi()->desired_dcbx_cfg.app_count = 2;
        Pi()->remote_dcbx_cfg.app[0] = {c.remote, 2, 2};
        Pi()->remote_dcbx_cfg.app_count = 1;
        OnThread([&] { qel_cee_to_dcb_config(answer.data(), Pi()); });
        ASSERT_EQ(Pi()->local_dcbx_cfg.app_count, 1u);
        EXPECT_EQ(Pi()->local_dcbx_cfg.app[0].prot_id, c.expected);
        // Only the port is looked up. The priority is the 6 packed into the firmware's answer, not
        // the 2 of the entry that was found.
        EXPECT_EQ(Pi()->local_dcbx_cfg.app[0].priority, 6);
    }
}

// ---------------------------------------------------------------- DCBX status and events

TEST_F(DcbTest, InitialisationFollowsTheDcbxStatus)
{
    struct Case {
        std::uint8_t status;
        // Statuses 3 and 6 are no error: nothing is read and the call succeeds. Status 7 makes it
        // fail.
        int result;
        bool reads;       // the configuration is read
        bool software;    // LLDP left to software afterwards
    } cases[] = {
        {0, 0, true, false}, {1, 0, true, false}, {2, 0, true, false}, {3, 0, false, true},
        {6, 0, false, true}, {7, -3, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "DCBX status " << int(c.status));
        Port0().dcbxStatus = c.status;
        Port0().mibChangeEvents = false;
        // The low three bits hold the DCBX status and 0x8 marks LLDP as left to software. Clearing
        // the field keeps the mark of one case from showing in the next.
        Pi()->dcbx_status = 0;
        Fw().ClearLog();
        EXPECT_EQ(Run([&] { return qel_init_dcb(&Hw(), true); }), c.result);
        EXPECT_EQ(Pi()->dcbx_status & 0x7, c.status);
        // For statuses 3 and 6 the mark stays set although the events are enabled in the same
        // call.
        EXPECT_EQ((Pi()->dcbx_status & 0x8) != 0, c.software);
        EXPECT_EQ(Sent(0x0A07), c.reads ? 1u : 0u);
        EXPECT_EQ(Sent(0x0A00), c.reads ? 2u : 0u) << "local and remote MIB";
        EXPECT_EQ(Port0().mibChangeEvents, c.result == 0) << "events enabled when asked";
        EXPECT_EQ(qel_get_dcbx_status(&Hw()), c.status);
    }

    // Without the DCB capability nothing is sent.
    Port0().dcbxStatus = 2;
    Hw().func_caps.common_cap.dcb = 0;
    Fw().ClearLog();
    EXPECT_EQ(Run([&] { return qel_init_dcb(&Hw(), true); }), -4);
    EXPECT_EQ(Run([&] { return qel_set_lldp_mib_change_events(&Hw(), true); }), -4);
    EXPECT_TRUE(Fw().Log().empty());
    Hw().func_caps.common_cap.dcb = 1;

    // A failed CEE query other than "not present" is returned; LLDP stays with software.
    Faults().FailNext(device::faults::FirmwareOpcode(0x0A07), 1, device::FaultAction::WithStatus(5));
    Pi()->dcbx_status = 0;
    EXPECT_EQ(Run([&] { return qel_init_dcb(&Hw(), false); }), -100);
    EXPECT_NE(Pi()->dcbx_status & 0x8, 0);

    // Enabling the events fails: LLDP is left to software again.
    Faults().FailNext(device::faults::FirmwareOpcode(0x0A01), 1, device::FaultAction::WithStatus(5));
    EXPECT_EQ(Run([&] { return qel_init_dcb(&Hw(), true); }), -100);
    EXPECT_NE(Pi()->dcbx_status & 0x8, 0);
}

TEST_F(DcbTest, MibChangeEventsFollowTheDriverAndCarryThePartnersMib)
{
    Port0().dcbxStatus = 2;
    ASSERT_EQ(Run([&] { return qel_set_lldp_mib_change_events(&Hw(), false); }), 0);
    EXPECT_FALSE(Port0().mibChangeEvents);
    EXPECT_NE(Pi()->dcbx_status & 0x8, 0) << "events off: LLDP left to software";
    // The same frame is sent with the events off and on, so the event is what differs between the
    // two halves of the test.
    const lldp::Bytes frame = lldp::Frame(kPartner, lldp::PfcTlv(false, false, 8, 0x08));
    PartnerSends(frame);
    // Turning the events off silences only the report: the firmware still takes the partner's
    // frame as its remote MIB.
    EXPECT_EQ(Port0().mibChangeEventsPosted, 0u);
    ASSERT_TRUE(Port0().remoteMib.has_value());
    EXPECT_EQ(*Port0().remoteMib, frame);

    ASSERT_EQ(Run([&] { return qel_set_lldp_mib_change_events(&Hw(), true); }), 0);
    EXPECT_TRUE(Port0().mibChangeEvents);
    EXPECT_EQ(Pi()->dcbx_status & 0x8, 0);
    PartnerSends(frame);
    EXPECT_EQ(Port0().mibChangeEventsPosted, 1u);
    std::vector<std::uint8_t> buf(4096);
    qel_ctrlq_event e{};
    // Tells the driver how much room the message buffer has; msg_len afterwards is what was
    // delivered.
    e.buf_len = std::uint16_t(buf.size());
    e.msg_buf = buf.data();
    std::uint16_t pending = 0;
    ASSERT_EQ(Run([&] { return qel_ctrlq_receive_event(&Hw(), &Hw().adminq, &e, &pending); }), 0);
    EXPECT_EQ(e.desc.opcode, 0x0A01);
    // The event carries the frame whole, Ethernet header included, just as the MIB read does.
    ASSERT_EQ(e.msg_len, frame.size());
    EXPECT_EQ(std::memcmp(buf.data(), frame.data(), frame.size()), 0);

    // A stopped agent takes no frames; a frame longer than a MIB is dropped.
    Port0().agentRunning = false;
    // A different frame from the one stored, so that the unchanged MIB shows it was not taken.
    PartnerSends(lldp::Frame(kPartner, {}));
    EXPECT_EQ(*Port0().remoteMib, frame);
    Port0().agentRunning = true;
    // A TLV with 1600 bytes of data makes the frame longer than the 1500 bytes a MIB may have.
    PartnerSends(lldp::Frame(kPartner, lldp::Tlv(8, lldp::Bytes(1600, 0))));
    EXPECT_EQ(Port0().oversizedDropped, 1u);

    // Status 7: refused before anything is sent.
    Port0().dcbxStatus = 7;
    Fw().ClearLog();
    EXPECT_EQ(Run([&] { return qel_set_lldp_mib_change_events(&Hw(), false); }), -3);
    EXPECT_TRUE(Fw().Log().empty());
}

TEST_F(DcbTest, AgentCommandsCarryTheirFlags)
{
    std::uint8_t bitmap = 0;
    ASSERT_EQ(Run([&] { return qel_aq_dcb_tc_bitmap(&Hw(), 0x0E, true, &bitmap, nullptr); }), 0);
    // Class 0 is already on, so adding 0x0E gives 0x0F. Taking 0x03 away then leaves 0x0C; the
    // mask names the classes to change, not the new state.
    EXPECT_EQ(bitmap, 0x0F);
    ASSERT_EQ(Run([&] { return qel_aq_dcb_tc_bitmap(&Hw(), 0x03, false, &bitmap, nullptr); }), 0);
    EXPECT_EQ(bitmap, 0x0C);
    EXPECT_EQ(Port0().tcBitmap, 0x0C);

    ASSERT_EQ(Run([&] { return qel_aq_set_dcb_params(&Hw(), true, nullptr); }), 0);
    // 99 stands for "no command arrived", which a plain default of 0 would hide in the second
    // check.
    EXPECT_EQ(Port0().dcbParamsFlag.value_or(99), 1);
    ASSERT_EQ(Run([&] { return qel_aq_set_dcb_params(&Hw(), false, nullptr); }), 0);
    EXPECT_EQ(Port0().dcbParamsFlag.value_or(99), 0);

    ASSERT_EQ(Run([&] { return qel_aq_stop_lldp(&Hw(), true, true, nullptr); }), 0);
    EXPECT_FALSE(Port0().agentRunning);
    EXPECT_TRUE(Port0().agentShutDown);
    EXPECT_TRUE(Port0().persistent);
    // The flags follow the latest command: stopping again without them clears both the shutdown
    // and the persistent state.
    ASSERT_EQ(Run([&] { return qel_aq_stop_lldp(&Hw(), false, false, nullptr); }), 0);
    EXPECT_FALSE(Port0().agentShutDown);
    EXPECT_FALSE(Port0().persistent);
    const std::uint32_t frames = Port0().framesSent;
    ASSERT_EQ(Run([&] { return qel_aq_start_lldp(&Hw(), true, nullptr); }), 0);
    EXPECT_TRUE(Port0().agentRunning);
    EXPECT_TRUE(Port0().persistent);
    EXPECT_EQ(Port0().framesSent, frames + 1);
    ASSERT_EQ(Run([&] { return qel_aq_start_lldp(&Hw(), false, nullptr); }), 0);
    EXPECT_FALSE(Port0().persistent);

    // Starts as true, so the false checked below can only have been written by the call.
    bool running = true;
    ASSERT_EQ(Run([&] { return qel_aq_dcbx_agent_ctrl(&Hw(), false, &running, nullptr); }), 0);
    EXPECT_FALSE(running);
    EXPECT_FALSE(Port0().dcbxAgentRunning);
    ASSERT_EQ(Run([&] { return qel_aq_dcbx_agent_ctrl(&Hw(), true, &running, nullptr); }), 0);
    EXPECT_TRUE(running);

    // "Not present": the CEE query and the remote MIB answer 2.
    std::uint8_t answer[32];
    EXPECT_EQ(Run([&] { return qel_aq_read_cee_config(&Hw(), answer, nullptr); }), -100);
    // The driver's -100 is the same for every refusal. Only this status tells "not present" from a
    // real failure, and callers that treat it as no error depend on it.
    EXPECT_EQ(Hw().adminq.sq_last_status, 2u);
    qel_dcb_config cfg{};
    EXPECT_EQ(Run([&] { return qel_get_lldp_mib_dcb_cfg(&Hw(), 1, 0, &cfg); }), -100);
    EXPECT_EQ(Hw().adminq.sq_last_status, 2u);
    EXPECT_EQ(Run([&] { return qel_read_ieee_or_cee_mibs(Pi(), 2); }), 0) << "no remote MIB is no error";
    // The second argument is the DCBX mode, 1 for CEE and 2 for IEEE, as in dcbx_mode. 0 is
    // neither and is refused.
    EXPECT_EQ(Run([&] { return qel_read_ieee_or_cee_mibs(Pi(), 0); }), -1);
}

// ---------------------------------------------------------------- on the wire

TEST_F(DcbTest, ThePortsCaptureDecodesAsLldpInAPacketAnalyser)
{
    ASSERT_TRUE(TsharkInstalled()) << "tshark is installed by scripts/deps.sh";
    const std::string dir = testing::TempDir() + "dcb-capture-" + std::to_string(::getpid());
    // A directory left by an earlier process with the same id is accepted.
    ASSERT_EQ(::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST, true) << dir;
    // The capture must run before the first frame is sent. The filters below address frames by
    // number: 1 is the IEEE frame, 2 the CEE frame, 3 the one the agent sends.
    ASSERT_TRUE(dev->StartCapture(dir));
    const std::string path = dir + "/" + dev->CaptureFileName(0);
    EXPECT_EQ(dev->Port(0).CapturePath(), path);

    PartnerSends(lldp::Frame(kPartner, Join({
        lldp::EtsConfigTlv(true, false, 4, SampleEts()),
        lldp::EtsRecommendationTlv(SampleEts()),
        lldp::PfcTlv(true, true, 4, 0x18),
        lldp::AppTlv({{3, 1, 0x8906}, {4, 2, 3260}}),
    })));
    PartnerSends(lldp::Frame(kPartner, lldp::CeeDcbxTlv({
        lldp::CeePriorityGroups(0xC0, {1, 0, 2, 15, 3, 1, 2, 0}, {10, 20, 30, 40, 0, 0, 0, 0}, 4),
        lldp::CeePfc(0x80, 0x18, 6),
        lldp::CeeApplications(0x80, {{0x8906, 0, 0x08}}),
    })));
    qel_dcb_config& l = Pi()->local_dcbx_cfg;
    l = qel_dcb_config{};
    // The recommendation is left all zero on purpose of contrast: the analyser lists configuration
    // and recommendation side by side, and they can then be told apart in the sent frame.
    l.ets_cfg = {0, 0, 3, {0, 0, 1, 1, 2, 2, 2, 2}, {60, 30, 10, 0, 0, 0, 0, 0}, {2, 2, 2, 0, 0, 0, 0, 0}};
    l.pfc = {0, 0, 3, 0x06};
    l.app_count = 1;
    l.app[0] = {860, 5, 2};
    ASSERT_EQ(Run([&] { return qel_set_dcb_cfg(Pi()); }), 0);
    // Done before the analyser opens the file, so that it reads a finished capture.
    dev->StopCapture();
    EXPECT_EQ(dev->Port(0).FramesCaptured(), 3u) << "two received, one sent";

    // Every frame is LLDP from the expected source, none malformed.
    const std::vector<std::string> frames = Lines(RunTshark(
        "-r " + path + " -T fields -E separator=\\; -e eth.src -e eth.dst -e eth.type -e _ws.malformed -e _ws.expert"));
    ASSERT_EQ(frames.size(), 3u) << RunTshark("-r " + path);
    EXPECT_EQ(frames[0], "02:00:5e:10:20:30;01:80:c2:00:00:0e;0x88cc;;");
    EXPECT_EQ(frames[1], "02:00:5e:10:20:30;01:80:c2:00:00:0e;0x88cc;;");
    // Skips the 17 characters of the source address, whose value is not fixed here.
    EXPECT_EQ(frames[2].substr(17), ";01:80:c2:00:00:0e;0x88cc;;") << "the port's own address is the source";

    // The IEEE TLVs, received and sent.
    const std::vector<std::string> ieee = Lines(RunTshark(
        "-r " + path + " -Y \"frame.number != 2\" -T fields -E separator=\\; -E aggregator=, -e lldp.ieee.802_1.subtype"
        " -e lldp.dcbx.ieee.ets.maxtcs -e lldp.dcbx.ieee.ets.tsa0 -e lldp.dcbx.ieee.ets.tsa3 -e lldp.dcbx.ieee.ets.tsa4"
        " -e lldp.dcbx.ieee.pfc.mbc -e lldp.dcbx.ieee.pfc.numtcs -e lldp.dcbx.ieee.app.prio -e lldp.dcbx.iee.app.sf"));
    ASSERT_EQ(ieee.size(), 2u);
    EXPECT_EQ(ieee[0], "0x09,0x0a,0x0b,0x0c;4;2,2;2,2;0,0;1;4;3,4;1,2");
    // "2,0" for class 0 is the algorithm in the configuration and then in the zero recommendation.
    EXPECT_EQ(ieee[1], "0x09,0x0a,0x0b,0x0c;3;2,0;0,0;0,0;0;3;5;2");
    // The tables of the received ETS configuration and the sent PFC bitmap.
    const std::string received = RunTshark("-r " + path + " -Y \"frame.number == 1\" -V");
    for (const char* text : {"PGID for Prio 7: 7", "Bandwidth for PGID 3: 40", "TSA for Traffic Class 4: Strict Priority (0)",
                             "PFC for Priority 4: Enabled", "Application Protocol Id: 0x0cbc"}) {
        EXPECT_NE(received.find(text), std::string::npos) << text << "\n" << received;
    }
    const std::string sent = RunTshark("-r " + path + " -Y \"frame.number == 3\" -V");
    // The PFC bitmap 0x06 has bits 1 and 2, hence priority 1 enabled and 3 disabled. 0x035c is
    // port 860.
    for (const char* text : {"PGID for Prio 2: 1", "Bandwidth for PGID 0: 60", "PFC for Priority 1: Enabled",
                             "PFC for Priority 3: Disabled", "Application Protocol Id: 0x035c"}) {
        EXPECT_NE(sent.find(text), std::string::npos) << text << "\n" << sent;
    }

    // The CEE TLV's features.
    const std::vector<std::string> cee = Lines(RunTshark(
        "-r " + path + " -Y \"frame.number == 2\" -T fields -E separator=\\; -e lldp.dcbx.feature.pg.pgid_prio0"
        " -e lldp.dcbx.feature.pg.pgid_prio3 -e lldp.dcbx.feature.pg.per3 -e lldp.dcbx.feature.pg.numtcs"
        " -e lldp.dcbx.feature.pfc.numtcs -e lldp.dcbx.feature.app.proto -e lldp.dcbx.feature.willing"
        " -e lldp.dcbx.feature.app.prio"));
    ASSERT_EQ(cee.size(), 1u);
    // On the wire priority 3 is still in group 15; turning that into a class is the driver's work.
    // The willing bits 1,0,0 belong to priority groups, PFC and applications, from the flags 0xC0,
    // 0x80 and 0x80.
    EXPECT_EQ(cee[0], "1;15;40;0x04;0x06;0x8906;1,0,0;3");
    // The file goes first because rmdir removes only an empty directory. A failed ASSERT above
    // returns early and leaves the capture in place.
    std::remove(path.c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace hwtest
