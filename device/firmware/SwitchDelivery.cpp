/*
 * Carries a frame from a port or a VSI to the receive queues, logs and wire that ForwardFrame
 * decides on. FromWire and SendFromVsi share Pass, which counts and records the decision and then
 * calls Deliver for each receiving VSI; SendFromVsi alone adds the sender's transmit counters and
 * the transmit on the port. Deliver takes the queue from the decision, else from the VSI's queue
 * map with RssChoice's correction, and falls back to the log. The maps per VSI fill on first use.
 * InstallSwitchDelivery connects the ports and registers the object FindSwitchDelivery looks up.
 */
#include "device/firmware/SwitchDelivery.h"

#include <memory>

#include "device/Device.h"
#include "device/firmware/FirmwareModels.h"
#include "device/firmware/PackageCommands.h"
#include "device/firmware/RssCommands.h"
#include "device/firmware/RssPipeline.h"
#include "device/lan/RssHash.h"
#include "device/firmware/SwitchCommands.h"

namespace device::fw {

namespace {
// Equal to the mark of an unused queue map entry, so the one test queue < kNoQueue in Deliver
// covers both an unknown VSI and a VSI whose first map entry is unused.
constexpr std::uint16_t kNoQueue = 0x7FF;

// The VSI's counters of a frame it received into a queue or sent: bytes and
// the kind of destination.
void CountFrame(Device& device, const SwitchVsi* vsi, std::uint16_t number, const std::vector<std::uint8_t>& frame,
                bool sent) {
    using registers::vsi::Counter;
    // The function and number index the device's register blocks below, and the address test reads
    // six bytes, so all of them are checked first; a frame that fails is left uncounted.
    if (vsi == nullptr || vsi->function >= device.FunctionCount() || number >= registers::vsi::kVsis ||
        frame.size() < 6)
        return;
    bool broadcast = true;
    for (std::size_t i = 0; i < 6; ++i) broadcast = broadcast && frame[i] == 0xFF;
    // Broadcast also has the group bit set, so it must be ruled out before the bit can mean
    // multicast.
    const bool multicast = !broadcast && (frame[0] & 0x01) != 0;
    registers::VsiRegisters& counters = device.Vsis(vsi->function);
    counters.Advance(number, sent ? Counter::TxBytes : Counter::RxBytes, frame.size());
    const Counter kind = broadcast   ? (sent ? Counter::TxBroadcast : Counter::RxBroadcast)
                         : multicast ? (sent ? Counter::TxMulticast : Counter::RxMulticast)
                                     : (sent ? Counter::TxUnicast : Counter::RxUnicast);
    counters.Advance(number, kind, 1);
}
}  // namespace

SwitchDelivery::SwitchDelivery(Firmware& firmware) : m_firmware(firmware) {}

SwitchForwardResult SwitchDelivery::FromWire(std::uint8_t port, const std::vector<std::uint8_t>& frame) {
    ++m_traffic.fromWire;
    return Pass(SwitchFrameSource::FromPort(port), frame);
}

SwitchForwardResult SwitchDelivery::SendFromVsi(std::uint16_t vsi, const std::vector<std::uint8_t>& frame) {
    ++m_traffic.fromVsis;
    const SwitchForwardResult result = Pass(SwitchFrameSource::FromVsi(vsi), frame);
    const SwitchModel* model = FindSwitchModel(m_firmware);
    const SwitchVsi* sender = model != nullptr ? model->Vsi(vsi) : nullptr;
    // A frame the switch dropped still counts as sent by the VSI; a malformed one does not.
    if (!result.malformed) CountFrame(m_firmware.Owner(), sender, vsi, frame, true);
    if (result.toWire) {
        if (sender != nullptr && sender->function < m_firmware.Owner().FunctionCount()) {
            ++m_traffic.toWire;
            m_firmware.Owner().Port(sender->function).Transmit(frame);
        }
    }
    return result;
}

SwitchForwardResult SwitchDelivery::Pass(SwitchFrameSource source, const std::vector<std::uint8_t>& frame) {
    const SwitchForwardResult result = ForwardFrame(m_firmware, source, frame.data(), frame.size());
    if (result.malformed) ++m_traffic.malformed;
    if (result.dropped) ++m_traffic.dropped;
    // Looks at receiving VSIs alone, so a sent frame that only leaves on the wire is counted here
    // as well.
    if (!result.malformed && !result.dropped && result.vsis.empty()) ++m_traffic.reachedNone;
    m_decisions.push_back({sim::Now(), source, frame, result});
    if (m_decisions.size() > kDecisionCapacity) m_decisions.pop_front();
    for (std::uint16_t vsi : result.vsis) Deliver(vsi, result, source, frame);
    return result;
}

void SwitchDelivery::Deliver(std::uint16_t vsi, const SwitchForwardResult& result, SwitchFrameSource source,
                             const std::vector<std::uint8_t>& frame) {
    // Each delivery raises frames and then exactly one of queued, noDescriptor, dmaFaults and
    // logged, so those four add up to frames.
    VsiDeliveryCounters& counters = m_counters[vsi];
    ++counters.frames;
    counters.bytes += frame.size();
    const SwitchModel* model = FindSwitchModel(m_firmware);
    const SwitchVsi* target = model != nullptr ? model->Vsi(vsi) : nullptr;
    std::uint16_t queue = kNoQueue;
    std::optional<std::uint32_t> hash;
    if (target != nullptr) {
        auto named = result.queues.find(vsi);
        queue = named != result.queues.end() ? named->second.first : FirstQueueOf(*target);
        // RssChoice gets the first queue in place and overwrites it only when the hash leads to a
        // queue of the VSI. A queue action skips this step, so such a frame carries no hash.
        if (named == result.queues.end()) hash = RssChoice(vsi, *target, frame, queue);
    }
    Device& device = m_firmware.Owner();
    if (target != nullptr && queue < kNoQueue && target->function < device.FunctionCount()) {
        lan::ReceiveEngine& engine = device.RxEngine(target->function);
        if (engine.Ready(queue)) {
            const auto tags = static_cast<lan::RxTagHandling>(ReceiveTagModeOf(*target));
            switch (engine.Receive(queue, frame.data(), frame.size(), tags, hash)) {
            case lan::RxOutcome::Written:
                ++counters.queued;
                CountFrame(device, target, vsi, frame, false);
                return;
            case lan::RxOutcome::NoDescriptor:
                ++counters.noDescriptor;
                device.Vsis(target->function).Advance(vsi, registers::vsi::Counter::RxDiscards, 1);
                return;
            case lan::RxOutcome::DmaFault: ++counters.dmaFaults; return;
            // Leaves the switch for the log below, as for a queue that was not ready beforehand.
            case lan::RxOutcome::NotReady: break;
            }
        }
    }
    ++counters.logged;
    std::deque<DeliveredFrame>& log = m_logs[vsi];
    log.push_back({sim::Now(), source, queue, frame});
    if (log.size() > kLogCapacity) {
        log.pop_front();
        ++counters.logOverflow;
    }
}

// Works from key to table to fields and gives up with no hash at the first one absent. The queue
// argument must already hold the fallback, since it is left alone on those paths.
std::optional<std::uint32_t> SwitchDelivery::RssChoice(std::uint16_t vsi, const SwitchVsi& target,
                                                       const std::vector<std::uint8_t>& frame, std::uint16_t& queue) {
    const RssModel* rss = FindRssModel(m_firmware);
    const VsiRss* state = rss != nullptr ? rss->Vsi(vsi) : nullptr;
    if (state == nullptr || !state->key) return std::nullopt;
    // The VSI's own table, else the PF table programmed through it.
    const RssLookupTable* table = nullptr;
    // An empty table is passed over like an absent one, which also keeps the modulo by the table
    // size below from dividing by zero.
    for (std::uint8_t type : {std::uint8_t(0), std::uint8_t(1)}) {
        auto it = state->tables.find(type);
        if (it != state->tables.end() && !it->second.entries.empty()) {
            table = &it->second;
            break;
        }
    }
    if (table == nullptr) return std::nullopt;
    // The fields the RSS profile of the frame's packet type selects for the
    // VSI's group; no profile, no hash.
    const PackageModel* package = FindPackageModel(m_firmware);
    Device& device = m_firmware.Owner();
    if (package == nullptr || target.function >= device.FunctionCount()) return std::nullopt;
    const lan::ReceiveEngine& engine = device.RxEngine(target.function);
    const auto words = RssExtractionWords(*package, vsi, engine.PacketType(frame.data(), frame.size()));
    const auto fields =
        words ? lan::ExtractRssFields(frame.data(), frame.size(),
                                      lan::LocateHeaders(frame.data(), frame.size(), engine.TunnelPortLookup()), *words)
              : std::nullopt;
    if (!fields) {
        ++m_rssCounters[vsi].noProfile;
        return std::nullopt;
    }
    const std::uint32_t value =
        lan::ToeplitzHash(state->key->data(), state->key->size(), fields->bytes.data(), fields->length);
    // With 128 entries a hash of 709 picks entry 69; if that holds ordinal 5 and the VSI's
    // contiguous map starts at queue 32, the frame goes to queue 37.
    const std::uint8_t ordinal = table->entries[value % table->entries.size()];
    const std::optional<std::uint16_t> chosen = QueueAtOrdinalOf(target, ordinal);
    if (chosen) {
        queue = *chosen;
        ++m_rssCounters[vsi].byOrdinal[ordinal & 0x7F];
    } else {
        ++m_rssCounters[vsi].outsideMap;
    }
    return value;
}

// An unknown VSI gets a shared empty object, so reading never adds a map entry and the returned
// reference is valid either way.
const SwitchDelivery::VsiRssCounters& SwitchDelivery::RssCounters(std::uint16_t vsi) const {
    static const VsiRssCounters kNone;
    auto it = m_rssCounters.find(vsi);
    return it == m_rssCounters.end() ? kNone : it->second;
}

const std::deque<DeliveredFrame>& SwitchDelivery::Log(std::uint16_t vsi) const {
    static const std::deque<DeliveredFrame> kEmpty;
    auto it = m_logs.find(vsi);
    return it == m_logs.end() ? kEmpty : it->second;
}

const VsiDeliveryCounters& SwitchDelivery::Counters(std::uint16_t vsi) const {
    static const VsiDeliveryCounters kNone;
    auto it = m_counters.find(vsi);
    return it == m_counters.end() ? kNone : it->second;
}

// References handed out by Log for a VSI with entries die here. The counters stay, so logged can
// exceed what the log holds.
void SwitchDelivery::ClearLogs() { m_logs.clear(); }

SwitchDelivery& InstallSwitchDelivery(Firmware& firmware) {
    // Without this a second call would add another receiver to each port and every wire frame
    // would be delivered twice.
    if (SwitchDelivery* existing = FindSwitchDelivery(firmware)) return *existing;
    auto delivery = std::make_shared<SwitchDelivery>(firmware);
    Device& device = firmware.Owner();
    // The ports' feeds keep the data path; it serves only while its firmware
    // is the device's.
    Firmware* owner = &firmware;
    for (std::size_t i = 0; i < device.FunctionCount(); ++i) {
        // The captured shared pointer keeps the delivery object alive as long as the port holds
        // the receiver. The owner pointer is only compared, and the comparison comes before any
        // use of the delivery's firmware reference.
        device.Port(i).AddReceiver([delivery, owner, &device, i](const std::vector<std::uint8_t>& frame) {
            if (Firmware::Find(device) == owner) delivery->FromWire(std::uint8_t(i), frame);
        });
    }
    FirmwareModels<SwitchDelivery>::Register(firmware, delivery);
    return *delivery;
}

SwitchDelivery* FindSwitchDelivery(Firmware& firmware) { return FirmwareModels<SwitchDelivery>::Find(firmware); }

}  // namespace device::fw
