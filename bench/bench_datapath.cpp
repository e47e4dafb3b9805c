// Cost of the data path per packet through the whole driver on one
// processor, the device answering at once: the receive side (a frame from
// the wire into the ring, the written-back descriptors of type 26 found by
// the DPC, the list indicated, returned by the protocol edge at once and the
// buffer posted again) and the send side (a list sent, its descriptors
// written, the tail write after which the device has sent the packet and
// written back every report-status descriptor, the completion pass handing
// the list back). Frames of 64, 1514 and 9014 bytes (the last chained over
// several receive buffers; sent as three MDLs), a 64 KB large send and a
// frame in 9 MDLs (the coalescing path); "RsInterval" 1 and 4; batches of 1,
// 16 and 64 packets per round. Receive also with header-data split and with
// receive segment coalescing: trains of 1, 16 and 64 in-order 1448-byte
// segments of one flow.
//
// Each is printed as a ratio to a bare ring loop measured in the same run
// that does the same cache-line work per packet without any of the system:
// a descriptor written, its write-back read, the packet's bytes touched and
// a completion record handed on, per packet (a round of a batch divided by
// its packets). The counters give the wall-clock packets per second per core
// (items_per_second) and the virtual time per packet
// ("virtual_ns_per_packet"). A round that allocates pool memory fails the
// run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AdapterContext.h"
#include "RatioReporter.h"
#include "ReceiveSideScaling.h"
#include "RssParameters.h"
#include "RxBuffer.h"
#include "Transmit.h"
#include "host/NdisHost.h"
#include "host/ProtocolEdge.h"
#include "host/ReceiveBench.h"
#include "host/SendDemo.h"
#include "host/SendEdge.h"
#include "host/SendFrames.h"
#include "memory/PoolState.h"
#include "registry/Registry.h"
#include "sim/Sim.h"

namespace {

enum Kind : int { k64, k1514, k9014, kLso64k, kNineElements };

std::uint64_t PoolAllocations(sim::Machine& machine)
{
    std::uint64_t total = 0;
    for (const sim::PoolTagUsage& usage : machine.State<sim::PoolState>().Tags()) total += usage.allocations;
    return total;
}

host::HostOptions BenchOptions()
{
    host::HostOptions options;
    options.simulation.livelockSteps = ~std::uint64_t(0);
    options.simulation.livelockWallMs = 0;
    options.machine.topology.groups = 1;
    options.machine.topology.processorsPerGroup = 1;
    options.machine.topology.numaNodes = 1;
    return options;
}

// One adapter running on a one-processor machine, its port looped back
// nowhere: what it sends leaves, what the bench hands its port arrives.
struct DataPathBench {
    explicit DataPathBench(ULONG rsInterval) : host(BenchOptions()), bench(host.On(0))
    {
        host.Machine().State<sim::Registry>().SetDword(bench.Pnp().RegistryPath(), "RsInterval", rsInterval);
        host.Machine().State<sim::Registry>().SetDword(bench.Pnp().RegistryPath(), "*JumboPacket", 9014);
        host::EnableSendOffloads(host.Machine(), bench.Pnp().RegistryPath());
        if (host.LoadDriver() != STATUS_SUCCESS) return;
        std::string why;
        ready = bench.Start(&why);
        bench.Edge().SetReturnPolicy(host::ProtocolEdge::ReturnPolicy::AtOnce);
    }
    ~DataPathBench()
    {
        bench.Stop();
        host.UnloadDriver();
    }

