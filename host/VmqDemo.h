// The VM-queue run of korvu-sim: machine A's port 0 wired to machine B's
// port 0, both ports capturing. A's adapter runs with VM queues and VLAN
// filtering; the virtual switch's requests give it VM queue 1 with a MAC and
// VLAN filter. B's wire endpoint (B's send path is not in the driver yet)
// sends a tagged frame to the queue's MAC and one to A's port MAC; A's
// protocol edge shows each list with its queue, tshark each frame in both
// captures, A's trace the queue's VSI and receive queue. Then the device
// under A resets, and the same frames reach the same queues; the queue's
// filter is cleared and the queue freed.
#pragma once

#include <functional>
#include <string>

#include "host/DemoHost.h"

namespace host {

// 0 when every frame reached its queue before and after the reset.
int RunVmqDemo(const DemoOptions& options, const std::string& captureDirectory,
               const std::function<void(const std::string&)>& say);

}  // namespace host
