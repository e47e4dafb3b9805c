// The host's trace consumer: the manifest reader refuses what is not a
// well-formed manifest, and captured events are decoded by the manifest, with
// short, long and foreign payloads reported rather than misread.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/EtwEventDecoder.h"
#include "host/EtwManifest.h"

namespace {

// The template's fields take 8, 8, 2 and 4 bytes, 22 in all, and the payload tests below count on
// that. Event 7 refers to a channel, level, opcode, task, keyword, template and message. Event 8
// leaves out opcode, keywords, template and message but declares a version, so a sparse
// declaration has to be read as well.
const char* const kManifest = R"x(<?xml version="1.0" encoding="UTF-8"?>
<!-- a comment -->
<instrumentationManifest xmlns="urn:any" xmlns:win="urn:win">
  <instrumentation><events>
    <provider name="Test" guid="{0A0B0C0D-0E0F-1011-1213-141516171819}" symbol="TestGuid">
      <channels><channel chid="C" name="Test/Analytic" type="Analytic" value="16"/></channels>
      <keywords><keyword name="K" mask="0x8000000000000000"/></keywords>
      <levels><level name="win:Warning" value="3" message="$(string.L)"/><level name="Plain" value="5"/></levels>
      <opcodes><opcode name="win:Start" value="1" message="$(string.O)"/></opcodes>
      <tasks><task name="Thing_Done" value="7"/></tasks>
      <templates>
        <template tid="t"><data name="Index" inType="win:UInt64" outType="win:HexInt64"/>
          <data name="Where" inType="win:Pointer"/><data name="Delta" inType="win:Int16"/>
          <data name="Ok" inType="win:Boolean"/></template>
      </templates>
      <events>
        <event value="7" symbol="Done" channel="C" level="win:Warning" opcode="win:Start" task="Thing_Done"
               keywords="K" template="t" message="$(string.E)"/>
        <event value="8" version="2" symbol="Bare" channel="C" level="Plain" task="Thing_Done"/>
      </events>
    </provider>
  </events></instrumentation>
  <localization><resources culture="en-US"><stringTable>
    <string id="L" value="Warn"/><string id="O" value="Begin"/><string id="E" value="Done &amp; dusted &#x263A;"/>
  </stringTable></resources></localization>
</instrumentationManifest>
)x";

// Parses a manifest that is expected to be good. A failure is recorded with the parser's error but
// does not end the test, since gtest's ASSERT macros need a function returning void. The caller
// then goes on with an empty manifest, so it has to check sizes before it indexes.
host::EtwManifest Read(const char* text) {
    std::string error;
    std::optional<host::EtwManifest> m = host::EtwManifest::Parse(text, &error);
    EXPECT_TRUE(m.has_value()) << error;
    return m.value_or(host::EtwManifest{});
}

// Puts the lowest byte first: Le(0xFFFE, 2) gives FE FF. The size may be at most 8, because a
// ninth byte would shift a 64-bit value by 64, which C++ leaves undefined.
std::vector<std::uint8_t> Le(std::uint64_t v, std::size_t size) {
    std::vector<std::uint8_t> b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
}

// The descriptor fits event 7 of kManifest, so a test changes just the member it is about. The
// GUID is in lower case here and in upper case in the manifest, so the provider match must not
// depend on case. Version 0 has to match event 7, which declares no version.
sim::EtwRecord Record(std::uint16_t id, std::vector<std::vector<std::uint8_t>> data) {
    sim::EtwRecord r{};
    r.provider = "{0a0b0c0d-0e0f-1011-1213-141516171819}";
    r.id = id;
    r.version = 0;
    r.channel = 16;
    r.level = 3;
    r.opcode = 1;
    r.task = 7;
    r.keyword = 0x8000000000000000ull;
    r.data = std::move(data);
    return r;
}

