// Frames a machine's port puts on the wire to see what the switch at the
// other end does with them: to the other port's own address, broadcast,
// multicast, the other port's address in VLANs 10, 20 and 30, LLDP and a
// MAC control (pause) frame. The port sends them as they are: they leave
// without passing any switch of its own machine.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "device/wire/FrameBuilder.h"
#include "device/wire/Port.h"

namespace host {

struct ProbeFrame {
    std::string label;
    std::vector<std::uint8_t> frame;
};

// The probes from `source` to the port whose address is `destination`.
std::vector<ProbeFrame> WireProbeFrames(const device::wire::MacAddress& destination,
                                        const device::wire::MacAddress& source);

// Data frames from `source` to the port whose address is `destination`: UDP
// and TCP over IPv4 and IPv6, a tagged one, a bad IPv4 header checksum, a
// bad TCP checksum and a jumbo frame of 9014 bytes.
std::vector<ProbeFrame> WireDataFrames(const device::wire::MacAddress& destination,
                                       const device::wire::MacAddress& source);

// `port` sends each probe in order.
void SendProbes(device::wire::Port& port, const std::vector<ProbeFrame>& probes);

class HostMachine;
// Port 0 of `sender` sends the probes to port 0 of `receiver` (connected or
// not: the frames go where the sender's wire goes); a line per probe says
// what the receiver's switch did with it: the VSIs that got it (into a
// receive queue, or into the VSI's delivery log while no queue takes
// frames), the rule that dropped it, or no one.
// kind: the probes of WireProbeFrames, or with data set the frames of WireDataFrames.
std::vector<std::string> WireProbeLines(HostMachine& receiver, HostMachine& sender, bool data = false);

// Hands each frame to `deliver` (which puts it on a wire or into a port of
// `receiver`) and says, a line per frame, what the receiver's switch did.
std::vector<std::string> FateLines(HostMachine& receiver, const std::vector<ProbeFrame>& frames,
                                   const std::function<void(const std::vector<std::uint8_t>&)>& deliver);

// Replays the frames of a pcap file into port `port` of `receiver`, as if
// its wire brought them: a line per frame with what the switch did, after a
// line naming the file (or why it could not be read whole).
std::vector<std::string> ReplayLines(HostMachine& receiver, std::size_t port, const std::string& path);

}  // namespace host
