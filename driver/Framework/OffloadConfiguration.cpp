/*
 * Holds the adapter's offload settings and translates them to and from the records NDIS uses.
 * ReadRegistry loads them and Validate then switches off what the mode or a main switch forbids;
 * the Fill methods turn the values in use into NDIS_OFFLOAD members. At run time
 * SetOffloadParameters checks a request, applies it to the same settings and indicates the
 * resulting record. All of this works through m_settings, where currentValue is what counts and
 * configuredValue is left as it was read. Most steps depend on the NDIS version and on the
 * record's revision, because older records lack the later members.
 */
#include "OffloadConfiguration.h"

#include "AdapterContext.h"
#include "Attributes.h"
#include "ConfigurationEnvironment.h"
#include "Products/ProductGeneralQel.h"
#include "DriverGlobals.h"
#include "FirmwareRecoveryMode.h"
#include "Products/ProductCapabilitiesQel.h"
#include "Products/ProductReceiveSideCoalescingQel.h"
#include "ReadRegKey.h"
#include "ReceiveFilter.h"
#include "ReceiveSideCoalescing.h"
#include "OsalUtilities.h"
#include "Trace.h"

namespace {

// The major version sits in the upper 16 bits and the minor, in decimal, in the lower: 6.30 is
// 0x0006001E. Versions in this form can be compared as plain numbers.
constexpr ULONG kNdis630 = 6u << 16 | 30u;
constexpr ULONG kNdis650 = 6u << 16 | 50u;
constexpr ULONG kNdis683 = 6u << 16 | 83u;

}  // namespace

// With an adapter, the settings are the adapter's own and outlive nothing here; without one,
// m_ownSettings stands in so that no method has to test the pointer. The reset writes through
// m_settings, so constructing this object also resets the encapsulation fields kept in the
// adapter.
OffloadConfiguration::OffloadConfiguration(AdapterContext* adapter, ProductCapabilitiesQel* capabilities)
    : m_adapter(adapter), m_capabilities(capabilities),
      m_settings(adapter != NULL ? &adapter->m_offloadSettings : &m_ownSettings), m_ownSettings()
{
    ResetEncapsulation();
}

BOOLEAN OffloadConfiguration::IsSafeMode() const
{
    // A missing adapter or product object counts as normal mode.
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
    // The accepted range is 0 to 3 with 0 as default: one bit for transmit and one for receive, so
    // 3 enables both and an absent keyword leaves the checksum off.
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
        // A keyword newer than the running NDIS version is not read at all, and its holder keeps
        // the value it already had. The code that uses these settings therefore tests the version
        // as well.
        if (ndisVersion >= c.fromVersion) {
            ReadRegKeyU8(c.holder, environment, configHandle, c.keyword, 0, 1, 0, FALSE, FALSE);
        }
    }
    // Zero is outside the accepted range, which leaves it free to mean "no change" in
    // SetOffloadParameters.
    if (ndisVersion >= kNdis650) {
        ReadRegKeyU16(&s.vxlanUdpPort, environment, configHandle, "*VxlanUDPPortNumber", 1, 65535,
                      OffloadSettings::kDefaultVxlanPort, FALSE, FALSE);
    } else {
        // Both values are set by hand because no read fills the holder on older versions.
        s.vxlanUdpPort.configuredValue = static_cast<USHORT>(OffloadSettings::kDefaultVxlanPort);
        s.vxlanUdpPort.currentValue = s.vxlanUdpPort.configuredValue;
    }
}

// Has to follow ReadRegistry, which would otherwise load the values again. Only currentValue is
// cleared, so the configured choice remains visible.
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
    // The tunnel types are subordinate to the main switch. This test comes after the safe-mode
    // block on purpose: that block clears the main switch, and both types then go off here without
    // being listed above.
    if (ndisVersion >= kNdis650 && s.encapsulatedTaskOffload.currentValue == 0) {
        s.nvgre.currentValue = 0;
        s.vxlan.currentValue = 0;
    }
}

void OffloadConfiguration::EnableRxChecksumsForRsc()
{
    // Setting the bits in safe mode would undo what Validate switched off.
    if (IsSafeMode()) {
        return;
    }
    // The OR adds the receive direction and leaves transmit as it was set. UDP is not touched,
    // because receive segment coalescing merges TCP segments.
    m_settings->ipv4Checksum.currentValue |= OffloadSettings::kReceive;
    m_settings->tcpIpv4Checksum.currentValue |= OffloadSettings::kReceive;
    m_settings->tcpIpv6Checksum.currentValue |= OffloadSettings::kReceive;
}

// ---------------------------------------------------------------- records

