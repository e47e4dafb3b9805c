/*
 * Builds labelled Ethernet frames, puts them on a wire or straight into a port, and reports as
 * text what the receiving switch did with each. WireProbeLines and ReplayLines differ in where the
 * frames come from and how they enter; both hand FateLines a callback that delivers one frame.
 * FateLines works out the fate by comparing the switch's counters before and after that callback.
 * The frame therefore has to have passed the switch by the time the callback returns.
 */
#include "host/WireProbe.h"

#include <map>

#include "device/firmware/Firmware.h"
#include "device/firmware/LldpFrames.h"
#include "device/firmware/SwitchDelivery.h"
#include "host/HostMachine.h"
#include "device/wire/Ethernet.h"
#include "device/wire/PcapReader.h"

namespace host {

// The order of the list matters: the patches below find the ARP frame at index 1 and the pause
// frame at the end. A probe added before either position has to move those accesses too.
std::vector<ProbeFrame> WireProbeFrames(const device::wire::MacAddress& destination,
                                        const device::wire::MacAddress& source) {
    using device::wire::FrameSpec;
    // Both payload sizes fill the minimum Ethernet payload of 46 bytes: 46 without a transport, or
    // 18 behind an IPv4 header of 20 and a UDP header of 8.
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
    // 01:00:5E is the Ethernet prefix for IPv4 multicast. The pause address below is the one
    // reserved for MAC control frames, which a standard bridge does not forward.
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
    // Hardware type 1 (Ethernet), protocol 0x0800 (IPv4), address lengths 6 and 4, operation 1
    // (request).
    const std::uint8_t request[8] = {0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01};
    // The payload starts at 14, after two 6-byte addresses and the EtherType. These 8 bytes end at
    // 22, where the ARP sender's hardware address belongs.
    std::copy(request, request + 8, arp.begin() + 14);
    std::copy(source.begin(), source.end(), arp.begin() + 22);
    std::vector<std::uint8_t>& p = probes.back().frame;
    const std::uint8_t pauseFields[4] = {0x00, 0x01, 0xFF, 0xFF};  // PAUSE, the longest quanta
    std::copy(pauseFields, pauseFields + 4, p.begin() + 14);
    return probes;
}

std::vector<ProbeFrame> WireDataFrames(const device::wire::MacAddress& destination,
                                       const device::wire::MacAddress& source) {
    using device::wire::FrameSpec;
    using T = FrameSpec::Transport;
    // `adjust` runs after the common fields are set, so a caller can override any of them just
    // before the frame is built.
    auto frame = [&](std::uint16_t etherType, T transport, auto&& adjust) {
        FrameSpec spec;
        spec.destination = destination;
        spec.source = source;
        spec.etherType = etherType;
        spec.transport = transport;
        adjust(spec);
        return device::wire::BuildFrame(spec);
    };
    auto plain = [](FrameSpec&) {};
    // Tag 0x601E holds priority 3 in its top three bits and VLAN 0x01E = 30 in its low twelve. The
    // jumbo frame's length is 8960 payload + 20 TCP + 20 IPv4 + 14 Ethernet = 9014 bytes.
    return {
        {"IPv4 UDP", frame(device::wire::kEtherTypeIpv4, T::Udp, plain)},
        {"IPv4 TCP", frame(device::wire::kEtherTypeIpv4, T::Tcp, plain)},
        {"IPv6 UDP", frame(device::wire::kEtherTypeIpv6, T::Udp, plain)},
        {"IPv6 TCP", frame(device::wire::kEtherTypeIpv6, T::Tcp, plain)},
        {"IPv4 TCP in VLAN 30", frame(device::wire::kEtherTypeIpv4, T::Tcp, [](FrameSpec& s) { s.tag = 0x601E; })},
        {"IPv4 header checksum bad",
         frame(device::wire::kEtherTypeIpv4, T::Udp, [](FrameSpec& s) { s.badIpChecksum = true; })},
        {"TCP checksum bad",
         frame(device::wire::kEtherTypeIpv4, T::Tcp, [](FrameSpec& s) { s.badTransportChecksum = true; })},
        {"jumbo IPv4 TCP", frame(device::wire::kEtherTypeIpv4, T::Tcp, [](FrameSpec& s) { s.payload = 8960; })},
    };
}

void SendProbes(device::wire::Port& port, const std::vector<ProbeFrame>& probes) {
    for (const ProbeFrame& probe : probes) port.Transmit(probe.frame);
}

// Returns no lines when the receiver has no firmware or no switch delivery, and `deliver` is then
// never called.
std::vector<std::string> FateLines(HostMachine& receiver, const std::vector<ProbeFrame>& frames,
                                   const std::function<void(const std::vector<std::uint8_t>&)>& deliver) {
    std::vector<std::string> lines;
    device::fw::Firmware* rx = device::fw::Firmware::Find(receiver.Device());
    device::fw::SwitchDelivery* delivery = rx != nullptr ? device::fw::FindSwitchDelivery(*rx) : nullptr;
    if (delivery == nullptr) return lines;
    for (const ProbeFrame& probe : frames) {
        // A copy taken before delivery; the live counters are compared with it afterwards.
        const std::map<std::uint16_t, device::fw::VsiDeliveryCounters> before = delivery->AllCounters();
        const std::uint64_t passes = delivery->Traffic().fromWire;
        deliver(probe.frame);
        std::string fate;
        // An unchanged count means the frame never reached the switch. Without this test the last
        // decision below would be that of an earlier frame, or there might be none at all.
        if (delivery->Traffic().fromWire == passes) {
            fate = "not received";
        } else {
            // Only the newest decision is read, so `deliver` should bring the switch one frame per
            // call.
            const device::fw::SwitchForwardResult& r = delivery->Decisions().back().result;
            if (r.malformed) fate = "malformed";
            if (r.dropped) fate = r.dropRule ? "dropped by rule " + std::to_string(*r.dropRule) : "dropped";
            // Receivers are added to any text already set: a frame both dropped and delivered
            // reads like "dropped by rule 3, VSI 5 (receive queue)".
            for (std::uint16_t vsi : r.vsis) {
                auto was = before.find(vsi);
                const device::fw::VsiDeliveryCounters none;
                // A VSI without counters before this frame is compared with a fresh set.
                const device::fw::VsiDeliveryCounters& old = was == before.end() ? none : was->second;
                const device::fw::VsiDeliveryCounters& now = delivery->Counters(vsi);
                // A rise in `queued` wins over one in `noDescriptor`; when neither moved, the
                // frame is reported as being in the delivery log.
                const char* where = now.queued > old.queued               ? " (receive queue)"
                                    : now.noDescriptor > old.noDescriptor ? " (queue without descriptors)"
                                                                          : " (delivery log)";
                fate += (fate.empty() ? "VSI " : ", VSI ") + std::to_string(vsi) + where;
            }
            if (fate.empty()) fate = "no one";
        }
        lines.push_back("  " + probe.label + ": " + fate);
    }
    return lines;
}

// The frames are addressed with the LAN addresses both firmwares hold for port 0. If either
// machine has no firmware the result is empty, without even the heading.
std::vector<std::string> WireProbeLines(HostMachine& receiver, HostMachine& sender, bool data) {
    device::fw::Firmware* rx = device::fw::Firmware::Find(receiver.Device());
    device::fw::Firmware* tx = device::fw::Firmware::Find(sender.Device());
    if (rx == nullptr || tx == nullptr) return {};
    device::wire::Port& port = sender.Device().Port(0);
    const std::vector<ProbeFrame> probes = data ? WireDataFrames(rx->State(0).lanAddress, tx->State(0).lanAddress)
                                                : WireProbeFrames(rx->State(0).lanAddress, tx->State(0).lanAddress);
    std::vector<std::string> lines = {sender.Name() + " port 0 sends " + std::to_string(probes.size()) +
                                      (data ? " data frames" : " probes") + " to " + receiver.Name() +
                                      "'s port 0 (" + port.Describe() + "):"};
    for (std::string& line : FateLines(receiver, probes, [&](const auto& f) { port.Transmit(f); }))
        lines.push_back(std::move(line));
    return lines;
}

// Records read before an error are still replayed, with the error named in the heading. Frames are
// numbered from 1.
std::vector<std::string> ReplayLines(HostMachine& receiver, std::size_t port, const std::string& path) {
    const device::wire::PcapContents contents = device::wire::ReadPcap(path);
    std::vector<ProbeFrame> frames;
    for (std::size_t i = 0; i < contents.records.size(); ++i)
        frames.push_back({"frame " + std::to_string(i + 1), contents.records[i].frame});
    std::vector<std::string> lines = {
        "replay of " + path + " into " + receiver.Name() + " port " + std::to_string(port) + ": " +
        std::to_string(frames.size()) + " frame(s)" + (contents.ok ? "" : ", then " + contents.error)};
    // Checked before Port(port) is called; the heading is returned even for a port that does not
    // exist.
    if (port >= receiver.Device().FunctionCount()) {
        lines.push_back("  the device has no port " + std::to_string(port));
        return lines;
    }
    device::wire::Port& into = receiver.Device().Port(port);
    for (std::string& line : FateLines(receiver, frames, [&](const auto& f) { into.Arrive(f); }))
        lines.push_back(std::move(line));
    return lines;
}
}  // namespace host
