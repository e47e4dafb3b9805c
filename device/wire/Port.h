// A network port of the controller (one per physical function): the place
// where the wire attaches. A port is connected to a peer port, on this
// machine or on another one of the same simulation, or to itself. A frame
// the port puts on the wire reaches the other end at once (the port itself
// when looped back, nobody when unattached); a frame it takes from the wire
// goes to the receivers the device model registered: the firmware's LLDP
// agent and the switch (SwitchDelivery), which forwards it to the VSIs'
// receive queues. A test endpoint (Endpoint.h) is a port of a test's own.
//
// A port can capture what it puts on the wire and takes from it into a pcap
// file of its own, stamped with the virtual time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/wire/PcapFile.h"

namespace device::wire {

class Port {
public:
    enum class Attachment : std::uint8_t { None, Peer, Itself };
    using Frame = std::vector<std::uint8_t>;
    using Receiver = std::function<void(const Frame&)>;
    using Clock = std::function<std::uint64_t()>;  // virtual time in ns

    // `name` is what Describe calls the port on the other end ("host1/korvu0 port 0").
    explicit Port(std::string name, Clock clock = {});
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

    // What the port is attached to.
    std::string Describe() const;

    // ---- frames
    // The port puts a frame on the wire.
    void Transmit(const Frame& frame);
    // The port takes a frame from the wire (from the other end, or from a
    // stand-in of it such as a simulated link partner).
    void Arrive(const Frame& frame);
    void AddReceiver(Receiver receiver) { m_receivers.push_back(std::move(receiver)); }
    std::uint64_t FramesSent() const { return m_sent; }
    std::uint64_t FramesReceived() const { return m_received; }

    // ---- capture
    // Starts writing every frame sent and received to a new pcap file at
    // `path` (false when it cannot be created); StopCapture closes it.
    bool StartCapture(const std::string& path);
    void StopCapture();
    bool Capturing() const { return m_capture.IsOpen(); }
    const std::string& CapturePath() const { return m_capture.Path(); }
    std::uint64_t FramesCaptured() const { return m_capture.Records(); }

private:
    void Capture(const Frame& frame);

    std::string m_name;
    Clock m_clock;
    Attachment m_attachment = Attachment::None;
    Port* m_peer = nullptr;
    std::vector<Receiver> m_receivers;
    PcapFile m_capture;
    std::uint64_t m_sent = 0;
    std::uint64_t m_received = 0;
};

}  // namespace device::wire
