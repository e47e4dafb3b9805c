// PHY and link: the PHY type table with its speeds and media (the cage and
// copper-module rules), the capability query and its report modes, the
// pause and FEC bits of a configuration by firmware API version, the PHY
// configuration the firmware refuses in its mode, the MAC configuration,
// the link status with its one-shot events and the event mask, the
// topology lookup and the port indicator, against the firmware model.
#include <cstring>
#include <string>
#include <vector>

#include "HardwareLayer/qel_phy.h"
#include "HwFixture.h"
#include "device/firmware/PhyCommands.h"

namespace hwtest {
namespace {

using device::FaultAction;
using device::fw::Command;
using device::fw::Firmware;
using device::fw::FirmwareOptions;
using device::fw::PhyModel;
using device::fw::QueueKind;

// The constant is 64 bits wide, so bits above 31 survive the shift. The argument must stay below
// 64, and PHY types 64 to 68 are written as bits 0 to 4 of the high word.
constexpr std::uint64_t Bit(unsigned n) { return 1ull << n; }

// Brings up a device for each test and then checks two sides of each command: what the driver
// stored in its port record, through Pi(), and what the firmware model received, through Phy().
// Link changes take simulated time, so a test must call Train() before it can expect the link to
// be up.
class PhyTest : public HwFixture {
protected:
    // The base SetUp has to run first because Init() works on the device it provides.
    void SetUp() override
    {
        HwFixture::SetUp();
        Init();
    }

    // A device whose firmware reports this API version, brought up.
    void Rebuild(std::uint8_t minor, std::uint8_t patch, std::uint8_t functions = 1)
    {
        FirmwareOptions o;
        o.api.minor = minor;
        o.api.patch = patch;
        // The firmware options must be given to Build, before the bring-up reads the API version.
        // Only function 0 is brought up here, so a test with two functions calls Init(1) itself.
        Build(functions, o);
        Init();
    }
    // A failed assertion in here leaves this helper but not the test that called it, which then
    // goes on with a device that is not up.
    void Init(std::size_t f = 0)
    {
        ASSERT_EQ(Run([&] { return qel_init_hw(&Hw(f)); }), 0);
    }

    template <class F>
    int Run(F&& f)
    {
        // -999 is the value left if the call never ran, so it cannot be taken for a success or for
        // one of the expected errors.
        int ret = -999;
        OnThread([&] { ret = f(); });
        return ret;
    }
    qel_port_info& Pi(std::size_t f = 0) { return *Hw(f).port_info; }
    // Long enough for a link (re)started now to finish its training.
    void Train() { sim.RunFor(Phy().Options().trainingTime + 50 * sim::kNsPerMs); }
    // Looks the model up at each call instead of keeping a reference, so it fits the current
    // firmware after a test has built the device again.
    PhyModel& Phy() { return *device::fw::FindPhyModel(Fw()); }

    // Records the report-mode word of every capability query, then answers.
    std::vector<std::uint16_t>& WatchCapabilityQueries()
    {
        // Emptied at each call, so the queries of the bring-up are not in the list. After a new
        // Build the handler has to be set again, as the FEC test does for each case.
        m_reportModes.clear();
        // This handler stands in for the model's own, so it must pass the command on to
        // GetPhyCaps. Without that the driver would get no capabilities back.
        Fw().SetHandler(QueueKind::Admin, device::fw::op::kGetPhyCaps, [this](Firmware& fw, Command& c) {
            m_reportModes.push_back(c.desc.Param16(2));
            Phy().GetPhyCaps(fw, c);
        });
        return m_reportModes;
    }
    // Counts over the whole log, bring-up included. To measure one call, take the count before and
    // after it and compare.
    std::size_t Sent(std::uint16_t opcode)
    {
        std::size_t n = 0;
        for (const auto& r : Fw().Log()) {
            n += r.opcode == opcode ? 1 : 0;
        }
        return n;
    }

