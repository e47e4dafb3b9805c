// A run of hang detection and reset for korvu-sim and the tests: the driver
// loaded on a machine with one controller of `ports` functions, each
// initialised and restarted; NDIS's hang watch on a healthy adapter; a core
// reset of the device under the running driver, which the firmware reports
// to every function by its other-cause interrupt and each adapter's handler
// marks; the next CheckForHangEx of each adapter finds it; ResetEx and the reset work item, whose
// restarts the firmware refuses `refusedRestarts` times so that the first
// adapter's reset escalates from a function reset to a core and a global
// reset; the resets of every function in all; the event-log messages decoded; the watch quiet again; halt and
// unload with nothing left.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/DemoHost.h"

namespace host {

struct ResetDemoOptions : DemoOptions {
    unsigned refusedRestarts = 2;  // restart attempts of the first adapter that fail
};

// One line per step through `say`; 0 when every step went as it should and
// nothing was left behind, else 1.
int RunResetDemo(const ResetDemoOptions& options, const std::function<void(const std::string&)>& say);

}  // namespace host
