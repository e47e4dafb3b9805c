/*
 * Drives two simulated machines through a fixed exchange and judges each adapter's octet counters
 * against two other witnesses: the frames tallied at the far port and the frames the protocol edge
 * was indicated. The work goes in passes over both sides, because a pass relies on what the
 * earlier one left on both: set the filters and take baselines, attach the tallies, send, close
 * the tallies, then query again and compare. A failed setting, query or comparison clears one
 * shared flag but does not stop the run, so the report lines are still produced when the result
 * disagrees.
 */
#include "host/StatisticsExchange.h"

#include <array>
#include <cstring>
#include <memory>

#include "device/Device.h"
#include "device/wire/FrameBuilder.h"
#include "device/wire/Port.h"
#include "host/AdapterDriver.h"
#include "host/DemoText.h"
#include "host/HostMachine.h"
#include "host/OidClient.h"
#include "host/ProtocolEdge.h"
#include "host/ReceiveBench.h"
#include "host/SendEdge.h"
#include "ndis/AdapterRecords.h"
#include "ndis/ndis_adapter.h"
#include "ndis/ndis_attributes.h"
#include "ndis/ndis_statistics.h"

namespace host {

namespace {

using device::wire::MacAddress;

enum Kind { kUnicast, kMulticast, kBroadcast, kKinds };
const char* const kKindNames[kKinds] = {"unicast", "multicast", "broadcast"};

// The broadcast test comes first because FF:FF:FF:FF:FF:FF also has the group bit set, the low bit
// of the first byte. For 01:00:5E:00:00:01 the first byte already breaks the broadcast match, and
// its low bit then gives kMulticast. A frame shorter than six bytes is never broadcast, and an
// empty one counts as unicast.
Kind KindOf(const std::vector<std::uint8_t>& frame) {
    bool broadcast = frame.size() >= 6;
    for (std::size_t i = 0; i < 6 && i < frame.size(); ++i) broadcast = broadcast && frame[i] == 0xFF;
    if (broadcast) return kBroadcast;
    return !frame.empty() && (frame[0] & 1) != 0 ? kMulticast : kUnicast;
}

std::string MacText(const MacAddress& mac) {
    return Format("%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// The IPv4 frames from `source` a port took from the wire while the tally is
// open, by kind (the port's own LLDP and pause frames are not the driver's).
struct Tally {
    MacAddress source{};
    // Cleared once both sides have sent; the receiver then ignores later frames, so the totals
    // stand still while they are compared.
    bool open = true;
    std::array<std::uint64_t, kKinds> bytes{};
    std::array<std::uint64_t, kKinds> frames{};
};

// Copies the value in the host's own byte order, as a ULONG lies in an OID buffer.
std::vector<UCHAR> U32(ULONG value) {
    std::vector<UCHAR> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

// What the passes keep about one machine. Only the difference between the two snapshots is used,
// so traffic from before the exchange does not disturb the comparison; indicatedBefore plays the
// same part for the protocol edge's growing list of received frames.
struct Side {
    HostMachine* machine;
    AdapterDriver* adapter;
    std::unique_ptr<OidClient> oids;
    std::shared_ptr<Tally> fromWire;
    MacAddress mac{};
    NDIS_STATISTICS_INFO before{};
    NDIS_STATISTICS_INFO after{};
    std::size_t indicatedBefore = 0;
};

// Gives false, with *info left as it was, when the query fails or its answer is shorter than the
// whole structure.
bool Statistics(Side& side, NDIS_STATISTICS_INFO* info) {
    const OidClient::Answer answer = side.oids->Query(OID_GEN_STATISTICS, sizeof(NDIS_STATISTICS_INFO));
    if (answer.status != NDIS_STATUS_SUCCESS || answer.data.size() < sizeof(NDIS_STATISTICS_INFO)) return false;
    std::memcpy(info, answer.data.data(), sizeof *info);
    return true;
}

// Subtracts the earlier snapshot a from the later b. The elements stand in the order of Kind, so
// the comparison can index them with the same k as the tallies and kKindNames.
std::array<std::uint64_t, kKinds> Received(const NDIS_STATISTICS_INFO& a, const NDIS_STATISTICS_INFO& b) {
    return {b.ifHCInUcastOctets - a.ifHCInUcastOctets, b.ifHCInMulticastOctets - a.ifHCInMulticastOctets,
            b.ifHCInBroadcastOctets - a.ifHCInBroadcastOctets};
}
std::array<std::uint64_t, kKinds> Sent(const NDIS_STATISTICS_INFO& a, const NDIS_STATISTICS_INFO& b) {
    return {b.ifHCOutUcastOctets - a.ifHCOutUcastOctets, b.ifHCOutMulticastOctets - a.ifHCOutMulticastOctets,
            b.ifHCOutBroadcastOctets - a.ifHCOutBroadcastOctets};
}

}  // namespace

StatisticsExchange ExchangeAndCompareStatistics(HostMachine& a, AdapterDriver& adapterA, HostMachine& b,
                                                AdapterDriver& adapterB, unsigned ndisVersion) {
    StatisticsExchange result;
    const MacAddress listed = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    const MacAddress unlisted = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x02};
    const MacAddress broadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    Side sides[2] = {{&a, &adapterA, nullptr, nullptr}, {&b, &adapterB, nullptr, nullptr}};
    bool ok = true;
    for (Side& side : sides) {
        side.oids = std::make_unique<OidClient>(side.machine->Machine(), *side.adapter, ndisVersion);
        side.mac = CurrentMacOf(*side.adapter);
        // The protocol edge binds: its packet filter and its multicast list.
        const ULONG filter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_BROADCAST;
        const NDIS_STATUS filterStatus = side.oids->Set(OID_GEN_CURRENT_PACKET_FILTER, U32(filter)).status;
        const NDIS_STATUS listStatus =
            side.oids->Set(OID_802_3_MULTICAST_LIST, std::vector<UCHAR>(listed.begin(), listed.end())).status;
        result.lines.push_back(Format("%s protocol edge: packet filter 0x%02X: 0x%08X, multicast list %s: 0x%08X",
                                      side.machine->Machine().Name().c_str(), static_cast<unsigned>(filter),
                                      static_cast<unsigned>(filterStatus), MacText(listed).c_str(),
                                      static_cast<unsigned>(listStatus)));
        ok = ok && filterStatus == NDIS_STATUS_SUCCESS && listStatus == NDIS_STATUS_SUCCESS;
        // The query stands left of the && so that the baseline is taken even when an earlier step
        // has already failed.
        ok = Statistics(side, &side.before) && ok;
        side.indicatedBefore = side.machine->Machine().State<ProtocolEdge>().Received().size();
    }
    // This cannot be merged into the loop above: the tally on side 0 needs the MAC of side 1,
    // which is known only after that loop has visited both.
    for (int s = 0; s < 2; ++s) {
        Side& side = sides[s];
        auto tally = std::make_shared<Tally>();
        tally->source = sides[1 - s].mac;
        side.fromWire = tally;
        // The lambda holds its own share of the tally, which therefore lives as long as the port
        // keeps the receiver. The length test guards the reads that follow: bytes 6 to 11 are the
        // source address and bytes 12 and 13 the EtherType, 0x0800 for IPv4.
        side.machine->Device().Port(0).AddReceiver([tally](const device::wire::Port::Frame& frame) {
            if (!tally->open || frame.size() < 14 || std::memcmp(frame.data() + 6, tally->source.data(), 6) != 0 ||
                frame[12] != 0x08 || frame[13] != 0x00)
                return;
            tally->bytes[KindOf(frame)] += frame.size();
            ++tally->frames[KindOf(frame)];
        });
    }

    // Each side sends the other: two unicast frames, one to the listed
    // group, one to a group not listed, one broadcast.
    for (int s = 0; s < 2; ++s) {
        Side& from = sides[s];
        Side& to = sides[1 - s];
        std::vector<SendList> lists;
        const MacAddress destinations[] = {to.mac, to.mac, listed, unlisted, broadcast};
        // The ten payloads all differ in length: 60, 76, 92, 108 and 124 bytes from side 0, and
        // 100, 116, 132, 148 and 164 from side 1. Bytes booked under the wrong kind or the wrong
        // direction therefore show up in the sums.
        std::size_t payload = 60 + 40 * s;
        for (const MacAddress& destination : destinations) {
            device::wire::FrameSpec spec;
            spec.destination = destination;
            spec.source = from.mac;
            spec.transport = device::wire::FrameSpec::Transport::Udp;
            spec.payload = payload;
            payload += 16;
            SendList list;
            list.buffers.push_back({device::wire::BuildFrame(spec), {}, 0, true});
            lists.push_back(list);
        }
        SendEdge edge(from.machine->Machine());
        edge.Send(*from.adapter, lists);
        // Twenty milliseconds of simulated time let the frames cross and be counted before the
        // completions are collected and the other side starts to send.
        from.machine->Machine().Sim().RunFor(20 * sim::kNsPerMs);
        edge.Collect();
    }
    for (Side& side : sides) side.fromWire->open = false;

    for (int s = 0; s < 2; ++s) {
        Side& side = sides[s];
        const Side& other = sides[1 - s];
        ok = Statistics(side, &side.after) && ok;
        const auto received = Received(side.before, side.after);
        const auto sent = Sent(side.before, side.after);
        const Tally& wire = *side.fromWire;  // what the other side sent, as this port took it
        const Tally& otherWire = *other.fromWire;
        const ProtocolEdge& edge = side.machine->Machine().State<ProtocolEdge>();
        std::array<std::uint64_t, kKinds> indicated{};
        // Starts at the baseline index, so that only frames indicated since then are added up by
        // kind.
        for (std::size_t i = side.indicatedBefore; i < edge.Received().size(); ++i)
            indicated[KindOf(edge.Received()[i].frame)] += edge.Received()[i].dataLength;
        result.lines.push_back(
            Format("%s OID_GEN_STATISTICS after the exchange (bytes):", side.machine->Machine().Name().c_str()));
        for (int k = 0; k < kKinds; ++k) {
            // The group not listed is not indicated: of the multicast bytes
            // the other side sent, the listed group's half.
            const std::uint64_t accepted = indicated[k];
            // The two directions have different references. When side 0 sends its groups with
            // payloads of 92 and 108 bytes, both belong to its sent multicast, since the far port
            // takes both from the wire; side 1's received multicast has to equal what its edge was
            // indicated, which is the 92-byte one alone.
            const bool match = received[k] == accepted && sent[k] == otherWire.bytes[k];
            ok = ok && match;
            result.lines.push_back(
                Format("  %-9s received %5llu (the other side sent %5llu in %llu frames, "
                       "indicated %5llu); sent %5llu (the other side's port took %5llu)%s",
                       kKindNames[k], static_cast<unsigned long long>(received[k]),
                       static_cast<unsigned long long>(wire.bytes[k]), static_cast<unsigned long long>(wire.frames[k]),
                       static_cast<unsigned long long>(accepted), static_cast<unsigned long long>(sent[k]),
                       static_cast<unsigned long long>(otherWire.bytes[k]), match ? "" : "  MISMATCH"));
        }
        // Unicast and broadcast arrive whole; of the multicast only the
        // listed group.
        ok = ok && received[kUnicast] == wire.bytes[kUnicast] && received[kBroadcast] == wire.bytes[kBroadcast] &&
             received[kMulticast] < wire.bytes[kMulticast] && received[kMulticast] != 0;
    }
    result.lines.push_back("  (the frame and total counters are the product's hardware counters: not answered yet)");
    // True only if the filter and list settings and the statistics queries succeeded as well, not
    // just the byte comparisons.
    result.agree = ok;
    return result;
}

}  // namespace host
