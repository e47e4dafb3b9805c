/*
 * Builds LLDP frames and their DCB TLVs as byte vectors, and splits such bytes back into TLVs. The
 * builders nest: a feature or table body goes into OrgTlv or CeeFeature, these go through Tlv,
 * which derives the length from the finished value, and Frame puts the resulting run between the
 * mandatory TLVs and the end TLV. Walk goes the other way and returns offsets into the caller's
 * bytes instead of copies. The functions share no mutable state, so they can be called in any
 * order.
 */
#include "device/firmware/LldpFrames.h"

namespace device::fw::lldp {

namespace {

void Append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

Bytes EtsBody(std::uint8_t first, const EtsTables& t) {
    Bytes b{first};
    // Two priorities share a byte, the even one in the high nibble: priorities 0 and 1 on classes
    // 2 and 3 give 0x23.
    for (int i = 0; i < 4; ++i)
        b.push_back(std::uint8_t(((t.priorityToTc[2 * i] & 0xF) << 4) | (t.priorityToTc[2 * i + 1] & 0xF)));
    b.insert(b.end(), t.bandwidth.begin(), t.bandwidth.end());
    b.insert(b.end(), t.tsa.begin(), t.tsa.end());
    return b;
}

}  // namespace

Bytes TlvHeader(std::uint8_t type, std::uint16_t length) {
    // Type 127 with length 25 gives 0xFE19, sent as FE 19. A length over 511 loses its high bits:
    // 600 is written as 88, though Tlv still appends the whole value.
    const std::uint16_t word = std::uint16_t((type << 9) | (length & 0x1FF));
    return {std::uint8_t(word >> 8), std::uint8_t(word)};
}

Bytes Tlv(std::uint8_t type, const Bytes& value) {
    Bytes b = TlvHeader(type, std::uint16_t(value.size()));
    Append(b, value);
    return b;
}

Bytes OrgTlv(std::uint32_t oui, std::uint8_t subtype, const Bytes& data) {
    Bytes value{std::uint8_t(oui >> 16), std::uint8_t(oui >> 8), std::uint8_t(oui), subtype};
    Append(value, data);
    return Tlv(kTypeOrg, value);
}

Bytes Frame(const Mac& source, const Bytes& tlvs) {
    Bytes f(kNearestBridge.begin(), kNearestBridge.end());
    f.insert(f.end(), source.begin(), source.end());
    f.push_back(std::uint8_t(kEtherType >> 8));
    f.push_back(std::uint8_t(kEtherType));
    Bytes id{4};  // chassis id: a MAC address
    id.insert(id.end(), source.begin(), source.end());
    Append(f, Tlv(kTypeChassisId, id));
    // The two id TLVs differ only in this subtype byte, so the buffer holding the MAC address is
    // reused.
    id[0] = 3;  // port id: a MAC address
    Append(f, Tlv(kTypePortId, id));
    Append(f, Tlv(kTypeTtl, {std::uint8_t(kTtlSeconds >> 8), std::uint8_t(kTtlSeconds)}));
    Append(f, tlvs);
    Append(f, TlvHeader(kTypeEnd, 0));
    return f;
}

Bytes EtsConfigTlv(bool willing, bool cbs, std::uint8_t maxTcs, const EtsTables& t) {
    // Three bits hold the class count, so 8 is written as 0.
    return OrgTlv(kOuiIeee8021, 9, EtsBody(std::uint8_t((willing ? 0x80 : 0) | (cbs ? 0x40 : 0) | (maxTcs & 7)), t));
}

Bytes EtsRecommendationTlv(const EtsTables& t) { return OrgTlv(kOuiIeee8021, 10, EtsBody(0, t)); }

Bytes PfcTlv(bool willing, bool mbc, std::uint8_t capability, std::uint8_t enable) {
    return OrgTlv(kOuiIeee8021, 11,
                  {std::uint8_t((willing ? 0x80 : 0) | (mbc ? 0x40 : 0) | (capability & 0xF)), enable});
}

Bytes AppTlv(const std::vector<AppEntry>& entries) {
    Bytes data{0};
    for (const AppEntry& e : entries) {
        // Priority 3 with selector 1 gives 0x61.
        data.push_back(std::uint8_t(((e.priority & 7) << 5) | (e.selector & 7)));
        data.push_back(std::uint8_t(e.protocol >> 8));
        data.push_back(std::uint8_t(e.protocol));
    }
    return OrgTlv(kOuiIeee8021, 12, data);
}

Bytes CeeFeature(std::uint8_t type, std::uint8_t flags, const Bytes& data) {
    Bytes value{0, 0, flags, 0};  // operating and maximum version 0, subtype 0
    Append(value, data);
    return Tlv(type, value);
}

Bytes CeeDcbxTlv(const std::vector<Bytes>& features) {
    Bytes data = Tlv(1, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0});  // control: versions, sequence 1, ack 0
    for (const Bytes& f : features) Append(data, f);
    return OrgTlv(kOuiCeeDcbx, 2, data);
}

Bytes CeePriorityGroups(std::uint8_t flags, const std::array<std::uint8_t, 8>& groups,
                        const std::array<std::uint8_t, 8>& bandwidth, std::uint8_t tcs) {
    Bytes data;
    for (int i = 0; i < 4; ++i) data.push_back(std::uint8_t(((groups[2 * i] & 0xF) << 4) | (groups[2 * i + 1] & 0xF)));
    data.insert(data.end(), bandwidth.begin(), bandwidth.end());
    data.push_back(tcs);
    return CeeFeature(2, flags, data);
}

Bytes CeePfc(std::uint8_t flags, std::uint8_t enable, std::uint8_t tcs) { return CeeFeature(3, flags, {enable, tcs}); }

Bytes CeeApplications(std::uint8_t flags, const std::vector<CeeApp>& apps) {
    Bytes data;
    for (const CeeApp& a : apps) {
        // protocol, then the selector in the low bits of the first OUI byte
        // (the OUI the entries carry is 00-1B-21 here too), the priority map
        data.push_back(std::uint8_t(a.protocol >> 8));
        data.push_back(std::uint8_t(a.protocol));
        data.push_back(std::uint8_t((0x00 << 2) | (a.selector & 3)));
        data.push_back(0x1B);
        data.push_back(0x21);
        data.push_back(a.priorityMap);
    }
    return CeeFeature(4, flags, data);
}

// Offsets point at the TLV header, so a value starts two bytes later. A start at or past the end
// returns no TLVs and counts as complete.
std::vector<TlvView> Walk(const Bytes& bytes, std::size_t from, bool* complete) {
    std::vector<TlvView> out;
    std::size_t pos = from;
    bool ok = true;
    while (pos < bytes.size()) {
        if (bytes.size() - pos < 2) {
            ok = false;
            break;
        }
        const std::uint16_t word = std::uint16_t((bytes[pos] << 8) | bytes[pos + 1]);
        const TlvView v{pos, std::uint8_t(word >> 9), std::uint16_t(word & 0x1FF)};
        // Tested before the length, so an end TLV stops the walk whatever length it states; bytes
        // after it are not examined.
        if (v.type == kTypeEnd) break;
        // The check above ensures two bytes remain, so this subtraction cannot wrap. A header
        // stating 5 with 3 bytes left fails here.
        if (v.length > bytes.size() - pos - 2) {
            ok = false;
            break;
        }
        out.push_back(v);
        pos += 2 + v.length;
    }
    if (complete != nullptr) *complete = ok;
    return out;
}

}  // namespace device::fw::lldp
