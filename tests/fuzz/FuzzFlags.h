// Shared by the firmware fuzz targets.
#pragma once

#include <cstring>
#include <vector>

namespace fuzzsupport {

// libFuzzer options this target runs best with, unless the command line
// gives them: the entropic schedule costs most of the time here (every input
// runs a good part of the simulation), and the leak check would rescan the
// heap after every input because the simulation keeps a record of each
// context it ran (the driver's pool and shared memory are checked per input
// instead).
inline void AddDefaultFlags(int* argc, char*** argv)
{
    static char entropic[] = "-entropic=0";
    static char leaks[] = "-detect_leaks=0";
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    auto given = [](const char* name) {
        for (char* arg : args) {
            if (std::strncmp(arg, name, std::strlen(name)) == 0) {
                return true;
            }
        }
        return false;
    };
    if (!given("-entropic=")) {
        args.push_back(entropic);
    }
    if (!given("-detect_leaks=")) {
        args.push_back(leaks);
    }
    *argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    *argv = args.data();
}

}  // namespace fuzzsupport
