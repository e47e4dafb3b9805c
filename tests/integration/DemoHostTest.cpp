// The demo runs hold their lines until the run is over and give them after a
// banner that names the stand-ins the driver traced in that run: a run that
// brought no adapter up names none, an adapter run names those of its
// bring-up and its halt, and a run whose firmware is in recovery mode names
// fewer. A step that did not go as it should is said and fails the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "host/AdapterDemo.h"
#include "host/DemoHost.h"

namespace {

// The names the banner at the head of the lines lists, and the count its
// heading gives.
struct Banner {
    std::size_t count = 0;
    std::vector<std::string> names;
};

Banner BannerOf(const std::vector<std::string>& lines) {
    Banner banner;
    if (lines.empty() || std::sscanf(lines[0].c_str(), "stand-ins (not part of the driver yet), %zu", &banner.count) != 1)
        return banner;
    for (std::size_t i = 1; i < lines.size() && lines[i].compare(0, 2, "  ") == 0; ++i) {
        std::string rest = lines[i].substr(2);
        for (std::size_t at = 0; at < rest.size();) {
            const std::size_t comma = rest.find(", ", at);
            std::string name = rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            if (!name.empty() && name.back() == ',') name.pop_back();
            banner.names.push_back(name);
            at = comma == std::string::npos ? rest.size() : comma + 2;
        }
    }
    return banner;
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(DemoHost, HoldsTheLinesOfTheRunUntilTheBanner) {
    std::vector<std::string> lines;
    host::DemoOptions options;
    options.ports = 1;
    host::DemoHost demo(options, [&](const std::string& line) { lines.push_back(line); });
    ASSERT_TRUE(demo.LoadDriver());
    demo.Say()("a line of the run");
    EXPECT_TRUE(demo.Expect(true, "what went as it should"));
    EXPECT_FALSE(demo.Expect(false, "what did not"));
    EXPECT_EQ(demo.Host().UnloadDriver(), 0u);
    EXPECT_TRUE(lines.empty()) << "nothing before the run is over";
    EXPECT_EQ(demo.Finish(), 1);
    EXPECT_EQ(lines, (std::vector<std::string>{"stand-ins (not part of the driver yet): none traced in this run",
                                                "[   0.000 s] driver loaded at NDIS 6.85: 0x00000000",
                                                "a line of the run", "  unexpected: what did not"}));
    EXPECT_EQ(demo.Finish(), 1);
    EXPECT_EQ(lines.size(), 4u) << "said once";
}

// With several machines the banner is of every machine's driver, each
// stand-in once.
TEST(DemoHost, TheBannerIsOfEveryMachine) {
    std::vector<std::string> lines;
    host::DemoOptions options;
    options.ports = 1;
    options.machines = 2;
    host::DemoHost demo(options, [&](const std::string& line) { lines.push_back(line); });
    ASSERT_TRUE(demo.LoadDriver());
    demo.Host().On(0).Records().AddTrace(4, 0, "qela[0] INF Link::InitializeLink: stand-in");
    demo.Host().On(1).Records().AddTrace(4, 0, "qela[0] INF Link::InitializeLink: stand-in");
    demo.Host().On(1).Records().AddTrace(4, 0, "qela[0] INF Timestamp::Cleanup: stand-in");
    for (std::size_t m = 0; m < 2; ++m) EXPECT_EQ(demo.Host().On(m).UnloadDriver(), 0u);
    EXPECT_EQ(demo.Finish(), 0);
    EXPECT_EQ(BannerOf(lines).names, (std::vector<std::string>{"Link::InitializeLink", "Timestamp::Cleanup"}));
}

TEST(DemoHost, TheBannerNamesTheStandInsOfTheRun) {
    struct Case {
        const char* what;
        bool recoveryMode;
        std::vector<std::string> named;
        std::vector<std::string> notNamed;
    };
    const Case cases[] = {
        {"a full bring-up, restart, pause and halt",
         false,
         {"DataCenterBridging::Initialize", "DataCenterBridging::Cleanup", "Timestamp::Cleanup"},
         {"Request::FillSupportedOidList", "SwitchMgmt::Reset", "ReceiveFilter::ReapplyPacketFilter"}},
        {"the firmware in recovery mode: control queues only",
         true,
         {"DataCenterBridging::Cleanup"},
         {"DataCenterBridging::Initialize", "ReceiveFilter::ReapplyPacketFilter", "Request::FillSupportedOidList"}},
    };
    std::size_t full = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host::AdapterDemoOptions options;
        options.ports = 1;
        options.recoveryMode = c.recoveryMode;
        std::vector<std::string> lines;
        EXPECT_EQ(host::RunAdapterDemo(options, [&](const std::string& line) { lines.push_back(line); }), 0);
        std::string all;
        for (const std::string& line : lines) all += line + "\n";
        const Banner banner = BannerOf(lines);
        EXPECT_EQ(banner.count, banner.names.size()) << all;
        for (const std::string& name : banner.names)
            EXPECT_EQ(std::count(banner.names.begin(), banner.names.end(), name), 1) << name;
        for (const std::string& name : c.named) EXPECT_TRUE(Has(banner.names, name)) << name << "\n" << all;
        for (const std::string& name : c.notNamed) EXPECT_FALSE(Has(banner.names, name)) << name << "\n" << all;
        if (!c.recoveryMode) full = banner.count;
        else EXPECT_LT(banner.count, full);
    }
}

}  // namespace
