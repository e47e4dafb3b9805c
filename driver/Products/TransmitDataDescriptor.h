// The device's 16-byte transmit data descriptor, little-endian: the buffer
// address in the first quadword, the command, offsets, size and tag in the
// second (its bit 0 is bit 64 of the descriptor):
//
//   bits 0-3    dataType        0 data; the device writes 0xF (done) back
//                               into a descriptor that asked for reportStatus
//   bit 4       endOfPacket     last descriptor of the packet
//   bit 5       reportStatus
//   bit 7       insertL2Tag1    insert l2Tag1 as an 802.1Q tag
//   bits 9-10   ipType          1 IPv6, 2 IPv4, 3 IPv4 with header checksum
//   bits 12-13  l4Type          1 TCP, 3 UDP
//   bits 16-22  macLength       MAC header length / 2
//   bits 23-29  ipLength        IP header length / 4
//   bits 30-33  l4Length        L4 header length / 4
//   bits 34-47  bufferSize      1 to 16383
//   bits 48-63  l2Tag1          VLAN id in bits 0-11, priority in 13-15
#pragma once

#include <ndis.h>

struct TransmitDataDescriptor {
    static constexpr ULONG64 kDataTypeMask = 0xF;
    static constexpr ULONG64 kDataTypeData = 0x0;
    static constexpr ULONG64 kDataTypeDone = 0xF;
    static constexpr ULONG64 kEndOfPacket = 1ull << 4;
    static constexpr ULONG64 kReportStatus = 1ull << 5;
    static constexpr ULONG64 kInsertL2Tag1 = 1ull << 7;
    static constexpr unsigned kIpTypeShift = 9;
    static constexpr unsigned kL4TypeShift = 12;
    static constexpr unsigned kMacLengthShift = 16;
    static constexpr unsigned kIpLengthShift = 23;
    static constexpr unsigned kL4LengthShift = 30;
    static constexpr unsigned kBufferSizeShift = 34;
    static constexpr unsigned kL2Tag1Shift = 48;
    // Field widths in bits, and the largest value of each.
    static constexpr ULONG kMacLengthMax = 0x7F;
    static constexpr ULONG kIpLengthMax = 0x7F;
    static constexpr ULONG kL4LengthMax = 0xF;
    static constexpr ULONG kMaxBufferSize = 16383;

    static constexpr ULONG kIpTypeIpv6 = 1;
    static constexpr ULONG kIpTypeIpv4 = 2;
    static constexpr ULONG kIpTypeIpv4Checksum = 3;
    static constexpr ULONG kL4TypeTcp = 1;
    static constexpr ULONG kL4TypeUdp = 3;

    ULONG64 bufferAddress;
    ULONG64 command;  // the second quadword

    // The fields of a second quadword (each value already in its unit).
    static constexpr ULONG64 IpType(ULONG type) { return static_cast<ULONG64>(type & 0x3) << kIpTypeShift; }
    static constexpr ULONG64 L4Type(ULONG type) { return static_cast<ULONG64>(type & 0x3) << kL4TypeShift; }
    static constexpr ULONG64 MacLength(ULONG halfWords)
    {
        return static_cast<ULONG64>(halfWords & kMacLengthMax) << kMacLengthShift;
    }
    static constexpr ULONG64 IpLength(ULONG words)
    {
        return static_cast<ULONG64>(words & kIpLengthMax) << kIpLengthShift;
    }
    static constexpr ULONG64 L4Length(ULONG words)
    {
        return static_cast<ULONG64>(words & kL4LengthMax) << kL4LengthShift;
    }
    static constexpr ULONG64 BufferSize(ULONG bytes)
    {
        return static_cast<ULONG64>(bytes & 0x3FFF) << kBufferSizeShift;
    }
    static constexpr ULONG64 L2Tag1(USHORT tag) { return static_cast<ULONG64>(tag) << kL2Tag1Shift; }
    static constexpr ULONG DataType(ULONG64 command) { return static_cast<ULONG>(command & kDataTypeMask); }
};
static_assert(sizeof(TransmitDataDescriptor) == 16, "the device's transmit descriptor is 16 bytes");
