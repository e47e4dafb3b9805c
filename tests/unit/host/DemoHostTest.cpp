// The stand-in list of the demo banner is read from the driver's trace
// lines: each stand-in once, in the order the run first traced it, whatever
// the adapter's tag and the line's level; a line that only mentions a
// stand-in is not one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/DemoHost.h"

namespace {

std::vector<sim::TraceRecord> Lines(const std::vector<std::string>& texts) {
    std::vector<sim::TraceRecord> traces;
    for (const std::string& text : texts) traces.push_back(sim::TraceRecord{0, "ndis", 4, 0, text});
    return traces;
}

TEST(StandInsTraced, NamesEachStandInOnceInTheOrderOfTheRun) {
    struct Case {
        const char* what;
        std::vector<std::string> texts;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"the driver's form, on two adapters",
         {"qela[0] INF DataCenterBridging::Initialize: stand-in", "qela[0] INF Timestamp::Initialize: stand-in",
          "qela[1] INF DataCenterBridging::Initialize: stand-in", "qela[1] INF Timestamp::Cleanup: stand-in"},
         {"DataCenterBridging::Initialize", "Timestamp::Initialize", "Timestamp::Cleanup"}},
        {"a stand-in that says what it does instead, at any level",
         {"korvu WRN VF reset: stand-in, nothing done (the VF-reset work item is not in the driver yet)",
          "korvu INF ReadKeywords: stand-in, nothing done (the offload keyword readers not in the driver yet)",
          "qela[0] VRB Switch configuration: stand-in, not read again (NIC switch management not in the driver yet)"},
         {"VF reset", "ReadKeywords", "Switch configuration"}},
        {"lines that are no stand-in",
         {"qela[0] INF interrupt registered: message-based, 5 messages of 5 planned, 5 vectors",
          "qela[0] INF the VF-reset stand-in gave its count back", "qela[0] INF stand-ins: stand-in",
          "qela[0] INF : stand-in", "qela[0] INF Link::IndicateLinkState: stand-ins of the link"},
         {"stand-ins"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(host::StandInsTraced(Lines(c.texts)), c.names);
    }
}

TEST(TraceMessage, DropsTheTagAndTheLevel) {
    EXPECT_EQ(host::TraceMessage("qela[0] WRN other causes 0x00100000: the device signals a reset"),
              "other causes 0x00100000: the device signals a reset");
    EXPECT_EQ(host::TraceMessage("korvu plain text"), "plain text");
}

}  // namespace
