/*
 * Runs two simulated machines with wired ports and checks that frames sent by B arrive on the
 * intended VM queue, and later the intended vPort, of A. RunVmqDemo drives it all: it sets up the
 * adapter, creates a queue, probes it, resets the device, probes again, frees the queue and hands
 * over to RunPfVPort for the same round on a NIC switch. Each round passes a list of Probe values
 * to SendProbes and its result to ShowProbes, so the two lists must keep the same order. Checks go
 * through the shared DemoHost, whose Finish gives the exit code; the captures are compared with
 * the probes only after the traffic has ended.
 */
#include "host/VmqDemo.h"

#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "device/firmware/Firmware.h"
#include "device/wire/FrameBuilder.h"
#include "device/wire/PcapReader.h"
#include "host/DemoText.h"
#include "host/NicSwitchScripts.h"
#include "host/OidClient.h"
#include "host/ProtocolEdge.h"
#include "host/ReceiveBench.h"
#include "host/ReceiveDemo.h"
#include "host/VmqScripts.h"
#include "registry/Registry.h"

namespace host {

namespace {

// Simulated time, not wall time, granted after each probe: a round of two probes advances the
// simulation by 10 ms.
constexpr sim::VTime kSettleTime = 5 * sim::kNsPerMs;
// Must not be 0, since a probe uses 0 for the default queue and the two results could not be told
// apart.
constexpr ULONG kQueueId = 1;
constexpr ULONG kFilterId = 7;
// Used by both filters and by the tagged frames, so a change here keeps filter and traffic in
// step.
constexpr USHORT kQueueVlan = 10;
constexpr device::wire::MacAddress kQueueMac{0x02, 0x15, 0x5D, 0x00, 0x00, 0x01};
constexpr ULONG kVPortId = 5;
constexpr ULONG kVPortFilterId = 9;
// Differs from the queue's MAC in the last byte only, so a frame to the vPort cannot match by
// address the filter that the VM queue had.
constexpr device::wire::MacAddress kVPortMac{0x02, 0x15, 0x5D, 0x00, 0x00, 0x05};

std::string MacText(const device::wire::MacAddress& mac) {
    return Format("%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// The frame bytes serve twice: they are what B transmits and the key by which ShowCapture finds
// the frame in a capture. Two probes with equal bytes would therefore be reported as the same
// frames.
struct Probe {
    std::string label;
    std::vector<std::uint8_t> frame;
    unsigned queue;  // the VM queue it is for (0 the default queue)
};

// B's wire endpoint sends each probe to A; A's edge lists of each, in order.
std::vector<std::vector<ReceivedList>> SendProbes(DemoHost& demo, HostMachine& b, ProtocolEdge& edge,
                                                  const std::vector<Probe>& probes) {
    // Gets one entry for each probe, an empty one if nothing arrived, so that an index here is
    // also an index into the probes.
    std::vector<std::vector<ReceivedList>> received;
    for (const Probe& probe : probes) {
        // The edge's record keeps growing over the run, so the count before sending marks where
        // this probe's lists begin. With 2 lists before and 3 after, only the third is copied.
        const std::size_t before = edge.Received().size();
        b.Device().Port(0).Transmit(probe.frame);
        demo.Host().Sim().RunFor(kSettleTime);
        const std::vector<ReceivedList>& all = edge.Received();
        // The lists are copied because the edge's own vector changes with the next probe. The min
        // keeps the start iterator within range if the record became shorter meanwhile.
        received.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
    }
    return received;
}

// Says where each probe went and checks that it reached its queue once.
void ShowProbes(DemoHost& demo, const std::string& when, const std::vector<Probe>& probes,
                const std::vector<std::vector<ReceivedList>>& received) {
    for (std::size_t i = 0; i < probes.size(); ++i) {
        const std::vector<ReceivedList>& lists = received[i];
        std::string where = "nothing indicated";
        if (!lists.empty()) {
            const ReceivedList& list = lists.front();
            // The upper 16 bits carry the queue id, or the vPort id once the NIC switch exists:
            // 0x00050000 gives 5. The lower 16 bits are ignored.
            const unsigned queue = static_cast<unsigned>((list.filteringInfo >> 16) & 0xFFFF);
            // The VLAN id sits above the three priority bits and the one format bit, so the shift
            // by 4 drops those: 0x00A0 gives VLAN 10. An untagged frame shows 0.
            const unsigned vlan = static_cast<unsigned>(list.ieee8021q >> 4 & 0xFFF);
            where = Format("indicated on queue %u, processor %u, 802.1Q VLAN %u, %u bytes", queue,
                           static_cast<unsigned>(list.processor), vlan, static_cast<unsigned>(list.dataLength));
        }
        demo.Say()(Format("  %s: %s", probes[i].label.c_str(), where.c_str()));
        // The size test comes first so that front() is not called on an empty vector. A frame
        // indicated twice fails just as a lost one does.
        demo.Expect(lists.size() == 1 && ((lists.front().filteringInfo >> 16) & 0xFFFF) == probes[i].queue,
                    Format("%s, %s: once, on queue %u", when.c_str(), probes[i].label.c_str(), probes[i].queue));
    }
}

// tshark's view of each probe in a capture.
void ShowCapture(DemoHost& demo, const std::string& name, const std::string& capture,
                 const std::vector<Probe>& probes) {
    std::string error;
    // An empty result only changes the text printed. The check below rests on the records ReadPcap
    // returns, so the run can pass where tshark cannot be used.
    const std::vector<TsharkFrame> tshark = TsharkVerdicts(capture, &error);
    const device::wire::PcapContents captured = device::wire::ReadPcap(capture);
    demo.Say()(Format("%s capture %s: %zu frame(s); tshark %s", name.c_str(),
                      std::filesystem::path(capture).filename().c_str(), captured.records.size(),
                      tshark.empty() ? ("unavailable " + error).c_str() : "read it"));
    for (const Probe& probe : probes) {
        std::vector<unsigned> numbers;
        // Frames match by their whole bytes, and record r becomes number r + 1 because tshark
        // counts from 1. A probe sent before and after a reset is listed at least twice, for
        // example as #1 and #3.
        for (std::size_t r = 0; r < captured.records.size(); ++r)
            if (captured.records[r].frame == probe.frame) numbers.push_back(static_cast<unsigned>(r + 1));
        std::string seen;
        for (unsigned n : numbers) {
            const TsharkFrame* t = nullptr;
            for (const TsharkFrame& f : tshark)
                if (f.number == n) t = &f;
            // Without a tshark entry for the number only the number is shown; a negative vlanId
            // stands for an untagged frame.
            seen += Format(" #%u%s", n,
                           t == nullptr    ? ""
                           : t->vlanId < 0 ? " (tshark: untagged)"
                                           : Format(" (tshark: VLAN %d)", t->vlanId).c_str());
        }
        demo.Say()(Format("  %s:%s", probe.label.c_str(), seen.empty() ? " not captured" : seen.c_str()));
        demo.Expect(!numbers.empty(), name + " captured " + probe.label);
    }
}

// The caller takes the trace count before the step it wants to show and passes it as `from`, so
// matching lines of earlier steps are not printed again.
void ShowTraces(DemoHost& demo, HostMachine& a, std::size_t from, const char* what) {
    const std::vector<sim::TraceRecord>& traces = a.Records().Traces();
    for (std::size_t t = from; t < traces.size(); ++t)
        if (traces[t].text.find(what) != std::string::npos) demo.Say()("  A's trace: " + traces[t].text);
}

// A core reset of A's device under the adapter (its tables emptied); the
// hang watch runs the reset NDIS asks for; the traces of `what` it wrote.
void ResetDevice(DemoHost& demo, HostMachine& a, ReceiveBench& bench, const char* what) {
    // Taken before the reset starts, so that the traces written during it fall within the range
    // shown at the end.
    const std::size_t fromTrace = a.Records().Traces().size();
    device::fw::Firmware* fw = device::fw::Firmware::Find(a.Device());
    if (fw == nullptr) return;
    a.CallOnNdisThread("device reset", [&] { fw->StartDeviceReset(device::fw::DeviceResetKind::Core); });
    demo.Host().Sim().RunFor(sim::kNsPerSec);
    const AdapterDriver::HangWatch watch = bench.Adapter().WatchForHangs(2);
    demo.Say()(Format(
        "%s: the device resets under the adapter (its tables emptied); ResetEx completed %s", a.Name().c_str(),
        watch.completions.empty() ? "never" : Format("0x%08X", static_cast<unsigned>(watch.completions[0])).c_str()));
    // Testing for empty first guards the index: a reset that never completed fails the check
    // rather than reading past the vector.
    demo.Expect(!watch.completions.empty() && watch.completions[0] == NDIS_STATUS_SUCCESS, "the reset completes");
    ShowTraces(demo, a, fromTrace, what);
}

// The same through the NIC switch: once the VM queue is gone the virtual
// switch creates the NIC switch and a PF vPort with a filter of its own; B's
// frames to the vPort's MAC reach the vPort, before and after a device reset,
// and the port's MAC the default vPort; then the vPort and the switch go.
void RunPfVPort(DemoHost& demo, HostMachine& a, HostMachine& b, ReceiveBench& bench, OidClient& oids, VmqScripts& vmq,
                const device::wire::FrameSpec& toPort, std::vector<Probe>* captured) {
    ProtocolEdge& edge = bench.Edge();
    NicSwitchScripts nic(oids);
    NicSwitchScripts::Switch sw;
    // A revision-1 record names no queue pairs for the default vPort: it
    // keeps those the port runs with.
    sw.shape.revision = NDIS_NIC_SWITCH_PARAMETERS_REVISION_1;
    NicSwitchScripts::VPort v;
    v.id = kVPortId;
    // A processor mask, not a number: 0x2 has bit 1 set, which is processor 1.
    v.processors = 0x2;
    std::size_t fromTrace = a.Records().Traces().size();
    const std::vector<OidClient::Answer> up = nic.BringUpSwitchWithPfVPort(sw, v);
    std::string answers;
    // One answer each is expected for the switch, the vPort and its activation. Fewer count as a
    // failure even if those given succeeded.
    bool ok = up.size() == 3;
    for (const OidClient::Answer& answer : up) {
        answers += Format(" 0x%08X", static_cast<unsigned>(answer.status));
        ok = ok && answer.status == NDIS_STATUS_SUCCESS;
    }
    VmqFilterSpec filter;
    filter.vPortId = kVPortId;
    filter.filterId = kVPortFilterId;
    std::memcpy(filter.mac.data(), kVPortMac.data(), 6);
    filter.vlan = kQueueVlan;
    // The filter names the vPort, so it is set only once the vPort is up. Otherwise a default
    // Answer stands in for the message, and `ok` already fails the check below.
    const OidClient::Answer set = ok ? vmq.SetFilter(filter) : OidClient::Answer{};
    demo.Say()(
        Format("virtual switch on %s: NIC switch, PF vPort %u (processor 1) and its activation:%s; filter %u "
               "(%s, VLAN %u) on vPort %u 0x%08X",
               a.Name().c_str(), kVPortId, answers.c_str(), kVPortFilterId, MacText(kVPortMac).c_str(), kQueueVlan,
               kVPortId, static_cast<unsigned>(set.status)));
    ShowTraces(demo, a, fromTrace, "NIC switch");
    if (!demo.Expect(ok && set.status == NDIS_STATUS_SUCCESS, "the NIC switch with PF vPort 5 and its filter")) return;

    // Copying the port's spec keeps source and payload the same, so the two probes differ only in
    // destination and tag.
    device::wire::FrameSpec toVPort = toPort;
    toVPort.destination = kVPortMac;
    toVPort.tag = kQueueVlan;
    const std::vector<Probe> probes = {
        {Format("to %s, VLAN %u", MacText(kVPortMac).c_str(), kQueueVlan), device::wire::BuildFrame(toVPort), kVPortId},
        {Format("to %s (A's port MAC), untagged", MacText(toPort.destination).c_str()),
         device::wire::BuildFrame(toPort), 0},
    };
    demo.Say()("with the PF vPort (the lists' vPort id shown as their queue):");
    ShowProbes(demo, "PF vPort", probes, SendProbes(demo, b, edge, probes));
    ResetDevice(demo, a, bench, "NIC switch");
    demo.Say()("with the PF vPort, after the reset:");
    ShowProbes(demo, "PF vPort after the reset", probes, SendProbes(demo, b, edge, probes));
    // Only the vPort's probe is added: the other is built from the same spec as the port probe
    // already in the caller's list.
    captured->push_back(probes.front());

    // The filter goes first because it refers to the vPort that TearDown then deletes along with
    // the switch.
    const OidClient::Answer cleared = vmq.ClearFilter(0, kVPortFilterId);
    const std::vector<OidClient::Answer> down = nic.TearDown({kVPortId});
    answers.clear();
    ok = cleared.status == NDIS_STATUS_SUCCESS;
    for (const OidClient::Answer& answer : down) {
        answers += Format(" 0x%08X", static_cast<unsigned>(answer.status));
        ok = ok && answer.status == NDIS_STATUS_SUCCESS;
    }
    demo.Say()(Format("virtual switch on %s: filter %u cleared 0x%08X; vPort %u and the switch deleted:%s",
                      a.Name().c_str(), kVPortFilterId, static_cast<unsigned>(cleared.status), kVPortId,
                      answers.c_str()));
    demo.Expect(ok, "the PF vPort and the switch go");
}

}  // namespace

// Each early exit returns through Finish, and once Start has been tried the bench is stopped
// first. A failed probe check does not end the run, so the later stages still report.
int RunVmqDemo(const DemoOptions& options, const std::string& captureDirectory,
               const std::function<void(const std::string&)>& say) {
    DemoOptions demoOptions = options;
    // Overrides the caller's count, because On(1) below needs a second machine.
    demoOptions.machines = 2;
    DemoHost demo(demoOptions, say);
    if (!demo.LoadDriver()) return demo.Finish();
    HostMachine& a = demo.Host().On(0);
    HostMachine& b = demo.Host().On(1);
    if (!demo.WireFirstPortsAndCapture(captureDirectory, true)) return demo.Finish();
    ReceiveBench bench(a, 0);
    sim::Registry& registry = a.Machine().State<sim::Registry>();
    // Written before bench.Start so that the adapter finds the VM queue and VLAN filtering
    // settings when it starts.
    for (const char* keyword : {"VMQSupported", "*VMQ", "*RssOrVmqPreference", "*VMQVlanFiltering"})
        registry.SetDword(bench.Pnp().RegistryPath(), keyword, 1);
    std::string why;
    if (!demo.Expect(bench.Start(&why), a.Name() + " adapter: " + why)) {
        bench.Stop();
        return demo.Finish();
    }
    ProtocolEdge& edge = bench.Edge();
    edge.SetReturnPolicy(ProtocolEdge::ReturnPolicy::AtOnce);
    demo.Say()(Format("%s port 0 wired to %s port 0; %s runs with VM queues and VLAN filtering", a.Name().c_str(),
                      b.Name().c_str(), a.Name().c_str()));

    OidClient oids(a.Machine(), bench.Adapter(), demoOptions.ndisVersion);
    VmqScripts vmq(oids);
    VmqFilterSpec filter;
    filter.queueId = kQueueId;
    filter.filterId = kFilterId;
    std::memcpy(filter.mac.data(), kQueueMac.data(), 6);
    filter.vlan = kQueueVlan;
    std::size_t fromTrace = a.Records().Traces().size();
    const VmqQueue queue = vmq.CreateQueue(kQueueId, 0x2, filter);
    demo.Say()(
        Format("virtual switch on %s: allocate queue %u (processor 1) 0x%08X, filter %u (%s, VLAN %u) 0x%08X, "
               "allocation complete 0x%08X (queue 0x%08X)",
               a.Name().c_str(), kQueueId, static_cast<unsigned>(queue.allocate.status), kFilterId,
               MacText(kQueueMac).c_str(), kQueueVlan, static_cast<unsigned>(queue.filter.status),
               static_cast<unsigned>(queue.complete.status), static_cast<unsigned>(queue.completion)));
    ShowTraces(demo, a, fromTrace, "VM queue");
    if (!demo.Expect(queue.completion == NDIS_STATUS_SUCCESS, "VM queue 1 with its filter")) {
        bench.Stop();
        return demo.Finish();
    }

    const device::wire::MacAddress portMac = bench.Mac();
    const device::wire::MacAddress bMac = device::fw::Firmware::Find(b.Device()) != nullptr
                                              ? device::fw::Firmware::Find(b.Device())->State(0).lanAddress
                                              : device::wire::MacAddress{};
    device::wire::FrameSpec toQueue;
    toQueue.destination = kQueueMac;
    toQueue.source = bMac;
    toQueue.tag = kQueueVlan;
    toQueue.payload = 64;
    device::wire::FrameSpec toPort = toQueue;
    toPort.destination = portMac;
    // The spec was copied from the queue's and still carries VLAN 10; without the reset the port's
    // frame would go out tagged.
    toPort.tag.reset();
    const std::vector<Probe> probes = {
        {Format("to %s, VLAN %u", MacText(kQueueMac).c_str(), kQueueVlan), device::wire::BuildFrame(toQueue), kQueueId},
        {Format("to %s (A's port MAC), untagged", MacText(portMac).c_str()), device::wire::BuildFrame(toPort), 0},
    };
    demo.Say()(Format("%s's wire endpoint sends %zu frames to %s (its send path is not in the driver yet)",
                      b.Name().c_str(), probes.size(), a.Name().c_str()));
    ShowProbes(demo, "before the reset", probes, SendProbes(demo, b, edge, probes));

    ResetDevice(demo, a, bench, "VM queues steered");
    demo.Say()("after the reset:");
    ShowProbes(demo, "after the reset", probes, SendProbes(demo, b, edge, probes));

    const OidClient::Answer gone = vmq.DeleteQueue(kQueueId, {kFilterId});
    demo.Say()(Format("virtual switch on %s: filter %u cleared, queue %u freed: 0x%08X", a.Name().c_str(), kFilterId,
                      kQueueId, static_cast<unsigned>(gone.status)));
    demo.Expect(gone.status == NDIS_STATUS_SUCCESS, "the queue goes");
    std::vector<Probe> captured = probes;
    // Skipped if the queue could not be freed, since the NIC switch stage expects the VM queue to
    // be gone.
    if (gone.status == NDIS_STATUS_SUCCESS) RunPfVPort(demo, a, b, bench, oids, vmq, toPort, &captured);
    // Both paths are taken while the captures run, and the files are read only after both have
    // stopped, when nothing more is written to them.
    const std::string aCapture = a.Device().Port(0).CapturePath();
    const std::string bCapture = b.Device().Port(0).CapturePath();
    a.Device().StopCapture();
    b.Device().StopCapture();
    ShowCapture(demo, a.Name(), aCapture, captured);
    ShowCapture(demo, b.Name(), bCapture, captured);
    // The adapter bench on A stops before the drivers are unloaded, so what it holds is not
    // counted as leaked.
    bench.Stop();
    for (std::size_t m = 0; m < demo.Host().MachineCount(); ++m) {
        HostMachine& machine = demo.Host().On(m);
        const std::size_t leaked = machine.UnloadDriver();
        demo.Say()(Format("%sdriver unloaded: %zu block(s) leaked", demo.Prefix(m).c_str(), leaked));
        demo.Expect(leaked == 0, "nothing leaked");
    }
    return demo.Finish();
}

}  // namespace host
