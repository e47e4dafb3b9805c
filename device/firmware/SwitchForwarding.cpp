// Forwarding in the firmware's embedded switch.
#include "device/firmware/SwitchForwarding.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>
#include <optional>

#include "device/firmware/LittleEndian.h"
#include "device/firmware/PackageCommands.h"
#include "device/firmware/SwitchCommands.h"
#include "device/wire/Ethernet.h"

namespace device::fw {

namespace {

using wire::Be16;
using wire::kEtherTypeLldp;
using wire::kTaggedHeader;
using wire::kTpidCustomer;
using wire::kTpidService;
using wire::kUntaggedHeader;
using wire::kVlanIdMask;
// Reaches through the VLAN word at bytes 14 and 15, the last one HeaderMatches and OnVlanList
// read.
constexpr std::size_t kRuleHeader = 16;

// Recipes of the predefined lookups.
constexpr std::uint16_t kEthertype = 0;
constexpr std::uint16_t kMac = 1;
constexpr std::uint16_t kMacVlan = 2;
constexpr std::uint16_t kPromisc = 3;
constexpr std::uint16_t kVlan = 4;
constexpr std::uint16_t kDefault = 5;
constexpr std::uint16_t kEthertypeMac = 8;
constexpr std::uint16_t kPromiscVlan = 9;

// A receive rule's source is a port and a transmit rule's source is a VSI; AppliesTo compares them
// accordingly.
constexpr std::uint16_t kRuleReceive = 0;
constexpr std::uint16_t kRuleTransmit = 1;

// The action word.
constexpr std::uint32_t kKindMask = 0x3;
// The kind has to be read before the higher bits, because they overlap: bits 15 to 17 are the
// queue region's exponent in a queue action, but the pruning directions and the valid flag in the
// others.
constexpr std::uint32_t kKindForward = 0;
constexpr std::uint32_t kKindQueue = 1;
constexpr std::uint32_t kKindPrune = 2;
constexpr std::uint32_t kLoopback = 1u << 2;
constexpr std::uint32_t kLanEnable = 1u << 3;
constexpr std::uint32_t kIsList = 1u << 14;
constexpr std::uint32_t kValid = 1u << 17;
constexpr std::uint32_t kDrop = 1u << 18;
constexpr std::uint32_t kPruneEgress = 1u << 15;
constexpr std::uint32_t kPruneIngress = 1u << 16;

// Bits 4 to 13 hold a VSI number, or a list number when kIsList is set. For example 0x20050 is a
// valid forward action to VSI 5.
std::uint16_t VsiOf(std::uint32_t action) { return std::uint16_t((action >> 4) & 0x3FF); }

// VSI properties the switch reads.
constexpr std::size_t kSwitchFlags = 3;
constexpr std::uint8_t kSourcePruning = 0x80;
constexpr std::uint8_t kAllowLoopback = 0x20;
constexpr std::size_t kSwitchFlags2 = 4;
constexpr std::uint8_t kRxVlanPruning = 0x01;
constexpr std::size_t kSecurityFlags = 6;
constexpr std::uint8_t kTxVlanPruning = 0x10;
constexpr std::size_t kMappingFlags = 28;
constexpr std::uint8_t kNonContiguous = 0x01;
// The map takes 2 * 16 bytes from byte 30, so a VSI's properties must be at least 62 bytes long
// for the helpers that read it.
constexpr std::size_t kQueueMap = 30;
constexpr std::size_t kQueueMapEntries = 16;
constexpr std::uint16_t kQueueUnused = 0x7FF;
constexpr std::size_t kVlanFlags = 12;

// What the predefined recipes compare. An untagged frame keeps the customer TPID and VLAN 0, so a
// VLAN rule written for that pair covers untagged frames.
struct Frame {
    std::array<std::uint8_t, 6> destination{};
    std::uint16_t tpid = kTpidCustomer;
    std::uint16_t vlan = 0;
    std::uint16_t etherType = 0;
};

std::optional<Frame> Parse(const std::uint8_t* bytes, std::size_t length) {
    if (bytes == nullptr || length < kUntaggedHeader) return std::nullopt;
    Frame f;
    std::copy(bytes, bytes + 6, f.destination.begin());
    const std::uint16_t type = Be16(bytes + 12);
    if (type == kTpidCustomer || type == kTpidService) {
        if (length < kTaggedHeader) return std::nullopt;  // a tag with no room
        f.tpid = type;
        // The priority bits are masked off: a tag word of 0x2005 is VLAN 5.
        f.vlan = Be16(bytes + 14) & kVlanIdMask;
        f.etherType = Be16(bytes + 16);
    } else {
        f.etherType = type;
    }
    return f;
}

enum class Class { Unicast, Multicast, Broadcast };
// Needs six readable bytes. Broadcast is tested first because its first byte also has the group
// bit.
Class ClassOf(const std::uint8_t* mac) {
    if (std::all_of(mac, mac + 6, [](std::uint8_t b) { return b == 0xFF; })) return Class::Broadcast;
    return (mac[0] & 0x01) ? Class::Multicast : Class::Unicast;
}

// Compares only the parts the rule's recipe names. Bytes 12 and 13 of the rule header are an
// EtherType for some recipes and a TPID for others, so both readings are prepared and the recipe
// picks one. VLAN and default rules never match here: OnVlanList and the second pass of Run handle
// them.
bool HeaderMatches(const SwitchRule& r, const Frame& f) {
    if (r.header.size() < kRuleHeader) return false;
    const std::uint8_t* h = r.header.data();
    const bool destination = std::equal(f.destination.begin(), f.destination.end(), h);
    const bool etherType = Be16(h + 12) == f.etherType;
    const bool cls = ClassOf(h) == ClassOf(f.destination.data());
    // The tag a rule is written for: its TPID and VLAN id.
    const bool vlan = Be16(h + 12) == f.tpid && Be16(h + 14) == f.vlan;
    switch (r.recipe) {
    case kEthertype: return etherType;
    case kMac: return destination;
    case kMacVlan: return destination && vlan;
    case kPromisc: return cls;
    case kEthertypeMac: return etherType && destination;
    case kPromiscVlan: return cls && vlan;
    default: return false;
    }
}

// The map has two forms: sixteen separate queue numbers, or a first queue and a count. In the
// second form first 8 and count 4 own queues 8 to 11.
bool OwnsQueue(const SwitchVsi& vsi, std::uint16_t queue) {
    const std::uint8_t* p = vsi.properties.data();
    const std::uint8_t* map = p + kQueueMap;
    if (p[kMappingFlags] & kNonContiguous) {
        for (std::size_t i = 0; i < kQueueMapEntries; ++i) {
            const std::uint16_t q = Le16(map + 2 * i);
            if (q != kQueueUnused && q == queue) return true;
        }
        return false;
    }
    // Held in 32 bits so that first + count cannot wrap at 65536.
    const std::uint32_t first = Le16(map);
    const std::uint32_t count = Le16(map + 2);
    return queue >= first && queue < first + count;
}

// Where each protocol's header starts in a frame, or in the frame template
// of an advanced rule, by the protocol ids of the switch's field vectors:
// the outer Ethernet header (1), its EtherType (9) and tag (17), IPv4 (32),
// UDP (52), GRE carrying Ethernet (64, NVGRE) and the inner Ethernet (4),
// IPv4 (33), TCP (49) and UDP (53) headers. Every step stays inside the
// bytes given.
constexpr std::uint8_t kProtoOuterMac = 1;
constexpr std::uint8_t kProtoInnerMac = 4;
constexpr std::uint8_t kProtoEthertype = 9;
constexpr std::uint8_t kProtoVlan = 17;
constexpr std::uint8_t kProtoOuterIpv4 = 32;
constexpr std::uint8_t kProtoInnerIpv4 = 33;
constexpr std::uint8_t kProtoInnerTcp = 49;
constexpr std::uint8_t kProtoOuterUdp = 52;
constexpr std::uint8_t kProtoInnerUdp = 53;
constexpr std::uint8_t kProtoNvgre = 64;
// Not a header, so Walk never records it; AdvancedMatches handles it before looking up an offset.
constexpr std::uint8_t kProtoMetadata = 255;

// A header that is absent, cut short or not reached by Walk has no entry, so readers have to use
// find and treat a miss as no match.
struct Layout {
    std::map<std::uint8_t, std::size_t> at;  // protocol id -> offset of its header
    bool tunnelled = false;
};

// An IPv4 header at `at`: the offset past it and its protocol, or nothing.
std::optional<std::pair<std::size_t, std::uint8_t>> Ipv4(const std::uint8_t* p, std::size_t length, std::size_t at) {
    if (at + 20 > length || (p[at] >> 4) != 4) return std::nullopt;
    // The header length is counted in 32-bit words, so a first byte of 0x46 means 24 bytes
    // including options. Less than 20 is not a valid header.
    const std::size_t size = std::size_t(p[at] & 0x0F) * 4;
    if (size < 20 || at + size > length) return std::nullopt;
    return std::make_pair(at + size, p[at + 9]);
}

// Goes from header to header and returns what it has at the first one that does not fit or is of
// another kind. It runs on frames and on rule templates alike, so both get offsets by the same
// rules.
Layout Walk(const std::uint8_t* p, std::size_t length) {
    Layout l;
    if (length < kUntaggedHeader) return l;
    l.at[kProtoOuterMac] = 0;
    std::size_t type = 12;
    if (const std::uint16_t t = Be16(p + 12); (t == kTpidCustomer || t == kTpidService) && length >= kTaggedHeader) {
        l.at[kProtoVlan] = 12;
        // With a tag the real EtherType is four bytes later, and the IPv4 header starts at 18
        // instead of 14.
        type = 16;
    }
    l.at[kProtoEthertype] = type;
    if (Be16(p + type) != 0x0800) return l;
    const auto outer = Ipv4(p, length, type + 2);
    if (!outer) return l;
    l.at[kProtoOuterIpv4] = type + 2;
    const std::size_t next = outer->first;
    // Outer UDP ends the walk, and tunnelled stays false; only GRE carrying Ethernet goes on to
    // inner headers.
    if (outer->second == 17 && next + 8 <= length) {
        l.at[kProtoOuterUdp] = next;
        return l;
    }
    if (outer->second != 47 || next + 4 > length || Be16(p + next + 2) != 0x6558) return l;
    // GRE: a checksum, a key and a sequence number each add four bytes.
    const std::uint16_t flags = Be16(p + next);
    // Flags of 0x2000, a key alone, give 8 bytes. After an untagged Ethernet header and a 20-byte
    // IPv4 header the inner frame then starts at 14 + 20 + 8 = 42.
    const std::size_t gre = 4 + ((flags & 0x8000) ? 4 : 0) + ((flags & 0x2000) ? 4 : 0) + ((flags & 0x1000) ? 4 : 0);
    const std::size_t inner = next + gre;
    if (inner + kUntaggedHeader > length) return l;
    l.at[kProtoNvgre] = next;
    l.at[kProtoInnerMac] = inner;
    l.tunnelled = true;
    if (Be16(p + inner + 12) != 0x0800) return l;
    const auto in = Ipv4(p, length, inner + kUntaggedHeader);
    if (!in) return l;
    l.at[kProtoInnerIpv4] = inner + kUntaggedHeader;
    // Eight bytes must be present for TCP as well as UDP, so an entry promises only that much;
    // AdvancedMatches checks the bounds of each word again.
    if (in->first + 8 <= length && (in->second == 17 || in->second == 6))
        l.at[in->second == 17 ? kProtoInnerUdp : kProtoInnerTcp] = in->first;
    return l;
}

// One frame on its way through the switch.
class Pass {
public:
    // Keeps a reference to the parsed frame and a pointer to its bytes, so it must not outlive the
    // caller's buffers. The headers are located once here and shared by every advanced rule.
    Pass(Firmware& fw, SwitchModel& model, const Frame& frame, const std::uint8_t* bytes, std::size_t length,
         SwitchFrameSource source, std::uint8_t function)
        : m_fw(fw), m_model(model), m_frame(frame), m_bytes(bytes), m_length(length), m_layout(Walk(bytes, length)),
          m_source(source), m_function(function) {}

