// A network port of the controller (one per physical function): the place
// where the wire attaches. A port is connected to a peer port, on this
// machine or on another one of the same simulation, or to itself; the wire
// that carries frames between the two ends comes with the data path, so for
// now a port only keeps what it is attached to and says so (Describe).
#pragma once

#include <cstdint>
#include <string>

namespace device::wire {

class Port {
public:
    enum class Attachment : std::uint8_t { None, Peer, Itself };

    // `name` is what Describe calls the port on the other end ("host1/korvu0 port 0").
    explicit Port(std::string name);
    ~Port();  // disconnects
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    const std::string& Name() const { return m_name; }
    Attachment Attached() const { return m_attachment; }
    // The port at the other end; nullptr unless attached to a peer.
    Port* Peer() const { return m_peer; }

    // Both ends are connected to each other; what either was attached to
    // before is disconnected. Connecting a port to itself is ConnectToItself.
    void ConnectTo(Port& peer);
    void ConnectToItself();
    // Both ends of a peer connection are left unattached.
    void Disconnect();

    // What the port is attached to, and that no frame crosses yet.
    std::string Describe() const;

private:
    std::string m_name;
    Attachment m_attachment = Attachment::None;
    Port* m_peer = nullptr;
};

}  // namespace device::wire
