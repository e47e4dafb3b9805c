// The adapter's task-offload component: it reads the task-offload keywords
// into the adapter's OffloadSettings, cross-checks them, and answers the
// send and receive paths which offloads are on.
#pragma once

#include <ndis.h>

#include "OffloadSettings.h"
#include "RegKeyValue.h"

class AdapterContext;
class ProductCapabilitiesQel;

class OffloadConfiguration {
public:
    // The maximum encapsulated header size both operations of the table
    // answer.
    static constexpr ULONG kMaxEncapsulatedHeaderSize = 256;

    OffloadConfiguration(AdapterContext* adapter, ProductCapabilitiesQel* capabilities);
    virtual ~OffloadConfiguration() = default;

    OffloadConfiguration(const OffloadConfiguration&) = delete;
    OffloadConfiguration& operator=(const OffloadConfiguration&) = delete;

    virtual ULONG GetMaxEncapsulatedHeaderSize() { return kMaxEncapsulatedHeaderSize; }
    virtual ULONG GetMaxEncapsulatedHeaderSizeV2() { return kMaxEncapsulatedHeaderSize; }

    // Reads the task-offload keywords through the configuration handle,
    // each by the NDIS version that knows it; the others keep their
    // defaults. None is clamped: an absent or out-of-range value gives the
    // default.
    void ReadRegistry(NDIS_HANDLE configHandle);
    // In package safe mode every offload is off; from NDIS 6.50 NVGRE and
    // VXLAN follow the encapsulated task offload setting.
    void Validate();
    // Receive coalescing needs the receive checksums: unless in safe mode,
    // the receive bit of the IPv4, TCP/IPv4 and TCP/IPv6 settings is set.
    void EnableRxChecksumsForRsc();
    // The offload bits of the private feature-flags answer.
    static constexpr ULONG kMaskIpv4ChecksumTx = 0x20;
    static constexpr ULONG kMaskIpv4ChecksumRx = 0x40;
    static constexpr ULONG kMaskTcpChecksumTx = 0x80;
    static constexpr ULONG kMaskTcpChecksumRx = 0x100;
    static constexpr ULONG kMaskUdpChecksumTx = 0x200;
    static constexpr ULONG kMaskUdpChecksumRx = 0x400;
    static constexpr ULONG kMaskLsoV1Ipv4 = 0x1000;
    static constexpr ULONG kMaskLsoV2Ipv4 = 0x100000;
    static constexpr ULONG kMaskLsoV2Ipv6 = 0x200000;
    // The encapsulation every record reports: 802.3, with 802.1Q in the
    // frame or out of band.
    static constexpr ULONG kEncapsulation = 14;
    static constexpr ULONG kMaxOffloadSize = 64240;
    static constexpr ULONG kMinSegmentCount = 2;
    // The MAC header sizes OID_OFFLOAD_ENCAPSULATION may set: even (the
    // send descriptors carry it in 2-byte units, 7 bits) from 14 to 254.
    static constexpr ULONG kMinMacHeaderSize = 14;
    static constexpr ULONG kMaxMacHeaderSize = 254;
    // The NDIS_OFFLOAD the dispatcher hands over: the largest revision.
    static constexpr ULONG kCurrentOffloadSize = NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_6;
    static constexpr ULONG kEncapsulationSize = NDIS_SIZEOF_OFFLOAD_ENCAPSULATION_REVISION_1;
    static constexpr ULONG kMinParametersSize = NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_1;

    // The offload settings in force as feature-flag bits.
    ULONG GetOffloadCapabilityMask() const;
    // The NDIS_OFFLOAD in force, by the negotiated NDIS version; `offload`
    // is zeroed by the caller and has room for kCurrentOffloadSize bytes.
    void FillCurrentOffload(PVOID offload);
    // The encapsulated-packet members of the current and hardware
    // NDIS_OFFLOAD at registration.
    void FillEncapsulationAttributes(NDIS_OFFLOAD* current, NDIS_OFFLOAD* hardware);
    // OID_OFFLOAD_ENCAPSULATION: the 28-byte record in force, and the set.
    NDIS_STATUS QueryEncapsulation(NDIS_OFFLOAD_ENCAPSULATION* result) const;
    NDIS_STATUS SetEncapsulation(const NDIS_OFFLOAD_ENCAPSULATION* encapsulation);
    // Registration starts both families at 14.
    void ResetEncapsulation();
    // OID_TCP_OFFLOAD_PARAMETERS: `length` bytes of NDIS_OFFLOAD_PARAMETERS
    // (at least kMinParametersSize). Applies the fields in order, the first
    // failure returned, then indicates the NDIS_OFFLOAD in force.
    NDIS_STATUS SetOffloadParameters(const VOID* parameters, ULONG length);
    // The MAC header size of IPv4 or IPv6 packets the send path assumes.
    ULONG GetMacHeaderSize(BOOLEAN ipv6) const
    {
        return ipv6 ? m_settings->ipv6MacHeaderSize : m_settings->ipv4MacHeaderSize;
    }
    USHORT GetVxlanPort() const { return m_settings->vxlanUdpPort.currentValue; }

