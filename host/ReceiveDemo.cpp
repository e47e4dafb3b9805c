/*
 * Feeds frames to a simulated adapter and sets what its driver indicated against the frames
 * themselves. The replay takes frames from a capture file, delivers them to one port and writes
 * the indicated lists out as a capture and a table. The demo sends built frames over a wire
 * between two machines and compares the edge's checksum and VLAN results with tshark's reading of
 * the same traffic. Both bring the adapter up through ReceiveBench, let virtual time run after
 * each frame, and find that frame's lists by the growth of the edge's record.
 */
#include "host/ReceiveDemo.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include <ndis.h>

#include "device/wire/PcapFile.h"
#include "host/DemoText.h"
#include "device/wire/PcapReader.h"
#include "host/ReceiveBench.h"
#include "host/TsharkFields.h"
#include "device/firmware/Firmware.h"
#include "device/wire/FrameBuilder.h"
#include "host/WireProbe.h"

namespace host {

namespace {

// The receive bits of the checksum information (NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO).
constexpr std::uintptr_t kTcpChecksumFailed = 0x1;
// Each protocol has a failed bit and a succeeded bit; with neither set, the driver reported
// nothing for it.
constexpr std::uintptr_t kUdpChecksumFailed = 0x2;
constexpr std::uintptr_t kIpChecksumFailed = 0x4;
constexpr std::uintptr_t kTcpChecksumSucceeded = 0x8;
constexpr std::uintptr_t kUdpChecksumSucceeded = 0x10;
constexpr std::uintptr_t kIpChecksumSucceeded = 0x20;

// The largest untagged frame the adapter takes by default ("*JumboPacket").
constexpr std::size_t kStandardFrame = 1514;

// The EtherType follows two 6-byte addresses, at offsets 12 and 13, and 0x8100 there marks an
// 802.1Q tag. The length test comes first so that a shorter frame is never indexed.
bool Tagged(const std::vector<std::uint8_t>& frame) {
    return frame.size() >= 14 && frame[12] == 0x81 && frame[13] == 0x00;
}

// Above the adapter's frame size: its tag apart, longer than kStandardFrame.
bool AboveFrameSize(const std::vector<std::uint8_t>& frame) {
    // A tagged frame of 1518 bytes counts as 1514 and fits, while an untagged one of 1515 does
    // not. The subtraction cannot wrap, because a frame counts as tagged from 14 bytes up.
    return frame.size() - (Tagged(frame) ? 4u : 0u) > kStandardFrame;
}

// How long the receive path is given after each frame (virtual time).
constexpr sim::VTime kSettleTime = 2 * sim::kNsPerMs;

// The failed bit is tested first, so it wins if both bits are set.
std::string Verdict(std::uintptr_t info, std::uintptr_t good, std::uintptr_t bad) {
    if (info & bad) return "bad";
    if (info & good) return "good";
    return "-";
}

// Gives the same three words as Verdict, so the two sides can be compared as strings. A field of
// "1,0" is judged by its first value and gives "good"; 2, 3 and an empty field give "-".
std::string TsharkStatus(const std::string& field) {
    // The first value of the field: 0 bad, 1 good, 2 unverified, 3 not present.
    const std::string first = field.substr(0, field.find(','));
    if (first == "0") return "bad";
    if (first == "1") return "good";
    return "-";
}

// An empty field gives -1, the mark for no value, which keeps it apart from a real 0. For "5,7"
// the result is 5.
int FirstNumber(const std::string& field) {
    if (field.empty()) return -1;
    return std::atoi(field.substr(0, field.find(',')).c_str());
}

std::string Describe(const EdgeVerdict& v) {
    std::string vlan = v.vlanId < 0 ? "-" : Format("%d/%d", v.vlanId, v.vlanPriority);
    return Format("ip %s, tcp %s, udp %s, vlan %s", v.ip.c_str(), v.tcp.c_str(), v.udp.c_str(), vlan.c_str());
}

// Drops the frame number, leaving the form that Describe and Agrees take for both sides.
EdgeVerdict FromTshark(const TsharkFrame& t) {
    EdgeVerdict v;
    v.ip = t.ip;
    v.tcp = t.tcp;
    v.udp = t.udp;
    v.vlanId = t.vlanId;
    v.vlanPriority = t.vlanPriority;
    return v;
}

// The edge's verdicts are tshark's: the same checksum result for each
// protocol (none where tshark has none) and the same VLAN tag. The receive
// scenarios run with every receive checksum offload on.
bool Agrees(const EdgeVerdict& edge, const EdgeVerdict& tshark) {
    // A "-" must meet a "-": a checksum the driver judged but tshark did not is a disagreement,
    // and so is the reverse.
    return edge.ip == tshark.ip && edge.tcp == tshark.tcp && edge.udp == tshark.udp && edge.vlanId == tshark.vlanId &&
           edge.vlanPriority == tshark.vlanPriority;
}

std::string FormatMac(const device::wire::MacAddress& mac) {
    return Format("%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// The lists the edge received since `from`.
std::vector<ReceivedList> Since(const ProtocolEdge& edge, std::size_t from) {
    const std::vector<ReceivedList>& all = edge.Received();
    // The clamp keeps the start iterator valid even if the edge's record was cleared after `from`
    // was taken. The result is a copy, so it stays usable while the edge goes on recording.
    return std::vector<ReceivedList>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
}

}  // namespace

// The indexes into f follow the order of the -e options, and the 6 is their count, so a field
// added to the query has to change all three together.
std::vector<TsharkFrame> TsharkVerdicts(const std::string& capture, std::string* error) {
    std::vector<TsharkFrame> frames;
    for (const std::vector<std::string>& f :
         TsharkFields(capture,
                      "-e frame.number -e ip.checksum.status -e tcp.checksum.status -e udp.checksum.status -e vlan.id "
                      "-e vlan.priority",
                      6, error)) {
        TsharkFrame t;
        t.number = static_cast<unsigned>(std::atoi(f[0].c_str()));
        t.ip = TsharkStatus(f[1]);
        t.tcp = TsharkStatus(f[2]);
        t.udp = TsharkStatus(f[3]);
        t.vlanId = FirstNumber(f[4]);
        // The priority is read just for a frame with a VLAN id, so an untagged frame has -1 in
        // both.
        t.vlanPriority = t.vlanId < 0 ? -1 : FirstNumber(f[5]);
        frames.push_back(t);
    }
    return frames;
}

// Works from the bits the driver set and does not recompute a checksum. For example, checksumInfo
// 0x28 has the IP and TCP succeeded bits, giving ip "good", tcp "good" and udp "-".
EdgeVerdict VerdictOf(const ReceivedList& list) {
    EdgeVerdict v;
    v.ip = Verdict(list.checksumInfo, kIpChecksumSucceeded, kIpChecksumFailed);
    v.tcp = Verdict(list.checksumInfo, kTcpChecksumSucceeded, kTcpChecksumFailed);
    v.udp = Verdict(list.checksumInfo, kUdpChecksumSucceeded, kUdpChecksumFailed);
    // A zero word counts as no tag, so a tag with id 0 and priority 0 cannot be told from an
    // untagged frame here.
    if (list.ieee8021q != 0) {
        // The priority is in bits 0 to 2 and the id in the 12 bits from bit 4: the word 0x53 gives
        // id 5 and priority 3.
        v.vlanId = static_cast<int>((list.ieee8021q >> 4) & 0xFFF);
        v.vlanPriority = static_cast<int>(list.ieee8021q & 7);
    }
    return v;
}

// The columns must stay in step with the format string in FormatReplayRow, which prints the same
// 13 in this order.
std::string FormatReplayHeader() {
    return "frame\tmachine\tport\tqueue\tprocessor\tnbl_flags\tip_checksum\ttcp_checksum\tudp_checksum\tvlan"
           "\tsegments\thash\thash_type";
}

namespace {

// The list's receive hash and its NDIS hash type; "-" for a list without.
std::string HashType(std::uintptr_t info) {
    // The mask leaves out the hash function bits, which share this word with the type. A type not
    // listed is printed in hex, so it still shows in the table.
    switch (info & NDIS_HASH_TYPE_MASK) {
    case NDIS_HASH_IPV4: return "ipv4";
    case NDIS_HASH_TCP_IPV4: return "tcp_ipv4";
    case NDIS_HASH_UDP_IPV4: return "udp_ipv4";
    case NDIS_HASH_IPV6: return "ipv6";
    case NDIS_HASH_TCP_IPV6: return "tcp_ipv6";
    case NDIS_HASH_UDP_IPV6: return "udp_ipv6";
    case 0: return "-";
    default: return Format("0x%x", static_cast<unsigned>(info & NDIS_HASH_TYPE_MASK));
    }
}

}  // namespace

std::string FormatReplayRow(const ReplayRow& row) {
    const EdgeVerdict v = VerdictOf(row.list);
    const std::string vlan = v.vlanId < 0 ? "-" : Format("%d/%d", v.vlanId, v.vlanPriority);
    // The queue number is the upper half of the low 32 bits: filteringInfo 0x00030000 is queue 3.
    const unsigned queue = static_cast<unsigned>((row.list.filteringInfo >> 16) & 0xFFFF);
    // The segments the list carries: its coalesced count, 1 when it has none.
    const unsigned segments = row.list.coalescedSegments != 0 ? static_cast<unsigned>(row.list.coalescedSegments) : 1;
    // Presence is decided by hashInfo and not by the value, because 0 can be a real hash result.
    const std::string hash = row.list.hashInfo == 0 ? "-" : Format("0x%08x", static_cast<unsigned>(row.list.hashValue));
    return Format("%u\t%u\t%u\t%u\t%u\t0x%08x\t%s\t%s\t%s\t%s\t%u\t%s\t%s", row.frame, row.machine, row.port, queue,
                  static_cast<unsigned>(row.list.processor), static_cast<unsigned>(row.list.nblFlags), v.ip.c_str(),
                  v.tcp.c_str(), v.udp.c_str(), vlan.c_str(), segments, hash.c_str(),
                  HashType(row.list.hashInfo).c_str());
}

// Each exit goes through demo.Finish, which gives the return code. Once the bench exists it is
// also stopped first, including after a failed Start.
int RunReceiveReplay(const ReplayOptions& options, const std::function<void(const std::string&)>& say) {
    DemoOptions demoOptions = options;
    // Indexes start at 0, so feeding machine 2 needs at least 3 machines; the port count below is
    // raised in the same way. A larger count from the caller is kept.
    if (demoOptions.machines < options.intoMachine + 1) demoOptions.machines = options.intoMachine + 1;
    if (demoOptions.ports < options.intoPort + 1) demoOptions.ports = options.intoPort + 1;
    DemoHost demo(demoOptions, say);
    const device::wire::PcapContents input = device::wire::ReadPcap(options.input);
    if (!demo.Expect(input.ok, options.input + ": " + input.error)) return demo.Finish();
    if (!demo.LoadDriver()) return demo.Finish();
    HostMachine& machine = demo.Host().On(options.intoMachine);
    ReceiveBench bench(machine, options.intoPort);
    std::string why;
    if (!demo.Expect(bench.Start(&why), "adapter of port " + std::to_string(options.intoPort) + ": " + why)) {
        bench.Stop();
        return demo.Finish();
    }
    ProtocolEdge& edge = bench.Edge();
    // With AtOnce a list is back with the miniport before its indication returns, so the edge
    // holds no buffers during the replay.
    edge.SetReturnPolicy(ProtocolEdge::ReturnPolicy::AtOnce);
    device::wire::Port& port = machine.Device().Port(options.intoPort);
    std::vector<ReplayRow> rows;
    for (std::size_t i = 0; i < input.records.size(); ++i) {
        const std::size_t before = edge.Received().size();
        port.Arrive(input.records[i].frame);
        // Frames are fed one at a time with this pause between them. It is what ties a list to its
        // input frame: whatever the edge records by the end of the pause is put down to frame i +
        // 1.
        demo.Host().Sim().RunFor(kSettleTime);
        for (ReceivedList& list : Since(edge, before)) {
            // The edge serves the whole machine, so lists from its other adapters are passed over.
            if (list.miniportAdapterHandle != bench.Adapter().MiniportHandle()) continue;
            rows.push_back(ReplayRow{static_cast<unsigned>(i + 1), options.intoMachine, options.intoPort, list});
        }
    }
    demo.Say()(Format("replay of %s into %s port %u: %zu frame(s) fed, %zu indicated", options.input.c_str(),
                      machine.Name().c_str(), options.intoPort, input.records.size(), rows.size()));
    device::wire::PcapFile pcap;
    bool written = pcap.Open(options.outputPcap);
    // The deleter closes the file on leaving the function and is not called when fopen gave null,
    // which the next line turns into a failed write.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> tsv(std::fopen(options.outputTsv.c_str(), "w"), &std::fclose);
    written = written && tsv != nullptr;
    if (written) {
        std::fprintf(tsv.get(), "%s\n", FormatReplayHeader().c_str());
        for (const ReplayRow& row : rows) {
            // The capture record carries the virtual time of the indication and the bytes the edge
            // recorded, not those of the input file. Records and table rows are written in pairs,
            // so the nth of one belongs to the nth of the other.
            pcap.Write(row.list.when, row.list.frame);
            std::fprintf(tsv.get(), "%s\n", FormatReplayRow(row).c_str());
        }
    }
    pcap.Close();
    // The result is not tested here, since the adapter must be stopped and the drivers unloaded
    // either way.
    demo.Expect(written, "the output files " + options.outputPcap + " and " + options.outputTsv);
    bench.Stop();
    demo.UnloadDrivers();
    return demo.Finish();
}

int RunReceiveDemo(const DemoOptions& options, const std::string& captureDirectory,
                   const std::function<void(const std::string&)>& say) {
    DemoOptions demoOptions = options;
    // One machine sends and the other receives, so the caller's machine count is overridden.
    demoOptions.machines = 2;
    DemoHost demo(demoOptions, say);
    if (!demo.LoadDriver()) return demo.Finish();
    HostMachine& a = demo.Host().On(0);
    HostMachine& b = demo.Host().On(1);
    if (!demo.WireFirstPortsAndCapture(captureDirectory, false)) return demo.Finish();
    ReceiveBench bench(b, 0);
    std::string why;
    if (!demo.Expect(bench.Start(&why), b.Name() + " adapter: " + why)) {
        bench.Stop();
        return demo.Finish();
    }
    ProtocolEdge& edge = bench.Edge();
    edge.SetReturnPolicy(ProtocolEdge::ReturnPolicy::AtOnce);

    device::fw::Firmware* aFirmware = device::fw::Firmware::Find(a.Device());
    // Without a firmware model on A the frames carry an all-zero source address, and the demo goes
    // on.
    const device::wire::MacAddress source =
        aFirmware != nullptr ? aFirmware->State(0).lanAddress : device::wire::MacAddress{};
    const std::vector<ProbeFrame> sent = WireDataFrames(bench.Mac(), source);
    demo.Say()(Format("%s port 0 wired to %s port 0; an endpoint on %s's wire sends %zu frames to %s", a.Name().c_str(),
                      b.Name().c_str(), a.Name().c_str(), sent.size(), FormatMac(bench.Mac()).c_str()));
    // Holds one entry for each sent frame, empty if nothing was indicated, so received[i] belongs
    // to sent[i].
    std::vector<std::vector<ReceivedList>> received;
    for (const ProbeFrame& frame : sent) {
        const std::size_t before = edge.Received().size();
        a.Device().Port(0).Transmit(frame.frame);
        demo.Host().Sim().RunFor(kSettleTime);
        received.push_back(Since(edge, before));
    }
    const std::string capture = b.Device().Port(0).CapturePath();
    // The capture is ended before tshark and ReadPcap open its file, so both see the same records.
    b.Device().StopCapture();
    std::string tsharkError;
    const std::vector<TsharkFrame> tshark = TsharkVerdicts(capture, &tsharkError);
    const device::wire::PcapContents captured = device::wire::ReadPcap(capture);
    demo.Expect(!tshark.empty(), "tshark's view of " + capture + (tsharkError.empty() ? "" : ": " + tsharkError));
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const std::vector<std::uint8_t>& frame = sent[i].frame;
        const bool tagged = Tagged(frame);
        // A frame above the adapter's frame size ("*JumboPacket" 1514) is
        // dropped; one that fits is indicated once.
        const bool fits = !AboveFrameSize(frame);
        // The frame's record in B's capture: the first with its bytes.
        unsigned number = 0;
        // Records are numbered from 1, as tshark numbers them, and 0 means not found. Sent frames
        // with identical bytes would all match the first such record.
        for (std::size_t r = 0; r < captured.records.size() && number == 0; ++r)
            if (captured.records[r].frame == frame) number = static_cast<unsigned>(r + 1);
        const TsharkFrame* t = nullptr;
        for (const TsharkFrame& f : tshark)
            if (f.number == number) t = &f;
        demo.Say()(Format("frame %zu, %s, %zu bytes: capture frame %u, tshark %s", i + 1, sent[i].label.c_str(),
                          frame.size(), number, t != nullptr ? Describe(FromTshark(*t)).c_str() : "-"));
        const std::vector<ReceivedList>& lists = received[i];
        for (const ReceivedList& list : lists)
            demo.Say()(Format("  indicated: %u bytes, flags 0x%08x, status 0x%08x, %s", list.dataLength,
                              static_cast<unsigned>(list.nblFlags), static_cast<unsigned>(list.status),
                              Describe(VerdictOf(list)).c_str()));
        // An oversized frame passes by leaving no list, and the checks below do not apply to it.
        if (!fits) {
            demo.Expect(lists.empty(), Format("frame %zu, above the frame size, not indicated", i + 1));
            continue;
        }
        // The checks below read lists[0], so any count but one ends this frame's turn here.
        if (!demo.Expect(lists.size() == 1, Format("frame %zu indicated once (%zu)", i + 1, lists.size()))) continue;
        // The tag travels in the list's 802.1Q information and not in its data, so a tagged frame
        // of 1518 bytes must be indicated with 1514.
        demo.Expect(lists[0].complete && lists[0].dataLength + (tagged ? 4u : 0u) == frame.size(),
                    Format("frame %zu indicated whole", i + 1));
        if (t != nullptr)
            demo.Expect(Agrees(VerdictOf(lists[0]), FromTshark(*t)),
                        Format("frame %zu: the edge's verdicts are tshark's", i + 1));
    }
    demo.Say()(Format("%s's protocol edge: %zu list(s) in %llu indication(s), %llu returned", b.Name().c_str(),
                      edge.Received().size(), static_cast<unsigned long long>(edge.Indications()),
                      static_cast<unsigned long long>(edge.ListsReturned())));
    demo.Say()(Format("%s port 0: %llu frame(s) received from the wire, %llu captured", b.Name().c_str(),
                      static_cast<unsigned long long>(b.Device().Port(0).FramesReceived()),
                      static_cast<unsigned long long>(captured.records.size())));
    const device::lan::RxQueueCounters engine = b.Device().RxEngine(0).Totals();
    std::size_t oversized = 0;
    for (const ProbeFrame& frame : sent) oversized += AboveFrameSize(frame.frame) ? 1 : 0;
    // The engine's own count must equal the number of oversized frames sent, which ties the
    // missing indications to the size limit and not to some other loss.
    demo.Expect(engine.oversize == oversized, "every frame above the frame size written back as a receive error");
    demo.Say()(
        Format("%s receive engine: %llu frame(s) into rings, %llu above the frame size, %llu without "
               "descriptors, %llu to a queue not ready",
               b.Name().c_str(), static_cast<unsigned long long>(engine.frames),
               static_cast<unsigned long long>(engine.oversize), static_cast<unsigned long long>(engine.noDescriptor),
               static_cast<unsigned long long>(engine.notReady)));
    // The adapter is halted and removed while its driver is still loaded.
    bench.Stop();
    demo.UnloadDrivers();
    return demo.Finish();
}

}  // namespace host