    // The order matters: transmit VLAN pruning first, then the specific rules and LLDP filters,
    // the default rules only if none of those matched, then drops, and last the pruning of the
    // receivers.
    SwitchForwardResult Run() {
        SwitchForwardResult result;
        const SwitchVsi* sender = Sender();
        // No rule is at fault here, so dropRule stays empty, which tells this drop apart from one
        // made by a rule.
        if (sender != nullptr && (sender->properties[kSecurityFlags] & kTxVlanPruning) &&
            !OnVlanList(m_source.id, kPruneEgress)) {
            result.dropped = true;
            return result;
        }
        bool matched = false;
        std::optional<std::uint16_t> drop;
        for (const auto& [index, rule] : m_model.Rules()) {
            // All matching rules are applied and their receivers joined. The |= evaluates Take
            // even when matched is already true; a short-circuit || would stop after the first
            // match.
            if (rule.recipe != kDefault && AppliesTo(rule) && Matches(rule)) matched |= Take(index, rule, result, drop);
        }
        if (FromWire() && m_frame.etherType == kEtherTypeLldp) {
            // A filter counts as a match, so an LLDP frame it takes does not go to the default
            // rules too.
            for (const auto& [function, vsi] : m_model.LldpFilters()) {
                if (function != m_function) continue;
                result.vsis.insert(vsi);
                matched = true;
            }
        }
        if (!matched) {
            for (const auto& [index, rule] : m_model.Rules()) {
                if (rule.recipe == kDefault && AppliesTo(rule)) matched |= Take(index, rule, result, drop);
            }
        }
        // One drop action outweighs every forward, whatever their order, so the receivers, queues
        // and wire flag gathered so far are discarded with the old result.
        if (drop) {
            SwitchForwardResult dropped;
            dropped.dropped = true;
            dropped.dropRule = drop;
            return dropped;
        }
        // A sent frame that no rule claimed leaves on the wire. A frame from the wire in the same
        // position simply reaches no VSI.
        if (!matched && sender != nullptr) result.toWire = true;
        Prune(result, sender);
        return result;
    }

private:
    const SwitchVsi* Sender() const {
        return m_source.kind == SwitchFrameSource::Kind::Vsi ? m_model.Vsi(m_source.id) : nullptr;
    }
    bool FromWire() const { return m_source.kind == SwitchFrameSource::Kind::Port; }

