// The side file of a send replay: the offloads each frame of a pcap asks for
// when it is handed to an adapter. One line per frame that asks for any,
// blank lines and lines starting with '#' ignored:
//
//   <frame> <request> ...
//
// frame: the frame's number in the pcap, from 1 (as tshark numbers them);
// each number at most once. Requests, separated by blanks:
//   checksum=ip,tcp,udp  checksums left to the adapter (any of the three)
//   lso=MSS              TCP large send, version 2 (IPv4 or IPv6)
//   lsov1=MSS            TCP large send, version 1 (IPv4)
//   uso=MSS              UDP segmentation
//   vlan=ID              an 802.1Q tag with VLAN id ID (0-4095) to insert
//   priority=P           the tag's priority (0-7)
// At most one of lso, lsov1 and uso; an MSS from 1 to 1048575 (what the
// information word holds). The frame's headers give the offsets of the
// information words (the IP header after the Ethernet header, the TCP or UDP
// header after it); a frame in a VXLAN (UDP port 4789) or NVGRE tunnel that
// asks for an offload asks it of its inner packet.
//
// The file is outside input: a line that breaks a rule ends the reading with
// its number and the reason.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace host {

struct FrameOffloads {
    bool ipChecksum = false;
    bool tcpChecksum = false;
    bool udpChecksum = false;
    enum class Segmentation : std::uint8_t { None, LsoV1, LsoV2, Uso } segmentation = Segmentation::None;
    std::uint32_t mss = 0;
    bool tagged = false;  // vlan or priority given
    std::uint16_t vlanId = 0;
    std::uint8_t priority = 0;
};

struct OffloadFile {
    bool ok = false;
    std::string error;                         // "line N: why"
    std::map<unsigned, FrameOffloads> frames;  // by frame number
};

OffloadFile ParseOffloadFile(const std::string& text);
OffloadFile ReadOffloadFile(const std::string& path);

// The information words a frame's requests give, with the offsets read from
// its headers.
struct OffloadWords {
    std::uint32_t checksum = 0;
    std::uint32_t lso = 0;
    std::uint32_t uso = 0;
    std::uint32_t encapsulation = 0;
    std::uint32_t ieee8021q = 0;
    bool ok = true;     // false: the frame's headers cannot carry the request
    std::string error;  // why
};
OffloadWords WordsFor(const FrameOffloads& offloads, const std::vector<std::uint8_t>& frame);

}  // namespace host
