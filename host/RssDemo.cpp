/*
 * Checks that receive traffic is spread over queues and processors as the RSS settings ask, by
 * sending the same flows from one machine to another under several configurations. RunRssDemo owns
 * the sequence: two indirection tables on one adapter, then RunEntryMoves with single-entry moves,
 * then receive hashing on one interrupt message. For each step an RssRun notes the DPC counts with
 * Dpcs, sends with Send and judges the result with Report, and the calls must come in that order
 * because Report subtracts the earlier counts. The expected hash is computed here from the
 * received frame, independently of the driver. The sender stays up throughout, while the receiver
 * is rebuilt for each configuration.
 */
#include "host/RssDemo.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "device/firmware/Firmware.h"
#include "device/firmware/SwitchCommands.h"
#include "device/firmware/SwitchDelivery.h"
#include "device/firmware/SwitchForwarding.h"
#include "device/lan/RssHash.h"
#include "device/wire/FrameBuilder.h"
#include "host/DemoText.h"
#include "host/NicSwitchScripts.h"
#include "host/OidClient.h"
#include "host/ProtocolEdge.h"
#include "host/QueuePath.h"
#include "host/ReceiveBench.h"
#include "host/SendEdge.h"
#include "memory/NdisSettings.h"
#include "ndis/InterruptConnections.h"
#include "ndis/ndis_rss.h"

namespace host {

namespace {

// Upper limit in simulated time for the sends to complete; the wait ends earlier once they all
// have.
constexpr sim::VTime kCompletionWait = 200 * sim::kNsPerMs;
// A completed send does not mean that the receiver has indicated the frame, so this much more time
// runs before the received lists are read.
constexpr sim::VTime kSettleTime = 5 * sim::kNsPerMs;
constexpr std::size_t kFlowsPerTransport = 24;
// Processors are numbered 0 to 7 here, so the value 8 also serves as "no processor" in
// IdleProcessor and the entry moves.
constexpr unsigned kProcessors = 8;
// 14 bytes of Ethernet header plus 12 into the IPv4 header, which is byte 26. Both offsets hold
// only for untagged frames without IPv4 options.
constexpr std::size_t kIpAddressesAt = 14 + 12;  // IPv4 source, then destination
constexpr std::size_t kPortsAt = 14 + 20;        // after a 20-byte IPv4 header
constexpr ULONG kHashTypes = NDIS_HASH_IPV4 | NDIS_HASH_TCP_IPV4 | NDIS_HASH_UDP_IPV4;
// Used both as the declared header size and as the offset of the table, so the two must stay
// equal.
constexpr ULONG kParametersHeader = 40;  // revision 2

// One flow: its transport and its one frame.
struct Flow {
    bool tcp = false;
    std::vector<std::uint8_t> frame;
};

// Writes in network order: 40000 is 0x9C40 and is stored as 9C, 40. The caller must make sure that
// at + 1 lies inside the frame.
void PutBe16(std::vector<std::uint8_t>& f, std::size_t at, std::uint16_t v) {
    f[at] = static_cast<std::uint8_t>(v >> 8);
    f[at + 1] = static_cast<std::uint8_t>(v);
}

// TCP flows from source port 40000 + i to 80 - i (the port sum, and so the
// checksum, stays as built), UDP flows from 41000 + i to 9 with no checksum.
std::vector<Flow> Flows(const device::wire::MacAddress& to, const device::wire::MacAddress& from) {
    // The result holds 24 TCP flows followed by 24 UDP flows. Each has its own ports, so the hash
    // inputs differ although the addresses are the same.
    std::vector<Flow> flows;
    for (bool tcp : {true, false}) {
        for (std::size_t i = 0; i < kFlowsPerTransport; ++i) {
            device::wire::FrameSpec spec;
            spec.destination = to;
            spec.source = from;
            spec.transport = tcp ? device::wire::FrameSpec::Transport::Tcp : device::wire::FrameSpec::Transport::Udp;
            spec.payload = 64;
            Flow flow{tcp, device::wire::BuildFrame(spec)};
            if (tcp) {
                PutBe16(flow.frame, kPortsAt, static_cast<std::uint16_t>(40000 + i));
                // The destination port falls as the source port rises: for i = 5 they are 40005
                // and 75, which add up to 40080 just as 40000 and 80 do. Changing only one of them
                // would make the TCP checksum wrong.
                PutBe16(flow.frame, kPortsAt + 2, static_cast<std::uint16_t>(80 - i));
            } else {
                PutBe16(flow.frame, kPortsAt, static_cast<std::uint16_t>(41000 + i));
                // Bytes 6 and 7 of the UDP header are its checksum; over IPv4 a zero there means
                // that none was computed, so the new source port needs no correction.
                PutBe16(flow.frame, kPortsAt + 6, 0);
            }
            flows.push_back(std::move(flow));
        }
    }
    return flows;
}

std::vector<UCHAR> Key() {
    std::vector<UCHAR> key(40);
    // A fixed pattern, so each run hashes the flows alike. The cast keeps the low byte: at i = 4
    // the sum 109 + 148 = 257 is stored as 1.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<UCHAR>(0x6D + 37 * i);
    return key;
}

// The flow's hash as NDIS defines it: the Toeplitz hash, with the key, of
// the source and destination addresses and then the ports.
std::uint32_t FlowHash(const std::vector<UCHAR>& key, const std::vector<std::uint8_t>& frame) {
    // Eight bytes of addresses and four of ports, copied in the order they have on the wire, so no
    // byte swapping is needed. The frame must hold at least 38 bytes; Send tests this before it
    // calls.
    std::uint8_t input[12];
    std::memcpy(input, frame.data() + kIpAddressesAt, 8);
    std::memcpy(input + 8, frame.data() + kPortsAt, 4);
    return device::lan::ToeplitzHash(key.data(), key.size(), input, sizeof input);
}

// A revision 2 NDIS_RECEIVE_SCALE_PARAMETERS: the header, a table of
// PROCESSOR_NUMBERs of group 0, the key.
std::vector<UCHAR> ScaleParameters(const std::vector<unsigned>& table, const std::vector<UCHAR>& key) {
    // The table size is given in bytes, not entries. A PROCESSOR_NUMBER takes 4 bytes, so 16
    // entries give 64; the key then starts at 40 + 64 = 104 and the whole block with a 40-byte key
    // is 144 bytes.
    const ULONG tableBytes = static_cast<ULONG>(table.size() * sizeof(PROCESSOR_NUMBER));
    std::vector<UCHAR> bytes(kParametersHeader + tableBytes + key.size());
    NDIS_RECEIVE_SCALE_PARAMETERS p{};
    p.Header = {NDIS_OBJECT_TYPE_RSS_PARAMETERS, NDIS_RECEIVE_SCALE_PARAMETERS_REVISION_2,
                static_cast<USHORT>(kParametersHeader)};
    p.HashInformation = NdisHashFunctionToeplitz | kHashTypes;
    p.IndirectionTableSize = static_cast<USHORT>(tableBytes);
    p.IndirectionTableOffset = kParametersHeader;
    p.HashSecretKeySize = static_cast<USHORT>(key.size());
    p.HashSecretKeyOffset = kParametersHeader + tableBytes;
    // Copies just the 40 bytes that the header declares. Copying sizeof p could run into the table
    // area if the structure is larger in these headers.
    std::memcpy(bytes.data(), &p, kParametersHeader);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const PROCESSOR_NUMBER n{0, static_cast<UCHAR>(table[i]), 0};
        std::memcpy(bytes.data() + kParametersHeader + i * sizeof n, &n, sizeof n);
    }
    std::copy(key.begin(), key.end(), bytes.begin() + p.HashSecretKeyOffset);
    return bytes;
}

// The hash-only counterpart of ScaleParameters: no table, so the key follows the structure
// directly.
std::vector<UCHAR> ReceiveHashParameters(const std::vector<UCHAR>& key) {
    NDIS_RECEIVE_HASH_PARAMETERS p{};
    p.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof p};
    p.Flags = NDIS_RECEIVE_HASH_FLAG_ENABLE_HASH;
    p.HashInformation = NdisHashFunctionToeplitz | kHashTypes;
    p.HashSecretKeySize = static_cast<USHORT>(key.size());
    p.HashSecretKeyOffset = sizeof p;
    std::vector<UCHAR> bytes(sizeof p + key.size());
    std::memcpy(bytes.data(), &p, sizeof p);
    std::copy(key.begin(), key.end(), bytes.begin() + sizeof p);
    return bytes;
}

