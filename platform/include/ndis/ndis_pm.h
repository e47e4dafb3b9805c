// Power management as a miniport sees it: device power states, the PnP and
// PM capability records it announces, the PM parameters NDIS sets, wake
// patterns and protocol offloads with their OIDs and status codes.
#pragma once

#include "ndis_types.h"

#ifndef RTL_SIZEOF_THROUGH_FIELD
// Repeated under a guard so that this header works alone or together with others that define the
// same macro, in whichever order they are included.
#define RTL_SIZEOF_THROUGH_FIELD(type, field) (FIELD_OFFSET(type, field) + RTL_FIELD_SIZE(type, field))
#endif

// The enumerations a request's buffer carries are fixed at 32 bits, so that
// any value a caller writes there is one of their values.
typedef enum _NDIS_DEVICE_POWER_STATE : ULONG {
    // The values run one ahead of the state names: D0 is 1 and D3 is 4, so a D number cannot be
    // stored directly. A zeroed record reads as unspecified, not as D0.
    NdisDeviceStateUnspecified = 0,
    NdisDeviceStateD0 = 1,
    NdisDeviceStateD1 = 2,
    NdisDeviceStateD2 = 3,
    NdisDeviceStateD3 = 4,
    // An exclusive bound, not a state. The fixed 32-bit type makes larger values representable, so
    // a value from a request still needs a check against this bound before it indexes a table.
    NdisDeviceStateMaximum = 5,
} NDIS_DEVICE_POWER_STATE, *PNDIS_DEVICE_POWER_STATE;

// ---- OIDs
#define OID_PNP_CAPABILITIES 0xFD010100
#define OID_PNP_SET_POWER 0xFD010101
#define OID_PNP_QUERY_POWER 0xFD010102
#define OID_PM_PARAMETERS 0xFD010109
#define OID_PM_ADD_WOL_PATTERN 0xFD01010A
#define OID_PM_REMOVE_WOL_PATTERN 0xFD01010B
// The codes are not consecutive: 0xFD01010C and 0xFD01010E have no name here, so a range test over
// the add and remove requests would also accept those two.
#define OID_PM_ADD_PROTOCOL_OFFLOAD 0xFD01010D
#define OID_PM_REMOVE_PROTOCOL_OFFLOAD 0xFD01010F

// ---- status codes
#define STATUS_NDIS_PM_WOL_PATTERN_LIST_FULL ((NTSTATUS)0xC0232003L)
#define STATUS_NDIS_PM_PROTOCOL_OFFLOAD_LIST_FULL ((NTSTATUS)0xC0232004L)
// Same bit pattern as the NTSTATUS form, only with the NDIS type. The top bit is set, so as a
// signed status the value is negative and counts as a failure.
#define NDIS_STATUS_PM_WOL_PATTERN_LIST_FULL ((NDIS_STATUS)STATUS_NDIS_PM_WOL_PATTERN_LIST_FULL)
#define NDIS_STATUS_PM_PROTOCOL_OFFLOAD_LIST_FULL ((NDIS_STATUS)STATUS_NDIS_PM_PROTOCOL_OFFLOAD_LIST_FULL)

// ---- OID_PNP_CAPABILITIES
#define NDIS_DEVICE_WAKE_UP_ENABLE 0x00000001
#define NDIS_DEVICE_WAKE_ON_PATTERN_MATCH_ENABLE 0x00000002
#define NDIS_DEVICE_WAKE_ON_MAGIC_PACKET_ENABLE 0x00000004

// "Min" means the lowest power, which is the highest number: a device able to wake from D3 reports
// 4, not 1. NdisDeviceStateUnspecified says that this kind of wake is not supported.
typedef struct _NDIS_PM_WAKE_UP_CAPABILITIES {
    NDIS_DEVICE_POWER_STATE MinMagicPacketWakeUp;
    NDIS_DEVICE_POWER_STATE MinPatternWakeUp;
    NDIS_DEVICE_POWER_STATE MinLinkChangeWakeUp;
} NDIS_PM_WAKE_UP_CAPABILITIES, *PNDIS_PM_WAKE_UP_CAPABILITIES;