namespace {

constexpr ULONG kSupported = 1;
// 0xF in every tunnel offload but RSS.
template <class Record>
void FillTunnelOffloads(Record* record)
{
    // The GRE and VXLAN records share these members. MaxHeaderSizeSupported and the VXLAN port are
    // not set here, so a caller that needs them fills them in itself.
    record->TransmitChecksumOffloadSupported = 0xF;
    record->ReceiveChecksumOffloadSupported = 0xF;
    record->LsoV2Supported = 0xF;
    record->RssSupported = 0;
    record->VmqSupported = 0xF;
}

}  // namespace

BOOLEAN OffloadConfiguration::IsLimitedMode() const
{
    // Without a FirmwareRecoveryMode object the adapter counts as not limited.
    return m_adapter != NULL && m_adapter->FirmwareRecoveryMode != NULL &&
                   m_adapter->FirmwareRecoveryMode->IsLimitedMode()
               ? TRUE
               : FALSE;
}

BOOLEAN OffloadConfiguration::CapabilitySupportsGre() const
{
    // With no capabilities object the answer is FALSE, here and in the two methods below, so the
    // related members of a record stay unfilled.
    return m_capabilities != NULL && m_capabilities->SupportsEncapsulationOffload() ? TRUE : FALSE;
}

BOOLEAN OffloadConfiguration::CapabilitySupportsVxlan() const
{
    return m_capabilities != NULL && m_capabilities->IsNdis650OrLater() ? TRUE : FALSE;
}

BOOLEAN OffloadConfiguration::CapabilityUsoRequested() const
{
    return m_capabilities != NULL && m_capabilities->IsUsoRequested() ? TRUE : FALSE;
}

ULONG OffloadConfiguration::GetOffloadCapabilityMask() const
{
    // Built from the settings in every mode: in safe mode they are off.
    ULONG mask = 0;
    mask |= IsTxIpv4ChecksumEnabled() ? kMaskIpv4ChecksumTx : 0;
    mask |= IsRxIpv4ChecksumEnabled() ? kMaskIpv4ChecksumRx : 0;
    // TCP and UDP have one bit per direction for both IP families. TCP transmit checksums on for
    // IPv6 alone set kMaskTcpChecksumTx just as IPv4 alone would, so the mask cannot tell the
    // families apart.
    mask |= IsTxTcpIpv4ChecksumEnabled() || IsTxTcpIpv6ChecksumEnabled() ? kMaskTcpChecksumTx : 0;
    mask |= IsRxTcpIpv4ChecksumEnabled() || IsRxTcpIpv6ChecksumEnabled() ? kMaskTcpChecksumRx : 0;
    mask |= IsTxUdpIpv4ChecksumEnabled() || IsTxUdpIpv6ChecksumEnabled() ? kMaskUdpChecksumTx : 0;
    mask |= IsRxUdpIpv4ChecksumEnabled() || IsRxUdpIpv6ChecksumEnabled() ? kMaskUdpChecksumRx : 0;
    mask |= IsLsoV1Ipv4Enabled() ? kMaskLsoV1Ipv4 : 0;
    mask |= IsLsoV2Ipv4Enabled() ? kMaskLsoV2Ipv4 : 0;
    mask |= IsLsoV2Ipv6Enabled() ? kMaskLsoV2Ipv6 : 0;
    return mask;
}

// The caller must pass a zeroed record: the methods called here OR flags into it and skip whatever
// is off, so old contents would show up as enabled offloads. It must also be large enough for the
// header size of the running NDIS version.
void OffloadConfiguration::FillCurrentOffload(PVOID record)
{
    if (!QEL_CHECK(record != NULL)) {
        return;
    }
    NDIS_OFFLOAD* offload = static_cast<NDIS_OFFLOAD*>(record);
    // The header comes first because the USO, RSC and encapsulation steps read its revision to
    // learn which members the record has.
    const Attributes::HeaderShape shape = Attributes::OffloadHeaderFor(DriverNdisVersion());
    offload->Header.Type = NDIS_OBJECT_TYPE_OFFLOAD;
    offload->Header.Revision = shape.revision;
    offload->Header.Size = shape.size;
    FillChecksumOffload(offload);
    FillLsoOffload(offload);
    FillUsoOffload(offload);
    FillRscOffload(offload);
    FillEncapsulationOffload(offload);
}