// The set is sorted and free of duplicates, so the text lists each processor once in ascending
// order; an empty set gives "-".
std::string Processors(const std::set<unsigned>& processors) {
    std::string text;
    for (unsigned p : processors) text += (text.empty() ? "" : ",") + std::to_string(p);
    return text.empty() ? "-" : text;
}

// The machine's main VSI of function 0 in its device's switch (the first
// VSI of the function); 0xFFFF when none.
std::uint16_t MainVsiOf(HostMachine& machine) {
    // Looked up anew on each call rather than kept, since the receiver's adapter is torn down and
    // started again between configurations. A device without a switch model gives 0xFFFF as well.
    device::fw::SwitchModel* model = device::fw::FindSwitchModel(*device::fw::Firmware::Find(machine.Device()));
    if (model == nullptr) return 0xFFFF;
    for (const auto& [number, vsi] : model->Vsis())
        if (vsi.function == 0) return number;
    return 0xFFFF;
}

// One round of the flows from the sender to the receiver, and what came of
// it on the receiver.
struct Round {
    bool completed = false;
    std::size_t lists = 0;
    std::size_t hashRight = 0;                         // hash value and type as computed here
    std::size_t onEntryProcessor = 0;                  // indicated on the processor the table names
    std::set<unsigned> processors;                     // of the indications
    std::map<unsigned, std::size_t> perProcessor;      // lists indicated on each processor
    // Holds only the ordinals whose count rose during the round, so its size is the number of
    // queues that took traffic.
    std::map<std::uint8_t, std::uint64_t> perOrdinal;  // the device's RSS choices
};