    bool AppliesTo(const SwitchRule& r) const {
        if (r.function != m_function) return false;
        if (r.type == kRuleReceive) return FromWire() && r.source == m_source.id;
        if (r.type != kRuleTransmit) return false;
        // Address rules are written as transmit rules by the VSI that has the address, but they
        // apply to frames from any source of the function. That is how a wire frame reaches the
        // VSI; other transmit rules apply only to what their source VSI sends.
        if (r.recipe == kMac || r.recipe == kMacVlan) return true;  // the address's owner
        return !FromWire() && r.source == m_source.id;
    }

    // The VSIs an action word names (a VSI or a list of the given kind).
    std::set<std::uint16_t> Members(std::uint32_t action, bool pruning) {
        // Forwarding and pruning lists are looked up by kind. An absent list gives no members, so
        // its rule can match and still reach nobody.
        if (!(action & kIsList)) return {VsiOf(action)};
        const SwitchVsiList* list = m_model.List(m_fw, VsiOf(action), pruning);
        return list != nullptr ? list->vsis : std::set<std::uint16_t>{};
    }

    // Looks for a pruning rule of the frame's TPID and VLAN with the given direction bit that has
    // the VSI as a member. Without such a rule the answer is false, so a pruned VSI passes only
    // the VLANs it was added to.
    bool OnVlanList(std::uint16_t vsi, std::uint32_t direction) {
        for (const auto& [index, rule] : m_model.Rules()) {
            if (rule.function != m_function || rule.recipe != kVlan || rule.header.size() < kRuleHeader) continue;
            if ((rule.action & kKindMask) != kKindPrune || !(rule.action & direction)) continue;
            const std::uint8_t* h = rule.header.data();
            if (Be16(h + 12) != m_frame.tpid || Be16(h + 14) != m_frame.vlan) continue;
            if (Members(rule.action, true).count(vsi) != 0) return true;
        }
        return false;
    }

