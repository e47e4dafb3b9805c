#include "host/WireProbe.h"

#include <map>

#include "device/firmware/Firmware.h"
#include "device/firmware/LldpFrames.h"
#include "device/firmware/SwitchDelivery.h"
#include "host/HostMachine.h"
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

std::vector<std::string> WireProbeLines(HostMachine& receiver, HostMachine& sender) {
    std::vector<std::string> lines;
    device::fw::Firmware* rx = device::fw::Firmware::Find(receiver.Device());
    device::fw::Firmware* tx = device::fw::Firmware::Find(sender.Device());
    device::fw::SwitchDelivery* delivery = rx != nullptr ? device::fw::FindSwitchDelivery(*rx) : nullptr;
    if (delivery == nullptr || tx == nullptr) return lines;
    device::wire::Port& port = sender.Device().Port(0);
    const std::vector<ProbeFrame> probes = WireProbeFrames(rx->State(0).lanAddress, tx->State(0).lanAddress);
    lines.push_back(sender.Name() + " port 0 sends " + std::to_string(probes.size()) + " probes to " +
                    receiver.Name() + "'s port 0 (" + port.Describe() + "):");
    for (const ProbeFrame& probe : probes) {
        const std::map<std::uint16_t, device::fw::VsiDeliveryCounters> before = delivery->AllCounters();
        const std::size_t decisions = delivery->Decisions().size();
        port.Transmit(probe.frame);
        std::string fate;
        if (delivery->Decisions().size() == decisions && delivery->Decisions().size() < delivery->kDecisionCapacity) {
            fate = "not received";
        } else {
            const device::fw::SwitchForwardResult& r = delivery->Decisions().back().result;
            if (r.dropped)
                fate = r.dropRule ? "dropped by rule " + std::to_string(*r.dropRule) : "dropped";
            for (std::uint16_t vsi : r.vsis) {
                auto was = before.find(vsi);
                const std::uint64_t queued = was == before.end() ? 0 : was->second.queued;
                const bool toQueue = delivery->Counters(vsi).queued > queued;
                fate += (fate.empty() ? "VSI " : ", VSI ") + std::to_string(vsi) +
                        (toQueue ? " (receive queue)" : " (delivery log)");
            }
            if (fate.empty()) fate = "no one";
        }
        lines.push_back("  " + probe.label + ": " + fate);
    }
    return lines;
}

}  // namespace host
