// The coalescing scenario of korvu-sim: two machines wired port to port; an
// endpoint on the first's wire sends the second a bulk TCP flow, which the
// second's adapter coalesces; the statistics queried, and header-data split
// set through its OID.
#pragma once

#include <functional>
#include <string>

#include "host/DemoHost.h"

namespace host {

// 0 when every check held.
int RunCoalescingDemo(const DemoOptions& options, const std::string& captureDirectory,
                      const std::function<void(const std::string&)>& say);

}  // namespace host
