// Trace tags, the formatter, the row builder and hex dumps, the failed-check
// trace, and the ETW writers with the adapter identity.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "EtwProvider.h"
#include "SimFixture.h"
#include "Trace.h"
#include "TraceGlue.h"
#include "sim/Sinks.h"
#include "trace/TraceState.h"

namespace {

// Captures the lines and ETW events that the driver's trace code writes to simulated sinks and
// compares their text, levels and payloads. The fixture starts tracing before each test and stops
// it afterwards; Session sets what the trace session accepts and empties the sinks, so a case
// starts with no earlier output. ETW tests register the provider, enable it, write and unregister.
// Tests that cause a failed check on purpose call ExpectFailedChecks first, because the shared
// fixture holds such checks against a test at tear-down.
class TraceGlueTest : public SimFixture {
protected:
    TraceGlueTest() { WppInitTracing(nullptr, nullptr); }
    // Runs before the base destructor, so tracing stops while the simulated machine still exists.
    ~TraceGlueTest() override { WppCleanupTracing(nullptr); }

    // Copies the text of the captured lines in the order they were written, so the result stays
    // valid when the sinks are cleared.
    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        for (const auto& t : machine.State<sim::Sinks>().Traces()) lines.push_back(t.text);
        return lines;
    }
    // Clearing drops ETW records as well as trace lines; the event tests rely on both.
    void Session(std::uint8_t level, std::uint32_t flags) {
        machine.State<sim::WppState>().Set(level, flags);
        machine.State<sim::Sinks>().Clear();
    }
};

TEST(TraceTags, LevelTagsAndDriverTags) {
    // Indexed by level: 0, 1 and 6 have no tag text.
    const char* levels[] = {"", "", "ERR", "WRN", "INF", "VRB", ""};
    for (UCHAR level = 0; level <= 6; ++level) EXPECT_STREQ(TraceLevelTag(level), levels[level]) << int(level);

    // The number is printed in hexadecimal without padding, so 0x1F gives "[1F]", and a missing
    // number gives "[?]". The 21-letter name is cut to 15 characters, which leaves no room for the
    // bracket.
    const struct {
        const char* name;
        bool numbered;
        ULONG number;
        const char* tag;
    } tags[] = {
        {"qela", false, 0, "qela[?]"},      {"qela", true, 0x1F, "qela[1F]"},
        {"qela64x", false, 0, "qela[?]"},   {"q12345", false, 0, "q12[?]"},
        {"ab12", false, 0, "ab12[?]"},      {"abcdefghijklmnopqrstu", false, 0, "abcdefghijklmno"},
        {"qela", true, 0xFFFFFFFF, "qela[FFFFFFFF]"},
    };
    for (const auto& t : tags) {
        CHAR out[kTraceTagLength];
        FormatTraceTag(t.name, t.numbered ? &t.number : nullptr, out);
        EXPECT_STREQ(out, t.tag) << t.name;
    }
    EXPECT_STREQ(DriverTagGet(), "qela[?]");
    CHAR adapter[kTraceTagLength];
    FormatDriverTag(adapter, 3);
    EXPECT_STREQ(TraceAdapterTag(adapter), "qela[3]");
    // Without an adapter tag the driver's own tag is used, so the line still has a prefix.
    EXPECT_STREQ(TraceAdapterTag(nullptr), "qela[?]");
}

TEST(TraceFormatting, FormatsLikePrintfWithinTheBuffer) {
    // Room for 15 characters and the terminator.
    CHAR out[16];
    EXPECT_EQ(TraceFormat(out, sizeof out, "%02X", 0x5u), 2u);
    EXPECT_STREQ(out, "05");

    EXPECT_EQ(TraceFormat(out, sizeof out, "%d|%u|%x", -12, 7u, 0xABCu), 9u);
    EXPECT_STREQ(out, "-12|7|abc");
    EXPECT_EQ(TraceFormat(out, sizeof out, "[%-4s][%3s]", "ab", "c"), 11u);
    EXPECT_STREQ(out, "[ab  ][  c]");
    // The full result is 15 digits, a space and a percent sign, 17 in all; the first 15 are kept.
    EXPECT_EQ(TraceFormat(out, sizeof out, "%llX %%", 0x123456789ABCDEFull), 17u);
    EXPECT_STREQ(out, "123456789ABCDEF");  // cut to the buffer, the length says what it would take
    // A size of zero still returns the full length, so a caller can measure a text before
    // providing room for it.
    EXPECT_EQ(TraceFormat(out, 0, "abc"), 3u);
    // A plain %X reads 32 bits, so -1 gives eight digits and not sixteen.
    EXPECT_EQ(TraceFormat(out, sizeof out, "%X", -1), 8u);
    EXPECT_STREQ(out, "FFFFFFFF");
    // The count of 2 is "x" and the space; formatting stops short of the number instead of reading
    // an argument that was not passed.
    EXPECT_EQ(TraceFormat(out, sizeof out, "%s %d", "x"), 2u);  // a missing argument writes nothing
    EXPECT_STREQ(out, "x ");
}

