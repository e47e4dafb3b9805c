// The event-log writer: the packets it writes, byte by byte, the 240-byte
// limit with long names and long further strings, the "LogLinkStateEvent"
// filter and the insertion-string formatters.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ConfigurationTestSupport.h"
#include "DriverGlobals.h"
#include "Message.h"
#include "SimFixture.h"
#include "host/EventLogDecoder.h"
#include "wpp/wpp_trace.h"
#include "memory/PoolState.h"
#include "ndis/AdapterInstanceNames.h"
#include "sim/FaultPlan.h"
#include "sim/Sinks.h"

namespace {

std::u16string Repeat(char16_t c, std::size_t n) { return std::u16string(n, c); }

// Wraps the text without copying it, so the string must outlive the result and must not be changed
// meanwhile. Lengths are in bytes without a NUL, as UNICODE_STRING requires, and have to fit a
// USHORT: the longest text used, 30000 characters, gives 60000.
UNICODE_STRING Counted(const std::u16string& text) {
    UNICODE_STRING s;
    s.Length = static_cast<USHORT>(text.size() * 2);
    s.MaximumLength = s.Length;
    s.Buffer = reinterpret_cast<PWSTR>(const_cast<char16_t*>(text.data()));
    return s;
}

// Narrows each UTF-16 unit to one char, which is correct for the ASCII texts used in these tests
// but not beyond them.
std::string Utf8(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// Publishes a driver object in the driver's globals for the length of a test, makes writers with a
// fixed PCI position and gives access to the records that reach the simulated event log.
class MessageTest : public SimFixture {
protected:
    MessageTest() {
        // Set before it is wrapped, because the driver object borrows this buffer. The last part
        // of the name is what the log record shows as its source, "qela".
        driverName = u"\\Driver\\qela";
        driverObject.Type = IO_TYPE_DRIVER;
        driverObject.DriverName = Counted(driverName);
        g_driverGlobals.driverObject = &driverObject;
    }
    // The globals outlive the fixture, so the pointer is cleared before the driver object it
    // refers to is destroyed.
    ~MessageTest() override { g_driverGlobals.driverObject = nullptr; }

    // A writer for the adapter at PCI 2:0.1.
    Message Writer(const std::u16string& name) {
        // The handle must not be null, since a writer without one logs nothing. The numbers 2, 0
        // and 1 reappear in the suffix "... [2,0,1]" of a shortened name.
        Message m(reinterpret_cast<NDIS_HANDLE>(0x10), 2, 0, 1);
        UNICODE_STRING n = Counted(name);
        // Tests pass a literal whose temporary string is gone before the first event is logged, so
        // the name found in the packet has to come from the message's own storage.
        m.SetAdapterName(&n);
        return m;
    }
    // Refers to the sink's live list, so records written later show up in it. Tests that loop over
    // cases clear the sink before each one.
    const std::vector<sim::EventLogRecord>& Log() { return machine.State<sim::Sinks>().EventLog(); }

    std::u16string driverName;
    DRIVER_OBJECT driverObject{};
};

TEST_F(MessageTest, WritesThePacketLayout) {
    Message m = Writer(u"Ethernet 1");
    const std::u16string extra = u"ABC";
    UNICODE_STRING s = Counted(extra);
    m.LogEventWithStrings(0xE004002B, 1, &s);
    ASSERT_EQ(Log().size(), 1u);
    EXPECT_EQ(Log()[0].source, "qela");

    // The name takes 10 characters and a NUL, 22 bytes, and "ABC" takes 8. Strings start at 48, so
    // the last NUL ends at 78 and the remaining 4 of the 82 bytes stay zero.
    std::vector<std::uint8_t> expected(52 + 22 + 8, 0);
    // Writes the low byte first, independently of the machine that runs the test.
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        expected[at] = v & 0xFF;
        expected[at + 1] = v >> 8;
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) expected[at + i] = (v >> (8 * i)) & 0xFF;
    };
    put16(2, 4);            // DumpDataSize
    put16(4, 2);            // NumberOfStrings
    put16(6, 48);           // StringOffset
    put32(12, 0xE004002B);  // ErrorCode
    put32(40, 0xE004002B);  // DumpData[0]
    std::size_t at = 48;
    for (char16_t c : std::u16string(u"Ethernet 1")) put16(at, c), at += 2;
    // Steps over the NUL, which is already zero in the buffer, so "ABC" starts at 48 + 20 + 2 =
    // 70.
    at += 2;
    for (char16_t c : extra) put16(at, c), at += 2;
    // Comparing the whole buffer also requires every byte not set above, padding included, to be
    // zero.
    EXPECT_EQ(Log()[0].packet, expected);

