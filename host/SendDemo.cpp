/*
 * Sends frames from one simulated machine to another and judges the result three ways: the
 * completion of the send, the bytes seen on the wire, and what the receiver indicates. Each
 * machine's port is wrapped in a SendStation, whose constructor writes registry keywords and hangs
 * a tap on the port, so it has to exist before its bench is started. SendOne carries one list
 * through send, completion and settling, and its SendOutcome feeds the checks. RunSendDemo sends
 * built flows in both directions, recomputes the headers each segment must carry and has tshark
 * judge the captures as well. RunSendReplay sends the frames of a pcap file instead and writes
 * what crossed the wire to another one.
 */
#include "host/SendDemo.h"

#include <filesystem>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "device/wire/InternetChecksum.h"
#include "device/wire/PcapFile.h"
#include "device/wire/PcapReader.h"
#include "host/DemoText.h"
#include "host/ProtocolEdge.h"
#include "host/ReceiveBench.h"
#include "host/SendOffloadFile.h"
#include "host/TsharkFields.h"
#include "registry/Registry.h"

namespace host {

namespace {

// Destination address, source address and EtherType: 6 + 6 + 2 bytes. An 802.1Q tag sits after
// byte 12 and moves the EtherType to offset 16.
constexpr std::size_t kMacHeader = 14;
// The TCP flags that segmentation does not copy to all segments: FIN and PSH belong to the last
// one, CWR to the first. ACK (0x10) stays on each segment and so has no part in that rule.
constexpr std::uint8_t kFin = 0x01, kPsh = 0x08, kCwr = 0x80;
// How long a send is given to complete, and the receiver after it (virtual time).
constexpr sim::VTime kCompletionWait = 100 * sim::kNsPerMs;
// A completion tells that the sender is done with the list, not that the receiver has indicated
// it, so SendOne runs the simulation this much longer before it looks at the receiving side.
constexpr sim::VTime kSettleTime = 2 * sim::kNsPerMs;
// "*PriorityVLANTag" 3: priority and VLAN tags inserted and taken.
constexpr ULONG kPriorityAndVlanTags = 3;

// Looks through at most one 802.1Q tag. The tap uses it to keep ARP and other non-IP traffic out
// of the frame counts that CheckWireFrames compares.
bool IsIpFrame(const std::vector<std::uint8_t>& f) {
    if (f.size() < kMacHeader) return false;
    std::uint16_t type = GetBig16(f, 12);
    if (type == 0x8100 && f.size() >= kMacHeader + 4) type = GetBig16(f, 16);
    return type == 0x0800 || type == 0x86DD;
}

// The checksum of the transport header and payload at `l4`, over the
// pseudo-header of the IP header at `ip`.
std::uint16_t TransportChecksum(const std::vector<std::uint8_t>& f, std::size_t ip, std::size_t l4, bool ipv6,
                                std::uint8_t protocol) {
    // The segment is taken to run to the end of `f`, so the frame must carry no padding, and the
    // checksum field must be zeroed by the caller because it is summed with the rest.
    const std::size_t length = f.size() - l4;
    // Source and destination addresses: 32 bytes from offset 8 of an IPv6 header, 8 bytes from
    // offset 12 of an IPv4 one.
    std::uint32_t sum = ipv6 ? device::wire::Sum(&f[ip + 8], 32) : device::wire::Sum(&f[ip + 12], 8);
    // The length goes in as two 16-bit halves, as the pseudo-header has it: 70000 adds 1 and 4464.
    // For shorter segments the high half is 0, which also fits IPv4's 16-bit length field.
    sum += protocol + static_cast<std::uint32_t>(length >> 16) + static_cast<std::uint32_t>(length & 0xFFFF);
    return static_cast<std::uint16_t>(~device::wire::Fold(device::wire::Sum(&f[l4], length, sum)));
}

// Covers exactly 20 bytes, so the header at `ip` must have no options. The field is zeroed first
// because the sum runs over it; an old value left there would spoil the new one. Call it after the
// last change to the header.
void FillIpv4Checksum(std::vector<std::uint8_t>& f, std::size_t ip) {
    PutBig16(f, ip + 10, 0);
    PutBig16(f, ip + 10, static_cast<std::uint16_t>(~device::wire::Fold(device::wire::Sum(&f[ip], 20))));
}

std::string Mac(const device::wire::MacAddress& mac) {
    return Format("%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// The device's counters of each transmit and receive queue of function 0
// that saw traffic.
void SayQueues(DemoHost& demo, HostMachine& machine) {
    // An upper bound for the scan, not the number of queues: Counters throws out_of_range for a
    // queue the engine does not have, and that ends the loop. The transmit side is asked first, so
    // if it throws, the receive queue of that index is not printed either.
    constexpr std::uint32_t kQueues = 16;
    device::lan::TransmitEngine& tx = machine.Device().TxEngine(0);
    device::lan::ReceiveEngine& rx = machine.Device().RxEngine(0);
    for (std::uint32_t q = 0; q < kQueues; ++q) {
        try {
            const device::lan::TxQueueCounters& t = tx.Counters(q);
            if (t.packets != 0)
                demo.Say()(
                    Format("%s transmit queue %u: %llu packet(s), %llu frame(s), %llu byte(s), %llu segmented, "
                           "%llu descriptor(s), %llu report-status completion(s), %llu refused",
                           machine.Name().c_str(), q, static_cast<unsigned long long>(t.packets),
                           static_cast<unsigned long long>(t.frames), static_cast<unsigned long long>(t.bytes),
                           static_cast<unsigned long long>(t.segmented), static_cast<unsigned long long>(t.descriptors),
                           static_cast<unsigned long long>(t.reported), static_cast<unsigned long long>(t.mdd)));
            const device::lan::RxQueueCounters& r = rx.Counters(q);
            if (r.frames != 0 || r.noDescriptor != 0)
                demo.Say()(Format("%s receive queue %u: %llu frame(s), %llu byte(s), %llu without descriptors",
                                  machine.Name().c_str(), q, static_cast<unsigned long long>(r.frames),
                                  static_cast<unsigned long long>(r.bytes),
                                  static_cast<unsigned long long>(r.noDescriptor)));
        } catch (const std::out_of_range&) {
            break;
        }
    }
}

// Both benches are stopped before the drivers are unloaded, since the adapters they run depend on
// the loaded driver.
void StopAndUnload(DemoHost& demo, std::vector<SendStation*> stations) {
    for (SendStation* s : stations) s->bench.Stop();
    demo.UnloadDrivers();
}

}  // namespace

// Prepares the station without starting its adapter; the caller does that with bench.Start.
// `sends` and `receives` are state of the whole machine, shared by all stations built on it, while
// `tapped` belongs to this station's port.
SendStation::SendStation(HostMachine& m, std::size_t port)
    : machine(m), bench(m, port), sends(m.Machine().State<SendEdge>()), receives(m.Machine().State<ProtocolEdge>()),
      tapped(std::make_shared<std::vector<std::vector<std::uint8_t>>>()) {
    m.Machine().State<sim::Registry>().SetDword(bench.Pnp().RegistryPath(), "*PriorityVLANTag", kPriorityAndVlanTags);
    EnableSendOffloads(m.Machine(), bench.Pnp().RegistryPath());
    // The callback holds its own share of the vector rather than a pointer to the station, so the
    // vector lives as long as the port can still call the lambda, even once the station is gone.
    std::shared_ptr<std::vector<std::vector<std::uint8_t>>> tap = tapped;
    // The tap sees frames arriving at this port, tags still in place. What a sender put on the
    // wire is therefore read from the other station's `tapped`.
    m.Device().Port(port).AddReceiver([tap](const device::wire::Port::Frame& frame) {
        if (IsIpFrame(frame)) tap->push_back(frame);
    });
}

SendOutcome SendOne(DemoHost& demo, SendStation& from, SendStation& to, const SendList& list) {
    SendOutcome out;
    // Both logs only grow here and are never cleared between sends, so their sizes before the send
    // mark where this send's entries begin. They must be taken before Send.
    const std::size_t wireBefore = to.tapped->size();
    const std::size_t receivedBefore = to.receives.Received().size();
    const std::vector<std::uint64_t> ids = from.sends.Send(from.bench.Adapter(), {list});
    const std::uint64_t id = ids.empty() ? 0 : ids.front();
    // Runs the simulation until a completion with this id is collected or the wait runs out;
    // `completed` is false in the second case. Collect has to come before the scan, in each
    // evaluation, for new completions to be seen.
    out.completed = demo.Host().Sim().RunUntil(
        [&] {
            from.sends.Collect();
            for (const SendCompletion& c : from.sends.Completions())
                if (c.id == id) return true;
            return false;
        },
        kCompletionWait);
    demo.Host().Sim().RunFor(kSettleTime);
    for (const SendCompletion& c : from.sends.Completions())
        if (c.id == id) out.completion = c;
    // Copies just the frames tapped since the send began. With a TCP large send of 8000 bytes at
    // MSS 1460 that is six frames.
    out.wire.assign(to.tapped->begin() + static_cast<std::ptrdiff_t>(wireBefore), to.tapped->end());
    const std::vector<ReceivedList>& all = to.receives.Received();
    // The edge's log covers the machine, not one adapter, so lists from another adapter of the
    // same machine are filtered out by handle.
    for (std::size_t i = receivedBefore; i < all.size(); ++i)
        if (all[i].miniportAdapterHandle == to.bench.Adapter().MiniportHandle()) out.indicated.push_back(all[i]);
    return out;
}

// The other end indicated the wire's frames byte for byte, each tag
// reported instead of left in the frame.
bool IndicatedAsSent(const SendOutcome& out, std::string* why) {
    // Equal counts come first because the loop below indexes both vectors with the same i. Frames
    // are then compared pairwise, so the order of indication must match the order on the wire.
    if (out.indicated.size() != out.wire.size()) {
        *why = Format("%zu frame(s) on the wire, %zu indicated", out.wire.size(), out.indicated.size());
        return false;
    }
    for (std::size_t i = 0; i < out.wire.size(); ++i) {
        const std::vector<std::uint8_t>& w = out.wire[i];
        const bool tagged = w.size() >= 16 && GetBig16(w, 12) == 0x8100;
        // The adapter takes the tag out of the frame and reports it out of band, so the indicated
        // bytes are compared with the wire frame after its four tag bytes are removed.
        if (!out.indicated[i].complete || out.indicated[i].frame != Untagged(w)) {
            *why = Format("frame %zu indicated with other bytes", i + 1);
            return false;
        }
        const std::uintptr_t q = out.indicated[i].ieee8021q;
        const unsigned tci = tagged ? GetBig16(w, 14) : 0;
        // Rebuilds the tag from the NDIS 802.1Q word, which keeps the priority in bits 0-2 and the
        // VLAN ID from bit 4 up. Priority 5 in VLAN 0 arrives as 5 and becomes 0xA000, the value
        // in the wire's tag.
        const unsigned reported = static_cast<unsigned>((q & 7) << 13 | ((q >> 4) & 0xFFF));
        if (tagged && reported != tci) {
            *why = Format("frame %zu: tag 0x%04x reported as 0x%04x", i + 1, tci, reported);
            return false;
        }
    }
    return true;
}

// Writes the standardized NDIS keywords under the adapter's key. SendStation calls it before the
// bench is started, so that the values are there when the adapter initializes.
void EnableSendOffloads(sim::Machine& machine, const std::string& registryPath) {
    struct Keyword {
        const char* name;
        ULONG value;
    } const keywords[] = {
        {"*IPChecksumOffloadIPv4", 3},
        {"*TCPChecksumOffloadIPv4", 3},
        {"*TCPChecksumOffloadIPv6", 3},
        {"*UDPChecksumOffloadIPv4", 3},
        {"*UDPChecksumOffloadIPv6", 3},
        {"*LsoV1IPv4", 1},
        {"*LsoV2IPv4", 1},
        {"*LsoV2IPv6", 1},
        {"*UsoIPv4", 1},
        {"*UsoIPv6", 1},
        {"*EncapsulatedPacketTaskOffload", 1},
        {"*EncapsulatedPacketTaskOffloadNvgre", 1},
        {"*EncapsulatedPacketTaskOffloadVxlan", 1},
    };
    // For the checksum keywords 3 means both transmit and receive; the segmentation and
    // encapsulation keywords are plain switches, where 1 is on.
    for (const Keyword& k : keywords) machine.State<sim::Registry>().SetDword(registryPath, k.name, k.value);
}

// Keeps the 12 address bytes, drops the four at 12-15 and goes on with the real EtherType at 16.
// An untagged frame, or one shorter than 18 bytes, comes back unchanged, and just one tag is
// removed.
std::vector<std::uint8_t> Untagged(const std::vector<std::uint8_t>& frame) {
    if (frame.size() < kMacHeader + 4 || GetBig16(frame, 12) != 0x8100) return frame;
    std::vector<std::uint8_t> out(frame.begin(), frame.begin() + 12);
    out.insert(out.end(), frame.begin() + 16, frame.end());
    return out;
}

// The mix covers plain and tunnelled, IPv4 and IPv6, and segmented and checksum-only sends, with
// buffers split at and away from header boundaries. Sizes are chosen so that the segmented flows
// end in a short segment: 4000 bytes of UDP at 1200 give 1200, 1200, 1200 and 400.
std::vector<SendFlow> DemoFlows(const device::wire::MacAddress& destination, const device::wire::MacAddress& source) {
    using O = SendFrameSpec::Offload;
    using T = SendFrameSpec::Transport;
    using N = SendFrameSpec::Tunnel;
    auto flow = [&](std::string label, bool ipv6, T transport, N tunnel, O offload, std::size_t payload,
                    std::uint32_t mss, std::vector<std::size_t> mdls, std::uint16_t tci = 0) {
        SendFlow f;
        f.label = std::move(label);
        f.spec.destination = destination;
        f.spec.source = source;
        f.spec.ipv6 = ipv6;
        f.spec.transport = transport;
        f.spec.tunnel = tunnel;
        f.spec.offload = offload;
        f.spec.payload = payload;
        f.spec.mss = mss;
        // CWR, PSH, FIN and ACK together are 0x99, so a large send shows whether the flags are
        // spread rightly: the first segment must carry 0x90, those between 0x10 and the last 0x19.
        // It is set for UDP flows too, where CheckWireFrames does not look at it.
        f.spec.tcpFlags = kCwr | kPsh | kFin | 0x10;
        f.mdlSizes = std::move(mdls);
        f.tci = tci;
        return f;
    };
    // The MDL sizes need not add up to the frame; the remainder forms one more MDL. In the last
    // flow the nine sizes cover 954 of 1254 bytes, and the remaining 300 are the tenth MDL its
    // label counts. Sizes such as 14, 20, 20 put each header in its own MDL; {50, 54} separates
    // the outer VXLAN headers from the inner ones.
    return {
        flow("TCP large send (LSO V2), IPv4, 8000 bytes, MSS 1460", false, T::Tcp, N::None, O::LsoV2, 8000, 1460,
             {14, 20, 20, 3000}),
        flow("TCP large send (LSO V1), IPv4, 4000 bytes, MSS 1000", false, T::Tcp, N::None, O::LsoV1, 4000, 1000, {54}),
        flow("TCP large send (LSO V2), IPv6, 6000 bytes, MSS 1440", true, T::Tcp, N::None, O::LsoV2, 6000, 1440, {}),
        flow("UDP segmentation, IPv4, 4000 bytes, MSS 1200", false, T::Udp, N::None, O::Uso, 4000, 1200, {42}),
        flow("VXLAN: TCP large send inside, 5000 bytes, MSS 1400", false, T::Tcp, N::Vxlan, O::LsoV2, 5000, 1400,
             {50, 54}),
        flow("NVGRE: IPv6 TCP checksum inside, 800 bytes", true, T::Tcp, N::Nvgre, O::Checksum, 800, 0, {}),
        flow("NVGRE: TCP large send inside, 4000 bytes, MSS 1400", false, T::Tcp, N::Nvgre, O::LsoV2, 4000, 1400,
             {42, 54}),
        flow("UDP checksum, IPv6, 300 bytes, priority 5 in VLAN 0", true, T::Udp, N::None, O::Checksum, 300, 0, {},
             5 << 13),
        flow("TCP checksum, IPv4, 1200 bytes in 10 MDLs", false, T::Tcp, N::None, O::Checksum, 1200, 0,
             {14, 20, 20, 150, 150, 150, 150, 150, 150}),
    };
}

SendList ListFor(const SendFrame& frame, const std::vector<std::size_t>& mdlSizes, std::uint16_t tci) {
    SendList list;
    list.buffers.push_back({frame.frame, mdlSizes, 0, true});
    list.info[TcpIpChecksumNetBufferListInfo] = frame.checksumWord;
    list.info[TcpLargeSendNetBufferListInfo] = frame.lsoWord;
    list.info[UdpSegmentationOffloadInfo] = frame.usoWord;
    list.info[TcpSendOffloadsSupplementalNetBufferListInfo] = frame.encapsulationWord;
    // Converts a tag as it stands on the wire to the NDIS word: 0xA064, priority 5 in VLAN 100,
    // becomes 5 | 0x640 = 0x645. A tci of 0 means no tag at all, so priority 0 in VLAN 0 cannot be
    // asked for through this function.
    if (tci != 0) list.info[Ieee8021QNetBufferListInfo] = (tci >> 13) | static_cast<std::uintptr_t>(tci & 0xFFF) << 4;
    return list;
}

// Builds the frame that each segment should be, from the frame sent and the spec, and compares it
// with the wire. It stops at the first difference and names it in `error`. The wire frames must be
// in sending order, since frame i is expected to hold the payload from i * mss on.
WireCheck CheckWireFrames(const SendFrame& sent, const SendFrameSpec& spec, std::uint16_t tci,
                          const std::vector<std::vector<std::uint8_t>>& wire) {
    using O = SendFrameSpec::Offload;
    WireCheck check;
    auto fail = [&](std::string why) {
        check.error = std::move(why);
        return check;
    };
    const bool segmented = spec.offload == O::LsoV1 || spec.offload == O::LsoV2 || spec.offload == O::Uso;
    const bool tcp = spec.transport == SendFrameSpec::Transport::Tcp;
    const bool tunnel = spec.tunnel != SendFrameSpec::Tunnel::None;
    const std::size_t headers = sent.payloadOffset;
    const std::size_t payload = sent.frame.size() - headers;
    // Without segmentation the whole payload counts as one segment, which lets the same loop serve
    // both cases. A segmented spec with payload needs a non-zero mss, because the next line
    // divides by it.
    const std::size_t mss = segmented ? spec.mss : payload;
    // Rounds up: 8000 bytes at 1460 are (8000 + 1459) / 1460 = 6 frames. An empty payload still
    // makes one frame, the headers alone.
    const std::size_t count = segmented && payload > 0 ? (payload + mss - 1) / mss : 1;
    if (wire.size() != count) return fail(Format("%zu frame(s) on the wire, %zu expected", wire.size(), count));
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<std::uint8_t> f = wire[i];
        if (tci != 0) {
            if (f.size() < kMacHeader + 4 || GetBig16(f, 12) != 0x8100 || GetBig16(f, 14) != tci)
                return fail(Format("frame %zu: no 802.1Q tag 0x%04x after the addresses", i + 1, tci));
            // From here on the frame has no tag, so the offsets in `sent`, which was built without
            // one, fit both.
            f = Untagged(f);
        } else if (f.size() >= kMacHeader && GetBig16(f, 12) == 0x8100) {
            return fail(Format("frame %zu: a tag nobody asked for", i + 1));
        }
        // The last segment takes what is left: for i = 5 of the 8000-byte send, 8000 - 7300 = 700.
        // The inner min keeps the unsigned subtraction from wrapping should i * mss exceed the
        // payload.
        const std::size_t bytes = std::min(mss, payload - std::min(payload, i * mss));
        // This check has to precede those below: they read the payload range and all header bytes
        // of `f` without testing its length again.
        if (f.size() != headers + bytes)
            return fail(Format("frame %zu: %zu bytes, %zu expected", i + 1, f.size(), headers + bytes));
        if (!std::equal(f.begin() + static_cast<std::ptrdiff_t>(headers), f.end(),
                        sent.frame.begin() + static_cast<std::ptrdiff_t>(headers + i * mss)))
            return fail(Format("frame %zu: the payload is not bytes %zu-%zu of the frame sent", i + 1, i * mss,
                               i * mss + bytes - 1));
        // With no offload asked, the adapter has nothing to rewrite, so the frame must arrive
        // identical, including whatever checksums it was sent with.
        if (spec.offload == O::None) {
            if (f != sent.frame) return fail(Format("frame %zu: changed on its way", i + 1));
            continue;
        }
        // The headers the adapter must have written.
        std::vector<std::uint8_t> expected(sent.frame.begin(),
                                           sent.frame.begin() + static_cast<std::ptrdiff_t>(headers));
        // The payload is joined to the headers because the transport checksum covers it. It was
        // just found equal to the bytes sent.
        expected.insert(expected.end(), f.begin() + static_cast<std::ptrdiff_t>(headers), f.end());
        const std::size_t ip = sent.ipOffset, l4 = sent.transportOffset;
        if (spec.ipv6) {
            // IPv6 counts the bytes after its 40-byte header, whereas IPv4's total length below
            // includes the header. In a tunnel, `ip` is the inner header.
            PutBig16(expected, ip + 4, static_cast<std::uint32_t>(expected.size() - ip - 40));
        } else {
            PutBig16(expected, ip + 2, static_cast<std::uint32_t>(expected.size() - ip));
            // Each segment's ID is one above that of the segment before, wrapping at 16 bits. A
            // frame that was not segmented keeps the ID it was sent with. The header checksum has
            // to follow, as it covers the ID and the length.
            if (segmented) PutBig16(expected, ip + 4, static_cast<std::uint16_t>(spec.ipId + i));
            FillIpv4Checksum(expected, ip);
        }
        if (tcp) {
            if (segmented) {
                // Each segment starts i * mss bytes further into the stream: at MSS 1460 the third
                // one is 2920 above the first. The cast lets the number wrap at 32 bits, as TCP
                // sequence numbers do.
                PutBig32(expected, l4 + 4, static_cast<std::uint32_t>(spec.sequence + i * mss));
                std::uint8_t flags = spec.tcpFlags;
                // When the payload fits one segment, that segment is both first and last and keeps
                // all its flags.
                if (i + 1 != count) flags &= static_cast<std::uint8_t>(~(kFin | kPsh));
                if (i != 0) flags &= static_cast<std::uint8_t>(~kCwr);
                expected[l4 + 13] = flags;
            }
            // Sequence number and flags are settled by now. The checksum comes last because it
            // covers them, and its own field must be zero while it is summed.
            PutBig16(expected, l4 + 16, 0);
            PutBig16(expected, l4 + 16, TransportChecksum(expected, ip, l4, spec.ipv6, 6));
        } else {
            PutBig16(expected, l4 + 4, static_cast<std::uint32_t>(expected.size() - l4));
            PutBig16(expected, l4 + 6, 0);
            std::uint16_t sum = TransportChecksum(expected, ip, l4, spec.ipv6, 17);
            // In UDP a checksum field of 0 means that none was computed, so a sum that comes out
            // as 0 is sent as 0xFFFF, which is equal in ones' complement. TCP has no such rule.
            PutBig16(expected, l4 + 6, sum == 0 ? 0xFFFF : sum);
        }
        if (tunnel) {
            // The outer IPv4 header: its length and checksum (its ID is the
            // adapter's); a VXLAN header's UDP length.
            const std::size_t outer = kMacHeader;
            PutBig16(expected, outer + 2, static_cast<std::uint32_t>(expected.size() - outer));
            // The adapter picks the outer ID, so it is taken over from the wire frame. That must
            // happen before the outer checksum is computed, which would otherwise cover the ID of
            // the frame sent.
            PutBig16(expected, outer + 4, GetBig16(f, outer + 4));
            FillIpv4Checksum(expected, outer);
            if (spec.tunnel == SendFrameSpec::Tunnel::Vxlan) {
                PutBig16(expected, outer + 20 + 4, static_cast<std::uint32_t>(expected.size() - outer - 20));
                // The outer UDP checksum is copied from the wire and thus not judged here;
                // ChecksumsGood, with tshark's view of the capture, accepts it as good or absent.
                PutBig16(expected, outer + 20 + 6, GetBig16(f, outer + 20 + 6));
            }
        }
        // Comparing the headers is enough, since the payload was matched above. The first
        // differing byte is reported with its offset in the untagged frame.
        for (std::size_t b = 0; b < headers; ++b)
            if (f[b] != expected[b])
                return fail(
                    Format("frame %zu: header byte %zu is 0x%02x, 0x%02x expected", i + 1, b, f[b], expected[b]));
    }
    check.ok = true;
    return check;
}

// Has tshark print eight fields for each frame and parses them by position, so f[0] to f[7] must
// stay in the order of the -e options. Every occurrence of a field is printed, joined by commas: a
// tunnelled frame yields one IP checksum status for the outer header and one for the inner.
std::vector<TsharkSendFrame> TsharkSendView(const std::string& capture, std::string* error,
                                            const std::string& decodeAs) {
    std::vector<TsharkSendFrame> frames;
    for (const std::vector<std::string>& f : TsharkFields(
             capture,
             (decodeAs.empty() ? std::string{} : "-d '" + decodeAs + "' ") +
                 "-E occurrence=a -E aggregator=, -e frame.number -e ip.checksum.status -e tcp.checksum.status "
                 "-e udp.checksum.status -e vlan.id -e vlan.priority -e tcp.len -e ipv6.version",
             8, error)) {
        TsharkSendFrame t;
        t.number = static_cast<unsigned>(std::atoi(f[0].c_str()));
        auto list = [](const std::string& field) {
            // A field the frame lacks comes as an empty string and must give an empty list,
            // because callers tell a missing header by empty() and ChecksumsGood would count an
            // empty status as bad.
            return field.empty() ? std::vector<std::string>{} : SplitAt(field, ',');
        };
        t.ip = list(f[1]);
        t.tcp = list(f[2]);
        t.udp = list(f[3]);
        // atoi stops at the comma, so with several tags the first one counts. A frame without a
        // tag leaves the field at its initial value.
        if (!f[4].empty()) t.vlanId = std::atoi(f[4].c_str());
        if (!f[5].empty()) t.vlanPriority = std::atoi(f[5].c_str());
        for (const std::string& length : list(f[6]))
            t.tcpLengths.push_back(static_cast<unsigned>(std::atoi(length.c_str())));
        t.ipv6Headers = list(f[7]).size();
        frames.push_back(t);
    }
    return frames;
}

// Demands status "1", good, of each header found, inner and outer, so a checksum tshark did not
// verify fails too. A frame with no checksums at all passes, which is why RunSendDemo leaves such
// frames out before counting.
bool ChecksumsGood(const TsharkSendFrame& frame) {
    for (const std::string& s : frame.ip)
        if (s != "1") return false;
    for (const std::string& s : frame.tcp)
        if (s != "1") return false;
    // A UDP checksum of 0 over IPv4 (an outer VXLAN header's) is absent
    // ("3"), not bad.
    for (const std::string& s : frame.udp)
        if (s != "1" && s != "3") return false;
    return true;
}

// Until the stations exist, a failure just ends in Finish; after that each way out goes through
// StopAndUnload first. Failed expectations inside the flow loop do not end the run, so one bad
// flow still lets the others be tried.
int RunSendDemo(const DemoOptions& options, const std::string& captureDirectory,
                const std::function<void(const std::string&)>& say) {
    DemoOptions demoOptions = options;
    demoOptions.machines = 2;
    DemoHost demo(demoOptions, say);
    if (!demo.LoadDriver()) return demo.Finish();
    HostMachine& a = demo.Host().On(0);
    HostMachine& b = demo.Host().On(1);
    if (!demo.WireFirstPortsAndCapture(captureDirectory, true)) return demo.Finish();
    SendStation sa(a, 0), sb(b, 0);
    for (SendStation* s : {&sa, &sb}) {
        std::string why;
        if (!demo.Expect(s->bench.Start(&why), s->machine.Name() + " adapter: " + why)) {
            StopAndUnload(demo, {&sa, &sb});
            return demo.Finish();
        }
    }
    demo.Say()(Format("%s port 0 (%s) wired to %s port 0 (%s); \"*PriorityVLANTag\" 3 and every send offload on both",
                      a.Name().c_str(), Mac(sa.bench.Mac()).c_str(), b.Name().c_str(), Mac(sb.bench.Mac()).c_str()));
    struct Direction {
        SendStation& from;
        SendStation& to;
    };
    // The whole set runs once each way, so both adapters act as sender and as receiver.
    for (Direction d : {Direction{sa, sb}, Direction{sb, sa}}) {
        const std::string way = d.from.machine.Name() + " -> " + d.to.machine.Name();
        for (const SendFlow& flow : DemoFlows(d.to.bench.Mac(), d.from.bench.Mac())) {
            const SendFrame frame = BuildSendFrame(flow.spec);
            const SendOutcome out = SendOne(demo, d.from, d.to, ListFor(frame, flow.mdlSizes, flow.tci));
            std::vector<unsigned> sizes;
            for (const std::vector<std::uint8_t>& w : out.wire) sizes.push_back(static_cast<unsigned>(w.size()));
            demo.Say()(Format("%s %s: %zu bytes sent, completed 0x%08x; on the wire %s; %zu indicated", way.c_str(),
                              flow.label.c_str(), frame.frame.size(), static_cast<unsigned>(out.completion.status),
                              Join(sizes).c_str(), out.indicated.size()));
            // A send that did not complete with success is reported once and its frames are not
            // examined, since the failures that followed would say nothing new.
            if (!demo.Expect(out.completed && out.completion.status == NDIS_STATUS_SUCCESS,
                             way + " " + flow.label + ": completed with success"))
                continue;
            const WireCheck wire = CheckWireFrames(frame, flow.spec, flow.tci, out.wire);
            demo.Expect(wire.ok, way + " " + flow.label + ": the wire's frames" + (wire.ok ? "" : ": " + wire.error));
            std::string why;
            demo.Expect(IndicatedAsSent(out, &why),
                        way + " " + flow.label + ": indicated as sent" + (why.empty() ? "" : ": " + why));
            // For LSO V1 the driver writes the TCP payload it sent into the low 30 bits of the
            // completed word; the mask removes the bits above. The one V1 flow here must return
            // 4000.
            if (flow.spec.offload == SendFrameSpec::Offload::LsoV1)
                demo.Expect((out.completion.info[TcpLargeSendNetBufferListInfo] & 0x3FFFFFFF) == flow.spec.payload,
                            way + " " + flow.label + ": the LSO V1 word carries the payload sent");
        }
    }
    for (HostMachine* m : {&a, &b}) {
        const std::string capture = m->Device().Port(0).CapturePath();
        // The capture is stopped before tshark opens it, so that tshark reads a file no longer
        // being written.
        m->Device().StopCapture();
        std::string error;
        const std::vector<TsharkSendFrame> view = TsharkSendView(capture, &error);
        std::size_t good = 0, ip = 0, tagged = 0;
        for (const TsharkSendFrame& t : view) {
            // Frames without any checksum status, such as ARP, are skipped: ChecksumsGood would
            // pass them and they would inflate both counts.
            if (t.ip.empty() && t.tcp.empty() && t.udp.empty()) continue;
            ++ip;
            good += ChecksumsGood(t) ? 1 : 0;
            tagged += t.vlanId >= 0 ? 1 : 0;
        }
        demo.Say()(Format("tshark on %s: %zu IP frame(s), checksums good in %zu, %zu tagged",
                          std::filesystem::path(capture).filename().c_str(), ip, good, tagged));
        // The test for an empty view matters: if tshark fails or the capture holds nothing, good
        // and ip are both 0 and would otherwise compare equal.
        demo.Expect(!view.empty() && good == ip,
                    "tshark finds every checksum of " + capture + " good" + (error.empty() ? "" : ": " + error));
        SayQueues(demo, *m);
    }
    StopAndUnload(demo, {&sa, &sb});
    return demo.Finish();
}

int RunSendReplay(const SendReplayOptions& options, const std::function<void(const std::string&)>& say) {
    DemoOptions demoOptions = options;
    // Two machines are the minimum, a sender and a receiver, and the sender's index has to exist:
    // fromMachine 2 raises the count to 3. Larger numbers in the options are kept.
    demoOptions.machines = std::max(2u, std::max(demoOptions.machines, options.fromMachine + 1));
    demoOptions.ports = std::max(demoOptions.ports, options.fromPort + 1);
    DemoHost demo(demoOptions, say);
    // Both input files are read before the driver is loaded, so an unreadable one ends the run
    // with nothing to stop or unload.
    const device::wire::PcapContents input = device::wire::ReadPcap(options.input);
    if (!demo.Expect(input.ok, options.input + ": " + input.error)) return demo.Finish();
    OffloadFile offloads;
    // Without an offloads file the table is empty but valid, and each frame is sent with default
    // requests.
    offloads.ok = true;
    if (!options.offloads.empty()) offloads = ReadOffloadFile(options.offloads);
    if (!demo.Expect(offloads.ok, options.offloads + ": " + offloads.error)) return demo.Finish();
    if (!demo.LoadDriver()) return demo.Finish();
    HostMachine& sender = demo.Host().On(options.fromMachine);
    // Machine 0 receives unless it is the sender, in which case machine 1 does. The same port
    // number is used on both ends.
    HostMachine& receiver = demo.Host().On(options.fromMachine == 0 ? 1 : 0);
    sender.Device().Port(options.fromPort).ConnectTo(receiver.Device().Port(options.fromPort));
    SendStation from(sender, options.fromPort), to(receiver, options.fromPort);
    for (SendStation* s : {&from, &to}) {
        std::string why;
        if (!demo.Expect(s->bench.Start(&why), s->machine.Name() + " adapter: " + why)) {
            StopAndUnload(demo, {&from, &to});
            return demo.Finish();
        }
    }
    demo.Say()(Format("%s port %u sends the %zu frame(s) of %s to %s port %u%s", sender.Name().c_str(),
                      options.fromPort, input.records.size(), options.input.c_str(), receiver.Name().c_str(),
                      options.fromPort,
                      options.offloads.empty() ? "" : (" with the offloads of " + options.offloads).c_str()));
    device::wire::PcapFile pcap;
    // A failure to open is recorded but does not stop the replay; `opened` then keeps the loop
    // from writing.
    const bool opened = pcap.Open(options.outputPcap);
    demo.Expect(opened, "the output file " + options.outputPcap);
    std::size_t completed = 0;
    for (std::size_t i = 0; i < input.records.size(); ++i) {
        const unsigned number = static_cast<unsigned>(i + 1);
        const std::vector<std::uint8_t>& frame = input.records[i].frame;
        // The table is keyed by frame number counted from 1, as capture tools number frames, not
        // by the index i.
        auto asked = offloads.frames.find(number);
        const FrameOffloads requests = asked != offloads.frames.end() ? asked->second : FrameOffloads{};
        const OffloadWords words = WordsFor(requests, frame);
        // A frame whose requests cannot be turned into NDIS words is reported and not sent. It
        // therefore stays out of `completed`, though it still counts in the total printed at the
        // end.
        if (!demo.Expect(words.ok, Format("frame %u: ", number) + words.error)) continue;
        SendList list;
        list.buffers.push_back({frame, {}, 0, true});
        list.info[TcpIpChecksumNetBufferListInfo] = words.checksum;
        list.info[TcpLargeSendNetBufferListInfo] = words.lso;
        list.info[UdpSegmentationOffloadInfo] = words.uso;
        list.info[TcpSendOffloadsSupplementalNetBufferListInfo] = words.encapsulation;
        list.info[Ieee8021QNetBufferListInfo] = words.ieee8021q;
        const SendOutcome out = SendOne(demo, from, to, list);
        std::vector<unsigned> sizes;
        for (const std::vector<std::uint8_t>& w : out.wire) {
            sizes.push_back(static_cast<unsigned>(w.size()));
            // The simulation does not run between these writes, so all segments of one send get
            // the same virtual time: that after settling, not that of their passage. Frames other
            // than IP are filtered by the tap and do not reach this file.
            if (opened) pcap.Write(demo.Host().Sim().Now(), w);
        }
        demo.Say()(Format("frame %u, %zu bytes: completed 0x%08x; on the wire %s; %zu indicated by %s", number,
                          frame.size(), static_cast<unsigned>(out.completion.status), Join(sizes).c_str(),
                          out.indicated.size(), receiver.Name().c_str()));
        // Any completion counts here, whatever its status, which is just printed; RunSendDemo is
        // the one that insists on success.
        if (out.completed) ++completed;
        demo.Expect(out.completed, Format("frame %u completed", number));
    }
    pcap.Close();
    demo.Say()(Format("%zu of %zu frame(s) completed; what went on the wire is in %s", completed, input.records.size(),
                      options.outputPcap.c_str()));
    StopAndUnload(demo, {&from, &to});
    return demo.Finish();
}

}  // namespace host
