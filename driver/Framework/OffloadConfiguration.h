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
    void FillCurrentOffload(PVOID offload) {}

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

    AdapterContext* m_adapter;
    ProductCapabilitiesQel* m_capabilities;
    // The adapter record's settings (a record of its own without an adapter).
    OffloadSettings* m_settings;
    OffloadSettings m_ownSettings;
};
