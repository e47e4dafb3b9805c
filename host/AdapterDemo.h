// A run of the adapter lifecycle for korvu-sim and the tests: the driver
// loaded on a machine with one controller of `ports` functions, each
// function added, filtered, started and initialised; every adapter shown
// from outside the driver (what NDIS registered, the firmware, package and
// link as the device holds them, the event-log messages, the function's VSIs
// in the model's switch with their receive queues enabled); Restart, OID
// requests of every type and Pause; a surprise removal of the last port and
// what the driver traced for it; Halt, device removal and unload, and what
// was left behind. With several
// machines each loads its own copy of the driver and every step runs on
// each machine in turn (lines start with the machine's name); the machines
// unload in the reverse order of loading.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/DemoHost.h"
#include "sim/Sim.h"

namespace host {

struct AdapterDemoOptions : DemoOptions {
    // The firmware refuses the package (safe mode), or runs in recovery mode.
    bool refusePackage = false;
    bool recoveryMode = false;
};

// The event-log entries from `fromEvent` on, decoded into their text, one
// indented line each.
std::vector<std::string> DecodedEventLines(sim::Machine& machine, std::size_t fromEvent);

// Writes one line per step through `say`; 0 when every step went as it
// should and nothing was left behind, else 1.
int RunAdapterDemo(const AdapterDemoOptions& options, const std::function<void(const std::string&)>& say);

}  // namespace host
