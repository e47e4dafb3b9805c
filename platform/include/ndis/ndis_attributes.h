// The adapter attribute records of InitializeEx beyond the registration
// attributes (general, offload, hardware assist with its capability
// blocks), the scatter-gather DMA description, and the calls that register
// scatter-gather DMA and complete a reset.
#pragma once

#include "ndis/ndis_types.h"

// Declared at file scope because MINIPORT_PROCESS_SG_LIST_HANDLER names both tags in its parameter
// list. Without these lines, C would give the tags a scope limited to that list, and handlers
// written with the real types would not match. Pointers are enough here, so the full definitions
// aren't needed.
struct _DEVICE_OBJECT;
struct _SCATTER_GATHER_LIST;

#define NDIS_OBJECT_TYPE_OFFLOAD 0xA7
#define NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES 0xAF

// ---------------------------------------------------------------- general attributes
typedef struct _NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES {
    // The header's revision and size must describe the same revision of the record. The asserted
    // 224 bytes include alignment gaps, such as the 4 bytes between MtuSize and MaxXmitLinkSpeed,
    // so moving a field can change offsets far below it.
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES
    ULONG Flags;
    ULONG MediaType;           // NdisMedium802_3 = 0
    ULONG PhysicalMediumType;  // NdisPhysicalMediumUnspecified 0, NdisPhysicalMedium802_3 14
    ULONG MtuSize;
    // Speeds are in bits per second, which is why they take 64 bits: 10 Gbit/s is 10000000000 and
    // does not fit in a ULONG.
    ULONG64 MaxXmitLinkSpeed;
    ULONG64 XmitLinkSpeed;
    ULONG64 MaxRcvLinkSpeed;
    ULONG64 RcvLinkSpeed;
    ULONG MediaConnectState;
    ULONG MediaDuplexState;
    ULONG LookaheadSize;
    PVOID PowerManagementCapabilities;
    ULONG MacOptions;
    ULONG SupportedPacketFilters;
    ULONG MaxMulticastListSize;
    // Tells how many leading bytes of the two 32-byte address arrays count; for Ethernet it is 6.
    // One length serves both the permanent and the current address.
    USHORT MacAddressLength;
    UCHAR PermanentMacAddress[32];
    UCHAR CurrentMacAddress[32];
    PVOID RecvScaleCapabilities;
    ULONG AccessType;        // NET_IF_ACCESS_BROADCAST 2
    ULONG DirectionType;     // NET_IF_DIRECTION_SENDRECEIVE 0
    ULONG ConnectionType;    // NET_IF_CONNECTION_DEDICATED 1
    USHORT IfType;           // IF_TYPE_ETHERNET_CSMACD 6
    BOOLEAN IfConnectorPresent;
    ULONG SupportedStatistics;
    ULONG SupportedPauseFunctions;
    ULONG DataBackFillSize;
    ULONG ContextBackFillSize;
    NDIS_OID* SupportedOidList;
    // Counted in bytes, not in entries: a list of 10 OIDs of 4 bytes has the length 40. Using
    // sizeof on the list array gives the right value directly.
    ULONG SupportedOidListLength;
    ULONG AutoNegotiationFlags;
    PVOID PowerManagementCapabilitiesEx;
} NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, *PNDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES;

#define NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2 2
#define NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, PowerManagementCapabilitiesEx)

// Bits for SupportedPacketFilters, combined with or. Directed, multicast and broadcast together
// are 0x1 | 0x2 | 0x8 = 0xB.
#define NDIS_PACKET_TYPE_DIRECTED 0x00000001
#define NDIS_PACKET_TYPE_MULTICAST 0x00000002
#define NDIS_PACKET_TYPE_ALL_MULTICAST 0x00000004
#define NDIS_PACKET_TYPE_BROADCAST 0x00000008
#define NDIS_PACKET_TYPE_PROMISCUOUS 0x00000020

// ---------------------------------------------------------------- offload
typedef struct _NDIS_OFFLOAD_CHECKSUM_FAMILY {
    // Which MAC framings the checksum options in Flags apply to, as NDIS_ENCAPSULATION_... bits.
    // Untagged and tagged Ethernet frames together, for example, are 0x2 | 0x4 = 0x6.
    ULONG Encapsulation;
    ULONG Flags;  // two bits per option: IP options, TCP options, TCP, UDP, IP checksum
} NDIS_OFFLOAD_CHECKSUM_FAMILY;