void OffloadConfiguration::FillChecksumOffload(NDIS_OFFLOAD* offload) const
{
    const OffloadSettings& s = *m_settings;
    struct Direction {
        ULONG bit;
        NDIS_OFFLOAD_CHECKSUM_FAMILY* ipv4;
        NDIS_OFFLOAD_CHECKSUM_FAMILY* ipv6;
    } const directions[] = {
        {OffloadSettings::kTransmit, &offload->Checksum.IPv4Transmit, &offload->Checksum.IPv6Transmit},
        {OffloadSettings::kReceive, &offload->Checksum.IPv4Receive, &offload->Checksum.IPv6Receive},
    };
    for (const Direction& d : directions) {
        d.ipv4->Encapsulation = kEncapsulation;
        d.ipv6->Encapsulation = kEncapsulation;
        // Each setting is tested once per direction. An IPv4 checksum setting with only the
        // transmit bit puts the IP flags into IPv4Transmit and leaves IPv4Receive alone. IPv6 has
        // no counterpart, since its header carries no checksum.
        if (Bit(s.ipv4Checksum, d.bit)) {
            d.ipv4->Flags |= NDIS_CHECKSUM_IP_OPTIONS(kSupported) | NDIS_CHECKSUM_IP(kSupported);
        }
        if (Bit(s.tcpIpv4Checksum, d.bit)) {
            d.ipv4->Flags |= NDIS_CHECKSUM_TCP_OPTIONS(kSupported) | NDIS_CHECKSUM_TCP(kSupported);
        }
        if (Bit(s.udpIpv4Checksum, d.bit)) {
            d.ipv4->Flags |= NDIS_CHECKSUM_UDP(kSupported);
        }
        if (Bit(s.tcpIpv6Checksum, d.bit)) {
            d.ipv6->Flags |= NDIS_CHECKSUM_TCP_OPTIONS(kSupported) | NDIS_CHECKSUM_TCP(kSupported);
        }
        if (Bit(s.udpIpv6Checksum, d.bit)) {
            d.ipv6->Flags |= NDIS_CHECKSUM_UDP(kSupported);
        }
        // Extension headers matter to both TCP and UDP over IPv6, so either of them is enough to
        // report support.
        if (Bit(s.tcpIpv6Checksum, d.bit) || Bit(s.udpIpv6Checksum, d.bit)) {
            d.ipv6->Flags |= NDIS_CHECKSUM6_EXTENSION_HEADERS(kSupported);
        }
    }
}

void OffloadConfiguration::FillLsoOffload(NDIS_OFFLOAD* offload) const
{
    if (IsLsoV1Ipv4Enabled()) {
        // The shift binds tighter than the OR, so the last value is 1 | (1 << 2) = 5. It fills two
        // neighbouring two-bit fields, TCP options and IP options, with "supported". A family that
        // is off is skipped and keeps the zeros of the caller's record.
        offload->LsoV1.IPv4 = {kEncapsulation, kMaxOffloadSize, kMinSegmentCount, kSupported | kSupported << 2};
    }
    if (IsLsoV2Ipv4Enabled()) {
        offload->LsoV2.IPv4 = {kEncapsulation, kMaxOffloadSize, kMinSegmentCount};
    }
    if (IsLsoV2Ipv6Enabled()) {
        // The same 5 as for LSOv1, here for IPv6 extension headers and TCP options. The IPv4
        // record of version 2 has no such fields.
        offload->LsoV2.IPv6 = {kEncapsulation, kMaxOffloadSize, kMinSegmentCount, kSupported | kSupported << 2};
    }
}

void OffloadConfiguration::FillUsoOffload(NDIS_OFFLOAD* offload) const
{
    // UdpSegmentation exists only from revision 6 on. ApplyOffloadParameters asks for the same
    // capability before it changes the settings, so a request and the record that answers it
    // agree.
    if (offload->Header.Revision < NDIS_OFFLOAD_REVISION_6 || !CapabilityUsoRequested()) {
        return;
    }
    if (m_settings->usoIpv4.currentValue != 0) {
        offload->UdpSegmentation.IPv4.Encapsulation = kEncapsulation;
        offload->UdpSegmentation.IPv4.MaxOffLoadSize = kMaxOffloadSize;
        offload->UdpSegmentation.IPv4.MinSegmentCount = kMinSegmentCount;
    }
    if (m_settings->usoIpv6.currentValue != 0) {
        offload->UdpSegmentation.IPv6.Encapsulation = kEncapsulation;
        offload->UdpSegmentation.IPv6.MaxOffLoadSize = kMaxOffloadSize;
        offload->UdpSegmentation.IPv6.MinSegmentCount = kMinSegmentCount;
        offload->UdpSegmentation.IPv6.Flags = kSupported;  // IP extension headers
    }
}

void OffloadConfiguration::FillRscOffload(NDIS_OFFLOAD* offload) const
{
    if (DriverNdisVersion() < kNdis630 || offload->Header.Revision < NDIS_OFFLOAD_REVISION_3) {
        return;
    }
    ReceiveSideCoalescing* rsc = m_adapter != NULL ? m_adapter->Rsc : NULL;
    // Each link is checked before the next is followed, and any missing object means off. Both
    // families get the same answer, because there is a single coalescing mode and no setting per
    // family here.
    const BOOLEAN on =
        rsc != NULL && rsc->GetProductRsc() != NULL && rsc->GetProductRsc()->IsRscSupported() && rsc->GetMode() == 1
            ? TRUE
            : FALSE;
    offload->Rsc.IPv4Enabled = on;
    offload->Rsc.IPv6Enabled = on;
}

