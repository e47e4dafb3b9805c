// The small numeric and text functions: the edge cases callers depend on.
#include <gtest/gtest.h>

#include <cstdint>

#include "OsalTime.h"
#include "OsalUtilities.h"
#include "tests/unit/SystemServices/ServicesFixture.h"

namespace {

// The function returns the result and also stores it through the pointer, so both are checked.
TEST(RoundToPowerOfTwo, RoundsDownOrUpAndKeepsPowers)
{
    struct Case {
        ULONG in;
        BOOLEAN upwards;
        ULONG out;
    };
    // 48 lies between 32 and 64 and shows both directions. Upwards is not always at least the
    // input: above 0x80000000 the next power, 2^32, does not fit a ULONG, and the result is 2, the
    // same as for 0. Callers that round up must keep to inputs from 1 to 0x80000000.
    const Case cases[] = {
        {48, FALSE, 32},          {48, TRUE, 64},         {64, FALSE, 64},       {64, TRUE, 64},
        {0, TRUE, 2},             {0, FALSE, 0},          {1, TRUE, 1},          {3, FALSE, 2},
        {0x80000001u, TRUE, 2},   {0x80000001u, FALSE, 0x80000000u},            {0xFFFFFFFFu, FALSE, 0x80000000u},
    };
    for (const Case& c : cases) {
        ULONG value = c.in;
        EXPECT_EQ(RoundToPowerOfTwo(&value, c.upwards), c.out) << c.in << " upwards " << int(c.upwards);
        EXPECT_EQ(value, c.out) << c.in;
    }
}

TEST(IsPowerOfTwo, ExactlyOneBit)
{
    // Zero is the edge case: the common test x & (x - 1) == 0 would accept it on its own.
    EXPECT_FALSE(IsPowerOfTwo(0));
    EXPECT_TRUE(IsPowerOfTwo(1));
    EXPECT_TRUE(IsPowerOfTwo(0x80000000u));
    EXPECT_FALSE(IsPowerOfTwo(6));
    EXPECT_FALSE(IsPowerOfTwo(0xFFFFFFFFu));
}

// The running product is cut to 16 bits, so a result is exact as long as each product before the
// last stays below 65536. For 10^3 these are 10 and 100.
TEST(IntegerPower, TruncatesTheRunningProductBeforeEachMultiplication)
{
    EXPECT_EQ(IntegerPower(10, 0), 1u);
    EXPECT_EQ(IntegerPower(10, 3), 1000u);
    EXPECT_EQ(IntegerPower(2, 15), 32768u);
    // 256^2 = 65536 is the last product and is not truncated; 256^3 starts
    // from the truncated 65536 = 0.
    EXPECT_EQ(IntegerPower(256, 2), 65536u);
    // The true value, 2^24, would fit a ULONG; the zero comes from the cut alone.
    EXPECT_EQ(IntegerPower(256, 3), 0u);
    // 300^2 = 90000 -> 90000 mod 65536 = 24464; 24464 * 300.
    EXPECT_EQ(IntegerPower(300, 3), 24464u * 300u);
}

TEST(SetBits, CountAndNth)
{
    EXPECT_EQ(CountSetBits(0), 0u);
    EXPECT_EQ(CountSetBits(~0ull), 64u);
    EXPECT_EQ(CountSetBits(0x8000000000000101ull), 3u);

    // The index counts set bits from the lowest, starting at 0, and the answer is a mask, not a
    // bit number: index 2 is bit 8, so 0x100. An index past the last set bit gives 0, which cannot
    // be mistaken for a found bit.
    const ULONG64 mask = 0x8000000000000150ull;  // bits 4, 6, 8, 63
    EXPECT_EQ(GetNthSetBit(mask, 0), 0x10ull);
    EXPECT_EQ(GetNthSetBit(mask, 2), 0x100ull);
    EXPECT_EQ(GetNthSetBit(mask, 3), 0x8000000000000000ull);
    EXPECT_EQ(GetNthSetBit(mask, 4), 0ull);
    EXPECT_EQ(GetNthSetBit(0, 0), 0ull);
}

TEST(HexText, DigitsAndParsing)
{
    EXPECT_EQ(HexDigitValue('0'), 0);
    EXPECT_EQ(HexDigitValue('9'), 9);
    EXPECT_EQ(HexDigitValue('A'), 10);
    EXPECT_EQ(HexDigitValue('f'), 15);
    // 255 marks a character that is no hex digit; valid digits stop at 15.
    EXPECT_EQ(HexDigitValue('g'), 255);
    EXPECT_EQ(HexDigitValue(' '), 255);
    // 0xC1 is 'A' (0x41) with the top bit set. It must not be taken for 10, and where CHAR is
    // signed it is negative, so it also covers range checks on negative values.
    EXPECT_EQ(HexDigitValue(static_cast<CHAR>(0xC1)), 255);

    struct Case {
        const char* text;
        BOOLEAN ok;
        ULONG64 value;
    };
    // Blank or empty text succeeds with 0, so a caller that needs a number must check for empty
    // input itself. Sixteen digits fill 64 bits; a seventeenth is refused rather than dropped.
    const Case cases[] = {
        {" 1f", TRUE, 31},
        {"1g", FALSE, 0},
        {"12345678901234567", FALSE, 0},  // 17 digits
        {"ffffffffffffffff", TRUE, ~0ull},
        {"   ", TRUE, 0},                 // no digits: 0
        {"", TRUE, 0},
        {"\t1", FALSE, 0},                // only 0x20 is a blank
        {"1f ", FALSE, 0},                // trailing blank
        {"DeadBeef", TRUE, 0xDEADBEEFull},
    };
    for (const Case& c : cases) {
        // A marker value: on failure the output must be left as it was, so a caller's default
        // survives bad text.
        ULONG64 value = 0x5A5A;
        EXPECT_EQ(ParseHexU64(c.text, &value), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(value, c.ok ? c.value : 0x5A5A) << '"' << c.text << '"';
    }
}

// Parsing stops at the first character that is no digit and reports no error, so "x1", an empty
// string and "0" cannot be told apart by the result.
TEST(ParseDecimalU32, LeadingDigitsOnly)
{
    EXPECT_EQ(ParseDecimalU32("1234"), 1234u);
    EXPECT_EQ(ParseDecimalU32("42abc7"), 42u);
    EXPECT_EQ(ParseDecimalU32("x1"), 0u);
    EXPECT_EQ(ParseDecimalU32(""), 0u);
    EXPECT_EQ(ParseDecimalU32("4294967295"), 4294967295u);
}

// Flipping the low bit equals a logical not for 0 and 1 only; 2 would become 3 and still count as
// true.
TEST(InvertBoolean, FlipsTheLowBit)
{
    EXPECT_EQ(InvertBoolean(TRUE), FALSE);
    EXPECT_EQ(InvertBoolean(FALSE), TRUE);
}

// Only the sign of the result is checked, so callers should not rely on its size. Block is
// declared inside the test, so the function has to accept a caller's own type with a count member.
TEST(CompareBlockCounts, OrdersByCount)
{
    struct Block {
        ULONG count;
    };
    EXPECT_LT(CompareBlockCounts(Block{3}, Block{5}), 0);
    EXPECT_GT(CompareBlockCounts(Block{5}, Block{3}), 0);
    EXPECT_EQ(CompareBlockCounts(Block{4}, Block{4}), 0);
}

// The unit conversion of elapsed performance-counter ticks, at the
// platform's 10 MHz and at other frequencies.
TEST(OsalElapsedTicksToUnits, ConvertsEveryUnitWithoutOverflow)
{
    constexpr LONGLONG kHz = 10'000'000;
    struct Case {
        LONGLONG ticks;
        LONGLONG frequency;
        ULONG unit;
        LONGLONG expected;
    };
    // Fractions are dropped: 12,345 ticks at 10 MHz are 1,234.5 us and give 1,234. Splitting off
    // whole seconds first keeps products small: 10,000,000,003 ticks are 1000 s and 3 ticks, and 3
    // x 10^9 / 10^7 = 300 ns. At 20 GHz even the remainder, 15 x 10^9 ticks, times 10^9 passes
    // 2^63, yet 0.75 s must come out whole. A zero or negative frequency gives 0 instead of a
    // division.
    const Case cases[] = {
        {12'345, kHz, OsalUnitNanoseconds, 1'234'500},
        {12'345, kHz, OsalUnitMicroseconds, 1'234},
        {12'345, kHz, OsalUnitMilliseconds, 1},
        {25'000'000, kHz, OsalUnitSeconds, 2},
        {25'000'000, kHz, 7, 2},  // any other unit: as seconds
        // 5 s in nanoseconds is past 2^32.
        {50'000'000, kHz, OsalUnitNanoseconds, 5'000'000'000},
        // 1000 s in nanoseconds: ticks x 10^9 would pass 2^63.
        {10'000'000'000, kHz, OsalUnitNanoseconds, 1'000'000'000'000},
        {10'000'000'003, kHz, OsalUnitNanoseconds, 1'000'000'000'300},
        // a year of ticks in microseconds
        {315'360'000'000'000, kHz, OsalUnitMicroseconds, 31'536'000'000'000},
        // a counter of 3 GHz and of 10 GHz (beyond the exact remainder product)
        {3'000'000'001, 3'000'000'000, OsalUnitNanoseconds, 1'000'000'000},
        {25'000'000'000, 10'000'000'000, OsalUnitNanoseconds, 2'500'000'000},
        {35'000'000'000, 20'000'000'000, OsalUnitNanoseconds, 1'750'000'000},
        {12'345, 0, OsalUnitNanoseconds, 0},
        {12'345, -5, OsalUnitNanoseconds, 0},
    };
    for (const Case& c : cases) {
        // The start is 1000 and not 0, so a conversion that used the end value alone would fail.
        EXPECT_EQ(OsalElapsedTicksToUnits(1000, 1000 + c.ticks, c.frequency, c.unit), c.expected)
            << c.ticks << " ticks at " << c.frequency << " Hz, unit " << c.unit;
    }
}

}  // namespace

// ---------------------------------------------------------------- on the simulated machine

namespace {

// For functions that write traces or depend on the registered NDIS version; they are called on a
// simulated thread through OnThread.
class OsalUtilitiesSimTest : public ServicesFixture {};

TEST_F(OsalUtilitiesSimTest, UnicastMacRejectionsAreTracedWithTheirReason)
{
    struct Case {
        UCHAR mac[6];
        BOOLEAN valid;
        const char* reason;
    };
    // The broadcast address also has the multicast bit set, the lowest of the first byte, so it
    // gets its own reason only if it is tested before multicast. The last address differs from
    // all-zero in its final byte alone, which shows that all six bytes count.
    const Case cases[] = {
        {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, FALSE, "multicast"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, FALSE, "broadcast"},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, FALSE, "all-zero"},
        {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, TRUE, nullptr},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, TRUE, nullptr},
    };
    for (const Case& c : cases) {
        // Traces pile up over the loop, so each case is measured against the count before its
        // call.
        const std::size_t before = TracesWith("rejected").size();
        // Neither TRUE nor FALSE, so a result that was never set fails the comparison.
        BOOLEAN valid = 2;
        OnThread([&] { valid = IsValidUnicastMac(c.mac); });
        EXPECT_EQ(valid, c.valid);
        const auto lines = TracesWith("rejected");
        if (c.reason == nullptr) {
            EXPECT_EQ(lines.size(), before);
        } else {
            // Stops the test if no line was added, because back() on an empty vector is undefined.
            ASSERT_EQ(lines.size(), before + 1);
            EXPECT_NE(lines.back().find(c.reason), std::string::npos) << lines.back();
        }
    }
}

// The (revision, size) pairs that count depend on the NDIS version the
// driver registered with.
TEST_F(OsalUtilitiesSimTest, CheckNdisObjectRevisionByNdisVersion)
{
    constexpr UCHAR kType = 0x80;
    // Pairs: (1, 100) (2, 104) (3, 108) (4, 112) (5, 116).
    const auto check = [&](UCHAR type, UCHAR revision, USHORT size) {
        NDIS_OBJECT_HEADER header = {type, revision, size};
        NDIS_STATUS status = 0;
        OnThread([&] { status = CheckNdisObjectRevision(&header, kType, 1, 100, 2, 104, 3, 108, 4, 112, 5, 116); });
        return status;
    };
    struct Case {
        std::uint32_t ndisVersion;
        int lastAcceptedPair;  // 0: none, the version is not supported
    };
    // Versions are matched one by one, not as a range: 6.40 lies between 6.30 and 6.50 and 6.81
    // between 6.80 and 6.82, yet neither is supported. Under 6.20 the pair (3, 108) passes and (4,
    // 112) is invalid data.
    const Case cases[] = {
        {sim::NdisSettings::Version(6, 20), 3}, {sim::NdisSettings::Version(6, 30), 4},
        {sim::NdisSettings::Version(6, 50), 5}, {sim::NdisSettings::Version(6, 60), 5},
        {sim::NdisSettings::Version(6, 80), 5}, {sim::NdisSettings::Version(6, 82), 5},
        {sim::NdisSettings::Version(6, 85), 5}, {sim::NdisSettings::Version(6, 40), 0},
        {sim::NdisSettings::Version(6, 81), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ndisVersion);
        UseNdisVersion(c.ndisVersion);
        for (int pair = 1; pair <= 5; ++pair) {
            const NDIS_STATUS expected = c.lastAcceptedPair == 0       ? STATUS_NOT_SUPPORTED
                                         : pair <= c.lastAcceptedPair ? NDIS_STATUS_SUCCESS
                                                                      : NDIS_STATUS_INVALID_DATA;
            // The size follows from the pair number: 96 + 4 x 1 = 100 up to 96 + 4 x 5 = 116, in
            // step with the list inside check.
            EXPECT_EQ(check(kType, static_cast<UCHAR>(pair), static_cast<USHORT>(96 + 4 * pair)), expected)
                << "pair " << pair;
        }
    }
    // The loop ends on 6.81, where the answer is STATUS_NOT_SUPPORTED whatever the header holds. A
    // supported version is needed for the header itself to be judged.
    UseNdisVersion(sim::NdisSettings::Version(6, 30));
    EXPECT_EQ(check(0x81, 1, 100), NDIS_STATUS_INVALID_DATA);  // wrong type
    EXPECT_EQ(check(kType, 1, 104), NDIS_STATUS_INVALID_DATA); // revision of one pair, size of another
    EXPECT_EQ(check(kType, 2, 100), NDIS_STATUS_INVALID_DATA);

    // Unused pairs (revision 0) match nothing, not even an all-zero header.
    NDIS_STATUS status = 0;
    OnThread([&] {
        // The type is correct, so the rejection can come only from the revision and size, which
        // equal the unused (0, 0) pairs.
        NDIS_OBJECT_HEADER header = {kType, 0, 0};
        status = CheckNdisObjectRevision(&header, kType, 1, 100, 0, 0, 0, 0, 0, 0, 0, 0);
    });
    EXPECT_EQ(status, NDIS_STATUS_INVALID_DATA);
}

}  // namespace
