// The scenarios korvu-sim can run.
#pragma once

#include <cstdint>
#include <string>

namespace korvusim {

struct Settings {
    std::uint64_t seed = 7;
    unsigned processorsPerGroup = 4;
    unsigned groups = 1;
    unsigned numaNodes = 1;
    unsigned ports = 2;
    std::string profile = "4x100G";  // the controller's profile (device::KnownProfiles)
    unsigned machines = 1;  // of the adapter scenario
    std::uint32_t ndisVersion = (6u << 16) | 85u;  // what the system reports
    std::string scenario = "all";
    std::string captureDirectory;  // every port's frames into a pcap file there ("": none)
    std::string replayFile;        // a pcap whose frames enter a port of the adapter scenario
    unsigned replayMachine = 0;
    unsigned replayPort = 0;
    // The receive scenario's replay output, without extension ("": the
    // replay file's name without ".pcap", then "-received").
    std::string replayOutput;
    // A pcap whose frames an adapter sends ("": none), the side file of the
    // offloads they ask for ("": FILE without ".pcap", then ".offloads",
    // when that file exists), the machine and port that send them, and the
    // output without extension ("": FILE without ".pcap", then "-sent").
    std::string sendFile;
    std::string sendOffloads;
    unsigned sendMachine = 0;
    unsigned sendPort = 0;
    std::string sendOutput;
};

void ListScenarios();
// Runs the scenario and prints its transcript; the process exit code.
int RunScenario(const Settings& settings);

}  // namespace korvusim