    const host::DecodedEvent decoded = host::EventLogDecoder::Decode(Log()[0]);
    EXPECT_EQ(decoded.packet.faults, 0u);
    EXPECT_EQ(decoded.packet.strings, (std::vector<std::string>{"Ethernet 1", "ABC"}));
}

TEST_F(MessageTest, WithoutANameThePacketCarriesOnlyTheFurtherStrings) {
    Message m = Writer(u"");
    m.LogEvent(0xE004002B);
    ASSERT_EQ(Log().size(), 1u);
    // An empty name is left out altogether and not written as an empty string, so only the 52
    // bytes that every entry has remain.
    EXPECT_EQ(Log()[0].packet.size(), 52u);
    EXPECT_EQ(host::EventLogDecoder::ParsePacket(Log()[0].packet).numberOfStrings, 0u);
}

// Text sizes are in characters without the NUL, the entry size is in bytes. A list of written
// strings shorter than the list passed in means that the last ones were dropped.
struct LimitCase {
    const char* what;
    std::size_t nameChars;
    std::vector<std::size_t> stringChars;
    std::size_t entrySize;
    std::size_t nameTextChars;            // of the name string as written
    bool endsWithSuffix;
    std::vector<std::size_t> writtenChars;  // of each further string as written
};

TEST_F(MessageTest, EntriesStayWithin240Bytes) {
    // 11 characters. A shortened name of 30 therefore keeps 19 of its own, and one of 11 is the
    // suffix alone.
    const std::size_t suffix = std::u16string(u"... [2,0,1]").size();
    // Beyond the 52 fixed bytes there is room for 188, or 94 characters with their NULs. The first
    // case uses them all: 52 + 21 + 21. The shortened entries end at 238; the second, for example,
    // is 52 + 62 + 62 + 62. The name gives way first, down to its suffix, then the further strings
    // are cut. A 10-character name is already shorter than the suffix and stays whole.
    const LimitCase cases[] = {
        {"fits exactly", 51, {20, 20}, 240, 51, false, {20, 20}},
        {"name shortened", 51, {30, 30}, 238, 30, true, {30, 30}},
        {"one string longer than the room", 51, {100}, 238, suffix, true, {80}},
        {"strings cut and dropped", 51, {50, 50, 50}, 238, suffix, true, {50, 29}},
        {"no name, long string", 0, {150}, 238, 0, false, {92}},
        {"huge string", 10, {30000}, 238, 10, false, {81}},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.what);
        machine.State<sim::Sinks>().Clear();
        const std::u16string name = Repeat(u'N', c.nameChars);
        Message m = Writer(name);
        std::vector<std::u16string> texts;
        for (std::size_t i = 0; i < c.stringChars.size(); ++i)
            texts.push_back(Repeat(static_cast<char16_t>(u'a' + i), c.stringChars[i]));
        // Filled only once texts is complete, because each entry points into a string there and a
        // growing vector may move its elements.
        std::vector<UNICODE_STRING> strings;
        for (const auto& t : texts) strings.push_back(Counted(t));
        m.LogEventWithStrings(0x60040040, static_cast<ULONG>(strings.size()), strings.data());

        ASSERT_EQ(Log().size(), 1u);
        EXPECT_EQ(Log()[0].packet.size(), c.entrySize);
        EXPECT_LE(Log()[0].packet.size(), 240u);
        const host::DecodedEvent d = host::EventLogDecoder::Decode(Log()[0]);
        EXPECT_EQ(d.packet.faults, 0u);
        std::vector<std::string> expected;
        // Without a name the further strings move to the front, so nothing is expected in its
        // place.
        if (c.nameChars != 0) {
            std::u16string written = name.substr(0, c.nameTextChars);
            if (c.endsWithSuffix)
                written = name.substr(0, c.nameTextChars - suffix) + u"... [2,0,1]";
            expected.push_back(Utf8(written));
        }
        // Runs over the strings that should be written, so one that appears although it should
        // have been dropped fails the comparison below.
        for (std::size_t i = 0; i < c.writtenChars.size(); ++i) expected.push_back(Utf8(texts[i].substr(0, c.writtenChars[i])));
        EXPECT_EQ(d.packet.strings, expected);
        EXPECT_EQ(d.packet.numberOfStrings, expected.size());
    }
    EXPECT_TRUE(verifier().Violations().empty());
}

