/*
 * Follows a receive queue from its cause register through the MSI-X table to the processor that
 * its message was granted on.
 */
#include "host/QueuePath.h"

#include "device/registers/InterruptRegisters.h"
#include "ndis/MsixTableConfig.h"

namespace host {

QueuePath PathOf(HostMachine& machine, PnpManager& pnp, std::uint32_t queue) {
    QueuePath path;
    const std::uint32_t cause =
        pnp.Function().Registers().Peek(device::registers::interrupts::kRxQueueCause + 4 * queue);
    path.bound = (cause & device::registers::interrupts::kCauseEnable) != 0;
    path.vector = cause & device::registers::interrupts::kCauseVector;
    const std::int64_t message =
        machine.Machine().State<sim::MsixTableConfig>().MessageOf(pnp.MiniportHandle(), path.vector);
    path.message = message >= 0 ? static_cast<std::uint32_t>(message) : path.vector;
    const auto& granted = pnp.GrantedMessages();
    // The size test keeps the index below in range: an enabled cause whose message was not granted
    // comes back unbound, with processor left at 0.
    path.bound = path.bound && path.message < granted.size();
    if (path.bound) path.processor = granted[path.message].processor;
    return path;
}

}  // namespace host
