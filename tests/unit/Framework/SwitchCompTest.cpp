// The switch component's bookkeeping: attached VSIs with a count that holds
// every VSI of the table, the vPort count, the per-class enable words and
// the friendly name, copied within its room and within the request.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "SwitchComp.h"

namespace {

TEST(SwitchCompTest, EveryVsiButTheMainOneCanBeAttachedAndCounted)
{
    SwitchComp component(nullptr);
    for (ULONG i = 1; i < 768; ++i) component.MarkVsiAttached(i);
    EXPECT_EQ(component.GetNumVsiAttached(), 767u) << "767 VSIs attached, more than a byte counts";
    EXPECT_EQ(component.GetAttachedEntry(300), 300);
    component.MarkVsiDetached(300);
    EXPECT_EQ(component.GetAttachedEntry(300), 0);
    EXPECT_EQ(component.GetNumVsiAttached(), 766u);
}

TEST(SwitchCompTest, VPortCountAndClassEnableWords)
{
    SwitchComp component(nullptr);
    component.IncrementVPorts();
    component.IncrementVPorts();
    component.DecrementVPorts();
    EXPECT_EQ(component.GetNumVPorts(), 1u);
    component.SetTcBitmap(0b10010010);
    component.SetTcFlags();
    const ULONG expected[8] = {0, 1, 0, 0, 1, 0, 0, 1};
    for (ULONG tc = 0; tc < 8; ++tc) EXPECT_EQ(component.GetTcEnabled(tc), expected[tc]) << "class " << tc;
}

struct NameCase {
    const char* what;
    USHORT length;            // the counted string's byte length
    ULONG requestBytes;       // bytes of the request from the counted string on
    USHORT expectedLength;    // bytes kept
};

TEST(SwitchCompTest, FriendlyNameIsCopiedWithinItsRoomAndWithinTheRequest)
{
    constexpr ULONG kStringOffset = offsetof(NDIS_IF_COUNTED_STRING, String);
    const NameCase cases[] = {
        {"a short name", 10, sizeof(NDIS_IF_COUNTED_STRING), 10},
        {"the full 256 characters", 512, sizeof(NDIS_IF_COUNTED_STRING), 512},
        {"a length beyond the room", 0xFFFE, sizeof(NDIS_IF_COUNTED_STRING), 512},
        {"257 characters: the terminator's room stays", 514, sizeof(NDIS_IF_COUNTED_STRING) + 64, 512},
        {"an odd length", 7, sizeof(NDIS_IF_COUNTED_STRING), 6},
        {"a request that ends inside the name", 200, kStringOffset + 40, 40},
        {"a request that ends before the name", 200, 1, 0},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The request: the counted string followed by bytes the name must not reach.
        std::vector<unsigned char> request(sizeof(NDIS_IF_COUNTED_STRING) + 64, 0xAB);
        auto* name = reinterpret_cast<NDIS_IF_COUNTED_STRING*>(request.data());
        name->Length = c.length;
        for (ULONG i = 0; i < NDIS_IF_MAX_STRING_SIZE + 1; ++i) name->String[i] = static_cast<WCHAR>('a' + i % 26);
        SwitchComp component(nullptr);
        component.SetName(name, c.requestBytes);
        const NDIS_IF_COUNTED_STRING& kept = component.GetName();
        EXPECT_EQ(kept.Length, c.expectedLength);
        EXPECT_EQ(std::memcmp(kept.String, name->String, kept.Length), 0);
        for (ULONG i = kept.Length / 2; i < NDIS_IF_MAX_STRING_SIZE + 1; ++i)
            ASSERT_EQ(kept.String[i], 0) << "character " << i << " beyond the copied name";
    }
}

}  // namespace