TEST(EtwManifestReader, RefusesWhatIsNotAWellFormedManifest) {
    // The error column is a fragment of the expected message, not the whole of it. Two numbers sit
    // just past their limit: 0x110000 follows the last Unicode code point, 0x10FFFF, and 65536 is
    // the first value that does not fit a 16-bit event id. In 0x1G the valid leading digit must
    // not be enough for the number to be accepted.
    const struct {
        const char* what;
        const char* text;
        const char* error;
    } cases[] = {
        {"empty", "", "no root element"},
        {"unclosed element", "<instrumentationManifest><instrumentation>", "is not closed"},
        {"mismatched end tag", "<instrumentationManifest></other>", "closes"},
        {"unquoted attribute", "<instrumentationManifest a=b/>", "not quoted"},
        {"attribute given twice", "<instrumentationManifest a='1' a='2'/>", "given twice"},
        {"unknown entity", "<instrumentationManifest a='&bogus;'/>", "unknown entity"},
        {"character reference out of range", "<instrumentationManifest a='&#x110000;'/>", "out of range"},
        {"document type", "<!DOCTYPE x [<!ENTITY e 'boom'>]><instrumentationManifest/>", "not read"},
        {"unclosed comment", "<!-- <instrumentationManifest/>", "not closed"},
        {"text after the root", "<instrumentationManifest/><x/>", "after the root"},
        {"no provider", "<instrumentationManifest/>", "no provider"},
        {"not a manifest", "<something/>", "not a manifest"},
        {"bad number",
         "<instrumentationManifest><instrumentation><events><provider><tasks><task name='T' value='0x1G'/>"
         "</tasks></provider></events></instrumentation></instrumentationManifest>",
         "bad value"},
        {"number out of range",
         "<instrumentationManifest><instrumentation><events><provider><events><event value='65536'/>"
         "</events></provider></events></instrumentation></instrumentationManifest>",
         "bad value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(host::EtwManifest::Parse(c.text, &error).has_value());
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // Elements nested without end are refused before they exhaust the stack.
    std::string deep;
    // None of these elements is closed, so the text is also faulty at its end. Expecting "too
    // deep" rather than "is not closed" shows that the depth is checked on the way down, before
    // the end of the text is reached.
    for (int i = 0; i < 10000; ++i) deep += "<a>";
    std::string error;
    EXPECT_FALSE(host::EtwManifest::Parse(deep, &error).has_value());
    EXPECT_NE(error.find("too deep"), std::string::npos) << error;
}

TEST(EtwManifestReader, ReadsTheDeclarationsAndStrings) {
    const host::EtwManifest m = Read(kManifest);
    EXPECT_EQ(m.ProviderName(), "Test");
    // Fatal on purpose: the lines below index the events, and a failed parse leaves the list
    // empty.
    ASSERT_EQ(m.Events().size(), 2u);
    EXPECT_EQ(m.Events()[1].version, 2);
    // Both kinds of reference are resolved: the named one gives an ampersand, and the numeric
    // U+263A becomes its three UTF-8 bytes E2 98 BA.
    EXPECT_EQ(m.MessageText(m.Events()[0].message), "Done & dusted \xE2\x98\xBA");
    const host::EtwManifestTemplate* t = m.FindTemplate("t");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->fields.size(), 4u);
    EXPECT_EQ(t->fields[1].inType, "win:Pointer");
    // The channel declares a chid and a name, and events may refer to it by the short chid; a
    // lookup by either has to give the same result.
    EXPECT_EQ(host::EtwManifest::Find(m.Channels(), "Test/Analytic"), host::EtwManifest::Find(m.Channels(), "C"));
}

TEST(EtwEventDecoder, DecodesFieldsByTheTemplate) {
    const host::EtwManifest m = Read(kManifest);
    const host::EtwEventDecoder decoder(m);
    // Fields may come in any number of data descriptors; the payload is their concatenation.
    std::vector<std::uint8_t> rest = Le(0xFFFE, 2);
    // win:Boolean is a 32-bit value in the payload, not a single byte.
    const std::vector<std::uint8_t> ok = Le(1, 4);
    rest.insert(rest.end(), ok.begin(), ok.end());
    // The three descriptors hold 8, 8 and 6 bytes. The last one carries both Delta and Ok, so
    // field borders cannot be taken from descriptor borders.
    const host::EtwDecodedEvent e = decoder.Decode(Record(7, {Le(0x2A, 8), Le(0x1000, 8), rest}));
    EXPECT_TRUE(e.known);
    EXPECT_EQ(e.faults, 0u);
    EXPECT_EQ(e.name, "Thing_Done");
    // Level and opcode show their message strings, "Warn" and "Begin", in place of the names
    // win:Warning and win:Start.
    EXPECT_EQ(e.level, "Warn");
    EXPECT_EQ(e.opcode, "Begin");
    EXPECT_EQ(e.channel, "Test/Analytic");
    ASSERT_EQ(e.fields.size(), 4u);
    EXPECT_EQ(e.fields[0].value, "0x2A");
    EXPECT_EQ(e.fields[1].value, "0x1000");
    // Read as signed 16-bit, 0xFFFE is 65534 - 65536 = -2.
    EXPECT_EQ(e.fields[2].value, "-2");
    EXPECT_EQ(e.fields[3].value, "true");
    EXPECT_EQ(host::EtwEventDecoder::Render(e),
              "Thing_Done (event 7, level Warn, opcode Begin): Done & dusted \xE2\x98\xBA; Index=0x2A, Where=0x1000, "
              "Delta=-2, Ok=true");
}

TEST(EtwEventDecoder, ReportsWhatDoesNotFitTheManifest) {
    const host::EtwManifest m = Read(kManifest);
    const host::EtwEventDecoder decoder(m);
    // The values are 1, 2, 3 and false in 8 + 8 + 2 + 4 = 22 bytes, the exact length the template
    // asks for.
    const std::vector<std::uint8_t> full = [] {
        std::vector<std::uint8_t> b = Le(1, 8);
        for (auto part : {Le(2, 8), Le(3, 2), Le(0, 4)}) b.insert(b.end(), part.begin(), part.end());
        return b;
    }();
    // Keeps the first n bytes; n may not exceed the 22 of the full payload. cut(7) lacks one byte
    // of Index, so no field is decoded, and cut(21) lacks one byte of Ok, so the three fields
    // before it stay.
    auto cut = [&](std::size_t n) { return std::vector<std::uint8_t>(full.begin(), full.begin() + n); };
    sim::EtwRecord foreign = Record(7, {full});
    foreign.provider = "{00000000-0000-0000-0000-000000000000}";
    // Record() sets version 0, but the manifest declares event 8 with version 2 alone. The id by
    // itself does not make an event known.
    sim::EtwRecord otherVersion = Record(8, {});
    sim::EtwRecord wrongLevel = Record(7, {full});
    // Id and version still pick out event 7, so a level or keyword that differs is reported while
    // all four fields are decoded.
    wrongLevel.level = 1;
    sim::EtwRecord wrongKeyword = Record(7, {full});
    wrongKeyword.keyword = 1;
    std::vector<std::uint8_t> longer = full;
    longer.push_back(0xEE);
    const struct {
        const char* what;
        sim::EtwRecord record;
        bool known;
        std::uint32_t faults;
        std::size_t fields;
    } cases[] = {
        {"whole payload", Record(7, {full}), true, 0, 4},
        {"empty payload", Record(7, {}), true, host::kEtwPayloadShort, 0},
        {"ends inside the first field", Record(7, {cut(7)}), true, host::kEtwPayloadShort, 0},
        {"ends inside the last field", Record(7, {cut(21)}), true, host::kEtwPayloadShort, 3},
        {"a byte too many", Record(7, {longer}), true, host::kEtwPayloadLong, 4},
        {"another provider", foreign, false, host::kEtwUnknownProvider, 0},
        {"an id the manifest lacks", Record(9, {full}), false, host::kEtwUnknownEvent, 0},
        {"version the manifest lacks", otherVersion, false, host::kEtwUnknownEvent, 0},
        {"level differs", wrongLevel, true, host::kEtwDescriptorMismatch, 4},
        {"keyword differs", wrongKeyword, true, host::kEtwDescriptorMismatch, 4},
    };
    // The faults are compared as a whole, so no second fault may be reported beside the expected
    // one; the foreign record, for example, is not also called an unknown event. Even an event
    // that is not known must render to some text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const host::EtwDecodedEvent e = decoder.Decode(c.record);
        EXPECT_EQ(e.known, c.known);
        EXPECT_EQ(e.faults, c.faults);
        EXPECT_EQ(e.fields.size(), c.fields);
        EXPECT_FALSE(host::EtwEventDecoder::Render(e).empty());
    }
}