    BOOLEAN IsRxIpv4ChecksumEnabled() const { return Bit(m_settings->ipv4Checksum, OffloadSettings::kReceive); }
    BOOLEAN IsRxTcpIpv4ChecksumEnabled() const { return Bit(m_settings->tcpIpv4Checksum, OffloadSettings::kReceive); }
    BOOLEAN IsRxTcpIpv6ChecksumEnabled() const { return Bit(m_settings->tcpIpv6Checksum, OffloadSettings::kReceive); }
    BOOLEAN IsRxUdpIpv4ChecksumEnabled() const { return Bit(m_settings->udpIpv4Checksum, OffloadSettings::kReceive); }
    BOOLEAN IsRxUdpIpv6ChecksumEnabled() const { return Bit(m_settings->udpIpv6Checksum, OffloadSettings::kReceive); }
    BOOLEAN IsTxIpv4ChecksumEnabled() const { return Bit(m_settings->ipv4Checksum, OffloadSettings::kTransmit); }
    BOOLEAN IsTxTcpIpv4ChecksumEnabled() const { return Bit(m_settings->tcpIpv4Checksum, OffloadSettings::kTransmit); }
    BOOLEAN IsTxTcpIpv6ChecksumEnabled() const { return Bit(m_settings->tcpIpv6Checksum, OffloadSettings::kTransmit); }
    BOOLEAN IsTxUdpIpv4ChecksumEnabled() const { return Bit(m_settings->udpIpv4Checksum, OffloadSettings::kTransmit); }
    BOOLEAN IsTxUdpIpv6ChecksumEnabled() const { return Bit(m_settings->udpIpv6Checksum, OffloadSettings::kTransmit); }
    BOOLEAN IsLsoV1Ipv4Enabled() const { return m_settings->lsoV1Ipv4.currentValue != 0; }
    BOOLEAN IsLsoV2Ipv4Enabled() const { return m_settings->lsoV2Ipv4.currentValue != 0; }
    BOOLEAN IsLsoV2Ipv6Enabled() const { return m_settings->lsoV2Ipv6.currentValue != 0; }
    // "*EncapsulatedPacketTaskOffload" in force.
    BOOLEAN IsEncapsulatedPacketTaskOffloadEnabled() const
    {
        return m_settings->encapsulatedTaskOffload.currentValue != 0 ? TRUE : FALSE;
    }

    // "*UsoIPv4" and "*UsoIPv6" as read (from NDIS 6.83).
    const RegKeyValueU8& GetUsoIpv4() const { return m_settings->usoIpv4; }
    const RegKeyValueU8& GetUsoIpv6() const { return m_settings->usoIpv6; }
    const OffloadSettings& GetSettings() const { return *m_settings; }

protected:
    template <class T>
    static BOOLEAN Bit(const RegKeyValue<T>& setting, ULONG bit)
    {
        return (setting.currentValue & bit) != 0 ? TRUE : FALSE;
    }
    BOOLEAN IsSafeMode() const;
    BOOLEAN IsLimitedMode() const;
    void FillChecksumOffload(NDIS_OFFLOAD* offload) const;
    void FillLsoOffload(NDIS_OFFLOAD* offload) const;
    void FillUsoOffload(NDIS_OFFLOAD* offload) const;
    void FillRscOffload(NDIS_OFFLOAD* offload) const;
    void FillEncapsulationOffload(NDIS_OFFLOAD* offload) const;
    // The fields of the parameters in order; the first failure.
    NDIS_STATUS ApplyOffloadParameters(const NDIS_OFFLOAD_PARAMETERS& p);
    void SetEncapsulatedTaskOffload(const NDIS_OFFLOAD_PARAMETERS& p);
    // Moves the VXLAN tunnel port to `port`; the setting follows a move
    // that succeeded.
    NTSTATUS SetVxlanPort(USHORT port);
    BOOLEAN CapabilitySupportsGre() const;
    BOOLEAN CapabilitySupportsVxlan() const;
    BOOLEAN CapabilityUsoRequested() const;

    AdapterContext* m_adapter;
    ProductCapabilitiesQel* m_capabilities;
    // The adapter record's settings (a record of its own without an adapter).
    OffloadSettings* m_settings;
    OffloadSettings m_ownSettings;
};
