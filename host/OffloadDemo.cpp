/*
 * Runs two wired machines, A sending and B receiving, and checks that B's adapter follows the
 * offload, VLAN and filter settings changed while it runs. Each step sets B up through an OID,
 * sends through the send or sendFlow lambda and holds B's indicated lists against the verdicts
 * expected. send also appends each wire frame to delivered, in order; the last part walks that
 * list against tshark's decoding of both captures, so the captures may stop only after the last
 * send. Failed checks are recorded by demo.Expect, and the run goes on where it can.
 */
#include "host/OffloadDemo.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include <ndis.h>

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

// Must differ from kMovedVxlanPort, or the move could not be seen. As tshark does not take this
// port for VXLAN by itself, it has to be told.
constexpr std::uint16_t kFirstVxlanPort = 4790;
constexpr std::uint16_t kMovedVxlanPort = 4789;  // the port tshark decodes as VXLAN
// The tag as it stands in the frame, 0x202A: shifted right by 13 it gives priority 1, masked with
// 0xFFF it gives VLAN 42.
constexpr std::uint16_t kVlanTci = 0x2000 | 42;  // priority 1, VLAN 42
// Not 42, so that a frame tagged with kVlanTci belongs to a VLAN B is not in.
constexpr ULONG kOwnVlan = 30;                   // B's VLAN while the filters change

// The NDIS_OFFLOAD revision and size each NDIS version registers.
struct RecordShape {
    UCHAR revision;
    USHORT size;
};
// Looks at the low 16 bits alone, so the major version plays no part. The thresholds are tested
// from the highest down: 6.85 has minor 85 and gets revision 6, 6.50 gets revision 4, and a minor
// below 30 gets revision 2.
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
    // NDIS_OFFLOAD has these fields from revision 4 on; for an older record there is nothing to
    // print.
    if (o.Header.Revision >= NDIS_OFFLOAD_REVISION_4)
        text += Format("; VXLAN port %u, encapsulation types 0x%02x",
                       static_cast<unsigned>(o.EncapsulatedPacketTaskOffloadVxlan.VxlanUDPPortNumber),
                       static_cast<unsigned>(o.EncapsulationTypes));
    return text;
}

// TCP is tested before UDP, and a list with neither flag prints "-". So does the tag when the
// verdict's vlanId is negative.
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

// The EtherType follows the two 6-byte addresses, at bytes 12 and 13, and 0x8100 there marks an
// 802.1Q tag. A shorter frame counts as untagged instead of being read past its end. Bytes 14 and
// 15, the tag's value, are not promised: a caller that reads them checks for 16 bytes itself.
bool TaggedFrame(const std::vector<std::uint8_t>& frame) {
    return frame.size() >= 14 && frame[12] == 0x81 && frame[13] == 0x00;
}

// A frame A's send path hands on as it is: no offload requested.
SendList AsItIs(const std::vector<std::uint8_t>& frame) {
    SendList list;
    list.buffers.push_back({frame, {}, 0, true});
    return list;
}

// One frame A's adapter put on the wire, and the list B's edge made of it
// (none when B's filter kept it out).
struct Delivered {
    // Also the key that groups frames: those of one flow share it and lie next to each other in
    // delivered, which the tshark summary relies on.
    std::string label;
    std::vector<std::uint8_t> wire;
    // Set only when B indicated as many lists as there were frames on the wire; otherwise list
    // stays empty and must not be compared.
    bool indicated = false;
    ReceivedList list;
    bool tunnel = false;  // tshark must decode a tunnel in it
    // A UDP port B took as VXLAN when the frame came, which tshark must be
    // told of (0: tshark's own VXLAN port or none).
    std::uint16_t vxlanPort = 0;
};