// The driver's own manifest, as installed: its load and unload events.
TEST(EtwEventDecoder, DecodesTheDriversLoadAndUnloadEvents) {
    const host::EtwManifest& m = host::EtwManifest::Installed();
    ASSERT_EQ(m.ProviderName(), "Korvu-ENTRYPOINTNDIS");
    const host::EtwEventDecoder decoder(m);
    const struct {
        std::uint16_t id;
        std::uint8_t opcode;
        const char* text;
    } cases[] = {
        {100, 1, "Trace_ETWInitialized (event 100, level Information, opcode Start): ETW Initialized; "
                 "AdapterIndex=0xFFFFFFFFFFFFFFFF"},
        {101, 2, "Trace_ETWUninitialized (event 101, level Information, opcode Stop): ETW Uninitialized; "
                 "AdapterIndex=0xFFFFFFFFFFFFFFFF"},
    };
    for (const auto& c : cases) {
        sim::EtwRecord r{};
        // Taken from the manifest itself, so the provider always matches and the test is about the
        // events.
        r.provider = m.ProviderGuid();
        r.id = c.id;
        r.channel = 16;
        r.level = 4;
        r.opcode = c.opcode;
        // In both of these events the task value equals the event id; another value would no
        // longer fit the declaration.
        r.task = c.id;
        r.keyword = 0x8000000000000000ull;
        r.data = {Le(0xFFFFFFFFFFFFFFFFull, 8)};
        const host::EtwDecodedEvent e = decoder.Decode(r);
        EXPECT_EQ(e.faults, 0u) << c.id;
        EXPECT_EQ(host::EtwEventDecoder::Render(e), c.text);
    }
}

}  // namespace
