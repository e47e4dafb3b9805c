// Frames as a protocol stack hands them to a miniport for sending, with the
// per-packet information words that ask for offloads: checksums left for
// the adapter (the IPv4 header checksum 0, the TCP or UDP checksum field
// holding the pseudo-header sum), large sends (LSO V1 and V2, TCP over IPv4
// or IPv6) and UDP segmentation of a frame far above the MTU, and frames in
// a VXLAN or NVGRE tunnel whose inner packet asks for them. The payload is a
// pattern of the byte's position, so a receiver can tell each segment's
// place in the original.
//
// The information words are NDIS's: the checksum word
// (TcpIpChecksumNetBufferListInfo), the LSO word (TcpLargeSendNetBufferListInfo),
// the UDP segmentation word and the encapsulation word (supplemental
// offload information), with the bits listed below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device/wire/FrameBuilder.h"

namespace host {

// Bits of the checksum word (transmit).
namespace txinfo {
constexpr std::uint32_t kIsIpv4 = 1u << 0;
constexpr std::uint32_t kIsIpv6 = 1u << 1;
constexpr std::uint32_t kTcpChecksum = 1u << 2;
constexpr std::uint32_t kUdpChecksum = 1u << 3;
constexpr std::uint32_t kIpHeaderChecksum = 1u << 4;
constexpr unsigned kTcpHeaderOffsetShift = 16;  // bits 16-25
// The LSO word: MSS bits 0-19, TCP header offset bits 20-29, bit 30 LSO V2,
// bit 31 IPv6 (LSO V2; of the outer packet in a tunnel).
constexpr unsigned kLsoOffsetShift = 20;
constexpr std::uint32_t kLsoV2 = 1u << 30;
constexpr std::uint32_t kLsoIpv6 = 1u << 31;
// The UDP segmentation word: MSS bits 0-19, UDP header offset bits 20-29,
// bit 31 IPv6.
constexpr std::uint32_t kUsoIpv6 = 1u << 31;
// The encapsulation word: bit 0 encapsulated, bits 2-9 inner frame offset,
// bits 10-15 inner IP header offset (from the inner frame), bits 16-25 inner
// transport offset (from the inner IP header), bit 26 inner IPv6, bit 27
// inner TCP options.
constexpr std::uint32_t kEncapsulated = 1u << 0;
constexpr unsigned kInnerFrameShift = 2;
constexpr unsigned kInnerIpShift = 10;
constexpr unsigned kInnerTransportShift = 16;
constexpr std::uint32_t kInnerIpv6 = 1u << 26;
constexpr std::uint32_t kInnerTcpOptions = 1u << 27;
}  // namespace txinfo

struct SendFrameSpec {
    enum class Transport : std::uint8_t { Tcp, Udp };
    enum class Tunnel : std::uint8_t { None, Vxlan, Nvgre };
    enum class Offload : std::uint8_t {
        None,      // complete checksums, no information words
        Checksum,  // checksums left to the adapter
        LsoV1,     // TCP large send (version 1, IPv4)
        LsoV2,     // TCP large send (version 2, IPv4 or IPv6)
        Uso,       // UDP segmentation
    };

    device::wire::MacAddress destination{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    device::wire::MacAddress source{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    bool ipv6 = false;  // of the (inner) packet
    Transport transport = Transport::Tcp;
    Tunnel tunnel = Tunnel::None;
    Offload offload = Offload::Checksum;
    std::size_t payload = 64;  // bytes after the transport header
    std::uint32_t mss = 1460;  // LSO / USO segment payload
    std::uint32_t sequence = 1000;
    std::uint8_t tcpFlags = 0x18;  // PSH | ACK
    std::uint16_t ipId = 0x1234;
    std::uint16_t sourcePort = 40000;
    std::uint16_t destinationPort = 5001;
    std::uint16_t vxlanPort = 4789;
    std::uint32_t virtualNetwork = 0x123456;  // VNI or VSID
};

// The frame and its information words (0 where the offload asks nothing).
struct SendFrame {
    std::vector<std::uint8_t> frame;
    std::uint32_t checksumWord = 0;
    std::uint32_t lsoWord = 0;
    std::uint32_t usoWord = 0;
    std::uint32_t encapsulationWord = 0;
    // Offsets in the frame: the (inner) IP header, the (inner) transport
    // header and the payload.
    std::size_t ipOffset = 0, transportOffset = 0, payloadOffset = 0;
    std::size_t transportHeader = 0;  // bytes of the (inner) transport header
};

SendFrame BuildSendFrame(const SendFrameSpec& spec);

// The byte at payload position i of every frame built here.
inline std::uint8_t PayloadByte(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + (i >> 8)); }

// Big-endian (network order) fields of a frame; the caller keeps `at`
// inside it.
inline std::uint16_t GetBig16(const std::vector<std::uint8_t>& f, std::size_t at) {
    return static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]);
}
inline void PutBig16(std::vector<std::uint8_t>& f, std::size_t at, std::uint32_t v) {
    f[at] = static_cast<std::uint8_t>(v >> 8);
    f[at + 1] = static_cast<std::uint8_t>(v);
}
inline void PutBig32(std::vector<std::uint8_t>& f, std::size_t at, std::uint32_t v) {
    PutBig16(f, at, v >> 16);
    PutBig16(f, at + 2, v & 0xFFFF);
}

}  // namespace host