void OffloadConfiguration::FillEncapsulationOffload(NDIS_OFFLOAD* offload) const
{
    const OffloadSettings& s = *m_settings;
    const ULONG ndisVersion = DriverNdisVersion();
    // Before NDIS 6.50 no separate NVGRE keyword is read, so the main switch alone decides; on
    // 6.40, for instance, s.nvgre is not consulted. From 6.50 on both must be on.
    if (ndisVersion >= kNdis630 && offload->Header.Revision >= NDIS_OFFLOAD_REVISION_3 && CapabilitySupportsGre() &&
        s.encapsulatedTaskOffload.currentValue != 0 && (ndisVersion < kNdis650 || s.nvgre.currentValue != 0)) {
        FillTunnelOffloads(&offload->EncapsulatedPacketTaskOffloadGre);
        offload->EncapsulatedPacketTaskOffloadGre.MaxHeaderSizeSupported =
            const_cast<OffloadConfiguration*>(this)->GetMaxEncapsulatedHeaderSize();
    }
    if (ndisVersion >= kNdis650 && offload->Header.Revision >= NDIS_OFFLOAD_REVISION_4 && CapabilitySupportsVxlan() &&
        s.vxlan.currentValue != 0) {
        FillTunnelOffloads(&offload->EncapsulatedPacketTaskOffloadVxlan);
        offload->EncapsulatedPacketTaskOffloadVxlan.VxlanUDPPortNumber = s.vxlanUdpPort.currentValue;
        // The flag tells NDIS that the port member holds a value.
        offload->EncapsulatedPacketTaskOffloadVxlan.VxlanFlags |=
            NDIS_ENCAPSULATED_PACKET_TASK_OFFLOAD_VXLAN_PORT_PRESENT;
    }
    // The types in force, as registered: a record answered or indicated
    // later names the same tunnels its members describe.
    if (ndisVersion >= kNdis650 && offload->Header.Revision >= NDIS_OFFLOAD_REVISION_4) {
        if (CapabilitySupportsGre() && s.nvgre.currentValue != 0) {
            offload->EncapsulationTypes |= NDIS_ENCAPSULATION_TYPE_GRE_MAC;
        }
        if (CapabilitySupportsVxlan() && s.vxlan.currentValue != 0) {
            offload->EncapsulationTypes |= NDIS_ENCAPSULATION_TYPE_VXLAN;
        }
    }
}

// Fills two records side by side: `hardware` shows what the device can do whatever the settings
// say, and `current` only what is also switched on. With VXLAN supported but off, the VXLAN
// members appear in `hardware` alone. The headers must already be filled in, since the revision is
// read from `hardware`.
void OffloadConfiguration::FillEncapsulationAttributes(NDIS_OFFLOAD* current, NDIS_OFFLOAD* hardware)
{
    if (!QEL_CHECK(current != NULL && hardware != NULL)) {
        return;
    }
    const OffloadSettings& s = *m_settings;
    const ULONG ndisVersion = DriverNdisVersion();
    const BOOLEAN gre = CapabilitySupportsGre();
    if (hardware->Header.Revision >= NDIS_OFFLOAD_REVISION_3 && gre) {
        FillTunnelOffloads(&hardware->EncapsulatedPacketTaskOffloadGre);
        hardware->EncapsulatedPacketTaskOffloadGre.MaxHeaderSizeSupported = GetMaxEncapsulatedHeaderSize();
        if (s.encapsulatedTaskOffload.currentValue != 0 && (ndisVersion < kNdis650 || s.nvgre.currentValue != 0)) {
            // Copied from the hardware record once that is complete, so what is on can never
            // differ from what is supported.
            current->EncapsulatedPacketTaskOffloadGre = hardware->EncapsulatedPacketTaskOffloadGre;
        }
    }
    // VXLAN and the EncapsulationTypes member need both NDIS 6.50 and a revision 4 record. An
    // older record ends here with at most its GRE part filled.
    if (ndisVersion < kNdis650 || hardware->Header.Revision < NDIS_OFFLOAD_REVISION_4) {
        return;
    }
    if (gre) {
        hardware->EncapsulationTypes |= NDIS_ENCAPSULATION_TYPE_GRE_MAC;
        if (s.nvgre.currentValue != 0) {
            current->EncapsulationTypes |= NDIS_ENCAPSULATION_TYPE_GRE_MAC;
        }
    }
    if (CapabilitySupportsVxlan()) {
        NDIS_ENCAPSULATED_PACKET_TASK_OFFLOAD_V2& vxlan = hardware->EncapsulatedPacketTaskOffloadVxlan;
        FillTunnelOffloads(&vxlan);
        vxlan.VxlanUDPPortNumber = s.vxlanUdpPort.currentValue;
        vxlan.VxlanFlags |= NDIS_ENCAPSULATED_PACKET_TASK_OFFLOAD_VXLAN_PORT_PRESENT;
        // Has to be set before the copy into `current` below, or that record would lack the header
        // size.
        vxlan.MaxHeaderSizeSupported = GetMaxEncapsulatedHeaderSizeV2();
        hardware->EncapsulationTypes |= NDIS_ENCAPSULATION_TYPE_VXLAN;
        if (s.vxlan.currentValue != 0) {
            current->EncapsulatedPacketTaskOffloadVxlan = vxlan;
            current->EncapsulationTypes |= NDIS_ENCAPSULATION_TYPE_VXLAN;
        }
    }
}

