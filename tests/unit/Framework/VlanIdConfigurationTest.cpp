// The VLAN ids of the main VSI as the keywords give them: "VlanId", the
// teaming list "KorvuVTSVlanID" (a multi-string of decimal numbers, or a
// plain string), and the fall-back to untagged only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfigurationTestSupport.h"
#include "VlanFilteringConfiguration.h"
#include "VlanIdConfiguration.h"

namespace {

class VlanIdConfigurationTest : public ConfigurationTest {
protected:
    // The ids are copied out inside the callback, because the configuration object and its list
    // end with it.
    std::vector<USHORT> List()
    {
        std::vector<USHORT> ids;
        WithConfiguration([&](NDIS_HANDLE config) {
            VlanIdConfiguration c(&env, config);
            ids.assign(c.GetList(), c.GetList() + c.GetCount());
            // The list size is in bytes, two for each id.
            EXPECT_EQ(c.GetVlanListSize(), 2 * c.GetCount());
        });
        return ids;
    }
};

// Decimal strings counting up: Numbers(65, 1) gives "1" to "65", one more than the list can hold.
std::vector<std::string> Numbers(std::size_t n, std::size_t first)
{
    std::vector<std::string> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(std::to_string(first + i));
    return v;
}

std::vector<USHORT> Ids(std::size_t n, std::size_t first)
{
    std::vector<USHORT> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<USHORT>(first + i));
    return v;
}

TEST_F(VlanIdConfigurationTest, TheKeywordsGiveTheList)
{
    struct Case {
        const char* name;
        std::uint32_t vlanId;              // 0: absent
        std::vector<std::string> teaming;  // a multi-string; empty: absent
        const char* teamingText;           // a plain string instead
        std::vector<USHORT> expected;
    };
    // An id that is too large is treated differently by source: VlanId 5000 is clamped to 4095,
    // while 5000 in the teaming list is dropped. 4294967306 is 2^32 + 10 and would turn up as 10
    // if it wrapped. When "9999" leaves the teaming list empty, VlanId decides, here 3; with
    // neither keyword the list is just 0.
    const Case cases[] = {
        {"VlanId alone", 100, {}, nullptr, {100}},
        {"neither", 0, {}, nullptr, {0}},
        {"VlanId above 4095 is clamped", 5000, {}, nullptr, {4095}},
        {"ids of 4096 and more are dropped", 0, {"10", "5000", "20"}, nullptr, {10, 20}},
        {"the teaming list wins over VlanId", 7, {"10", "20"}, nullptr, {10, 20}},
        {"a number too large for 32 bits is dropped, not wrapped", 0, {"4294967306", "30"}, nullptr, {30}},
        {"leading zeros are no overflow", 0, {"0000000000000000012"}, nullptr, {12}},
        {"an empty string ends the list", 0, {"10", "", "20"}, nullptr, {10}},
        {"at most 64 ids", 0, Numbers(65, 1), nullptr, Ids(64, 1)},
        {"a plain string has no final terminator", 0, {}, "30", {30}},
        {"no id at all: untagged only", 3, {"9999"}, nullptr, {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both values are removed first, since the cases share one registry and an earlier case's
        // keyword would otherwise still count.
        registry().DeleteValue(kAdapterKey, "VlanId");
        registry().DeleteValue(kAdapterKey, "KorvuVTSVlanID");
        if (c.vlanId != 0) SetDword("VlanId", c.vlanId);
        if (!c.teaming.empty()) registry().SetMultiString(kAdapterKey, "KorvuVTSVlanID", c.teaming);
        if (c.teamingText != nullptr) SetString("KorvuVTSVlanID", c.teamingText);
        EXPECT_EQ(List(), c.expected);
    }
}

TEST_F(VlanIdConfigurationTest, VlanIdStoredAsTextIsReadWhenNoTeamingListIsThere)
{
    // The text is stored under VlanId itself, so this is the path taken when the value is no
    // number and the teaming keyword is absent.
    registry().SetMultiString(kAdapterKey, "VlanId", {"42"});
    EXPECT_EQ(List(), std::vector<USHORT>{42});
}

TEST(VlanIdConfigurationParse, TheWalkEndsWithTheText)
{
    // Exactly the text's units: the last string has no terminator and
    // nothing past the buffer is read.
    std::vector<WCHAR> units = {'1', '0', 0, '2', '0'};
    // Sized to the parser's maximum, as the call takes no capacity argument.
    USHORT list[VlanIdConfiguration::kMaxVlans] = {};
    ASSERT_EQ(VlanIdConfiguration::ParseVlanStrings(units.data(), static_cast<ULONG>(units.size()), list), 2u);
    EXPECT_EQ(list[0], 10);
    EXPECT_EQ(list[1], 20);
    // Only the first 19 characters of a string count.
    const std::u16string longText = u"00000000000000000071234";
    std::vector<WCHAR> longUnits(longText.begin(), longText.end());
    // Eighteen zeros and the 7 make up the 19 characters, so the rest, "1234", is ignored. Read in
    // full, the value would be 71234, which is above 4095 and would leave no id at all.
    ASSERT_EQ(VlanIdConfiguration::ParseVlanStrings(longUnits.data(), static_cast<ULONG>(longUnits.size()), list), 1u);
    EXPECT_EQ(list[0], 7);
}

TEST_F(VlanIdConfigurationTest, TheTaggingModeAndTheFilteringSwitch)
{
    SetDword("*PriorityVLANTag", 2);
    SetDword("VlanFiltering", 1);
    WithConfiguration([&](NDIS_HANDLE config) {
        VlanFilteringConfiguration c(&env, config);
        EXPECT_EQ(c.GetPriorityVlanTag(), 2u);
        EXPECT_TRUE(c.IsVlanTagging());
        EXPECT_TRUE(c.IsVlanFiltering());
    });
    // Out of range means back to the default of 0, not clamped to the nearest mode, so tagging is
    // off afterwards.
    SetDword("*PriorityVLANTag", 4);  // out of range: the default
    WithConfiguration([&](NDIS_HANDLE config) {
        VlanFilteringConfiguration c(&env, config);
        EXPECT_EQ(c.GetPriorityVlanTag(), 0u);
        EXPECT_FALSE(c.IsVlanTagging());
    });
}

}  // namespace
