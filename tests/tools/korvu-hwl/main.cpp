// korvu-hwl: a tool of the driver's own tests, not a host. The hardware layer
// of one adapter brings its control queues up against the firmware model of
// the first PCI function, reads the firmware and API versions, and goes down
// again, each command shown as it is exchanged.
//
// korvu-hwl [--seed N] [--profile NAME]
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "device/DeviceProfile.h"
#include "host/DemoHost.h"
#include "host/NdisHost.h"
#include "sim/Sinks.h"
#include "tests/tools/korvu-hwl/ControlQueueDemo.h"

int main(int argc, char** argv) {
    host::DemoOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seed" && i + 1 < argc) {
            options.seed = std::strtoull(argv[++i], nullptr, 0);
        } else if (arg == "--profile" && i + 1 < argc && device::FindProfile(argv[i + 1])) {
            options.profile = argv[++i];
        } else {
            std::fprintf(stderr, "usage: korvu-hwl [--seed N] [--profile NAME]\n");
            return 2;
        }
    }
    host::NdisHost host(host::HostOptionsFor(options));
    std::printf("korvu-hwl: the control queues against the firmware model, seed %" PRIu64 "\n\n", host.Sim().Seed());
    const int status = korvuhwl::RunControlQueueDemo(
        host.Machine(), host.Device().Function(0), [](const std::string& line) { std::printf("%s\n", line.c_str()); });
    const std::size_t leaked = host.CheckLeaks("end of run");
    std::printf("\ncontrol queues: %s, %zu block(s) leaked, %zu verifier violation(s)\n",
                status == 0 ? "up and down again" : "failed", leaked, host.Machine().Verify().Violations().size());
    return (status == 0 && leaked == 0 && host.Machine().Verify().Violations().empty()) ? 0 : 1;
}
