// The adapter's miniport attributes: each NDIS attribute record is built on
// the stack from the components that own the values and registered with
// NdisMSetMiniportAttributes. A plain record holding only the adapter.
#pragma once

#include <ndis.h>
#include <ndis/ndis_adapter.h>

class AdapterContext;

class Attributes {
public:
    // Attribute flags of the registration attributes: hardware device and
    // bus master, from NDIS 6.30 also no pause on suspend.
    static constexpr ULONG kRegistrationFlags = 0x41;
    static constexpr ULONG kRegistrationFlags630 = 0x141;
    // General attributes.
    static constexpr ULONG kEthernetHeaderSize = 14;
    static constexpr ULONG kPhysicalMedium802_3 = 14;
    static constexpr ULONG kSupportedPacketFilters = 0x2F;
    static constexpr ULONG kMaxMulticastListSize = 128;
    static constexpr USHORT kMacAddressLength = 6;
    static constexpr USHORT kPmeFromD3 = 0xC000;  // PME from D3hot or D3cold
    // Offload: the encapsulation of every family and the largest offload.
    static constexpr ULONG kOffloadEncapsulation = 14;
    static constexpr ULONG kMaxOffloadSize = 0xFAF0;
    static constexpr ULONG kMinSegmentCount = 2;
    // Receive filters and NIC switch.
    static constexpr ULONG kVsiCapacity = 768;
    static constexpr ULONG kNicSwitchFlags = 0x1D;
    static constexpr ULONG kMaxRssCapablePfVPorts = 64;

    explicit Attributes(AdapterContext* adapter) : m_adapter(adapter) {}

    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;

    // Makes the adapter NDIS's adapter context; the NDIS status, a failure
    // traced.
    NDIS_STATUS RegisterRegistrationAttributes();
    // General, offload and hardware-assist attributes, in that order (only
    // the general ones in limited mode); the first failure.
    NDIS_STATUS RegisterGeneralAttributes();
    NDIS_STATUS FillGeneralAttributes();
    NDIS_STATUS RegisterOffloadAttributes();
    NDIS_STATUS RegisterHardwareAssistAttributes();
    // Fill one capability pair and hang it into the attributes; whether
    // they did.
    BOOLEAN FillReceiveFilterCapabilities(NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES* attributes,
                                          NDIS_RECEIVE_FILTER_CAPABILITIES* hardware,
                                          NDIS_RECEIVE_FILTER_CAPABILITIES* current);
    BOOLEAN FillNicSwitchCapabilities(NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES* attributes,
                                      NDIS_NIC_SWITCH_CAPABILITIES* hardware, NDIS_NIC_SWITCH_CAPABILITIES* current);

    // The (revision, size) of a version-dependent record for an NDIS
    // version; zero outside the versions the driver knows.
    struct HeaderShape {
        UCHAR revision;
        USHORT size;
    };
    static HeaderShape OffloadHeaderFor(ULONG ndisVersion);
    static HeaderShape HardwareAssistHeaderFor(ULONG ndisVersion);
    static HeaderShape ReceiveFilterHeaderFor(ULONG ndisVersion);
    static HeaderShape NicSwitchHeaderFor(ULONG ndisVersion);

private:
    BOOLEAN IsLimitedMode() const;
    NDIS_STATUS SetAttributes(PVOID attributes, const CHAR* what);

    AdapterContext* m_adapter;
};