    // The next event on the admin receive queue, or opcode 0 when none.
    struct Received {
        int ret = -999;
        std::uint16_t opcode = 0;
        std::uint8_t linkInfo = 0;
    };
    // Takes one event off the queue. On an empty queue the error is in ret and the opcode stays 0,
    // so a test can check either of them.
    Received NextEvent()
    {
        std::vector<std::uint8_t> buf(4096, 0);
        qel_ctrlq_event e = {};
        // Tells the driver how much room the message buffer has. The length must match the vector
        // that msg_buf points to.
        e.buf_len = static_cast<std::uint16_t>(buf.size());
        e.msg_buf = buf.data();
        Received r;
        r.ret = Run([&] { return qel_ctrlq_receive_event(&Hw(), &Hw().adminq, &e, NULL); });
        if (r.ret == 0) {
            r.opcode = e.desc.opcode;
            // Byte 2 of the event's message is the one the tests compare with QEL_LINK_UP.
            r.linkInfo = buf[2];
        }
        return r;
    }
    // Marks the stored status as stale so that the driver really asks the firmware. This is more
    // than a read: the refresh turns the link events back on and moves the previous status to
    // link_info_old, and tests rely on both.
    bool LinkUp()
    {
        bool up = false;
        Pi().get_link_info = 1;
        EXPECT_EQ(Run([&] { return qel_get_link_status(&Pi(), &up); }), 0);
        return up;
    }

private:
    std::vector<std::uint16_t> m_reportModes;
};

// ---------------------------------------------------------------- the PHY type table

// Speed code of each PHY type as the table gives it: low bits 0-63, then
// high bits 0-4.
std::uint16_t TableSpeed(unsigned row)
{
    // Written as ranges, apart from the driver's own table. Row 20, for example, falls through to
    // the limit of 29 and gives 0x80, and the five high-word rows give 0x400.
    if (row >= 64) return 0x400;
    if (row <= 1) return 0x2;
    if (row <= 6) return 0x4;
    if (row <= 9) return 0x8;
    if (row <= 11) return 0x10;
    if (row <= 18) return 0x20;
    if (row <= 29) return 0x80;
    if (row <= 35) return 0x100;
    if (row <= 50) return 0x200;
    return 0x400;
}
TEST_F(PhyTest, EveryPhyTypeHasTheSpeedAndMediaOfTheTable)
{
    // Media of each row, low bits 0-63 then high bits 0-4: a digit, S for the
    // copper-module rule, C for the cage rule.
    const std::string rows = std::string("202113S233") + "2324113132" + "444113331C" + "41131C4113" +
                             "1C1C411131" + "C41131C1C4" + "3411" + "31C1C";
    // 64 low-word rows plus 5 high-word rows. A missing or extra character would shift the
    // expected media of the rows after it.
    ASSERT_EQ(rows.size(), 69u);
    for (unsigned row = 0; row < 69; ++row) {
        SCOPED_TRACE(row);
        // Exactly one bit is set over both words, since the lookups give a result for a single PHY
        // type alone.
        const std::uint64_t low = row < 64 ? Bit(row) : 0;
        const std::uint64_t high = row < 64 ? 0 : Bit(row - 64);
        EXPECT_EQ(qel_phy_type_to_speed(low, high), TableSpeed(row));

        Pi().link_info.phy_type_low = low;
        Pi().link_info.phy_type_high = high;
        // With this byte at 0 the copper-module rule gives media 0. The other values have their
        // own test further down.
        Pi().link_info.module_type[1] = 0;
        // Set again for each row, because a row with the cage rule leaves the cage switched off.
        Phy().Options().portCage = true;
        const char m = rows[row];
        const int got = Run([&] { return int(qel_phy_type_to_media(&Pi())); });
        // A row with the cage rule is asked twice: 3 with a cage on the port and 5 without one.
        if (m == 'C') {
            EXPECT_EQ(got, 3);
            Phy().Options().portCage = false;
            EXPECT_EQ(Run([&] { return int(qel_phy_type_to_media(&Pi())); }), 5);
        } else if (m == 'S') {
            EXPECT_EQ(got, 0);
        } else {
            EXPECT_EQ(got, m - '0');
        }
    }
    EXPECT_STREQ(qel_phy_type_name(29), "25G_AUI_C2C");
    EXPECT_STREQ(qel_phy_type_name(6), "1G_SGMII");
    EXPECT_STREQ(qel_phy_type_name(63), "100GBASE_DR");
    EXPECT_STREQ(qel_phy_type_name(68), "100G_AUI2");
    // Row 68 is the last in the table, so 69 has no name.
    EXPECT_EQ(qel_phy_type_name(69), nullptr);
}

// Both lookups need one bit over the two words together. Two bits give the unknown speed 0x8000
// and media 0 even when both types have the same speed.
TEST_F(PhyTest, SpeedAndMediaNeedExactlyOnePhyType)
{
    struct Case {
        const char* name;
        std::uint64_t low;
        std::uint64_t high;
        std::uint16_t speed;
        int media;
    };
    // High bits 5 and 63 are single bits but lie past the table, which ends at high bit 4, so they
    // count as unknown too.
    const Case cases[] = {
        {"no PHY type", 0, 0, 0x8000, 0},
        {"two low bits", Bit(51) | Bit(52), 0, 0x8000, 0},
        {"a low and a high bit", Bit(51), Bit(0), 0x8000, 0},
        {"two high bits", 0, Bit(0) | Bit(1), 0x8000, 0},
        {"high bit 5", 0, Bit(5), 0x8000, 0},
        {"high bit 63", 0, Bit(63), 0x8000, 0},
        {"high bit 1 alone", 0, Bit(1), 0x400, 1},
        {"100GBASE_CR4", Bit(51), 0, 0x400, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qel_phy_type_to_speed(c.low, c.high), c.speed);
        Pi().link_info.phy_type_low = c.low;
        Pi().link_info.phy_type_high = c.high;
        EXPECT_EQ(Run([&] { return int(qel_phy_type_to_media(&Pi())); }), c.media);
    }
    EXPECT_EQ(qel_phy_type_to_media(nullptr), QEL_MEDIA_NONE);
}

TEST_F(PhyTest, SgmiiIsDirectAttachOnlyWithACopperModule)
{
    // The byte is compared as a value and not bit by bit: 1 and 2 each give media 4, while 3,
    // which has both bits set, gives 0.
    const std::pair<std::uint8_t, int> cases[] = {{0, 0}, {1, 4}, {2, 4}, {3, 0}};
    Pi().link_info.phy_type_low = Bit(6);  // "1G_SGMII"
    Pi().link_info.phy_type_high = 0;
    for (const auto& [moduleByte, media] : cases) {
        SCOPED_TRACE(int(moduleByte));
        Pi().link_info.module_type[1] = moduleByte;
        EXPECT_EQ(Run([&] { return int(qel_phy_type_to_media(&Pi())); }), media);
    }
    // The cage lookup is not asked for a row without the cage rule.
    EXPECT_EQ(Sent(QEL_AQC_GET_LINK_TOPO), 0u);
}

TEST_F(PhyTest, PhyTypesOfSpeeds)
{
    struct Case {
        const char* name;
        std::uint16_t speeds;
        std::uint64_t low;
        std::uint64_t high;
    };
    // Mask of the bits from one number to the other, both included. range(7, 11) gives 0xF80.
    auto range = [](unsigned from, unsigned to) {
        std::uint64_t m = 0;
        for (unsigned b = from; b <= to; ++b) m |= Bit(b);
        return m;
    };
    // A speed word may name several speeds, and the result joins their types. 0x0018 is 0x08 and
    // 0x10 together and covers rows 7 to 11. 100 Gb/s is spread over both words, with low bits 51
    // to 63 and high bits 0 to 4.
    const Case cases[] = {
        {"10 Mb/s has no PHY type", 0x0001, 0, 0},
        {"20 Gb/s has no PHY type", 0x0040, 0, 0},
        {"100 Mb/s", 0x0002, Bit(0) | Bit(1), 0},
        {"100 Gb/s", 0x0400, range(51, 63), 0x1F},
        {"2.5 and 5 Gb/s", 0x0018, range(7, 11), 0},
        {"25 Gb/s", 0x0080, range(19, 29), 0},
        {"unknown speed", 0x8000, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both words must start at zero, because the function adds bits and does not clear any.
        std::uint64_t low = 0;
        std::uint64_t high = 0;
        qel_get_phy_types_for_speeds(&low, &high, c.speeds);
        EXPECT_EQ(low, c.low);
        EXPECT_EQ(high, c.high);
    }
    // The words are ORed into, not replaced.
    std::uint64_t low = Bit(2);
    std::uint64_t high = Bit(40);
    qel_get_phy_types_for_speeds(&low, &high, 0x0002);
    EXPECT_EQ(low, Bit(0) | Bit(1) | Bit(2));
    EXPECT_EQ(high, Bit(40));
}

TEST_F(PhyTest, PhyTypeTracesNameEverySetBitWithTheReportMode)
{
    // The trace class has to be enabled first, or there would be no lines to find.
    Hw().debug_mask = 1ull << QEL_DBG_PHY;
    OnThread([&] {
        qel_trace_phy_types_low(&Hw(), Bit(29) | Bit(51), QEL_PHY_REPORT_MEDIA);
        qel_trace_phy_types_high(&Hw(), Bit(4) | Bit(9), 6);
    });
    EXPECT_EQ(TracesWith("phy_caps_media:   bit 29: 25G_AUI_C2C").size(), 1u);
    EXPECT_EQ(TracesWith("phy_caps_media:   bit 51: 100GBASE_CR4").size(), 1u);
    // High-word bits are printed with their number within that word, but named by their row in the
    // whole table: bit 4 is row 68. Bit 9 would be row 73, past the end, and is still printed, as
    // unknown. Report mode 6 is not a known mode and changes just the prefix.
    EXPECT_EQ(TracesWith("phy_caps_invalid:   bit 4: 100G_AUI2").size(), 1u);
    EXPECT_EQ(TracesWith("phy_caps_invalid:   bit 9: unknown").size(), 1u);
}

// ---------------------------------------------------------------- capabilities

TEST_F(PhyTest, CapabilityQueryRefusesBadReportModesWithoutSending)
{
    struct Case {
        const char* name;
        std::uint8_t minor;
        std::uint8_t patch;
        std::uint16_t mode;
        int result;
    };
    // The default report needs API 1.7.3, so the same mode is refused at 1.7.2 and sent at 1.7.3.
    // The other modes do not depend on the version.
    const Case cases[] = {
        {"bit 0 is not a report-mode bit", 7, 3, 0x1, QEL_ERR_PARAM},
        {"bit 4", 7, 3, 0x10, QEL_ERR_PARAM},
        {"default configuration with API 1.7.2", 7, 2, QEL_PHY_REPORT_DEFAULT, QEL_ERR_PARAM},
        {"default configuration with API 1.7.3", 7, 3, QEL_PHY_REPORT_DEFAULT, 0},
        {"active configuration with API 1.6.0", 6, 0, QEL_PHY_REPORT_ACTIVE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rebuild(c.minor, c.patch);
        std::vector<std::uint8_t> answer(QEL_PHY_CAPS_LEN);
        // Counted after the rebuild, since the bring-up sends capability queries of its own.
        const std::size_t before = Sent(QEL_AQC_GET_PHY_CAPS);
        EXPECT_EQ(Run([&] { return qel_aq_query_phy_abilities(&Pi(), false, c.mode, answer.data(), NULL); }),
                  c.result);
        // The command count tells a refusal by the driver, which sends nothing, from an error
        // returned by the firmware.
        EXPECT_EQ(Sent(QEL_AQC_GET_PHY_CAPS) - before, c.result == 0 ? 1u : 0u);
    }
    std::vector<std::uint8_t> answer(QEL_PHY_CAPS_LEN);
    EXPECT_EQ(qel_aq_query_phy_abilities(nullptr, false, 2, answer.data(), NULL), QEL_ERR_PARAM);
    EXPECT_EQ(qel_aq_query_phy_abilities(&Pi(), false, 2, nullptr, NULL), QEL_ERR_PARAM);
}

// Only the report for the media in the port updates the port record. The other modes fill the
// caller's buffer and must leave the record alone.
TEST_F(PhyTest, MediaCapabilitiesAreKeptInThePortRecord)
{
    auto& modes = WatchCapabilityQueries();
    Phy().Options().moduleType = std::array<std::uint8_t, 3>{0x11, 0x02, 0x33};
    std::vector<std::uint8_t> answer(QEL_PHY_CAPS_LEN);
    for (std::uint16_t mode : {QEL_PHY_REPORT_NO_MEDIA, QEL_PHY_REPORT_ACTIVE}) {
        // A marker put back before each query. If it is still there afterwards, the query did not
        // write the field.
        Pi().phy_type_caps_low = 0x5A;
        EXPECT_EQ(Run([&] { return qel_aq_query_phy_abilities(&Pi(), true, mode, answer.data(), NULL); }), 0);
        EXPECT_EQ(Pi().phy_type_caps_low, 0x5Au) << mode;  // only the media report is kept
    }
    // Report mode 2 is the media report. With the flag for qualified modules added it goes out as
    // 0x3, the last of the three words recorded.
    EXPECT_EQ(Run([&] { return qel_aq_query_phy_abilities(&Pi(), true, 2, answer.data(), NULL); }), 0);
    EXPECT_EQ(Pi().phy_type_caps_low, Phy().Plan().mediaLow);
    EXPECT_EQ(Pi().phy_type_caps_high, 0u);
    EXPECT_EQ(Pi().link_info.module_type[0], 0x11);
    EXPECT_EQ(Pi().link_info.module_type[1], 0x02);
    EXPECT_EQ(Pi().link_info.module_type[2], 0x33);
    // Bit 0 of the report-mode word asks for the qualified modules.
    EXPECT_EQ(modes, (std::vector<std::uint16_t>{0x1, 0x5, 0x3}));
}

TEST_F(PhyTest, CapabilitiesCopiedIntoAConfiguration)
{
    std::vector<std::uint8_t> answer(QEL_PHY_CAPS_LEN, 0);
    // Each byte holds 0x10 plus its position, so a copied value tells where it came from: caps of
    // 0x20 is byte 16.
    for (std::size_t i = 0; i < 40; ++i) answer[i] = std::uint8_t(0x10 + i);
    qel_phy_cfg cfg;
    // Filled with a pattern instead of zeros, so that a field the copy forgets shows up as 0xEE.
    std::memset(&cfg, 0xEE, sizeof(cfg));
    qel_copy_phy_caps_to_cfg(&Pi(), answer.data(), &cfg);
    // The words are little-endian. Byte 0, which holds 0x10, ends up as the lowest byte of the low
    // PHY type word.
    EXPECT_EQ(cfg.phy_type_low, 0x1716151413121110ull);
    EXPECT_EQ(cfg.phy_type_high, 0x1F1E1D1C1B1A1918ull);
    EXPECT_EQ(cfg.caps, 0x20);
    EXPECT_EQ(cfg.low_power_ctrl, 0x21);
    EXPECT_EQ(cfg.eee_cap, 0x2322);
    EXPECT_EQ(cfg.eeer_value, 0x2524);
    EXPECT_EQ(cfg.link_fec_opt, 0x32);  // answer byte 34
    EXPECT_EQ(cfg.module_compliance_enforcement, 0x33);  // answer byte 35
    // A null source or port leaves the target untouched. The pattern is checked after both calls,
    // so either one writing caps would be noticed.
    qel_phy_cfg untouched;
    std::memset(&untouched, 0xEE, sizeof(untouched));
    qel_copy_phy_caps_to_cfg(&Pi(), nullptr, &untouched);
    qel_copy_phy_caps_to_cfg(nullptr, answer.data(), &untouched);
    EXPECT_EQ(untouched.caps, 0xEE);
}

// ---------------------------------------------------------------- pause and FEC

TEST_F(PhyTest, PauseBitsOfEachFlowControlMode)
{
    struct Case {
        int mode;
        std::uint8_t bits;
    };
    // Mode 4 takes the media's pause ability, set here to receive only.
    const Case cases[] = {{0, 0x0}, {1, 0x2}, {2, 0x1}, {3, 0x3}, {4, 0x2}, {9, 0x0}};
    // In mode 4 the driver asks the firmware what the media can do, so this value decides the
    // result of that case alone.
    Phy().Options().pauseAbility = 0x2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        qel_phy_cfg cfg = {};
        // The two pause bits start at a value other than the expected one, so old bits must really
        // be cleared: 0xA9 has 01 where 10 is wanted. The upper six bits are 0xA8 in both start
        // values and must come out the same.
        cfg.caps = c.bits == 0x2 ? 0xA9 : 0xAA;  // the other bits stay
        EXPECT_EQ(Run([&] { return qel_set_phy_cfg_fc(&Pi(), &cfg, static_cast<qel_fc_mode>(c.mode)); }), 0);
        EXPECT_EQ(cfg.caps & 0x3, c.bits);
        EXPECT_EQ(cfg.caps & 0xFC, 0xA8);
        // The requested mode is recorded as given, even the unknown mode 9, which sets no pause
        // bits.
        EXPECT_EQ(Pi().req_fc_mode, std::uint32_t(c.mode));
    }

    // The media's ability cannot be read: nothing changes.
    Pi().req_fc_mode = 1;
    qel_phy_cfg cfg = {};
    cfg.caps = 0x81;
    Faults().FailNext(device::faults::FirmwareOpcode(QEL_AQC_GET_PHY_CAPS), 1, FaultAction::WithStatus(5));
    EXPECT_EQ(Run([&] { return qel_set_phy_cfg_fc(&Pi(), &cfg, QEL_FC_AUTO); }), QEL_ERR_AQ_ERROR);
    // Makes the next pool allocation fail, to reach the path where the driver has no memory for
    // the answer. The fault plan is cleared afterwards so that later allocations work again.
    machine.State<sim::FaultPlan>().FailNth(kPoolSite, 1);
    EXPECT_EQ(Run([&] { return qel_set_phy_cfg_fc(&Pi(), &cfg, QEL_FC_AUTO); }), QEL_ERR_NO_MEMORY);
    machine.State<sim::FaultPlan>().Clear(kPoolSite);
    EXPECT_EQ(cfg.caps, 0x81);
    EXPECT_EQ(Pi().req_fc_mode, 1u);
    // A null argument gives QEL_ERR_MISSING here, not the QEL_ERR_PARAM of the query functions.
    EXPECT_EQ(qel_set_phy_cfg_fc(&Pi(), nullptr, QEL_FC_FULL), QEL_ERR_MISSING);
    EXPECT_EQ(qel_set_phy_cfg_fc(nullptr, &cfg, QEL_FC_FULL), QEL_ERR_MISSING);
}

// The FEC options start from the firmware's capabilities and are then narrowed to the mode.
// Firmware from API 1.7.3 on is asked with report mode 8, the default configuration, and older
// firmware with mode 2, the media report.
TEST_F(PhyTest, FecModesByFirmwareApiVersion)
{
    struct Case {
        const char* name;
        std::uint8_t minor;
        std::uint8_t patch;
        int mode;
        int result;
        std::uint8_t fec;
        std::uint16_t reportMode;  // of the capability query
    };
    // The firmware answers FEC options 0xFF and automatic FEC.
    const Case cases[] = {
        {"none, API 1.7.3", 7, 3, 0, 0, 0x20, 8},
        {"RS-FEC, API 1.7.3", 7, 3, 1, 0, 0x54, 8},
        {"BASE-R, API 1.7.3", 7, 3, 2, 0, 0x8B, 8},
        {"automatic, API 1.7.3", 7, 3, 3, 0, 0xFF, 8},
        {"unknown mode, API 1.7.3", 7, 3, 4, QEL_ERR_PARAM, 0xFF, 8},
        {"none, API 1.7.2", 7, 2, 0, 0, 0x20, 2},
        {"RS-FEC, API 1.6.0", 6, 0, 1, 0, 0x54, 2},
        {"BASE-R, API 1.5.1", 5, 1, 2, 0, 0x8B, 2},
        {"automatic, API 1.5.1", 5, 1, 3, 0, 0xFF, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rebuild(c.minor, c.patch);
        Phy().Options().fecOptions = 0xFF;
        Phy().Options().autoFec = true;
        // Set after Rebuild, so the list holds just the query of the FEC call and can be compared
        // as a whole.
        auto& modes = WatchCapabilityQueries();
        qel_phy_cfg cfg = {};
        cfg.caps = 0x03;
        // Must not survive: the modes none and RS-FEC expect results without bit 0. The pause bits
        // in caps, in contrast, have to stay.
        cfg.link_fec_opt = 0x01;
        EXPECT_EQ(Run([&] { return qel_set_phy_cfg_fec(&Pi(), &cfg, static_cast<qel_fec_mode>(c.mode)); }),
                  c.result);
        // The three fixed modes share no bits, and 0x20, 0x54 and 0x8B together make 0xFF. An
        // unknown mode returns an error, yet the options have already been replaced by the 0xFF of
        // the capabilities.
        EXPECT_EQ(cfg.link_fec_opt, c.fec);
        EXPECT_EQ(cfg.caps, 0x83);  // automatic FEC ORed in, pause bits kept
        EXPECT_EQ(modes, std::vector<std::uint16_t>{c.reportMode});
    }
}

TEST_F(PhyTest, FecLeavesTheConfigurationAloneWhenTheCapabilitiesCannotBeRead)
{
    qel_phy_cfg cfg = {};
    cfg.caps = 0x03;
    cfg.link_fec_opt = 0x01;
    // Two ways for the query to fail, an error from the firmware and then no buffer for the
    // answer. Both must return before the configuration is touched.
    Faults().FailNext(device::faults::FirmwareOpcode(QEL_AQC_GET_PHY_CAPS), 1, FaultAction::WithStatus(14));
    EXPECT_EQ(Run([&] { return qel_set_phy_cfg_fec(&Pi(), &cfg, QEL_FEC_RS); }), QEL_ERR_AQ_ERROR);
    machine.State<sim::FaultPlan>().FailNth(kPoolSite, 1);
    EXPECT_EQ(Run([&] { return qel_set_phy_cfg_fec(&Pi(), &cfg, QEL_FEC_RS); }), QEL_ERR_NO_MEMORY);
    machine.State<sim::FaultPlan>().Clear(kPoolSite);
    EXPECT_EQ(cfg.caps, 0x03);
    EXPECT_EQ(cfg.link_fec_opt, 0x01);
    EXPECT_EQ(qel_set_phy_cfg_fec(&Pi(), nullptr, QEL_FEC_RS), QEL_ERR_MISSING);
}

// ---------------------------------------------------------------- PHY configuration

TEST_F(PhyTest, AConfigurationRefusedInTheFirmwaresModeCountsAsApplied)
{
    struct Case {
        const char* name;
        bool refuse;         // the firmware refuses changes in its mode (status 21)
        int injectedStatus;  // or answers this status (0: none)
        int result;
        bool stored;
    };
    const Case cases[] = {
        {"accepted", false, 0, 0, true},
        {"refused in the firmware's mode", true, 0, 0, true},
        {"another error", false, 14, QEL_ERR_AQ_ERROR, false},
        {"status 21 of a busy retry is still 21", false, 21, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each case puts the model's counters of applied and refused
        // configurations back to zero.
        Build();
        Init();
        Phy().Options().refuseConfigChanges = c.refuse;
        if (c.injectedStatus != 0) {
            Faults().FailNext(device::faults::FirmwareOpcode(QEL_AQC_SET_PHY_CFG), 1,
                              FaultAction::WithStatus(c.injectedStatus));
        }
        // A marker in the stored configuration. It is replaced when the driver takes the new one
        // over, and remains after a real error.
        Pi().curr_phy_cfg.phy_type_low = 0x77;
        qel_phy_cfg cfg = {};
        cfg.phy_type_low = Bit(51);
        cfg.caps = 0x08 | 0x10 | 0x03;  // bit 4 is never sent
        cfg.link_fec_opt = 0x54;
        EXPECT_EQ(Run([&] { return qel_aq_apply_phy_config(&Hw(), &Pi(), &cfg, NULL); }), c.result);
        // Bit 4 is taken out of the caller's own structure, not out of a copy, and this happens in
        // the failing case as well: 0x1B becomes 0x0B.
        EXPECT_EQ(cfg.caps, 0x0B);
        EXPECT_EQ(Pi().curr_phy_cfg.phy_type_low, c.stored ? Bit(51) : 0x77u);
        if (c.stored) {
            EXPECT_EQ(Pi().curr_phy_cfg.caps, 0x0B);
            EXPECT_EQ(Pi().curr_phy_cfg.link_fec_opt, 0x54);
        }
        const device::fw::PortLink& port = Phy().Port(0);
        // Counts refusals made by the model itself. In the last case the fault plan injects status
        // 21, so neither of the two counters moves.
        EXPECT_EQ(port.configsRefused, c.refuse ? 1u : 0u);
        EXPECT_EQ(port.configsApplied, c.refuse || c.injectedStatus != 0 ? 0u : 1u);
        if (port.configsApplied == 1) {
            EXPECT_EQ(port.config.caps, 0x0B);  // sent without bit 4
            EXPECT_EQ(port.config.typeLow, Bit(51));
            EXPECT_EQ(port.config.fecOptions, 0x54);
        }
    }
    EXPECT_EQ(qel_aq_apply_phy_config(&Hw(), &Pi(), nullptr, NULL), QEL_ERR_PARAM);
}

TEST_F(PhyTest, MacConfigurationAutomaticDropByApiVersion)
{
    struct Case {
        std::uint8_t minor;
        bool asked;
        bool dropBit;
    };
    // Automatic drop is sent from API 1.4 on and then only when asked for. At 1.3 the request
    // still succeeds, but the bit is left out.
    const Case cases[] = {{3, true, false}, {4, true, true}, {7, true, true}, {7, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "1." << int(c.minor) << " asked " << c.asked);
        Rebuild(c.minor, 0);
        // The bring-up set 9728 without automatic drop.
        EXPECT_EQ(Phy().Port(0).maxFrameSize, 9728);
        EXPECT_FALSE(Phy().Port(0).autoDrop);
        // Written after the bring-up has already sent a MAC configuration, so the values found
        // below must have been read during this call.
        Phy().Options().pauseQuantaRegister = 0xABCD1234;
        Phy().Options().pauseRefreshRegister = 0x00005678;
        EXPECT_EQ(Run([&] { return qel_aq_apply_mac_config(&Hw(), 1522, c.asked, NULL); }), 0);
        EXPECT_EQ(Phy().Port(0).maxFrameSize, 1522);
        EXPECT_EQ(Phy().Port(0).autoDrop, c.dropBit);
        EXPECT_EQ(Phy().Port(0).macQuanta, 0x1234);  // low 16 bits of each register, read at each call
        EXPECT_EQ(Phy().Port(0).macRefresh, 0x5678);
    }
    EXPECT_EQ(Run([&] { return qel_aq_apply_mac_config(&Hw(), 0, false, NULL); }), QEL_ERR_PARAM);
    // One configuration came from the last bring-up and one from the last loop pass. The call with
    // frame size 0 was refused before it was sent.
    EXPECT_EQ(Phy().Port(0).macConfigs, 2u);
}

// ---------------------------------------------------------------- link status and events

TEST_F(PhyTest, BringUpReadsTheLinkWithEventsOff)
{
    // Rebuild brings up function 0, so function 1 needs the separate Init that follows.
    Rebuild(7, 3, 2);
    Init(1);
    for (std::size_t f = 0; f < 2; ++f) {
        SCOPED_TRACE(f);
        EXPECT_EQ(Pi(f).logical_port, f);
        EXPECT_EQ(Pi(f).phy_type_caps_low, Phy().Plan().mediaLow);  // step 17
        EXPECT_EQ(Pi(f).link_info.lse_enabled, 0);                          // step 18
        EXPECT_EQ(Pi(f).get_link_info, 0);
        EXPECT_FALSE(Phy().Port(f).eventsOn);
    }
    // Training is not over yet when the bring-up reads the link.
    EXPECT_EQ(Pi(0).link_info.link_status & QEL_LINK_UP, 0);
    EXPECT_EQ(Pi(0).link_info.link_status & QEL_MEDIA_AVAILABLE, QEL_MEDIA_AVAILABLE);

    Train();
    EXPECT_TRUE(LinkUp());
    const qel_link_status& li = Pi().link_info;
    EXPECT_EQ(li.link_speed, 0x0400);
    EXPECT_EQ(li.phy_type_low, Bit(51));
    EXPECT_EQ(li.max_frame_size, 9728);
    EXPECT_EQ(li.status4, 0x02);  // RS-FEC active
    EXPECT_EQ(Pi().media_type, std::uint32_t(QEL_MEDIA_DA));
    EXPECT_EQ(Pi().fc_mode, std::uint32_t(QEL_FC_FULL));
    EXPECT_EQ(li.lse_enabled, 1);  // a refresh turns the events on
    EXPECT_EQ(li.module_type[1], 1);
    // The refresh keeps the status it replaces, and here that is the one from the bring-up, with
    // the link still down.
    EXPECT_EQ(Pi().link_info_old.link_status & QEL_LINK_UP, 0);
    // The link came up while events were off. The refresh that turned them on does not report that
    // change afterwards.
    EXPECT_EQ(NextEvent().ret, QEL_ERR_AQ_EMPTY);  // none while events were off
}

TEST_F(PhyTest, TheLinkTrainsToTheDeviceProfile)
{
    using Fec = device::DeviceProfile::LinkFec;
    struct Case {
        std::uint32_t mbps;
        Fec fec;
        bool tx, rx;
        bool up;
        std::uint16_t speed;     // link speed code
        unsigned typeBit;        // low-word PHY type
        std::uint32_t media;
        std::uint8_t fecInfo;    // bit 0 BASE-R, bit 1 RS
        std::uint32_t fcMode;
    };
    // Each row gives what the device offers and what the driver must report for it. Transmit pause
    // alone is mode 2 and receive pause alone is mode 1. For 20 Gb/s the link stays down, so
    // speed, type, media and FEC are all expected to be zero.
    const Case cases[] = {
        {100000, Fec::Rs, true, true, true, 0x0400, 51, 4, 0x02, 3},
        {50000, Fec::Rs, true, false, true, 0x0200, 36, 4, 0x02, 2},
        {25000, Fec::BaseR, false, true, true, 0x0080, 20, 4, 0x01, 1},
        {10000, Fec::None, false, false, true, 0x0020, 13, 4, 0x00, 0},
        {1000, Fec::None, true, true, true, 0x0004, 2, 2, 0x00, 3},
        {20000, Fec::None, true, true, false, 0, 0, 0, 0x00, 0},  // no cable of that speed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mbps);
        Build();
        // The profile is changed between Build and Init, so it is in place when the bring-up reads
        // the link and training starts.
        dev->Profile().portSpeedMbps = c.mbps;
        dev->Profile().linkFec = c.fec;
        dev->Profile().txPause = c.tx;
        dev->Profile().rxPause = c.rx;
        Init();
        Train();
        EXPECT_EQ(LinkUp(), c.up);
        const qel_link_status& li = Pi().link_info;
        EXPECT_EQ(li.link_speed, c.speed);
        // With the link down no PHY type is reported. The unused type number 0 in that row must
        // not turn into bit 0.
        EXPECT_EQ(li.phy_type_low, c.up ? Bit(c.typeBit) : 0u);
        EXPECT_EQ(Pi().media_type, c.media);
        EXPECT_EQ(li.status4, c.fecInfo);
        EXPECT_EQ(Pi().fc_mode, c.fcMode);
        if (c.up) {
            // Speed and PHY type are separate fields of the answer, so they are checked against
            // each other through the driver's own table.
            EXPECT_EQ(qel_phy_type_to_speed(li.phy_type_low, li.phy_type_high), c.speed);
        }
    }
}

TEST_F(PhyTest, BringUpGoesOnWithoutThePhyCapabilities)
{
    Build();
    // Armed before the bring-up, so it hits the capability query made in there. The failure is
    // traced and the bring-up still returns 0.
    Faults().FailNext(device::faults::FirmwareOpcode(QEL_AQC_GET_PHY_CAPS), 1, FaultAction::WithStatus(5));
    Hw().debug_mask = 1ull << QEL_DBG_INIT;
    EXPECT_EQ(Run([&] { return qel_init_hw(&Hw()); }), 0);
    EXPECT_EQ(Pi().phy_type_caps_low, 0u);
    EXPECT_EQ(TracesWith("PHY capabilities not read: -100").size(), 1u);
    EXPECT_EQ(Phy().Port(0).macConfigs, 1u);  // the steps after it ran
}

TEST_F(PhyTest, FlowControlModeFromThePauseBitsOfTheLink)
{
    struct Case {
        bool tx;
        bool rx;
        std::uint32_t mode;
    };
    const Case cases[] = {{true, true, 3}, {true, false, 2}, {false, true, 1}, {false, false, 0}};
    // One training is enough for the whole test. The pause settings are changed on a running link
    // and show up in the next status answer.
    Train();
    for (const Case& c : cases) {
        dev->Profile().txPause = c.tx;
        dev->Profile().rxPause = c.rx;
        qel_link_status copy = {};
        EXPECT_EQ(Run([&] { return qel_aq_query_link_status(&Pi(), false, &copy, NULL); }), 0);
        EXPECT_EQ(Pi().fc_mode, c.mode);
        // The caller's copy and the port record are both filled from the same answer.
        EXPECT_EQ(copy.an_info, Pi().link_info.an_info);
        EXPECT_EQ(copy.link_speed, 0x0400);
    }
    // A failed query changes nothing.
    Pi().get_link_info = 1;
    const std::uint8_t an = Pi().link_info.an_info;
    // The last loop pass had both pause directions off, so a status taken over from the failed
    // query would show a different value.
    dev->Profile().txPause = true;
    Faults().FailNext(device::faults::FirmwareOpcode(QEL_AQC_GET_LINK_STATUS), 1, FaultAction::WithStatus(5));
    EXPECT_EQ(Run([&] { return qel_aq_query_link_status(&Pi(), true, NULL, NULL); }), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(Pi().link_info.an_info, an);
    // The record stays marked as stale, so the next call to qel_get_link_status asks the firmware
    // again.
    EXPECT_EQ(Pi().get_link_info, 1);
    EXPECT_EQ(qel_aq_query_link_status(nullptr, true, NULL, NULL), QEL_ERR_PARAM);
}

TEST_F(PhyTest, TheConfigurationByteOfTheLinkStatusIsKeptInItsTwoParts)
{
    struct Case {
        std::uint8_t byte8;
        std::uint8_t low, high;  // bits 2:0, bits 7:3
    };
    // The values separate the two parts at their border: 0x07 is all low part and 0x08 is the
    // first bit of the high part. 0xAD is 10101 101 in binary, which gives 0x15 and 5.
    const Case cases[] = {{0x07, 7, 0}, {0x08, 0, 1}, {0xF8, 0, 0x1F}, {0xAD, 5, 0x15}, {0xFF, 7, 0x1F}, {0x00, 0, 0}};
    Train();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "byte 8 0x" << std::hex << int(c.byte8));
        // The model writes its normal answer first and then byte 8 alone is replaced, so the
        // fields around it keep real values. The case is captured by copy because the handler is
        // stored and runs later.
        Fw().SetHandler(QueueKind::Admin, QEL_AQC_GET_LINK_STATUS, [this, c](Firmware& fw, Command& cmd) {
            Phy().GetLinkStatus(fw, cmd);
            cmd.buffer[8] = c.byte8;
        });
        qel_link_status copy = {};
        EXPECT_EQ(Run([&] { return qel_aq_query_link_status(&Pi(), false, &copy, NULL); }), 0);
        EXPECT_EQ(copy.cfg_low, c.low);
        EXPECT_EQ(copy.cfg_high, c.high);
        EXPECT_EQ(copy.link_speed, 0x0400) << "the bytes around it are read as they are";
        EXPECT_EQ(copy.max_frame_size, 9728);
    }
}

// An event is told once and then events are off until they are armed again, either by the re-arm
// call or by a status refresh. The test goes through both ways and then through the event mask.
TEST_F(PhyTest, LinkGoesDownAndUpThroughEvents)
{
    Train();
    EXPECT_TRUE(LinkUp());  // and the events are on

    // Down on request: one event, after which the firmware keeps quiet until re-armed.
    EXPECT_EQ(Run([&] { return qel_aq_restart_autoneg(&Pi(), false, NULL); }), 0);
    Received down = NextEvent();
    EXPECT_EQ(down.ret, 0);
    EXPECT_EQ(down.opcode, QEL_AQC_GET_LINK_STATUS);
    EXPECT_EQ(down.linkInfo & QEL_LINK_UP, 0);
    // The one event has been used up, so the restart below will bring the link up without a
    // message.
    EXPECT_EQ(NextEvent().ret, QEL_ERR_AQ_EMPTY);

    EXPECT_EQ(Run([&] { return qel_aq_restart_autoneg(&Pi(), true, NULL); }), 0);
    Train();
    EXPECT_EQ(NextEvent().ret, QEL_ERR_AQ_EMPTY);  // not re-armed: the link came up unannounced
    // The first training and the restart make two. The model saw the second link-up although no
    // event told of it.
    EXPECT_EQ(Phy().Port(0).linkUps, 2u);

    // Re-armed: the next change is told.
    EXPECT_EQ(Run([&] { return qel_aq_rearm_link_events(&Pi()); }), 0);
    EXPECT_TRUE(Phy().Port(0).eventsOn);
    Phy().DropLink(Fw(), 0);
    Received dropped = NextEvent();
    EXPECT_EQ(dropped.opcode, QEL_AQC_GET_LINK_STATUS);
    EXPECT_EQ(dropped.linkInfo & QEL_LINK_UP, 0);
    // This refresh arms the events again, and without it the link-up further down would not be
    // reported.
    EXPECT_FALSE(LinkUp());
    EXPECT_EQ(Pi().link_info_old.link_status & QEL_LINK_UP, QEL_LINK_UP);  // the status before this refresh
    EXPECT_EQ(Pi().link_info_old.link_speed, 0x0400);

    EXPECT_EQ(Run([&] { return qel_aq_restart_autoneg(&Pi(), true, NULL); }), 0);
    Train();
    Received up = NextEvent();
    EXPECT_EQ(up.opcode, QEL_AQC_GET_LINK_STATUS);
    EXPECT_EQ(up.linkInfo & QEL_LINK_UP, QEL_LINK_UP);
    EXPECT_TRUE(LinkUp());
    EXPECT_EQ(Pi().link_info_old.link_status & QEL_LINK_UP, 0);  // the status before this refresh

    // Masked: a change is not told, and the events stay armed.
    EXPECT_EQ(Run([&] { return qel_aq_select_link_events(&Hw(), Pi().logical_port, 0x0002, NULL); }), 0);
    EXPECT_EQ(Phy().Port(0).eventMask, 0x0002);
    Phy().DropLink(Fw(), 0);
    EXPECT_EQ(NextEvent().ret, QEL_ERR_AQ_EMPTY);
    // A masked change does not use up the armed event, in contrast to one that was told.
    EXPECT_TRUE(Phy().Port(0).eventsOn);
    EXPECT_EQ(qel_aq_rearm_link_events(nullptr), QEL_ERR_PARAM);
}

// Plugging a module in gives two events, one for the module itself and one for the link after
// training. Each refresh in between is needed to arm the next event.
TEST_F(PhyTest, MediaPulledOutAndPluggedIn)
{
    Train();
    EXPECT_TRUE(LinkUp());
    Phy().SetMediaPresent(Fw(), 0, false);
    EXPECT_EQ(NextEvent().opcode, QEL_AQC_GET_LINK_STATUS);
    // Taken before the refresh, so the two checks below can tell whether that refresh asked for
    // the module's capabilities.
    const std::size_t queries = Sent(QEL_AQC_GET_PHY_CAPS);
    EXPECT_FALSE(LinkUp());
    EXPECT_EQ(Pi().link_info.link_status & QEL_MEDIA_AVAILABLE, 0);
    EXPECT_EQ(Sent(QEL_AQC_GET_PHY_CAPS), queries);  // no module to ask about

    Phy().Options().moduleType = std::array<std::uint8_t, 3>{0, 2, 0};
    Phy().SetMediaPresent(Fw(), 0, true);
    EXPECT_EQ(NextEvent().opcode, QEL_AQC_GET_LINK_STATUS);  // the module is there
    // The module has just been plugged in and training has not finished, so the link is still
    // down.
    EXPECT_FALSE(LinkUp());
    EXPECT_EQ(Sent(QEL_AQC_GET_PHY_CAPS), queries + 1);  // media available: the module is read
    EXPECT_EQ(Pi().link_info.module_type[1], 2);
    Train();
    EXPECT_EQ(NextEvent().linkInfo & QEL_LINK_UP, QEL_LINK_UP);
    EXPECT_TRUE(LinkUp());
}

TEST_F(PhyTest, LinkStatusIsReadOnlyWhenMarkedStale)
{
    Train();
    // The log already has the status queries of the bring-up, so the check below compares with
    // this count.
    const std::size_t before = Sent(QEL_AQC_GET_LINK_STATUS);
    bool up = true;
    // Not stale, so the call answers from the record without a command. The link is up by now, but
    // the record still has the status read before training ended.
    Pi().get_link_info = 0;
    EXPECT_EQ(Run([&] { return qel_get_link_status(&Pi(), &up); }), 0);
    EXPECT_FALSE(up);  // still what the bring-up read
    EXPECT_EQ(Sent(QEL_AQC_GET_LINK_STATUS), before);

    // A refresh that fails is returned, and the output still written.
    Pi().get_link_info = 1;
    up = true;
    Faults().FailNext(device::faults::FirmwareOpcode(QEL_AQC_GET_LINK_STATUS), 1, FaultAction::WithStatus(5));
    EXPECT_EQ(Run([&] { return qel_get_link_status(&Pi(), &up); }), QEL_ERR_AQ_ERROR);
    // The output comes from the old record when the refresh fails. The true set before the call
    // must therefore be overwritten.
    EXPECT_FALSE(up);
    // The module read of a refresh cannot get its buffer.
    machine.State<sim::FaultPlan>().FailNth(kPoolSite, 1);
    EXPECT_EQ(Run([&] { return qel_update_link_info(&Pi()); }), QEL_ERR_NO_MEMORY);
    machine.State<sim::FaultPlan>().Clear(kPoolSite);
    EXPECT_EQ(Pi().link_info.link_status & QEL_LINK_UP, QEL_LINK_UP);  // the status itself was read
    // Both functions check their pointers before anything else, so these calls are made without
    // Run.
    EXPECT_EQ(qel_get_link_status(&Pi(), nullptr), QEL_ERR_PARAM);
    EXPECT_EQ(qel_update_link_info(nullptr), QEL_ERR_PARAM);
}

// The link can train only when the applied configuration includes the PHY type of the module. The
// first configuration leaves it out and the second adds it.
TEST_F(PhyTest, AConfigurationWithoutTheLinksPhyTypeKeepsTheLinkDown)
{
    Train();
    qel_phy_cfg cfg = {};
    cfg.phy_type_low = Bit(30);  // 40 Gb/s only: the module's link is 100GBASE_CR4
    cfg.caps = 0x08;
    EXPECT_EQ(Run([&] { return qel_aq_apply_phy_config(&Hw(), &Pi(), &cfg, NULL); }), 0);
    // Gives the link its full training time, so the down state below is not just a link that has
    // not finished yet.
    Train();
    EXPECT_FALSE(LinkUp());
    cfg.phy_type_low = Bit(51) | Bit(30);
    EXPECT_EQ(Run([&] { return qel_aq_apply_phy_config(&Hw(), &Pi(), &cfg, NULL); }), 0);
    Train();
    EXPECT_TRUE(LinkUp());
    // The active configuration is the one applied.
    std::vector<std::uint8_t> answer(QEL_PHY_CAPS_LEN);
    // Report mode 4 is the active configuration. The answer starts with the low PHY type word in
    // little-endian order: bit 30 is bit 6 of byte 3 and bit 51 is bit 3 of byte 6.
    EXPECT_EQ(Run([&] { return qel_aq_query_phy_abilities(&Pi(), false, 4, answer.data(), NULL); }), 0);
    EXPECT_EQ(answer[0], 0x00);
    EXPECT_EQ(answer[3], 0x40);  // bit 30
    EXPECT_EQ(answer[6], 0x08);  // bit 51
    EXPECT_EQ(answer[16], 0x08);
}

TEST_F(PhyTest, DeviceResetRetrainsTheLink)
{
    Train();
    EXPECT_TRUE(LinkUp());
    // Training outlasts the reset wait (which, with RDMA in the function's
    // capabilities, also waits for the firmware's RDMA part).
    Phy().Options().trainingTime = 2 * sim::kNsPerSec;
    // The reset takes the link down and switches the events off. The model starts training again
    // by itself, without a restart command from the driver.
    EXPECT_EQ(Run([&] { return qel_reset_hw(&Hw(), QEL_RESET_CORE); }), 0);
    EXPECT_FALSE(Phy().Port(0).up);
    EXPECT_FALSE(Phy().Port(0).eventsOn);
    // 2100 ms is more than the 2 seconds of training set above, so the link must be up again, for
    // the second time.
    sim.RunFor(2100 * sim::kNsPerMs);
    EXPECT_TRUE(Phy().Port(0).up);
    EXPECT_EQ(Phy().Port(0).linkUps, 2u);
    OnThread([&] { qel_deinit_hw(&Hw()); });
}

// ---------------------------------------------------------------- NVM link default override

// Port records of the override TLV: ten words per logical port.
std::vector<std::uint16_t> OverrideRecords(std::uint16_t options, std::uint16_t fec)
{
    std::vector<std::uint16_t> words(20, 0);
    for (std::size_t p = 0; p < 2; ++p) {
        std::uint16_t* r = &words[p * 10];
        // Port 1 gets 0xFF in the high byte, so the two records differ and reading the wrong
        // port's record is noticed.
        r[0] = static_cast<std::uint16_t>(options | (p == 1 ? 0xFF00u : 0u));
        r[1] = fec;
        for (int i = 0; i < 4; ++i) {
            // Words 2 to 5 are the low PHY type and words 6 to 9 the high one. Adding the port
            // number makes each word of the second record larger by one.
            r[2 + i] = static_cast<std::uint16_t>(0x1111u * (i + 1) + p);
            r[6 + i] = static_cast<std::uint16_t>(0x0101u * (i + 5) + p);
        }
    }
    return words;
}

TEST_F(PhyTest, LinkOverrideRecordOfThePort)
{
    FirmwareOptions o;
    // The record must be in the NVM before Build. Word 0 is 0x80E9: its low six bits are 0x29, and
    // the high byte 0x80 stays 0x80 under the mask 0xC3, while port 1 with 0xFF gets 0xC3.
    o.nvm.pfaTlvs.push_back({QEL_PFA_TLV_LINK_OVERRIDE, OverrideRecords(0x80E9, 0x1234)});
    Build(2, o);
    Init(0);
    Init(1);
    for (std::size_t f = 0; f < 2; ++f) {
        SCOPED_TRACE(f);
        qel_link_override ov = {};
        EXPECT_EQ(Run([&] { return qel_read_link_override_tlv(&ov, &Pi(f)); }), 0);
        EXPECT_EQ(ov.options, 0x29);  // low 6 bits of word 0
        EXPECT_EQ(ov.phy_config, f == 1 ? 0xC3 : 0x80);  // high byte & 0xC3
        EXPECT_EQ(ov.fec_options, 0x34);
        // The first word is the least significant one. Function 1 reads the second record, in
        // which each 16-bit part is larger by one.
        EXPECT_EQ(ov.phy_type_low, 0x4444333322221111ull + f * 0x0001000100010001ull);
        EXPECT_EQ(ov.phy_type_high, 0x0808070706060505ull + f * 0x0001000100010001ull);
    }
    // The PHY type words are ORed into the caller's record.
    qel_link_override ov = {};
    // The bit is not in the record, where the top word is 0x4444. Finding 0xC444 afterwards shows
    // that the old value was kept, so a caller has to clear its record first.
    ov.phy_type_low = 1ull << 63;
    EXPECT_EQ(Run([&] { return qel_read_link_override_tlv(&ov, &Pi(0)); }), 0);
    EXPECT_EQ(ov.phy_type_low, 0xC444333322221111ull);
}

TEST_F(PhyTest, LinkOverrideMissingOrUnreadable)
{
    qel_link_override ov = {};
    // The default device of the fixture has no override record, which is reported as an error of
    // its own and not as an empty override.
    EXPECT_EQ(Run([&] { return qel_read_link_override_tlv(&ov, &Pi()); }), QEL_ERR_DOES_NOT_EXIST);
    EXPECT_EQ(qel_read_link_override_tlv(nullptr, &Pi()), QEL_ERR_PARAM);
    EXPECT_EQ(qel_read_link_override_tlv(&ov, nullptr), QEL_ERR_PARAM);
}

// The override counts from API 1.5.2 on and as long as the default report is not available. It is
// used when option bit 3 is set and bit 0 is not: 0x08 gives the override's 0x3C, while 0x09 and
// 0x04 leave the 0xFF of the capabilities.
TEST_F(PhyTest, AutomaticFecTakesTheNvmOverrideOnlyOnFirmwareWithoutDefaultReports)
{
    struct Case {
        const char* name;
        std::uint8_t minor;
        std::uint8_t patch;
        std::uint16_t options;
        std::uint8_t fec;
        bool nvmRead;
    };
    // The capabilities answer FEC options 0xFF; the override's are 0x3C.
    const Case cases[] = {
        {"API 1.6.0, override valid", 6, 0, 0x08, 0x3C, true},
        {"API 1.6.0, override valid and strict", 6, 0, 0x09, 0xFF, true},
        {"API 1.6.0, override not valid", 6, 0, 0x04, 0xFF, true},
        {"API 1.5.2, override valid", 5, 2, 0x08, 0x3C, true},
        {"API 1.5.1: no override support", 5, 1, 0x08, 0xFF, false},
        {"API 1.7.3: the default report serves", 7, 3, 0x08, 0xFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FirmwareOptions o;
        o.api.minor = c.minor;
        o.api.patch = c.patch;
        o.nvm.pfaTlvs.push_back({QEL_PFA_TLV_LINK_OVERRIDE, OverrideRecords(c.options, 0x003C)});
        Build(1, o);
        Init();
        Phy().Options().fecOptions = 0xFF;
        // Taken after the bring-up, which reads the NVM too, so any increase comes from the FEC
        // call.
        const std::size_t reads = Sent(0x0701);
        qel_phy_cfg cfg = {};
        EXPECT_EQ(Run([&] { return qel_set_phy_cfg_fec(&Pi(), &cfg, QEL_FEC_AUTO); }), 0);
        EXPECT_EQ(cfg.link_fec_opt, c.fec);
        // Tells apart two reasons for 0xFF: an override that was read and not used, and one that
        // was never looked up.
        EXPECT_EQ(Sent(0x0701) > reads, c.nvmRead);
    }
}

// ---------------------------------------------------------------- topology, indicator, restart

TEST_F(PhyTest, PortCageLookup)
{
    std::uint16_t handle = 0;
    std::uint8_t node = 0xEE;
    std::uint8_t params[16] = {};
    params[2] = 0x26;
    EXPECT_EQ(Run([&] { return qel_aq_lookup_topo_handle(&Hw(), params, &handle, &node, NULL); }), 0);
    EXPECT_EQ(handle, 0x0100);
    EXPECT_EQ(node, 0);
    EXPECT_FALSE(Run([&] { return int(qel_is_media_cage_lookup_failed(&Pi())); }));
    // Both outputs are optional and may be null.
    EXPECT_EQ(Run([&] { return qel_aq_lookup_topo_handle(&Hw(), params, NULL, NULL, NULL); }), 0);

    Phy().Options().portCage = false;
    // A marker to show that a failed lookup does not write the handle.
    handle = 0x4242;
    EXPECT_EQ(Run([&] { return qel_aq_lookup_topo_handle(&Hw(), params, &handle, &node, NULL); }),
              QEL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(handle, 0x4242);
    EXPECT_TRUE(Run([&] { return int(qel_is_media_cage_lookup_failed(&Pi())); }));
    // Busy answers of the lookup are retried.
    Phy().Options().portCage = true;
    // Two busy answers are fewer than the driver's retries, so the lookup still succeeds and the
    // cage is found.
    Faults().FailNext(device::faults::FirmwareOpcode(QEL_AQC_GET_LINK_TOPO), 2, FaultAction::Busy());
    EXPECT_FALSE(Run([&] { return int(qel_is_media_cage_lookup_failed(&Pi())); }));
    EXPECT_EQ(qel_aq_lookup_topo_handle(&Hw(), nullptr, &handle, &node, NULL), QEL_ERR_PARAM);
}

TEST_F(PhyTest, PortIndicatorAndRestart)
{
    // Mind the sense of the flag: false makes the indicator blink and true ends the blinking.
    EXPECT_EQ(Run([&] { return qel_aq_set_port_indicator(&Pi(), false, NULL); }), 0);
    EXPECT_TRUE(Phy().Port(0).indicatorBlinking);
    EXPECT_EQ(Run([&] { return qel_aq_set_port_indicator(&Pi(), true, NULL); }), 0);
    EXPECT_FALSE(Phy().Port(0).indicatorBlinking);

    Train();
    // The flag decides whether the link is enabled after the restart. With false the full training
    // time passes and the link is still down.
    EXPECT_EQ(Run([&] { return qel_aq_restart_autoneg(&Pi(), false, NULL); }), 0);
    EXPECT_FALSE(Phy().Port(0).enabled);
    Train();
    EXPECT_FALSE(Phy().Port(0).up);  // restarted with the link disabled: it stays down
    EXPECT_EQ(Run([&] { return qel_aq_restart_autoneg(&Pi(), true, NULL); }), 0);
    EXPECT_TRUE(Phy().Port(0).enabled);
    Train();
    EXPECT_TRUE(Phy().Port(0).up);
    // Both restart commands count, the one that disabled the link and the one that enabled it
    // again.
    EXPECT_EQ(Phy().Port(0).restarts, 2u);
    EXPECT_EQ(qel_aq_restart_autoneg(nullptr, true, NULL), QEL_ERR_PARAM);
    EXPECT_EQ(qel_aq_set_port_indicator(nullptr, true, NULL), QEL_ERR_PARAM);
}

TEST_F(PhyTest, FirmwareApiVersionPredicates)
{
    struct Case {
        std::uint8_t major, minor, patch;
        std::uint32_t macType;
        bool linkOverride, lldpFilter, defaultCfg;
    };
    // The lowest versions are 1.5.2 for the override, 1.7.1 for the LLDP filter and 1.7.3 for the
    // default report. Major is compared first, so 2.0.0 has all three and 0.9.9 has none. At 1.7.1
    // the LLDP filter also depends on the MAC type: it is there with 2 and not with 0.
    const Case cases[] = {
        {1, 5, 1, 2, false, false, false}, {1, 5, 2, 2, true, false, false}, {1, 6, 0, 2, true, false, false},
        {1, 7, 0, 2, true, false, false},  {1, 7, 1, 2, true, true, false},  {1, 7, 1, 0, true, false, false},
        {1, 7, 2, 2, true, true, false},   {1, 7, 3, 2, true, true, true},   {1, 8, 0, 2, true, true, true},
        {2, 0, 0, 2, true, true, true},    {0, 9, 9, 2, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.major) << "." << int(c.minor) << "." << int(c.patch) << " MAC "
                                        << c.macType);
        // The predicates look at stored fields alone, so a zeroed structure with version and MAC
        // type filled in is enough and no command is sent.
        qel_hw hw = {};
        hw.api_version.major = c.major;
        hw.api_version.minor = c.minor;
        hw.api_version.patch = c.patch;
        hw.mac_type = c.macType;
        EXPECT_EQ(qel_fw_supports_link_override(&hw), c.linkOverride);
        EXPECT_EQ(qel_fw_supports_lldp_fltr_ctrl(&hw), c.lldpFilter);
        EXPECT_EQ(qel_fw_supports_report_dflt_cfg(&hw), c.defaultCfg);
    }
}

}  // namespace
}  // namespace hwtest
