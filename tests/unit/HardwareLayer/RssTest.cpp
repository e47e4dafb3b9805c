// RSS key and lookup-table commands: the VSI a command names, the table
// types with their size flags, what is refused before anything is sent, and
// what the firmware keeps per VSI.
#include <cstring>
#include <vector>

#include "HardwareLayer/qel_rss.h"
#include "HardwareLayer/qel_switch.h"
#include "HwFixture.h"
#include "device/firmware/RssCommands.h"

namespace hwtest {
namespace {

// Drives the driver's calls that set the RSS lookup table and the RSS key against a simulated
// firmware, and checks both the command sent and what the firmware model then holds. The fixture
// brings the device up and plants one VSI context, so a handle can be turned into a hardware
// number. Tests that look at a command install their own admin queue handler, which records its
// words and then passes it to the RSS model. Refusals are shown by the absence of any command.
constexpr std::uint16_t kHandle = 5;
// Differs from the handle on purpose: a command carrying 5 instead of 0x213 fails the checks.
constexpr std::uint16_t kVsiNumber = 0x213;

class RssTest : public HwFixture {
protected:
    void SetUp() override
    {
        HwFixture::SetUp();
        BringUp();
        // A VSI the switch knows under handle 5 (the teardown frees it).
        auto* ctx = static_cast<qel_vsi_ctx*>(qel_mem_alloc(&Hw(), sizeof(qel_vsi_ctx)));
        ctx->vsi_number = kVsiNumber;
        // The context is entered in the driver's table directly, without an add command to the
        // firmware.
        Hw().vsi_ctx[kHandle] = ctx;
    }
    device::fw::RssModel& Rss() { return *device::fw::FindRssModel(Fw()); }
};

TEST_F(RssTest, LookupTableFlagsAndSizes)
{
    struct Case {
        const char* name;
        std::uint8_t type;
        std::uint8_t globalId;
        std::uint16_t size;
        int result;
        std::uint16_t flags;
    };
    // The expected flags hold the type in bits 0-1, a size code in bits 2-3 (128 is 0, 512 is 1,
    // 2048 is 2) and the global id from bit 4. Global table 3 of 512 gives 0x30 + 0x04 + 0x02 =
    // 0x36. An id of 0x13 keeps only its low 4 bits, hence 0x32. VSI tables send 0 whatever their
    // size or id.
    const Case cases[] = {
        {"PF table of 2048", 1, 0, 2048, 0, 0x09},
        {"PF table of 512", 1, 0, 512, 0, 0x05},
        {"PF table of 128", 1, 0, 128, 0, 0x01},
        {"global table 3 of 512", 2, 3, 512, 0, 0x36},
        {"global table 15 of 128", 2, 15, 128, 0, 0xF2},
        {"global id in 4 bits", 2, 0x13, 128, 0, 0x32},
        {"VSI table of 64", 0, 7, 64, 0, 0x00},
        {"VSI table of 2048", 0, 0, 2048, 0, 0x00},
        {"global table of 2048", 2, 3, 2048, QEL_ERR_PARAM, 0},
        {"PF table of 256", 1, 0, 256, QEL_ERR_PARAM, 0},
        {"PF table of 64", 1, 0, 64, QEL_ERR_PARAM, 0},
        {"type 3", 3, 0, 128, QEL_ERR_PARAM, 0},
    };
    std::vector<std::uint8_t> lut(2048);
    for (std::size_t i = 0; i < lut.size(); ++i) lut[i] = std::uint8_t(i * 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No case expects 0xFFFF, so a handler that never ran cannot pass for a match.
        std::uint16_t flags = 0xFFFF;
        std::uint16_t vsiWord = 0;
        std::size_t length = 0;
        std::size_t sent = 0;
        // Installed again for each case because the lambda captures that case's own locals by
        // reference.
        Fw().SetHandler(device::fw::QueueKind::Admin, QEL_AQC_SET_RSS_LUT,
                        [&](device::fw::Firmware& fw, device::fw::Command& cmd) {
                            ++sent;
                            flags = cmd.desc.Param16(2);
                            vsiWord = cmd.desc.Param16(0);
                            length = cmd.buffer.size();
                            EXPECT_TRUE(cmd.readsBuffer);
                            // Without this hand-over the model would not store the table that is
                            // read back below.
                            Rss().SetLut(fw, cmd);
                        });
        qel_rss_lut_params p{kHandle, c.size, c.type, lut.data(), c.globalId};
        EXPECT_EQ(Run([&] { return qel_set_rss_lut(&Hw(), &p); }), c.result);
        EXPECT_EQ(sent, c.result == 0 ? 1u : 0u);
        if (c.result == 0) {
            EXPECT_EQ(flags, c.flags);
            // The number goes out with bit 15 set: 0x8000 | 0x213 is 0x8213.
            EXPECT_EQ(vsiWord, 0x8000 | kVsiNumber);
            EXPECT_EQ(length, c.size);
            const device::fw::VsiRss* kept = Rss().Vsi(kVsiNumber);
            ASSERT_NE(kept, nullptr);
            const device::fw::RssLookupTable& t = kept->tables.at(c.type);
            EXPECT_EQ(t.entries, std::vector<std::uint8_t>(lut.begin(), lut.begin() + c.size));
            // Only a global table keeps an id; the VSI case that passes 7 must read back 0.
            EXPECT_EQ(t.globalId, c.type == 2 ? (c.globalId & 0xF) : 0);
        }
    }
}

TEST_F(RssTest, RequestsThatAreRefusedSendNothing)
{
    std::vector<std::uint8_t> lut(128);
    std::uint8_t key[QEL_RSS_KEY_BUF_LEN] = {};
    // Each request has a single thing wrong with it: size 128 with type 1 is accepted in the test
    // above, and handle 6 simply has no context here.
    qel_rss_lut_params unknown{kHandle + 1, 128, 1, lut.data(), 0};
    qel_rss_lut_params beyond{768, 128, 1, lut.data(), 0};
    qel_rss_lut_params noTable{kHandle, 128, 1, NULL, 0};
    // Drops what bring-up logged, so the final check sees only these calls.
    Fw().ClearLog();
    EXPECT_EQ(Run([&] { return qel_set_rss_lut(&Hw(), NULL); }), QEL_ERR_PARAM);
    EXPECT_EQ(Run([&] { return qel_set_rss_lut(&Hw(), &unknown); }), QEL_ERR_PARAM);
    EXPECT_EQ(Run([&] { return qel_set_rss_lut(&Hw(), &beyond); }), QEL_ERR_PARAM);
    EXPECT_EQ(Run([&] { return qel_set_rss_lut(&Hw(), &noTable); }), QEL_ERR_PARAM);
    EXPECT_EQ(Run([&] { return qel_set_rss_key(&Hw(), 768, key); }), QEL_ERR_PARAM);
    EXPECT_EQ(Run([&] { return qel_set_rss_key(&Hw(), kHandle + 1, key); }), QEL_ERR_PARAM);
    EXPECT_EQ(Run([&] { return qel_set_rss_key(&Hw(), kHandle, NULL); }), QEL_ERR_PARAM);
    EXPECT_TRUE(Fw().Log().empty());
}

TEST_F(RssTest, TheKeyIsKeptForTheVsisHardwareNumber)
{
    // The caller's 40-byte key, followed by bytes that are not its own: the
    // 12 extended key bytes go out as zero whatever follows the key.
    std::uint8_t storage[QEL_RSS_KEY_BUF_LEN];
    std::memset(storage, 0xEE, sizeof storage);
    std::uint8_t* const key = storage;
    // The bytes run from 0xA0 to 0xC7, so none equals the 0xEE filler or the zero tail.
    for (std::size_t i = 0; i < QEL_RSS_KEY_LEN; ++i) key[i] = std::uint8_t(0xA0 + i);
    std::uint8_t expected[QEL_RSS_KEY_BUF_LEN] = {};
    std::memcpy(expected, key, QEL_RSS_KEY_LEN);
    std::uint16_t vsiWord = 0;
    Fw().SetHandler(device::fw::QueueKind::Admin, QEL_AQC_SET_RSS_KEY,
                    [&](device::fw::Firmware& fw, device::fw::Command& cmd) {
                        vsiWord = cmd.desc.Param16(0);
                        // 40 key bytes plus the 12 extended ones.
                        EXPECT_EQ(cmd.buffer.size(), 52u);
                        EXPECT_TRUE(cmd.readsBuffer);
                        Rss().SetKey(fw, cmd);
                    });
    EXPECT_EQ(Run([&] { return qel_set_rss_key(&Hw(), kHandle, key); }), 0);
    EXPECT_EQ(vsiWord, 0x8000 | kVsiNumber);
    const device::fw::VsiRss* kept = Rss().Vsi(kVsiNumber);
    ASSERT_NE(kept, nullptr);
    ASSERT_TRUE(kept->key.has_value());
    // Comparing all 52 bytes also catches filler leaking into the last 12.
    EXPECT_EQ(std::memcmp(kept->key->data(), expected, 52), 0);
    // Another VSI keeps its own.
    EXPECT_EQ(Rss().Vsi(kVsiNumber + 1), nullptr);
    // A refused command is the send's result.
    Faults().FailNext(device::faults::FirmwareOpcode(QEL_AQC_SET_RSS_KEY), 1, device::FaultAction::WithStatus(14));
    EXPECT_EQ(Run([&] { return qel_set_rss_key(&Hw(), kHandle, key); }), QEL_ERR_AQ_ERROR);
    // The return value only tells that the command failed; the firmware's own status stays here.
    EXPECT_EQ(Hw().adminq.sq_last_status, 14u);
}

}  // namespace
}  // namespace hwtest
