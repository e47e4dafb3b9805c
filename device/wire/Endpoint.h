// A test endpoint on the wire: a port of its own that a test connects to a
// device port (or to any port), sends frames from into it, and collects what
// the other end puts on the wire. It can capture like any port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/wire/Port.h"

namespace device::wire {

class Endpoint {
public:
    explicit Endpoint(std::string name = "test endpoint", Port::Clock clock = {});

    Port& OwnPort() { return m_port; }
    // Connects to `peer` (what either end was attached to is disconnected).
    void ConnectTo(Port& peer) { m_port.ConnectTo(peer); }
    // Puts a frame on the wire: the other end takes it.
    void Send(const Port::Frame& frame) { m_port.Transmit(frame); }
    // What the other end sent, oldest first.
    const std::vector<Port::Frame>& Received() const { return m_received; }
    void Clear() { m_received.clear(); }

private:
    Port m_port;
    std::vector<Port::Frame> m_received;
};

}  // namespace device::wire
