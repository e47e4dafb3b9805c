/*
 * Joins ports by a pair of raw pointers that are set and cleared together. Transmit calls the
 * other end's Arrive directly, so the receivers have run before it returns, and a receiver that
 * transmits in turn nests inside that call.
 */
#include "device/wire/Port.h"

namespace device::wire {

Port::Port(std::string name, Clock clock) : m_name(std::move(name)), m_clock(std::move(clock)) {}

// Clears the peer's pointer to this port, which would otherwise dangle.
Port::~Port() { Disconnect(); }

void Port::ConnectTo(Port& peer) {
    if (&peer == this) {
        ConnectToItself();
        return;
    }
    Disconnect();
    // Both ends let go of their old partners first, so no third port keeps pointing at either.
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
    switch (m_attachment) {
    case Attachment::Peer: return m_name + ": connected to " + m_peer->Name();
    case Attachment::Itself: return m_name + ": looped back to itself";
    case Attachment::None: break;
    }
    return m_name + ": not connected";
}

void Port::Capture(const Frame& frame) {
    // Without a clock the records are stamped 0. A failed write does not stop the frame.
    if (m_capture.IsOpen()) m_capture.Write(m_clock ? m_clock() : 0, frame);
}

void Port::Transmit(const Frame& frame) {
    ++m_sent;
    // A looped-back frame is captured twice, here and again in Arrive.
    Capture(frame);
    if (m_attachment == Attachment::Peer && m_peer != nullptr)
        m_peer->Arrive(frame);
    else if (m_attachment == Attachment::Itself)
        Arrive(frame);
}

void Port::Arrive(const Frame& frame) {
    ++m_received;
    Capture(frame);
    // A receiver may add receivers: walk by index over those there now.
    const std::size_t count = m_receivers.size();
    // A receiver added during this walk gets its first frame with the next arrival.
    for (std::size_t i = 0; i < count; ++i) m_receivers[i](frame);
}

bool Port::StartCapture(const std::string& path) { return m_capture.Open(path); }

void Port::StopCapture() { m_capture.Close(); }

}  // namespace device::wire
