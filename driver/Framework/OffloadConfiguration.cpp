#include "OffloadConfiguration.h"

#include "AdapterContext.h"
#include "ConfigurationEnvironment.h"
#include "Products/ProductGeneralQel.h"
#include "ReadRegKey.h"

namespace {

constexpr ULONG kNdis630 = 6u << 16 | 30u;
constexpr ULONG kNdis650 = 6u << 16 | 50u;
constexpr ULONG kNdis683 = 6u << 16 | 83u;

}  // namespace

OffloadConfiguration::OffloadConfiguration(AdapterContext* adapter, ProductCapabilitiesQel* capabilities)
    : m_adapter(adapter), m_capabilities(capabilities),
      m_settings(adapter != NULL ? &adapter->m_offloadSettings : &m_ownSettings), m_ownSettings()
{
}

BOOLEAN OffloadConfiguration::IsSafeMode() const
{
    return m_adapter != NULL && m_adapter->ProductGeneral != NULL && m_adapter->ProductGeneral->IsSafeMode() ? TRUE
                                                                                                             : FALSE;
}

void OffloadConfiguration::ReadRegistry(NDIS_HANDLE configHandle)
{
    ConfigurationEnvironment* environment = m_adapter != NULL ? m_adapter->GetConfigurationEnvironment() : NULL;
    const ULONG ndisVersion = ConfigurationNdisVersion(environment);
    OffloadSettings& s = *m_settings;
    struct Checksum {
        RegKeyValueU32* holder;
        const char* keyword;
    } const checksums[] = {
        {&s.ipv4Checksum, "*IPChecksumOffloadIPv4"},     {&s.tcpIpv4Checksum, "*TCPChecksumOffloadIPv4"},
        {&s.tcpIpv6Checksum, "*TCPChecksumOffloadIPv6"}, {&s.udpIpv4Checksum, "*UDPChecksumOffloadIPv4"},
        {&s.udpIpv6Checksum, "*UDPChecksumOffloadIPv6"},
    };
    for (const Checksum& c : checksums) {
        ReadRegKeyU32(c.holder, environment, configHandle, c.keyword, 0, 3, 0, FALSE, FALSE);
    }
    struct Switch {
        RegKeyValueU8* holder;
        const char* keyword;
        ULONG fromVersion;
    } const switches[] = {
        {&s.lsoV1Ipv4, "*LsoV1IPv4", 0},
        {&s.lsoV2Ipv4, "*LsoV2IPv4", 0},
        {&s.lsoV2Ipv6, "*LsoV2IPv6", 0},
        {&s.usoIpv4, "*UsoIPv4", kNdis683},
        {&s.usoIpv6, "*UsoIPv6", kNdis683},
        {&s.encapsulatedTaskOffload, "*EncapsulatedPacketTaskOffload", kNdis630},
        {&s.nvgre, "*EncapsulatedPacketTaskOffloadNvgre", kNdis650},
        {&s.vxlan, "*EncapsulatedPacketTaskOffloadVxlan", kNdis650},
    };
    for (const Switch& c : switches) {
        if (ndisVersion >= c.fromVersion) {
            ReadRegKeyU8(c.holder, environment, configHandle, c.keyword, 0, 1, 0, FALSE, FALSE);
        }
    }
    if (ndisVersion >= kNdis650) {
        ReadRegKeyU16(&s.vxlanUdpPort, environment, configHandle, "*VxlanUDPPortNumber", 1, 65535,
                      OffloadSettings::kDefaultVxlanPort, FALSE, FALSE);
    } else {
        s.vxlanUdpPort.configuredValue = static_cast<USHORT>(OffloadSettings::kDefaultVxlanPort);
        s.vxlanUdpPort.currentValue = s.vxlanUdpPort.configuredValue;
    }
}

void OffloadConfiguration::Validate()
{
    OffloadSettings& s = *m_settings;
    const ULONG ndisVersion =
        ConfigurationNdisVersion(m_adapter != NULL ? m_adapter->GetConfigurationEnvironment() : NULL);
    if (IsSafeMode()) {
        // Without the pipeline package the device parses nothing: no
        // offload at all, the UDP checksums included.
        s.encapsulatedTaskOffload.currentValue = 0;
        s.ipv4Checksum.currentValue = 0;
        s.tcpIpv4Checksum.currentValue = 0;
        s.tcpIpv6Checksum.currentValue = 0;
        s.udpIpv4Checksum.currentValue = 0;
        s.udpIpv6Checksum.currentValue = 0;
        s.lsoV1Ipv4.currentValue = 0;
        s.lsoV2Ipv4.currentValue = 0;
        s.lsoV2Ipv6.currentValue = 0;
        if (ndisVersion >= kNdis683) {
            s.usoIpv4.currentValue = 0;
            s.usoIpv6.currentValue = 0;
        }
    }
    if (ndisVersion >= kNdis650 && s.encapsulatedTaskOffload.currentValue == 0) {
        s.nvgre.currentValue = 0;
        s.vxlan.currentValue = 0;
    }
}

void OffloadConfiguration::EnableRxChecksumsForRsc()
{
    if (IsSafeMode()) {
        return;
    }
    m_settings->ipv4Checksum.currentValue |= OffloadSettings::kReceive;
    m_settings->tcpIpv4Checksum.currentValue |= OffloadSettings::kReceive;
    m_settings->tcpIpv6Checksum.currentValue |= OffloadSettings::kReceive;
}