typedef struct _NDIS_TCP_IP_CHECKSUM_OFFLOAD {
    NDIS_OFFLOAD_CHECKSUM_FAMILY IPv4Transmit;
    NDIS_OFFLOAD_CHECKSUM_FAMILY IPv4Receive;
    NDIS_OFFLOAD_CHECKSUM_FAMILY IPv6Transmit;
    NDIS_OFFLOAD_CHECKSUM_FAMILY IPv6Receive;
} NDIS_TCP_IP_CHECKSUM_OFFLOAD;

// Option bits of a checksum family (each option is a two-bit field; 1 is
// supported).
#define NDIS_CHECKSUM_IP_OPTIONS(v) ((ULONG)(v) << 0)
// The argument is shifted but not masked, so it must stay within 0 to 3. NDIS_CHECKSUM_TCP(4)
// would give 0x40, the same as NDIS_CHECKSUM_UDP(1). IPv4 support for TCP, UDP and IP checksums is
// 0x10 | 0x40 | 0x100 = 0x150.
#define NDIS_CHECKSUM_TCP_OPTIONS(v) ((ULONG)(v) << 2)
#define NDIS_CHECKSUM_TCP(v) ((ULONG)(v) << 4)
#define NDIS_CHECKSUM_UDP(v) ((ULONG)(v) << 6)
// For IPv4 families. The IPv6 header has no checksum, and the IPv6 layout described below ends
// with the UDP field at bits 6 and 7.
#define NDIS_CHECKSUM_IP(v) ((ULONG)(v) << 8)
// IPv6: extension headers, TCP options, TCP, UDP.
#define NDIS_CHECKSUM6_EXTENSION_HEADERS(v) ((ULONG)(v) << 0)

typedef struct _NDIS_TCP_LARGE_SEND_OFFLOAD_V1 {
    struct {
        ULONG Encapsulation;
        ULONG MaxOffLoadSize;
        // The smallest number of segments a send must split into before it is handed down for
        // offload; MaxOffLoadSize is the upper limit, in bytes, on the other side.
        ULONG MinSegmentCount;
        ULONG Flags;  // TCP options 1 << 0, IP options 1 << 2
    } IPv4;
} NDIS_TCP_LARGE_SEND_OFFLOAD_V1;

typedef struct _NDIS_IPSEC_OFFLOAD_V1 {
    ULONG Supported[5];
    ULONG IPv4AH;
    ULONG IPv4ESP;
} NDIS_IPSEC_OFFLOAD_V1;

// The two halves are not alike: IPv4 has no Flags, so it takes 12 bytes and IPv6 takes 16. Giving
// both the same inner type would shift the fields that follow LsoV2 in NDIS_OFFLOAD.
typedef struct _NDIS_TCP_LARGE_SEND_OFFLOAD_V2 {
    struct {
        ULONG Encapsulation;
        ULONG MaxOffLoadSize;
        ULONG MinSegmentCount;
    } IPv4;
    struct {
        ULONG Encapsulation;
        ULONG MaxOffLoadSize;
        ULONG MinSegmentCount;
        ULONG Flags;  // IP extension headers 1 << 0, TCP options 1 << 2
    } IPv6;
} NDIS_TCP_LARGE_SEND_OFFLOAD_V2;

typedef struct _NDIS_IPSEC_OFFLOAD_V2 {
    ULONG Encapsulation;
    // Eleven one-byte options after a 4-byte field end at offset 15, and one padding byte aligns
    // UdpEsp at 16. The whole block is 32 bytes.
    BOOLEAN Options[11];
    ULONG UdpEsp;
    ULONG AuthenticationAlgorithms;
    ULONG EncryptionAlgorithms;
    ULONG SaOffloadCapacity;
} NDIS_IPSEC_OFFLOAD_V2;

typedef struct _NDIS_TCP_RECV_SEG_COALESCE_OFFLOAD {
    BOOLEAN IPv4Enabled;
    BOOLEAN IPv6Enabled;
} NDIS_TCP_RECV_SEG_COALESCE_OFFLOAD;

// What a tunnel family offloads: four bits per offload (0xF supported).
typedef struct _NDIS_ENCAPSULATED_PACKET_TASK_OFFLOAD {
    // The bit fields fill exactly one ULONG: five times 4 bits plus 12 reserved. Setting transmit
    // checksum, receive checksum and LsoV2 to 0xF gives 0x00000FFF. A plain 1 would set one bit of
    // the four, not the value for supported.
    ULONG TransmitChecksumOffloadSupported : 4;
    ULONG ReceiveChecksumOffloadSupported : 4;
    ULONG LsoV2Supported : 4;
    ULONG RssSupported : 4;
    ULONG VmqSupported : 4;
    ULONG Reserved : 12;
    ULONG MaxHeaderSizeSupported;
} NDIS_ENCAPSULATED_PACKET_TASK_OFFLOAD;

