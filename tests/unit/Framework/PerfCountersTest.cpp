// The performance-counter sets: their names and help texts as the driver's
// string resources, and the sets as they are registered under those names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KorvuCounterStrings.h"
#include "PerfCounters.h"
#include "SimFixture.h"
#include "trace/TraceState.h"

namespace {

// The texts here are written out by hand rather than taken from the driver's table, so a changed
// string fails a test instead of changing both sides at once. The same entries then serve as keys
// for looking up the registered sets.
struct CounterText {
    const char* name;
    const char* help;
};

// Position in the vector is the counter id minus one, so a counter may be added only at the end
// unless the ids of those behind it are meant to move.
struct SetText {
    // Id of the set's first string. A set takes three ids for itself and three for each counter:
    // base 1 with 17 counters fills 1 to 54, base 73 with 8 counters fills 73 to 99.
    ULONG base;
    const char* name;
    const char* description;
    std::vector<CounterText> counters;  // by counter id from 1
};

const SetText kSets[] = {
    {1,
     "Korvu Ethernet RDMA Packet Counters",
     "RDMA packets transmitted and received statistics",
     {{"Bytes Transmitted", "RDMA bytes transmitted"},
      {"Bytes Received", "RDMA bytes received"},
      {"Packets Transmitted", "RDMA packets transmitted"},
      {"Packets Received", "RDMA packets received"},
      {"Segments Transmitted", "RDMA segments transmitted"},
      {"Segments Received", "RDMA segments received"},
      {"Segments Retransmitted", "RDMA segments retransmitted"},
      {"Fragments Transmitted", "RDMA fragments transmitted"},
      {"Fragments Received", "RDMA packets received"},
      {"Discarded Packets Received", "RDMA received packets discarded"},
      {"Truncated Packets Received", "RDMA transmitted packets truncated"},
      {"Not Routable Transmitted Packets", "RDMA transmitted packets with no route"},
      {"Tcp Received Errors", "RDMA TCP received errors"},
      {"Received Multicast Packets", "RDMA received multicast packets"},
      {"Transmitted Multicast Packets", "RDMA transmitted multicast packets"},
      {"VLAN Received Errors", "RDMA received packets with VLAN errors"},
      {"ECN Packets Recieved", "RDMA ECN packets received"}}},
    {73,
     "Korvu Ethernet RDMA Operation Counters",
     "RDMA OPs executed and received statistics",
     {{"Reads Received", "RDMA read requests received"},
      {"Sends Received", "RDMA sends received"},
      {"Writes Received", "RDMA writes received"},
      {"Reads Transmitted", "RDMA read requests transmitted"},
      {"Sends Transmitted", "RDMA sends transmitted"},
      {"Writes Transmitted", "RDMA writes transmitted"},
      {"Binds", "RDMA Binds"},
      {"Invalidates", "RDMA invalidates"}}},
};

// A string resource by id, as the table has it in UTF-8 and as the driver
// hands it out in UTF-16.
std::string Narrow(ULONG id) {
    // The stored length is used, not a terminator, so a wrong length in the table shows as a wrong
    // text. An id without an entry gives a text that equals no expected one and names the id in
    // the failure.
    for (unsigned i = 0; i < KorvuCounterStringsCount; ++i)
        if (KorvuCounterStrings[i].id == id) return std::string(KorvuCounterStrings[i].text, KorvuCounterStrings[i].length);
    return "(missing " + std::to_string(id) + ")";
}

// Length counts bytes, hence the halving. A character outside ASCII becomes '?', which no expected
// text contains, so it fails the comparison.
std::string Wide(const UNICODE_STRING& s) {
    std::string text;
    for (USHORT i = 0; i < s.Length / 2; ++i) text += s.Buffer[i] < 0x80 ? static_cast<char>(s.Buffer[i]) : '?';
    return text;
}

TEST(PerfCounterStrings, AreTheSetAndCounterTextsInTheirOrderFromOneAnd73) {
    std::size_t strings = 0;
    for (const SetText& set : kSets) {
        SCOPED_TRACE(set.name);
        // The name stands twice in a row, for the set and for each counter. In the packet set ids
        // 1 and 2 are the set name, 3 its description, 4 and 5 "Bytes Transmitted" and 6 its help.
        std::vector<std::string> texts = {set.name, set.name, set.description};
        for (const CounterText& c : set.counters) texts.insert(texts.end(), {c.name, c.name, c.help});
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const ULONG id = set.base + static_cast<ULONG>(i);
            EXPECT_EQ(Narrow(id), texts[i]) << "string " << id;
            EXPECT_EQ(Wide(PerfCountersString(id)), texts[i]) << "string " << id;
        }
        strings += texts.size();
        // The id helpers point at the same strings.
        EXPECT_EQ(Narrow(PerfSetDescriptionStringId(set.base)), set.description);
        // Counter ids start at 1 while the vector starts at 0. As both copies of a name are equal,
        // this accepts a helper that gives either id; the help must be the third of the triple,
        // such as 1 + 3 * 17 + 2 = 54 for the last packet counter.
        for (ULONG k = 1; k <= set.counters.size(); ++k) {
            EXPECT_EQ(Narrow(PerfCounterNameStringId(set.base, k)), set.counters[k - 1].name);
            EXPECT_EQ(Narrow(PerfCounterHelpStringId(set.base, k)), set.counters[k - 1].help);
        }
    }
    // 54 and 27 strings make 81; an extra entry in the table would pass the loops above and is
    // found only by this count.
    EXPECT_EQ(KorvuCounterStringsCount, strings) << "strings beside the two sets";
    // 55 is the first id after the packet set and lies in the gap before 73, so it must yield a
    // null buffer.
    EXPECT_EQ(PerfCountersString(55).Buffer, nullptr);
    EXPECT_EQ(IDS_PACKET_COUNTER_SET, 1);
    EXPECT_EQ(IDS_OPERATION_COUNTER_SET, 73);
}

