/*
 * Turns a side file's text into per-frame offload requests, and one frame's requests plus its
 * bytes into information words. ReadOffloadFile loads the text for ParseOffloadFile, which splits
 * lines into tokens and lets Request fill a FrameOffloads from them. WordsFor is a separate, later
 * step: it has Parse find the header offsets in the frame and packs them with the requests.
 * Failures come back as text, and a failed result carries no partial frames or words.
 */
#include "host/SendOffloadFile.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "host/SendFrames.h"

namespace host {

namespace {

constexpr unsigned kMaxFrameNumber = 1000000;
constexpr std::uint32_t kMaxMss = 0xFFFFF;  // 20 bits of the word
constexpr std::size_t kMaxLineLength = 4096;

// A decimal number from `min` to `max`, the whole text.
bool Number(const std::string& text, std::uint32_t min, std::uint32_t max, std::uint32_t& out) {
    // Ten digits at most keep strtoull from overflowing, and the range test runs in 64 bits before
    // the narrowing. Leading zeros pass: "007" is 7.
    if (text.empty() || text.size() > 10) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (value < min || value > max) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
}

// Applies one token to `frame` and returns an empty string, or the reason for refusing it. A
// refusal can leave `frame` partly changed; the caller then drops it.
std::string Request(const std::string& token, FrameOffloads& frame) {
    const std::size_t equals = token.find('=');
    if (equals == std::string::npos) return "\"" + token + "\" is not KEY=VALUE";
    const std::string key = token.substr(0, equals);
    const std::string value = token.substr(equals + 1);
    std::uint32_t n = 0;
    if (key == "checksum") {
        std::stringstream list(value);
        std::string item;
        bool any = false;
        while (std::getline(list, item, ',')) {
            if (item == "ip")
                frame.ipChecksum = true;
            else if (item == "tcp")
                frame.tcpChecksum = true;
            else if (item == "udp")
                frame.udpChecksum = true;
            else
                return "checksum \"" + item + "\" is not ip, tcp or udp";
            any = true;
        }
        if (!any) return "checksum names nothing";
        // Tested on the frame's flags rather than on this list, so "checksum=tcp checksum=udp" is
        // refused just like "checksum=tcp,udp".
        if (frame.tcpChecksum && frame.udpChecksum) return "checksum asks for both tcp and udp";
        return "";
    }
    if (key == "lso" || key == "lsov1" || key == "uso") {
        // The first segmentation request leaves None behind, so a second one fails even if it
        // repeats the same key. That lets the three keys share `mss`.
        if (frame.segmentation != FrameOffloads::Segmentation::None) return "more than one of lso, lsov1 and uso";
        if (!Number(value, 1, kMaxMss, n)) return key + " needs an MSS from 1 to 1048575";
        frame.segmentation = key == "lso"     ? FrameOffloads::Segmentation::LsoV2
                             : key == "lsov1" ? FrameOffloads::Segmentation::LsoV1
                                              : FrameOffloads::Segmentation::Uso;
        frame.mss = n;
        return "";
    }
    if (key == "vlan") {
        if (!Number(value, 0, 4095, n)) return "vlan needs an id from 0 to 4095";
        frame.tagged = true;
        frame.vlanId = static_cast<std::uint16_t>(n);
        return "";
    }
    if (key == "priority") {
        if (!Number(value, 0, 7, n)) return "priority needs 0 to 7";
        frame.tagged = true;
        frame.priority = static_cast<std::uint8_t>(n);
        return "";
    }
    return "unknown request \"" + key + "\"";
}

// The headers of a frame as far as the requests need them.
struct Layout {
    bool ok = false;
    std::string error;
    bool ipv6 = false;
    std::uint8_t protocol = 0;  // of the (inner) transport
    std::size_t ip = 0;         // (inner) IP header
    std::size_t transport = 0;  // (inner) transport header
    bool tcpOptions = false;
    bool tunnel = false;
    bool outerIpv6 = false;
    std::size_t innerFrame = 0;  // of a tunnel
};

// The IP packet at `ip` (of the EtherType): its transport header and protocol.
bool ParseIp(const std::vector<std::uint8_t>& f, std::size_t ip, std::uint16_t etherType, Layout& out) {
    out.ip = ip;
    if (etherType == 0x0800) {
        if (f.size() < ip + 20 || (f[ip] >> 4) != 4 || (f[ip] & 0x0F) < 5) return false;
        out.ipv6 = false;
        out.protocol = f[ip + 9];
        // The low nibble counts 4-byte words: with `ip` 14, a 5 gives transport 34 and a 6, one
        // word of options, gives 38.
        out.transport = ip + (f[ip] & 0x0F) * 4u;
        if (f.size() < out.transport) return false;  // options past the frame's end
    } else if (etherType == 0x86DD) {
        if (f.size() < ip + 40 || (f[ip] >> 4) != 6) return false;
        out.ipv6 = true;
        std::uint8_t next = f[ip + 6];
        std::size_t at = ip + 40;
        // The extension headers before the transport header, bounded by the frame.
        for (unsigned hops = 0; hops < 16 && (next == 0 || next == 43 || next == 60 || next == 44 || next == 51);
             ++hops) {
            if (f.size() < at + 8) return false;
            // A fragment header (44) has a fixed 8 bytes, an authentication header (51) counts
            // 4-byte units less two, the others 8-byte units less the first. A length byte of 4
            // means 24 bytes for 51 and 40 for the others.
            const std::size_t length = next == 44 ? 8 : next == 51 ? (f[at + 1] + 2u) * 4u : (f[at + 1] + 1u) * 8u;
            next = f[at];
            at += length;
        }
        if (f.size() < at) return false;
        out.protocol = next;
        out.transport = at;
    } else {
        return false;
    }
    // Only TCP and UDP have their header's length checked here. Another protocol passes with
    // nothing known to follow `transport`, so Parse tests the size again before reading GRE.
    if (out.protocol == 6) {
        if (f.size() < out.transport + 20) return false;
        out.tcpOptions = (f[out.transport + 12] >> 4) > 5;
    } else if (out.protocol == 17) {
        if (f.size() < out.transport + 8) return false;
    }
    return true;
}

Layout Parse(const std::vector<std::uint8_t>& f) {
    Layout out;
    std::size_t at = 12;
    if (f.size() < 14) {
        out.error = "shorter than an Ethernet header";
        return out;
    }
    std::uint16_t etherType = GetBig16(f, at);
    // Steps over one 802.1Q tag, which moves the IP header from byte 14 to 18. A second tag, or a
    // frame too short for the first, leaves an EtherType that ParseIp refuses.
    if (etherType == 0x8100 && f.size() >= 18) {
        at += 4;
        etherType = GetBig16(f, at);
    }
    if (!ParseIp(f, at + 2, etherType, out)) {
        out.error = "no IPv4 or IPv6 packet the requests can apply to";
        return out;
    }
    // A tunnel: VXLAN over UDP port 4789, or GRE carrying Ethernet.
    std::size_t inner = 0;
    if (out.protocol == 17 && GetBig16(f, out.transport + 2) == 4789) {
        // 8 bytes of UDP header and 8 of VXLAN header: outer transport 34 puts the inner frame at
        // 50.
        inner = out.transport + 16;
    } else if (out.protocol == 47 && f.size() >= out.transport + 4 && GetBig16(f, out.transport + 2) == 0x6558) {
        const std::uint16_t flags = GetBig16(f, out.transport);
        // Four fixed bytes, then 4 more for each of checksum, key and sequence number flagged as
        // present. With the key alone (0x2000), transport 34 gives 42.
        inner =
            out.transport + 4 + ((flags & 0x8000) ? 4 : 0) + ((flags & 0x2000) ? 4 : 0) + ((flags & 0x1000) ? 4 : 0);
    }
    if (inner != 0) {
        // ParseIp overwrites a copy, so the outer IP version in `out` survives until outerIpv6
        // takes it. tcpOptions is still false in the copy, as the outer protocol here is UDP or
        // GRE.
        Layout tunnel = out;
        if (f.size() < inner + 14 || !ParseIp(f, inner + 14, GetBig16(f, inner + 12), tunnel)) {
            out.error = "a tunnel without an inner IP packet";
            return out;
        }
        tunnel.tunnel = true;
        tunnel.outerIpv6 = out.ipv6;
        tunnel.innerFrame = inner;
        out = tunnel;
    }
    out.ok = true;
    return out;
}

}  // namespace

OffloadFile ParseOffloadFile(const std::string& text) {
    OffloadFile file;
    std::stringstream lines(text);
    std::string line;
    unsigned number = 0;
    // Clears the frames while `ok` is still false, so one bad line voids the whole file, lines
    // already accepted included.
    auto fail = [&](const std::string& why) {
        file.error = "line " + std::to_string(number) + ": " + why;
        file.frames.clear();
        return file;
    };
    while (std::getline(lines, line)) {
        ++number;
        if (line.size() > kMaxLineLength) return fail("longer than 4096 characters");
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::stringstream tokens(line);
        std::string token;
        if (!(tokens >> token) || token[0] == '#') continue;
        std::uint32_t frame = 0;
        if (!Number(token, 1, kMaxFrameNumber, frame))
            return fail("\"" + token + "\" is not a frame number (1 to 1000000)");
        // Compared as numbers, so "7" and "007" are the same frame.
        if (file.frames.count(frame) != 0) return fail("frame " + token + " is listed twice");
        FrameOffloads offloads;
        while (tokens >> token) {
            const std::string why = Request(token, offloads);
            if (!why.empty()) return fail(why);
        }
        file.frames[frame] = offloads;
    }
    file.ok = true;
    return file;
}

OffloadFile ReadOffloadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        OffloadFile file;
        file.error = path + ": cannot be read";
        return file;
    }
    std::stringstream text;
    // An empty file inserts nothing and sets the fail bit of `text`, yet str() still returns an
    // empty string, which parses as ok with no frames.
    text << in.rdbuf();
    return ParseOffloadFile(text.str());
}