// The VXLAN family: the same offloads and its UDP port.
typedef struct _NDIS_ENCAPSULATED_PACKET_TASK_OFFLOAD_V2 {
    // The first 8 bytes match the record above, so both can be filled in the same way. The port,
    // flags and reserved words bring this one to 20 bytes.
    ULONG TransmitChecksumOffloadSupported : 4;
    ULONG ReceiveChecksumOffloadSupported : 4;
    ULONG LsoV2Supported : 4;
    ULONG RssSupported : 4;
    ULONG VmqSupported : 4;
    ULONG Reserved : 12;
    ULONG MaxHeaderSizeSupported;
    // Meaningful when VxlanFlags carries the port-present bit, so set the two together.
    USHORT VxlanUDPPortNumber;
    USHORT VxlanFlags;  // NDIS_ENCAPSULATED_PACKET_TASK_OFFLOAD_VXLAN_PORT_PRESENT
    ULONG Reserved2[2];
} NDIS_ENCAPSULATED_PACKET_TASK_OFFLOAD_V2;

#define NDIS_ENCAPSULATED_PACKET_TASK_OFFLOAD_VXLAN_PORT_PRESENT 0x0001

typedef struct _NDIS_UDP_SEGMENTATION_OFFLOAD {
    struct {
        ULONG Encapsulation;
        ULONG MaxOffLoadSize;
        ULONG MinSegmentCount;
        ULONG Flags;
    } IPv4;
    struct {
        ULONG Encapsulation;
        ULONG MaxOffLoadSize;
        ULONG MinSegmentCount;
        ULONG Flags;
    } IPv6;
    ULONG Flags;
} NDIS_UDP_SEGMENTATION_OFFLOAD;

// One record serves several revisions, each being a prefix of the next. IPsecV2 ends at byte 144,
// the GRE block at 156, EncapsulationTypes at 177 and UdpSegmentation at 216. Fields may therefore
// be added after the last one, but inserting or reordering them breaks the earlier revisions.
typedef struct _NDIS_OFFLOAD {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_OFFLOAD
    NDIS_TCP_IP_CHECKSUM_OFFLOAD Checksum;
    NDIS_TCP_LARGE_SEND_OFFLOAD_V1 LsoV1;
    NDIS_IPSEC_OFFLOAD_V1 IPsecV1;
    NDIS_TCP_LARGE_SEND_OFFLOAD_V2 LsoV2;
    ULONG Flags;
    NDIS_IPSEC_OFFLOAD_V2 IPsecV2;
    NDIS_TCP_RECV_SEG_COALESCE_OFFLOAD Rsc;
    NDIS_ENCAPSULATED_PACKET_TASK_OFFLOAD EncapsulatedPacketTaskOffloadGre;
    NDIS_ENCAPSULATED_PACKET_TASK_OFFLOAD_V2 EncapsulatedPacketTaskOffloadVxlan;
    UCHAR EncapsulationTypes;  // NDIS_ENCAPSULATION_TYPE_...
    NDIS_UDP_SEGMENTATION_OFFLOAD UdpSegmentation;
} NDIS_OFFLOAD, *PNDIS_OFFLOAD;

// Bits for the Encapsulation members. They are a different set from the
// NDIS_ENCAPSULATION_TYPE_... values below, where 0x2 stands for VXLAN and not for plain Ethernet
// framing.
#define NDIS_ENCAPSULATION_IEEE_802_3 0x00000002
#define NDIS_ENCAPSULATION_IEEE_802_3_P_AND_Q 0x00000004
#define NDIS_ENCAPSULATION_IEEE_802_3_P_AND_Q_IN_OOB 0x00000008

#define NDIS_OFFLOAD_REVISION_2 2
#define NDIS_OFFLOAD_REVISION_3 3
#define NDIS_OFFLOAD_REVISION_4 4
#define NDIS_OFFLOAD_REVISION_6 6
// The header must carry a revision number and the size macro of that same revision. These sizes
// stop at the last field of the revision, so revision 4 is 177 bytes even though the next field
// starts at 180.
#define NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_2 RTL_SIZEOF_THROUGH_FIELD(NDIS_OFFLOAD, IPsecV2)
#define NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_3 RTL_SIZEOF_THROUGH_FIELD(NDIS_OFFLOAD, EncapsulatedPacketTaskOffloadGre)
#define NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_4 RTL_SIZEOF_THROUGH_FIELD(NDIS_OFFLOAD, EncapsulationTypes)
#define NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_6 RTL_SIZEOF_THROUGH_FIELD(NDIS_OFFLOAD, UdpSegmentation)

