/*
 * Checks how the wake-on-LAN keywords are read, corrected and turned into NDIS power-management
 * capabilities. The fixture builds a configuration object from the registry values in place at
 * that moment, so values must be written before Build. ValidateWakeSettings then changes the
 * object itself, and its getters show the corrected settings. FillWakeCapabilities writes into a
 * record that the caller owns.
 */
#include "WakeOnLanConfiguration.h"

#include <optional>

#include "ConfigurationTestSupport.h"

namespace {

class WakeOnLanConfigurationTest : public ConfigurationTest {
protected:
    // emplace drops the previous object, so corrections made by an earlier ValidateWakeSettings do
    // not leak into the next case.
    void Build() {
        WithConfiguration([&](NDIS_HANDLE config) { wol.emplace(&env, config); });
    }
    std::optional<WakeOnLanConfiguration> wol;
};

// WakeOn is corrected too. Link setting 2 adds bit 0, so 4 becomes 5, while link setting 1 counts
// as a wake source but adds nothing. When nothing can wake, the value becomes 0x8000.
TEST_F(WakeOnLanConfigurationTest, ValidateWakeSettings) {
    struct Case {
        BOOLEAN powerManagement;
        std::uint32_t pattern, magic, link, wakeOn;
        bool nothingCanWake;
        ULONG wakeOnAfter;
    } cases[] = {
        {FALSE, 1, 1, 2, 3, true, 0x8000},  // everything cleared first
        {TRUE, 0, 0, 0, 0, true, 0x8000},
        {TRUE, 0, 0, 2, 0, false, 1},
        {TRUE, 0, 0, 2, 4, false, 5},
        {TRUE, 0, 0, 1, 0, false, 0},
        {TRUE, 1, 0, 0, 0, false, 0},
        {TRUE, 0, 1, 0, 0, false, 0},
        {TRUE, 0, 0, 0, 2, false, 2},
        {TRUE, 0, 0, 0, 9, false, 4},  // "WakeOn" is clamped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("pm " + std::to_string(c.powerManagement) + " pattern " + std::to_string(c.pattern) +
                     " magic " + std::to_string(c.magic) + " link " + std::to_string(c.link) + " wakeOn " +
                     std::to_string(c.wakeOn));
        SetDword("*WakeOnPattern", c.pattern);
        SetDword("*WakeOnMagicPacket", c.magic);
        SetDword("WakeOnLink", c.link);
        SetDword("WakeOn", c.wakeOn);
        Build();
        EXPECT_EQ(wol->ValidateWakeSettings(c.powerManagement) != 0, c.nothingCanWake);
        EXPECT_EQ(wol->GetWakeOn(), c.wakeOnAfter);
        if (!c.powerManagement) {
            EXPECT_FALSE(wol->IsWakeOnPattern());
            EXPECT_FALSE(wol->IsWakeOnMagicPacket());
            EXPECT_EQ(wol->GetWakeOnLink(), 0u);
        }
    }
}

TEST_F(WakeOnLanConfigurationTest, FillWakeCapabilities) {
    // The wake-on-LAN part adds its pattern bits and leaves the rest of
    // the record as it was.
    const NDIS_DEVICE_POWER_STATE D3 = NdisDeviceStateD3, Unspecified = NdisDeviceStateUnspecified;
    Build();
    NDIS_PM_CAPABILITIES caps{};
    // The preset values show what is added and what is replaced: 0x100 gains 0x3 and reads 0x103,
    // whereas the D0 below gives way to D3.
    caps.SupportedWoLPacketPatterns = 0x100;
    caps.SupportedProtocolOffloads = 0x3;
    caps.MinMagicPacketWakeUp = NdisDeviceStateD0;
    wol->FillWakeCapabilities(&caps, FALSE);
    EXPECT_EQ(caps.SupportedWoLPacketPatterns, 0x103u);
    EXPECT_EQ(caps.NumTotalWoLPatterns, 8u);
    EXPECT_EQ(caps.MaxWoLPatternSize, 128u);
    EXPECT_EQ(caps.MaxWoLPatternOffset, 128u);
    EXPECT_EQ(caps.MaxWoLPacketSaveBuffer, 128u);
    EXPECT_EQ(caps.MinMagicPacketWakeUp, D3);
    EXPECT_EQ(caps.MinPatternWakeUp, D3);
    EXPECT_EQ(caps.MinLinkChangeWakeUp, Unspecified);
    EXPECT_EQ(caps.SupportedProtocolOffloads, 0x3u);
    // The second argument decides whether a link change may wake the device; FALSE above left that
    // state unspecified.
    wol->FillWakeCapabilities(&caps, TRUE);
    EXPECT_EQ(caps.MinLinkChangeWakeUp, D3);
}

}  // namespace