TEST_F(MessageTest, TheLinkStateFilterSilencesItsClassesOnly) {
    // Most filters clear a single bit. Bit 0 silences the link messages such as 0x6004001F, bit 1
    // 0xA004001B, bit 4 0xA004001E and bit 6 0x6004002A. The last two ids are written even with
    // filter 0, so they belong to no filtered class.
    const struct {
        ULONG filter;
        ULONG id;
        bool written;
    } cases[] = {
        // Link messages are written from the first moment after start.
        {0xFFFFFFFF, 0x6004001F, true},
        {0xFFFFFFFF, 0x60040053, true},
        {0xFFFFFFFE, 0x6004001F, false},
        {0xFFFFFFFE, 0x60040024, false},
        {0xFFFFFFFE, 0x6004003C, false},
        {0xFFFFFFFE, 0x6004004C, false},
        {0xFFFFFFFE, 0x60040053, false},
        {0xFFFFFFFE, 0xA004001B, true},
        {0xFFFFFFFD, 0xA004001B, false},
        {0xFFFFFFEF, 0xA004001E, false},
        {0xFFFFFFBF, 0x6004002A, false},
        {0, 0x6004002A, false},
        {0, 0x60040029, false},
        {0, 0xE004004F, true},
        {0, 0x60040025, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "filter 0x" << c.filter << " id 0x" << c.id);
        machine.State<sim::Sinks>().Clear();
        Message m = Writer(u"Ethernet 1");
        m.SetEventFilter(c.filter);
        // The query and the actual write are checked separately, so that they cannot come to
        // differ.
        EXPECT_EQ(m.IsEventEnabled(c.id) != FALSE, c.written);
        m.LogEvent(c.id);
        EXPECT_EQ(Log().size(), c.written ? 1u : 0u);
    }
}

