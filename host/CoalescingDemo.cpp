#include "host/CoalescingDemo.h"

#include <cstring>
#include <vector>

#include "device/firmware/Firmware.h"
#include "device/wire/FrameBuilder.h"
#include "device/wire/PcapReader.h"
#include "host/DemoText.h"
#include "host/OidClient.h"
#include "host/ReceiveBench.h"
#include "ndis/AdapterRecords.h"

namespace host {

namespace {

constexpr sim::VTime kSettleTime = 2 * sim::kNsPerMs;
constexpr std::size_t kMss = 1448;
constexpr std::size_t kTcpIpv4Headers = 54;

// The flow: in-order segments of one MSS, PSH on every eighth and on the
// last, a retransmit and a FIN at the end.
std::vector<std::vector<std::uint8_t>> Flow(const device::wire::MacAddress& to, const device::wire::MacAddress& from,
                                            std::size_t segments, std::size_t* payload) {
    std::vector<std::vector<std::uint8_t>> frames;
    *payload = 0;
    const auto segment = [&](std::uint32_t sequence, std::size_t bytes, std::uint8_t flags) {
        device::wire::FrameSpec spec;
        spec.destination = to;
        spec.source = from;
        spec.transport = device::wire::FrameSpec::Transport::Tcp;
        spec.payload = bytes;
        spec.tcpSequence = sequence;
        spec.tcpFlags = flags;
        frames.push_back(device::wire::BuildFrame(spec));
        *payload += bytes;
    };
    for (std::size_t i = 0; i < segments; ++i)
        segment(std::uint32_t(1 + i * kMss), kMss, (i + 1) % 8 == 0 || i + 1 == segments ? 0x18 : 0x10);
    segment(std::uint32_t(1 + (segments - 2) * kMss), kMss, 0x10);  // a retransmit
    segment(std::uint32_t(1 + segments * kMss), 100, 0x11);         // FIN ACK
    return frames;
}

}  // namespace

int RunCoalescingDemo(const DemoOptions& options, const std::string& captureDirectory,
                      const std::function<void(const std::string&)>& say) {
    DemoOptions demoOptions = options;
    demoOptions.machines = 2;
    DemoHost demo(demoOptions, say);
    if (!demo.LoadDriver()) return demo.Finish();
    HostMachine& a = demo.Host().On(0);
    HostMachine& b = demo.Host().On(1);
    if (!demo.WireFirstPortsAndCapture(captureDirectory, false)) return demo.Finish();
    ReceiveBench bench(b, 0);
    bench.SetKeyword("ForceRscEnabled", 1);
    std::string why;
    if (!demo.Expect(bench.Start(&why), b.Name() + " adapter: " + why)) {
        bench.Stop();
        return demo.Finish();
    }
    ProtocolEdge& edge = bench.Edge();
    edge.SetReturnPolicy(ProtocolEdge::ReturnPolicy::AtOnce);
    OidClient oids(b.Machine(), bench.Adapter(), demoOptions.ndisVersion);

    device::fw::Firmware* aFirmware = device::fw::Firmware::Find(a.Device());
    const device::wire::MacAddress source =
        aFirmware != nullptr ? aFirmware->State(0).lanAddress : device::wire::MacAddress{};
    std::size_t payload = 0;
    const std::vector<std::vector<std::uint8_t>> flow = Flow(bench.Mac(), source, 64, &payload);
    demo.Say()(
        Format("%s port 0 wired to %s port 0 (\"ForceRscEnabled\" 1); an endpoint on %s's wire sends a "
               "bulk TCP flow of %zu segments (MSS %zu, PSH every 8th, a retransmit, a FIN)",
               a.Name().c_str(), b.Name().c_str(), a.Name().c_str(), flow.size(), kMss));
    const std::size_t before = edge.Received().size();
    for (const auto& frame : flow) a.Device().Port(0).Transmit(frame);
    demo.Host().Sim().RunFor(kSettleTime);
    const std::vector<ReceivedList>& all = edge.Received();
    std::size_t segments = 0;
    std::size_t indicated = 0;
    std::size_t lists = 0;
    for (std::size_t i = before; i < all.size(); ++i) {
        const ReceivedList& list = all[i];
        const std::size_t count = list.coalescedSegments != 0 ? list.coalescedSegments : 1;
        segments += count;
        indicated += list.dataLength >= kTcpIpv4Headers ? list.dataLength - kTcpIpv4Headers : 0;
        ++lists;
        demo.Expect(list.complete, Format("list %zu whole", lists));
    }
    const std::string capture = b.Device().Port(0).CapturePath();
    b.Device().StopCapture();
    const device::wire::PcapContents captured = device::wire::ReadPcap(capture);
    demo.Say()(Format("%s's protocol edge: %zu list(s) for %zu captured segment(s), %.1f segments per list",
                      b.Name().c_str(), lists, captured.records.size(),
                      lists != 0 ? double(segments) / double(lists) : 0.0));
    demo.Expect(segments == captured.records.size(), "the segments per list sum to the segments captured");
    demo.Expect(indicated == payload, Format("the payload indicated is the flow's (%zu bytes)", payload));
    demo.Expect(lists < flow.size(), "the flow was coalesced");

    OidClient::Answer answer = oids.Query(OID_TCP_RSC_STATISTICS, sizeof(NDIS_RSC_STATISTICS_INFO));
    NDIS_RSC_STATISTICS_INFO info{};
    if (demo.Expect(answer.status == NDIS_STATUS_SUCCESS && answer.data.size() >= sizeof info,
                    "OID_TCP_RSC_STATISTICS answered")) {
        std::memcpy(&info, answer.data.data(), sizeof info);
        demo.Say()(Format(
            "OID_TCP_RSC_STATISTICS: %llu coalesced packet(s), %llu octet(s), %llu event(s), %llu "
            "abort(s)",
            static_cast<unsigned long long>(info.CoalescedPkts), static_cast<unsigned long long>(info.CoalescedOctets),
            static_cast<unsigned long long>(info.CoalesceEvents), static_cast<unsigned long long>(info.Aborts)));
    }

    NDIS_HD_SPLIT_PARAMETERS parameters{};
    parameters.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    parameters.Header.Revision = NDIS_HD_SPLIT_PARAMETERS_REVISION_1;
    parameters.Header.Size = NDIS_SIZEOF_HD_SPLIT_PARAMETERS_REVISION_1;
    std::vector<UCHAR> bytes(sizeof parameters);
    std::memcpy(bytes.data(), &parameters, sizeof parameters);
    answer = oids.Set(OID_GEN_HD_SPLIT_PARAMETERS, bytes);
    std::size_t configs = 0;
    for (const auto& r : b.Machine().State<sim::AdapterRecords>().Get(bench.Adapter().MiniportHandle()).indications)
        configs += r.code == NDIS_STATUS_HD_SPLIT_CURRENT_CONFIG ? 1 : 0;
    demo.Say()(
        Format("OID_GEN_HD_SPLIT_PARAMETERS (combine flags 0): status 0x%08x, %zu "
               "NDIS_STATUS_HD_SPLIT_CURRENT_CONFIG indication(s) (header-data split stays off "
               "beside coalescing)",
               static_cast<unsigned>(answer.status), configs));
    demo.Expect(answer.status == NDIS_STATUS_SUCCESS && configs == 1, "the split configuration indicated");
    bench.Stop();
    demo.UnloadDrivers();
    return demo.Finish();
}

}  // namespace host
