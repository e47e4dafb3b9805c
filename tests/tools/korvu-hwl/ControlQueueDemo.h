// A demonstration of the control queues: an adapter's hardware layer comes
// up against the firmware model of a PCI function, reads the firmware and
// API versions and the MAC address, and goes down again, while every
// command exchanged is shown with its opcode, return value and virtual time.
#pragma once

#include <functional>
#include <string>

namespace sim {
class Machine;
}
namespace device {
class PciFunction;
}

namespace korvuhwl {

// Runs the demonstration from the Test context of the machine's simulation;
// writes one line per step or command to `out`. The firmware model is
// attached to the function's device when it has none yet. Returns the
// result of the hardware layer's bring-up (0 on success).
int RunControlQueueDemo(sim::Machine& machine, device::PciFunction& function,
                        const std::function<void(const std::string&)>& out);

}  // namespace korvuhwl
