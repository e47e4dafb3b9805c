#include "host/WireProbe.h"

#include "device/firmware/LldpFrames.h"
#include "device/wire/Ethernet.h"

namespace host {

std::vector<ProbeFrame> WireProbeFrames(const device::wire::MacAddress& destination,
                                        const device::wire::MacAddress& source) {
    using device::wire::FrameSpec;
    auto frame = [&](const device::wire::MacAddress& to, std::uint16_t etherType, FrameSpec::Transport transport,
                     std::optional<std::uint16_t> tag = std::nullopt) {
        FrameSpec spec;
        spec.destination = to;
        spec.source = source;
        spec.etherType = etherType;
        spec.transport = transport;
        spec.tag = tag;
        spec.payload = transport == FrameSpec::Transport::None ? 46 : 18;
        return device::wire::BuildFrame(spec);
    };
    const device::wire::MacAddress multicast{0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB};
    const device::wire::MacAddress pause{0x01, 0x80, 0xC2, 0x00, 0x00, 0x01};
    std::vector<ProbeFrame> probes = {
        {"to the port's address", frame(destination, device::wire::kEtherTypeIpv4, FrameSpec::Transport::Udp)},
        {"broadcast", frame(device::wire::kBroadcast, 0x0806, FrameSpec::Transport::None)},
        {"multicast", frame(multicast, device::wire::kEtherTypeIpv4, FrameSpec::Transport::Udp)},
        {"VLAN 10", frame(destination, device::wire::kEtherTypeIpv4, FrameSpec::Transport::Udp, 10)},
        {"VLAN 20", frame(destination, device::wire::kEtherTypeIpv4, FrameSpec::Transport::Udp, 20)},
        {"VLAN 30", frame(destination, device::wire::kEtherTypeIpv4, FrameSpec::Transport::Udp, 30)},
        {"LLDP", device::fw::lldp::Frame(source, {})},
        {"pause", frame(pause, device::wire::kEtherTypeMacControl, FrameSpec::Transport::None)},
    };
    // An ARP request and a pause frame carry their own first bytes.
    std::vector<std::uint8_t>& arp = probes[1].frame;
    const std::uint8_t request[8] = {0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01};
    std::copy(request, request + 8, arp.begin() + 14);
    std::copy(source.begin(), source.end(), arp.begin() + 22);
    std::vector<std::uint8_t>& p = probes.back().frame;
    const std::uint8_t pauseFields[4] = {0x00, 0x01, 0xFF, 0xFF};  // PAUSE, the longest quanta
    std::copy(pauseFields, pauseFields + 4, p.begin() + 14);
    return probes;
}

void SendProbes(device::wire::Port& port, const std::vector<ProbeFrame>& probes) {
    for (const ProbeFrame& probe : probes) port.Transmit(probe.frame);
}

}  // namespace host
