// The length rules of the VF mailbox messages: each opcode at its rule and
// one byte either side, each counted list at n = 0, 1, its maximum and one
// past it (and below its minimum), the resource request by the negotiated
// version, the keyed RSS messages, and the opcodes the protocol does not
// know.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Products/SingleRootIoVirtualizationQel.h"
#include "Products/VfMailbox.h"

namespace {

// An empty message is passed as a null pointer with length 0, so the validator must not read the
// buffer before it has looked at the length. The version defaults to 1.1; only the resource
// request is tested with others.
LONG Validate(ULONG opcode, const std::vector<UCHAR>& bytes, ULONG major = 1, ULONG minor = 1)
{
    return SingleRootIoVirtualizationQel::ValidateVfMessage(
        major, minor, opcode, bytes.empty() ? nullptr : bytes.data(), static_cast<ULONG>(bytes.size()));
}

constexpr LONG kOk = 0;
// Kept apart from kUnknown, so the tests can tell a known opcode of the wrong size from one that
// is not in the protocol.
constexpr LONG kBad = vfmsg::kBadLength;
constexpr LONG kUnknown = vfmsg::kUnknownOpcode;

struct FixedCase {
    ULONG opcode;
    ULONG length;
};

TEST(VfMailboxValidation, FixedLengthOpcodesTakeExactlyTheirLength)
{
    // The payload is filled with 0xA5 to show that only the length decides for these opcodes.
    const FixedCase cases[] = {{1, 8},    {2, 0},     {4, 24},    {5, 40},    {8, 12},  {9, 12}, {14, 4}, {15, 12},
                               {22, 0},   {25, 0},    {26, 8},    {27, 0},    {28, 0},  {29, 2}, {31, 0}, {32, 272},
                               {33, 272}, {45, 2444}, {46, 2444}, {47, 2616}, {48, 12}, {50, 0}, {51, 0}, {54, 16},
                               {55, 16},  {56, 16},   {57, 16},   {58, 16},   {59, 16}, {66, 0}};
    for (const FixedCase& c : cases) {
        EXPECT_EQ(Validate(c.opcode, std::vector<UCHAR>(c.length, 0xA5)), kOk) << c.opcode;
        EXPECT_EQ(Validate(c.opcode, std::vector<UCHAR>(c.length + 1, 0xA5)), kBad) << c.opcode;
        // A length of 0 has no shorter neighbour, and length - 1 would wrap around.
        if (c.length > 0) {
            EXPECT_EQ(Validate(c.opcode, std::vector<UCHAR>(c.length - 1, 0xA5)), kBad) << c.opcode;
        }
    }
}

// A message of n entries is base + per * n bytes long, with n stored little-endian in countBytes
// bytes at countOffset. The minimum is a separate bound: opcode 6 has minimum and base both 72,
// while opcode 21 has base 4 and minimum 16, already room for one entry.
struct ListCase {
    ULONG opcode;
    ULONG minimum;
    ULONG countOffset;
    ULONG countBytes;
    ULONG maxCount;
    ULONG base;
    ULONG per;
};

// Count and length are separate arguments, so a message can claim one count and have the size of
// another. For opcode 6, n = 1022 (0x03FE) puts 0xFE at byte 2 and 0x03 at byte 3. The loop also
// stops at the end of a message too short for its count.
std::vector<UCHAR> ListOf(const ListCase& c, ULONG n, ULONG length)
{
    std::vector<UCHAR> bytes(length, 0);
    for (ULONG i = 0; i < c.countBytes && c.countOffset + i < length; ++i)
        bytes[c.countOffset + i] = static_cast<UCHAR>(n >> (8 * i));
    return bytes;
}

TEST(VfMailboxValidation, CountedListsTakeTheirCountWithinItsBoundsAndTheExactLength)
{
    const ListCase cases[] = {
        {6, 72, 2, 2, 1022, 72, 64}, {7, 14, 0, 2, 5460, 14, 12},  {10, 12, 2, 2, 8190, 12, 8},
        {11, 12, 2, 2, 8190, 12, 8}, {12, 6, 2, 2, 32764, 6, 2},   {13, 6, 2, 2, 32764, 6, 2},
        {21, 16, 0, 4, 5459, 4, 12}, {30, 24, 0, 4, 4094, 8, 16},  {52, 40, 2, 2, 2046, 8, 32},
        {53, 40, 2, 2, 2046, 8, 32}, {67, 12, 2, 2, 0xFFFF, 8, 4}, {107, 16, 4, 2, 8189, 8, 8},
        {108, 16, 4, 2, 8189, 8, 8}, {111, 24, 2, 2, 4094, 8, 16},
    };
    for (const ListCase& c : cases) {
        // The smallest message that the count can make valid.
        ULONG one = c.base + c.per;
        while (one < c.minimum) one += c.per;
        // Comes to 1 for each row of this table: opcode 6 takes 72 + 64 = 136 bytes, opcode 21
        // takes 4 + 12 = 16.
        const ULONG nOne = (one - c.base) / c.per;
        EXPECT_EQ(Validate(c.opcode, ListOf(c, nOne, one)), kOk) << c.opcode;
        EXPECT_EQ(Validate(c.opcode, ListOf(c, nOne, one + 1)), kBad) << c.opcode;
        EXPECT_EQ(Validate(c.opcode, ListOf(c, nOne, one - 1)), kBad) << c.opcode;
        // For opcode 6 the 72 bytes match a count of 0 exactly, so it is the empty list itself
        // that is refused.
        EXPECT_EQ(Validate(c.opcode, ListOf(c, 0, c.minimum)), kBad) << c.opcode << " n = 0";
        EXPECT_EQ(Validate(c.opcode, ListOf(c, 0, c.minimum - 1)), kBad) << c.opcode << " below the minimum";
        // A maximum of 0xFFFF fills the two-byte count, and one more would wrap to 0, so opcode 67
        // has no upper edge to test.
        if (c.maxCount < 0xFFFF) {
            EXPECT_EQ(Validate(c.opcode, ListOf(c, c.maxCount, c.base + c.per * c.maxCount)), kOk) << c.opcode;
            EXPECT_EQ(Validate(c.opcode, ListOf(c, c.maxCount + 1, c.base + c.per * (c.maxCount + 1))), kBad)
                << c.opcode << " n = max + 1";
        }
    }
    // The edge the VF drivers know: one pair is 136 bytes, 72 bytes with
    // none fails.
    EXPECT_EQ(Validate(6, ListOf(cases[0], 1, 136)), kOk);
    EXPECT_EQ(Validate(6, ListOf(cases[0], 0, 72)), kBad);
    // The message is 65524 bytes and matches its count, so only the bound on the count can refuse
    // it.
    EXPECT_EQ(Validate(21, ListOf(cases[6], 5460, 4 + 12 * 5460)), kBad) << "21 allows 5459";
}

TEST(VfMailboxValidation, TheResourceRequestCarriesItsCapabilitiesOnlyAtVersionOneOne)
{
    EXPECT_EQ(Validate(3, std::vector<UCHAR>(4), 1, 1), kOk);
    EXPECT_EQ(Validate(3, {}, 1, 1), kBad);
    EXPECT_EQ(Validate(3, std::vector<UCHAR>(5), 1, 1), kBad);
    EXPECT_EQ(Validate(3, std::vector<UCHAR>(3), 1, 1), kBad);
    // Both numbers have to match 1.1. With any other pair here, even the higher 2.0, the request
    // must be empty.
    for (auto [major, minor] : {std::pair<ULONG, ULONG>{0, 0}, {1, 0}, {0, 5}, {2, 0}}) {
        EXPECT_EQ(Validate(3, {}, major, minor), kOk) << major << "." << minor;
        EXPECT_EQ(Validate(3, std::vector<UCHAR>(4), major, minor), kBad) << major << "." << minor;
        EXPECT_EQ(Validate(3, std::vector<UCHAR>(1), major, minor), kBad) << major << "." << minor;
    }
}

TEST(VfMailboxValidation, KeyedMessagesAndRdmaMessages)
{
    // Writes the key length little-endian at byte 2, and leaves it out of messages too short to
    // hold it.
    auto keyed = [](ULONG k, ULONG length) {
        std::vector<UCHAR> bytes(length, 0);
        if (length >= 4) {
            bytes[2] = static_cast<UCHAR>(k);
            bytes[3] = static_cast<UCHAR>(k >> 8);
        }
        return bytes;
    };
    // The expected length is 5 + k but at least 6: key lengths 0 and 1 both take 6 bytes, 39 takes
    // 44 and 40 takes 45.
    for (ULONG opcode : {23u, 24u}) {
        EXPECT_EQ(Validate(opcode, keyed(0, 6)), kOk);
        EXPECT_EQ(Validate(opcode, keyed(0, 7)), kBad);
        EXPECT_EQ(Validate(opcode, keyed(0, 5)), kBad);
        EXPECT_EQ(Validate(opcode, keyed(40, 45)), kOk);
        EXPECT_EQ(Validate(opcode, keyed(40, 44)), kBad);
        EXPECT_EQ(Validate(opcode, keyed(40, 46)), kBad);
        EXPECT_EQ(Validate(opcode, keyed(39, 44)), kOk) << "valid; the handler refuses it";
        EXPECT_EQ(Validate(opcode, keyed(1, 6)), kOk);
    }
    // This opcode has a lower bound only: one byte and 4096 bytes both pass, an empty message does
    // not.
    EXPECT_EQ(Validate(20, {}), kBad);
    EXPECT_EQ(Validate(20, {7}), kOk);
    EXPECT_EQ(Validate(20, std::vector<UCHAR>(4096)), kOk);
}

TEST(VfMailboxValidation, OpcodesOutsideTheProtocolAreUnknownAtAnyLength)
{
    // The gaps between the opcodes tested above, with 0 and values far past the last one.
    std::vector<ULONG> unknown = {0, 16, 17, 18, 19, 49, 109, 110, 112, 1000, 0xFFFFFFFF};
    for (ULONG o = 34; o <= 44; ++o) unknown.push_back(o);
    for (ULONG o = 60; o <= 65; ++o) unknown.push_back(o);
    for (ULONG o = 68; o <= 106; ++o) unknown.push_back(o);
    for (ULONG opcode : unknown) {
        EXPECT_EQ(Validate(opcode, {}), kUnknown) << opcode;
        // Opcode 54 accepts 16 bytes, so a length that is right elsewhere does not make an unknown
        // opcode valid or turn the answer into kBad.
        EXPECT_EQ(Validate(opcode, std::vector<UCHAR>(16)), kUnknown) << opcode;
    }
}

}  // namespace