// Holds what stays the same across configurations; the receiver is passed to each call because it
// is replaced between them. The flows carry the first receiver's MAC address, so later receivers
// must sit on the same machine and port.
class RssRun {
public:
    RssRun(DemoHost& demo, ReceiveBench& sender, const std::vector<Flow>& flows, const std::vector<UCHAR>& key)
        : m_demo(demo), m_sender(sender), m_flows(flows), m_key(key) {}

    // Sends every flow once; `table` empty: receive hashing, no processor
    // to check.
    Round Send(ReceiveBench& receiver, const std::vector<unsigned>& table) {
        Round round;
        HostMachine& machine = receiver.Machine();
        const std::uint16_t vsi = MainVsiOf(machine);
        device::fw::SwitchDelivery* delivery =
            device::fw::FindSwitchDelivery(*device::fw::Firmware::Find(machine.Device()));
        // This is a copy of the map, so the counts stay as they were while the device goes on
        // counting. Without a delivery object the round simply reports no ordinals.
        const auto ordinalsBefore =
            delivery != nullptr ? delivery->RssCounters(vsi).byOrdinal : std::map<std::uint8_t, std::uint64_t>{};
        // The edge's list keeps growing over the rounds; lists from this index on belong to this
        // round.
        const std::size_t before = receiver.Edge().Received().size();
        SendEdge& sends = m_sender.Machine().Machine().State<SendEdge>();
        std::vector<SendList> lists;
        for (const Flow& flow : m_flows) {
            SendList list;
            list.buffers.push_back({flow.frame, {}});
            lists.push_back(std::move(list));
        }
        // The wait below compares the number of completions with the number of lists, so
        // completions left from an earlier round of 48 would end it at once.
        sends.ClearCompletions();
        sends.Send(m_sender.Adapter(), lists);
        // False when the limit passes first. The round goes on regardless, and Report turns the
        // missing completions into a failed check.
        round.completed = m_demo.Host().Sim().RunUntil(
            [&] {
                sends.Collect();
                return sends.Completions().size() == lists.size();
            },
            kCompletionWait);
        m_demo.Host().Sim().RunFor(kSettleTime);
        const std::vector<ReceivedList>& all = receiver.Edge().Received();
        for (std::size_t i = before; i < all.size(); ++i) {
            const ReceivedList& list = all[i];
            // Lists that belong to another adapter are skipped, so they distort neither the counts
            // nor the processor set.
            if (list.miniportAdapterHandle != receiver.Adapter().MiniportHandle()) continue;
            ++round.lists;
            round.processors.insert(list.processor);
            ++round.perProcessor[list.processor];
            // A frame too short to hold ports is still counted in `lists` but not in `hashRight`,
            // so Report's comparison of the two fails for it.
            if (list.frame.size() < kPortsAt + 4) continue;
            // Byte 23 of the frame is the IPv4 protocol field, and 6 is TCP; anything else is
            // taken as UDP, the only other transport sent.
            const bool tcp = list.frame[14 + 9] == 6;
            const std::uint32_t hash = FlowHash(m_key, list.frame);
            const ULONG type = tcp ? NDIS_HASH_TCP_IPV4 : NDIS_HASH_UDP_IPV4;
            // The mask drops the hash function bits from hashInfo, so that only the hash type is
            // compared.
            if (list.hashValue == hash && (list.hashInfo & NDIS_HASH_TYPE_MASK) == type) ++round.hashRight;
            // The table size selects the entry: with 16 entries a hash ending in 0x2B gives 43 %
            // 16 = 11, which is processor 3 in the first table and 7 in the second.
            if (!table.empty() && list.processor == table[hash % table.size()]) ++round.onEntryProcessor;
        }
        if (delivery != nullptr) {
            for (const auto& [ordinal, frames] : delivery->RssCounters(vsi).byOrdinal) {
                const auto was = ordinalsBefore.find(ordinal);
                const std::uint64_t earlier = was != ordinalsBefore.end() ? was->second : 0;
                // Ordinals that did not move are left out, and one that is new since the snapshot
                // counts from 0.
                if (frames > earlier) round.perOrdinal[ordinal] = frames - earlier;
            }
        }
        return round;
    }