TEST_F(TraceGlueTest, TextTableRowsAndTheirLimits) {
    ExpectFailedChecks();
    TraceTextTable table(2, 4, ' ');
    // Four cells of two characters and three separators: 4 * 2 + 3 = 11.
    EXPECT_EQ(table.MaxCharsInRow(), 11u);
    EXPECT_FALSE(table.AddElement("%02X", 1u));
    EXPECT_FALSE(table.AddElement("%02X", 2u));
    EXPECT_FALSE(table.AddElement("%02X", 3u));
    // True means that this element completed the row. The extra one below returns false, so false
    // does not promise that there is room.
    EXPECT_TRUE(table.AddElement("%02X", 4u));
    EXPECT_FALSE(table.AddElement("%02X", 5u));  // full: nothing added
    EXPECT_STREQ(table.Text(), "01 02 03 04");

    TraceTextTable packed(2, 3, 0);
    // A separator of 0 means none, which leaves 3 * 2 = 6 characters.
    EXPECT_EQ(packed.MaxCharsInRow(), 6u);
    // Opened before the wide element is added, since the failed check can only be found below if
    // the session accepts its line.
    Session(TRACE_LEVEL_VERBOSE, 0xFFFFFFFF);
    packed.AddElement("%s", "abcd");  // wider than a cell: a failed check, the row still ends at its limit
    // "abcd" used four of the six characters, so two more fill the row although only two of its
    // three elements were added.
    EXPECT_TRUE(packed.AddElement("%s", "ef"));
    EXPECT_STREQ(packed.Text(), "abcdef");
    bool reported = false;
    for (const auto& line : Lines()) reported |= line.find("elementCharCount <= m_maxElementWidth") != std::string::npos;
    EXPECT_TRUE(reported);
}