#define NDIS_ENCAPSULATION_TYPE_GRE_MAC 0x00000001
#define NDIS_ENCAPSULATION_TYPE_VXLAN 0x00000002

// OID_TCP_OFFLOAD_PARAMETERS: what NDIS asks of each offload (0 no change).
typedef struct _NDIS_OFFLOAD_PARAMETERS {
    // Check the header's revision and size before reading past Flags. A revision 2 record is 22
    // bytes long and ends just before RscIPv4, so reading the RSC, encapsulation or UDP
    // segmentation fields from it would run past the caller's data.
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    UCHAR IPv4Checksum;         // checksums: NDIS_OFFLOAD_PARAMETERS_TX_RX_DISABLED ...
    UCHAR TCPIPv4Checksum;
    UCHAR UDPIPv4Checksum;
    UCHAR TCPIPv6Checksum;
    UCHAR UDPIPv6Checksum;
    UCHAR LsoV1;  // the others: NDIS_OFFLOAD_PARAMETERS_..._DISABLED 1, _ENABLED 2
    UCHAR IPsecV1;
    UCHAR LsoV2IPv4;
    UCHAR LsoV2IPv6;
    UCHAR TcpConnectionIPv4;
    UCHAR TcpConnectionIPv6;
    // The eleven bytes above end at offset 15, so one padding byte comes before this field, and
    // revision 1 ends at 20.
    ULONG Flags;
    UCHAR IPsecV2;
    UCHAR IPsecV2IPv4;
    UCHAR RscIPv4;
    UCHAR RscIPv6;
    UCHAR EncapsulatedPacketTaskOffload;  // NDIS_OFFLOAD_SET_...
    UCHAR EncapsulationTypes;             // NDIS_ENCAPSULATION_TYPE_...
    // Aligned to offset 28, two bytes after EncapsulationTypes ends. This gap explains why
    // revision 3 is 26 bytes and revision 4 is 32.
    ULONG VxlanUDPPortNumber;             // the port in the low 16 bits; 0 no change
    UCHAR UdpSegmentationIPv4;
    UCHAR UdpSegmentationIPv6;
} NDIS_OFFLOAD_PARAMETERS, *PNDIS_OFFLOAD_PARAMETERS;

#define NDIS_OFFLOAD_PARAMETERS_NO_CHANGE 0
#define NDIS_OFFLOAD_PARAMETERS_TX_RX_DISABLED 1
// The checksum values are codes, not bits: transmit is on for 2 and 4, receive for 3 and 4.
// Testing a single bit gives wrong answers, since 3 contains the bit of 2 yet leaves transmit off.
#define NDIS_OFFLOAD_PARAMETERS_TX_ENABLED_RX_DISABLED 2
#define NDIS_OFFLOAD_PARAMETERS_RX_ENABLED_TX_DISABLED 3
#define NDIS_OFFLOAD_PARAMETERS_TX_AND_RX_ENABLED 4
// For these offloads 1 means off and 2 means on, so the byte can't be used as a truth value. Zero
// keeps the present setting and must not be treated as off.
#define NDIS_OFFLOAD_PARAMETERS_LSO_DISABLED 1
#define NDIS_OFFLOAD_PARAMETERS_LSO_ENABLED 2
#define NDIS_OFFLOAD_PARAMETERS_RSC_DISABLED 1
#define NDIS_OFFLOAD_PARAMETERS_RSC_ENABLED 2
#define NDIS_OFFLOAD_PARAMETERS_USO_DISABLED 1
#define NDIS_OFFLOAD_PARAMETERS_USO_ENABLED 2

#define NDIS_OFFLOAD_PARAMETERS_REVISION_1 1
#define NDIS_OFFLOAD_PARAMETERS_REVISION_2 2
#define NDIS_OFFLOAD_PARAMETERS_REVISION_3 3
#define NDIS_OFFLOAD_PARAMETERS_REVISION_4 4
#define NDIS_OFFLOAD_PARAMETERS_REVISION_5 5
#define NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_1 RTL_SIZEOF_THROUGH_FIELD(NDIS_OFFLOAD_PARAMETERS, Flags)
#define NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_2 RTL_SIZEOF_THROUGH_FIELD(NDIS_OFFLOAD_PARAMETERS, IPsecV2IPv4)
#define NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_3 RTL_SIZEOF_THROUGH_FIELD(NDIS_OFFLOAD_PARAMETERS, EncapsulationTypes)
#define NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_4 RTL_SIZEOF_THROUGH_FIELD(NDIS_OFFLOAD_PARAMETERS, VxlanUDPPortNumber)
#define NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_5 RTL_SIZEOF_THROUGH_FIELD(NDIS_OFFLOAD_PARAMETERS, UdpSegmentationIPv6)

