// The per-list information words a send reads for its offloads, each as the
// NDIS entry holds it (0 when absent):
//   checksum      bit 0 IsIPv4, 1 IsIPv6, 2 TcpChecksum, 3 UdpChecksum,
//                 4 IpHeaderChecksum, 16-25 TcpHeaderOffset
//   lso           0-19 MSS, 20-29 TcpHeaderOffset, 30 type (1 LSO V2),
//                 31 IP version of LSO V2 (1 IPv6)
//   uso           0-19 MSS, 20-29 UdpHeaderOffset, 31 IP version (1 IPv6);
//                 read from NDIS 6.83 when USO was asked for
//   supplemental  0 encapsulated, 2-9 inner frame offset, 10-15 inner IP
//                 offset (from the inner frame), 16-25 inner transport
//                 offset (from the inner IP header), 26 inner IPv6, 27 inner
//                 TCP options present; from NDIS 6.30
#pragma once

#include <ndis.h>

struct TxOffloadRequest {
    static constexpr ULONG kIsIpv4 = 0x1;
    static constexpr ULONG kIsIpv6 = 0x2;
    static constexpr ULONG kTcpChecksum = 0x4;
    static constexpr ULONG kUdpChecksum = 0x8;
    static constexpr ULONG kIpHeaderChecksum = 0x10;
    static constexpr ULONG kMssMask = 0xFFFFF;
    static constexpr ULONG kLsoV2 = 1u << 30;
    static constexpr ULONG kIpVersion6 = 1u << 31;
    static constexpr ULONG kEncapsulated = 0x1;
    static constexpr ULONG kInnerIpv6 = 1u << 26;
    static constexpr ULONG kInnerTcpOptions = 1u << 27;

    ULONG checksum;
    ULONG lso;
    ULONG uso;
    ULONG supplemental;

    static constexpr ULONG ChecksumTcpOffset(ULONG word) { return (word >> 16) & 0x3FF; }
    static constexpr ULONG HeaderOffset(ULONG word) { return (word >> 20) & 0x3FF; }  // LSO and USO
    static constexpr ULONG Mss(ULONG word) { return word & kMssMask; }
    static constexpr ULONG InnerFrameOffset(ULONG word) { return (word >> 2) & 0xFF; }
    static constexpr ULONG InnerIpOffset(ULONG word) { return (word >> 10) & 0x3F; }
    static constexpr ULONG InnerTransportOffset(ULONG word) { return (word >> 16) & 0x3FF; }
};
