// Captured event-log entries built byte by byte in the public IO_ERROR_LOG_PACKET
// layout (64-bit), decoded into what an administrator reads; lying and truncated
// entries decode within their bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/EventLogDecoder.h"

namespace {

using host::EventLogDecoder;

// Builds the packet as the event-log writer lays it out: the fixed fields, one
// dump-data word holding the id, the strings from offset 48, UTF-16LE each with
// its NUL.
struct PacketBuilder {
    // Tests fill this aggregate by position, so the id has to stay ahead of the strings.
    std::uint32_t id = 0;
    std::vector<std::u16string> strings;

    // The fixed header ends at offset 40, where the dump data starts. Its one word fills bytes 40
    // to 43, and bytes 44 to 47 stay zero up to the strings. With no strings the packet is exactly
    // 48 bytes long.
    std::vector<std::uint8_t> Build() const {
        std::vector<std::uint8_t> p(48, 0);
        Put16(p, 2, 4);  // DumpDataSize
        Put16(p, 4, static_cast<std::uint16_t>(strings.size()));
        Put16(p, 6, 48);  // StringOffset
        Put32(p, 12, id);  // ErrorCode
        Put32(p, 40, id);  // DumpData[0]
        for (const std::u16string& s : strings) {
            // Works on UTF-16 units, not characters: a surrogate pair is written as two units,
            // each with its low byte first.
            for (char16_t u : s) {
                p.push_back(static_cast<std::uint8_t>(u & 0xFF));
                p.push_back(static_cast<std::uint8_t>(u >> 8));
            }
            p.push_back(0);
            p.push_back(0);
        }
        return p;
    }

