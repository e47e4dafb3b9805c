// The device's 16-byte transmit context descriptor, which takes the slot
// before a packet's data descriptors, little-endian. The first quadword's low
// 32 bits are the tunnel fields (0 without a tunnel):
//
//   bits 0-1    outerIpType     1 IPv6, 3 IPv4 with header checksum
//   bits 2-8    outerIpLength   outer IP header length / 4
//   bits 9-10   tunnelType      1 UDP tunnel, 2 GRE
//   bits 12-18  tunnelLength    (tunnel header + inner MAC header) / 2
//
// and the second quadword (its bit 0 is bit 64 of the descriptor):
//
//   bits 0-3    dataType            1 (context)
//   bit 4       segmentOffload      LSO or USO of this packet
//   bit 5       timestampRequest    capture a transmit timestamp
//   bits 30-47  segmentationLength  payload bytes to segment
//   bits 30-35  timestampIndex      the timestamp register (with timestampRequest)
//   bits 50-63  segmentSize         MSS
#pragma once

#include <ndis.h>

struct TransmitContextDescriptor {
    static constexpr ULONG64 kDataTypeContext = 0x1;
    static constexpr ULONG64 kSegmentOffload = 1ull << 4;
    static constexpr ULONG64 kTimestampRequest = 1ull << 5;
    static constexpr unsigned kSegmentationLengthShift = 30;
    static constexpr unsigned kTimestampIndexShift = 30;
    static constexpr unsigned kSegmentSizeShift = 50;
    static constexpr ULONG kSegmentationLengthMax = 0x3FFFF;
    static constexpr ULONG kTimestampIndexMax = 0x3F;
    static constexpr ULONG kSegmentSizeMax = 0x3FFF;

    static constexpr ULONG kOuterIpTypeIpv6 = 1;
    static constexpr ULONG kOuterIpTypeIpv4Checksum = 3;
    static constexpr unsigned kOuterIpLengthShift = 2;
    static constexpr unsigned kTunnelTypeShift = 9;
    static constexpr unsigned kTunnelLengthShift = 12;
    static constexpr ULONG kOuterIpLengthMax = 0x7F;
    static constexpr ULONG kTunnelLengthMax = 0x7F;
    static constexpr ULONG kTunnelTypeUdp = 1;
    static constexpr ULONG kTunnelTypeGre = 2;

    ULONG64 tunnelParams;  // low 32 bits; the high 32 are zero
    ULONG64 command;       // the second quadword

    static constexpr ULONG64 Tunnel(ULONG outerIpType, ULONG outerIpWords, ULONG tunnelType, ULONG tunnelHalfWords)
    {
        return (outerIpType & 0x3) | ((outerIpWords & kOuterIpLengthMax) << kOuterIpLengthShift) |
               ((tunnelType & 0x3) << kTunnelTypeShift) | ((tunnelHalfWords & kTunnelLengthMax) << kTunnelLengthShift);
    }
    static constexpr ULONG64 SegmentationLength(ULONG bytes)
    {
        return static_cast<ULONG64>(bytes & kSegmentationLengthMax) << kSegmentationLengthShift;
    }
    static constexpr ULONG64 SegmentSize(ULONG mss)
    {
        return static_cast<ULONG64>(mss & kSegmentSizeMax) << kSegmentSizeShift;
    }
    static constexpr ULONG64 TimestampIndex(ULONG index)
    {
        return static_cast<ULONG64>(index & kTimestampIndexMax) << kTimestampIndexShift;
    }
};
static_assert(sizeof(TransmitContextDescriptor) == 16, "the device's transmit descriptor is 16 bytes");
