/*
 * Wires two simulated machines port to port, sends TCP flows from one adapter and checks that what
 * the other adapter indicates stands for the captured frames, byte for byte. RunCoalescingDemo
 * drives it: the flow builders give the sends, SendAll puts them on the wire, and IndicatedFlow
 * picks the received lists out of the protocol edge. The receiver runs first with coalescing
 * forced, then afresh with header-data split. Both runs go into one capture, parted again by TCP
 * port once the capture is stopped. CheckWire then compares the capture with the sends,
 * CheckSegments compares it with the received lists, and tshark gives an independent count.
 */
#include "host/CoalescingDemo.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "device/wire/Ethernet.h"
#include "device/wire/InternetChecksum.h"
#include "device/wire/PcapReader.h"
#include "host/DemoText.h"
#include "host/OidClient.h"
#include "host/ReceiveBench.h"
#include "host/SendDemo.h"
#include "host/SendEdge.h"
#include "host/SendFrames.h"
#include "host/TsharkFields.h"
#include "ndis/AdapterRecords.h"
#include "registry/Registry.h"

namespace host {

namespace {

// Limits in virtual time: the first bounds the wait for send completions, the second runs the
// simulation on afterwards, because a completed send does not mean that the receiver has indicated
// its lists yet.
constexpr sim::VTime kCompletionWait = 100 * sim::kNsPerMs;
constexpr sim::VTime kSettleTime = 2 * sim::kNsPerMs;
constexpr std::size_t kMacHeader = 14;
// An IPv4 segment of this size still fits 1500 bytes of IP after WithTcpOptions adds twelve bytes:
// 20 + 32 + 1448 = 1500. The IPv6 value fills the same 1500 with plain headers: 40 + 20 + 1440.
constexpr std::uint32_t kMss = 1448;
constexpr std::uint32_t kMssIpv6 = 1440;
constexpr std::uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01;
// The TCP ports of the flows: the coalesced run's and the split run's.
constexpr std::uint16_t kCoalescedPort = 5001;
// A port of its own lets the split run's frames be picked out of the capture that both runs share.
constexpr std::uint16_t kSplitPort = 5002;
// "*PriorityVLANTag" 3: priority and VLAN tags inserted and taken.
constexpr ULONG kPriorityAndVlanTags = 3;
// TcpChecksumValueInvalid | IpChecksumValueInvalid of the receive checksum word.
constexpr std::uintptr_t kChecksumsInvalid = 0x180;

// Reads four bytes in network order; the caller makes sure that at + 4 lies within the frame. The
// bytes 00 00 2D 41 give 11585, the sequence number after 8 x 1448 bytes sent from 1.
std::uint32_t Be32(const std::vector<std::uint8_t>& f, std::size_t at) {
    return std::uint32_t(GetBig16(f, at)) << 16 | GetBig16(f, at + 2);
}

// Where an untagged frame's TCP header starts (0 when it is no TCP segment
// whose headers fit in the frame).
std::size_t TcpOffset(const std::vector<std::uint8_t>& f) {
    // The least a TCP frame over IPv4 takes is 14 + 20 + 20 = 54 bytes. The longer IPv6 minimum is
    // caught by the last check below.
    if (f.size() < kMacHeader + 40) return 0;
    const std::uint16_t type = GetBig16(f, 12);
    std::size_t tcp = 0;
    // The IPv4 header length counts 4-byte words, so a first byte of 0x45 puts TCP at 34 and 0x46,
    // with four bytes of options, at 38. For IPv6 the next header must be TCP itself: a frame with
    // extension headers gives 0.
    if (type == 0x0800 && (f[kMacHeader] >> 4) == 4 && f[kMacHeader + 9] == 6)
        tcp = kMacHeader + std::size_t(f[kMacHeader] & 0x0F) * 4;
    else if (type == 0x86DD && (f[kMacHeader] >> 4) == 6 && f[kMacHeader + 6] == 6)
        tcp = kMacHeader + 40;
    // The order matters: the fixed 20 bytes must be known to fit before the data offset at tcp +
    // 12 is read, and only then can the full header with its options be checked.
    if (tcp == 0 || tcp + 20 > f.size() || tcp + std::size_t(f[tcp + 12] >> 4) * 4 > f.size()) return 0;
    return tcp;
}

// The TCP destination port of a frame (tagged or not), 0 for any other frame.
std::uint16_t DestinationPort(const std::vector<std::uint8_t>& frame) {
    // The offsets used here are those of an untagged frame, so a VLAN tag is taken out first.
    const std::vector<std::uint8_t> f = Untagged(frame);
    const std::size_t tcp = TcpOffset(f);
    return tcp == 0 ? 0 : GetBig16(f, tcp + 2);
}

// Same flow (addresses and ports) and sequence number `sequence`.
bool NextOfFlow(const std::vector<std::uint8_t>& first, const std::vector<std::uint8_t>& f, std::uint32_t sequence) {
    // A different header offset or EtherType already means another flow. Equal offsets also
    // guarantee that the range compared below lies inside both frames.
    const std::size_t tcp = TcpOffset(f);
    const std::size_t firstTcp = TcpOffset(first);
    if (tcp == 0 || tcp != firstTcp || GetBig16(f, 12) != GetBig16(first, 12)) return false;
    // The compared range runs from the source address through both ports, which are contiguous
    // when there are no IP options: bytes 26 to 37 for IPv4, 22 to 57 for IPv6. IPv4 options lie
    // between them and so have to match too.
    const std::size_t addresses = GetBig16(f, 12) == 0x0800 ? kMacHeader + 12 : kMacHeader + 8;
    return std::equal(f.begin() + std::ptrdiff_t(addresses), f.begin() + std::ptrdiff_t(tcp + 4),
                      first.begin() + std::ptrdiff_t(addresses)) &&
           Be32(f, tcp + 4) == sequence;
}

// The tag control word of a frame on the wire. An untagged frame gives 0, the same as a tag with
// priority 0 and VLAN 0.
std::uint16_t TciOf(const std::vector<std::uint8_t>& frame) {
    return frame.size() >= kMacHeader + 4 && GetBig16(frame, 12) == 0x8100 ? GetBig16(frame, 14) : 0;
}

// Rebuilds the tag control word from the out-of-band 802.1Q value, which keeps the priority in
// bits 0 to 2 and the VLAN id from bit 4 on. Priority 5 in VLAN 7 is 0x75 there and becomes
// 0xA007. Bit 3, the canonical format bit, is left out.
std::uint16_t ReportedTci(const ReceivedList& list) {
    const std::uintptr_t q = list.ieee8021q;
    return static_cast<std::uint16_t>((q & 7) << 13 | ((q >> 4) & 0xFFF));
}

// The checksum field is part of the bytes summed, so it has to be zero first. The length comes
// from the header itself, so IP options are covered.
void FillIpv4HeaderChecksum(std::vector<std::uint8_t>& f) {
    const std::size_t length = std::size_t(f[kMacHeader] & 0x0F) * 4;
    PutBig16(f, kMacHeader + 10, 0);
    PutBig16(f, kMacHeader + 10, device::wire::Checksum(device::wire::Sum(&f[kMacHeader], length)));
}

// For untagged IPv4 only: the sum starts with the pudo-header, that is the 8 address bytes at
// offset 26, protocol 6 and the TCP length. That length is taken up to the end of the frame, so
// the frame must hold a TCP segment and carry no padding or trailing bytes.
void FillTcpChecksum(std::vector<std::uint8_t>& f) {
    const std::size_t tcp = TcpOffset(f);
    const std::size_t length = f.size() - tcp;
    PutBig16(f, tcp + 16, 0);
    std::uint32_t sum = device::wire::Sum(&f[kMacHeader + 12], 8) + 6 + std::uint32_t(length);
    PutBig16(f, tcp + 16, device::wire::Checksum(device::wire::Sum(&f[tcp], length, sum)));
}

// An IPv4 segment with four bytes of IP options (three no-operations and
// the end of the list) or twelve of TCP options (two no-operations and a
// timestamp), its lengths and checksums made right again.
std::vector<std::uint8_t> WithIpOptions(std::vector<std::uint8_t> f) {
    const std::uint8_t options[] = {0x01, 0x01, 0x01, 0x00};
    f.insert(f.begin() + std::ptrdiff_t(kMacHeader + 20), std::begin(options), std::end(options));
    // Version 4 with six words, a 24-byte header. The total length is set before the header
    // checksum that covers it. The TCP checksum stays right, because neither the addresses nor the
    // TCP bytes and their length change.
    f[kMacHeader] = 0x46;
    PutBig16(f, kMacHeader + 2, static_cast<std::uint32_t>(f.size() - kMacHeader));
    FillIpv4HeaderChecksum(f);
    return f;
}

// Expects an untagged IPv4 frame whose IP and TCP headers are 20 bytes each.
std::vector<std::uint8_t> WithTcpOptions(std::vector<std::uint8_t> f) {
    const std::size_t tcp = kMacHeader + 20;
    const std::uint8_t options[] = {0x01, 0x01, 0x08, 0x0A, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x0F, 0x00};
    f.insert(f.begin() + std::ptrdiff_t(tcp + 20), std::begin(options), std::end(options));
    // A data offset of eight words, 20 + 12 = 32 bytes, with the low four bits kept. Here the TCP
    // bytes do change, so both checksums are filled again, after the lengths they depend on.
    f[tcp + 12] = static_cast<std::uint8_t>(0x80 | (f[tcp + 12] & 0x0F));
    PutBig16(f, kMacHeader + 2, static_cast<std::uint32_t>(f.size() - kMacHeader));
    FillIpv4HeaderChecksum(f);
    FillTcpChecksum(f);
    return f;
}

// One list machine A sends and what its adapter must put on the wire.
struct FlowSend {
    std::string label;
    // Needed even when a ready frame is given: WireFramesOf takes the number of wire frames from
    // its offload, payload and MSS.
    SendFrameSpec spec;
    std::vector<std::uint8_t> frame;  // the frame sent when not spec's own
    // The tag control word the frames must carry on the wire, with the priority in the top three
    // bits.
    std::uint16_t tci = 0;
};

// Starts without offload, so the segment goes out as one frame; LargeSend switches a copy to LSO.
// The source port keeps its default, and a flow that needs another sets it itself.
SendFrameSpec Spec(const device::wire::MacAddress& to, const device::wire::MacAddress& from, std::uint16_t port,
                   std::uint32_t sequence, std::size_t payload, std::uint8_t flags) {
    SendFrameSpec spec;
    spec.destination = to;
    spec.source = from;
    spec.destinationPort = port;
    spec.sequence = sequence;
    spec.payload = payload;
    spec.tcpFlags = flags;
    spec.offload = SendFrameSpec::Offload::None;
    return spec;
}

// Takes the spec by value, so a caller can go on changing its own spec for the next send of the
// flow.
FlowSend LargeSend(std::string label, SendFrameSpec spec, std::uint32_t mss, std::uint16_t tci = 0) {
    spec.offload = SendFrameSpec::Offload::LsoV2;
    spec.mss = mss;
    return {std::move(label), spec, {}, tci};
}

// An empty frame means that the bytes are built from the spec when they are sent and checked.
FlowSend Plain(std::string label, const SendFrameSpec& spec, std::vector<std::uint8_t> frame = {}) {
    return {std::move(label), spec, std::move(frame), 0};
}

// The coalesced run's sends: the bulk IPv4 flow from sequence 1 in large
// sends of 8 and 2 segments (PSH on the last of most), with a 5-byte
// segment, a retransmit while a context is open, then a bad TCP checksum,
// bytes past the IP length, IP options and TCP options each before segments
// that could be appended to it, and a FIN; a flow tagged with priority 5 in
// VLAN 0; an IPv6 flow with a 5-byte segment inside.
std::vector<FlowSend> CoalescedFlows(const device::wire::MacAddress& to, const device::wire::MacAddress& from) {
    std::vector<FlowSend> sends;
    // The bulk flow's next sequence number. Each call of the lambda below moves it on by the
    // payload, so the calls must come in sending order: the second large send starts at 1 + 8 x
    // 1448 = 11585, the 5-byte segment at 23169.
    std::uint32_t next = 1;
    const auto spec = [&](std::size_t payload, std::uint8_t flags) {
        const SendFrameSpec s = Spec(to, from, kCoalescedPort, next, payload, flags);
        next += static_cast<std::uint32_t>(payload);
        return s;
    };
    // The changed segment takes its number from the flow and the large send continues right after
    // it. By sequence number alone the two could be merged, so only the oddity itself keeps them
    // apart.
    const auto odd = [&](std::string label, std::vector<std::uint8_t> (*change)(std::vector<std::uint8_t>)) {
        const SendFrameSpec s = spec(kMss, kAck);
        sends.push_back(Plain(std::move(label), s, change(BuildSendFrame(s).frame)));
        sends.push_back(LargeSend("2 x 1448 bytes (LSO V2)", spec(2 * kMss, kAck | kPsh), kMss));
    };
    sends.push_back(LargeSend("8 x 1448 bytes (LSO V2)", spec(8 * kMss, kAck | kPsh), kMss));
    sends.push_back(LargeSend("8 x 1448 bytes (LSO V2)", spec(8 * kMss, kAck | kPsh), kMss));
    sends.push_back(Plain("a 5-byte segment", spec(5, kAck)));
    sends.push_back(LargeSend("2 x 1448 bytes (LSO V2, no PSH)", spec(2 * kMss, kAck), kMss));
    // Repeats the first segment of the second large send, at 11585. It is built with Spec
    // directly, so the running number does not move and the next send continues the one before,
    // which had no PSH.
    sends.push_back(Plain("a retransmit", Spec(to, from, kCoalescedPort, 1 + 8 * kMss, kMss, kAck)));
    sends.push_back(LargeSend("2 x 1448 bytes (LSO V2)", spec(2 * kMss, kAck | kPsh), kMss));
    // Flips bits in the low byte of the TCP checksum, at offset 51; a nonzero mask is certain to
    // change it.
    odd("a bad TCP checksum", [](std::vector<std::uint8_t> f) {
        f[kMacHeader + 20 + 17] ^= 0x5A;
        return f;
    });
    // The IP total length stays at 1488, so the 20 added bytes lie outside the datagram and
    // TcpPayloadOf still finds 1448.
    odd("bytes past the IP length", [](std::vector<std::uint8_t> f) {
        f.resize(f.size() + 20, 0xEE);
        return f;
    });
    odd("IP options", &WithIpOptions);
    odd("TCP options", &WithTcpOptions);
    sends.push_back(Plain("a FIN", spec(100, kAck | kFin)));
    SendFrameSpec tagged = Spec(to, from, kCoalescedPort, 1, 4 * kMss, kAck | kPsh);
    // The destination port is shared because the capture and the received lists are filtered by
    // it. The source port is what lets this flow begin again at sequence 1 without being taken for
    // the bulk flow.
    tagged.sourcePort = 40001;
    sends.push_back(LargeSend("tagged (priority 5, VLAN 0), 4 x 1448 bytes", tagged, kMss, 5 << 13));
    SendFrameSpec v6 = Spec(to, from, kCoalescedPort, 1, 3 * kMssIpv6, kAck);
    v6.sourcePort = 40002;
    v6.ipv6 = true;
    sends.push_back(LargeSend("IPv6, 3 x 1440 bytes (LSO V2, no PSH)", v6, kMssIpv6));
    // The flow runs on without a gap: 3 x 1440 bytes from 1 lead to 4321, and the 5 bytes there to
    // 4326. Only its size and missing offload set the middle segment apart.
    v6.sequence += 3 * kMssIpv6;
    v6.payload = 5;
    v6.offload = SendFrameSpec::Offload::None;
    sends.push_back(Plain("IPv6, a 5-byte segment", v6));
    v6.sequence += 5;
    v6.payload = 3 * kMssIpv6;
    v6.tcpFlags = kAck | kPsh;
    sends.push_back(LargeSend("IPv6, 3 x 1440 bytes (LSO V2)", v6, kMssIpv6));
    return sends;
}

// The second send begins at 601, right after the 600 bytes from 1. Together they make 1 + 3 = 4
// frames on the wire.
std::vector<FlowSend> SplitFlows(const device::wire::MacAddress& to, const device::wire::MacAddress& from) {
    return {Plain("600 bytes", Spec(to, from, kSplitPort, 1, 600, kAck | kPsh)),
            LargeSend("3 x 1448 bytes (LSO V2)", Spec(to, from, kSplitPort, 601, 3 * kMss, kAck | kPsh), kMss)};
}

// Rounds up, since a remainder still needs a frame: 4344 bytes at an MSS of 1448 make 3, one byte
// more makes 4.
std::size_t WireFramesOf(const FlowSend& send) {
    if (send.spec.offload != SendFrameSpec::Offload::LsoV2) return 1;
    return (send.spec.payload + send.spec.mss - 1) / send.spec.mss;
}

// The frames on the wire are what machine A's adapter must make of the
// lists it was given, in order (a frame below the Ethernet minimum padded
// with zeros).
bool CheckWire(DemoHost& demo, const std::vector<FlowSend>& sends, const std::vector<std::vector<std::uint8_t>>& wire) {
    // Position in the wire's frames; each send takes up its own number of them, so one missing
    // frame shifts what the later sends are compared with.
    std::size_t at = 0;
    bool ok = true;
    for (const FlowSend& send : sends) {
        const std::size_t count = WireFramesOf(send);
        // Stops at once when too few frames are left, as the slice below would run past the end.
        if (!demo.Expect(at + count <= wire.size(), send.label + ": on the wire")) return false;
        const std::vector<std::vector<std::uint8_t>> frames(wire.begin() + std::ptrdiff_t(at),
                                                            wire.begin() + std::ptrdiff_t(at + count));
        at += count;
        if (!send.frame.empty()) {
            // A ready frame has no offload, so it is exactly one frame on the wire. 60 bytes is
            // the Ethernet minimum without the frame check sequence, and the maximum keeps a
            // longer frame from being cut.
            std::vector<std::uint8_t> padded = send.frame;
            padded.resize(std::max<std::size_t>(padded.size(), 60), 0);
            ok &= demo.Expect(frames[0] == send.frame || frames[0] == padded, send.label + ": sent unchanged");
            continue;
        }
        const WireCheck check = CheckWireFrames(BuildSendFrame(send.spec), send.spec, send.tci, frames);
        ok &= demo.Expect(check.ok, send.label + ": the wire's frames" + (check.ok ? "" : ": " + check.error));
    }
    // Also fails when frames are left over that no send accounts for.
    return demo.Expect(ok && at == wire.size(), Format("%zu frame(s) on the wire, %zu sent", wire.size(), at));
}

SendList ListOf(const FlowSend& send) {
    if (send.frame.empty()) return ListFor(BuildSendFrame(send.spec), {}, send.tci);
    // A ready frame goes in as it stands, in a single buffer; building it from the spec would lose
    // the change made to it.
    SendList list;
    list.buffers.push_back({send.frame, {}, 0, true});
    return list;
}

// Machine A's adapter sends the lists in one chain; true once every one
// completed with success.
bool SendAll(DemoHost& demo, ReceiveBench& from, const std::vector<FlowSend>& sends) {
    SendEdge& edge = from.Machine().Machine().State<SendEdge>();
    std::vector<SendList> lists;
    for (const FlowSend& send : sends) lists.push_back(ListOf(send));
    const std::vector<std::uint64_t> ids = edge.Send(from.Adapter(), lists);
    std::size_t done = 0;
    const bool completed = demo.Host().Sim().RunUntil(
        [&] {
            // Completions gather in the edge, and their total is compared with the lists just
            // sent. This relies on the edge holding none at the start, which the clearing below
            // ensures for the next call.
            edge.Collect();
            done = edge.Completions().size();
            return done >= ids.size();
        },
        kCompletionWait);
    demo.Host().Sim().RunFor(kSettleTime);
    // A timeout, a failed list or a surplus completion each make this count or the wait fail.
    std::size_t good = 0;
    for (const SendCompletion& c : edge.Completions()) good += c.status == NDIS_STATUS_SUCCESS ? 1 : 0;
    edge.ClearCompletions();
    return demo.Expect(completed && good == ids.size(),
                       Format("%zu of %zu list(s) completed with success", good, ids.size()));
}

// The frames from `source` to TCP port `port` in a capture, in order.
std::vector<std::vector<std::uint8_t>> CapturedFlow(const device::wire::PcapContents& capture,
                                                    const device::wire::MacAddress& source, std::uint16_t port) {
    std::vector<std::vector<std::uint8_t>> frames;
    // The source address at offset 6 keeps out the receiver's own frames. Frames are copied as
    // captured, tags included, since CheckSegments compares the tags as well.
    for (const auto& record : capture.records)
        if (record.frame.size() >= kMacHeader && std::equal(source.begin(), source.end(), record.frame.begin() + 6) &&
            DestinationPort(record.frame) == port)
            frames.push_back(record.frame);
    return frames;
}

// The lists an adapter indicated to TCP port `port`, from `from` on.
std::vector<ReceivedList> IndicatedFlow(ProtocolEdge& edge, AdapterDriver& adapter, std::size_t from,
                                        std::uint16_t port) {
    // The edge's record grows over the runs and holds lists of more than one adapter, so both the
    // starting index and the miniport handle are needed. The result holds copies.
    std::vector<ReceivedList> lists;
    const std::vector<ReceivedList>& all = edge.Received();
    for (std::size_t i = from; i < all.size(); ++i)
        if (all[i].miniportAdapterHandle == adapter.MiniportHandle() && DestinationPort(all[i].frame) == port)
            lists.push_back(all[i]);
    return lists;
}

// tshark's TCP segments of a capture's frames to `port`: their count and
// payload bytes.
bool TsharkSegments(const std::string& capture, std::uint16_t port, std::size_t* segments, std::size_t* bytes,
                    std::string* error) {
    // Two fields are asked for, so each row's second column is the TCP payload length. No rows at
    // all counts as failure, so an empty flow cannot pass as zero segments.
    const std::vector<std::vector<std::string>> rows =
        TsharkFields(capture, Format("-Y 'tcp.dstport == %u' -e frame.number -e tcp.len", port), 2, error);
    *segments = rows.size();
    *bytes = 0;
    for (const std::vector<std::string>& row : rows) *bytes += std::size_t(std::strtoul(row[1].c_str(), nullptr, 10));
    return !rows.empty();
}

}  // namespace

// The parameter structure as raw bytes, the form in which OidClient takes a set request. The
// header's type, revision and size tell the driver which layout follows.
std::vector<UCHAR> HdSplitParameters(ULONG combineFlags) {
    NDIS_HD_SPLIT_PARAMETERS parameters{};
    parameters.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    parameters.Header.Revision = NDIS_HD_SPLIT_PARAMETERS_REVISION_1;
    parameters.Header.Size = NDIS_SIZEOF_HD_SPLIT_PARAMETERS_REVISION_1;
    parameters.HDSplitCombineFlags = combineFlags;
    std::vector<UCHAR> bytes(sizeof parameters);
    std::memcpy(bytes.data(), &parameters, sizeof parameters);
    return bytes;
}

// Expects an untagged frame and goes by the IP length, not the frame size, so padding is not
// counted: a 5-byte segment padded to 60 bytes has an IP length of 45, and 14 + 45 - 54 = 5.
// Lengths that do not fit the frame give 0.
std::size_t TcpPayloadOf(const std::vector<std::uint8_t>& f) {
    const std::size_t tcp = TcpOffset(f);
    if (tcp == 0) return 0;
    const std::size_t headers = tcp + std::size_t(f[tcp + 12] >> 4) * 4;
    const std::size_t end =
        GetBig16(f, 12) == 0x0800 ? kMacHeader + GetBig16(f, kMacHeader + 2) : kMacHeader + 40 + GetBig16(f, 18);
    return end >= headers && end <= f.size() ? end - headers : 0;
}

// Assigns wire frames to each list, rebuilds the merged frame they should give and compares it
// byte for byte. The first mismatch ends the check, with the counts reached so far.
SegmentCheck CheckSegments(const std::vector<std::vector<std::uint8_t>>& wire, const std::vector<ReceivedList>& lists) {
    SegmentCheck check;
    // Each wire frame may stand in one list only. This matters for the retransmit, which has the
    // same flow and sequence number as an earlier frame.
    std::vector<bool> taken(wire.size(), false);
    auto fail = [&](std::string why) {
        check.error = std::move(why);
        return check;
    };
    for (std::size_t n = 0; n < lists.size(); ++n) {
        const ReceivedList& list = lists[n];
        // A list that was not coalesced reports 0 segments and counts as one.
        const std::size_t count = list.coalescedSegments != 0 ? list.coalescedSegments : 1;
        if (!list.complete || list.dataLength != list.frame.size())
            return fail(Format("list %zu: %zu of %u bytes", n + 1, list.frame.size(), list.dataLength));
        // Its first segment: the first frame not yet indicated with the
        // same flow and sequence number (for one segment: the same bytes).
        const std::size_t tcp = TcpOffset(list.frame);
        // The wire's size stands for "not found" and also keeps the search going.
        std::size_t first = wire.size();
        for (std::size_t i = 0; i < wire.size() && first == wire.size(); ++i) {
            if (taken[i]) continue;
            const std::vector<std::uint8_t> w = Untagged(wire[i]);
            // A single segment must match in full, padding included. A coalesced list can only be
            // found by its headers, which carry the first segment's sequence number; the offset is
            // tested before that number is read.
            if (count == 1 ? w == list.frame : tcp != 0 && NextOfFlow(list.frame, w, Be32(list.frame, tcp + 4)))
                first = i;
        }
        if (first == wire.size()) return fail(Format("list %zu: no frame of the wire it begins with", n + 1));
        // The indicated data has no tag, so the one on the wire must come back in the out-of-band
        // value.
        if (ReportedTci(list) != TciOf(wire[first]))
            return fail(
                Format("list %zu: tag 0x%04x reported as 0x%04x", n + 1, TciOf(wire[first]), ReportedTci(list)));
        taken[first] = true;
        ++check.segments;
        if (count == 1) {
            check.payload += TcpPayloadOf(list.frame);
            continue;
        }
        // The rest: the flow's next segments in wire order.
        const std::vector<std::uint8_t> head = Untagged(wire[first]);
        const std::size_t headers = tcp + std::size_t(head[tcp + 12] >> 4) * 4;
        // Starts from the first segment whole; the others add their payload to it. With 1448 bytes
        // at sequence 1 the next one must carry 1449.
        std::vector<std::uint8_t> expected = head;
        std::uint32_t sequence = Be32(head, tcp + 4) + std::uint32_t(TcpPayloadOf(head));
        std::size_t at = first;
        for (std::size_t k = 1; k < count; ++k) {
            // Searching on from the previous segment keeps wire order, while frames of other flows
            // and frames already used are passed over.
            std::size_t i = at + 1;
            while (i < wire.size() && (taken[i] || !NextOfFlow(head, Untagged(wire[i]), sequence))) ++i;
            if (i == wire.size())
                return fail(
                    Format("list %zu: segment %zu of %zu is not the flow's next on the wire", n + 1, k + 1, count));
            const std::vector<std::uint8_t> w = Untagged(wire[i]);
            const std::size_t payload = TcpPayloadOf(w);
            // Adds payload only, up to the IP length, so headers and padding of later segments
            // stay out.
            expected.insert(expected.end(), w.begin() + std::ptrdiff_t(headers),
                            w.begin() + std::ptrdiff_t(headers + payload));
            std::copy(w.begin() + std::ptrdiff_t(tcp + 8), w.begin() + std::ptrdiff_t(tcp + 12),
                      expected.begin() + std::ptrdiff_t(tcp + 8));  // acknowledgement
            std::copy(w.begin() + std::ptrdiff_t(tcp + 14), w.begin() + std::ptrdiff_t(tcp + 16),
                      expected.begin() + std::ptrdiff_t(tcp + 14));  // window
            // Flags add up, so a PSH on the last segment shows in the merged header, while
            // acknowledgement and window above are those of the latest segment.
            expected[tcp + 13] |= w[tcp + 13];
            sequence += std::uint32_t(payload);
            taken[i] = true;
            at = i;
            ++check.segments;
        }
        const bool ipv4 = GetBig16(head, 12) == 0x0800;
        if (ipv4) {
            // The merged length replaces the first segment's: 8 x 1448 bytes give 20 + 20 + 11584
            // = 11624. The IPv4 header checksum is copied from the list itself, which leaves it
            // out of the comparison.
            PutBig16(expected, kMacHeader + 2, static_cast<std::uint32_t>(expected.size() - kMacHeader));
            PutBig16(expected, kMacHeader + 10, list.frame.size() > 25 ? GetBig16(list.frame, kMacHeader + 10) : 0);
        } else {
            // The IPv6 payload length leaves out the 40-byte fixed header.
            PutBig16(expected, kMacHeader + 4, static_cast<std::uint32_t>(expected.size() - kMacHeader - 40));
        }
        // The merged frame is expected with a TCP checksum of zero.
        PutBig16(expected, tcp + 16, 0);
        // Sizes must be equal before the comparison below, which takes its end from the expected
        // bytes alone.
        if (list.frame.size() != expected.size())
            return fail(Format("list %zu: %zu bytes, %zu for its %zu segments", n + 1, list.frame.size(),
                               expected.size(), count));
        const auto differ = std::mismatch(expected.begin(), expected.end(), list.frame.begin());
        if (differ.first != expected.end())
            return fail(Format("list %zu: byte %zu is 0x%02x, 0x%02x expected", n + 1,
                               std::size_t(differ.first - expected.begin()), *differ.second, *differ.first));
        // Both bits are required, for IP and TCP.
        if ((list.checksumInfo & kChecksumsInvalid) != kChecksumsInvalid)
            return fail(Format("list %zu: its checksums are not marked invalid", n + 1));
        check.payload += expected.size() - headers;
        ++check.coalesced;
    }
    // Catches segments that reached the wire but were lost on the way up, which the lists alone
    // cannot show.
    for (std::size_t i = 0; i < wire.size(); ++i)
        if (!taken[i]) return fail(Format("frame %zu of the wire never indicated", i + 1));
    check.ok = true;
    return check;
}

int RunCoalescingDemo(const DemoOptions& options, const std::string& captureDirectory,
                      const std::function<void(const std::string&)>& say) {
    DemoOptions demoOptions = options;
    // The sender and the receiver are fixed roles, so the caller's machine count is overridden.
    demoOptions.machines = 2;
    DemoHost demo(demoOptions, say);
    if (!demo.LoadDriver()) return demo.Finish();
    HostMachine& a = demo.Host().On(0);
    HostMachine& b = demo.Host().On(1);
    if (!demo.WireFirstPortsAndCapture(captureDirectory, false)) return demo.Finish();
    ReceiveBench sender(a, 0);
    EnableSendOffloads(a.Machine(), sender.Pnp().RegistryPath());
    sender.SetKeyword("*PriorityVLANTag", kPriorityAndVlanTags);
    // Held by pointer because the split run replaces it with a new bench, set up with other
    // keywords before its start.
    auto receiver = std::make_unique<ReceiveBench>(b, 0);
    receiver->SetKeyword("*PriorityVLANTag", kPriorityAndVlanTags);
    receiver->SetKeyword("ForceRscEnabled", 1);
    // The common way out, once both benches exist. It captures by reference and so stops whichever
    // receiver is current; both adapters stop before the drivers are unloaded.
    const auto stop = [&] {
        receiver->Stop();
        sender.Stop();
        demo.UnloadDrivers();
        return demo.Finish();
    };
    for (ReceiveBench* bench : {&sender, receiver.get()}) {
        std::string why;
        if (!demo.Expect(bench->Start(&why), bench->Machine().Name() + " adapter: " + why)) return stop();
    }
    // Belongs to the machine and not to the bench, so it outlives the receiver's replacement and
    // its record of lists keeps growing.
    ProtocolEdge& edge = b.Machine().State<ProtocolEdge>();
    edge.SetReturnPolicy(ProtocolEdge::ReturnPolicy::AtOnce);

    // The coalesced run.
    const std::vector<FlowSend> flows = CoalescedFlows(receiver->Mac(), sender.Mac());
    // With the flows above this comes to 46 segments in 19 lists.
    std::size_t segmentsSent = 0;
    for (const FlowSend& send : flows) segmentsSent += WireFramesOf(send);
    demo.Say()(Format(
        "%s port 0 wired to %s port 0 (\"ForceRscEnabled\" 1 on %s); %s's protocol stack sends %zu "
        "list(s) in one chain, %zu TCP segment(s) (MSS %u):",
        a.Name().c_str(), b.Name().c_str(), b.Name().c_str(), a.Name().c_str(), flows.size(), segmentsSent, kMss));
    for (const FlowSend& send : flows) demo.Say()("  " + send.label);
    // Taken before sending, so that IndicatedFlow looks only at lists that arrive from here on.
    std::size_t before = edge.Received().size();
    if (!SendAll(demo, sender, flows)) return stop();
    const std::vector<ReceivedList> coalesced = IndicatedFlow(edge, receiver->Adapter(), before, kCoalescedPort);

    OidClient::Answer answer;
    {
        // Asked while the coalescing adapter is still running. The block ends the client before
        // that adapter is stopped.
        OidClient oids(b.Machine(), receiver->Adapter(), demoOptions.ndisVersion);
        answer = oids.Query(OID_TCP_RSC_STATISTICS, sizeof(NDIS_RSC_STATISTICS_INFO));
    }
    NDIS_RSC_STATISTICS_INFO info{};
    // The length is checked before the copy; on failure the counters stay zero and the run goes
    // on.
    if (demo.Expect(answer.status == NDIS_STATUS_SUCCESS && answer.data.size() >= sizeof info,
                    "OID_TCP_RSC_STATISTICS answered")) {
        std::memcpy(&info, answer.data.data(), sizeof info);
        demo.Say()(Format(
            "OID_TCP_RSC_STATISTICS: %llu coalesced packet(s), %llu octet(s), %llu event(s), %llu "
            "abort(s)",
            static_cast<unsigned long long>(info.CoalescedPkts), static_cast<unsigned long long>(info.CoalescedOctets),
            static_cast<unsigned long long>(info.CoalesceEvents), static_cast<unsigned long long>(info.Aborts)));
    }

    // The split run: the receiver again, with header-data split in force.
    receiver->Stop();
    receiver = std::make_unique<ReceiveBench>(b, 0);
    receiver->SetKeyword("*HeaderDataSplit", 1);
    receiver->SetKeyword("ForceRscEnabled", 0);  // the run before left it in the registry
    {
        std::string why;
        if (!demo.Expect(receiver->Start(&why), b.Name() + " adapter with \"*HeaderDataSplit\" 1: " + why))
            return stop();
    }
    const std::vector<FlowSend> splitFlows = SplitFlows(receiver->Mac(), sender.Mac());
    demo.Say()(Format(
        "%s's adapter again, with \"*HeaderDataSplit\" 1; %s sends %s and %s to TCP port %u, then "
        "the first again once the headers are combined",
        b.Name().c_str(), a.Name().c_str(), splitFlows[0].label.c_str(), splitFlows[1].label.c_str(), kSplitPort));
    before = edge.Received().size();
    if (!SendAll(demo, sender, splitFlows)) return stop();
    const std::vector<ReceivedList> split = IndicatedFlow(edge, receiver->Adapter(), before, kSplitPort);
    {
        // Set only after the split lists were collected, since it changes how later frames are
        // indicated.
        OidClient oids(b.Machine(), receiver->Adapter(), demoOptions.ndisVersion);
        answer = oids.Set(OID_GEN_HD_SPLIT_PARAMETERS, HdSplitParameters(NDIS_HD_SPLIT_COMBINE_ALL_HEADERS));
        // Counts the indications recorded for this adapter's handle; exactly one passes, so a
        // missing and a repeated one both fail.
        std::size_t configs = 0;
        for (const auto& r :
             b.Machine().State<sim::AdapterRecords>().Get(receiver->Adapter().MiniportHandle()).indications)
            configs += r.code == NDIS_STATUS_HD_SPLIT_CURRENT_CONFIG ? 1 : 0;
        demo.Say()(
            Format("OID_GEN_HD_SPLIT_PARAMETERS (all headers combined): status 0x%08x, %zu "
                   "NDIS_STATUS_HD_SPLIT_CURRENT_CONFIG indication(s)",
                   static_cast<unsigned>(answer.status), configs));
        demo.Expect(answer.status == NDIS_STATUS_SUCCESS && configs == 1, "the split configuration indicated");
    }
    before = edge.Received().size();
    // The same 600-byte frame again, so that only the split setting differs from the first time.
    const std::vector<FlowSend> combinedFlows = {splitFlows.front()};
    if (!SendAll(demo, sender, combinedFlows)) return stop();
    const std::vector<ReceivedList> combined = IndicatedFlow(edge, receiver->Adapter(), before, kSplitPort);

    // B's port's capture: the wire's frames against what A sent and what
    // B's protocol edge received, and tshark's count of their segments.
    const std::string capture = b.Device().Port(0).CapturePath();
    // The capture is ended before its file is read, here and later by tshark.
    b.Device().StopCapture();
    const device::wire::PcapContents captured = device::wire::ReadPcap(capture);
    demo.Expect(captured.ok, capture + ": " + captured.error);
    const std::vector<std::vector<std::uint8_t>> coalescedWire = CapturedFlow(captured, sender.Mac(), kCoalescedPort);
    std::vector<std::vector<std::uint8_t>> splitWire = CapturedFlow(captured, sender.Mac(), kSplitPort);
    std::size_t splitFrames = 0;
    for (const FlowSend& send : splitFlows) splitFrames += WireFramesOf(send);
    // What went to the split port in sending order, the repeated frame last: 4 + 1 = 5 frames.
    std::vector<FlowSend> splitSent = splitFlows;
    splitSent.insert(splitSent.end(), combinedFlows.begin(), combinedFlows.end());
    // The results are not used here: each failure is already noted through Expect, and the checks
    // that follow still run.
    CheckWire(demo, flows, coalescedWire);
    CheckWire(demo, splitSent, splitWire);

    const SegmentCheck check = CheckSegments(coalescedWire, coalesced);
    demo.Say()(
        Format("%s's protocol edge: %zu list(s) for %zu segment(s) on the wire, %zu coalesced, %.1f "
               "segments per list, %zu payload byte(s)",
               b.Name().c_str(), coalesced.size(), coalescedWire.size(), check.coalesced,
               coalesced.empty() ? 0.0 : double(check.segments) / double(coalesced.size()), check.payload));
    std::string shape;
    for (const ReceivedList& l : coalesced)
        shape += (shape.empty() ? "" : ",") + std::to_string(l.coalescedSegments != 0 ? l.coalescedSegments : 1);
    demo.Say()("  segments per list, in indication order: " + shape);
    demo.Expect(check.ok, "each list is the segments of the wire it stands for" +
                              (check.ok ? std::string() : ": " + check.error));
    demo.Expect(check.coalesced != 0 && coalesced.size() < coalescedWire.size(), "the flows were coalesced");
    // Lists that are not coalesced hold one segment each, so taking them away leaves the segments
    // inside coalesced lists: 46 segments in 20 lists, 10 of them coalesced, would leave 36.
    demo.Expect(info.CoalescedPkts >= check.segments - (coalesced.size() - check.coalesced),
                "the statistics count every coalesced segment");
    // The segments the coalescing must leave alone: indicated by themselves.
    for (const FlowSend& send : flows) {
        // Picks the sends made without LSO: the short segments, the retransmit, the four odd ones
        // and the FIN.
        if (send.spec.offload == SendFrameSpec::Offload::None) {
            const std::vector<std::uint8_t> sent = send.frame.empty() ? BuildSendFrame(send.spec).frame : send.frame;
            bool alone = false;
            // Compares only the bytes sent, because the frame may arrive longer: the 5-byte IPv4
            // segment is 59 bytes and is padded to 60 on the wire.
            for (const ReceivedList& l : coalesced)
                alone |= l.coalescedSegments <= 1 && l.frame.size() >= sent.size() &&
                         std::equal(sent.begin(), sent.end(), l.frame.begin());
            demo.Expect(alone, send.label + ": indicated by itself");
        }
    }
    std::size_t tsharkSegments = 0, tsharkBytes = 0;
    std::string error;
    demo.Expect(TsharkSegments(capture, kCoalescedPort, &tsharkSegments, &tsharkBytes, &error),
                "tshark decodes " + capture + (error.empty() ? "" : ": " + error));
    demo.Say()(Format("tshark on %s: %zu TCP segment(s) to port %u, %zu payload byte(s)",
                      std::filesystem::path(capture).filename().c_str(), tsharkSegments, kCoalescedPort, tsharkBytes));
    // tshark parses the capture on its own, so a mistake shared by the wire check and the list
    // check would show up here.
    demo.Expect(check.segments == tsharkSegments, "the segments per list sum to tshark's segments");
    demo.Expect(check.payload == tsharkBytes, "the payload indicated is tshark's");

    // Leaves out the repeated frame, which would otherwise be reported as never indicated. The
    // minimum keeps the range valid when fewer frames were captured.
    const SegmentCheck splitCheck = CheckSegments(
        std::vector<std::vector<std::uint8_t>>(
            splitWire.begin(), splitWire.begin() + std::ptrdiff_t(std::min(splitFrames, splitWire.size()))),
        split);
    std::size_t splitLists = 0;
    // A split list carries the flag and has exactly two MDLs, the first ending where the TCP
    // header does: 34 + 20 = 54 bytes, as these segments have no options.
    for (const ReceivedList& l : split)
        splitLists += (l.nblFlags & NDIS_NBL_FLAGS_HD_SPLIT) != 0 && l.mdlBytes.size() == 2 &&
                              l.mdlBytes[0] == std::size_t(TcpOffset(l.frame) + 20)
                          ? 1
                          : 0;
    demo.Say()(
        Format("header-data split on %s: %zu list(s) for %zu segment(s), %zu with the header MDL (54 "
               "bytes) before the data MDL; with the headers combined, %zu list(s) in %s MDL(s)",
               b.Name().c_str(), split.size(), splitFrames, splitLists, combined.size(),
               combined.empty() ? "-" : std::to_string(combined.front().mdlBytes.size()).c_str()));
    demo.Expect(splitCheck.ok && split.size() == splitLists && splitLists != 0,
                "each split frame whole, its headers in their own MDL" +
                    (splitCheck.ok ? std::string() : ": " + splitCheck.error));
    // The wire must hold exactly one frame more than in the split run, and the list must equal
    // that last frame in one unflagged MDL.
    demo.Expect(combined.size() == 1 && combined[0].mdlBytes.size() == 1 &&
                    (combined[0].nblFlags & NDIS_NBL_FLAGS_HD_SPLIT) == 0 && splitWire.size() == splitFrames + 1 &&
                    combined[0].frame == splitWire.back(),
                "with the headers combined the frame is whole in one MDL");
    return stop();
}

}  // namespace host