#define NDIS_OFFLOAD_SET_NO_CHANGE 0
// On is 1 and off is 2 here, the reverse of the _DISABLED 1 and _ENABLED 2 codes above.
// EncapsulatedPacketTaskOffload uses this set although its neighbours in the same record use the
// other one.
#define NDIS_OFFLOAD_SET_ON 1
#define NDIS_OFFLOAD_SET_OFF 2

// OID_OFFLOAD_ENCAPSULATION: the MAC encapsulation of IPv4 and IPv6 packets.
#define NDIS_OBJECT_TYPE_OFFLOAD_ENCAPSULATION 0xA8
typedef struct _NDIS_OFFLOAD_ENCAPSULATION {
    // IPv4 and IPv6 are set separately, and each has its own Enabled code, so one may be unchanged
    // while the other is switched on. The header and two blocks of 12 bytes give the asserted 28.
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_OFFLOAD_ENCAPSULATION
    struct {
        ULONG Enabled;  // NDIS_OFFLOAD_SET_...
        ULONG EncapsulationType;
        ULONG HeaderSize;
    } IPv4;
    struct {
        ULONG Enabled;
        ULONG EncapsulationType;
        ULONG HeaderSize;
    } IPv6;
} NDIS_OFFLOAD_ENCAPSULATION, *PNDIS_OFFLOAD_ENCAPSULATION;

#define NDIS_OFFLOAD_ENCAPSULATION_REVISION_1 1
#define NDIS_SIZEOF_OFFLOAD_ENCAPSULATION_REVISION_1 RTL_SIZEOF_THROUGH_FIELD(NDIS_OFFLOAD_ENCAPSULATION, IPv6)

// Indicated after OID_TCP_OFFLOAD_PARAMETERS with the NDIS_OFFLOAD in force.
#define NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG ((NDIS_STATUS)0x40020006L)

typedef struct _NDIS_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES
    // The configuration in force at start, while HardwareOffloadCapabilities tells what the device
    // could do when asked. The default should stay within the capabilities, and both records need
    // their own valid header.
    PNDIS_OFFLOAD DefaultOffloadConfiguration;
    PNDIS_OFFLOAD HardwareOffloadCapabilities;
    PVOID DefaultTcpConnectionOffloadConfiguration;
    PVOID TcpConnectionOffloadHardwareCapabilities;
} NDIS_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES, *PNDIS_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES;

#define NDIS_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES_REVISION_1 1
#define NDIS_SIZEOF_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES, TcpConnectionOffloadHardwareCapabilities)

// ---------------------------------------------------------------- hardware assist
typedef struct _NDIS_RECEIVE_FILTER_CAPABILITIES {
    // Revision 1 covers 13 ULONGs after the 4-byte header, 56 bytes in total. Revision 2 adds
    // seven more for the ARP, IP and UDP tests and packet coalescing, which makes 84.
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    ULONG Flags;
    ULONG EnabledFilterTypes;
    ULONG EnabledQueueTypes;
    ULONG NumQueues;
    ULONG SupportedQueueProperties;
    ULONG SupportedFilterTests;
    ULONG SupportedHeaders;
    ULONG SupportedMacHeaderFields;
    ULONG MaxMacHeaderFilters;
    ULONG MaxQueueGroups;
    ULONG MaxQueuesPerQueueGroup;
    ULONG MinLookaheadSplitSize;
    ULONG MaxLookaheadSplitSize;
    ULONG SupportedARPHeaderFields;
    ULONG SupportedIPv4HeaderFields;
    ULONG SupportedIPv6HeaderFields;
    ULONG SupportedUdpHeaderFields;
    ULONG MaxFieldTestsPerPacketCoalescingFilter;
    ULONG MaxPacketCoalescingFilters;
    ULONG NdisReserved;
} NDIS_RECEIVE_FILTER_CAPABILITIES, *PNDIS_RECEIVE_FILTER_CAPABILITIES;