// ---------------------------------------------------------------- OID_OFFLOAD_ENCAPSULATION

void OffloadConfiguration::ResetEncapsulation()
{
    m_settings->ipv4EncapsulationType = kEncapsulation;
    m_settings->ipv4MacHeaderSize = kEncapsulation;
    m_settings->ipv6EncapsulationType = kEncapsulation;
    m_settings->ipv6MacHeaderSize = kEncapsulation;
}

NDIS_STATUS OffloadConfiguration::QueryEncapsulation(NDIS_OFFLOAD_ENCAPSULATION* result) const
{
    if (!QEL_CHECK(result != NULL)) {
        return NDIS_STATUS_FAILURE;
    }
    // A family whose stored type is 0 is skipped below and is answered as all zeros.
    RtlZeroMemory(result, sizeof(*result));
    result->Header.Type = NDIS_OBJECT_TYPE_OFFLOAD_ENCAPSULATION;
    result->Header.Revision = NDIS_OFFLOAD_ENCAPSULATION_REVISION_1;
    result->Header.Size = NDIS_SIZEOF_OFFLOAD_ENCAPSULATION_REVISION_1;
    if (m_settings->ipv4EncapsulationType != 0) {
        result->IPv4.Enabled = NDIS_OFFLOAD_SET_ON;
        result->IPv4.EncapsulationType = m_settings->ipv4EncapsulationType;
        result->IPv4.HeaderSize = m_settings->ipv4MacHeaderSize;
    }
    if (m_settings->ipv6EncapsulationType != 0) {
        result->IPv6.Enabled = NDIS_OFFLOAD_SET_ON;
        result->IPv6.EncapsulationType = m_settings->ipv6EncapsulationType;
        result->IPv6.HeaderSize = m_settings->ipv6MacHeaderSize;
    }
    return NDIS_STATUS_SUCCESS;
}

namespace {

// One family of OID_OFFLOAD_ENCAPSULATION: an 802.3 type and a MAC header
// size the send path can carry.
BOOLEAN IsAcceptedEncapsulation(ULONG type, ULONG headerSize)
{
    const BOOLEAN typeOk = type == NDIS_ENCAPSULATION_IEEE_802_3 || type == NDIS_ENCAPSULATION_IEEE_802_3_P_AND_Q ||
                                   type == NDIS_ENCAPSULATION_IEEE_802_3_P_AND_Q_IN_OOB
                               ? TRUE
                               : FALSE;
    // The size must lie within both limits and be even: a 15-byte header is refused for being odd,
    // whatever the limits are.
    return typeOk && headerSize >= OffloadConfiguration::kMinMacHeaderSize &&
                   headerSize <= OffloadConfiguration::kMaxMacHeaderSize && (headerSize & 1) == 0
               ? TRUE
               : FALSE;
}

}  // namespace

// The two families are handled independently. A refused IPv4 part is remembered in `result` while
// a valid IPv6 part is still stored, and an IPv4 part already stored stays when IPv6 is refused.
// An error therefore means that at least one family was refused, not that nothing changed. A
// family that is not marked NDIS_OFFLOAD_SET_ON keeps its values.
NDIS_STATUS OffloadConfiguration::SetEncapsulation(const NDIS_OFFLOAD_ENCAPSULATION* encapsulation)
{
    if (!QEL_CHECK(encapsulation != NULL)) {
        return NDIS_STATUS_FAILURE;
    }
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    if (encapsulation->IPv4.Enabled == NDIS_OFFLOAD_SET_ON) {
        if (IsAcceptedEncapsulation(encapsulation->IPv4.EncapsulationType, encapsulation->IPv4.HeaderSize)) {
            m_settings->ipv4EncapsulationType = encapsulation->IPv4.EncapsulationType;
            m_settings->ipv4MacHeaderSize = encapsulation->IPv4.HeaderSize;
        } else {
            result = STATUS_INVALID_PARAMETER;
        }
    }
    if (encapsulation->IPv6.Enabled == NDIS_OFFLOAD_SET_ON) {
        if (!IsAcceptedEncapsulation(encapsulation->IPv6.EncapsulationType, encapsulation->IPv6.HeaderSize)) {
            return STATUS_INVALID_PARAMETER;
        }
        m_settings->ipv6EncapsulationType = encapsulation->IPv6.EncapsulationType;
        m_settings->ipv6MacHeaderSize = encapsulation->IPv6.HeaderSize;
    }
    return result;
}

