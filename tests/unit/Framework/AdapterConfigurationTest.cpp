/*
 * Checks how registry values become adapter settings: text is narrowed and cut, an address is
 * taken whole or not at all, and integers are limited or replaced by defaults. A test puts its
 * values under the adapter key first and then calls Build, which constructs a fresh object from a
 * configuration handle, so later changes need another Build. One test passes no handle at all, and
 * the last needs no object because it calls a static function.
 */
#include "AdapterConfiguration.h"

#include <cstring>
#include <optional>
#include <string>

#include "ConfigurationTestSupport.h"

namespace {

class AdapterConfigurationTest : public ConfigurationTest {
protected:
    // emplace destroys the previous object, so pointers taken from it end here.
    void Build() {
        WithConfiguration([&](NDIS_HANDLE config) { adapter.emplace(&env, config); });
    }
    std::optional<AdapterConfiguration> adapter;
};

// The length includes the terminating null: 18 characters give 19, an empty string gives 1, and an
// absent or non-string value gives 0. Of 300 characters 253 are kept, for a length of 254.
// Narrowing keeps the low byte, so U+0141 becomes 0x41, an A.
TEST_F(AdapterConfigurationTest, DriverDescriptionIsNarrowedAndBounded) {
    struct Case {
        const char* name;
        std::optional<std::u16string> text;
        bool asDword;
        std::string expected;
        ULONG length;
    } cases[] = {
        {"absent", std::nullopt, false, "", 0},
        {"plain", u"Korvu 100G Adapter", false, "Korvu 100G Adapter", 19},
        {"empty", u"", false, "", 1},
        {"low byte of each unit", u"Caf\u00e9 \u0141", false, "Caf\xe9 A", 7},
        {"300 characters", std::u16string(300, u'x'), false, std::string(253, 'x'), 254},
        {"not a string", std::nullopt, true, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous row's value, which the absent row would otherwise read.
        registry().DeleteValue(kAdapterKey, "DriverDesc");
        if (c.text) registry().SetString(kAdapterKey, "DriverDesc", *c.text);
        if (c.asDword) SetDword("DriverDesc", 5);
        Build();
        EXPECT_EQ(std::string(adapter->GetDriverDescription()), c.expected);
        EXPECT_EQ(adapter->GetDriverDescriptionLength(), c.length);
    }
}

TEST_F(AdapterConfigurationTest, NetworkAddressOverrideOnlyWithSixBytes) {
    const UCHAR none[6] = {};
    const UCHAR laa[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    struct Case {
        const char* text;
        const UCHAR* expected;
    } cases[] = {
        {"021122334455", laa},
        {"0211223344", none},        // 5 bytes
        {"02112233445566", none},    // 7 bytes
        {"02112233445G", none},      // not hexadecimal
        {nullptr, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(absent)");
        registry().DeleteValue(kAdapterKey, "NetworkAddress");
        if (c.text != nullptr) SetString("NetworkAddress", c.text);
        Build();
        // A rejected text must leave all six bytes zero, even the ones that could be parsed.
        EXPECT_EQ(std::memcmp(adapter->GetNetworkAddressOverride(), c.expected, 6), 0);
    }
}

TEST_F(AdapterConfigurationTest, IntegerKeywordsAndTheirBounds) {
    Build();
    EXPECT_EQ(adapter->GetJumboPacket(), 1514u);
    EXPECT_EQ(adapter->GetEncapOverhead(), 0u);
    EXPECT_TRUE(adapter->IsEtwEnabled());
    EXPECT_FALSE(adapter->IsSleepWhileWaiting());
    EXPECT_FALSE(adapter->IsLaaTestMode());
    EXPECT_EQ(adapter->GetCemDriverVersion().outcome, RegKeyOutcome::Absent);
    EXPECT_EQ(adapter->GetCemDriverVersion().currentValue, 0xFFFFFFFFu);

    SetDword("*JumboPacket", 16000);
    SetDword("*EncapOverhead", 300);
    SetDword("EnableETW", 7);          // clamped to 1
    SetDword("SleepWhileWaiting", 2);  // not clamped: default 0
    SetDword("LAATestMode", 1);
    SetDword("CEMDriverVer", 0x01020304);
    Build();
    EXPECT_EQ(adapter->GetJumboPacket(), 9014u);
    EXPECT_EQ(adapter->GetEncapOverhead(), 256u);
    EXPECT_TRUE(adapter->IsEtwEnabled());
    EXPECT_FALSE(adapter->IsSleepWhileWaiting());
    EXPECT_TRUE(adapter->IsLaaTestMode());
    const RegKeyValueU32 cem = adapter->GetCemDriverVersion();
    EXPECT_EQ(cem.outcome, RegKeyOutcome::Read);
    EXPECT_EQ(cem.configuredValue, 0x01020304u);
}

TEST_F(AdapterConfigurationTest, WithoutConfigurationHandleEverythingIsDefault) {
    // Both values are valid, so the defaults below show that they were not read.
    SetString("DriverDesc", "ignored");
    SetString("NetworkAddress", "021122334455");
    OnThread([&] { adapter.emplace(&env, nullptr); });
    EXPECT_EQ(adapter->GetJumboPacket(), 1514u);
    EXPECT_EQ(adapter->GetDriverDescriptionLength(), 0u);
    EXPECT_EQ(adapter->GetNetworkAddressOverride()[0], 0);
}

// Mode bit 0 adds 0x40 and bit 1 adds 0x200 to the base 0x0D, so mode 3 gives 0x24D.
TEST(AdapterMacOptions, PriorityVlanTagModes) {
    EXPECT_EQ(AdapterConfiguration::GetNdisMacOptions(0), 0x0Du);
    EXPECT_EQ(AdapterConfiguration::GetNdisMacOptions(1), 0x4Du);
    EXPECT_EQ(AdapterConfiguration::GetNdisMacOptions(2), 0x20Du);
    EXPECT_EQ(AdapterConfiguration::GetNdisMacOptions(3), 0x24Du);
}

}  // namespace
