// Where the headers of a packet to send lie, as its offload request words
// describe them (Transmit::GetHeaderLayout): the (inner) MAC header length,
// the offset of the inner frame of an encapsulated packet (0 otherwise), the
// (inner) IP family, the outer MAC header length and family of an
// encapsulated packet, and whether the IPv4 header checksum is asked for.
#pragma once

#include <ndis.h>

struct TxHeaderLayout {
    ULONG macLength;
    ULONG tunnelOffset;
    BOOLEAN ipv6;
    ULONG outerMacLength;
    BOOLEAN outerIpv6;
    BOOLEAN ipv4Checksum;
    BOOLEAN encapsulated;
};
