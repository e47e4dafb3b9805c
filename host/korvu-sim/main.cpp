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

// Turns the command line into a Settings value and hands it to the scenario runner. main walks the
// arguments once, left to right, starting from the defaults of Settings, so an option that is left
// out keeps its default and a repeated one takes its last value. Each option that needs a value
// reads the following argument and steps over it. Limits on counts and indexes are checked after
// the walk, because some depend on two options that may come in either order. Bad usage ends the
// process with exit code 2; otherwise the scenario's result becomes the exit code.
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
        "  --capture DIR     every port of the adapter scenario writes what it sends and\n"
        "                    receives to a pcap file in DIR (host0-korvu0-port0.pcap ...)\n"
        "  --replay FILE     the adapter scenario hands each frame of the pcap FILE to a\n"
        "                    port once its adapter runs and shows where the switch sent it\n"
        "  --replay-into M:P the machine and port the replay enters (default 0:0)\n"
        "  --replay-out OUT  the receive scenario's replay writes what the protocol edge\n"
        "                    received to OUT.pcap and OUT.tsv (default: FILE without\n"
        "                    \".pcap\", then \"-received\")\n"
        "  --send FILE       the send scenario: an adapter sends each frame of the pcap FILE\n"
        "                    to a second machine, with the offloads of its side file, and\n"
        "                    writes what its port put on the wire to OUT.pcap\n"
        "  --send-from M:P   the machine and port that send (default 0:0)\n"
        "  --send-offloads S the side file (default: FILE without \".pcap\", then\n"
        "                    \".offloads\", when it exists)\n"
        "  --send-out OUT    the output without extension (default: FILE without \".pcap\",\n"
        "                    then \"-sent\")\n"
        "  --list            lists the scenarios\n");
}

// Accepts text only when strtoull consumes all of it: end == text means no digits were found, as
// with an empty argument, and a character left at end rejects input such as "4x". Base 0 lets the
// prefix choose the radix, so "0x10" gives 16 and "010" gives 8. out is written even when the
// result is false.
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
        // Reads the value after the current option. It captures i by reference, so the step past
        // the value also moves the loop, which would otherwise take the number for an option.
        // Being a lambda it cannot return from main, hence std::exit on failure.
        auto number = [&](unsigned long long& out) {
            if (i + 1 >= argc || !ParseNumber(argv[i + 1], out)) {
                std::fprintf(stderr, "korvu-sim: %s needs a number\n", arg.c_str());
                std::exit(2);
            }
            ++i;
        };
        unsigned long long n = 0;
        // --help and --list end the run at once: arguments after them are not looked at, and the
        // range check below is not reached.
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
            // Both halves must fit in 16 bits because they are packed into one word, major on top;
            // a larger minor would spill into the major. "6.30" becomes (6 << 16) | 30 = 393246.
            if (i + 1 >= argc || std::sscanf(argv[i + 1], "%u.%u", &major, &minor) != 2 || major > 0xFFFF ||
                minor > 0xFFFF) {
                std::fprintf(stderr, "korvu-sim: --ndis needs a version such as 6.30\n");
                return 2;
            }
            ++i;
            settings.ndisVersion = (major << 16) | minor;
        } else if (arg == "--profile") {
            // The name is looked up here, so an unknown profile stops the run before any scenario
            // starts.
            if (i + 1 >= argc || !device::FindProfile(argv[i + 1])) {
                std::fprintf(stderr, "korvu-sim: --profile needs one of 4x100G, 8x25G, 2x25G, 1x10G\n");
                return 2;
            }
            settings.profile = argv[++i];
        } else if (arg == "--capture") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "korvu-sim: --capture needs a directory\n");
                return 2;
            }
            settings.captureDirectory = argv[++i];
        } else if (arg == "--replay") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "korvu-sim: --replay needs a pcap file\n");
                return 2;
            }
            settings.replayFile = argv[++i];
        } else if (arg == "--replay-out") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "korvu-sim: --replay-out needs a path\n");
                return 2;
            }
            settings.replayOutput = argv[++i];
        } else if (arg == "--replay-into") {
            unsigned machine = 0, port = 0;
            char end = 0;
            // The trailing %c catches leftover text: "0:1" converts two fields and passes, while
            // "0:1x" converts three and is refused.
            if (i + 1 >= argc || std::sscanf(argv[i + 1], "%u:%u%c", &machine, &port, &end) != 2) {
                std::fprintf(stderr, "korvu-sim: --replay-into needs MACHINE:PORT such as 0:1\n");
                return 2;
            }
            ++i;
            settings.replayMachine = machine;
            settings.replayPort = port;
        } else if (arg == "--send" || arg == "--send-offloads" || arg == "--send-out") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "korvu-sim: %s needs a path\n", arg.c_str());
                return 2;
            }
            // The three options differ only in the field they fill, so the reference picks it and
            // one assignment serves them all.
            std::string& target = arg == "--send"            ? settings.sendFile
                                  : arg == "--send-offloads" ? settings.sendOffloads
                                                             : settings.sendOutput;
            target = argv[++i];
            // --send alone is enough to select the send scenario. A different name given earlier
            // with --scenario is kept, and a later --scenario overrides this choice. An explicit
            // "--scenario all" before --send looks the same as the default, so it is replaced too.
            if (arg == "--send" && settings.scenario == "all") settings.scenario = "send";
        } else if (arg == "--send-from") {
            unsigned machine = 0, port = 0;
            char end = 0;
            if (i + 1 >= argc || std::sscanf(argv[i + 1], "%u:%u%c", &machine, &port, &end) != 2) {
                std::fprintf(stderr, "korvu-sim: --send-from needs MACHINE:PORT such as 0:1\n");
                return 2;
            }
            ++i;
            settings.sendMachine = machine;
            settings.sendPort = port;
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
    // Indexes count from 0, so they must stay below their counts: with the default single machine,
    // "--replay-into 1:0" fails unless --machines is at least 2. The sending machine is held to 0
    // to 3 whatever --machines says. These checks apply even when no replay or send file was
    // given.
    if (settings.processorsPerGroup == 0 || settings.processorsPerGroup > 64 || settings.groups == 0 ||
        settings.groups > 16 || settings.numaNodes == 0 || settings.ports == 0 || settings.ports > 8 ||
        settings.machines == 0 || settings.machines > 4 || settings.replayMachine >= settings.machines ||
        settings.replayPort >= settings.ports || settings.sendMachine > 3 || settings.sendPort >= settings.ports) {
        std::fprintf(stderr, "korvu-sim: topology, port or machine count out of range\n");
        return 2;
    }
    return korvusim::RunScenario(settings);
}
