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
    // Where the receive scenario's captures go (default: the temporary directory).
    std::string captureDirectory;
    // --replay: the pcap file replayed into a port, instead of a scenario;
    // what the protocol edge received goes to replayOutput + ".pcap" and
    // replayOutput + ".tsv" (default: the input's name without ".pcap",
    // then "-received").
    std::string replay;
    unsigned replayMachine = 0;
    unsigned replayPort = 0;
    std::string replayOutput;
};

// Replays settings.replay; the process exit code.
int RunReplay(const Settings& settings);

void ListScenarios();
// Runs the scenario and prints its transcript; the process exit code.
int RunScenario(const Settings& settings);

}  // namespace korvusim