    // Says the round, queue by queue, and checks it; the processors of the
    // queues' interrupt messages.
    std::set<unsigned> Report(ReceiveBench& receiver, const Round& round, const std::vector<unsigned>& table,
                              const std::map<std::uint32_t, std::uint64_t>& dpcsBefore) {
        // `dpcsBefore` must come from a Dpcs call made after the last change of settings and
        // before Send, or the DPC runs shown include other work.
        const DemoHost::Sayer& say = m_demo.Say();
        HostMachine& machine = receiver.Machine();
        const std::uint16_t vsi = MainVsiOf(machine);
        device::fw::SwitchModel* model = device::fw::FindSwitchModel(*device::fw::Firmware::Find(machine.Device()));
        const device::fw::SwitchVsi* main = model != nullptr ? model->Vsi(vsi) : nullptr;
        auto& connections = machine.Machine().State<sim::InterruptConnections>();
        std::set<unsigned> queueProcessors;
        for (const auto& [ordinal, frames] : round.perOrdinal) {
            // The device counts by ordinal within the VSI, while the interrupt path is found by
            // queue id, so the ordinal is translated first. An ordinal without a queue is skipped,
            // and its processor is then missing from the set checked at the end.
            const std::optional<std::uint16_t> queue =
                main != nullptr ? device::fw::QueueAtOrdinalOf(*main, ordinal) : std::nullopt;
            if (!queue) continue;
            const QueuePath path = PathOf(machine, receiver.Pnp(), *queue);
            const auto was = dpcsBefore.find(path.message);
            // Counted per message, not per queue: queues that share a message show the same number
            // of runs.
            const std::uint64_t dpcs = connections.CountsOf(receiver.Adapter().MiniportHandle(), path.message).dpcRuns -
                                       (was != dpcsBefore.end() ? was->second : 0);
            say(
                Format("  queue %u (ordinal %u): %llu frame(s); vector %u -> message %u on processor %u, %llu DPC "
                       "run(s)",
                       unsigned(*queue), unsigned(ordinal), static_cast<unsigned long long>(frames), path.vector,
                       path.message, path.processor, static_cast<unsigned long long>(dpcs)));
            queueProcessors.insert(path.processor);
            m_demo.Expect(path.bound && dpcs > 0, Format("queue %u's interrupt message ran its DPC", unsigned(*queue)));
        }
        const std::string onEntries =
            table.empty() ? std::string()
                          : Format(", %zu on the processor their table entry names", round.onEntryProcessor);
        say(Format(
            "  %zu list(s) indicated for %zu flow(s): %zu with the hash and type computed here from the frame "
            "and key%s; indications on processor(s) %s",
            round.lists, m_flows.size(), round.hashRight, onEntries.c_str(), Processors(round.processors).c_str()));
        m_demo.Expect(round.completed, "every send completed");
        m_demo.Expect(round.lists == m_flows.size(), "every flow indicated once");
        m_demo.Expect(round.hashRight == round.lists, "every list carries its flow's hash and type");
        if (!table.empty()) {
            // The set reduces the table to its distinct processors. A table of 0 1 2 3 repeated
            // four times names four, so exactly four queues must have taken frames and their
            // interrupts must sit on exactly those processors.
            const std::set<unsigned> named(table.begin(), table.end());
            m_demo.Expect(round.onEntryProcessor == round.lists,
                          "every list indicated on the processor its table entry names");
            m_demo.Expect(round.perOrdinal.size() == named.size(),
                          Format("the flows spread over %zu queue(s)", named.size()));
            m_demo.Expect(queueProcessors == named, "the queues' interrupts on the table's processors");
        }
        return queueProcessors;
    }

    // DPC runs of every granted message so far.
    std::map<std::uint32_t, std::uint64_t> Dpcs(ReceiveBench& receiver) {
        std::map<std::uint32_t, std::uint64_t> runs;
        auto& connections = receiver.Machine().Machine().State<sim::InterruptConnections>();
        // Covers messages without a receive queue too, as it is not yet known which of them the
        // round will use.
        for (std::uint32_t m = 0; m < receiver.Pnp().GrantedMessages().size(); ++m)
            runs[m] = connections.CountsOf(receiver.Adapter().MiniportHandle(), m).dpcRuns;
        return runs;
    }

private:
    // References only: the demo host, the sender, the flows and the key must outlive this object.
    DemoHost& m_demo;
    ReceiveBench& m_sender;
    const std::vector<Flow>& m_flows;
    const std::vector<UCHAR>& m_key;
};

// Keeps the order and the repeats of the table, unlike Processors, because the position of an
// entry matters.
std::string Table(const std::vector<unsigned>& table) {
    std::string text;
    for (unsigned p : table) text += (text.empty() ? "" : " ") + std::to_string(p);
    return text;
}

// Keywords are set before the bench starts. Four queues with eight allowed processors leave room
// to move all queues to processors that had none.
void SetRssKeywords(ReceiveBench& bench) {
    bench.SetKeyword("*RSS", 1);
    bench.SetKeyword("*NumRssQueues", 4);
    bench.SetKeyword("*MaxRssProcessors", kProcessors);
}

// ---------------------------------------------------------------- indirection-entry moves (RSSv2)

constexpr unsigned kV2Queues = 4;

