/*
 * Exercises the keyword reader: ReadRegKey with separate outputs, and the U8, U16 and U32 forms
 * that fill a holder with an outcome, a configured value and a current value. Tests store a
 * keyword, open a configuration and check status, outcome and value apart, because an absent or
 * out-of-range keyword still returns STATUS_SUCCESS and yields a usable value. STATUS_UNSUCCESSFUL
 * is expected for raised IRQL, an empty or null name, and a name that cannot be converted. The
 * fixture keeps a trace session open during each test and afterwards checks that no keyword string
 * is still allocated.
 */
#include "ReadRegKey.h"

#include <optional>

#include "ConfigurationTestSupport.h"
#include "km/ke.h"
#include "memory/PoolState.h"
#include "TraceGlue.h"
#include "sim/FaultPlan.h"
#include "sim/Sinks.h"
#include "trace/TraceState.h"

namespace {

// Tag of the keyword strings NdisInitializeString builds.
constexpr std::uint32_t kNdisStringTag = 'N' | ('D' << 8) | ('s' << 16) | (std::uint32_t('t') << 24);

class ReadRegKeyTest : public ConfigurationTest {
protected:
    // A trace session listens, as driver entry starts it.
    ReadRegKeyTest() { WPP_INIT_TRACING(NULL, NULL); }
    // The pool is counted last, so strings released by the base teardown are not reported as
    // leaks. The simulated machine must therefore still be usable after that teardown.
    void TearDown() override {
        WPP_CLEANUP(NULL);
        ConfigurationTest::TearDown();
        EXPECT_EQ(machine.State<sim::PoolState>().Usage(kNdisStringTag).liveCount, 0u) << "keyword string leaked";
    }
};

// One read of one keyword. A row sets dword or text or neither, and neither means the keyword is
// absent. The outcome describes the stored value, not the result: 16000 clamped to 9014 is still
// OutOfRange.
struct BoundCase {
    const char* name;
    std::optional<std::uint32_t> dword;  // stored as DWORD
    const char* text;                    // or stored as a string (nullptr: not)
    ULONG minimum, maximum, defaultValue;
    BOOLEAN clamp;
    ULONG expectedValue;
    RegKeyOutcome expectedOutcome;
};

// Both bounds are inclusive: 9014 against a maximum of 9014 is Read. Outside them, clamp selects
// the nearer bound and no clamp selects the default, so 65 against 1-64 with default 2 gives 2,
// not 64.
const BoundCase kBoundCases[] = {
    // "*JumboPacket": 1510-9014, default 1514, clamp
    {"jumbo above", 16000, nullptr, 1510, 9014, 1514, TRUE, 9014, RegKeyOutcome::OutOfRange},
    {"jumbo below", 100, nullptr, 1510, 9014, 1514, TRUE, 1510, RegKeyOutcome::OutOfRange},
    {"jumbo inside", 9014, nullptr, 1510, 9014, 1514, TRUE, 9014, RegKeyOutcome::Read},
    {"jumbo absent", std::nullopt, nullptr, 1510, 9014, 1514, TRUE, 1514, RegKeyOutcome::Absent},
    {"jumbo as decimal text", std::nullopt, "4088", 1510, 9014, 1514, TRUE, 4088, RegKeyOutcome::Read},
    // written as hexadecimal text: NDIS answers a hexadecimal integer
    {"jumbo as hexadecimal text", std::nullopt, "0x1000", 1510, 9014, 1514, TRUE, 4096, RegKeyOutcome::Read},
    {"hexadecimal text above", std::nullopt, "0x4000", 1510, 9014, 1514, TRUE, 9014, RegKeyOutcome::OutOfRange},
    // "NumRssQueues"-style: 1-64, no clamp
    {"no clamp below", 0, nullptr, 1, 64, 2, FALSE, 2, RegKeyOutcome::OutOfRange},
    {"no clamp inside", 1, nullptr, 1, 64, 2, FALSE, 1, RegKeyOutcome::Read},
    {"no clamp above", 65, nullptr, 1, 64, 2, FALSE, 2, RegKeyOutcome::OutOfRange},
    // -1 compares above every maximum but 0xFFFFFFFF
    {"-1 against 65535", 0xFFFFFFFFu, nullptr, 0, 65535, 7, FALSE, 7, RegKeyOutcome::OutOfRange},
    {"-1 text against 65535", std::nullopt, "-1", 0, 65535, 7, FALSE, 7, RegKeyOutcome::OutOfRange},
    {"-1 against 65535 clamped", 0xFFFFFFFFu, nullptr, 0, 65535, 7, TRUE, 65535, RegKeyOutcome::OutOfRange},
    {"-1 against 0xFFFFFFFF", 0xFFFFFFFFu, nullptr, 0, 0xFFFFFFFF, 7, FALSE, 0xFFFFFFFF, RegKeyOutcome::Read},
    // a string that is no number counts as absent
    {"text without digits", std::nullopt, "many", 1, 64, 2, FALSE, 2, RegKeyOutcome::Absent},
};

TEST_F(ReadRegKeyTest, BoundsClampsAndDefaultsEachKeyword) {
    for (const BoundCase& c : kBoundCases) {
        SCOPED_TRACE(c.name);
        // Without this, a row for an absent keyword would read the value left by the row before
        // it.
        registry().DeleteValue(kAdapterKey, "Key");
        if (c.dword) SetDword("key", *c.dword);  // names are not case-sensitive
        if (c.text != nullptr) SetString("key", c.text);
        // None of these three starting values is expected by a row, so an output the reader leaves
        // unwritten fails the checks below.
        NTSTATUS status = -1;
        RegKeyOutcome outcome = RegKeyOutcome::NotRead;
        ULONG value = 0xDEAD;
        WithConfiguration([&](NDIS_HANDLE config) {
            status = ReadRegKey("qela[0]", config, "Key", c.minimum, c.maximum, c.defaultValue, c.clamp, FALSE,
                                &outcome, &value);
        });
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(value, c.expectedValue);
        EXPECT_EQ(outcome, c.expectedOutcome);
    }
}

TEST_F(ReadRegKeyTest, NullHandleGivesDefaultForEveryKeyword) {
    // A valid value other than the default is stored, so getting 1514 shows that nothing was read
    // without a handle.
    SetDword("*JumboPacket", 9000);
    RegKeyValueU32 jumbo;
    RegKeyValueU8 rss;
    OnThread([&] {
        EXPECT_EQ(ReadRegKeyU32(&jumbo, &env, nullptr, "*JumboPacket", 1510, 9014, 1514, TRUE, FALSE), STATUS_SUCCESS);
        // The environment pointer is null here as well, and the default still arrives.
        EXPECT_EQ(ReadRegKeyU8(&rss, nullptr, nullptr, "*RSS", 0, 1, 1, FALSE, TRUE), STATUS_SUCCESS);
    });
    EXPECT_EQ(jumbo.outcome, RegKeyOutcome::Absent);
    EXPECT_EQ(jumbo.configuredValue, 1514u);
    EXPECT_EQ(jumbo.currentValue, 1514u);
    EXPECT_EQ(rss.outcome, RegKeyOutcome::Absent);
    EXPECT_EQ(rss.currentValue, 1);
}

TEST_F(ReadRegKeyTest, NarrowHoldersKeepOnlyTheLowBits) {
    SetDword("Byte", 0x1234);
    SetDword("Word", 0x12345);
    RegKeyValueU8 byte;
    RegKeyValueU16 word;
    WithConfiguration([&](NDIS_HANDLE config) {
        // The maximum is wider than the holder. 0x1234 passes the check against 0xFFFF as a full
        // ULONG and is cut to 0x34 afterwards, with the outcome still Read. A caller that needs
        // the value intact must pass a maximum that fits the holder.
        ReadRegKeyU8(&byte, &env, config, "Byte", 0, 0xFFFF, 0, FALSE, FALSE);
        ReadRegKeyU16(&word, &env, config, "Word", 0, 0xFFFFF, 0, FALSE, FALSE);
    });
    EXPECT_EQ(byte.outcome, RegKeyOutcome::Read);
    EXPECT_EQ(byte.configuredValue, 0x34);
    EXPECT_EQ(byte.currentValue, 0x34);
    EXPECT_EQ(word.configuredValue, 0x2345);
    EXPECT_EQ(word.currentValue, 0x2345);
}

TEST_F(ReadRegKeyTest, RefusedAbovePassiveLevelWithoutTouchingTheHolder) {
    SetDword("*RSS", 1);
    RegKeyValueU8 rss;
    rss.currentValue = 9;  // a failed read copies the configured value (still 0) over it
    NTSTATUS status = STATUS_SUCCESS;
    WithConfiguration([&](NDIS_HANDLE config) {
        KIRQL old;
        // The IRQL is raised around the read alone and lowered before the callback returns, so the
        // configuration is opened and finished with at the original level.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        status = ReadRegKeyU8(&rss, &env, config, "*RSS", 0, 1, 0, FALSE, TRUE);
        KeLowerIrql(old);
    });
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(rss.outcome, RegKeyOutcome::NotRead);
    EXPECT_EQ(rss.configuredValue, 0);
    EXPECT_EQ(rss.currentValue, 0);
    // The reader refused before calling NDIS: nothing for the verifier.
    EXPECT_EQ(verifier().Count(sim::Rule::IrqlTooHigh), 0u);
}

TEST_F(ReadRegKeyTest, EmptyOrUnconvertibleKeywordFails) {
    RegKeyOutcome outcome = RegKeyOutcome::NotRead;
    ULONG value = 5;
    WithConfiguration([&](NDIS_HANDLE config) {
        EXPECT_EQ(ReadRegKey(nullptr, config, "", 0, 1, 0, FALSE, FALSE, &outcome, &value), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(ReadRegKey(nullptr, config, nullptr, 0, 1, 0, FALSE, FALSE, &outcome, &value), STATUS_UNSUCCESSFUL);
        // The fault hits the next NdisInitializeString call, so it is armed directly before the
        // read that should meet it, after the two bad names have been tried.
        machine.State<sim::FaultPlan>().FailNext("call:NdisInitializeString");
        EXPECT_EQ(ReadRegKey(nullptr, config, "*RSS", 0, 1, 0, FALSE, FALSE, &outcome, &value), STATUS_UNSUCCESSFUL);
    });
    // A failed read leaves both outputs alone: value keeps 5 and does not become the default 0.
    EXPECT_EQ(outcome, RegKeyOutcome::NotRead);
    EXPECT_EQ(value, 5u);
}

TEST_F(ReadRegKeyTest, TracesOutOfRangeAlwaysAndInRangeWhenLoggedOrNotDefault) {
    SetDword("AtDefault", 4);
    SetDword("NotDefault", 5);
    SetDword("Outside", 99);
    const auto& traces = machine.State<sim::Sinks>().Traces();
    // Trace lines pile up across rows and keywords repeat, so the search starts at the count taken
    // before the read. Otherwise an earlier line for the same keyword would count as a hit.
    auto tracedNow = [&](std::size_t before, const char* keyword) {
        for (std::size_t i = before; i < traces.size(); ++i) {
            if (traces[i].text.find(keyword) != std::string::npos) return true;
        }
        return false;
    };
    RegKeyOutcome outcome;
    ULONG value;
    WithConfiguration([&](NDIS_HANDLE config) {
        // With range 0-10 and default 4, a stored 4 is silent unless log is set, while 5 and 99
        // are traced regardless. An absent keyword yields the default and so behaves like the
        // stored 4.
        struct Row {
            const char* keyword;
            BOOLEAN log;
            bool traced;
        } rows[] = {
            {"AtDefault", FALSE, false}, {"AtDefault", TRUE, true}, {"NotDefault", FALSE, true},
            {"Outside", FALSE, true},    {"Absent", FALSE, false},  {"Absent", TRUE, true},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.keyword) + (row.log ? " logged" : ""));
            const std::size_t before = traces.size();
            ReadRegKey("qela[3]", config, row.keyword, 0, 10, 4, FALSE, row.log, &outcome, &value);
            EXPECT_EQ(tracedNow(before, row.keyword), row.traced);
            if (row.traced) {
                // rfind with position 0 can match only at the start, so this tests that the line
                // begins with the name passed to the reader.
                EXPECT_EQ(traces.back().text.rfind("qela[3] ", 0), 0u) << traces.back().text;
            }
        }
        // The reader's lines are software-trace lines of the general flag bit.
        machine.State<sim::WppState>().Set(TRACE_LEVEL_VERBOSE, ~KORVU_TRACE_FLAG_GENERAL);
        const std::size_t before = traces.size();
        ReadRegKey("qela[3]", config, "Outside", 0, 10, 4, FALSE, TRUE, &outcome, &value);
        EXPECT_FALSE(tracedNow(before, "Outside"));
    });
}

}  // namespace
