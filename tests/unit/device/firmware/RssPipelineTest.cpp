// The RSS block's profile TCAM: each value bit against its (key, inverse)
// pair.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "device/firmware/RssPipeline.h"

namespace {

TEST(RssPipelineTest, EachValueBitMatchesItsKeyAndInversePair)
{
    struct Case {
        const char* name;
        std::uint8_t key;
        std::uint8_t inverse;
        std::uint8_t value;
        bool matches;
    };
    const Case cases[] = {
        {"any value: 0", 0xFF, 0xFF, 0x00, true},  {"any value: 1", 0xFF, 0xFF, 0xFF, true},
        {"a 1 wanted, 1", 0xFE, 0xFF, 0x01, true}, {"a 1 wanted, 0", 0xFE, 0xFF, 0x00, false},
        {"a 0 wanted, 0", 0xFF, 0xFE, 0x00, true}, {"a 0 wanted, 1", 0xFF, 0xFE, 0x01, false},
        {"never: 0", 0xFE, 0xFE, 0x00, false},     {"never: 1", 0xFE, 0xFE, 0x01, false},
        {"exactly 5", 0xFA, 0x05, 0x05, true},     {"exactly 5, 7", 0xFA, 0x05, 0x07, false},
        {"exactly 5, 4", 0xFA, 0x05, 0x04, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The byte under test in the middle; the others match anything.
        std::array<std::uint8_t, 10> key;
        key.fill(0xFF);
        key[2] = c.key;
        key[5 + 2] = c.inverse;
        const std::uint8_t value[5] = {0x5A, 0xA5, c.value, 0x00, 0xFF};
        EXPECT_EQ(device::fw::TcamKeyMatches(key.data(), value), c.matches);
    }
}

}  // namespace