// An NDIS_RECEIVE_SCALE_PARAMETERS_V2 that turns RSS on with `queues`
// queues and as many indirection entries, the hash and the key.
std::vector<UCHAR> ScaleParametersV2(ULONG queues, const std::vector<UCHAR>& key) {
    NDIS_RECEIVE_SCALE_PARAMETERS_V2 p{};
    p.Header = {NDIS_OBJECT_TYPE_RSS_PARAMETERS_V2, 1, sizeof p};
    // The flags name the fields that the driver is to take from this block; a field filled in
    // below without its flag would not be announced as changed.
    p.Flags = NDIS_RECEIVE_SCALE_PARAM_ENABLE_RSS | NDIS_RECEIVE_SCALE_PARAM_HASH_INFO_CHANGED |
              NDIS_RECEIVE_SCALE_PARAM_HASH_KEY_CHANGED | NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_QUEUES_CHANGED |
              NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_ENTRIES_CHANGED;
    p.HashInformation = NdisHashFunctionToeplitz | kHashTypes;
    p.HashSecretKeySize = static_cast<USHORT>(key.size());
    p.HashSecretKeyOffset = sizeof p;
    p.NumberOfQueues = queues;
    // One entry per queue, which lets the moves treat the entry index and the queue's ordinal as
    // the same number.
    p.NumberOfIndirectionTableEntries = queues;
    std::vector<UCHAR> bytes(sizeof p + key.size());
    std::memcpy(bytes.data(), &p, sizeof p);
    std::copy(key.begin(), key.end(), bytes.begin() + sizeof p);
    return bytes;
}

// An NDIS_RSS_SET_INDIRECTION_ENTRIES of one entry of the default vPort:
// `index` to `processor` of group 0.
std::vector<UCHAR> OneEntry(USHORT index, unsigned processor) {
    NDIS_RSS_SET_INDIRECTION_ENTRIES h{};
    h.Header = {NDIS_OBJECT_TYPE_RSS_SET_INDIRECTION_ENTRIES, 1, sizeof h};
    h.RssEntrySize = sizeof(NDIS_RSS_SET_INDIRECTION_ENTRY);
    h.RssEntryTableOffset = sizeof h;
    h.NumberOfRssEntries = 1;
    NDIS_RSS_SET_INDIRECTION_ENTRY e{};
    e.VPortId = NDIS_DEFAULT_VPORT_ID;
    e.IndirectionTableIndex = index;
    e.TargetProcessorNumber = PROCESSOR_NUMBER{0, static_cast<UCHAR>(processor), 0};
    // Preset to a value that none of the checks accepts, so an entry the driver left untouched
    // cannot pass for an applied or a refused one.
    e.EntryStatus = NDIS_STATUS_PENDING;  // the driver writes it
    std::vector<UCHAR> bytes(sizeof h + sizeof e);
    std::memcpy(bytes.data(), &h, sizeof h);
    std::memcpy(bytes.data() + sizeof h, &e, sizeof e);
    return bytes;
}

// The one entry's status in an answer; NDIS_STATUS_FAILURE when the answer
// holds none.
NDIS_STATUS EntryStatusOf(const OidClient::Answer& answer) {
    NDIS_RSS_SET_INDIRECTION_ENTRY e{};
    const std::size_t at = sizeof(NDIS_RSS_SET_INDIRECTION_ENTRIES);
    // The entry lies directly behind the header, as OneEntry laid it out; a shorter answer is
    // reported as a failure instead of being read past its end.
    if (answer.data.size() < at + sizeof e) return NDIS_STATUS_FAILURE;
    std::memcpy(&e, answer.data.data() + at, sizeof e);
    return e.EntryStatus;
}

// The processor of the interrupt message of the queue at each ordinal of
// the machine's main VSI (the default vPort's queues, entry i at ordinal i).
std::map<std::uint8_t, unsigned> EntryProcessors(ReceiveBench& receiver) {
    std::map<std::uint8_t, unsigned> processors;
    HostMachine& machine = receiver.Machine();
    device::fw::SwitchModel* model = device::fw::FindSwitchModel(*device::fw::Firmware::Find(machine.Device()));
    const device::fw::SwitchVsi* main = model != nullptr ? model->Vsi(MainVsiOf(machine)) : nullptr;
    // Without a main VSI the loop does not run and the map is empty. An ordinal without a queue is
    // left out, so callers have to test for its presence.
    for (std::uint8_t ordinal = 0; main != nullptr && ordinal < kV2Queues; ++ordinal) {
        const std::optional<std::uint16_t> queue = device::fw::QueueAtOrdinalOf(*main, ordinal);
        if (queue) processors[ordinal] = PathOf(machine, receiver.Pnp(), *queue).processor;
    }
    return processors;
}

// A processor of the machine that serves none of the entries.
unsigned IdleProcessor(const std::map<std::uint8_t, unsigned>& serving, unsigned after = kProcessors) {
    // `after` is one more processor to avoid; its default of 8 excludes none. With entries served
    // on 0 to 3 the result is 4, or 5 when `after` is 4. The result 8 means that no processor is
    // free.
    for (unsigned p = 0; p < kProcessors; ++p) {
        if (p == after) continue;
        if (std::none_of(serving.begin(), serving.end(), [p](const auto& e) { return e.second == p; })) return p;
    }
    return kProcessors;
}