OffloadWords WordsFor(const FrameOffloads& offloads, const std::vector<std::uint8_t>& frame) {
    using namespace txinfo;
    OffloadWords words;
    // The priority takes the low bits and the id starts at bit 4: id 100 with priority 5 gives
    // 1600 | 5 = 0x645.
    if (offloads.tagged) words.ieee8021q = offloads.priority | static_cast<std::uint32_t>(offloads.vlanId) << 4;
    const bool checksum = offloads.ipChecksum || offloads.tcpChecksum || offloads.udpChecksum;
    const bool segmented = offloads.segmentation != FrameOffloads::Segmentation::None;
    // A frame that asks only for a tag leaves here before its headers are read, so their content
    // cannot make it fail.
    if (!checksum && !segmented) return words;
    auto fail = [&](const std::string& why) {
        words = OffloadWords{};
        words.ok = false;
        words.error = why;
        return words;
    };
    const Layout layout = Parse(frame);
    if (!layout.ok) return fail(layout.error);
    const bool tcp = layout.protocol == 6, udp = layout.protocol == 17;
    if (offloads.ipChecksum && layout.ipv6) return fail("an IP header checksum asked of an IPv6 packet");
    if ((offloads.tcpChecksum && !tcp) || (offloads.udpChecksum && !udp))
        return fail("the checksum's protocol is not the packet's");
    // Keeps the offset within ten bits. In a tunnel this is the inner header's distance from the
    // start of the outer frame.
    if (layout.transport > 1023) return fail("the transport header lies beyond byte 1023");
    const std::uint32_t offset = static_cast<std::uint32_t>(layout.transport);
    std::uint32_t family = layout.ipv6 ? kIsIpv6 : kIsIpv4;
    // When the two versions differ, both flags end up set: IPv6 inside IPv4 gives kIsIpv6 |
    // kIsIpv4.
    if (layout.tunnel && layout.ipv6 != layout.outerIpv6) family |= layout.outerIpv6 ? kIsIpv6 : kIsIpv4;
    if (checksum)
        words.checksum = family | (offloads.tcpChecksum ? kTcpChecksum : 0) |
                         (offloads.udpChecksum ? kUdpChecksum : 0) | (offloads.ipChecksum ? kIpHeaderChecksum : 0) |
                         offset << kTcpHeaderOffsetShift;
    switch (offloads.segmentation) {
    case FrameOffloads::Segmentation::LsoV1:
        if (!tcp || layout.ipv6) return fail("lsov1 needs TCP over IPv4");
        words.lso = offloads.mss | offset << kLsoOffsetShift;
        break;
    case FrameOffloads::Segmentation::LsoV2:
        if (!tcp) return fail("lso needs TCP");
        // In a tunnel the word's IP version is the outer packet's (the inner
        // one's is in the encapsulation word).
        words.lso = offloads.mss | offset << kLsoOffsetShift | kLsoV2 |
                    ((layout.tunnel ? layout.outerIpv6 : layout.ipv6) ? kLsoIpv6 : 0);
        break;
    case FrameOffloads::Segmentation::Uso:
        if (!udp) return fail("uso needs UDP");
        words.uso = offloads.mss | offset << kLsoOffsetShift | (layout.ipv6 ? kUsoIpv6 : 0);
        break;
    case FrameOffloads::Segmentation::None: break;
    }
    if (layout.tunnel) {
        // Here each offset counts from the header before it, unlike in Layout: inner frame 50, IP
        // 64 and transport 84 become 50, 14 and 20.
        const std::size_t innerIp = layout.ip - layout.innerFrame;
        const std::size_t innerTransport = layout.transport - layout.ip;
        if (layout.innerFrame > 255 || innerIp > 63) return fail("the tunnel's inner frame lies too far in");
        words.encapsulation = kEncapsulated | static_cast<std::uint32_t>(layout.innerFrame) << kInnerFrameShift |
                              static_cast<std::uint32_t>(innerIp) << kInnerIpShift |
                              static_cast<std::uint32_t>(innerTransport) << kInnerTransportShift |
                              (layout.ipv6 ? kInnerIpv6 : 0) | (layout.tcpOptions ? kInnerTcpOptions : 0);
    }
    return words;
}

}  // namespace host