// ---------------------------------------------------------------- OID_TCP_OFFLOAD_PARAMETERS

namespace {

// A checksum field onto its setting: 0 no change, 1-4 the settings 0-3.
BOOLEAN ApplyChecksum(UCHAR value, RegKeyValueU32* setting)
{
    // The value 4, both directions, becomes setting 3, and 1 becomes 0. Anything above 4 is
    // refused before the setting is touched.
    if (value > NDIS_OFFLOAD_PARAMETERS_TX_AND_RX_ENABLED) {
        return FALSE;
    }
    if (value != NDIS_OFFLOAD_PARAMETERS_NO_CHANGE) {
        setting->currentValue = static_cast<ULONG>(value) - 1;
    }
    return TRUE;
}

// An on/off field: 0 no change, 1 off, 2 on.
BOOLEAN ApplySwitch(UCHAR value, RegKeyValueU8* setting)
{
    // Serves the USO fields too, as they use the same three values as LSO; 2 becomes setting 1.
    if (value > NDIS_OFFLOAD_PARAMETERS_LSO_ENABLED) {
        return FALSE;
    }
    if (value != NDIS_OFFLOAD_PARAMETERS_NO_CHANGE) {
        setting->currentValue = static_cast<UCHAR>(value - 1);
    }
    return TRUE;
}

}  // namespace

