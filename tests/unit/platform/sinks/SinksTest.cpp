/*
 * Records trace lines, ETW events, error-log packets and counter instances in a machine's sinks
 * and checks the text transcript made from them. One helper builds raw error-log packets byte by
 * byte, and another runs a seeded simulation whose contexts write at known virtual times, so whole
 * transcripts can be compared between runs. The remaining tests damage such packets in chosen
 * places, check the time stamp format, and follow counter instances and trace listeners through
 * removal and clearing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/src/sim/Sinks.h"
#include "tests/unit/platform/memory/MachineTest.h"

namespace memtest {
namespace {

// An error-log packet: ErrorCode at 12, insertion strings at StringOffset,
// DumpDataSize bytes of dump data at 40.
std::vector<std::uint8_t> Packet(std::uint32_t code, const std::vector<std::u16string>& strings,
                                 const std::vector<std::uint32_t>& dump) {
    // The fixed part and the dump data are sized first and start out as zeros, so header fields
    // that are not set below read as 0.
    std::vector<std::uint8_t> p(40 + 4 * dump.size());
    // Both helpers store the low byte first, whatever the byte order of the host.
    auto put16 = [&p](std::size_t at, std::uint16_t v) {
        p[at] = std::uint8_t(v);
        p[at + 1] = std::uint8_t(v >> 8);
    };
    auto put32 = [&p](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) p[at + i] = std::uint8_t(v >> (8 * i));
    };
    put16(2, std::uint16_t(4 * dump.size()));
    put16(4, std::uint16_t(strings.size()));
    // The string offset is the present size, so it has to be taken before the strings are
    // appended. One dump value gives 40 + 4 = 44.
    put16(6, std::uint16_t(p.size()));
    put32(12, code);
    for (std::size_t i = 0; i < dump.size(); ++i) put32(40 + 4 * i, dump[i]);
    for (const auto& s : strings) {
        for (char16_t c : s) {
            p.push_back(std::uint8_t(c));
            p.push_back(std::uint8_t(c >> 8));
        }
        // Each string ends with a 16-bit zero, two bytes, which the unterminated case further down
        // cuts off again.
        p.push_back(0);
        p.push_back(0);
    }
    return p;
}

// Records of every kind from contexts that run at scheduled virtual times.
std::string Scenario(std::uint64_t seed) {
    sim::SimulationOptions options;
    options.seed = seed;
    sim::Simulation simulation(options);
    sim::Machine& machine = simulation.CreateMachine();
    auto& sinks = machine.State<sim::Sinks>();
    for (int i = 0; i < 3; ++i) {
        // The device events fall at 1, 2 and 3 ms and the workers wake at 1, 2 and 3 microseconds,
        // so the six trace records have distinct times and the transcript has one possible order.
        simulation.ScheduleAfter(machine, (i + 1) * sim::kNsPerMs, "device", [&sinks, i] {
            sinks.AddTrace(3, 0x1, "event " + std::to_string(i));
        });
        simulation.Spawn(machine, sim::ContextKind::Thread, "worker" + std::to_string(i), [&sinks, i] {
            sim::Sleep((i + 1) * sim::kNsPerUs);
            sinks.AddTrace(4, 0x2, "worker " + std::to_string(i));
        });
    }
    sinks.AddEventLog({0, "korvu0", Packet(0xE004002B, {u"Rx"}, {7})});
    sinks.AddEtw({5, "{guid}", 12, 1, 0x10, 4, 0, 2, 0x8000, {{0xAB, 0xCD}}});
    const auto id = sinks.AddCounterInstance({"Korvu Queues", "q0", 0, true, nullptr});
    simulation.RunUntilIdle();
    // The instance is removed only after the run is idle, so its removal is stamped with the final
    // time of 3 ms and becomes the last line.
    sinks.RemoveCounterInstance(id);
    return sinks.Transcript();
}

TEST(SinksTranscriptTest, IsTheSameForTheSameRunAndOrderedByVirtualTime) {
    const std::string first = Scenario(7);
    EXPECT_EQ(first, Scenario(7));
    std::vector<std::string> lines;
    // A line counts only if it ends in a newline, so a last line without one would be missing from
    // the count below.
    for (std::size_t at = 0, end; (end = first.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(first.substr(at, end - at));
    // Six traces, one error-log entry, one ETW event, and the counter instance once for its
    // creation and once for its removal.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "[    0.000000000] event korvu0 0xE004002B \"Rx\" dump 0x00000007");
    EXPECT_EQ(lines[1], "[    0.000000000] counter + Korvu Queues \"q0\" (id 1)");
    // This record was added before the counter instance but carries a time of 5 ns of its own, so
    // it sorts after it.
    EXPECT_EQ(lines[2], "[    0.000000005] etw {guid} id=12 v1 channel=16 level=4 opcode=0 task=2 keyword=0x8000 abcd");
    EXPECT_EQ(lines[3], "[    0.000001000] trace L4 0x00000002 worker0: worker 0");
    EXPECT_EQ(lines[6].substr(0, 17), "[    0.001000000]");
    EXPECT_NE(lines[6].find(": event 0"), std::string::npos);
    EXPECT_EQ(lines[9], "[    0.003000000] counter - Korvu Queues \"q0\" (id 1)");
    // The stamp is 17 characters wide, with the seconds padded by spaces, so comparing it as text
    // gives the same order as comparing times.
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_LE(lines[i - 1].substr(0, 17), lines[i].substr(0, 17));
}

TEST(SinksFormatTest, TimeIsSecondsAndNanoseconds) {
    EXPECT_EQ(sim::FormatTime(0), "[    0.000000000]");
    EXPECT_EQ(sim::FormatTime(12 * sim::kNsPerSec + 345678901), "[   12.345678901]");
    // Seconds are padded to five places; a longer number widens the stamp and is not cut.
    EXPECT_EQ(sim::FormatTime(123456 * sim::kNsPerSec), "[123456.000000000]");
}

using SinksTest = MachineTest;

TEST_F(SinksTest, MalformedEventPacketsAreDescribedWithinTheirBytes) {
    auto& sinks = machine.State<sim::Sinks>();
    auto unterminated = Packet(0xC0000001, {u"ab"}, {});
    // Removes the two zero bytes, so the text runs right up to the end of the packet.
    unterminated.resize(unterminated.size() - 2);
    auto pastEnd = Packet(0x40000001, {u"x"}, {});
    // Offset 255 in a packet of 44 bytes.
    pastEnd[6] = 0xFF;  // StringOffset beyond the packet
    auto shortDump = Packet(0x80000001, {}, {1, 2});
    // The packet has 48 bytes, of which 8 are dump data. The two values that exist must still be
    // printed before the remark.
    shortDump[2] = 0x40;  // claims 64 bytes of dump data
    // Ten bytes end before the error code at 12, so there is not even a code to print.
    sinks.AddEventLog({0, "a", std::vector<std::uint8_t>(10)});
    sinks.AddEventLog({0, "b", unterminated});
    sinks.AddEventLog({0, "c", pastEnd});
    // The line break inside the second string must come out escaped, or one record would take up
    // two lines of the transcript.
    sinks.AddEventLog({0, "d", Packet(0x40000002, {u"one", u"tw\no"}, {})});

    const std::string t = sinks.Transcript();
    EXPECT_NE(t.find("event a (10 bytes, too short for a packet)"), std::string::npos) << t;
    EXPECT_NE(t.find("event b 0xC0000001 \"ab\" (unterminated)"), std::string::npos) << t;
    EXPECT_NE(t.find("event c 0x40000001 (strings run past the packet)"), std::string::npos) << t;
    EXPECT_NE(t.find("event d 0x40000002 \"one\" \"tw\\no\""), std::string::npos) << t;

    // Starting from empty sinks lets the last case compare the whole transcript and not just a
    // part of it.
    sinks.Clear();
    sinks.AddEventLog({0, "e", shortDump});
    EXPECT_EQ(sinks.Transcript(),
              "[    0.000000000] event e 0x80000001 dump 0x00000001 0x00000002 (dump runs past the packet)\n");
}

TEST_F(SinksTest, CountersAndListeners) {
    auto& sinks = machine.State<sim::Sinks>();
    std::vector<std::string> heard;
    sinks.OnTrace([&](const sim::TraceRecord& r) { heard.push_back(r.text); });
    sinks.AddTrace(2, 0, "one");
    // The listener has already run when AddTrace returns; no simulation step is needed in between.
    EXPECT_EQ(heard, std::vector<std::string>{"one"});

    const auto gone = sinks.AddCounterInstance({"Set", "a", 0, true, [] { return std::vector<std::uint64_t>{1}; }});
    const auto kept = sinks.AddCounterInstance({"Set", "b", 0, true, [] { return std::vector<std::uint64_t>{2}; }});
    EXPECT_NE(gone, kept);
    sinks.RemoveCounterInstance(gone);
    // Removal leaves the entry in the list, marked as not live, so its history can still be
    // printed. Only the read callback goes, as it may refer to data of the owner.
    ASSERT_EQ(sinks.Counters().size(), 2u);
    EXPECT_FALSE(sinks.Counters()[0].live);
    EXPECT_FALSE(sinks.Counters()[0].read);  // its owner's callback is dropped
    EXPECT_TRUE(sinks.Counters()[1].live);

    sinks.Clear();
    // Clearing forgets the removed instance but keeps the live one under its id, which its owner
    // still needs for removing it. The transcript is empty all the same: the creation of the kept
    // instance is not listed again.
    ASSERT_EQ(sinks.Counters().size(), 1u);
    EXPECT_EQ(sinks.Counters()[0].id, kept);
    EXPECT_TRUE(sinks.Traces().empty());
    EXPECT_EQ(sinks.Transcript(), "");
}

}  // namespace
}  // namespace memtest
