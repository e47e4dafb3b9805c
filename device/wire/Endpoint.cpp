/*
 * Collects arriving frames through a receiver on its own port that appends copies.
 */
#include "device/wire/Endpoint.h"

namespace device::wire {

Endpoint::Endpoint(std::string name, Port::Clock clock) : m_port(std::move(name), std::move(clock)) {
    m_port.AddReceiver([this](const Port::Frame& frame) { m_received.push_back(frame); });
}

}  // namespace device::wire
