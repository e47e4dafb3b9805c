// Faults on demand: named sites on the machine's fault plan, with what a
// failing use does.
#include <gtest/gtest.h>

#include "device/faults/DeviceFaults.h"
#include "device/pci/ConfigLayout.h"
#include "device/pci/DeviceIds.h"
#include "tests/unit/device/DeviceFixture.h"

namespace device::test {
namespace {

// Exercises the fault plan of a two-function device, first through config reads and then by asking
// the plan directly. Arming a site makes chosen uses of it fail, and the tests check the effect,
// the order in which uses fail and the counters kept per site. SetUp builds the device before each
// test, so every test starts from a new one.
class DeviceFaultsTest : public DeviceFixture {
public:
    void SetUp() override {
        DeviceOptions o;
        o.functions = 2;
        Build(o);
    }
    DeviceFaults& Faults() { return DeviceFaults::Of(machine); }
    std::size_t ReadIds(std::size_t fn) {
        std::uint8_t b[4];
        return Fn(fn).ReadConfig(pci::kVendorId, b, sizeof b);
    }
};

TEST_F(DeviceFaultsTest, ConfigReadComesBackShort) {
    // Both functions draw on this one site: the reads of functions 0, 1 and 0 are uses 1, 2 and 3,
    // so only function 1 comes back short, with 2 of its 4 bytes.
    Faults().FailNth(faults::kConfigRead, 2);
    EXPECT_EQ(ReadIds(0), 4u);
    EXPECT_EQ(ReadIds(1), 2u) << "the second read of any function";
    EXPECT_EQ(ReadIds(0), 4u);
    EXPECT_EQ(Faults().Uses(faults::kConfigRead), 3u);
    EXPECT_EQ(Faults().Failures(faults::kConfigRead), 1u);

    // One function's own site.
    const std::string site = faults::ConfigReadOf(0x03, 0x00, 1);
    EXPECT_EQ(site, "bus:config:03:00.1");
    Faults().FailFrom(site, 1);
    EXPECT_EQ(ReadIds(0), 4u);
    EXPECT_EQ(ReadIds(1), 2u);
    EXPECT_EQ(Fn(1).ReadConfig16(pci::kDeviceId), ids::kDevice100G & 0xFF) << "a short 2-byte read brings the low byte";
    Faults().Clear(site);
    EXPECT_EQ(ReadIds(1), 4u);
}

TEST_F(DeviceFaultsTest, SitesCarryWhatAFailingUseDoes) {
    const std::string fw = faults::FirmwareOpcode(0x0701);
    EXPECT_EQ(fw, "fw:0x0701");
    EXPECT_FALSE(Faults().Check(fw).has_value());

    Faults().FailNext(fw, 2, FaultAction::Late(5 * sim::kNsPerMs));
    auto first = Faults().Check(fw);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->kind, FaultKind::Late);
    EXPECT_EQ(first->delay, 5 * sim::kNsPerMs);
    EXPECT_TRUE(Faults().Check(fw).has_value());
    EXPECT_FALSE(Faults().Check(fw).has_value()) << "only the next two";

    // The position counts from the arming, not from the site's first use: four checks have gone
    // before, yet 1 picks the very next one.
    Faults().FailNth(fw, 1, FaultAction::WithStatus(0x0C));
    EXPECT_EQ(Faults().Check(fw)->status, 0x0Cu);
    Faults().FailNext("fw:0x0702");
    EXPECT_EQ(Faults().Check("fw:0x0702")->kind, FaultKind::Fail) << "plain failure by default";
    Faults().FailFrom(fw, 1, FaultAction::Busy());
    Faults().ClearAll();
    EXPECT_FALSE(Faults().Check(fw).has_value());
    // Clearing removes the armed faults but keeps the counters. The six uses include the checks
    // that passed, and the three failures are two late ones and the one with a status.
    EXPECT_EQ(Faults().Uses(fw), 6u);
    EXPECT_EQ(Faults().Failures(fw), 3u);
}

}  // namespace
}  // namespace device::test