// Whether B's list says of the frame what tshark says of it in A's capture:
// the (inner) transport, each checksum verdict B gave, and the tag.
bool MatchesCapture(const TsharkSendFrame& t, const ReceivedList& list, std::string* why) {
    const EdgeVerdict v = VerdictOf(list);
    const bool tcp = (list.nblFlags & NDIS_NBL_FLAGS_IS_TCP) != 0;
    const bool udp = (list.nblFlags & NDIS_NBL_FLAGS_IS_UDP) != 0;
    // UDP is compared only when the list does not claim TCP. A VXLAN frame with TCP inside has an
    // outer UDP header that tshark counts, while the list speaks of the inner transport, so
    // demanding agreement on both would fail every such tunnel.
    if (tcp != !t.tcp.empty() || (!tcp && udp != !t.udp.empty())) {
        *why = Format("tshark finds %zu TCP and %zu UDP header(s), the list says %s", t.tcp.size(), t.udp.size(),
                      tcp   ? "TCP"
                      : udp ? "UDP"
                            : "neither");
        return false;
    }
    // A "-" on the edge claims nothing and agrees with anything, while a verdict without a tshark
    // value behind it fails. With every set, all values must be good for the edge's "good";
    // otherwise only the last one counts. For {"0", "1"} an edge verdict of "good" thus agrees
    // when every is false and disagrees when it is true.
    auto agrees = [](const std::string& edge, const std::vector<std::string>& tshark, bool every) {
        if (edge == "-") return true;
        if (tshark.empty()) return false;
        // A zero UDP checksum ("3", absent) is a valid one.
        auto good = [](const std::string& s) { return s == "1" || s == "3"; };
        const bool allGood = every ? std::all_of(tshark.begin(), tshark.end(), good) : good(tshark.back());
        return (edge == "good") == allGood;
    };
    // The IP verdict is held against each IPv4 header tshark lists, the TCP and UDP verdicts
    // against the last header, which in a tunnel is the inner one.
    if (!agrees(v.ip, t.ip, true) || !agrees(v.tcp, t.tcp, false) || !agrees(v.udp, t.udp, false)) {
        *why = Format("checksums ip %s tcp %s udp %s on the edge", v.ip.c_str(), v.tcp.c_str(), v.udp.c_str());
        return false;
    }
    int id = v.vlanId, priority = v.vlanPriority;
    // A tag still in the frame overrides the one reported beside it. Bytes 0x20 0x2A give (0x20 &
    // 0x0F) << 8 | 0x2A = 42 for the VLAN and 0x20 >> 5 = 1 for the priority.
    if (TaggedFrame(list.frame) && list.frame.size() >= 16) {
        id = (list.frame[14] & 0x0F) << 8 | list.frame[15];
        priority = list.frame[14] >> 5;
    }
    // The ids must be equal even when tshark finds no tag, which catches a tag only B reports; the
    // priority means something only with a tag.
    if (id != t.vlanId || (t.vlanId >= 0 && priority != t.vlanPriority)) {
        *why = Format("tag %d/%d on the edge, %d/%d in the capture", id, priority, t.vlanId, t.vlanPriority);
        return false;
    }
    return true;
}

// The record numbers (from 1) of the frames in a capture, each found after
// the one before it.
std::vector<unsigned> NumbersIn(const device::wire::PcapContents& capture, const std::vector<Delivered>& frames) {
    std::vector<unsigned> numbers;
    // Moves on only past a match, so two identical frames get two different records, in the order
    // sent. A frame that is not found gets number 0 and leaves next where it was, so the frames
    // after it can still be found.
    std::size_t next = 0;
    for (const Delivered& d : frames) {
        unsigned number = 0;
        for (std::size_t r = next; r < capture.records.size() && number == 0; ++r)
            if (capture.records[r].frame == d.wire) {
                // From the vector's index to tshark's frame number, which starts at 1.
                number = static_cast<unsigned>(r + 1);
                next = r + 1;
            }
        numbers.push_back(number);
    }
    return numbers;
}

}  // namespace