TEST_F(MessageTest, WritesNothingWithoutHandleOrIdOrEntry) {
    Message m = Writer(u"Ethernet 1");
    m.LogEvent(0);
    Message unbound(nullptr, 0, 0, 0);
    unbound.LogEvent(0x6004002A);
    // Makes the allocation of the log entry fail, which WriteEvent has to report to its caller
    // instead of writing.
    machine.State<sim::FaultPlan>().FailNth("call:IoAllocateErrorLogEntry", 1);
    EXPECT_EQ(m.WriteEvent(0x6004002A), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(Log().empty());
    // The injected failure applies to one call only, and the same writer works again after it.
    EXPECT_EQ(m.WriteEvent(0x6004002A), STATUS_SUCCESS);
    EXPECT_EQ(Log().size(), 1u);
}

// The name and the filter as initialisation reads them from the adapter's
// configuration and from NDIS.
class MessageConfigurationTest : public ConfigurationTest {
protected:
    // Tag of the instance-name memory NDIS hands out.
    static constexpr std::uint32_t kInstanceNameTag = 'N' | ('D' << 8) | ('i' << 16) | (std::uint32_t('n') << 24);

    // Uses a new Message on each call, so a name read for an earlier case cannot show through.
    std::u16string ReadName() {
        Message m(handle.AsNdisHandle(), 2, 0, 1);
        WithConfiguration([&](NDIS_HANDLE config) { m.ReadAdapterName(config); });
        // NDIS allocates the instance name and the reader has to free it, also when the name is
        // cut or the query fails.
        EXPECT_EQ(machine.State<sim::PoolState>().Usage(kInstanceNameTag).liveCount, 0u) << "instance name not freed";
        // The length is in bytes, hence the halving to get the number of characters.
        return std::u16string(m.GetAdapterNameBuffer(), m.GetAdapterNameBuffer() + m.GetAdapterNameLength() / 2);
    }
};

TEST_F(MessageConfigurationTest, TheNameIsOriginalNameElseTheInstanceNameCutTo102Bytes) {
    const std::u16string instance = u"Korvu Ethernet Adapter #2";
    const std::u16string longName(60, u'L');
    // The instance name steps in when "OriginalName" is absent, empty or not a string. Names from
    // either source are cut to 51 characters, which is 102 bytes, and with neither source the name
    // is empty.
    const struct {
        const char* what;
        const char* originalName;  // nullptr: absent
        bool originalAsNumber;
        const std::u16string* instanceName;  // nullptr: NDIS has none
        bool instanceQueryFails;
        std::u16string expected;
    } cases[] = {
        {"OriginalName", "Ethernet 3", false, &instance, false, u"Ethernet 3"},
        {"empty OriginalName", "", false, &instance, false, instance},
        {"no OriginalName", nullptr, false, &instance, false, instance},
        {"OriginalName not a string", nullptr, true, &instance, false, instance},
        {"long instance name", nullptr, false, &longName, false, longName.substr(0, 51)},
        {"long OriginalName", "OOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOO", false, &instance, false,
         std::u16string(51, u'O')},
        {"no name at all", nullptr, false, nullptr, false, u""},
        {"instance name query fails", nullptr, false, &instance, true, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what the previous case stored, string or number, so that a case without
        // "OriginalName" really has none.
        registry().DeleteValue(kAdapterKey, "OriginalName");
        if (c.originalName != nullptr) SetString("OriginalName", c.originalName);
        if (c.originalAsNumber) SetDword("OriginalName", 7);
        auto& names = machine.State<sim::AdapterInstanceNames>();
        // Also clears the instance name, as the case with no name at all sets none afterwards.
        names.Forget(handle);
        if (c.instanceName != nullptr) names.Set(handle, *c.instanceName);
        if (c.instanceQueryFails) machine.State<sim::FaultPlan>().FailNext("call:NdisMQueryAdapterInstanceName");
        EXPECT_EQ(ReadName(), c.expected);
    }
    EXPECT_TRUE(verifier().Violations().empty());
}

TEST_F(MessageConfigurationTest, LogLinkStateEventSetsTheFilter) {
    // An empty optional stands for an absent keyword, which enables everything, whereas a stored 0
    // silences the filtered classes and still lets 0xE004004F through.
    const struct {
        std::optional<std::uint32_t> value;
        ULONG id;
        bool enabled;
    } cases[] = {
        {std::nullopt, 0x6004002A, true}, {std::nullopt, 0x6004001F, true}, {0u, 0x6004002A, false},
        {0u, 0xE004004F, true},           {0xFFFFFFFEu, 0x6004001F, false}, {0xFFFFFFFEu, 0xA004001B, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "value 0x" << c.value.value_or(0) << " id 0x" << c.id);
        registry().DeleteValue(kAdapterKey, "LogLinkStateEvent");
        if (c.value) SetDword("LogLinkStateEvent", *c.value);
        Message m(handle.AsNdisHandle(), 2, 0, 1);
        m.SetEventFilter(0x12345678);  // replaced by what is read, or by the default
        WithConfiguration([&](NDIS_HANDLE config) { m.ReadEventFilter(&env, config); });
        EXPECT_EQ(m.IsEventEnabled(c.id) != FALSE, c.enabled);
        const RegKeyValueU32& holder = m.GetEventFilterValue();
        // A stored value is told from the default by the outcome, even where both would enable the
        // same event.
        EXPECT_EQ(holder.outcome, c.value ? RegKeyOutcome::Read : RegKeyOutcome::Absent);
        EXPECT_EQ(holder.configuredValue, c.value.value_or(0xFFFFFFFFu));
    }
}

// The keyword is read as every other keyword of the adapter: a value that
// differs from the default is traced under the adapter's tag.
TEST_F(MessageConfigurationTest, LogLinkStateEventIsTracedUnderTheAdaptersTag) {
    // Differs from the default 0xFFFFFFFF, which is the condition for the value to be traced.
    SetDword("LogLinkStateEvent", 0x40);
    Message m(handle.AsNdisHandle(), 2, 0, 1);
    // Tracing has to be running before the keyword is read, or the trace looked for below would
    // not be recorded.
    WPP_INIT_TRACING(NULL, NULL);
    // Marks the end of the older traces, so only those written by this read are searched.
    const std::size_t before = machine.State<sim::Sinks>().Traces().size();
    WithConfiguration([&](NDIS_HANDLE config) { m.ReadEventFilter(&env, config); });
    const auto& traces = machine.State<sim::Sinks>().Traces();
    bool tagged = false;
    for (std::size_t i = before; i < traces.size(); ++i)
        if (traces[i].text.find("LogLinkStateEvent") != std::string::npos)
            tagged = tagged || traces[i].text.find("qela[0]") != std::string::npos;
    EXPECT_TRUE(tagged);
    EXPECT_EQ(m.GetEventFilterValue().currentValue, 0x40u);
    // Ends the tracing started above. The checks before it are non-fatal, so it is reached even
    // when one of them fails.
    WPP_CLEANUP(NULL);
}

// The last argument of a formatter works both ways: it passes in the buffer size in bytes, NUL
// included, and returns the length of the text without the NUL, or 0 on failure.
TEST(MessageFormatters, FormatInsertionStrings) {
    const UCHAR mac[] = {0x00, 0x1B, 0x21, 0x0A, 0x0B, 0x0C};
    WCHAR out[40];
    auto text = [&](ULONG bytes) { return std::string(out, out + bytes / 2); };

    // 17 characters and a NUL take 36 bytes; 34 of them are reported back as text.
    ULONG capacity = 36;
    ASSERT_TRUE(Message::FormatMacAddress(mac, 6, out, &capacity));
    EXPECT_EQ(capacity, 34u);
    EXPECT_EQ(text(capacity), "00-1B-21-0A-0B-0C");
    // The NUL is written although the returned length does not count it.
    EXPECT_EQ(out[17], 0);
    capacity = 34;  // the NUL needs 36
    EXPECT_FALSE(Message::FormatMacAddress(mac, 6, out, &capacity));
    EXPECT_EQ(capacity, 0u);

    // 12 digits without separators plus the NUL. One character less, as tried next, has to be
    // refused and not cut short.
    capacity = 13 * 2;
    ASSERT_TRUE(Message::FormatHexBytes(mac, 6, out, &capacity));
    EXPECT_EQ(text(capacity), "001B210A0B0C");
    capacity = 12 * 2;
    EXPECT_FALSE(Message::FormatHexBytes(mac, 6, out, &capacity));

    // Covers zero, which must still give one digit, and the largest 64-bit value, with 16
    // hexadecimal or 20 decimal digits.
    const struct {
        bool hex;
        ULONG64 value;
        const char* text;
    } numbers[] = {{true, 0x2F, "2F"},
                   {true, 0, "0"},
                   {true, 0xFFFFFFFFFFFFFFFFull, "FFFFFFFFFFFFFFFF"},
                   {false, 0, "0"},
                   {false, 1000, "1000"},
                   {false, 18446744073709551615ull, "18446744073709551615"}};
    for (const auto& n : numbers) {
        SCOPED_TRACE(n.text);
        // The exact size for the text and its NUL, for instance 10 bytes for "1000".
        const ULONG needed = static_cast<ULONG>(std::strlen(n.text) + 1) * 2;
        capacity = needed;
        ASSERT_TRUE(n.hex ? Message::FormatHex(n.value, out, &capacity) : Message::FormatDecimal(n.value, out, &capacity));
        EXPECT_EQ(text(capacity), n.text);
        // Set anew because the call before replaced it with the text length. One character too few
        // must fail and report 0.
        capacity = needed - 2;
        EXPECT_FALSE(n.hex ? Message::FormatHex(n.value, out, &capacity) : Message::FormatDecimal(n.value, out, &capacity));
        EXPECT_EQ(capacity, 0u);
    }
}

}  // namespace
