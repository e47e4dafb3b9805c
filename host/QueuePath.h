// Where the device delivers a receive queue's events: the vector its cause
// control names, the message NDIS pointed that table entry at (the entry's
// own number when the miniport configured none) and the processor the
// system granted the message on. Read from the device's registers and the
// platform's MSI-X table, as a tool on the system would see them.
#pragma once

#include <cstdint>

#include "host/HostMachine.h"
#include "host/PnpManager.h"

namespace host {

struct QueuePath {
    bool bound = false;  // the cause control is enabled
    std::uint32_t vector = 0;
    std::uint32_t message = 0;
    std::uint32_t processor = 0;
};

// The path of the function's receive queue `queue`.
QueuePath PathOf(HostMachine& machine, PnpManager& pnp, std::uint32_t queue);

}  // namespace host