    // Applies a matched rule's action; false when the rule does not forward.
    bool Take(std::uint16_t index, const SwitchRule& rule, SwitchForwardResult& result,
              std::optional<std::uint16_t>& drop) {
        const std::uint32_t a = rule.action;
        std::set<std::uint16_t> to;
        std::optional<SwitchQueueTarget> queue;
        switch (a & kKindMask) {
        case kKindForward:
            if (!(a & kValid)) return false;
            if (a & kDrop) {
                // Only the first dropping rule met is reported. Returning true keeps the default
                // rules from running for this frame.
                if (!drop) drop = index;
                return true;
            }
            to = Members(a, false);
            break;
        case kKindQueue: {
            // The queue is in bits 4 to 14 and the size's exponent in bits 15 to 17: 0x10081 names
            // queue 8 and a region of 1 << 2 = 4 queues.
            queue = SwitchQueueTarget{std::uint16_t((a >> 4) & 0x7FF), std::uint16_t(1u << ((a >> 15) & 0x7))};
            // A queue action names no VSI, so the receivers are the function's VSIs whose queue
            // map has the region's first queue.
            for (const auto& [number, vsi] : m_model.Vsis())
                if (vsi.function == m_function && OwnsQueue(vsi, queue->first)) to.insert(number);
            break;
        }
        default:
            return false;
        }
        if (!FromWire()) {
            if (a & kLanEnable) result.toWire = true;
            const SwitchVsi* sender = Sender();
            // The sender exists here, because Forward refuses a VSI the model lacks. Local
            // delivery needs both the rule's loopback bit and the sender's permission; without
            // them the rule still counts as matched, so neither the default rules nor the fallback
            // to the wire apply.
            if (!(a & kLoopback) || !(sender->properties[kSwitchFlags] & kAllowLoopback)) return true;
        }
        for (std::uint16_t vsi : to) {
            result.vsis.insert(vsi);
            // If several queue rules reach the same VSI the last one applied decides, and a plain
            // forward rule leaves an earlier choice in place.
            if (queue) result.queues[vsi] = *queue;
        }
        return true;
    }