typedef struct _NDIS_PNP_CAPABILITIES {
    ULONG Flags;
    NDIS_PM_WAKE_UP_CAPABILITIES WakeUpCapabilities;
} NDIS_PNP_CAPABILITIES, *PNDIS_PNP_CAPABILITIES;

// ---- NDIS_PM_CAPABILITIES (the general attributes' PowerManagementCapabilitiesEx)
#define NDIS_PM_CAPABILITIES_REVISION_1 1
#define NDIS_PM_CAPABILITIES_REVISION_2 2

#define NDIS_PM_WOL_BITMAP_PATTERN_SUPPORTED 0x00000001
#define NDIS_PM_WOL_MAGIC_PACKET_SUPPORTED 0x00000002
// Offload bits reuse the values of the pattern bits above. They belong to
// SupportedProtocolOffloads, the pattern bits to SupportedWoLPacketPatterns, and mixing the fields
// goes unnoticed by the compiler.
#define NDIS_PM_PROTOCOL_OFFLOAD_ARP_SUPPORTED 0x00000001
#define NDIS_PM_PROTOCOL_OFFLOAD_NS_SUPPORTED 0x00000002

// Fields may only be appended, because the two revision sizes are offsets into this one layout. A
// revision 1 record stops after MinLinkChangeWakeUp, at byte 52, and the fields beyond it must not
// be read.
typedef struct _NDIS_PM_CAPABILITIES {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    ULONG Flags;
    ULONG SupportedWoLPacketPatterns;
    ULONG NumTotalWoLPatterns;
    ULONG MaxWoLPatternSize;
    ULONG MaxWoLPatternOffset;
    ULONG MaxWoLPacketSaveBuffer;
    ULONG SupportedProtocolOffloads;
    ULONG NumArpOffloadIPv4Addresses;
    ULONG NumNSOffloadIPv6Addresses;
    NDIS_DEVICE_POWER_STATE MinMagicPacketWakeUp;
    NDIS_DEVICE_POWER_STATE MinPatternWakeUp;
    NDIS_DEVICE_POWER_STATE MinLinkChangeWakeUp;
    // revision 2 (NDIS 6.30 and later)
    ULONG SupportedWakeUpEvents;
    ULONG MediaSpecificWakeUpEvents;
} NDIS_PM_CAPABILITIES, *PNDIS_PM_CAPABILITIES;

#define NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_1 RTL_SIZEOF_THROUGH_FIELD(NDIS_PM_CAPABILITIES, MinLinkChangeWakeUp)
#define NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_2 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_PM_CAPABILITIES, MediaSpecificWakeUpEvents)

// ---- OID_PM_PARAMETERS
#define NDIS_PM_PARAMETERS_REVISION_1 1
#define NDIS_PM_PARAMETERS_REVISION_2 2

// Each enabled bit has the value of its supported counterpart, so enabled & ~supported yields what
// was never announced: 0x3 enabled against 0x1 supported leaves 0x2, the magic packet.
#define NDIS_PM_WOL_BITMAP_PATTERN_ENABLED 0x00000001
#define NDIS_PM_WOL_MAGIC_PACKET_ENABLED 0x00000002
#define NDIS_PM_PROTOCOL_OFFLOAD_ARP_ENABLED 0x00000001
#define NDIS_PM_PROTOCOL_OFFLOAD_NS_ENABLED 0x00000002
// Applies to WakeUpFlags, a third field whose bits again start at 0x1.
#define NDIS_PM_WAKE_ON_LINK_CHANGE_ENABLED 0x00000001

typedef struct _NDIS_PM_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    ULONG EnabledWoLPacketPatterns;
    ULONG EnabledProtocolOffloads;
    ULONG WakeUpFlags;
    // revision 2 (NDIS 6.30 and later)
    ULONG MediaSpecificWakeUpEvents;
} NDIS_PM_PARAMETERS, *PNDIS_PM_PARAMETERS;

