// A run of the adapter's interrupts for korvu-sim and the tests: the driver
// loaded on a machine with one controller; the device granted every planned
// message (or `messages` of them); the adapter initialised and restarted;
// for every granted message its processor and the table entry it serves;
// link events of port 0 that reach the driver through the other-cause
// interrupt, its DPC and the admin-queue work item (the poll timer
// stopped); the ISR and DPC counts per message; halt, deregistration and
// unload with nothing left.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/DemoHost.h"

namespace host {

// The controller has one function here, whatever `ports` asks.
struct InterruptDemoOptions : DemoOptions {
    std::uint32_t messages = 0;  // 0: every planned message
    unsigned linkEvents = 2;
};

// One line per step through `say`; 0 when every step went as it should and
// nothing was left behind, else 1.
int RunInterruptDemo(const InterruptDemoOptions& options, const std::function<void(const std::string&)>& say);

// Queue steering: four RSS queue pairs on a device that offers four MSI-X
// table entries while the system grants a message on every processor, so
// that one queue message stays free. The queue map after initialisation
// (the queues of each vector, vector -> message -> processor); a pair moved
// onto the vector of another processor; a vector moved to the free message
// in two phases, committed in its own DPC; each pair's next DPC shown on
// its new processor; halt and unload with nothing left.
int RunSteeringDemo(const InterruptDemoOptions& options, const std::function<void(const std::string&)>& say);

}  // namespace host