TEST_F(TraceGlueTest, HexDumpsRowsOfSixteen) {
    std::vector<UCHAR> data(40);
    // Forty bytes from A0 to C7 make two full rows and one of eight.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>(0xA0 + i);
    const std::string row0 = "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF";
    const std::string row2 = "C0 C1 C2 C3 C4 C5 C6 C7";
    const struct {
        ULONG length;
        std::vector<std::string> rows;
    } cases[] = {{0, {}}, {16, {row0}}, {40, {row0, "B0 B1 B2 B3 B4 B5 B6 B7 B8 B9 BA BB BC BD BE BF", row2}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        Session(TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL);
        // One header line comes before the rows, so 40 bytes give four lines and an empty dump
        // gives the header alone. The null tag prints as the driver's.
        TraceHexBytes(nullptr, TRACE_LEVEL_INFORMATION, "RSS key", data.data(), c.length);
        std::vector<std::string> lines = Lines();
        ASSERT_EQ(lines.size(), c.rows.size() + 1);
        // Only the start is compared because the address differs from run to run.
        EXPECT_EQ(lines[0].rfind("qela[?] INF RSS key: address 0x", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(", length " + std::to_string(c.length)), std::string::npos);
        for (std::size_t i = 0; i < c.rows.size(); ++i) EXPECT_EQ(lines[i + 1], "qela[?] INF " + c.rows[i]);

        Session(TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL);
        // No header here, so an empty log writes no line at all; the given adapter tag replaces
        // the driver's.
        TraceFirmwareLogBytes("qela[2]", TRACE_LEVEL_INFORMATION, data.data(), c.length);
        ASSERT_EQ(Lines().size(), c.rows.size());
        if (!c.rows.empty()) {
            EXPECT_EQ(Lines()[0], "qela[2] INF " + c.rows[0]);
        }
    }
    // Sixteen pairs of digits and fifteen spaces: 32 + 15.
    EXPECT_EQ(row0.size(), 47u);
    // Not written above the session's level or without flag bit 0.
    Session(TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL);
    TraceHexBytes(nullptr, TRACE_LEVEL_INFORMATION, "key", data.data(), 16);
    Session(TRACE_LEVEL_VERBOSE, ~KORVU_TRACE_FLAG_GENERAL);
    TraceHexBytes(nullptr, TRACE_LEVEL_INFORMATION, "key", data.data(), 16);
    EXPECT_TRUE(Lines().empty());
}

TEST_F(TraceGlueTest, FailedChecksAreTracedAtWarningWithFlagBitZero) {
    ExpectFailedChecks();
    // Level and flag must both allow the line. A session at error level is too strict for a
    // warning even with every flag set, and 0xFFFFFFFE lacks just bit 0, so verbose alone is not
    // enough.
    const struct {
        std::uint8_t level;
        std::uint32_t flags;
        bool traced;
    } cases[] = {{TRACE_LEVEL_WARNING, 0x1, true},
                 {TRACE_LEVEL_VERBOSE, 0xFFFFFFFF, true},
                 {TRACE_LEVEL_ERROR, 0xFFFFFFFF, false},
                 {TRACE_LEVEL_VERBOSE, 0xFFFFFFFE, false}};
    for (const auto& c : cases) {
        Session(c.level, c.flags);
        TraceFailedCheck("count <= limit", "Framework/Thing.cpp", 42);
        ASSERT_EQ(Lines().size(), c.traced ? 1u : 0u) << int(c.level) << " " << c.flags;
        if (c.traced) {
            EXPECT_EQ(Lines()[0], "qela[?] WRN Check failed: Framework/Thing.cpp(42): count <= limit");
        }
    }
}

// Every trace line of the driver is a software-trace line: the plain trace
// of code without an adapter is gated by level and the general flag bit as
// the others are, and nothing goes to the debugger's print channel.
TEST_F(TraceGlueTest, PlainTraceLinesAreSoftwareTraceLinesGatedByLevelAndTheGeneralFlag) {
    // The traced line is informational: a warning session leaves it out, and so does a verbose one
    // without the general flag or one at level 0.
    const struct {
        std::uint8_t level;
        std::uint32_t flags;
        bool traced;
    } cases[] = {{TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL, true},
                 {TRACE_LEVEL_WARNING, 0xFFFFFFFF, false},
                 {TRACE_LEVEL_VERBOSE, ~KORVU_TRACE_FLAG_GENERAL, false},
                 {0, 0xFFFFFFFF, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.level) << " " << c.flags);
        Session(c.level, c.flags);
        QEL_TRACE(TRACE_LEVEL_INFORMATION, "shared memory of %u bytes", 4096u);
        const auto& traces = machine.State<sim::Sinks>().Traces();
        ASSERT_EQ(traces.size(), c.traced ? 1u : 0u);
        if (c.traced) {
            EXPECT_EQ(traces[0].text, "qela[?] INF shared memory of 4096 bytes");
            EXPECT_EQ(traces[0].level, TRACE_LEVEL_INFORMATION);
            // The macro takes no flag argument, so the general flag must come from the macro
            // itself.
            EXPECT_EQ(traces[0].flags, KORVU_TRACE_FLAG_GENERAL);
        }
    }
    Session(TRACE_LEVEL_VERBOSE, 0xFFFFFFFF);
    // The session accepts everything and the line is an error, so only the stopped tracing can
    // explain its absence. Tracing is started again because the fixture's destructor stops it once
    // more.
    WppCleanupTracing(nullptr);
    QEL_TRACE(TRACE_LEVEL_ERROR, "after tracing stopped");
    WppInitTracing(nullptr, nullptr);
    EXPECT_TRUE(Lines().empty());
}

TEST_F(TraceGlueTest, EachSourceFileTracesWithItsOwnFixedMessageGuid) {
    ExpectFailedChecks();
    Session(TRACE_LEVEL_VERBOSE, 0xFFFFFFFF);
    QEL_TRACE(TRACE_LEVEL_INFORMATION, "first line here");
    KORVU_TRACE(TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT, "second line here");
    TraceFailedCheck("x", "Thing.cpp", 1);  // written in TraceGlue.cpp
    const sim::WppState& wpp = machine.State<sim::WppState>();
    const auto* first = wpp.LastLineWith("first line here");
    const auto* second = wpp.LastLineWith("second line here");
    const auto* check = wpp.LastLineWith("Check failed");
    ASSERT_TRUE(first != nullptr && second != nullptr && check != nullptr);
    auto same = [](const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; };
    // The two lines come from different macros with different levels and flags, yet share one GUID
    // because they are in the same source file.
    EXPECT_TRUE(same(first->messageGuid, second->messageGuid));
    EXPECT_TRUE(same(first->messageGuid, WppFileMessageGuid("TraceGlueTest.cpp")));
    // The GUID belongs to the file that writes the line; the "Thing.cpp" passed as an argument has
    // no influence on it.
    EXPECT_TRUE(same(check->messageGuid, WppFileMessageGuid("TraceGlue.cpp")));
    EXPECT_FALSE(same(first->messageGuid, check->messageGuid));

    // Fixed by the file's name alone, whatever folder the build sees it in;
    // a name-based GUID layout.
    constexpr GUID kMessage = WppFileMessageGuid("Message.cpp");
    EXPECT_TRUE(same(kMessage, WppFileMessageGuid("/work/driver/Framework/Message.cpp")));
    // Both kinds of path separator are dropped, but the extension counts as part of the name, as
    // the header below shows.
    EXPECT_TRUE(same(kMessage, WppFileMessageGuid("C:\\src\\Framework\\Message.cpp")));
    EXPECT_FALSE(same(kMessage, WppFileMessageGuid("Message.h")));
    // The top four bits of Data3 hold version 5, the name-based kind, and the top two bits of
    // Data4[0] hold the standard variant, binary 10.
    EXPECT_EQ(kMessage.Data3 >> 12, 5);
    EXPECT_EQ(kMessage.Data4[0] & 0xC0, 0x80);
}

TEST_F(TraceGlueTest, EtwEventsCarryTheAdapterOnlyWhenEnableEtwIsOn) {
    ASSERT_TRUE(NT_SUCCESS(EtwProviderRegister()));
    auto& etw = machine.State<sim::EtwState>();
    auto& sinks = machine.State<sim::Sinks>();
    // With EnableEtw off, the event is still written but carries all ones in place of index 7. The
    // index of the first case is not compared, as a disabled provider writes nothing.
    const struct {
        bool providerEnabled;
        BOOLEAN enableEtw;
        std::uint64_t index;  // what the event carries
    } cases[] = {{false, TRUE, 0}, {true, TRUE, 7}, {true, FALSE, 0xFFFFFFFFFFFFFFFFull}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.providerEnabled << " " << int(c.enableEtw));
        sinks.Clear();
        if (c.providerEnabled)
            etw.EnableProvider(KorvuEtwProviderGuid);
        else
            etw.DisableProvider(KorvuEtwProviderGuid);
        EXPECT_EQ(EtwProviderEventEnabled(kEtwEventResetDetectedHardwareHang) != FALSE, c.providerEnabled);
        EtwWriteAdapterEvent(kEtwEventResetDetectedHardwareHang, EtwAdapterIndex(c.enableEtw, 7));
        EtwWriteAdapterValueEvent(kEtwEventReceiveNblsIndicated, EtwAdapterIndex(c.enableEtw, 7), 64);
        if (!c.providerEnabled) {
            EXPECT_TRUE(sinks.Etw().empty());
            continue;
        }
        ASSERT_EQ(sinks.Etw().size(), 2u);
        const sim::EtwRecord& hang = sinks.Etw()[0];
        EXPECT_EQ(hang.id, 80);
        // Level 1 is critical, which is why this event passes the critical-only session further
        // down.
        EXPECT_EQ(hang.level, 1);
        EXPECT_EQ(hang.task, 80);
        ASSERT_EQ(hang.data.size(), 1u);
        std::uint64_t v = 0;
        // A payload field is a plain run of bytes, so it is copied into an integer rather than
        // read through a cast pointer.
        std::memcpy(&v, hang.data[0].data(), 8);
        EXPECT_EQ(v, c.index);
        const sim::EtwRecord& received = sinks.Etw()[1];
        ASSERT_EQ(received.data.size(), 2u);
        // The adapter index is field 0 in both events; the value 64 follows it as field 1.
        std::memcpy(&v, received.data[1].data(), 8);
        EXPECT_EQ(v, 64u);
    }
    // A session that takes only critical events does not get informational ones.
    sinks.Clear();
    // Enabling again with a level lowers what the session takes: of the two writes below only the
    // hardware hang arrives.
    etw.EnableProvider(KorvuEtwProviderGuid, TRACE_LEVEL_CRITICAL);
    EtwWriteAdapterEvent(kEtwEventTransmitPacketTransmit, 1);
    EtwWriteAdapterEvent(kEtwEventResetDetectedHardwareHang, 1);
    ASSERT_EQ(sinks.Etw().size(), 1u);
    EXPECT_EQ(sinks.Etw()[0].id, 80);
    EtwProviderUnregister();
    // Unregistering must clear the stored handle as well as release the registration, since later
    // writes depend on finding no handle.
    EXPECT_FALSE(EtwProviderIsRegistered());
    EXPECT_EQ(etw.LiveRegistrations(), 0u);
    EtwWriteAdapterEvent(kEtwEventResetDetectedHardwareHang, 1);  // no handle: nothing, no fault
    EXPECT_EQ(sinks.Etw().size(), 1u);
}