#define NDIS_SIZEOF_NDIS_PM_PARAMETERS_REVISION_1 RTL_SIZEOF_THROUGH_FIELD(NDIS_PM_PARAMETERS, WakeUpFlags)
#define NDIS_SIZEOF_NDIS_PM_PARAMETERS_REVISION_2 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_PM_PARAMETERS, MediaSpecificWakeUpEvents)

// ---- wake patterns and protocol offloads
#define NDIS_PM_MAX_STRING_SIZE 64

// Length counts bytes while String counts 16-bit units, so a full 64-unit name has Length 128 and
// the loop bound is Length / 2. The extra unit leaves room for a terminator, and the whole record
// takes 2 + 130 = 132 bytes.
typedef struct _NDIS_PM_COUNTED_STRING {
    USHORT Length;  // bytes, without a terminating NUL
    USHORT String[NDIS_PM_MAX_STRING_SIZE + 1];
} NDIS_PM_COUNTED_STRING, *PNDIS_PM_COUNTED_STRING;

// Selects the member of WoLPattern to read; the magic packet has none. These are ordinals, not the
// bits of the supported and enabled masks: 1 and 2 happen to match, but 3 used as a mask would
// mean bitmap and magic packet together.
typedef enum _NDIS_PM_WOL_PACKET : ULONG {
    NdisPMWoLPacketUnspecified = 0,
    NdisPMWoLPacketBitmapPattern = 1,
    NdisPMWoLPacketMagicPacket = 2,
    NdisPMWoLPacketIPv4TcpSyn = 3,
    NdisPMWoLPacketIPv6TcpSyn = 4,
    NdisPMWoLPacketEapolRequestIdMessage = 5,
    NdisPMWoLPacketMaximum = 6,
} NDIS_PM_WOL_PACKET, *PNDIS_PM_WOL_PACKET;

#define NDIS_PM_WOL_PATTERN_REVISION_1 1
#define NDIS_PM_WOL_PATTERN_REVISION_2 2

typedef struct _NDIS_PM_WOL_PATTERN {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    ULONG Flags;
    ULONG Priority;
    NDIS_PM_WOL_PACKET WoLPacketType;
    NDIS_PM_COUNTED_STRING FriendlyName;
    ULONG PatternId;
    ULONG NextWoLPatternOffset;  // from the start of the information buffer; 0 ends the list
    union {
        struct {
            ULONG Flags;
            // Two bases are in use: this offset counts from the pattern, the link to the next
            // pattern from the buffer. For a pattern at buffer offset 256, a MaskOffset of 196
            // puts the mask at 452. Adding offset and size in 32 bits can wrap, as 0xFFFFFFF0 +
            // 0x20 gives 0x10, so bounds are better compared by subtraction.
            ULONG MaskOffset;  // from the start of this pattern
            ULONG MaskSize;
            ULONG PatternOffset;
            ULONG PatternSize;
        } WoLBitMapPattern;
        struct {
            ULONG Flags;
            UCHAR IPv4SourceAddress[4];
            UCHAR IPv4DestAddress[4];
            USHORT TCPSourcePortNumber;
            USHORT TCPDestPortNumber;
        } IPv4TcpSynParameters;
        struct {
            ULONG Flags;
            UCHAR IPv6SourceAddress[16];
            UCHAR IPv6DestAddress[16];
            USHORT TCPSourcePortNumber;
            USHORT TCPDestPortNumber;
        } IPv6TcpSynParameters;
        struct {
            ULONG Flags;
        } EapolRequestIdMessageParameters;
    } WoLPattern;
} NDIS_PM_WOL_PATTERN, *PNDIS_PM_WOL_PATTERN;

// Covers the fixed part with its largest union member, the IPv6 one: 156 + 40 = 196 bytes. Mask
// and pattern bytes of a bitmap pattern come on top of it.
#define NDIS_SIZEOF_NDIS_PM_WOL_PATTERN_REVISION_1 sizeof(NDIS_PM_WOL_PATTERN)