#define NDIS_RECEIVE_FILTER_CAPABILITIES_REVISION_1 1
#define NDIS_RECEIVE_FILTER_CAPABILITIES_REVISION_2 2
#define NDIS_SIZEOF_RECEIVE_FILTER_CAPABILITIES_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_RECEIVE_FILTER_CAPABILITIES, MaxLookaheadSplitSize)
#define NDIS_SIZEOF_RECEIVE_FILTER_CAPABILITIES_REVISION_2 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_RECEIVE_FILTER_CAPABILITIES, NdisReserved)

typedef struct _NDIS_NIC_SWITCH_CAPABILITIES {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    ULONG Flags;
    // The reserved fields hold the places of the named ones around them. Removing one would move
    // what follows by 4 bytes, and the asserted sizes of 32, 116 and 132 would no longer hold.
    ULONG NdisReserved1;
    ULONG NumTotalMacAddresses;
    ULONG NumMacAddressesPerPort;
    ULONG NumVlansPerPort;
    ULONG NdisReserved2;
    ULONG NdisReserved3;
    ULONG NicSwitchCapabilities;
    ULONG MaxNumSwitches;
    ULONG MaxNumVPorts;
    ULONG NdisReserved4;
    ULONG MaxNumVFs;
    ULONG MaxNumQueuePairs;
    ULONG NdisReserved5;
    ULONG NdisReserved6;
    ULONG NdisReserved7;
    ULONG MaxNumQueuePairsPerNonDefaultVPort;
    ULONG NdisReserved8;
    ULONG NdisReserved9;
    ULONG NdisReserved10;
    ULONG NdisReserved11;
    ULONG NdisReserved12;
    ULONG MaxNumMacAddresses;
    ULONG NdisReserved13;
    ULONG NdisReserved14;
    ULONG NdisReserved15;
    ULONG NdisReserved16;
    ULONG NdisReserved17;
    // Revision 3 begins here. These last four ULONGs take the record from 116 to 132 bytes, so
    // they count when the header names revision 3.
    ULONG MaxNumRssCapableNonDefaultPFVPorts;
    ULONG NumberOfIndirectionTableEntriesForDefaultVPort;
    ULONG NumberOfIndirectionTableEntriesPerNonDefaultPFVPort;
    ULONG MaxNumQueuePairsForDefaultVPort;
} NDIS_NIC_SWITCH_CAPABILITIES, *PNDIS_NIC_SWITCH_CAPABILITIES;

#define NDIS_NIC_SWITCH_CAPABILITIES_REVISION_1 1
#define NDIS_NIC_SWITCH_CAPABILITIES_REVISION_2 2
#define NDIS_NIC_SWITCH_CAPABILITIES_REVISION_3 3
#define NDIS_SIZEOF_NIC_SWITCH_CAPABILITIES_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_NIC_SWITCH_CAPABILITIES, NdisReserved3)
#define NDIS_SIZEOF_NIC_SWITCH_CAPABILITIES_REVISION_2 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_NIC_SWITCH_CAPABILITIES, NdisReserved17)
#define NDIS_SIZEOF_NIC_SWITCH_CAPABILITIES_REVISION_3 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_NIC_SWITCH_CAPABILITIES, MaxNumQueuePairsForDefaultVPort)

// The header-data split configuration in force, as OID_GEN_HD_SPLIT_CURRENT_CONFIG
// answers it.
typedef struct _NDIS_HD_SPLIT_CURRENT_CONFIG {
    // Answers a query, whereas NDIS_HD_SPLIT_PARAMETERS below carries a setting.
    // HDSplitCombineFlags appears in both: a value set through the parameters is what this record
    // would then report as current.
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    ULONG HardwareCapabilities;
    ULONG CurrentCapabilities;
    ULONG HDSplitFlags;
    ULONG HDSplitCombineFlags;
    ULONG BackfillSize;
    ULONG MaxHeaderSize;
} NDIS_HD_SPLIT_CURRENT_CONFIG, *PNDIS_HD_SPLIT_CURRENT_CONFIG;

#define NDIS_HD_SPLIT_CURRENT_CONFIG_REVISION_1 1
#define NDIS_SIZEOF_HD_SPLIT_CURRENT_CONFIG_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_HD_SPLIT_CURRENT_CONFIG, MaxHeaderSize)

// What OID_GEN_HD_SPLIT_PARAMETERS sets: which headers the miniport combines
// again (bit 0: all of them, no split delivery).
typedef struct _NDIS_HD_SPLIT_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    ULONG HDSplitCombineFlags;
} NDIS_HD_SPLIT_PARAMETERS, *PNDIS_HD_SPLIT_PARAMETERS;