class PerfCountersTest : public SimFixture {};

TEST_F(PerfCountersTest, SetsRegisterUnderTheirResourceNamesWithOneSlotPerCounter) {
    OnThread([] { ASSERT_EQ(PerfCountersRegister(), STATUS_SUCCESS); });
    // Pairs each expected set with the driver's own counter count, so that the table, the constant
    // and the registration must agree on 17 and 8.
    const struct {
        const SetText& text;
        ULONG count;
    } sets[] = {{kSets[0], kPerfPacketCounterCount}, {kSets[1], kPerfOperationCounterCount}};
    for (const auto& s : sets) {
        SCOPED_TRACE(s.text.name);
        const sim::PcwState::Registration* reg = machine.State<sim::PcwState>().FindSet(s.text.name);
        // ASSERT rather than EXPECT, since the lines below dereference the registration and index
        // by its size.
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg->counters.size(), s.text.counters.size());
        ASSERT_EQ(reg->counters.size(), s.count);
        // The counters lie one after the other as 8-byte values in a single structure: counter 1
        // at offset 0, counter 17 of the packet set at 128. A gap or a reordered field would move
        // an offset.
        for (USHORT k = 0; k < reg->counters.size(); ++k) {
            EXPECT_EQ(reg->counters[k].Id, k + 1);
            EXPECT_EQ(reg->counters[k].StructIndex, 0);
            EXPECT_EQ(reg->counters[k].Offset, 8 * k);
            EXPECT_EQ(reg->counters[k].Size, 8);
        }
    }
    // The registrations are read before this call, as reg points into the simulated state.
    // Afterwards the count must be zero, so both sets have to be gone.
    OnThread([] { PerfCountersUnregister(); });
    EXPECT_EQ(machine.State<sim::PcwState>().LiveRegistrations(), 0u);
}

}  // namespace