// Selects the member of ProtocolOffloadParameters. As with the wake types, the value is no mask
// bit: 3 would read as ARP and NS together.
typedef enum _NDIS_PM_PROTOCOL_OFFLOAD_TYPE : ULONG {
    NdisPMProtocolOffloadIdUnspecified = 0,
    NdisPMProtocolOffloadIdIPv4ARP = 1,
    NdisPMProtocolOffloadIdIPv6NS = 2,
    NdisPMProtocolOffload80211RSNRekey = 3,
    NdisPMProtocolOffloadIdMaximum = 4,
} NDIS_PM_PROTOCOL_OFFLOAD_TYPE, *PNDIS_PM_PROTOCOL_OFFLOAD_TYPE;

#define NDIS_PM_PROTOCOL_OFFLOAD_REVISION_1 1
#define NDIS_PM_PROTOCOL_OFFLOAD_REVISION_2 2

typedef struct _NDIS_PM_PROTOCOL_OFFLOAD {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    ULONG Flags;
    ULONG Priority;
    NDIS_PM_PROTOCOL_OFFLOAD_TYPE ProtocolOffloadType;
    NDIS_PM_COUNTED_STRING FriendlyName;
    ULONG ProtocolOffloadId;
    ULONG NextProtocolOffloadOffset;  // from the start of the information buffer; 0 ends the list
    // The 64-bit replay counter aligns the union to 8, so it starts at 160, after 4 bytes of
    // padding, and not at 156 as in the wake pattern.
    union {
        struct {
            ULONG Flags;
            UCHAR RemoteIPv4Address[4];
            UCHAR HostIPv4Address[4];
            UCHAR MacAddress[6];
        } IPv4ARPParameters;
        struct {
            ULONG Flags;
            UCHAR RemoteIPv6Address[16];
            UCHAR SolicitedNodeIPv6Address[16];
            UCHAR MacAddress[6];
            // Follows the 6-byte MAC address at offset 42 of this part, so the addresses are only
            // 2-byte aligned and should be copied as bytes, not read through wider pointers.
            UCHAR TargetIPv6Addresses[2][16];
        } IPv6NSParameters;
        struct {
            ULONG Flags;
            UCHAR KCK[16];
            UCHAR KEK[16];
            ULONGLONG KeyReplayCounter;
        } Dot11RSNRekeyParameters;
    } ProtocolOffloadParameters;
} NDIS_PM_PROTOCOL_OFFLOAD, *PNDIS_PM_PROTOCOL_OFFLOAD;

#define NDIS_SIZEOF_NDIS_PM_PROTOCOL_OFFLOAD_REVISION_1 sizeof(NDIS_PM_PROTOCOL_OFFLOAD)

#ifdef __cplusplus
#define KORVU_NDIS_PM_ASSERT static_assert
#else
#define KORVU_NDIS_PM_ASSERT _Static_assert
#endif
// Thirteen 4-byte pieces, header included, give 52, and the two fields of revision 2 bring it to
// 60. A field inserted in the middle breaks the build here instead of shifting what NDIS reads.
KORVU_NDIS_PM_ASSERT(NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_1 == 52, "PM capabilities revision 1");
KORVU_NDIS_PM_ASSERT(NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_2 == 60, "PM capabilities revision 2");
KORVU_NDIS_PM_ASSERT(NDIS_SIZEOF_NDIS_PM_PARAMETERS_REVISION_1 == 16, "PM parameters revision 1");
KORVU_NDIS_PM_ASSERT(NDIS_SIZEOF_NDIS_PM_PARAMETERS_REVISION_2 == 20, "PM parameters revision 2");
KORVU_NDIS_PM_ASSERT(sizeof(NDIS_PNP_CAPABILITIES) == 16, "PnP capabilities");
#undef KORVU_NDIS_PM_ASSERT