// B's adapter again at NDIS 6.85 with RSSv2 on its default vPort: four
// queues, A's flows over them; an entry moved at DISPATCH_LEVEL on the
// processor serving its queue is applied there and then; one sent from a
// processor that serves it not is answered NDIS_STATUS_NOT_ACCEPTED, and
// applied when repeated at PASSIVE_LEVEL. The next indications of each
// entry's flows are on its new processor.
void RunEntryMoves(DemoHost& demo, const std::string& sender, ReceiveBench& receiver, RssRun& run,
                   const std::vector<UCHAR>& key) {
    const DemoHost::Sayer& say = demo.Say();
    HostMachine& b = receiver.Machine();
    SetRssKeywords(receiver);
    for (const char* keyword : {"VMQSupported", "*VMQ", "*RssOrVmqPreference", "*RssOnHostVPorts", "RssV2"})
        receiver.SetKeyword(keyword, 1);
    std::string why;
    // The early returns in this function need no cleanup, since the caller stops the receiver
    // whatever happened here.
    if (!demo.Expect(receiver.Start(&why), b.Name() + " adapter with RSSv2: " + why)) return;
    // The major version is in the upper 16 bits and the minor in the lower: 0x00060055 prints as
    // 6.85.
    const std::uint32_t version = b.Machine().State<sim::NdisSettings>().ndisVersion;
    say(Format("%s %s's adapter again at NDIS %u.%u: \"*VMQ\" 1, \"*RssOnHostVPorts\" 1, \"RssV2\" 1",
               At(demo.Host()).c_str(), b.Name().c_str(), version >> 16, version & 0xFFFF));
    OidClient oids(b.Machine(), receiver.Adapter(), version);
    NicSwitchScripts nic(oids);
    // The switch must exist before the RSSv2 request below, which is addressed to its default
    // vPort.
    OidClient::Answer answer = nic.CreateSwitch({});
    say(Format("%s the NIC switch with its default vPort: 0x%08x", At(demo.Host()).c_str(),
               static_cast<unsigned>(answer.status)));
    if (!demo.Expect(answer.status == NDIS_STATUS_SUCCESS, "the NIC switch created")) return;
    OidClient::Options onDefault;
    onDefault.vPort = NDIS_DEFAULT_VPORT_ID;
    answer = oids.Set(OID_GEN_RECEIVE_SCALE_PARAMETERS_V2, ScaleParametersV2(kV2Queues, key), onDefault);
    say(
        Format("%s OID_GEN_RECEIVE_SCALE_PARAMETERS_V2 on the default vPort: RSS on, %u queues and %u indirection "
               "entries, the same hash and key: 0x%08x",
               At(demo.Host()).c_str(), kV2Queues, kV2Queues, static_cast<unsigned>(answer.status)));
    if (!demo.Expect(answer.status == NDIS_STATUS_SUCCESS, "the RSSv2 parameters set")) return;
    std::map<std::uint32_t, std::uint64_t> dpcs = run.Dpcs(receiver);
    // No table is passed, as the RSSv2 parameters carry none. Report then leaves out its table
    // checks, and the spread over the queues is tested here instead.
    Round round = run.Send(receiver, {});
    say(Format("%s %s's flows over the default vPort's queues:", At(demo.Host()).c_str(), sender.c_str()));
    run.Report(receiver, round, {}, dpcs);
    demo.Expect(round.perOrdinal.size() == kV2Queues, Format("the flows spread over %u queue(s)", kV2Queues));

    // One move: `index` to an idle processor, sent from `from`; `passive`
    // whether the driver must refuse it at DISPATCH_LEVEL.
    const auto move = [&](USHORT index, unsigned from, bool passive) {
        const std::map<std::uint8_t, unsigned> serving = EntryProcessors(receiver);
        const auto entry = serving.find(static_cast<std::uint8_t>(index));
        if (!demo.Expect(entry != serving.end(), Format("entry %u has a queue", unsigned(index)))) return;
        const unsigned was = entry->second;
        // An entry that should be accepted at once has to be moved from the processor now serving
        // it, so the `from` argument is replaced and its value does not matter in this case.
        if (!passive) from = was;
        // The target serves no entry yet and differs from the sending processor. This makes the
        // later count on the target clear, because only the moved entry can bring lists there.
        const unsigned target = IdleProcessor(serving, from);
        if (!demo.Expect(target < kProcessors && target != from, "an idle processor to move to")) return;
        const OidClient::EntryMove m =
            oids.SetIndirectionEntries(OneEntry(index, target), static_cast<std::int32_t>(from));
        const NDIS_STATUS first = EntryStatusOf(m.atDispatch);
        say(
            Format("%s OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES at DISPATCH_LEVEL on processor %u (entry %u is "
                   "served on processor %u%s): entry %u to processor %u: 0x%08x, entry status 0x%08x",
                   At(demo.Host()).c_str(), from, unsigned(index), was, from == was ? ", this one" : "",
                   unsigned(index), target, static_cast<unsigned>(m.atDispatch.status), static_cast<unsigned>(first)));
        // The request as a whole succeeds even when its entry is refused; the verdict on the entry
        // is in the entry's own status.
        demo.Expect(m.atDispatch.status == NDIS_STATUS_SUCCESS, "the entry method at DISPATCH_LEVEL succeeded");
        if (passive) {
            demo.Expect(first == NDIS_STATUS_NOT_ACCEPTED && m.repeated,
                        "the entry not accepted at DISPATCH_LEVEL from a processor that does not serve it");
            if (m.repeated) {
                say(Format("%s repeated at PASSIVE_LEVEL: 0x%08x, entry status 0x%08x", At(demo.Host()).c_str(),
                           static_cast<unsigned>(m.atPassive.status),
                           static_cast<unsigned>(EntryStatusOf(m.atPassive))));
            }
            demo.Expect(m.repeated && m.atPassive.status == NDIS_STATUS_SUCCESS &&
                            EntryStatusOf(m.atPassive) == NDIS_STATUS_SUCCESS,
                        "the entry applied at PASSIVE_LEVEL");
        } else {
            demo.Expect(first == NDIS_STATUS_SUCCESS && !m.repeated,
                        "the entry accepted at DISPATCH_LEVEL on its serving processor");
        }
        // Read again from the device's queue and interrupt path, so the check does not rest on the
        // status that the driver returned.
        const std::map<std::uint8_t, unsigned> now = EntryProcessors(receiver);
        const auto moved = now.find(static_cast<std::uint8_t>(index));
        dpcs = run.Dpcs(receiver);
        round = run.Send(receiver, {});
        const auto frames = round.perOrdinal.find(static_cast<std::uint8_t>(index));
        const std::uint64_t entryFrames = frames != round.perOrdinal.end() ? frames->second : 0;
        const auto on = round.perProcessor.find(target);
        const std::size_t onTarget = on != round.perProcessor.end() ? on->second : 0;
        say(
            Format("%s the same flows: entry %u's queue now on processor %u; %llu of them on that queue, %zu "
                   "list(s) indicated on processor %u",
                   At(demo.Host()).c_str(), unsigned(index), moved != now.end() ? moved->second : kProcessors,
                   static_cast<unsigned long long>(entryFrames), onTarget, target));
        run.Report(receiver, round, {}, dpcs);
        demo.Expect(moved != now.end() && moved->second == target,
                    Format("entry %u's queue interrupt on processor %u", unsigned(index), target));
        // Compares two independent counts: frames the device put on the entry's queue, and lists
        // the protocol edge saw on the target. More than zero is required so that an idle queue
        // cannot pass.
        demo.Expect(entryFrames > 0 && onTarget == entryFrames,
                    Format("entry %u's flows indicated on processor %u", unsigned(index), target));
    };
    // If entries 0 to 3 were served on processors 0 to 3, this sends from processor 1 and moves
    // entry 1 to processor 4.
    move(1, kProcessors, false);
    // From a processor that neither serves entry 2 nor is its target.
    const std::map<std::uint8_t, unsigned> serving = EntryProcessors(receiver);
    // Uses the state after the first move. Continuing that example, entry 1 is on 4 and processor
    // 1 is idle, so the loop stops at `from` = 0, which serves entry 0 but not entry 2, and the
    // move goes to processor 1.
    const auto two = serving.find(2);
    unsigned from = 0;
    while (from < kProcessors && ((two != serving.end() && two->second == from) || from == IdleProcessor(serving)))
        ++from;
    move(2, from, true);
}

}  // namespace

