// korvu-sim: runs a scenario of the Korvu driver on the simulated platform
// and prints what happens, with virtual timestamps. The same seed prints the
// same transcript.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device/DeviceProfile.h"
#include "host/korvu-sim/Scenarios.h"

namespace {

void Usage() {
    std::printf(
        "usage: korvu-sim [options]\n"
        "  --seed N          seed of the scheduler (default 7; $KORVU_SEED overrides)\n"
        "  --processors N    processors per group (default 4)\n"
        "  --groups N        processor groups (default 1)\n"
        "  --numa N          NUMA nodes (default 1)\n"
        "  --ports N         physical functions of the controller (default 2)\n"
        "  --profile NAME    the controller's profile: 4x100G (default), 8x25G, 2x25G, 1x10G\n"
        "  --machines N      machines of the adapter scenario, each with its own copy of\n"
        "                    the driver and a controller (default 1, at most 4)\n"
        "  --ndis M.N        NDIS version the system reports (default 6.85)\n"
        "  --scenario NAME   what to run (default \"all\"); --list shows them\n"
        "  --list            lists the scenarios\n"
        "  --captures DIR    where the receive scenario writes its captures (default: the\n"
        "                    temporary directory)\n"
        "  --replay FILE     feeds every frame of the pcap FILE into a port instead of a\n"
        "                    scenario; writes what the protocol edge received to\n"
        "                    OUT.pcap and OUT.tsv (one row per indicated frame)\n"
        "  --replay-into M:P the machine and port the replay feeds (default 0:0)\n"
        "  --replay-out OUT  the output files' name without extension (default: FILE\n"
        "                    without \".pcap\", then \"-received\")\n");
}

bool ParseNumber(const char* text, unsigned long long& out) {
    char* end = nullptr;
    out = std::strtoull(text, &end, 0);
    return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    korvusim::Settings settings;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto number = [&](unsigned long long& out) {
            if (i + 1 >= argc || !ParseNumber(argv[i + 1], out)) {
                std::fprintf(stderr, "korvu-sim: %s needs a number\n", arg.c_str());
                std::exit(2);
            }
            ++i;
        };
        unsigned long long n = 0;
        if (arg == "--help" || arg == "-h") {
            Usage();
            return 0;
        } else if (arg == "--list") {
            korvusim::ListScenarios();
            return 0;
        } else if (arg == "--seed") {
            number(n);
            settings.seed = n;
        } else if (arg == "--processors") {
            number(n);
            settings.processorsPerGroup = static_cast<unsigned>(n);
        } else if (arg == "--groups") {
            number(n);
            settings.groups = static_cast<unsigned>(n);
        } else if (arg == "--numa") {
            number(n);
            settings.numaNodes = static_cast<unsigned>(n);
        } else if (arg == "--ports") {
            number(n);
            settings.ports = static_cast<unsigned>(n);
        } else if (arg == "--machines") {
            number(n);
            settings.machines = static_cast<unsigned>(n);
        } else if (arg == "--ndis") {
            unsigned major = 0, minor = 0;
            if (i + 1 >= argc || std::sscanf(argv[i + 1], "%u.%u", &major, &minor) != 2 || major > 0xFFFF ||
                minor > 0xFFFF) {
                std::fprintf(stderr, "korvu-sim: --ndis needs a version such as 6.30\n");
                return 2;
            }
            ++i;
            settings.ndisVersion = (major << 16) | minor;
        } else if (arg == "--profile") {
            if (i + 1 >= argc || !device::FindProfile(argv[i + 1])) {
                std::fprintf(stderr, "korvu-sim: --profile needs one of 4x100G, 8x25G, 2x25G, 1x10G\n");
                return 2;
            }
            settings.profile = argv[++i];
        } else if (arg == "--captures" || arg == "--replay" || arg == "--replay-out") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "korvu-sim: %s needs a path\n", arg.c_str());
                return 2;
            }
            std::string& target = arg == "--captures" ? settings.captureDirectory
                                  : arg == "--replay" ? settings.replay
                                                      : settings.replayOutput;
            target = argv[++i];
        } else if (arg == "--replay-into") {
            unsigned machine = 0, port = 0;
            char end = 0;
            if (i + 1 >= argc || std::sscanf(argv[i + 1], "%u:%u%c", &machine, &port, &end) != 2 || machine > 3 ||
                port > 7) {
                std::fprintf(stderr, "korvu-sim: --replay-into needs MACHINE:PORT such as 1:0\n");
                return 2;
            }
            ++i;
            settings.replayMachine = machine;
            settings.replayPort = port;
        } else if (arg == "--scenario") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "korvu-sim: --scenario needs a name\n");
                return 2;
            }
            settings.scenario = argv[++i];
        } else {
            std::fprintf(stderr, "korvu-sim: unknown option %s\n", arg.c_str());
            Usage();
            return 2;
        }
    }
    if (settings.processorsPerGroup == 0 || settings.processorsPerGroup > 64 || settings.groups == 0 ||
        settings.groups > 16 || settings.numaNodes == 0 || settings.ports == 0 || settings.ports > 8 ||
        settings.machines == 0 || settings.machines > 4) {
        std::fprintf(stderr, "korvu-sim: topology, port or machine count out of range\n");
        return 2;
    }
    if (!settings.replay.empty()) return korvusim::RunReplay(settings);
    return korvusim::RunScenario(settings);
}