int RunOffloadDemo(const DemoOptions& options, const std::string& captureDirectory,
                   const std::function<void(const std::string&)>& say) {
    DemoOptions demoOptions = options;
    // The run needs one sender and one receiver, so the caller's machine count is replaced.
    demoOptions.machines = 2;
    DemoHost demo(demoOptions, say);
    if (!demo.LoadDriver()) return demo.Finish();
    HostMachine& a = demo.Host().On(0);
    HostMachine& b = demo.Host().On(1);
    if (!demo.WireFirstPortsAndCapture(captureDirectory, true)) return demo.Finish();
    // A sends with every send offload on; B receives with its checksum
    // offloads off until the OIDs turn them on.
    SendStation sa(a, 0), sb(b, 0);
    ReceiveBench& bench = sb.bench;
    // The keywords have to be in place before Start brings the adapter up. The check on the
    // registered record further down expects receive checksum flags of 0 because of this line.
    bench.SetChecksumOffload(0);
    bench.SetKeyword("*EncapsulatedPacketTaskOffload", 1);
    bench.SetKeyword("*EncapsulatedPacketTaskOffloadVxlan", 1);
    bench.SetKeyword("*EncapsulatedPacketTaskOffloadNvgre", 1);
    bench.SetKeyword("*VxlanUDPPortNumber", kFirstVxlanPort);
    // The way out once the stations exist: both adapters stop before the drivers are unloaded, and
    // Finish gives the exit code. It also runs after a failed start, when one bench or both are
    // not running.
    auto stop = [&] {
        sa.bench.Stop();
        sb.bench.Stop();
        demo.UnloadDrivers();
        return demo.Finish();
    };
    for (SendStation* s : {&sa, &sb}) {
        std::string why;
        if (!demo.Expect(s->bench.Start(&why), s->machine.Name() + " adapter: " + why)) return stop();
    }
    ProtocolEdge& edge = bench.Edge();
    edge.SetReturnPolicy(ProtocolEdge::ReturnPolicy::AtOnce);
    const std::uint32_t version = demoOptions.ndisVersion;
    OidClient oids(b.Machine(), bench.Adapter(), version);
    // Held by reference, so that the indications lambda sees what has been added since its last
    // call.
    sim::AdapterRecord& records = b.Machine().State<sim::AdapterRecords>().Get(bench.Adapter().MiniportHandle());
    const device::wire::MacAddress source = sa.bench.Mac();
    // The 0x02 bit makes this a locally administered address, and the multicast bit is clear. A
    // directed, broadcast or multicast filter on B therefore has no reason to let it in; only
    // promiscuous mode has.
    const device::wire::MacAddress other{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::vector<Delivered> delivered;  // every frame A put on the wire, in order

    // Sends one list from A's send path; the outcome, each wire frame kept
    // with what B indicated of it.
    auto send = [&](const std::string& label, const SendList& list, bool tunnel = false, std::uint16_t vxlanPort = 0) {
        const SendOutcome out = SendOne(demo, sa, sb, list);
        std::vector<unsigned> sizes;
        for (const std::vector<std::uint8_t>& w : out.wire) sizes.push_back(static_cast<unsigned>(w.size()));
        // Spells out the first buffer and the first list only; for a segmented send the wire sizes
        // and the list count stand for the rest.
        demo.Say()(Format("  %s: %zu bytes sent, completed 0x%08x; on the wire %s; %zu list(s)%s", label.c_str(),
                          list.buffers.empty() ? 0 : list.buffers[0].frame.size(),
                          static_cast<unsigned>(out.completion.status), Join(sizes).c_str(), out.indicated.size(),
                          out.indicated.empty() ? "" : (": " + DescribeList(out.indicated[0])).c_str()));
        demo.Expect(out.completed && out.completion.status == NDIS_STATUS_SUCCESS, label + ": completed with success");
        for (std::size_t i = 0; i < out.wire.size(); ++i) {
            Delivered d;
            d.label = label;
            d.wire = out.wire[i];
            d.tunnel = tunnel;
            d.vxlanPort = vxlanPort;
            // Lists and wire frames are paired by position, which makes sense only with one list
            // per frame. When the counts differ, as when the filter drops a frame, none of this
            // send's frames is marked indicated and the comparison with the capture passes them
            // over.
            if (out.indicated.size() == out.wire.size()) {
                d.indicated = true;
                d.list = out.indicated[i];
            }
            delivered.push_back(std::move(d));
        }
        return out;
    };
    // A flow sent with the offloads its spec asks for: the wire's frames
    // are what A's adapter must make of it, B indicates them as they are.
    auto sendFlow = [&](const std::string& label, const SendFrameSpec& spec, std::uint16_t tci, bool tunnel,
                        bool indicated) {
        const SendFrame frame = BuildSendFrame(spec);
        // tshark needs a hint only for a VXLAN port it does not know, and only while B takes that
        // port as a tunnel. Port 4790 before the move is recorded as 4790, the same port after the
        // move as 0, and port 4789 as 0.
        const bool ownVxlanPort = spec.tunnel == SendFrameSpec::Tunnel::Vxlan && spec.vxlanPort != kMovedVxlanPort;
        const SendOutcome out =
            send(label, ListFor(frame, {}, tci), tunnel, tunnel && ownVxlanPort ? spec.vxlanPort : std::uint16_t{0});
        // Looks at the wire alone, so an error here concerns what A's adapter made of the send,
        // whatever B did with it.
        const WireCheck wire = CheckWireFrames(frame, spec, tci, out.wire);
        demo.Expect(wire.ok, label + ": the wire's frames" + (wire.ok ? "" : ": " + wire.error));
        // With no list expected there is nothing to compare with the send; the wire frames are
        // already in delivered and are looked for in the captures all the same.
        if (!indicated) {
            demo.Expect(out.indicated.empty(), label + ": not indicated");
            return out;
        }
        std::string why;
        demo.Expect(IndicatedAsSent(out, &why), label + ": indicated as sent" + (why.empty() ? "" : ": " + why));
        return out;
    };
    // Gathered afresh on each call. The pointers lead into records.indications and may dangle once
    // that container grows, so use them before the next OID request.
    auto indications = [&] {
        std::vector<const sim::StatusIndicationRecord*> found;
        for (const sim::StatusIndicationRecord& r : records.indications)
            if (r.code == NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG) found.push_back(&r);
        return found;
    };
    demo.Say()(Format("%s port 0 (%s) sends through its adapter, every send offload on, to %s port 0 (%s)",
                      a.Name().c_str(), MacText(source).c_str(), b.Name().c_str(), MacText(bench.Mac()).c_str()));

    // What NDIS registered.
    const RecordShape shape = ShapeFor(version);
    demo.Say()(Format("%s registered on NDIS %u.%u: current offload %s", b.Name().c_str(), version >> 16,
                      version & 0xFFFF, DescribeOffload(records.offloadCurrent).c_str()));
    demo.Say()(Format("%s registered hardware offload %s", b.Name().c_str(),
                      DescribeOffload(records.offloadHardware).c_str()));
    const NDIS_OFFLOAD registered = RecordFromBytes<NDIS_OFFLOAD>(records.offloadCurrent);
    // The header must name the revision's exact size, while the buffer may be longer than that but
    // not shorter.
    demo.Expect(registered.Header.Type == NDIS_OBJECT_TYPE_OFFLOAD && registered.Header.Revision == shape.revision &&
                    registered.Header.Size == shape.size && records.offloadCurrent.size() >= shape.size,
                Format("the registered NDIS_OFFLOAD is revision %u, %u bytes", shape.revision, shape.size));
    demo.Expect(registered.Checksum.IPv4Receive.Flags == 0, "no receive checksum offload registered (keywords 0)");

    // The receive checksums for IPv4 and TCP/IPv4 on, UDP off.
    NDIS_OFFLOAD_PARAMETERS p{};
    // Zero means no change in this record, so the UDP and IPv6 fields left alone keep their
    // checksums off. The value also turns transmit checksums off on B, which does not matter here
    // because only A sends.
    p.IPv4Checksum = NDIS_OFFLOAD_PARAMETERS_RX_ENABLED_TX_DISABLED;
    p.TCPIPv4Checksum = NDIS_OFFLOAD_PARAMETERS_RX_ENABLED_TX_DISABLED;
    // Taken before the request, so that the check below counts only what the request adds,
    // whatever was indicated earlier.
    const std::size_t indicatedBefore = indications().size();
    const OidClient::Answer on = oids.Set(OID_TCP_OFFLOAD_PARAMETERS, OffloadParametersBytes(p, 4));
    demo.Say()(Format("OID_TCP_OFFLOAD_PARAMETERS (IPv4 and TCP/IPv4 receive checksums on): status 0x%08x",
                      static_cast<unsigned>(on.status)));
    demo.Expect(on.status == NDIS_STATUS_SUCCESS, "OID_TCP_OFFLOAD_PARAMETERS succeeds");
    const auto after = indications();
    // Besides checking the count, this guards after.back(), which needs a list that is not empty.
    if (demo.Expect(after.size() == indicatedBefore + 1, "one NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG indicated")) {
        demo.Say()(Format("  indicated %zu bytes: %s", after.back()->buffer.size(),
                          DescribeOffload(after.back()->buffer).c_str()));
        const NDIS_OFFLOAD o = RecordFromBytes<NDIS_OFFLOAD>(after.back()->buffer);
        demo.Expect(o.Checksum.IPv4Receive.Flags != 0 && o.Checksum.IPv6Receive.Flags == 0,
                    "the indicated record shows the IPv4 receive checksums on, IPv6 off");
        // A checksum request must leave the tunnels alone, so the types are held against those
        // registered at the start.
        demo.Expect(o.EncapsulationTypes == registered.EncapsulationTypes,
                    "the indicated record names the tunnels registered");
    }

    // Good and bad checksums, sent as they are: each marked only for an
    // offload that is on.
    demo.Say()(Format("frames from %s's send path to %s with good and bad checksums, no offload asked:",
                      a.Name().c_str(), MacText(bench.Mac()).c_str()));
    // The rows run in order and B's settings carry over from one to the next. UDP checksums stay
    // on once a row has turned them on, so the rows that expect them off must come first. A "-"
    // stands for a checksum B gives no verdict on.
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
        // The request goes out at the first row that needs it. udpOn becomes true only on success,
        // so after a failure the next such row tries again.
        if (c.udpOn && !udpOn) {
            NDIS_OFFLOAD_PARAMETERS udp{};
            // The fields left at zero keep the IPv4 checksum on, and the UDP rows count on that
            // with their "good" for ip.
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
        const std::vector<std::uint8_t> frame = device::wire::BuildFrame(spec);
        const SendOutcome out = send(c.label, AsItIs(frame));
        // Equal bytes prove that A's adapter did not fill in a correct checksum on the way; if it
        // had, the rows with a bad one would test nothing.
        demo.Expect(out.wire.size() == 1 && out.wire[0] == frame, Format("%s: on the wire as it was sent", c.label));
        // The verdict is read from indicated[0], so a case without exactly one list is recorded as
        // failed and left.
        if (!demo.Expect(out.indicated.size() == 1, Format("%s: indicated once", c.label))) continue;
        const EdgeVerdict v = VerdictOf(out.indicated[0]);
        demo.Expect(v.ip == c.ip && v.tcp == c.tcp && v.udp == c.udp,
                    Format("%s: marked ip %s tcp %s udp %s", c.label, c.ip, c.tcp, c.udp));
    }

    // The packet filter: frames for another address from A's send path
    // (one with a tag A's adapter inserts), dropped under the directed
    // filter, indicated in promiscuous mode with their tags, dropped again
    // once the filter is back. A tagged frame for B's own address in a VLAN
    // B is not a member of passes only while promiscuous: the promiscuous
    // step turns the VSI's VLAN pruning off.
    // A ULONG set through the OID client.
    auto setUlong = [&](NDIS_OID oid, const std::string& what, ULONG value) {
        // The value travels as its raw bytes in host order; on a little-endian machine 30 goes out
        // as 1E 00 00 00.
        std::vector<UCHAR> bytes(sizeof value);
        std::memcpy(bytes.data(), &value, sizeof value);
        const OidClient::Answer answer = oids.Set(oid, bytes);
        demo.Say()(Format("%s: status 0x%08x", what.c_str(), static_cast<unsigned>(answer.status)));
        return demo.Expect(answer.status == NDIS_STATUS_SUCCESS, what + " set");
    };
    auto setFilter = [&](ULONG filter) {
        return setUlong(OID_GEN_CURRENT_PACKET_FILTER,
                        Format("OID_GEN_CURRENT_PACKET_FILTER 0x%02x", static_cast<unsigned>(filter)), filter);
    };
    // B joins VLAN 30, so that its VSI prunes the VLANs it is not in.
    auto setVlan = [&](ULONG id) {
        // The outcome is not handed back, unlike setFilter's: a failure is recorded and the flows
        // run all the same.
        setUlong(OID_GEN_VLAN_ID, Format("OID_GEN_VLAN_ID %u", static_cast<unsigned>(id)), id);
    };
    struct FilterFlow {
        std::string label;
        SendFrameSpec spec;
        std::uint16_t tci;
    };
    std::vector<FilterFlow> filterFlows;
    {
        SendFrameSpec tcp;
        tcp.destination = other;
        tcp.source = source;
        tcp.offload = SendFrameSpec::Offload::Checksum;
        tcp.payload = 200;
        filterFlows.push_back({Format("TCP checksum offload for %s, tag %u/%u inserted", MacText(other).c_str(),
                                      kVlanTci & 0xFFF, kVlanTci >> 13),
                               tcp, kVlanTci});
        // Copied from tcp, so it keeps the foreign address and the checksum offload; with a tci of
        // 0 it covers the case without a tag.
        SendFrameSpec udp = tcp;
        udp.transport = SendFrameSpec::Transport::Udp;
        udp.payload = 120;
        filterFlows.push_back({Format("UDP checksum offload for %s", MacText(other).c_str()), udp, 0});
        // Addressed to B itself, so here the tag alone decides: VLAN 42 is not the VLAN 30 that B
        // has joined, and the directed filter would otherwise accept the frame.
        SendFrameSpec own = tcp;
        own.destination = bench.Mac();
        own.sourcePort = 40100;
        filterFlows.push_back({Format("TCP checksum offload for %s, tag %u/%u inserted", MacText(bench.Mac()).c_str(),
                                      kVlanTci & 0xFFF, kVlanTci >> 13),
                               own, kVlanTci});
    }
    setVlan(kOwnVlan);
    // The multicast bit in the last filter makes no difference to these flows, since none goes to
    // a multicast address; the same result as under the first filter is expected.
    for (ULONG filter :
         {static_cast<ULONG>(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST),
          static_cast<ULONG>(NDIS_PACKET_TYPE_PROMISCUOUS),
          static_cast<ULONG>(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_BROADCAST)}) {
        // Without the filter in place the flows would be judged by the wrong expectation, so this
        // round is skipped.
        if (!setFilter(filter)) continue;
        const bool promiscuous = (filter & NDIS_PACKET_TYPE_PROMISCUOUS) != 0;
        for (const FilterFlow& f : filterFlows) {
            const SendOutcome out =
                sendFlow(f.label + (promiscuous ? ", promiscuous" : ", directed"), f.spec, f.tci, false, promiscuous);
            // True in the two right cases: no list while not promiscuous, and at least one list
            // while promiscuous.
            demo.Expect(out.indicated.empty() != promiscuous,
                        f.label + (promiscuous ? ": indicated while promiscuous" : ": not indicated"));
            if (!promiscuous || out.indicated.size() != 1) continue;
            const EdgeVerdict v = VerdictOf(out.indicated[0]);
            // The same test serves TCP and UDP flows: the transport a frame does not carry has no
            // verdict, so both are only required not to be "bad". The IP checksum is present in
            // either and must be good.
            demo.Expect(v.ip == "good" && v.tcp != "bad" && v.udp != "bad",
                        f.label + ": the checksums A's adapter filled in are good on B");
            if (f.tci == 0) continue;
            // B may leave the tag in the frame or take it out and report it with the list, and
            // both are accepted. A reported tag must be 42 with priority 1; one left in the frame
            // has its value checked later, by MatchesCapture.
            const bool keptInFrame = TaggedFrame(out.indicated[0].frame);
            demo.Say()(Format("    its tag: %s", keptInFrame
                                                     ? "kept in the frame"
                                                     : Format("reported, %d/%d", v.vlanId, v.vlanPriority).c_str()));
            demo.Expect(keptInFrame || (v.vlanId == (kVlanTci & 0xFFF) && v.vlanPriority == (kVlanTci >> 13)),
                        f.label + ": the frame's tag is kept");
        }
    }

    // Ends the membership of VLAN 30, so that it has no part in the tunnel flows, which are sent
    // without a tag.
    setVlan(0);

    // The VXLAN port moves: A's VXLAN frames to the new port are tunnels on
    // B, to the old one plain UDP; NVGRE stays a tunnel. Inside each tunnel
    // A's adapter fills in the inner checksums or segments the inner TCP.
    auto tunnelFlow = [&](const std::string& label, SendFrameSpec::Tunnel tunnel, std::uint16_t vxlanPort, bool ipv6,
                          SendFrameSpec::Offload offload, std::size_t payload, bool classified) {
        SendFrameSpec spec;
        spec.destination = bench.Mac();
        spec.source = source;
        spec.tunnel = tunnel;
        spec.vxlanPort = vxlanPort;
        spec.ipv6 = ipv6;
        spec.offload = offload;
        spec.payload = payload;
        // An IPv6 header is 20 bytes longer than an IPv4 one, and the MSS is smaller by as much.
        // Without TCP options the inner packet comes to 1440 bytes either way: 20 + 20 + 1400 or
        // 40 + 20 + 1380.
        spec.mss = ipv6 ? 1380 : 1400;  // segments within B's 1514 bytes
        // In a large send FIN and PSH belong on the last segment alone, so these flags bring that
        // part of the segmentation into play.
        spec.tcpFlags = 0x19;           // FIN PSH ACK
        // classified says whether tshark must find a tunnel. A list is expected in both cases,
        // since even a frame taken as plain UDP is addressed to B.
        const SendOutcome out = sendFlow(label, spec, 0, classified, true);
        // A large send comes back as several lists, and each one must pass, not just the first.
        for (const ReceivedList& list : out.indicated) {
            const EdgeVerdict v = VerdictOf(list);
            if (classified)
                demo.Expect((list.nblFlags & NDIS_NBL_FLAGS_IS_TCP) != 0 && v.tcp == "good" && v.ip != "bad",
                            label + ": classified as a tunnel, its inner TCP checksum good");
            else
                demo.Expect((list.nblFlags & NDIS_NBL_FLAGS_IS_UDP) != 0, label + ": plain UDP");
        }
    };
    using Tunnel = SendFrameSpec::Tunnel;
    using Offload = SendFrameSpec::Offload;
    demo.Say()(Format("tunnelled flows from %s's send path, VXLAN on port %u:", a.Name().c_str(), kFirstVxlanPort));
    // Has to run before the move: the same port counts as a tunnel here and as plain UDP in the
    // later flow to the old port.
    tunnelFlow(Format("VXLAN to port %u: TCP checksum inside, 600 bytes", kFirstVxlanPort), Tunnel::Vxlan,
               kFirstVxlanPort, false, Offload::Checksum, 600, true);
    NDIS_OFFLOAD_PARAMETERS move{};
    // Only the port is named. The zero fields leave the TCP checksums on, without which the tunnel
    // flows below could not get their "good".
    move.VxlanUDPPortNumber = kMovedVxlanPort;
    const OidClient::Answer moved = oids.Set(OID_TCP_OFFLOAD_PARAMETERS, OffloadParametersBytes(move, 4));
    demo.Say()(Format("OID_TCP_OFFLOAD_PARAMETERS (VXLAN port %u): status 0x%08x", kMovedVxlanPort,
                      static_cast<unsigned>(moved.status)));
    demo.Expect(moved.status == NDIS_STATUS_SUCCESS, "the VXLAN port moves");
    const auto movedIndications = indications();
    // back() is the newest record. Had the move raised no indication, it would be an earlier one
    // that still shows the old port, and the check below would fail.
    if (!movedIndications.empty()) {
        const NDIS_OFFLOAD o = RecordFromBytes<NDIS_OFFLOAD>(movedIndications.back()->buffer);
        demo.Expect(o.EncapsulatedPacketTaskOffloadVxlan.VxlanUDPPortNumber == kMovedVxlanPort,
                    Format("the indicated record shows VXLAN port %u", kMovedVxlanPort));
    }
    tunnelFlow(Format("VXLAN to port %u: TCP checksum inside, 600 bytes", kMovedVxlanPort), Tunnel::Vxlan,
               kMovedVxlanPort, false, Offload::Checksum, 600, true);
    // 5000 bytes at an MSS of 1400 make four segments: three of 1400 bytes and one of 800.
    // tshark's TCP lengths for this flow should read the same.
    tunnelFlow(Format("VXLAN to port %u: TCP large send inside, 5000 bytes, MSS 1400", kMovedVxlanPort), Tunnel::Vxlan,
               kMovedVxlanPort, false, Offload::LsoV2, 5000, true);
    tunnelFlow(Format("VXLAN to port %u (the old port): TCP checksum inside, 600 bytes", kFirstVxlanPort),
               Tunnel::Vxlan, kFirstVxlanPort, false, Offload::Checksum, 600, false);
    tunnelFlow("NVGRE: IPv6 TCP checksum inside, 800 bytes", Tunnel::Nvgre, 0, true, Offload::Checksum, 800, true);
    tunnelFlow("NVGRE: TCP large send inside, 4000 bytes, MSS 1400", Tunnel::Nvgre, 0, false, Offload::LsoV2, 4000,
               true);
    // The smaller MSS of the IPv6 flows splits 3000 bytes into 1380, 1380 and 240.
    tunnelFlow(Format("VXLAN to port %u: IPv6 TCP large send inside, 3000 bytes, MSS 1380", kMovedVxlanPort),
               Tunnel::Vxlan, kMovedVxlanPort, true, Offload::LsoV2, 3000, true);
    tunnelFlow("NVGRE: IPv6 TCP large send inside, 3000 bytes, MSS 1380", Tunnel::Nvgre, 0, true, Offload::LsoV2, 3000,
               true);

    // What B's edge received against tshark's view of A's capture, and the
    // tunnels tshark decodes in both captures.
    const std::string captures[] = {a.Device().Port(0).CapturePath(), b.Device().Port(0).CapturePath()};
    // Both captures stop before the loop, since ReadPcap and tshark need complete files.
    a.Device().StopCapture();
    b.Device().StopCapture();
    // Index 0 is A's capture and 1 is B's. Both must hold the frames and decode the tunnels, but
    // B's lists are compared with A's capture only.
    for (std::size_t c = 0; c < 2; ++c) {
        const std::string& capture = captures[c];
        const std::string file = std::filesystem::path(capture).filename().string();
        const device::wire::PcapContents contents = device::wire::ReadPcap(capture);
        std::string error;
        // A cache for viewOf, so that tshark runs once per capture and port instead of once per
        // frame. The flows here need two entries: 0 for tshark's own settings and 4790 for the
        // flow sent before the move.
        std::map<std::uint16_t, std::vector<TsharkSendFrame>> views;  // by the port decoded as VXLAN
        // Runs parallel to delivered, so numbers[i] belongs to delivered[i]. A frame that is not
        // in the file has 0, which matches no frame of tshark's, and viewOf then returns null.
        const std::vector<unsigned> numbers = NumbersIn(contents, delivered);
        // The pointer returned stays good while views grows, because a std::map does not move its
        // entries when another port is added.
        auto viewOf = [&](std::size_t i) -> const TsharkSendFrame* {
            const std::uint16_t port = delivered[i].vxlanPort;
            auto it = views.find(port);
            if (it == views.end())
                it = views
                         .emplace(port, TsharkSendView(capture, &error,
                                                       port == 0 ? std::string{} : Format("udp.port==%u,vxlan", port)))
                         .first;
            for (const TsharkSendFrame& t : it->second)
                if (t.number == numbers[i]) return &t;
            return nullptr;
        };
        std::size_t compared = 0;
        for (std::size_t i = 0; i < delivered.size(); ++i) {
            const Delivered& d = delivered[i];
            const TsharkSendFrame* t = viewOf(i);
            // Frames that B's filter kept out are looked for as well, in both captures: they
            // crossed the wire even though no list came of them.
            if (!demo.Expect(t != nullptr,
                             Format("%s: %s: frame %zu of A's in the capture", file.c_str(), d.label.c_str(), i + 1) +
                                 (error.empty() ? "" : ": " + error)))
                continue;
            if (c == 0 && d.indicated) {
                std::string why;
                // Counts the comparisons made, not those that agreed; a mismatch shows up through
                // the Expect that follows.
                ++compared;
                demo.Expect(
                    MatchesCapture(*t, d.list, &why),
                    Format("%s: B's list matches frame %u of %s: ", d.label.c_str(), numbers[i], file.c_str()) + why);
            }
        }
        if (c == 0)
            demo.Say()(
                Format("%s's edge against tshark on %s: %zu list(s), each with tshark's transport, checksum "
                       "verdicts and tag",
                       b.Name().c_str(), file.c_str(), compared));
        // Per tunnelled flow: its frames, their headers and TCP lengths.
        for (std::size_t i = 0; i < delivered.size();) {
            // Ends up one past the last neighbour with the same label, so the four segments of a
            // large send form one group. Two flows in a row with the same label would be merged
            // into one.
            std::size_t end = i;
            while (end < delivered.size() && delivered[end].label == delivered[i].label) ++end;
            // The flow to the old port after the move has tunnel false and is passed over, as are
            // the checksum and filter frames.
            if (delivered[i].tunnel) {
                std::vector<unsigned> frames, lengths;
                bool decoded = true, good = true;
                for (std::size_t k = i; k < end; ++k) {
                    frames.push_back(numbers[k]);
                    const TsharkSendFrame* t = viewOf(k);
                    // A decoded tunnel shows an outer and an inner IP header, of either family,
                    // and a single TCP header. If the tunnel were not decoded, the inner IP and
                    // TCP headers would be missing from the counts.
                    decoded = decoded && t != nullptr && t->ip.size() + t->ipv6Headers == 2 && t->tcp.size() == 1;
                    good = good && t != nullptr && ChecksumsGood(*t);
                    if (t != nullptr) lengths.insert(lengths.end(), t->tcpLengths.begin(), t->tcpLengths.end());
                }
                demo.Say()(Format("tshark on %s: %s%s: frame(s) %s, %s, TCP lengths %s, checksums %s", file.c_str(),
                                  delivered[i].label.c_str(),
                                  delivered[i].vxlanPort == 0
                                      ? ""
                                      : Format(" (UDP port %u decoded as VXLAN)", delivered[i].vxlanPort).c_str(),
                                  Join(frames).c_str(),
                                  decoded ? "2 IP headers and 1 TCP each" : "not decoded as tunnels",
                                  Join(lengths).c_str(), good ? "good" : "not all good"));
                demo.Expect(decoded && good, Format("tshark decodes %s in %s, inner checksums good",
                                                    delivered[i].label.c_str(), file.c_str()));
            }
            i = end;
        }
    }
    // The normal end takes the same way out as a failed start, so the adapters stop and the
    // drivers unload even when checks have failed.
    return stop();
}

}  // namespace host
