#include "device/wire/Port.h"

namespace device::wire {

Port::Port(std::string name) : m_name(std::move(name)) {}

Port::~Port() { Disconnect(); }

void Port::ConnectTo(Port& peer) {
    if (&peer == this) {
        ConnectToItself();
        return;
    }
    Disconnect();
    peer.Disconnect();
    m_attachment = peer.m_attachment = Attachment::Peer;
    m_peer = &peer;
    peer.m_peer = this;
}

void Port::ConnectToItself() {
    Disconnect();
    m_attachment = Attachment::Itself;
}

void Port::Disconnect() {
    if (m_peer != nullptr) {
        m_peer->m_peer = nullptr;
        m_peer->m_attachment = Attachment::None;
    }
    m_peer = nullptr;
    m_attachment = Attachment::None;
}

std::string Port::Describe() const {
    const char* const notYet = " (no frames cross yet: the wire comes with the data path)";
    switch (m_attachment) {
    case Attachment::Peer: return m_name + ": connected to " + m_peer->Name() + notYet;
    case Attachment::Itself: return m_name + ": looped back to itself" + std::string(notYet);
    case Attachment::None: break;
    }
    return m_name + ": not connected";
}

}  // namespace device::wire
