// DefinedValue, CpuNumber and MemoryCursor: packing, the answers of
// undefined values with their failed-check reports, and the cursor
// arithmetic.
#include <gtest/gtest.h>

#include "CpuNumber.h"
#include "DefinedValue.h"
#include "MemoryCursor.h"
#include "tests/unit/SystemServices/ServicesFixture.h"

namespace {

// The topology gives eight processors in two groups of four, so index 5 exists and index 99 does
// not.
class ValueTypesTest : public ServicesFixture {
protected:
    ValueTypesTest() : ServicesFixture({.topology = {2, 4, 2}}) {}

    std::size_t FailedCheckCount(const std::string& expression) { return FailedChecks(expression).size(); }
};

TEST_F(ValueTypesTest, DefinedValuePacksAndReportsUndefinedReads)
{
    ExpectFailedChecks();
    OnThread([&] {
        DefinedValue<LONG> undefined;
        EXPECT_FALSE(undefined.Defined());
        EXPECT_FALSE(undefined.IsAll());
        // The value fills the low 32 bits and the two flags take a byte each above them; in the
        // word checked further down both flags are 1 and the value is 7.
        EXPECT_EQ(undefined.ToWord(), 0x00000000FFFFFFFEull);  // -2, not defined, not all
        // Reading an undefined value answers 0, not the stored -2, and reports a failed check. The
        // single report counted after the thread ends is this one, so Defined(), IsAll() and
        // ToWord() have to stay silent.
        EXPECT_EQ(undefined.Value(), 0);

        DefinedValue<ULONG> vector(7);
        vector.SetAll(TRUE);
        EXPECT_EQ(vector.ToWord(), 0x0000010100000007ull);
        EXPECT_EQ(vector.Value(), 7u);

        const DefinedValue<ULONG> copy = DefinedValue<ULONG>::FromWord(vector.ToWord());
        EXPECT_TRUE(copy.Defined());
        EXPECT_TRUE(copy.IsAll());
        EXPECT_EQ(copy.Value(), 7u);

        const DefinedValue<LONG> all = DefinedValue<LONG>::All();
        EXPECT_TRUE(all.IsAll());
        EXPECT_FALSE(all.Defined());
    });
    EXPECT_EQ(FailedCheckCount("FALSE"), 1u);
    EXPECT_NE(TracesWith("DefinedValue.h").size(), 0u);
}

TEST_F(ValueTypesTest, CpuNumberFromIndex)
{
    ExpectFailedChecks();
    OnThread([&] {
        // Two groups of four processors: index 5 is group 1, number 1.
        const CpuNumber cpu(5u);
        EXPECT_TRUE(cpu.Defined());
        EXPECT_EQ(cpu.Group(), 1);
        EXPECT_EQ(cpu.Number(), 1);
        EXPECT_EQ(cpu.Packed(), 0x00010001u);
        // The fields start with all bits set, so a 0 in Reserved proves that the call writes it.
        PROCESSOR_NUMBER processor = {0xFFFF, 0xFF, 0xFF};
        cpu.ToProcessorNumber(&processor);
        EXPECT_EQ(processor.Group, 1);
        EXPECT_EQ(processor.Number, 1);
        EXPECT_EQ(processor.Reserved, 0);
    });
    // A processor that exists reports nothing, so the three reports counted at the end come from
    // reading the missing one.
    EXPECT_EQ(FailedCheckCount("FALSE"), 0u);

    OnThread([&] {
        const CpuNumber missing(99u);  // no such processor
        EXPECT_FALSE(missing.Defined());
        EXPECT_EQ(missing.Group(), 9);
        EXPECT_EQ(missing.Number(), 99);
        PROCESSOR_NUMBER processor = {0xFFFF, 0xFF, 0xFF};
        missing.ToProcessorNumber(&processor);
        EXPECT_EQ(processor.Group, 9);
        EXPECT_EQ(processor.Number, 99);
        EXPECT_EQ(processor.Reserved, 0);
    });
    EXPECT_EQ(FailedCheckCount("Status == STATUS_SUCCESS"), 1u);
    EXPECT_EQ(FailedCheckCount("FALSE"), 3u);
}

TEST_F(ValueTypesTest, MemoryCursorAdvancesAndAligns)
{
    ExpectFailedChecks();
    OnThread([&] {
        MemoryCursor cursor;
        EXPECT_EQ(cursor.Advance(100), 100u);
        // AlignUp returns the bytes skipped, not the new position, and Total adds them to the
        // advances: 100 + 28 = 128.
        EXPECT_EQ(cursor.AlignUp(64), 28u);  // 100 -> 128
        EXPECT_EQ(cursor.Cursor(), 128u);
        EXPECT_EQ(cursor.Total(), 128u);
        EXPECT_EQ(cursor.AlignUp(128), 0u);  // already aligned
        EXPECT_EQ(cursor.AlignUp(4096), 3968u);
        EXPECT_EQ(cursor.Total(), 4096u);

        MemoryCursor based(0x1003);
        // The starting position is not part of Total: going from 0x1003 to 0x1010 counts 13 bytes.
        EXPECT_EQ(based.AlignUp(16), 13u);
        EXPECT_EQ(based.Cursor(), 0x1010u);
        EXPECT_EQ(based.Total(), 13u);
        // Alignments that are not powers of two move nothing.
        EXPECT_EQ(based.AlignUp(0), 0u);
        EXPECT_EQ(based.AlignUp(24), 0u);
        EXPECT_EQ(based.Cursor(), 0x1010u);
    });
    // One trace for each refused alignment, 0 and 24; the granted ones leave none.
    EXPECT_EQ(TracesWith("MemoryCursor.h").size(), 2u);
}

}  // namespace