    host::NdisHost host;
    host::ReceiveBench bench;
    bool ready = false;
};

std::vector<std::uint8_t> ReceiveFrame(const device::wire::MacAddress& to, int kind)
{
    device::wire::FrameSpec spec;
    spec.destination = to;
    spec.transport = device::wire::FrameSpec::Transport::Tcp;
    spec.payload = kind == k64 ? 10 : kind == k1514 ? 1460 : 8960;
    return device::wire::BuildFrame(spec);
}

host::SendList SendListOf(const device::wire::MacAddress& to, int kind)
{
    host::SendFrameSpec spec;
    spec.destination = to;
    spec.offload = kind == kLso64k ? host::SendFrameSpec::Offload::LsoV2 : host::SendFrameSpec::Offload::Checksum;
    spec.payload = kind == k64 ? 10 : kind == k1514 ? 1460 : kind == k9014 ? 8960 : kind == kLso64k ? 65000 : 1200;
    const host::SendFrame frame = host::BuildSendFrame(spec);
    host::SendList list;
    std::vector<std::size_t> mdls;
    if (kind == k9014) mdls = {54, 4000};
    if (kind == kNineElements) mdls = {54, 150, 150, 150, 150, 150, 150, 150};
    list.buffers.push_back({frame.frame, mdls, 0, true});
    list.info[TcpIpChecksumNetBufferListInfo] = frame.checksumWord;
    list.info[TcpLargeSendNetBufferListInfo] = frame.lsoWord;
    return list;
}

// Per packet: the wall-clock rate (items_per_second), the packets of a round
// ("batch", which the ratio divides each round by) and the virtual time a
// packet took (0 with the instant device: no virtual time passes while the
// processor runs the driver, so no virtual rate can be given).
void Report(benchmark::State& state, sim::VTime virtualNs, std::uint64_t packets, std::size_t batch)
{
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
    state.counters["batch"] = static_cast<double>(batch);
    state.counters["virtual_ns_per_packet"] =
        packets == 0 ? 0.0 : static_cast<double>(virtualNs) / static_cast<double>(packets);
}

// ---------------------------------------------------------------- the floor

// A ring of 32-byte descriptors and 2 KB buffers: per packet, the producer
// writes the buffer address and the device's write-back, the consumer reads
// the write-back, touches the packet's first and last cache line, hands a
// completion record on and posts the buffer again.
void BM_BareRingLoop(benchmark::State& state)
{
    constexpr std::size_t kRing = 512;
    struct alignas(32) Descriptor {
        std::uint64_t address;
        std::uint64_t writeBack;
        std::uint64_t pad[2];
    };
    std::vector<Descriptor> ring(kRing);
    std::vector<std::uint8_t> buffers(kRing * 2048);
    std::vector<std::uint64_t> completions(kRing);
    std::size_t head = 0;
    std::uint64_t sum = 0;
    for (auto _ : state) {
        Descriptor& d = ring[head];
        d.writeBack = (std::uint64_t(64) << 32) | 1;  // length and done
        benchmark::DoNotOptimize(d);
        if ((d.writeBack & 1) != 0) {
            const std::uint8_t* packet = &buffers[head * 2048];
            sum += packet[0] + packet[63];
            completions[head] = reinterpret_cast<std::uintptr_t>(packet);
            d.address = reinterpret_cast<std::uintptr_t>(packet);
            d.writeBack = 0;
        }
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
        head = (head + 1) % kRing;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["batch"] = 1;
}
BENCHMARK(BM_BareRingLoop);

// ---------------------------------------------------------------- receive

void BM_Receive(benchmark::State& state)
{
    const int kind = static_cast<int>(state.range(0));
    const std::size_t batch = static_cast<std::size_t>(state.range(1));
    DataPathBench world(1);
    if (!world.ready) {
        state.SkipWithError("the adapter did not start");
        return;
    }
    host::ProtocolEdge& edge = world.bench.Edge();
    device::wire::Port& port = world.host.Device().Port(0);
    const std::vector<std::uint8_t> frame = ReceiveFrame(world.bench.Mac(), kind);
    // A first round outside the measure: the rings are warm.
    port.Arrive(frame);
    world.host.Sim().RunFor(sim::kNsPerMs);
    const std::uint64_t allocations = PoolAllocations(world.host.Machine());
    const sim::VTime start = world.host.Sim().Now();
    std::uint64_t packets = 0;
    for (auto _ : state) {
        const std::size_t before = edge.Received().size();
        for (std::size_t i = 0; i < batch; ++i) port.Arrive(frame);
        if (!world.host.Sim().RunUntil([&] { return edge.Received().size() >= before + batch; }, sim::kNsPerSec)) {
            state.SkipWithError("frames were not indicated");
            return;
        }
        packets += batch;
        edge.ClearReceived();
    }
    Report(state, world.host.Sim().Now() - start, packets, batch);
    if (PoolAllocations(world.host.Machine()) != allocations)
        state.SkipWithError("the receive path allocated pool memory");
}
BENCHMARK(BM_Receive)->ArgNames({"kind", "batch"})->ArgsProduct({{k64, k1514, k9014}, {1, 16, 64}})->Name("BM_Receive");

// ---------------------------------------------------------------- send

void BM_Send(benchmark::State& state)
{
    const int kind = static_cast<int>(state.range(0));
    const ULONG rsInterval = static_cast<ULONG>(state.range(1));
    const std::size_t batch = static_cast<std::size_t>(state.range(2));
    DataPathBench world(rsInterval);
    if (!world.ready) {
        state.SkipWithError("the adapter did not start");
        return;
    }
    host::SendEdge& edge = world.host.Machine().State<host::SendEdge>();
    const std::vector<host::SendList> lists(batch, SendListOf(device::wire::MacAddress{0x02, 0, 0, 0, 0, 9}, kind));
    auto round = [&] {
        edge.Send(world.bench.Adapter(), lists);
        const bool done = world.host.Sim().RunUntil(
            [&] {
                edge.Collect();
                return edge.Outstanding() == 0;
            },
            sim::kNsPerSec);
        edge.ClearCompletions();
        return done;
    };
    if (!round()) {
        state.SkipWithError("sends did not complete");
        return;
    }
    const std::uint64_t allocations = PoolAllocations(world.host.Machine());
    const sim::VTime start = world.host.Sim().Now();
    std::uint64_t packets = 0;
    for (auto _ : state) {
        if (!round()) {
            state.SkipWithError("sends did not complete");
            return;
        }
        packets += batch;
    }
    Report(state, world.host.Sim().Now() - start, packets, batch);
    if (PoolAllocations(world.host.Machine()) != allocations)
        state.SkipWithError("the send path allocated pool memory");
}
BENCHMARK(BM_Send)
    ->ArgNames({"kind", "rs", "batch"})
    ->ArgsProduct({{k64, k1514, k9014, kLso64k, kNineElements}, {1, 4}, {1, 16, 64}})
    ->Name("BM_Send");

// ---------------------------------------------------------------- header-data split and coalescing

enum SplitKind : int { kHeaderSplit, kCoalescing };

// A train of `batch` in-order 1448-byte TCP segments of one flow per round,
// in the ring together as the adapter moderates its interrupts
// ("*InterruptModeration" 1): split after their headers into the header
// buffers ("*HeaderDataSplit"), or coalesced into lists of up to 43
// segments ("ForceRscEnabled"). Per segment: the wall-clock cost of the
// driver's work, and the virtual time from the train's arrival to its last
// segment's indication (the moderation's hold, shared by the train's
// segments) divided by the segments; the segments per indicated list beside.
void BM_ReceiveSplitOrCoalesced(benchmark::State& state)
{
    const int kind = static_cast<int>(state.range(0));
    const std::size_t batch = static_cast<std::size_t>(state.range(1));
    host::NdisHost host(BenchOptions());
    host::ReceiveBench bench(host.On(0));
    bench.SetKeyword(kind == kHeaderSplit ? "*HeaderDataSplit" : "ForceRscEnabled", 1);
    bench.SetKeyword("*InterruptModeration", 1);
    std::string why;
    if (host.LoadDriver() != STATUS_SUCCESS || !bench.Start(&why)) {
        state.SkipWithError("the adapter did not start");
        return;
    }
    host::ProtocolEdge& edge = bench.Edge();
    edge.SetReturnPolicy(host::ProtocolEdge::ReturnPolicy::AtOnce);
    device::wire::Port& port = host.Device().Port(0);
    std::uint32_t sequence = 1;
    const auto segment = [&] {
        device::wire::FrameSpec spec;
        spec.destination = bench.Mac();
        spec.transport = device::wire::FrameSpec::Transport::Tcp;
        spec.payload = 1448;
        spec.tcpFlags = 0x10;
        spec.tcpSequence = sequence;
        sequence += 1448;
        return device::wire::BuildFrame(spec);
    };
    // The frames of a round are built before it: the measure is the driver's.
    std::vector<std::vector<std::uint8_t>> frames;
    const auto build = [&] {
        frames.clear();
        for (std::size_t i = 0; i < batch; ++i) frames.push_back(segment());
    };
    std::size_t lists = 0;
    const auto round = [&] {
        std::size_t segments = 0;
        for (const auto& frame : frames) port.Arrive(frame);
        const bool done = host.Sim().RunUntil(
            [&] {
                for (const host::ReceivedList& l : edge.Received())
                    segments += l.coalescedSegments != 0 ? l.coalescedSegments : 1;
                lists += edge.Received().size();
                edge.ClearReceived();
                return segments >= batch;
            },
            sim::kNsPerSec);
        return done;
    };
    build();
    if (!round()) {
        state.SkipWithError("segments were not indicated");
        return;
    }
    const std::uint64_t allocations = PoolAllocations(host.Machine());
    sim::VTime spent = 0;
    std::uint64_t packets = 0;
    lists = 0;
    for (auto _ : state) {
        state.PauseTiming();
        build();
        state.ResumeTiming();
        const sim::VTime start = host.Sim().Now();
        if (!round()) {
            state.SkipWithError("segments were not indicated");
            break;
        }
        spent += host.Sim().Now() - start;
        packets += batch;
    }
    Report(state, spent, packets, batch);
    state.counters["segments_per_list"] = lists == 0 ? 0.0 : static_cast<double>(packets) / static_cast<double>(lists);
    if (PoolAllocations(host.Machine()) != allocations) state.SkipWithError("the receive path allocated pool memory");
    bench.Stop();
    host.UnloadDriver();
}
BENCHMARK(BM_ReceiveSplitOrCoalesced)
    ->ArgNames({"kind", "segments"})
    ->ArgsProduct({{kHeaderSplit, kCoalescing}, {1, 16, 64}})
    ->Name("BM_ReceiveSplitOrCoalesced");

// ---------------------------------------------------------------- RSS

// The receive hash of one indicated list and the send path's queue choice,
// on the NDIS thread of a running adapter: the list's hash information from
// a written-back TCP/IPv4 descriptor with a valid hash (mode Rss), and the
// transmit queue from the hash-to-queue table (mode Rss, 128 entries) or,
// for a UDP list with "EnableUdpTxScaling", from the sending processor's
// CPU-to-queue byte.
struct RssRows {
    RssRows() : bench(1)
    {
        if (!bench.ready) return;
        object = AdapterContext::FromHandle(bench.bench.Adapter().Context());
        ReceiveSideScaling* rss = object->Rss;
        RssParameters* params = rss->GetRssParams(DefinedValue<ULONG>());
        if (!rss->EnsureTableBuffers(params, 128)) return;
        for (ULONG i = 0; i < 128; ++i) params->HashToQueueTable[i] = static_cast<UCHAR>(i % 4);
        params->IndirectionTableEntries = 128;
        params->CpuToQueueTable[0] = 0x82;
        rss->SetScalingMode(RxScalingMode::Rss);
        buffer.WriteBack[0] = 2;
        buffer.WriteBack[8] = 0x03;
        buffer.WriteBack[9] = 0x10;
        buffer.WriteBack[12] = 0x5A;
        buffer.ParseFlags = RxParseFlags::Ipv4 | RxParseFlags::Tcp;
        ready = true;
    }
    DataPathBench bench;
    AdapterContext* object = nullptr;
    RxBuffer buffer = {};
    bool ready = false;
};

void BM_RssFillReceiveHash(benchmark::State& state)
{
    RssRows rows;
    if (!rows.ready) {
        state.SkipWithError("the adapter did not start");
        return;
    }
    const std::uint64_t allocations = PoolAllocations(rows.bench.host.Machine());
    rows.bench.host.CallOnNdisThread("bench", [&] {
        NET_BUFFER_LIST nbl = {};
        for (auto _ : state) {
            rows.object->Rss->FillReceiveHash(&rows.buffer, &nbl);
            benchmark::DoNotOptimize(nbl);
        }
    });
    if (PoolAllocations(rows.bench.host.Machine()) != allocations) state.SkipWithError("the path allocated");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RssFillReceiveHash);

void BM_RssQueueHash(benchmark::State& state)
{
    RssRows rows;
    if (!rows.ready) {
        state.SkipWithError("the adapter did not start");
        return;
    }
    const bool udp = state.range(0) != 0;
    rows.bench.host.CallOnNdisThread("bench", [&] {
        NET_BUFFER_LIST nbl = {};
        NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO checksum = {};
        checksum.Transmit.UdpChecksum = udp ? 1 : 0;
        NET_BUFFER_LIST_INFO(&nbl, TcpIpChecksumNetBufferListInfo) = checksum.Value;
        ULONG hash = 0x12345;
        for (auto _ : state) {
            NET_BUFFER_LIST_INFO(&nbl, NetBufferListHashValue) = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(hash));
            benchmark::DoNotOptimize(rows.object->Transmit->ComputeQueueHash(&nbl, 4, NULL));
            hash += 0x9E3779B9u;
        }
    });
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RssQueueHash)->ArgName("udpTxScaling")->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter("BM_BareRingLoop", "a bare ring loop of one descriptor and its write-back per packet");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
