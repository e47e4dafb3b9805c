#include "host/OffloadDemo.h"

#include <cstring>
#include <filesystem>
#include <vector>

#include <ndis.h>

#include "device/firmware/Firmware.h"
#include "device/wire/FrameBuilder.h"
#include "device/wire/PcapReader.h"
#include "host/DemoText.h"
#include "host/OffloadRecords.h"
#include "host/OidClient.h"
#include "host/ReceiveBench.h"
#include "host/ReceiveDemo.h"
#include "host/SendDemo.h"
#include "host/SendFrames.h"
#include "host/TsharkFields.h"
#include "ndis/AdapterRecords.h"

namespace host {

namespace {

// How long the receive path is given after each frame (virtual time).
constexpr sim::VTime kSettleTime = 2 * sim::kNsPerMs;
constexpr std::uint16_t kFirstVxlanPort = 4790;
constexpr std::uint16_t kMovedVxlanPort = 4789;  // the port tshark decodes as VXLAN
constexpr std::uint16_t kVlanTci = 0x2000 | 42;  // priority 1, VLAN 42

// The NDIS_OFFLOAD revision and size each NDIS version registers.
struct RecordShape {
    UCHAR revision;
    USHORT size;
};
RecordShape ShapeFor(std::uint32_t ndisVersion) {
    const std::uint32_t minor = ndisVersion & 0xFFFF;
    if (minor >= 83) return {NDIS_OFFLOAD_REVISION_6, NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_6};
    if (minor >= 50) return {NDIS_OFFLOAD_REVISION_4, NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_4};
    if (minor >= 30) return {NDIS_OFFLOAD_REVISION_3, NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_3};
    return {NDIS_OFFLOAD_REVISION_2, NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_2};
}

std::string DescribeOffload(const std::vector<std::uint8_t>& bytes) {
    const NDIS_OFFLOAD o = RecordFromBytes<NDIS_OFFLOAD>(bytes);
    std::string text = Format(
        "type 0x%02X revision %u size %u; IPv4 receive checksum flags 0x%02x, IPv4 transmit "
        "0x%02x, IPv6 receive 0x%02x",
        o.Header.Type, o.Header.Revision, o.Header.Size, static_cast<unsigned>(o.Checksum.IPv4Receive.Flags),
        static_cast<unsigned>(o.Checksum.IPv4Transmit.Flags), static_cast<unsigned>(o.Checksum.IPv6Receive.Flags));
    if (o.Header.Revision >= NDIS_OFFLOAD_REVISION_4)
        text += Format("; VXLAN port %u, encapsulation types 0x%02x",
                       static_cast<unsigned>(o.EncapsulatedPacketTaskOffloadVxlan.VxlanUDPPortNumber),
                       static_cast<unsigned>(o.EncapsulationTypes));
    return text;
}

std::string DescribeList(const ReceivedList& list) {
    const EdgeVerdict v = VerdictOf(list);
    std::string inner = (list.nblFlags & NDIS_NBL_FLAGS_IS_TCP)   ? "TCP"
                        : (list.nblFlags & NDIS_NBL_FLAGS_IS_UDP) ? "UDP"
                                                                  : "-";
    return Format("%u bytes, flags 0x%08x (%s), checksums ip %s tcp %s udp %s, tag %s", list.dataLength,
                  static_cast<unsigned>(list.nblFlags), inner.c_str(), v.ip.c_str(), v.tcp.c_str(), v.udp.c_str(),
                  v.vlanId < 0 ? "-" : Format("%d/%d", v.vlanId, v.vlanPriority).c_str());
}

std::string MacText(const device::wire::MacAddress& mac) {
    return Format("%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

bool TaggedFrame(const std::vector<std::uint8_t>& frame) {
    return frame.size() >= 14 && frame[12] == 0x81 && frame[13] == 0x00;
}

// A tunnelled frame with complete checksums inside and out.
std::vector<std::uint8_t> TunnelFrame(const device::wire::MacAddress& to, const device::wire::MacAddress& from,
                                      SendFrameSpec::Tunnel tunnel, std::uint16_t vxlanPort) {
    SendFrameSpec spec;
    spec.destination = to;
    spec.source = from;
    spec.tunnel = tunnel;
    spec.offload = SendFrameSpec::Offload::None;
    spec.vxlanPort = vxlanPort;
    return BuildSendFrame(spec).frame;
}

// tshark's view of a capture with the tunnels decoded: per frame, the
// number of IP headers and whether every checksum it verified is good.
struct TunnelView {
    unsigned number = 0;
    std::size_t ipHeaders = 0;
    std::size_t tcpHeaders = 0;
    bool good = false;
};
std::vector<TunnelView> TsharkTunnels(const std::string& capture, std::string* error) {
    std::vector<TunnelView> view;
    for (const TsharkSendFrame& f : TsharkSendView(capture, error))
        view.push_back({f.number, f.ip.size(), f.tcp.size(), ChecksumsGood(f)});
    return view;
}

}  // namespace

int RunOffloadDemo(const DemoOptions& options, const std::string& captureDirectory,
                   const std::function<void(const std::string&)>& say) {
    DemoOptions demoOptions = options;
    demoOptions.machines = 2;
    DemoHost demo(demoOptions, say);
    if (!demo.LoadDriver()) return demo.Finish();
    HostMachine& a = demo.Host().On(0);
    HostMachine& b = demo.Host().On(1);
    if (!demo.WireFirstPortsAndCapture(captureDirectory, true)) return demo.Finish();
    ReceiveBench bench(b, 0);
    bench.SetChecksumOffload(0);
    bench.SetKeyword("*EncapsulatedPacketTaskOffload", 1);
    bench.SetKeyword("*EncapsulatedPacketTaskOffloadVxlan", 1);
    bench.SetKeyword("*EncapsulatedPacketTaskOffloadNvgre", 1);
    bench.SetKeyword("*VxlanUDPPortNumber", kFirstVxlanPort);
    std::string why;
    if (!demo.Expect(bench.Start(&why), b.Name() + " adapter: " + why)) {
        bench.Stop();
        return demo.Finish();
    }
    ProtocolEdge& edge = bench.Edge();
    edge.SetReturnPolicy(ProtocolEdge::ReturnPolicy::AtOnce);
    const std::uint32_t version = demoOptions.ndisVersion;
    OidClient oids(b.Machine(), bench.Adapter(), version);
    sim::AdapterRecord& records = b.Machine().State<sim::AdapterRecords>().Get(bench.Adapter().MiniportHandle());
    device::fw::Firmware* aFirmware = device::fw::Firmware::Find(a.Device());
    const device::wire::MacAddress source =
        aFirmware != nullptr ? aFirmware->State(0).lanAddress : device::wire::MacAddress{};
    const device::wire::MacAddress other{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

    // Sends one frame from A's wire; the lists B's edge indicated of it.
    auto send = [&](const std::string& label, const std::vector<std::uint8_t>& frame) {
        const std::size_t before = edge.Received().size();
        a.Device().Port(0).Transmit(frame);
        demo.Host().Sim().RunFor(kSettleTime);
        std::vector<ReceivedList> lists(edge.Received().begin() + static_cast<std::ptrdiff_t>(before),
                                        edge.Received().end());
        demo.Say()(Format("  %s, %zu bytes: %zu list(s)%s", label.c_str(), frame.size(), lists.size(),
                          lists.empty() ? "" : (": " + DescribeList(lists[0])).c_str()));
        return lists;
    };
    auto indications = [&] {
        std::vector<const sim::StatusIndicationRecord*> found;
        for (const sim::StatusIndicationRecord& r : records.indications)
            if (r.code == NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG) found.push_back(&r);
        return found;
    };

    // What NDIS registered.
    const RecordShape shape = ShapeFor(version);
    demo.Say()(Format("%s registered on NDIS %u.%u: current offload %s", b.Name().c_str(), version >> 16,
                      version & 0xFFFF, DescribeOffload(records.offloadCurrent).c_str()));
    demo.Say()(Format("%s registered hardware offload %s", b.Name().c_str(),
                      DescribeOffload(records.offloadHardware).c_str()));
    const NDIS_OFFLOAD registered = RecordFromBytes<NDIS_OFFLOAD>(records.offloadCurrent);
    demo.Expect(registered.Header.Type == NDIS_OBJECT_TYPE_OFFLOAD && registered.Header.Revision == shape.revision &&
                    registered.Header.Size == shape.size && records.offloadCurrent.size() >= shape.size,
                Format("the registered NDIS_OFFLOAD is revision %u, %u bytes", shape.revision, shape.size));
    demo.Expect(registered.Checksum.IPv4Receive.Flags == 0, "no receive checksum offload registered (keywords 0)");

    // The receive checksums for IPv4 and TCP/IPv4 on, UDP off.
    NDIS_OFFLOAD_PARAMETERS p{};
    p.IPv4Checksum = NDIS_OFFLOAD_PARAMETERS_RX_ENABLED_TX_DISABLED;
    p.TCPIPv4Checksum = NDIS_OFFLOAD_PARAMETERS_RX_ENABLED_TX_DISABLED;
    const std::size_t indicatedBefore = indications().size();
    const OidClient::Answer on = oids.Set(OID_TCP_OFFLOAD_PARAMETERS, OffloadParametersBytes(p, 4));
    demo.Say()(Format("OID_TCP_OFFLOAD_PARAMETERS (IPv4 and TCP/IPv4 receive checksums on): status 0x%08x",
                      static_cast<unsigned>(on.status)));
    demo.Expect(on.status == NDIS_STATUS_SUCCESS, "OID_TCP_OFFLOAD_PARAMETERS succeeds");
    const auto after = indications();
    if (demo.Expect(after.size() == indicatedBefore + 1, "one NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG indicated")) {
        demo.Say()(Format("  indicated %zu bytes: %s", after.back()->buffer.size(),
                          DescribeOffload(after.back()->buffer).c_str()));
        const NDIS_OFFLOAD o = RecordFromBytes<NDIS_OFFLOAD>(after.back()->buffer);
        demo.Expect(o.Checksum.IPv4Receive.Flags != 0 && o.Checksum.IPv6Receive.Flags == 0,
                    "the indicated record shows the IPv4 receive checksums on, IPv6 off");
        demo.Expect(o.EncapsulationTypes == registered.EncapsulationTypes,
                    "the indicated record names the tunnels registered");
    }

    // Good and bad checksums: each marked only for an offload that is on.
    demo.Say()(Format("frames from %s's wire to %s with good and bad checksums:", a.Name().c_str(),
                      MacText(bench.Mac()).c_str()));
    struct ChecksumCase {
        const char* label;
        device::wire::FrameSpec::Transport transport;
        bool badIp, badTransport;
        bool udpOn;                  // UDP/IPv4 receive checksums turned on before it
        const char *ip, *tcp, *udp;  // the verdicts B's edge must give
    } const checksumCases[] = {
        {"TCP, good checksums", device::wire::FrameSpec::Transport::Tcp, false, false, false, "good", "good", "-"},
        {"TCP, bad IP checksum", device::wire::FrameSpec::Transport::Tcp, true, false, false, "bad", "good", "-"},
        {"TCP, bad TCP checksum", device::wire::FrameSpec::Transport::Tcp, false, true, false, "good", "bad", "-"},
        {"UDP, good checksums", device::wire::FrameSpec::Transport::Udp, false, false, false, "good", "-", "-"},
        {"UDP, bad UDP checksum (UDP offload off)", device::wire::FrameSpec::Transport::Udp, false, true, false, "good",
         "-", "-"},
        {"UDP, good checksums (UDP offload on)", device::wire::FrameSpec::Transport::Udp, false, false, true, "good",
         "-", "good"},
        {"UDP, bad UDP checksum (UDP offload on)", device::wire::FrameSpec::Transport::Udp, false, true, true, "good",
         "-", "bad"},
    };
    bool udpOn = false;
    for (const ChecksumCase& c : checksumCases) {
        if (c.udpOn && !udpOn) {
            NDIS_OFFLOAD_PARAMETERS udp{};
            udp.UDPIPv4Checksum = NDIS_OFFLOAD_PARAMETERS_RX_ENABLED_TX_DISABLED;
            const OidClient::Answer answer = oids.Set(OID_TCP_OFFLOAD_PARAMETERS, OffloadParametersBytes(udp, 4));
            demo.Say()(Format("OID_TCP_OFFLOAD_PARAMETERS (UDP/IPv4 receive checksums on): status 0x%08x",
                              static_cast<unsigned>(answer.status)));
            udpOn = demo.Expect(answer.status == NDIS_STATUS_SUCCESS, "the UDP/IPv4 receive checksums turn on");
        }
        device::wire::FrameSpec spec;
        spec.destination = bench.Mac();
        spec.source = source;
        spec.transport = c.transport;
        spec.badIpChecksum = c.badIp;
        spec.badTransportChecksum = c.badTransport;
        const std::vector<ReceivedList> lists = send(c.label, device::wire::BuildFrame(spec));
        if (!demo.Expect(lists.size() == 1, Format("%s: indicated once", c.label))) continue;
        const EdgeVerdict v = VerdictOf(lists[0]);
        demo.Expect(v.ip == c.ip && v.tcp == c.tcp && v.udp == c.udp,
                    Format("%s: marked ip %s tcp %s udp %s", c.label, c.ip, c.tcp, c.udp));
    }

    // The packet filter: a tagged frame for another address, dropped under
    // the directed filter, reaches the edge in promiscuous mode, its tag kept.
    auto setFilter = [&](ULONG filter) {
        std::vector<UCHAR> bytes(sizeof filter);
        std::memcpy(bytes.data(), &filter, sizeof filter);
        const OidClient::Answer answer = oids.Set(OID_GEN_CURRENT_PACKET_FILTER, bytes);
        demo.Say()(Format("OID_GEN_CURRENT_PACKET_FILTER 0x%02x: status 0x%08x", static_cast<unsigned>(filter),
                          static_cast<unsigned>(answer.status)));
        return demo.Expect(answer.status == NDIS_STATUS_SUCCESS, Format("packet filter 0x%02x set", filter));
    };
    device::wire::FrameSpec foreign;
    foreign.destination = other;
    foreign.source = source;
    foreign.tag = kVlanTci;
    foreign.transport = device::wire::FrameSpec::Transport::Tcp;
    const std::vector<std::uint8_t> foreignFrame = device::wire::BuildFrame(foreign);
    if (setFilter(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST))
        demo.Expect(send("tagged frame for " + MacText(other) + ", directed filter", foreignFrame).empty(),
                    "a frame for another address is dropped under the directed filter");
    if (setFilter(NDIS_PACKET_TYPE_PROMISCUOUS)) {
        const std::vector<ReceivedList> lists =
            send("tagged frame for " + MacText(other) + ", promiscuous", foreignFrame);
        if (demo.Expect(lists.size() == 1, "promiscuous: the frame for another address reaches the edge")) {
            const EdgeVerdict v = VerdictOf(lists[0]);
            const bool keptInFrame = TaggedFrame(lists[0].frame);
            demo.Say()(Format("  its tag: %s", keptInFrame
                                                   ? "kept in the frame"
                                                   : Format("reported, %d/%d", v.vlanId, v.vlanPriority).c_str()));
            demo.Expect(keptInFrame || (v.vlanId == (kVlanTci & 0xFFF) && v.vlanPriority == (kVlanTci >> 13)),
                        "promiscuous: the frame's tag is kept");
        }
    }
    setFilter(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST);

    // The VXLAN port moves: frames to the new port are tunnels, to the old
    // one plain UDP; NVGRE stays a tunnel.
    demo.Say()(Format("tunnelled frames from %s's wire, VXLAN on port %u:", a.Name().c_str(), kFirstVxlanPort));
    auto tunnelled = [&](const std::string& label, const std::vector<std::uint8_t>& frame, bool tunnel) {
        const std::vector<ReceivedList> lists = send(label, frame);
        if (!demo.Expect(lists.size() == 1, label + ": indicated once")) return;
        const EdgeVerdict v = VerdictOf(lists[0]);
        if (tunnel)
            demo.Expect((lists[0].nblFlags & NDIS_NBL_FLAGS_IS_TCP) != 0 && v.tcp == "good",
                        label + ": classified as a tunnel, its inner TCP checksum good");
        else
            demo.Expect((lists[0].nblFlags & NDIS_NBL_FLAGS_IS_UDP) != 0, label + ": plain UDP");
    };
    tunnelled(Format("VXLAN to port %u", kFirstVxlanPort),
              TunnelFrame(bench.Mac(), source, SendFrameSpec::Tunnel::Vxlan, kFirstVxlanPort), true);
    NDIS_OFFLOAD_PARAMETERS move{};
    move.VxlanUDPPortNumber = kMovedVxlanPort;
    const OidClient::Answer moved = oids.Set(OID_TCP_OFFLOAD_PARAMETERS, OffloadParametersBytes(move, 4));
    demo.Say()(Format("OID_TCP_OFFLOAD_PARAMETERS (VXLAN port %u): status 0x%08x", kMovedVxlanPort,
                      static_cast<unsigned>(moved.status)));
    demo.Expect(moved.status == NDIS_STATUS_SUCCESS, "the VXLAN port moves");
    const auto movedIndications = indications();
    if (!movedIndications.empty()) {
        const NDIS_OFFLOAD o = RecordFromBytes<NDIS_OFFLOAD>(movedIndications.back()->buffer);
        demo.Expect(o.EncapsulatedPacketTaskOffloadVxlan.VxlanUDPPortNumber == kMovedVxlanPort,
                    Format("the indicated record shows VXLAN port %u", kMovedVxlanPort));
    }
    tunnelled(Format("VXLAN to port %u", kMovedVxlanPort),
              TunnelFrame(bench.Mac(), source, SendFrameSpec::Tunnel::Vxlan, kMovedVxlanPort), true);
    tunnelled(Format("VXLAN to port %u (the old port)", kFirstVxlanPort),
              TunnelFrame(bench.Mac(), source, SendFrameSpec::Tunnel::Vxlan, kFirstVxlanPort), false);
    tunnelled("NVGRE", TunnelFrame(bench.Mac(), source, SendFrameSpec::Tunnel::Nvgre, 0), true);

    // tshark decodes the tunnels in both captures.
    const std::vector<std::uint8_t> vxlanFrame =
        TunnelFrame(bench.Mac(), source, SendFrameSpec::Tunnel::Vxlan, kMovedVxlanPort);
    const std::vector<std::uint8_t> nvgreFrame = TunnelFrame(bench.Mac(), source, SendFrameSpec::Tunnel::Nvgre, 0);
    const std::string captures[] = {a.Device().Port(0).CapturePath(), b.Device().Port(0).CapturePath()};
    a.Device().StopCapture();
    b.Device().StopCapture();
    for (const std::string& capture : captures) {
        const device::wire::PcapContents contents = device::wire::ReadPcap(capture);
        std::string error;
        const std::vector<TunnelView> view = TsharkTunnels(capture, &error);
        const std::string file = std::filesystem::path(capture).filename().string();
        for (const auto& [label, frame] :
             {std::pair<const char*, const std::vector<std::uint8_t>*>{"VXLAN", &vxlanFrame}, {"NVGRE", &nvgreFrame}}) {
            unsigned number = 0;
            for (std::size_t r = 0; r < contents.records.size() && number == 0; ++r)
                if (contents.records[r].frame == *frame) number = static_cast<unsigned>(r + 1);
            const TunnelView* t = nullptr;
            for (const TunnelView& v : view)
                if (v.number == number) t = &v;
            demo.Say()(Format("tshark on %s: %s frame %u: %zu IP header(s), %zu TCP, checksums %s", file.c_str(), label,
                              number, t != nullptr ? t->ipHeaders : 0, t != nullptr ? t->tcpHeaders : 0,
                              t != nullptr && t->good ? "good" : "not all good"));
            demo.Expect(t != nullptr && t->ipHeaders == 2 && t->tcpHeaders == 1 && t->good,
                        Format("tshark decodes the %s tunnel in %s, inner checksums good", label, file.c_str()) +
                            (error.empty() ? "" : ": " + error));
        }
    }
    bench.Stop();
    demo.UnloadDrivers();
    return demo.Finish();
}

}  // namespace host