    // Only VSIs of the port, never the sender with source pruning, and with
    // receive pruning only the members of the frame's VLAN.
    void Prune(SwitchForwardResult& result, const SwitchVsi* sender) {
        for (auto it = result.vsis.begin(); it != result.vsis.end();) {
            const SwitchVsi* vsi = m_model.Vsi(*it);
            bool keep = vsi != nullptr && vsi->function == m_function;
            // The sender test keeps a port's number from being taken for the VSI of the same
            // number.
            if (keep && sender != nullptr && *it == m_source.id && (sender->properties[kSwitchFlags] & kSourcePruning))
                keep = false;
            if (keep && (vsi->properties[kSwitchFlags2] & kRxVlanPruning) && !OnVlanList(*it, kPruneIngress))
                keep = false;
            if (keep) {
                ++it;
            } else {
                // The queue entry goes first, since erasing from the set ends the life of the
                // number that the iterator points to.
                result.queues.erase(*it);
                it = result.vsis.erase(it);
            }
        }
    }

    bool Matches(const SwitchRule& rule) {
        // A recipe the model holds is judged by its chain, even if its number is also one of the
        // predefined ones.
        if (m_model.Recipes().count(rule.recipe) != 0) return AdvancedMatches(rule);
        return HeaderMatches(rule, m_frame);
    }