// Each event is written only with the fields of its template in the
// manifest; a writer that does not match is a failed check and writes
// nothing, so no consumer misreads a payload.
TEST_F(TraceGlueTest, EventsAreWrittenOnlyWithTheFieldsOfTheirTemplate) {
    ExpectFailedChecks();
    ASSERT_TRUE(NT_SUCCESS(EtwProviderRegister()));
    machine.State<sim::EtwState>().EnableProvider(KorvuEtwProviderGuid);
    // Only its address matters, as something for the pointer events to carry.
    int marker = 0;
    const struct {
        const char* what;
        std::function<void()> write;
        // Zero fields stands for an event that must be refused. On a 64-bit build a pointer and a
        // UINT64 are both 8 bytes, so the mismatched pairs below can be told apart only by field
        // type, not by size.
        std::size_t fields;  // 0: nothing written
        ULONG lastSize;
    } cases[] = {
        {"{AdapterIndex} with its writer", [] { EtwWriteAdapterEvent(kEtwEventTransmitPacketTransmit, 1); }, 1, 8},
        {"{AdapterIndex, UINT64} with its writer",
         [] { EtwWriteAdapterValueEvent(kEtwEventReceiveNumRxDescriptors, 1, 512); }, 2, 8},
        {"{AdapterIndex, PUINT64} with its writer",
         [&] { EtwWriteAdapterPointerEvent(kEtwEventTransmitAbortingSendNbl, 1, &marker); }, 2, sizeof(void*)},
        {"a value where the template ends", [] { EtwWriteAdapterValueEvent(kEtwEventResetDetectedHardwareHang, 1, 5); },
         0, 0},
        {"a field too few", [] { EtwWriteAdapterEvent(kEtwEventReceiveNblsIndicated, 1); }, 0, 0},
        {"a pointer where a UINT64 is", [&] { EtwWriteAdapterPointerEvent(kEtwEventReceiveNblsIndicated, 1, &marker); },
         0, 0},
        {"a UINT64 where a pointer is", [] { EtwWriteAdapterValueEvent(kEtwEventTransmitAbortingSendNbl, 1, 5); }, 0, 0},
        {"an event the manifest does not have", [] { EtwWriteAdapterEvent(99, 1); }, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Warning level with bit 0 is just enough to let a failed check through, and the records
        // of the previous case are dropped.
        Session(TRACE_LEVEL_WARNING, 1);
        c.write();
        const auto& written = machine.State<sim::Sinks>().Etw();
        if (c.fields == 0) {
            EXPECT_TRUE(written.empty());
            // A refused event must leave a trace line, or the mismatch would go unnoticed.
            ASSERT_FALSE(Lines().empty());
            EXPECT_NE(Lines()[0].find("Check failed"), std::string::npos) << Lines()[0];
            continue;
        }
        // A matching writer must not report a check, so the session stays without lines.
        EXPECT_TRUE(Lines().empty());
        ASSERT_EQ(written.size(), 1u);
        ASSERT_EQ(written[0].data.size(), c.fields);
        EXPECT_EQ(written[0].data.back().size(), c.lastSize);
    }
    EtwProviderUnregister();
}

// What the shared fixtures hold against a test at tear-down: every failed
// check the driver reported, and nothing else.
TEST_F(TraceGlueTest, TheSharedFixturesSeeEveryFailedCheck) {
    ExpectFailedChecks();
    // Has the same level and flag as a failed check, so the two can only be told apart by their
    // text.
    KORVU_TRACE(TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL, "not a check");
    EXPECT_TRUE(FailedChecks(machine).empty());
    const int limit = 2;
    // The condition is false, and execution goes on after the report, so the lines below can
    // inspect it.
    QEL_CHECK(limit > 3);
    const std::vector<std::string> checks = FailedChecks(machine);
    ASSERT_EQ(checks.size(), 1u);
    // The report quotes the condition as it is spelled in the source, with the variable's name and
    // not its value.
    EXPECT_NE(checks[0].find("limit > 3"), std::string::npos) << checks[0];
}

}  // namespace
