// The adapter's task-offload settings, kept in the adapter record: one
// keyword holder per setting, whose current value the send and receive
// paths read (through OffloadConfiguration) and the offload requests
// change. Checksum settings: bit 0 transmit, bit 1 receive; the others 1
// on, 0 off.
#pragma once

#include <ndis.h>

#include "RegKeyValue.h"

struct OffloadSettings {
    RegKeyValueU32 ipv4Checksum;            // "*IPChecksumOffloadIPv4"
    RegKeyValueU32 tcpIpv4Checksum;         // "*TCPChecksumOffloadIPv4"
    RegKeyValueU32 tcpIpv6Checksum;         // "*TCPChecksumOffloadIPv6"
    RegKeyValueU32 udpIpv4Checksum;         // "*UDPChecksumOffloadIPv4"
    RegKeyValueU32 udpIpv6Checksum;         // "*UDPChecksumOffloadIPv6"
    RegKeyValueU8 lsoV1Ipv4;                // "*LsoV1IPv4"
    RegKeyValueU8 lsoV2Ipv4;                // "*LsoV2IPv4"
    RegKeyValueU8 lsoV2Ipv6;                // "*LsoV2IPv6"
    RegKeyValueU8 usoIpv4;                  // "*UsoIPv4", from NDIS 6.83
    RegKeyValueU8 usoIpv6;                  // "*UsoIPv6", from NDIS 6.83
    RegKeyValueU8 encapsulatedTaskOffload;  // "*EncapsulatedPacketTaskOffload", from NDIS 6.30
    RegKeyValueU8 nvgre;                    // "*EncapsulatedPacketTaskOffloadNvgre", from NDIS 6.50
    RegKeyValueU8 vxlan;                    // "*EncapsulatedPacketTaskOffloadVxlan", from NDIS 6.50
    RegKeyValueU16 vxlanUdpPort;            // "*VxlanUDPPortNumber", from NDIS 6.50
    // The MAC encapsulation of OID_OFFLOAD_ENCAPSULATION per family (type 0:
    // not set); registration starts all four at 14. The send path takes the
    // header sizes from here.
    ULONG ipv4EncapsulationType;
    ULONG ipv4MacHeaderSize;
    ULONG ipv6EncapsulationType;
    ULONG ipv6MacHeaderSize;

    // The checksum bits.
    static constexpr ULONG kTransmit = 1;
    static constexpr ULONG kReceive = 2;
    // The "*VxlanUDPPortNumber" default.
    static constexpr ULONG kDefaultVxlanPort = 4789;
};