    // A rule of a composed recipe: its header is a frame template. Each word
    // the chain's recipes look at - a field-vector word of a switch profile
    // the recipe is mapped to: {protocol id, offset} - is compared, under its
    // mask, at the same place in the frame and in the template; the
    // tunnel-flag metadata word asks for a tunnelled frame. The rule matches
    // through any mapped profile whose words it finds in both.
    bool AdvancedMatches(const SwitchRule& rule) {
        const PackageModel* package = FindPackageModel(m_fw);
        const auto* vectors = package != nullptr ? package->Table(PipelineBlocks().front().base + 6) : nullptr;
        // The profile's recipes are a 64-bit map, and shifting by 64 or more would be undefined.
        if (vectors == nullptr || rule.recipe >= 64) return false;
        const std::vector<std::uint8_t>& chain = m_model.Recipes().at(rule.recipe);
        const std::size_t elements = chain.size() / 64;
        const Layout templ = Walk(rule.header.data(), rule.header.size());
        for (const auto& [profile, recipes] : m_model.ProfileRecipes()) {
            auto fv = vectors->find(profile);
            if (!(recipes & (1ull << rule.recipe)) || fv == vectors->end()) continue;
            std::size_t compared = 0;
            bool equal = true;
            for (std::size_t i = 0; i < elements && equal; ++i) {
                const std::uint8_t* e = &chain[i * 64];
                // In a chain of several recipes the root's lookups refer to the others' results,
                // not to frame words. A single recipe is compared even with this bit set.
                if (elements > 1 && (e[16] & 0x80)) continue;  // the root joins its members' results
                for (std::size_t k = 1; k < 5 && equal; ++k) {  // lookup 0 is the switch id
                    const std::uint8_t index = e[17 + k];
                    // Lookups 1 to 4 have their indexes in bytes 18 to 21 and their little-endian
                    // masks in bytes 24 to 31 of the 64-byte element. A set top bit in the index
                    // or a zero mask means the lookup is unused.
                    const std::uint16_t mask = Le16(e + 22 + 2 * k);
                    if ((index & 0x80) || mask == 0) continue;
                    // Field-vector words take four bytes: index 5 starts at byte 20, with the
                    // protocol id there and the offset in bytes 21 and 22.
                    const std::size_t at = std::size_t(index & 0x3F) * 4;
                    if (at + 4 > fv->second.size()) {
                        equal = false;
                        break;
                    }
                    const std::uint8_t protocol = fv->second[at];
                    const std::uint16_t offset = Le16(&fv->second[at + 1]);
                    if (protocol == kProtoMetadata) {
                        equal = m_layout.tunnelled;
                        continue;
                    }
                    auto f = m_layout.at.find(protocol);
                    auto t = templ.at.find(protocol);
                    // Both words must lie fully inside their buffers before they are read; a
                    // header absent on either side fails this profile, and the next one is tried.
                    if (f == m_layout.at.end() || t == templ.at.end() || f->second + offset + 2 > m_length ||
                        t->second + offset + 2 > rule.header.size()) {
                        equal = false;
                        break;
                    }
                    // Only the bits in the mask count: with 0x0FFF a frame word of 0xA005 equals a
                    // template word of 0x0005.
                    equal = (Be16(m_bytes + f->second + offset) & mask) ==
                            (Be16(rule.header.data() + t->second + offset) & mask);
                    ++compared;
                }
            }
            // At least one word must have been compared, so a profile with only unused lookups or
            // the tunnel flag does not match everything.
            if (equal && compared != 0) return true;
        }
        return false;
    }

