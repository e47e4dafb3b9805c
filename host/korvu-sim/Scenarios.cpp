#include "host/korvu-sim/Scenarios.h"

#include <cstdio>

namespace korvusim {

void ListScenarios() { std::printf("platform   the simulated platform and controller at work\n"); }

int RunScenario(const Settings& settings) {
    if (settings.scenario != "platform") {
        std::fprintf(stderr, "korvu-sim: unknown scenario \"%s\"\n", settings.scenario.c_str());
        return 2;
    }
    std::printf("korvu-sim: seed %llu\n", static_cast<unsigned long long>(settings.seed));
    return 0;
}

}  // namespace korvusim