#define NDIS_HD_SPLIT_PARAMETERS_REVISION_1 1
#define NDIS_SIZEOF_HD_SPLIT_PARAMETERS_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_HD_SPLIT_PARAMETERS, HDSplitCombineFlags)
#define NDIS_HD_SPLIT_COMBINE_ALL_HEADERS 0x00000001

// The receive segment coalescing counters OID_TCP_RSC_STATISTICS answers.
typedef struct _NDIS_RSC_STATISTICS_INFO {
    // Four bytes of padding follow the header so that the 64-bit counters are aligned. They end at
    // byte 40, which is the revision 1 size.
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    ULONG64 CoalescedPkts;
    ULONG64 CoalescedOctets;
    ULONG64 CoalesceEvents;
    ULONG64 Aborts;
} NDIS_RSC_STATISTICS_INFO, *PNDIS_RSC_STATISTICS_INFO;

#define NDIS_RSC_STATISTICS_REVISION_1 1
#define NDIS_SIZEOF_RSC_STATISTICS_REVISION_1 RTL_SIZEOF_THROUGH_FIELD(NDIS_RSC_STATISTICS_INFO, Aborts)

typedef struct _NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES
    ULONG Flags;
    PVOID HDSplitAttributes;
    // The capabilities come in pairs: the Hardware... pointer describes what the device supports,
    // the Current... pointer what is enabled now. The pointed-to records have their own headers
    // with their own revisions, independent of the one in this record.
    PNDIS_RECEIVE_FILTER_CAPABILITIES HardwareReceiveFilterCapabilities;
    PNDIS_RECEIVE_FILTER_CAPABILITIES CurrentReceiveFilterCapabilities;
    PNDIS_NIC_SWITCH_CAPABILITIES HardwareNicSwitchCapabilities;
    PNDIS_NIC_SWITCH_CAPABILITIES CurrentNicSwitchCapabilities;
    // The SR-IOV and QoS pointers lie beyond the 48 bytes of revision 2. They count when the
    // header names revision 3, which ends at 80.
    PVOID HardwareSriovCapabilities;
    PVOID CurrentSriovCapabilities;
    PVOID HardwareQosCapabilities;
    PVOID CurrentQosCapabilities;
} NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES, *PNDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES;

#define NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES_REVISION_2 2
#define NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES_REVISION_3 3
#define NDIS_SIZEOF_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES_REVISION_2 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES, CurrentNicSwitchCapabilities)
#define NDIS_SIZEOF_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES_REVISION_3 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES, CurrentQosCapabilities)

// ---------------------------------------------------------------- scatter-gather DMA
typedef VOID (*MINIPORT_PROCESS_SG_LIST_HANDLER)(struct _DEVICE_OBJECT* DeviceObject, PVOID Reserved,
                                                 struct _SCATTER_GATHER_LIST* ScatterGatherListBuffer, PVOID Context);

// An in-out record: the caller fills the fields down to the handlers, and NDIS writes
// ScatterGatherListSize during registration. It must therefore be writable, and the size may be
// read after NdisMRegisterScatterGatherDma has succeeded.
typedef struct _NDIS_SG_DMA_DESCRIPTION {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION
    ULONG Flags;
    // The largest buffer, in bytes, that the miniport will have mapped for one transfer. NDIS
    // bases the list size it reports on this, so too small a value makes larger sends unmappable.
    ULONG MaximumPhysicalMapping;
    MINIPORT_PROCESS_SG_LIST_HANDLER ProcessSGListHandler;
    PVOID SharedMemAllocateCompleteHandler;
    ULONG ScatterGatherListSize;  // filled by NDIS
} NDIS_SG_DMA_DESCRIPTION, *PNDIS_SG_DMA_DESCRIPTION;

#define NDIS_SG_DMA_DESCRIPTION_REVISION_1 1
#define NDIS_SIZEOF_SG_DMA_DESCRIPTION_REVISION_1 RTL_SIZEOF_THROUGH_FIELD(NDIS_SG_DMA_DESCRIPTION, ScatterGatherListSize)
#define NDIS_SG_DMA_64_BIT_ADDRESS 0x00000001
#define NDIS_SG_DMA_V3_HAL_API 0x00000002