    Firmware& m_fw;
    SwitchModel& m_model;
    const Frame& m_frame;
    const std::uint8_t* m_bytes;
    std::size_t m_length;
    Layout m_layout;
    SwitchFrameSource m_source;
    std::uint8_t m_function;
};

}  // namespace

// Entry 0 is the first queue in both map forms. In the separate form it can be the unused mark
// 0x7FF, which the caller has to test for.
std::uint16_t FirstQueueOf(const SwitchVsi& vsi) { return Le16(vsi.properties.data() + kQueueMap); }

// The inverse view of OwnsQueue: with first 32 and count 8, ordinal 3 is queue 35 and ordinal 8
// has none. In the separate form an unused entry also has none.
std::optional<std::uint16_t> QueueAtOrdinalOf(const SwitchVsi& vsi, std::uint32_t ordinal) {
    const std::uint8_t* p = vsi.properties.data();
    const std::uint8_t* map = p + kQueueMap;
    if (p[kMappingFlags] & kNonContiguous) {
        if (ordinal >= kQueueMapEntries) return std::nullopt;
        const std::uint16_t q = Le16(map + 2 * ordinal);
        if (q == kQueueUnused) return std::nullopt;
        return q;
    }
    const std::uint32_t count = Le16(map + 2);
    if (ordinal >= count) return std::nullopt;
    return std::uint16_t(Le16(map) + ordinal);
}

std::uint8_t ReceiveTagModeOf(const SwitchVsi& vsi) {
    // The mode is in bits 3 and 4, and mode 1 is reported as 3, so the result is 0, 2 or 3: flags
    // of 0x08 give 3 and 0x10 give 2. SwitchDelivery casts it to the receive engine's tag
    // handling.
    const std::uint8_t mode = (vsi.properties[kVlanFlags] >> 3) & 0x3;
    return mode == 1 ? 3 : mode;
}

SwitchForwarding::SwitchForwarding(Firmware& firmware) : m_firmware(firmware), m_model(FindSwitchModel(firmware)) {}

SwitchForwardResult SwitchForwarding::Forward(SwitchFrameSource source, const std::uint8_t* frame, std::size_t length) {
    SwitchForwardResult result;
    // With no switch model the default result goes back, before the frame is even parsed.
    if (m_model == nullptr) return result;
    const std::optional<Frame> parsed = Parse(frame, length);
    if (!parsed) {
        result.malformed = true;
        return result;
    }
    // A function's logical port is its function number (the switch
    // configuration reports it so).
    std::uint8_t function = 0;
    if (source.kind == SwitchFrameSource::Kind::Port) {
        if (source.id >= m_firmware.FunctionCount()) {
            result.malformed = true;
            return result;
        }
        function = std::uint8_t(source.id);
    } else {
        const SwitchVsi* vsi = m_model->Vsi(source.id);
        if (vsi == nullptr) {
            result.malformed = true;
            return result;
        }
        // The sending VSI's function limits everything that follows: only its rules apply and only
        // its VSIs can receive.
        function = vsi->function;
    }
    return Pass(m_firmware, *m_model, *parsed, frame, length, source, function).Run();
}

SwitchForwardResult ForwardFrame(Firmware& firmware, SwitchFrameSource source, const std::uint8_t* frame,
                                 std::size_t length) {
    // The object is built for each frame, so the switch model is looked up afresh every time.
    return SwitchForwarding(firmware).Forward(source, frame, length);
}

}  // namespace device::fw
