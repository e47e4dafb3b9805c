/*
 * Plays a whole SR-IOV session between two simulated machines and checks every stage through
 * DemoHost's expectations. Machine A's host side creates the NIC switch, two VFs and their vPorts
 * through OIDs; from then on two VfDriver objects act as guests and talk to the PF by mailbox. VF
 * 0 behaves well and exchanges frames with machine B, while VF 1 sends bad requests, floods and a
 * reset, with VF 0 asked in between the bad requests. Finally the captures of both ports are
 * decoded and compared, and the set-up is taken down in reverse. A failed expectation after the
 * adapters have started does not end the run.
 */
#include "host/VfDemo.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "device/DmaRemapping.h"
#include "device/wire/FrameBuilder.h"
#include "host/AdapterDemo.h"
#include "host/DemoText.h"
#include "host/NicSwitchScripts.h"
#include "host/OidClient.h"
#include "host/ProtocolEdge.h"
#include "host/ReceiveBench.h"
#include "host/SendEdge.h"
#include "host/SriovScripts.h"
#include "host/TsharkFields.h"
#include "host/VfDriver.h"
#include "host/VmqScripts.h"
#include "registry/Registry.h"

namespace host {

namespace {

using namespace vfmsg;
using device::wire::MacAddress;

// Simulated time, like the other waits here: nothing moves between the machines unless the
// simulation is run.
constexpr sim::VTime kSettleTime = 2 * sim::kNsPerMs;
constexpr sim::VTime kCompletionWait = 100 * sim::kNsPerMs;
constexpr ULONG kVfs = 2;
// How long a VF waits for an answer; after its reset, until the reset is
// over and the answer is in its new ring.
constexpr sim::VTime kAnswerWait = 50 * sim::kNsPerMs;
// Ten times the ordinary wait, because a reset has to finish and the rings have to be set up again
// within it.
constexpr sim::VTime kResetWait = 500 * sim::kNsPerMs;
constexpr std::uint16_t kFloodMessages = 200;
// It has to stay above kFloodMessages: the flood queues 200 messages without running the
// simulation in between, so no entry is freed meanwhile.
constexpr std::uint16_t kFloodRing = 256;  // the hostile VF's send ring holds a whole flood
// The UDP destination port of each frame, by which the captures are matched.
constexpr std::uint16_t kToVfPort = 5001, kToGroupPort = 5002, kToOtherGroupPort = 5003, kToBPort = 5004;
const MacAddress kGroup{0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB};
// Differs from kGroup in the last byte alone, so a VF that receives it has not been filtered by
// the full address.
const MacAddress kOtherGroup{0x01, 0x00, 0x5E, 0x00, 0x00, 0xFC};

std::string MacText(const MacAddress& m) {
    return Format("%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
}

std::vector<std::uint8_t> UdpFrame(const MacAddress& to, const MacAddress& from, std::uint16_t port) {
    device::wire::FrameSpec spec;
    spec.destination = to;
    spec.source = from;
    spec.payload = 46;
    std::vector<std::uint8_t> frame = device::wire::BuildFrame(spec);
    // The UDP destination port (after 14 bytes of Ethernet and 20 of IPv4),
    // with the checksum made good again.
    constexpr std::size_t kUdp = 14 + 20;
    // The port's high byte goes first: 5001 is 0x1389, so byte 36 becomes 0x13 and byte 37 becomes
    // 0x89. The IPv4 header checksum stays valid, because it does not cover the UDP header.
    frame[kUdp + 2] = static_cast<std::uint8_t>(port >> 8);
    frame[kUdp + 3] = static_cast<std::uint8_t>(port);
    frame[kUdp + 6] = frame[kUdp + 7] = 0;  // no UDP checksum over IPv4
    return frame;
}

// Two queue pairs with their rings in the VF's own memory.
void RingsIn(VfDriver& vf, std::vector<VfTxQueue>* tx, std::vector<VfRxQueue>* rx) {
    // Per pair, 512 transmit descriptors of 16 bytes take 8192 bytes and 512 receive descriptors
    // of 32 bytes take 16384, both aligned to 128. The receive entry has no header buffer,
    // 2048-byte data buffers and frames of up to 1518 bytes. Entries are appended, so the caller
    // passes empty vectors.
    for (std::uint16_t i = 0; i < 2; ++i) {
        std::uint64_t txRing = 0, rxRing = 0;
        vf.Allocate(512 * 16, 128, &txRing);
        vf.Allocate(512 * 32, 128, &rxRing);
        tx->push_back({i, 512, txRing});
        rx->push_back({i, 512, 0, 2048, 1518, rxRing});
    }
}

// tshark's view of one frame of a capture.
struct WireFrame {
    std::string destination, source;
    unsigned port = 0;
    unsigned length = 0;
    // Compares all four fields. Since the views of the captures are vectors, comparing those also
    // demands the same order of frames.
    bool operator==(const WireFrame&) const = default;
};

// The frames of a capture with one of the run's UDP ports, by port.
std::vector<WireFrame> TsharkUdpFrames(const std::string& capture, std::string* error) {
    std::vector<WireFrame> frames;
    for (const std::vector<std::string>& f :
         TsharkFields(capture, "-e frame.number -e eth.dst -e eth.src -e udp.dstport -e frame.len", 5, error)) {
        // Asking for at least five fields makes f[1] to f[4] readable. The frame number in f[0] is
        // requested only because TsharkFields drops rows whose first field is empty. A frame
        // without a UDP port gives an empty text, which atoi turns into 0, and the range test
        // below then drops it.
        WireFrame w{f[1], f[2], static_cast<unsigned>(std::atoi(f[3].c_str())),
                    static_cast<unsigned>(std::atoi(f[4].c_str()))};
        if (w.port >= kToVfPort && w.port <= kToBPort) frames.push_back(w);
    }
    return frames;
}

}  // namespace

// Returns demo.Finish() on every path. The early returns cover a driver that does not load, a
// capture that cannot be set up and an adapter that does not start; after that point failures are
// recorded and the run goes on to the teardown at the end.
int RunVfDemo(const DemoOptions& options, const std::string& captureDirectory,
              const std::function<void(const std::string&)>& say) {
    // Works on a copy, so the caller's options keep their values while this run insists on two
    // machines with one port each.
    DemoOptions demoOptions = options;
    demoOptions.machines = 2;
    demoOptions.ports = 1;
    DemoHost demo(demoOptions, say);
    if (!demo.LoadDriver()) return demo.Finish();
    HostMachine& a = demo.Host().On(0);
    HostMachine& b = demo.Host().On(1);
    sim::Simulation& simulation = demo.Host().Sim();
    if (!demo.WireFirstPortsAndCapture(captureDirectory, true)) return demo.Finish();
    ReceiveBench benchA(a, 0), benchB(b, 0);
    // Written before the loop below starts the adapters, and for machine A alone; B stays an
    // ordinary peer without VFs.
    WriteSriovKeywords(a.Machine().State<sim::Registry>(), benchA.Pnp().RegistryPath(), 4);
    std::string why;
    for (ReceiveBench* bench : {&benchA, &benchB}) {
        if (!demo.Expect(bench->Start(&why), bench->Machine().Name() + " adapter: " + why)) {
            // Both benches are stopped whichever of them failed, since A may already be running
            // when B does not start.
            benchA.Stop();
            benchB.Stop();
            demo.UnloadDrivers();
            return demo.Finish();
        }
    }
    const MacAddress macB = benchB.Mac();
    demo.Say()(Format("%s port 0 wired to %s port 0 (%s); %s with \"*Sriov\" 1, \"*NumVFs\" 4", a.Name().c_str(),
                      b.Name().c_str(), MacText(macB).c_str(), a.Name().c_str()));

    // The virtual switch: the NIC switch, two VFs, a vPort of two pairs each.
    OidClient oids(a.Machine(), benchA.Adapter(), demoOptions.ndisVersion);
    NicSwitchScripts nic(oids);
    SriovScripts sriov(oids);
    NicSwitchScripts::Switch s;
    s.numVfs = kVfs;
    const NDIS_STATUS created = nic.CreateSwitch(s).status;
    std::vector<std::unique_ptr<VfDriver>> drivers;
    bool allocated = created == NDIS_STATUS_SUCCESS;
    // Stops at the first failure. The VFs must be handed out as 0 and then 1, which the test of
    // v.function against n enforces, because the index is also used for the driver and for freeing
    // the VF later. vPort ids are one higher: VF 0 gets vPort 1 and VF 1 gets vPort 2, with MAC
    // addresses ending in 10 and 11.
    for (USHORT n = 0; n < kVfs && allocated; ++n) {
        const OidClient::Answer vf = sriov.AllocateVf({0x02, 0x4B, 0x56, 0x00, 0x00, static_cast<UCHAR>(0x10 + n)});
        NicSwitchScripts::VPort v;
        v.id = 1u + n;
        v.function = SriovScripts::AllocatedVf(vf);
        v.queuePairs = 2;
        allocated =
            vf.status == NDIS_STATUS_SUCCESS && v.function == n && nic.CreateVPort(v).status == NDIS_STATUS_SUCCESS;
        if (allocated) {
            // VF 1 gets the larger ring because it is the one that floods.
            drivers.push_back(std::make_unique<VfDriver>(a.Machine(), a.Device(), 0, n,
                                                         n == 0 ? VfDriver::kRingEntries : kFloodRing));
            allocated = drivers.back()->Start();
        }
    }
    demo.Say()(
        Format("%s NIC switch with %u VFs, each with a vPort of 2 queue pairs: %s; a guest's VF driver on "
               "each, its mailbox rings in its own memory",
               a.Name().c_str(), static_cast<unsigned>(kVfs), allocated ? "created" : "failed"));
    // The block needs both drivers, so it is skipped when the set-up failed; the capture check and
    // the teardown after it still run.
    if (demo.Expect(allocated, "the NIC switch, its VFs and their vPorts")) {
        VfDriver& vf = *drivers[0];
        VfDriver& bad = *drivers[1];
        // One request and the status of its answer, said.
        auto ask = [&](VfDriver& to, const std::string& what, std::uint32_t opcode,
                       const std::vector<std::uint8_t>& body, sim::VTime bound = kAnswerWait) {
            // A missing answer fails an expectation here, and the caller gets an empty optional
            // instead of a stop. The lines that follow print status 1 in that case.
            std::optional<VfReply> reply = to.Request(opcode, body, bound);
            demo.Expect(reply.has_value(), Format("VF %u: an answer to %s (opcode %u)", to.Vf(), what.c_str(), opcode));
            return reply;
        };
        auto ok = [&](const std::optional<VfReply>& r) { return r && r->status == kSuccess; };

        // ---- VF 0 brings itself up
        demo.Say()(Format("VF 0 brings itself up through its mailbox (requester id 0x%04x):", vf.Requester()));
        auto version = ask(vf, "version", kVersion, VfDriver::EncodeVersion(1, 1));
        demo.Say()(Format("  opcode 1, version 1.1: status %d, the PF speaks %u.%u", version ? version->status : 1,
                          vf.Get().major, vf.Get().minor));
        demo.Expect(ok(version) && vf.Get().major == 1 && vf.Get().minor == 1, "version 1.1 negotiated");
        auto resources = ask(vf, "resources", kGetResources, VfDriver::EncodeGetResources(kCapLinkSpeed));
        // An empty record stands in when no resources were received, so the line below can still
        // be printed and the expectation after it fails instead.
        const VfResources r = vf.Get().resources.value_or(VfResources{});
        demo.Say()(
            Format("  opcode 3, link speed in Mb/s asked: status %d, %u VSI (id %u, type %u), %u queue pairs, %u "
                   "vectors, capabilities 0x%08x, RSS key %u bytes, table %u, MAC %s",
                   resources ? resources->status : 1, r.vsis, r.vsiId, r.vsiType, r.queuePairs, r.vectors, r.caps,
                   r.rssKeySize, r.rssLutSize, MacText(r.mac).c_str()));
        // At least two vectors are demanded because the mapping below gives vector 0 to the
        // mailbox and vector 1 to the queues.
        demo.Expect(ok(resources) && r.vsis == 1 && r.queuePairs == 2 && r.vectors >= 2 && r.vsiType == 6,
                    "one VSI of two pairs and its vectors");
        std::vector<VfTxQueue> tx;
        std::vector<VfRxQueue> rx;
        RingsIn(vf, &tx, &rx);
        auto pairs = ask(vf, "queue pairs", kConfigQueuePairs, VfDriver::EncodeQueuePairs(tx, rx));
        demo.Say()(Format("  opcode 6, two pairs of 512 descriptors, 2048-byte buffers, frames up to 1518: status %d",
                          pairs ? pairs->status : 1));
        demo.Expect(ok(pairs) && vf.Get().txQueues.size() == 2 && vf.Get().rxQueues.size() == 2, "both pairs");
        // The second and third numbers are queue masks. Vector 0 carries no queue; 0x3 on vector 1
        // has bits 0 and 1 set, which selects queues 0 and 1 in both directions.
        auto vectors = ask(vf, "vectors", kMapVectors, VfDriver::EncodeMapVectors({{0, 0, 0}, {1, 0x3, 0x3}}));
        demo.Say()(Format("  opcode 7, vector 0 for the mailbox, vector 1 for both pairs: status %d",
                          vectors ? vectors->status : 1));
        demo.Expect(ok(vectors), "the vectors mapped");
        // Comes after the queue configuration and the vector mapping: enabling queues that were
        // never configured is refused, as one of VF 1's requests shows further down.
        auto enable = ask(vf, "enable", kEnableQueues, VfDriver::EncodeQueueSelect(0x3, 0x3));
        simulation.RunFor(kSettleTime);
        // The link event is not the answer to a request, so ask() does not wait for it. After the
        // settling time the mailbox is read until it is empty, and the event then shows up in
        // vf.Get().link.
        while (vf.Receive()) {}
        const VfLinkEvent link = vf.Get().link.value_or(VfLinkEvent{});
        demo.Say()(Format("  opcode 8, both pairs: status %d; then opcode 17, the link event: %s, %u Mb/s, %s",
                          enable ? enable->status : 1, vf.Get().link ? "received" : "none", link.speed,
                          link.up ? "up" : "down"));
        demo.Say()("    (the event carries the adapter's link state: the link component is not built, a stand-in)");
        demo.Expect(ok(enable) && vf.Get().link && link.event == 1 && link.up, "the link event after the enable");

        // ---- frames between VF 0 and B
        const bool posted = vf.PostReceive(0, 16) && vf.PostReceive(1, 16);
        // VF 0 joins kGroup and never kOtherGroup; the third frame from B depends on that
        // difference.
        auto joined = ask(vf, "join", kAddMac, VfDriver::EncodeMacList({kGroup}));
        demo.Say()(Format("  receive buffers posted on both pairs: %s; opcode 10, group %s: status %d",
                          posted ? "yes" : "no", MacText(kGroup).c_str(), joined ? joined->status : 1));
        demo.Expect(posted && ok(joined), "buffers posted and the group joined");
        // The host, not the guest, ties the VF's MAC to vPort 1, the one created for VF 0. The
        // address is the one the VF was told in its resources, and B's unicast frame is sent to
        // the same address.
        VmqFilterSpec filter;
        std::copy(r.mac.begin(), r.mac.end(), filter.mac.begin());
        filter.vPortId = 1;
        const NDIS_STATUS filtered = VmqScripts(oids).SetFilter(filter).status;
        demo.Say()(Format("%s OID_RECEIVE_FILTER_SET_FILTER, VF 0's MAC on its vPort: 0x%08x", a.Name().c_str(),
                          static_cast<unsigned>(filtered)));
        demo.Expect(filtered == NDIS_STATUS_SUCCESS, "the host's filter of the VF's MAC");
        simulation.RunFor(50 * sim::kNsPerMs);
        // Empties the mailbox of anything that arrived meanwhile, before the traffic starts.
        while (vf.Receive()) {}

        SendEdge& sends = b.Machine().State<SendEdge>();
        struct Sent {
            const char* label;
            std::vector<std::uint8_t> frame;
            // Whether VF 0 should receive the frame. B's send has to complete in either case,
            // since filtering happens on the receiving side.
            bool reaches;
        };
        const Sent fromB[] = {{"to VF 0's MAC", UdpFrame(r.mac, macB, kToVfPort), true},
                              {"to the group VF 0 joined", UdpFrame(kGroup, macB, kToGroupPort), true},
                              {"to a group VF 0 never joined", UdpFrame(kOtherGroup, macB, kToOtherGroupPort), false}};
        std::vector<std::vector<std::uint8_t>> expected;
        for (const Sent& f : fromB) {
            SendList list;
            list.buffers.push_back({f.frame, {}, 0, true});
            const std::vector<std::uint64_t> ids = sends.Send(benchB.Adapter(), {list});
            // The simulation runs until the predicate holds or 100 ms have passed. Each call first
            // collects new completions and then looks for the id of this send. A completion with
            // another status gives false, as does a send that returned no id, so both end as "not
            // completed".
            const bool completed = simulation.RunUntil(
                [&] {
                    sends.Collect();
                    for (const SendCompletion& c : sends.Completions())
                        if (!ids.empty() && c.id == ids.front()) return c.status == NDIS_STATUS_SUCCESS;
                    return false;
                },
                kCompletionWait);
            // Completion on B says nothing yet about arrival at VF 0, so the frame is given a
            // further 2 ms.
            simulation.RunFor(kSettleTime);
            demo.Say()(Format("%s's edge sends %zu bytes %s: %s", b.Name().c_str(), f.frame.size(), f.label,
                              completed ? "completed" : "not completed"));
            demo.Expect(completed, Format("%s's send %s", b.Name().c_str(), f.label));
            if (f.reaches) expected.push_back(f.frame);
        }
        std::vector<std::vector<std::uint8_t>> got;
        // The frames may lie on either pair. Each pass takes at most one from each ring, and the
        // loop ends after a pass that finds both empty.
        for (bool more = true; more;) {
            more = false;
            for (std::uint16_t q = 0; q < 2; ++q)
                if (auto frame = vf.TakeFrame(q)) {
                    got.push_back(*frame);
                    more = true;
                }
        }
        demo.Say()(Format("  VF 0's receive rings hold %zu frame(s), %s", got.size(),
                          got == expected ? "byte for byte the two sent to its MAC and its group"
                                          : "not the two sent to its MAC and its group"));
        demo.Expect(got == expected, "VF 0 received the frames to its MAC and its group, and no other");

        ProtocolEdge& edgeB = benchB.Edge();
        // Frames already indicated to B's edge are left out of the search, so a match must have
        // arrived after this send.
        const std::size_t before = edgeB.Received().size();
        const std::vector<std::uint8_t> toB = UdpFrame(macB, r.mac, kToBPort);
        const bool queued = vf.Send(0, toB);
        simulation.RunFor(kSettleTime);
        bool indicated = false;
        for (std::size_t i = before; i < edgeB.Received().size(); ++i)
            indicated = indicated || edgeB.Received()[i].frame == toB;
        demo.Say()(Format("  VF 0 sends %zu bytes to %s on its first transmit ring: %s, %u done; %s's edge %s it",
                          toB.size(), b.Name().c_str(), queued ? "queued" : "refused", vf.SendsDone(0),
                          b.Name().c_str(), indicated ? "received" : "did not receive"));
        // Exactly one completed send is expected, because this is the only frame VF 0 puts on its
        // first transmit ring.
        demo.Expect(queued && vf.SendsDone(0) == 1 && indicated, "B received VF 0's frame");

        auto stats = ask(vf, "statistics", kGetStats, VfDriver::EncodeGetStats());
        const VfStats st = vf.Get().stats.value_or(VfStats{});
        demo.Say()(
            Format("  opcode 15: status %d; received %llu bytes, %llu unicast, %llu multicast, %llu broadcast; "
                   "sent %llu bytes, %llu unicast",
                   stats ? stats->status : 1, static_cast<unsigned long long>(st.rxBytes),
                   static_cast<unsigned long long>(st.rxUnicast), static_cast<unsigned long long>(st.rxMulticast),
                   static_cast<unsigned long long>(st.rxBroadcast), static_cast<unsigned long long>(st.txBytes),
                   static_cast<unsigned long long>(st.txUnicast)));
        // One multicast frame, not two: the frame to the group VF 0 never joined must not be
        // counted for it.
        demo.Expect(ok(stats) && st.rxUnicast == 1 && st.rxMulticast == 1 && st.txUnicast == 1,
                    "VF 0's statistics count its frames");

        // ---- VF 1 is hostile
        demo.Say()("VF 1 is hostile; each refusal with its reply's status, VF 0 answered between them:");
        // VF 1 gets a proper start, so that its later refusals are due to the requests themselves.
        // It configures no queues, which is what the opcode 8 case needs.
        ask(bad, "version", kVersion, VfDriver::EncodeVersion(1, 1));
        ask(bad, "resources", kGetResources, VfDriver::EncodeGetResources(0));
        std::vector<VfTxQueue> badTx;
        std::vector<VfRxQueue> badRx;
        RingsIn(bad, &badTx, &badRx);
        // Each variant copies a well-formed queue and spoils one field, so the refusal can be put
        // down to that field. The ring was aligned to 128 bytes, and adding 8 breaks the
        // alignment; the other two ask for 16384-byte frames and for a header buffer.
        VfRxQueue unaligned = badRx[0];
        unaligned.ring += 8;
        VfRxQueue tooLarge = badRx[0];
        tooLarge.maxPacket = 16384;
        VfRxQueue split = badRx[0];
        split.headerSize = 2048;
        struct Hostile {
            const char* what;
            std::uint32_t opcode;
            std::vector<std::uint8_t> body;
            std::int32_t status;
        };
        // Two kinds of refusal are told apart. An unknown opcode, the PF's own event and a body of
        // unfit size expect kInvalidMessage; requests that pass as messages but whose contents or
        // moment are not accepted expect kFailed.
        const Hostile hostile[] = {
            {"opcode 16, unknown", 16, {}, kInvalidMessage},
            {"opcode 17, the PF's own link event", kLinkEvent, std::vector<std::uint8_t>(16), kInvalidMessage},
            {"opcode 1 of 7 bytes", kVersion, std::vector<std::uint8_t>(7), kInvalidMessage},
            {"opcode 6 of 72 bytes, no pair", kConfigQueuePairs, std::vector<std::uint8_t>(72), kInvalidMessage},
            {"opcode 14, valid but not handled", kPromiscuous, VfDriver::EncodePromiscuous(3), kFailed},
            {"opcode 5, an unaligned ring", kConfigRxQueue, VfDriver::EncodeRxQueue(unaligned), kFailed},
            {"opcode 4, a ring at 0", kConfigTxQueue, VfDriver::EncodeTxQueue({0, 512, 0}), kFailed},
            {"opcode 5, frames above the port's", kConfigRxQueue, VfDriver::EncodeRxQueue(tooLarge), kFailed},
            {"opcode 5, a header buffer of 2048", kConfigRxQueue, VfDriver::EncodeRxQueue(split), kFailed},
            {"opcode 7, vector 0xFFFF", kMapVectors, VfDriver::EncodeMapVectors({{0xFFFF, 1, 1}}), kFailed},
            {"opcode 8, queues never configured", kEnableQueues, VfDriver::EncodeQueueSelect(0x3, 0x3), kFailed},
            {"opcode 10, a unicast address", kAddMac, VfDriver::EncodeMacList({{0x02, 1, 2, 3, 4, 5}}), kFailed},
            {"opcode 23, a key of 39 bytes", kSetRssKey, VfDriver::EncodeRssBytes(std::vector<std::uint8_t>(39, 1)),
             kFailed},
        };
        for (const Hostile& h : hostile) {
            auto reply = ask(bad, h.what, h.opcode, h.body);
            // VF 0 asks after each bad request, which shows that its own mailbox is still served.
            // A refusal must also come back with an empty body.
            auto beside = ask(vf, "version", kVersion, VfDriver::EncodeVersion(1, 1));
            const bool right = reply && reply->status == h.status && reply->body.empty();
            demo.Say()(Format("  %s: status %d%s", h.what, reply ? reply->status : 1, right ? "" : " (unexpected)"));
            demo.Expect(right && ok(beside), Format("VF 1's %s answered %d, VF 0 answered", h.what, h.status));
        }
        auto& remap = a.Machine().State<device::DmaRemapping>();
        int accepted = 0;
        std::int32_t last = kSuccess;
        // The groups differ in their last byte, i, so each is a new one. With the expected limit,
        // i = 0 to 15 are accepted and i = 16, the seventeenth, is refused and ends the loop; the
        // bound of 20 only keeps it finite. A missing answer counts as kInvalidMessage, which ends
        // the loop too and fails the check for kFailed.
        for (std::uint8_t i = 0; i < 20 && last == kSuccess; ++i) {
            auto reply = ask(bad, "join", kAddMac, VfDriver::EncodeMacList({{0x01, 0x00, 0x5E, 0x00, 0x01, i}}));
            last = reply ? reply->status : kInvalidMessage;
            accepted += last == kSuccess ? 1 : 0;
        }
        demo.Say()(Format("  opcode 10, one new group after another: %d joined, the next answered %d", accepted, last));
        demo.Expect(accepted == 16 && last == kFailed, "VF 1's groups stop at 16, the 17th answered -5");

        const std::size_t eventsBefore = a.Records().EventLog().size();
        // The second flood is there to show that the report is not repeated: 400 messages in all
        // must leave a single event. SendRaw does not wait for answers, and it stands before the
        // && so that the remaining messages go out even after one was refused. The answers are
        // then drained, a millisecond of simulated time apart, before the next flood.
        for (int flood = 0; flood < 2; ++flood) {
            bool queuedAll = true;
            for (std::uint16_t i = 0; i < kFloodMessages; ++i)
                queuedAll = bad.SendRaw(kGetStats, VfDriver::EncodeGetStats()) && queuedAll;
            simulation.RunFor(200 * sim::kNsPerMs);
            while (bad.Receive()) simulation.RunFor(sim::kNsPerMs);
            demo.Expect(queuedAll, "the flood queued");
        }
        std::size_t reports = 0;
        // Reads only events logged since eventsBefore, so earlier entries cannot be taken for the
        // flood's report.
        for (const std::string& line : DecodedEventLines(a.Machine(), eventsBefore)) {
            if (line.find("is generating asynchronous messages") == std::string::npos) continue;
            ++reports;
            demo.Say()(line);
        }
        demo.Say()(Format("  two floods of %u messages each: %zu report(s) in %s's event log",
                          static_cast<unsigned>(kFloodMessages), reports, a.Name().c_str()));
        demo.Expect(reports == 1, "the flood reported once");

        auto reset = ask(bad, "reset", kReset, {}, kResetWait);
        // Read before the next request, so it tells the state of the mailbox as the reset left it.
        // The version request after it then proves that the newly programmed rings carry messages.
        const bool programmed = !bad.MailboxLost();
        auto again = ask(bad, "version", kVersion, VfDriver::EncodeVersion(1, 1));
        demo.Say()(
            Format("  opcode 2, reset: status %d, answered at once; the device returned VF 1's mailbox "
                   "registers to 0, VF 1 programmed its rings again once the reset was over (active %s) and "
                   "opcode 1 is answered %d",
                   reset ? reset->status : 1, bad.ResetDone() ? "yes" : "no", again ? again->status : 1));
        demo.Expect(ok(reset) && programmed && ok(again) && bad.ResetDone(), "VF 1 reset and answered again");
        // Checked last in this block, after the bad ring addresses, the floods and the reset have
        // all had their chance to cause a stray access.
        demo.Say()(Format("  DMA of either VF outside its own memory, as the device flags it: %zu access(es)",
                          remap.Violations().size()));
        demo.Expect(remap.Violations().empty(), "no VF reached outside its memory");
    }
    // The guests' drivers go before the vPorts and VFs they work on are deleted below.
    drivers.clear();

    // ---- tshark's view of both captures
    std::vector<std::vector<WireFrame>> views;
    for (HostMachine* m : {&a, &b}) {
        const std::string capture = m->Device().Port(0).CapturePath();
        // The capture is stopped before tshark opens the file, so that the file is no longer being
        // written. Its path is fetched beforehand.
        m->Device().StopCapture();
        std::string error;
        views.push_back(TsharkUdpFrames(capture, &error));
        demo.Say()(Format("tshark on %s: %zu frame(s) of the run", std::filesystem::path(capture).filename().c_str(),
                          views.back().size()));
        for (const WireFrame& w : views.back())
            demo.Say()(
                Format("  %s -> %s, UDP port %u, %u bytes", w.source.c_str(), w.destination.c_str(), w.port, w.length));
        demo.Expect(!views.back().empty(), "tshark decodes " + capture + (error.empty() ? "" : ": " + error));
    }
    // Four frames: three from B and one from VF 0. The frame to the group nobody joined is among
    // them, because it crosses the wire and is dropped only behind A's port. Both lists must also
    // agree in order.
    demo.Expect(views.size() == 2 && views[0] == views[1] && views[0].size() == 4,
                "both captures hold the same four frames");

    // Takes down in the reverse order of creation: vPorts 1 and 2, then VFs 0 and 1, then the
    // switch that held them. The adapters are stopped after that, because these OIDs still need
    // A's adapter running, and the drivers are unloaded last.
    for (ULONG id = 1; id <= kVfs; ++id)
        demo.Expect(nic.DeleteVPort(id).status == NDIS_STATUS_SUCCESS, "vPort deleted");
    for (USHORT n = 0; n < kVfs; ++n) demo.Expect(sriov.FreeVf(n).status == NDIS_STATUS_SUCCESS, "VF freed");
    demo.Expect(nic.DeleteSwitch().status == NDIS_STATUS_SUCCESS, "the NIC switch deleted");
    benchA.Stop();
    benchB.Stop();
    demo.UnloadDrivers();
    return demo.Finish();
}

}  // namespace host
