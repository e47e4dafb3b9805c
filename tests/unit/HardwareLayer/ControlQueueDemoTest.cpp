// The control-queue demonstration of korvu-hwl: the commands of a bring-up
// with their return values, and the versions read.
#include <string>
#include <vector>

#include "HwFixture.h"
#include "tests/tools/korvu-hwl/ControlQueueDemo.h"

namespace hwtest {
namespace {

// Runs the control-queue demonstration on function 0 of the simulated machine, collects its output
// line by line and searches it for expected fragments. The order of the lines is not checked.
class ControlQueueDemoTest : public HwFixture {};

TEST_F(ControlQueueDemoTest, ShowsTheCommandsAndTheVersions)
{
    std::vector<std::string> lines;
    EXPECT_EQ(korvuhwl::RunControlQueueDemo(machine, Fn(0), [&](const std::string& l) { lines.push_back(l); }), 0);
    auto has = [&](const std::string& text) {
        for (const std::string& l : lines) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    // On a miss the message gives the number of lines collected, which tells a silent run from
    // changed wording.
    EXPECT_TRUE(has("admin    0x0001 get version              -> 0")) << lines.size();
    EXPECT_TRUE(has("0x02A4 clear PF configuration"));
    EXPECT_TRUE(has("0x0107 read MAC addresses"));
    EXPECT_TRUE(has("firmware 4.20.1 build 0x1F2A3, API 1.7.3, MAC 02:4b:56:00:10:00"));
    EXPECT_TRUE(has("0x0003 shutdown queues"));
    EXPECT_TRUE(has("control queues down"));
    // The test itself shuts nothing down, so whatever the run allocated must be gone when it
    // returns.
    EXPECT_EQ(LiveSharedMemory(), 0u);
}

}  // namespace
}  // namespace hwtest
