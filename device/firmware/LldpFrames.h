// LLDP frames and TLVs as the firmware's agent and the simulated link
// partner put them on the wire: the Ethernet header to the nearest-bridge
// address, the chassis id, port id and time-to-live TLVs, the DCB TLVs, the
// end TLV. A TLV header is 2 bytes, big-endian: type in bits 15:9, value
// length in bits 8:0. These builders write exactly what they are given, so
// a test can also build TLVs that are not well formed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace device::fw::lldp {

using Bytes = std::vector<std::uint8_t>;
using Mac = std::array<std::uint8_t, 6>;

constexpr std::uint16_t kEtherType = 0x88CC;
constexpr Mac kNearestBridge = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E};
constexpr std::size_t kHeaderLength = 14;  // Ethernet header
constexpr std::size_t kMaxMib = 1500;
constexpr std::uint16_t kTtlSeconds = 120;

constexpr std::uint8_t kTypeEnd = 0;
constexpr std::uint8_t kTypeChassisId = 1;
constexpr std::uint8_t kTypePortId = 2;
constexpr std::uint8_t kTypeTtl = 3;
constexpr std::uint8_t kTypeOrg = 127;

constexpr std::uint32_t kOuiIeee8021 = 0x0080C2;
constexpr std::uint32_t kOuiCeeDcbx = 0x001B21;
constexpr std::uint32_t kOuiDscp = 0xFFFFFF;

// A TLV header of `type` and `length` (written as given, masked to 9 bits).
Bytes TlvHeader(std::uint8_t type, std::uint16_t length);
// A TLV whose header gives the value's length.
Bytes Tlv(std::uint8_t type, const Bytes& value);
// An organisation-specific TLV: OUI, subtype, data.
Bytes OrgTlv(std::uint32_t oui, std::uint8_t subtype, const Bytes& data);
// A frame from `source` with the mandatory TLVs (chassis and port id the
// MAC address, TTL 120) before `tlvs` and the end TLV after them.
Bytes Frame(const Mac& source, const Bytes& tlvs);

// The IEEE 802.1Qaz TLVs, for a well-formed partner.
struct EtsTables {
    std::array<std::uint8_t, 8> priorityToTc{};
    std::array<std::uint8_t, 8> bandwidth{};
    std::array<std::uint8_t, 8> tsa{};
};
Bytes EtsConfigTlv(bool willing, bool cbs, std::uint8_t maxTcs, const EtsTables& t);
Bytes EtsRecommendationTlv(const EtsTables& t);
Bytes PfcTlv(bool willing, bool mbc, std::uint8_t capability, std::uint8_t enable);
struct AppEntry {
    std::uint8_t priority;
    std::uint8_t selector;
    std::uint16_t protocol;
};
Bytes AppTlv(const std::vector<AppEntry>& entries);

// The CEE DCBX TLV: the control sub-TLV, then the feature sub-TLVs.
// A feature sub-TLV: header, operating and maximum version, flags (bit 7
// enabled, bit 6 willing, bit 5 error), subtype, data.
Bytes CeeFeature(std::uint8_t type, std::uint8_t flags, const Bytes& data);
Bytes CeeDcbxTlv(const std::vector<Bytes>& features);
// Priority groups: group of each priority (0 to 15), group bandwidth, TCs.
Bytes CeePriorityGroups(std::uint8_t flags, const std::array<std::uint8_t, 8>& groups,
                        const std::array<std::uint8_t, 8>& bandwidth, std::uint8_t tcs);
Bytes CeePfc(std::uint8_t flags, std::uint8_t enable, std::uint8_t tcs);
struct CeeApp {
    std::uint16_t protocol;
    std::uint8_t selector;  // 0 EtherType, 1 TCP port
    std::uint8_t priorityMap;
};
Bytes CeeApplications(std::uint8_t flags, const std::vector<CeeApp>& apps);

// The TLVs of a frame or of a run of TLVs: each as (offset, type, length);
// the walk stops at the end TLV, at the end of the bytes, or at a TLV that
// does not fit (then `complete` is false).
struct TlvView {
    std::size_t offset;
    std::uint8_t type;
    std::uint16_t length;
};
std::vector<TlvView> Walk(const Bytes& bytes, std::size_t from, bool* complete = nullptr);

}  // namespace device::fw::lldp
