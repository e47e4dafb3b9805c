// OsalDelayUs / OsalDelayMs: a sleep below DISPATCH_LEVEL when allowed,
// otherwise stalls of at most 50 us with the remainder last.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "OsalTime.h"
#include "tests/unit/SystemServices/ServicesFixture.h"

namespace {

using sim::kNsPerUs;

class OsalDelayTest : public ServicesFixture {
protected:
    // Runs OsalDelayUs on a thread named "delay" and answers the times,
    // relative to its start, at which that thread got the processor back.
    // A device event every 10 us keeps the baton moving, so each return from
    // a stall or sleep shows in the schedule log.
    std::vector<sim::VTime> DelayResumes(ULONG microseconds, BOOLEAN sleepAllowed, bool atDispatch)
    {
        const sim::VTime start = Now();
        for (sim::VTime t = 10 * kNsPerUs; t <= microseconds * kNsPerUs + 20 * kNsPerUs; t += 10 * kNsPerUs) {
            sim.ScheduleAt(machine, start + t, "tick", [] {});
        }
        sim.SetScheduleLog(true);
        const auto delay = [=] { OsalDelayUs(microseconds, sleepAllowed); };
        if (atDispatch) {
            AtDispatch(delay, "delay");
        } else {
            OnThread(delay, "delay");
        }
        sim.SetScheduleLog(false);

        std::vector<sim::VTime> resumes;
        for (const std::string& line : sim.ScheduleLog()) {
            unsigned long long seconds = 0;
            unsigned long long nanoseconds = 0;
            char name[32] = {};
            if (std::sscanf(line.c_str(), "[%llu.%llu] %31s", &seconds, &nanoseconds, name) == 3 &&
                std::string(name) == "delay") {
                const sim::VTime at = seconds * sim::kNsPerSec + nanoseconds;
                if (at > start && (resumes.empty() || resumes.back() != at - start)) {
                    resumes.push_back(at - start);
                }
            }
        }
        return resumes;
    }
};

TEST_F(OsalDelayTest, StallsInFiftyMicrosecondStepsOrSleepsOnce)
{
    const std::vector<sim::VTime> stallSteps = {50 * kNsPerUs, 100 * kNsPerUs, 120 * kNsPerUs};
    const std::vector<sim::VTime> oneSleep = {120 * kNsPerUs};
    struct Case {
        const char* name;
        BOOLEAN sleepAllowed;
        bool atDispatch;
        const std::vector<sim::VTime>& resumes;
    };
    const Case cases[] = {
        {"no sleep at PASSIVE_LEVEL", FALSE, false, stallSteps},
        {"sleep allowed at PASSIVE_LEVEL", TRUE, false, oneSleep},
        {"sleep allowed at DISPATCH_LEVEL", TRUE, true, stallSteps},
        {"no sleep at DISPATCH_LEVEL", FALSE, true, stallSteps},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DelayResumes(120, c.sleepAllowed, c.atDispatch), c.resumes);
    }
    // Whole steps only.
    EXPECT_EQ(DelayResumes(100, FALSE, false), (std::vector<sim::VTime>{50 * kNsPerUs, 100 * kNsPerUs}));
    EXPECT_EQ(DelayResumes(30, FALSE, false), (std::vector<sim::VTime>{30 * kNsPerUs}));
}

TEST_F(OsalDelayTest, MillisecondsAreThousandsOfMicroseconds)
{
    const std::vector<sim::VTime> resumes = DelayResumes(2000, FALSE, false);
    ASSERT_EQ(resumes.size(), 40u);
    EXPECT_EQ(resumes.back(), 2000 * kNsPerUs);

    sim::VTime took = 0;
    AtDispatch([&] {
        const sim::VTime start = Now();
        OsalDelayMs(3, TRUE);
        took = Now() - start;
    });
    EXPECT_EQ(took, 3000 * kNsPerUs);
}

}  // namespace
