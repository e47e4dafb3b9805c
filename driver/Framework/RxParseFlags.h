// What the product's parse of a written-back receive descriptor found, kept
// in the packet's buffer and read by the receive loop, packet preparation and
// receive segment coalescing.
#pragma once

#include <ndis.h>

struct RxParseFlags {
    enum : ULONG {
        EndOfPacket = 0x2,
        DescriptorDone = 0x4,
        ReceiveError = 0x10,
        Ipv4ChecksumGood = 0x80,
        Ipv4ChecksumBad = 0x100,
        TcpChecksumGood = 0x200,
        TcpChecksumBad = 0x400,
        UdpChecksumGood = 0x800,
        UdpChecksumBad = 0x1000,
        Ipv4 = 0x2000,
        Ipv6 = 0x4000,
        Udp = 0x8000,
        Tcp = 0x10000,
        Layer3 = 0x20000,
        Layer4 = 0x40000,
        VlanStripped = 0x80000,
        HeaderSplit = 0x1000000,
        Unicast = 0x4000000,
        Multicast = 0x8000000,
        Broadcast = 0x10000000,
        Encapsulated = 0x20000000,
    };
};