NDIS_STATUS OffloadConfiguration::SetOffloadParameters(const VOID* buffer, ULONG length)
{
    if (!QEL_CHECK(buffer != NULL && length >= kMinParametersSize)) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // The record is read only as far as its header's exact size says, and
    // that size was checked against the buffer.
    NDIS_OFFLOAD_PARAMETERS p;
    // Members beyond the end of an older, shorter record stay zero, and zero means "no change" in
    // the checksum and on/off fields. Without this they would hold stack contents.
    RtlZeroMemory(&p, sizeof(p));
    // Only the header is copied at first. Its size field is not used for copying until revision
    // and length have been checked.
    RtlCopyMemory(&p, buffer, sizeof(NDIS_OBJECT_HEADER));
    const ULONG ndisVersion = DriverNdisVersion();
    const UCHAR r = p.Header.Revision;
    const USHORT size = p.Header.Size;
    // Each NDIS version accepts the revisions it knows, each at its exact size.
    NDIS_STATUS status =
        CheckNdisObjectRevision(&p.Header, NDIS_OBJECT_TYPE_DEFAULT, NDIS_OFFLOAD_PARAMETERS_REVISION_1,
                                NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_1, NDIS_OFFLOAD_PARAMETERS_REVISION_2,
                                NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_2, NDIS_OFFLOAD_PARAMETERS_REVISION_3,
                                NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_3, NDIS_OFFLOAD_PARAMETERS_REVISION_4,
                                NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_4, NDIS_OFFLOAD_PARAMETERS_REVISION_5,
                                NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_5);
    if (status == NDIS_STATUS_SUCCESS) {
        // A revision can be well formed and still too new for the running system: revision 4 on
        // NDIS 6.40 ends in NDIS_STATUS_INVALID_DATA. So does a record whose header claims more
        // bytes than the buffer has.
        const BOOLEAN known = (r <= NDIS_OFFLOAD_PARAMETERS_REVISION_2) ||
                                      (r == NDIS_OFFLOAD_PARAMETERS_REVISION_3 && ndisVersion >= kNdis630) ||
                                      (r == NDIS_OFFLOAD_PARAMETERS_REVISION_4 && ndisVersion >= kNdis650) ||
                                      (r == NDIS_OFFLOAD_PARAMETERS_REVISION_5 && ndisVersion >= kNdis683)
                                  ? TRUE
                                  : FALSE;
        status = known && size <= length ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_DATA;
    }
    if (status != NDIS_STATUS_SUCCESS) {
        KORVU_TRACE_TAGGED(m_adapter != NULL ? m_adapter->GetTraceName() : "", TRACE_LEVEL_WARNING,
                           KORVU_TRACE_FLAG_GENERAL, "offload parameters of revision %u size %u refused: 0x%08x",
                           static_cast<ULONG>(r), static_cast<ULONG>(size), static_cast<ULONG>(status));
        return status;
    }
    RtlCopyMemory(&p, buffer, size);
    // The request is rewritten rather than refused, so NDIS gets a success and an indication that
    // shows everything off. The revision tests keep members the record does not have out of it.
    if (IsLimitedMode()) {
        // Recovery or safe mode: whatever was asked, everything goes off.
        p.IPv4Checksum = p.TCPIPv4Checksum = p.UDPIPv4Checksum = p.TCPIPv6Checksum = p.UDPIPv6Checksum =
            NDIS_OFFLOAD_PARAMETERS_TX_RX_DISABLED;
        p.LsoV1 = p.LsoV2IPv4 = p.LsoV2IPv6 = NDIS_OFFLOAD_PARAMETERS_LSO_DISABLED;
        if (ndisVersion >= kNdis683 && r >= NDIS_OFFLOAD_PARAMETERS_REVISION_5) {
            p.UdpSegmentationIPv4 = p.UdpSegmentationIPv6 = NDIS_OFFLOAD_PARAMETERS_USO_DISABLED;
        }
        if (ndisVersion >= kNdis630 && r >= NDIS_OFFLOAD_PARAMETERS_REVISION_3) {
            // ON is what switches everything off here: in limited mode the ON branch of
            // SetEncapsulatedTaskOffload clears the main switch and both tunnel types. The OFF
            // branch would clear only the types named in the request.
            p.EncapsulatedPacketTaskOffload = NDIS_OFFLOAD_SET_ON;
        }
    }
    // A refused value ends the request before the encapsulation, port and coalescing steps, and no
    // status is indicated.
    status = ApplyOffloadParameters(p);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    if (ndisVersion >= kNdis630 && r >= NDIS_OFFLOAD_PARAMETERS_REVISION_3) {
        SetEncapsulatedTaskOffload(p);
    }
    // Port 0 means that the request names none.
    if (ndisVersion >= kNdis650 && r >= NDIS_OFFLOAD_PARAMETERS_REVISION_4 && p.VxlanUDPPortNumber != 0) {
        const USHORT port = static_cast<USHORT>(p.VxlanUDPPortNumber & 0xFFFF);
        // An unchanged port is skipped, since SetVxlanPort would close it and open it again. Its
        // result is ignored because a failure leaves the old port in the settings, and the record
        // below then reports that port.
        if (port != m_settings->vxlanUdpPort.currentValue) {
            (void)SetVxlanPort(port);
        }
    }
    // The record shows the state this request left: filled after the
    // encapsulation and port steps, its coalescing members refreshed.
    alignas(8) UCHAR record[kCurrentOffloadSize] = {};
    // The buffer is zeroed, as FillCurrentOffload requires, and aligned to 8 bytes because it is
    // used as a structure.
    NDIS_OFFLOAD* current = reinterpret_cast<NDIS_OFFLOAD*>(record);
    FillCurrentOffload(current);
    ReceiveSideCoalescing* rsc = m_adapter != NULL ? m_adapter->Rsc : NULL;
    if (ndisVersion >= kNdis630 && rsc != NULL) {
        // Takes the coalescing members of the record already filled, so it must run after
        // FillCurrentOffload and before the indication.
        rsc->SetOffloadParameters(r, p.RscIPv4, p.RscIPv6, &current->Rsc);
    }
    // Without a miniport handle there is nobody to indicate to; the settings have been applied all
    // the same.
    if (m_adapter != NULL && m_adapter->m_miniportAdapterHandle != NULL) {
        m_adapter->IndicateStatus(NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG, record, kCurrentOffloadSize);
    }
    return NDIS_STATUS_SUCCESS;
}

// Fields are applied in table order and the first invalid one ends the work, while those before it
// stay applied. With IPv4Checksum 4 and TCPIPv4Checksum 9, the IPv4 setting becomes 3 and the
// answer is NDIS_STATUS_NOT_SUPPORTED, the one code that differs from the others in the table.
NDIS_STATUS OffloadConfiguration::ApplyOffloadParameters(const NDIS_OFFLOAD_PARAMETERS& p)
{
    OffloadSettings& s = *m_settings;
    const struct {
        UCHAR value;
        RegKeyValueU32* setting;
        NDIS_STATUS invalid;
    } checksums[] = {
        {p.IPv4Checksum, &s.ipv4Checksum, NDIS_STATUS_INVALID_DATA},
        {p.TCPIPv4Checksum, &s.tcpIpv4Checksum, NDIS_STATUS_NOT_SUPPORTED},
        {p.UDPIPv4Checksum, &s.udpIpv4Checksum, NDIS_STATUS_INVALID_DATA},
        {p.TCPIPv6Checksum, &s.tcpIpv6Checksum, NDIS_STATUS_INVALID_DATA},
        {p.UDPIPv6Checksum, &s.udpIpv6Checksum, NDIS_STATUS_INVALID_DATA},
    };
    for (const auto& c : checksums) {
        if (!ApplyChecksum(c.value, c.setting)) {
            return c.invalid;
        }
    }
    const struct {
        UCHAR value;
        RegKeyValueU8* setting;
    } switches[] = {{p.LsoV1, &s.lsoV1Ipv4}, {p.LsoV2IPv4, &s.lsoV2Ipv4}, {p.LsoV2IPv6, &s.lsoV2Ipv6}};
    for (const auto& c : switches) {
        if (!ApplySwitch(c.value, c.setting)) {
            return NDIS_STATUS_INVALID_DATA;
        }
    }
    // Both conditions must hold before the USO values are even looked at; otherwise they are
    // ignored, valid or not.
    if (p.Header.Revision >= NDIS_OFFLOAD_PARAMETERS_REVISION_5 && CapabilityUsoRequested()) {
        // An invalid IPv4 value still lets a valid IPv6 value apply.
        const BOOLEAN ipv4 = ApplySwitch(p.UdpSegmentationIPv4, &s.usoIpv4);
        const BOOLEAN ipv6 = ApplySwitch(p.UdpSegmentationIPv6, &s.usoIpv6);
        if (!ipv4 || !ipv6) {
            return NDIS_STATUS_INVALID_DATA;
        }
    }
    return NDIS_STATUS_SUCCESS;
}