int RunRssDemo(const DemoOptions& options, const std::function<void(const std::string&)>& sayLine) {
    // A copy, so that forcing two machines, one processor group and at least eight processors does
    // not touch the caller's options.
    DemoOptions demoOptions = options;
    demoOptions.machines = 2;
    // The tables name processors of group 0.
    demoOptions.topology.groups = 1;
    demoOptions.topology.processorsPerGroup =
        std::max<std::uint16_t>(demoOptions.topology.processorsPerGroup, kProcessors);
    DemoHost demo(demoOptions, sayLine);
    const DemoHost::Sayer& say = demo.Say();
    if (!demo.LoadDriver()) return demo.Finish();
    HostMachine& a = demo.Host().On(0);
    HostMachine& b = demo.Host().On(1);
    // The ports are wired before either adapter starts.
    a.Device().Port(0).ConnectTo(b.Device().Port(0));

    ReceiveBench sender(a, 0);
    auto receiver = std::make_unique<ReceiveBench>(b, 0);
    SetRssKeywords(*receiver);
    std::string why;
    // The receiver is not started when the sender failed, yet both are stopped below, so Stop must
    // accept a bench that has not started.
    if (!demo.Expect(sender.Start(&why), a.Name() + " adapter: " + why) ||
        !demo.Expect(receiver->Start(&why), b.Name() + " adapter: " + why)) {
        receiver->Stop();
        sender.Stop();
        demo.UnloadDrivers();
        return demo.Finish();
    }
    // The key and the flows are locals of this function because RssRun keeps references to them
    // through the last round. The flows are built once both benches run and can give their MAC
    // addresses.
    const std::vector<UCHAR> key = Key();
    const std::vector<Flow> flows = Flows(receiver->Mac(), sender.Mac());
    RssRun run(demo, sender, flows, key);
    say(
        Format("%s port 0 wired to %s port 0; %s's send path sends %zu TCP and %zu UDP flows (one frame each) to "
               "%s (\"*RSS\" 1, \"*NumRssQueues\" 4)",
               a.Name().c_str(), b.Name().c_str(), a.Name().c_str(), kFlowsPerTransport, kFlowsPerTransport,
               b.Name().c_str()));

    // The protocol edge's RSS parameters: processors 0 to 3.
    const std::vector<unsigned> first = {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3};
    // Tied to this receiver's adapter: it serves both tables and must not be used once the
    // receiver is reset. The hashing run makes its own client.
    OidClient oids(b.Machine(), receiver->Adapter(), demoOptions.ndisVersion);
    OidClient::Answer answer = oids.Set(OID_GEN_RECEIVE_SCALE_PARAMETERS, ScaleParameters(first, key));
    say(
        Format("%s OID_GEN_RECEIVE_SCALE_PARAMETERS: Toeplitz, IPv4, TCP and UDP over IPv4, a 40-byte key, table "
               "[%s]: 0x%08x",
               At(demo.Host()).c_str(), Table(first).c_str(), static_cast<unsigned>(answer.status)));
    demo.Expect(answer.status == NDIS_STATUS_SUCCESS, "the RSS parameters set");
    std::map<std::uint32_t, std::uint64_t> dpcs = run.Dpcs(*receiver);
    Round round = run.Send(*receiver, first);
    say(Format("%s %s's flows on %s:", At(demo.Host()).c_str(), a.Name().c_str(), b.Name().c_str()));
    run.Report(*receiver, round, first, dpcs);

    // A new table moves the queues to processors 4 to 7.
    const std::vector<unsigned> second = {4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7};
    // Set on the running adapter without a restart, so the next round shows the queues' interrupts
    // following the table.
    answer = oids.Set(OID_GEN_RECEIVE_SCALE_PARAMETERS, ScaleParameters(second, key));
    say(Format("%s OID_GEN_RECEIVE_SCALE_PARAMETERS: the same hash and key, table [%s]: 0x%08x",
               At(demo.Host()).c_str(), Table(second).c_str(), static_cast<unsigned>(answer.status)));
    demo.Expect(answer.status == NDIS_STATUS_SUCCESS, "the second RSS parameters set");
    dpcs = run.Dpcs(*receiver);
    round = run.Send(*receiver, second);
    say(Format("%s the same flows again:", At(demo.Host()).c_str()));
    const std::set<unsigned> moved = run.Report(*receiver, round, second, dpcs);
    demo.Expect(std::none_of(moved.begin(), moved.end(), [](unsigned p) { return p < 4; }),
                "no queue interrupt left on processors 0 to 3");
    // The old bench is stopped and destroyed before the next is made. Assigning a new one directly
    // would build it while the old still held the same port.
    receiver->Stop();
    receiver.reset();

    receiver = std::make_unique<ReceiveBench>(b, 0);
    RunEntryMoves(demo, a.Name(), *receiver, run, key);
    receiver->Stop();
    receiver.reset();

    // Receive hashing on a single message.
    receiver = std::make_unique<ReceiveBench>(b, 0);
    SetRssKeywords(*receiver);
    receiver->SetKeyword("ReceiveScalingMode", 1);
    receiver->SetKeyword("PreconfigRxHash", 0);
    InterruptGrantChoice single;
    single.messages = 1;
    // The grant choice is made before Start; one message means that the queues cannot have an
    // interrupt each.
    receiver->SetGrantChoice(single);
    // A failed start skips only this round, and the stops and the unload below still run.
    if (demo.Expect(receiver->Start(&why), b.Name() + " adapter on one message: " + why)) {
        say(Format("%s %s's adapter again, on %zu granted message, \"ReceiveScalingMode\" 1 (receive hashing)",
                   At(demo.Host()).c_str(), b.Name().c_str(), receiver->Pnp().GrantedMessages().size()));
        OidClient hashOids(b.Machine(), receiver->Adapter(), demoOptions.ndisVersion);
        answer = hashOids.Set(OID_GEN_RECEIVE_HASH, ReceiveHashParameters(key));
        say(
            Format("%s OID_GEN_RECEIVE_HASH: ENABLE_HASH, Toeplitz, IPv4, TCP and UDP over IPv4, the 40-byte key: "
                   "0x%08x",
                   At(demo.Host()).c_str(), static_cast<unsigned>(answer.status)));
        demo.Expect(answer.status == NDIS_STATUS_SUCCESS, "the receive-hash set");
        dpcs = run.Dpcs(*receiver);
        // Hashing has no table to compare with, so Report checks only the hash values and types,
        // and the processor count is tested separately below.
        round = run.Send(*receiver, {});
        say(Format("%s the same flows:", At(demo.Host()).c_str()));
        run.Report(*receiver, round, {}, dpcs);
        // The one message's interrupt queues a DPC on the processor of each
        // queue's map.
        demo.Expect(round.processors.size() == 4,
                    "the one message's interrupt served the four queues, each on its own "
                    "processor");
    }
    // Both benches stop before the drivers are unloaded, and Finish comes last so that its result
    // covers the checks made up to the end.
    receiver->Stop();
    sender.Stop();
    demo.UnloadDrivers();
    return demo.Finish();
}

}  // namespace host