    // Overwrites bytes that are already there and never grows the packet, so at + 1 must lie
    // inside it. Tests also use it to falsify single fields of a finished packet.
    static void Put16(std::vector<std::uint8_t>& p, std::size_t at, std::uint16_t v) {
        p[at] = static_cast<std::uint8_t>(v & 0xFF);
        p[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    // The low half goes first, so 0xA0040057 is stored as 57 00 04 A0.
    static void Put32(std::vector<std::uint8_t>& p, std::size_t at, std::uint32_t v) {
        Put16(p, at, static_cast<std::uint16_t>(v & 0xFFFF));
        Put16(p, at + 2, static_cast<std::uint16_t>(v >> 16));
    }
};

// The fixed time and source come back in the results: 1234 as the event's time, and "qela" as %1
// and in the rendered line.
sim::EventLogRecord Record(std::vector<std::uint8_t> packet) {
    return sim::EventLogRecord{1234, "qela", std::move(packet)};
}

TEST(EventLogDecoder, WrittenPacketReadsAsTheAdministratorSeesIt) {
    // The name carries a two-byte and a four-byte (surrogate pair) character.
    PacketBuilder b{0xA0040057, {u"Port \u00FC\U0001D11E", u"2", u"0", u"5", u"00-1B-21-0A-0B-0C"}};
    std::vector<std::uint8_t> bytes = b.Build();
    // The string count, not the packet's length, says where the strings end, so these extra bytes
    // are neither a sixth string nor a fault.
    bytes.insert(bytes.end(), 4, 0);  // the writer's entry is 4 bytes longer than its strings
    PacketBuilder::Put32(bytes, 24, 0x01020304);  // SequenceNumber
    bytes[0] = 0x0E;                               // MajorFunctionCode

    const host::DecodedEvent e = EventLogDecoder::Decode(Record(bytes));
    EXPECT_EQ(e.packet.faults, 0u);
    EXPECT_EQ(e.packet.majorFunctionCode, 0x0E);
    EXPECT_EQ(e.packet.sequenceNumber, 0x01020304u);
    EXPECT_EQ(e.packet.dumpData, std::vector<std::uint32_t>{0xA0040057});
    EXPECT_TRUE(e.known);
    EXPECT_EQ(e.id, 0xA0040057u);
    // The severity is in the top two bits of the id: 0xA is binary 1010, and its leading 10 means
    // Warning.
    EXPECT_EQ(e.severity, "Warning");
    EXPECT_EQ(e.name, "EVENT_MDD_TX_DETECTED");
    EXPECT_EQ(e.when, 1234u);
    // The same name in UTF-8: U+00FC takes two bytes, and the surrogate pair joins into U+1D11E,
    // which takes four.
    const std::string name = "Port \xC3\xBC\xF0\x9D\x84\x9E";
    const std::string text = name +
                             "\r\n\r\nPROBLEM: 2 Tx Malicious Driver Detection events detected on PF: 0 VF: 5 "
                             "MAC: 00-1B-21-0A-0B-0C.\r\n\r\n";
    EXPECT_EQ(e.text, text);
    EXPECT_EQ(EventLogDecoder::Render(e), "Warning 0xA0040057 qela: " + text);
}

TEST(EventLogDecoder, ExpandsTheMessageTextRules) {
    // The source is %1, so strings[i] is inserted by %(i + 2), and the ten strings reach up to
    // %11.
    const std::vector<std::string> strings = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"};  // %2 ... %11
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"%1 says %2", "qela says A"},
        {"%3%4", "BC"},
        {"%11|", "J|"},
        {"%111", "J1"},               // at most two digits
        {"%12 and %99", "%12 and %99"},  // no such strings: left as they stand
        {"%3!s! and %4!d!", "B and C"},
        {"%20!s!", "%20!s!"},
        {"%3!unclosed", "B!unclosed"},
        {"a%nb", "a\r\nb"},
        {"x%ty%bz", "x\ty z"},
        {"a%rb", "a\rb"},
        {"100%% sure, %%3", "100% sure, %3"},
        {"%.%!", ".!"},
        {"shown%0hidden", "shown"},
        {"%q stays, so does a last %", "%q stays, so does a last %"},
        {"own line\r\nends kept", "own line\r\nends kept"},
    };
    // "%111" takes two digits, finds J as %11 and leaves the last 1 as text. An insert without a
    // string keeps its format part too, as "%20!s!" shows, whereas a format whose closing mark is
    // missing is left behind the inserted string as plain text.
    for (const auto& c : cases) {
        EXPECT_EQ(EventLogDecoder::ExpandText(c.text, "qela", strings), c.expected) << c.text;
    }
    // Inserted strings are not expanded again.
    const std::vector<std::string> tricky = {"50%3%n"};
    // The %3 and %n inside the inserted string stay as they are, so the expansion is a single pass
    // over the message text. The text's own %3 stays because there is just one string.
    EXPECT_EQ(EventLogDecoder::ExpandText("%2/%3", "qela", tricky), "50%3%n/%3");
}

TEST(EventLogDecoder, LyingOrTruncatedPacketsDecodeWithinTheirBytes) {
    using namespace host;
    const PacketBuilder b{0xA0040057, {u"eth0", u"2", u"0", u"5", u"MAC"}};
    // 48 bytes up to the strings, then 10 + 4 + 4 + 4 + 8 bytes for them with their NULs, 78 in
    // all.
    const std::vector<std::uint8_t> good = b.Build();
    const std::string full = "eth0\r\n\r\nPROBLEM: 2 Tx Malicious Driver Detection events detected on PF: 0 VF: 5 MAC: MAC.\r\n\r\n";
    const std::string lastMissing = "eth0\r\n\r\nPROBLEM: 2 Tx Malicious Driver Detection events detected on PF: 0 VF: 5 MAC: %6.\r\n\r\n";
    const std::string none = "%2\r\n\r\nPROBLEM: %3 Tx Malicious Driver Detection events detected on PF: %4 VF: %5 MAC: %6.\r\n\r\n";
    const std::vector<std::string> all = {"eth0", "2", "0", "5", "MAC"};
    const std::vector<std::string> firstFour = {"eth0", "2", "0", "5"};
    const std::uint16_t size = static_cast<std::uint16_t>(good.size());

    // The fields use -1 for "as built" because 0 is a real test value: a count of 0 announces no
    // strings.
    struct Case {
        const char* what;
        int count = -1;       // NumberOfStrings, -1 as built
        int offset = -1;      // StringOffset, -1 as built
        int dumpSize = -1;    // DumpDataSize, -1 as built
        std::size_t drop = 0;  // bytes cut from the end
        std::uint32_t faults;
        std::vector<std::string> strings;
        std::string text;
    };
    // Offset 40 makes the strings start in the dump data. The bytes 57 00 04 A0 read as W and
    // U+A004, the zeros at 44 end that string, and those at 46 give an empty one. The five real
    // strings follow as %4 to %8, so the text shows eth0 as the PF. Cutting one or two bytes
    // damages the last NUL, and the unfinished string is dropped, not shown in part.
    const Case cases[] = {
        {"string offset past the end", -1, size + 10, -1, 0, kStringOffsetOutside, {}, none},
        {"string offset at the end", -1, size, -1, 0, kStringOffsetOutside, {}, none},
        {"string offset at the top", -1, 0xFFFF, -1, 0, kStringOffsetOutside, {}, none},
        {"more strings than present", 9, -1, -1, 0, kStringsMissing, all, full},
        {"last string without its NUL", -1, -1, -1, 2, kStringUnterminated, firstFour, lastMissing},
        {"odd byte at the end", -1, -1, -1, 1, kStringUnterminated, firstFour, lastMissing},
        {"dump data past the end", -1, -1, 0xFFFF, 0, kDumpDataTruncated, all, full},
        {"strings counted from inside the header", 0xFFFF, 40, -1, 0, kStringsMissing,
         {"W\xEA\x80\x84", "", "eth0", "2", "0", "5", "MAC"}, "W\xEA\x80\x84\r\n\r\nPROBLEM:  Tx Malicious Driver Detection events detected on PF: eth0 VF: 2 MAC: 0.\r\n\r\n"},
        {"no strings announced", 0, -1, -1, 0, 0, {}, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> bytes = good;
        if (c.count >= 0) PacketBuilder::Put16(bytes, 4, static_cast<std::uint16_t>(c.count));
        if (c.offset >= 0) PacketBuilder::Put16(bytes, 6, static_cast<std::uint16_t>(c.offset));
        if (c.dumpSize >= 0) PacketBuilder::Put16(bytes, 2, static_cast<std::uint16_t>(c.dumpSize));
        // The cut comes after the fields are changed, so Put16 still works on a complete packet.
        bytes.resize(bytes.size() - c.drop);
        bytes.shrink_to_fit();  // so that a read past the packet is a read past its memory

        const DecodedEvent e = EventLogDecoder::Decode(Record(bytes));
        EXPECT_EQ(e.packet.faults, c.faults);
        EXPECT_EQ(e.packet.strings, c.strings);
        EXPECT_TRUE(e.known);
        EXPECT_EQ(e.text, c.text);
        // An oversized dump size is cut to the whole words between offset 40 and the packet's end:
        // (78 - 40) / 4 = 9, with two bytes left over. The words run across the strings, which are
        // still decoded.
        if (c.dumpSize > 0) {
            EXPECT_EQ(e.packet.dumpData.size(), (bytes.size() - 40) / 4);
        }
    }
}

TEST(EventLogDecoder, PacketWithoutItsHeaderOrKnownIdStillReads) {
    // 12 bytes stop right before the ErrorCode field, and 39 are one short of the 40-byte header.
    // No id is taken from either.
    for (std::size_t length : {0u, 1u, 12u, 39u}) {
        std::vector<std::uint8_t> bytes = PacketBuilder{0xE004004F, {u"eth0"}}.Build();
        bytes.resize(length);
        bytes.shrink_to_fit();
        const host::DecodedEvent e = EventLogDecoder::Decode(Record(bytes));
        EXPECT_EQ(e.packet.faults, host::kPacketShorterThanHeader) << length;
        EXPECT_FALSE(e.known);
        EXPECT_TRUE(e.text.empty());
        EXPECT_EQ(EventLogDecoder::Render(e),
                  "event-log entry of " + std::to_string(length) + " bytes from qela is shorter than its header");
    }

    // The severity comes from the id's top bits, so it is given even where the table has no text,
    // and the strings are listed so that they are not lost.
    const host::DecodedEvent unknown = EventLogDecoder::Decode(Record(PacketBuilder{0xE004FFFF, {u"eth0", u"x"}}.Build()));
    EXPECT_FALSE(unknown.known);
    EXPECT_EQ(unknown.severity, "Error");
    EXPECT_EQ(EventLogDecoder::Render(unknown), "Error 0xE004FFFF qela: no message text for this id; strings: \"eth0\" \"x\"");
}

TEST(EventLogDecoder, LooksMessagesUpById) {
    const auto recovery = EventLogDecoder::Lookup(0xE004004F);
    ASSERT_TRUE(recovery.has_value());
    EXPECT_EQ(recovery->name, "EVENT_FW_RECOVERY_MODE");
    EXPECT_EQ(recovery->severity, "Error");
    // Lookup gives the text unexpanded, with %2 and %n still in it; ExpandText is what replaces
    // them.
    EXPECT_EQ(recovery->text.substr(0, 39), "%2%n\r\nFirmware recovery mode detected. ");

    // The table's first and last ids, and ids around and between them.
    const auto first = EventLogDecoder::Lookup(0x30000000);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->text, "Info\r\n");
    EXPECT_EQ(first->severity, "Success");
    const auto last = EventLogDecoder::Lookup(0xE0040509);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->name, "EVENT_HEALTH_MIB_INVALID");
    // 0x2FFFFFFF and 0xE004050A lie one below the first id and one above the last, and 0x6004001E
    // falls between them. A lookup has to find the exact id, not the nearest.
    for (std::uint32_t absent : {0x00000000u, 0x2FFFFFFFu, 0x6004001Eu, 0xE004050Au, 0xFFFFFFFFu}) {
        EXPECT_FALSE(EventLogDecoder::Lookup(absent).has_value()) << std::hex << absent;
    }

    // Just the top two bits count: 0x5 is binary 0101 and gives 01, Informational; 0xB is 1011 and
    // gives 10, Warning.
    EXPECT_EQ(EventLogDecoder::SeverityName(0x50000004), "Informational");
    EXPECT_EQ(EventLogDecoder::SeverityName(0xB0000014), "Warning");
}

}  // namespace