#ifdef __cplusplus
// C++ has static_assert as a keyword while C11 spells it _Static_assert, so one local name serves
// both languages. It is undefined again after the checks.
#define KORVU_NDIS_ATTRIBUTES_ASSERT static_assert
#else
#define KORVU_NDIS_ATTRIBUTES_ASSERT _Static_assert
#endif
// The expected sizes assume 8-byte pointers and natural alignment. A failed check means that the
// record no longer has the layout NDIS expects, so correct the fields or packing and not the
// number.
KORVU_NDIS_ATTRIBUTES_ASSERT(NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2 == 224, "general attributes");
KORVU_NDIS_ATTRIBUTES_ASSERT(NDIS_SIZEOF_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES_REVISION_1 == 40, "offload attributes");
KORVU_NDIS_ATTRIBUTES_ASSERT(NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_2 == 144, "offload, revision 2");
KORVU_NDIS_ATTRIBUTES_ASSERT(NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_3 == 156, "offload, revision 3");
KORVU_NDIS_ATTRIBUTES_ASSERT(NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_4 == 177, "offload, revision 4");
KORVU_NDIS_ATTRIBUTES_ASSERT(NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_6 == 216, "offload, revision 6");
KORVU_NDIS_ATTRIBUTES_ASSERT(NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_1 == 20, "offload parameters, revision 1");
KORVU_NDIS_ATTRIBUTES_ASSERT(NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_2 == 22, "offload parameters, revision 2");
KORVU_NDIS_ATTRIBUTES_ASSERT(NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_3 == 26, "offload parameters, revision 3");
// The four size steps above and this one show where padding falls: 20, 22, 26, then 32 after a
// 2-byte gap, and 34 at the end, where sizeof would give 36.
KORVU_NDIS_ATTRIBUTES_ASSERT(NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_4 == 32, "offload parameters, revision 4");
KORVU_NDIS_ATTRIBUTES_ASSERT(NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_5 == 34, "offload parameters, revision 5");
KORVU_NDIS_ATTRIBUTES_ASSERT(NDIS_SIZEOF_OFFLOAD_ENCAPSULATION_REVISION_1 == 28, "offload encapsulation");
KORVU_NDIS_ATTRIBUTES_ASSERT(NDIS_SIZEOF_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES_REVISION_2 == 48, "hardware assist 2");
KORVU_NDIS_ATTRIBUTES_ASSERT(NDIS_SIZEOF_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES_REVISION_3 == 80, "hardware assist 3");
KORVU_NDIS_ATTRIBUTES_ASSERT(NDIS_SIZEOF_RECEIVE_FILTER_CAPABILITIES_REVISION_1 == 56, "receive filter caps 1");
KORVU_NDIS_ATTRIBUTES_ASSERT(NDIS_SIZEOF_RECEIVE_FILTER_CAPABILITIES_REVISION_2 == 84, "receive filter caps 2");
KORVU_NDIS_ATTRIBUTES_ASSERT(NDIS_SIZEOF_NIC_SWITCH_CAPABILITIES_REVISION_1 == 32, "NIC switch caps 1");
KORVU_NDIS_ATTRIBUTES_ASSERT(NDIS_SIZEOF_NIC_SWITCH_CAPABILITIES_REVISION_2 == 116, "NIC switch caps 2");
KORVU_NDIS_ATTRIBUTES_ASSERT(NDIS_SIZEOF_NIC_SWITCH_CAPABILITIES_REVISION_3 == 132, "NIC switch caps 3");
// The handler pointers occupy bytes 16 to 32 and the list size follows, which gives 36. sizeof is
// 40 because the pointers force 8-byte alignment.
KORVU_NDIS_ATTRIBUTES_ASSERT(NDIS_SIZEOF_SG_DMA_DESCRIPTION_REVISION_1 == 36, "scatter-gather DMA description");
#undef KORVU_NDIS_ATTRIBUTES_ASSERT

KORVU_EXTERN_C_BEGIN

// Registers the adapter for scatter-gather DMA; *DmaHandle receives the
// handle. IRQL == PASSIVE_LEVEL (InitializeEx).
NDIS_STATUS NdisMRegisterScatterGatherDma(NDIS_HANDLE MiniportAdapterHandle, PNDIS_SG_DMA_DESCRIPTION DmaDescription,
                                          PNDIS_HANDLE NdisMiniportDmaHandle);
// Takes the handle that a successful NdisMRegisterScatterGatherDma wrote. After a failed
// registration there is nothing to undo, so cleanup code has to remember whether the call
// succeeded.
VOID NdisMDeregisterScatterGatherDma(NDIS_HANDLE NdisMiniportDmaHandle);
// Completes a reset that MiniportResetEx pended. IRQL <= DISPATCH_LEVEL.
VOID NdisMResetComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status, BOOLEAN AddressingReset);

KORVU_EXTERN_C_END