void OffloadConfiguration::SetEncapsulatedTaskOffload(const NDIS_OFFLOAD_PARAMETERS& p)
{
    OffloadSettings& s = *m_settings;
    // EncapsulationTypes exists from revision 4 on. For an older record both type flags are FALSE,
    // so only the main switch moves and the types keep their values.
    const BOOLEAN byType =
        DriverNdisVersion() >= kNdis650 && p.Header.Revision >= NDIS_OFFLOAD_PARAMETERS_REVISION_4 ? TRUE : FALSE;
    const BOOLEAN gre = byType && (p.EncapsulationTypes & NDIS_ENCAPSULATION_TYPE_GRE_MAC) != 0 ? TRUE : FALSE;
    const BOOLEAN vxlan = byType && (p.EncapsulationTypes & NDIS_ENCAPSULATION_TYPE_VXLAN) != 0 ? TRUE : FALSE;
    // A request for ON that names only VXLAN sets the main switch and vxlan to 1 and keeps nvgre.
    // OFF works the same way with 0. Any other value changes nothing.
    if (p.EncapsulatedPacketTaskOffload == NDIS_OFFLOAD_SET_ON) {
        // Limited mode overrules the request and clears all three, named or not.
        // SetOffloadParameters relies on this branch.
        if (IsLimitedMode()) {
            s.encapsulatedTaskOffload.currentValue = 0;
            s.nvgre.currentValue = 0;
            s.vxlan.currentValue = 0;
            return;
        }
        s.encapsulatedTaskOffload.currentValue = 1;
        s.nvgre.currentValue = gre ? 1 : s.nvgre.currentValue;
        s.vxlan.currentValue = vxlan ? 1 : s.vxlan.currentValue;
    } else if (p.EncapsulatedPacketTaskOffload == NDIS_OFFLOAD_SET_OFF) {
        s.encapsulatedTaskOffload.currentValue = 0;
        s.nvgre.currentValue = gre ? 0 : s.nvgre.currentValue;
        s.vxlan.currentValue = vxlan ? 0 : s.vxlan.currentValue;
    }
}

NTSTATUS OffloadConfiguration::SetVxlanPort(USHORT port)
{
    ReceiveFilter* filter = m_adapter != NULL ? m_adapter->ReceiveFilter : NULL;
    const USHORT old = m_settings->vxlanUdpPort.currentValue;
    // Without a receive filter no port can be opened, so the setting is left as it is.
    if (filter == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // The old port goes first (the device parses a limited number); one
    // that was not open (VXLAN off at bring-up) is no reason to stop. The
    // setting follows only an addition that succeeded; a failed one gives
    // back the old port it closed.
    const NTSTATUS removed = filter->RemoveTunnelPort(old);
    const NTSTATUS status = filter->AddTunnelPort(port);
    if (!NT_SUCCESS(status)) {
        // Only a port that was really closed is opened again; if the removal failed, its status is
        // traced in place of a restore. With old port 4789 and new port 8472, a failed addition
        // puts 4789 back and the setting still says 4789.
        const NTSTATUS restored = NT_SUCCESS(removed) ? filter->AddTunnelPort(old) : removed;
        // m_adapter needs no test here, as the filter was obtained through it.
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "VXLAN port %u not added (0x%08x); port %u kept (0x%08x)", static_cast<ULONG>(port),
                           static_cast<ULONG>(status), static_cast<ULONG>(old), static_cast<ULONG>(restored));
        return status;
    }
    m_settings->vxlanUdpPort.currentValue = port;
    return STATUS_SUCCESS;
}
