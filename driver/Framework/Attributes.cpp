/*
 * Registers with NDIS what the adapter is and what it can do. Registration attributes stand alone,
 * while one entry point runs the general, offload and hardware-assist records in turn and stops at
 * the first failure. Values come from the adapter's components and from lifecycle queries.
 * Capability records live in the caller's stack frame and are hung into the parent record by
 * pointer, so the parent has to reach NDIS before that frame ends. Where records come in pairs,
 * one describes what the hardware can do and the other what is configured now.
 */
#include "Attributes.h"

#include "AdapterConfiguration.h"
#include "AdapterContext.h"
#include "DriverGlobals.h"
#include "FirmwareRecoveryMode.h"
#include "HeaderDataSplitConfiguration.h"
#include "OffloadConfiguration.h"
#include "Power.h"
#include "Products/ProductCapabilitiesQel.h"
#include "Products/ProductLinkQel.h"
#include "ReceiveSideCoalescing.h"
#include "ReceiveSideScaling.h"
#include "ReceiveSideScalingConfiguration.h"
#include "ResetAdapter.h"
#include "SingleRootIoVirtualization.h"
#include "DeviceResourceContext.h"
#include "Trace.h"
#include "TraceGlue.h"
#include "VirtualStationInterfaceManagement.h"
#include "VlanConfiguration.h"
#include "VmqConfiguration.h"

namespace {

// An exact list rather than a range: the shape pickers below compare with >= and would otherwise
// give a shape to any large number. A further NDIS version has to be added here first, or every
// picker returns {0, 0} for it.
bool IsKnownVersion(ULONG v)
{
    switch (v) {
    case kNdisVersion620:
    case kNdisVersion630:
    case kNdisVersion640:
    case kNdisVersion650:
    case kNdisVersion660:
    case kNdisVersion670:
    case kNdisVersion680:
    case kNdisVersion681:
    case kNdisVersion682:
    case kNdisVersion683:
    case kNdisVersion684:
    case kNdisVersion685:
        return true;
    default:
        return false;
    }
}

// Serves the records whose revision follows the NDIS version. The shape is written as it comes, so
// the {0, 0} of an unknown version ends up in the header unchanged.
void SetHeader(NDIS_OBJECT_HEADER* header, UCHAR type, Attributes::HeaderShape shape)
{
    header->Type = type;
    header->Revision = shape.revision;
    header->Size = shape.size;
}

// A MAC address into a 32-byte attribute field; a missing one is a failed
// check only.
void CopyMac(UCHAR* field, const UCHAR* address)
{
    // The caller has zeroed the whole record, so leaving early keeps an all-zero address in the
    // field and registration goes on.
    if (!QEL_CHECK(address != NULL)) {
        return;
    }
    // Six bytes are written; the rest of the field keeps the zeros of the caller's record.
    RtlCopyMemory(field, address, Attributes::kMacAddressLength);
}

// Two-bit "supported" fields of the offload records.
constexpr ULONG kSupported = 1;

}  // namespace

// ---------------------------------------------------------------- header shapes

Attributes::HeaderShape Attributes::OffloadHeaderFor(ULONG v)
{
    if (!IsKnownVersion(v)) return {0, 0};
    // Newest first, since each test also matches later versions. 6.84 stops here with revision 6,
    // 6.80 falls to the next test and gets revision 4, 6.40 gets 3 and 6.20 the final 2.
    if (v >= kNdisVersion683) return {NDIS_OFFLOAD_REVISION_6, NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_6};
    if (v >= kNdisVersion650) return {NDIS_OFFLOAD_REVISION_4, NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_4};
    if (v >= kNdisVersion630) return {NDIS_OFFLOAD_REVISION_3, NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_3};
    return {NDIS_OFFLOAD_REVISION_2, NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_2};
}

// One boundary at 6.30: 6.20 gets revision 2, every later known version revision 3.
Attributes::HeaderShape Attributes::HardwareAssistHeaderFor(ULONG v)
{
    if (!IsKnownVersion(v)) return {0, 0};
    if (v >= kNdisVersion630) {
        return {NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES_REVISION_3,
                NDIS_SIZEOF_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES_REVISION_3};
    }
    return {NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES_REVISION_2,
            NDIS_SIZEOF_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES_REVISION_2};
}

// The same 6.30 boundary decides in FillReceiveFilterCapabilities which queue properties are
// announced, so the two should move together.
Attributes::HeaderShape Attributes::ReceiveFilterHeaderFor(ULONG v)
{
    if (!IsKnownVersion(v)) return {0, 0};
    if (v >= kNdisVersion630) {
        return {NDIS_RECEIVE_FILTER_CAPABILITIES_REVISION_2, NDIS_SIZEOF_RECEIVE_FILTER_CAPABILITIES_REVISION_2};
    }
    return {NDIS_RECEIVE_FILTER_CAPABILITIES_REVISION_1, NDIS_SIZEOF_RECEIVE_FILTER_CAPABILITIES_REVISION_1};
}

Attributes::HeaderShape Attributes::NicSwitchHeaderFor(ULONG v)
{
    if (!IsKnownVersion(v)) return {0, 0};
    // The boundaries match those in FillNicSwitchCapabilities, which fills the default-vPort and
    // indirection-table fields from 6.60 on. Moving one without the other would fill fields that
    // the announced size does not cover, or announce fields left at zero. For example, 6.50 gets
    // revision 2 and 6.60 revision 3.
    if (v >= kNdisVersion660) {
        return {NDIS_NIC_SWITCH_CAPABILITIES_REVISION_3, NDIS_SIZEOF_NIC_SWITCH_CAPABILITIES_REVISION_3};
    }
    if (v >= kNdisVersion630) {
        return {NDIS_NIC_SWITCH_CAPABILITIES_REVISION_2, NDIS_SIZEOF_NIC_SWITCH_CAPABILITIES_REVISION_2};
    }
    return {NDIS_NIC_SWITCH_CAPABILITIES_REVISION_1, NDIS_SIZEOF_NIC_SWITCH_CAPABILITIES_REVISION_1};
}

// ---------------------------------------------------------------- registration

BOOLEAN Attributes::IsLimitedMode() const
{
    // FALSE asks for the state as it is now, without waiting for a running reset. Either source is
    // enough, and the component is consulted only when the query answers zero and the component
    // exists.
    return m_adapter->Ask(LifecycleQuery::RecoveryMode, FALSE) ||
                   (m_adapter->FirmwareRecoveryMode != NULL && m_adapter->FirmwareRecoveryMode->IsLimitedMode())
               ? TRUE
               : FALSE;
}

// NDIS takes every attribute record through one union and tells them apart by the header type,
// hence the untyped pointer. A failure is traced under the name in `what` and handed back; the
// callers decide whether to go on.
NDIS_STATUS Attributes::SetAttributes(PVOID attributes, const CHAR* what)
{
    const NDIS_STATUS status = NdisMSetMiniportAttributes(m_adapter->m_miniportAdapterHandle,
                                                          static_cast<PNDIS_MINIPORT_ADAPTER_ATTRIBUTES>(attributes));
    if (status != NDIS_STATUS_SUCCESS) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                           "%s attributes not set: 0x%08X", what, status);
    }
    return status;
}

// NDIS expects this registration before the other attribute records, because it ties the miniport
// handle to the adapter context.
NDIS_STATUS Attributes::RegisterRegistrationAttributes()
{
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES attributes;
    RtlZeroMemory(&attributes, sizeof(attributes));
    attributes.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES;
    attributes.Header.Revision = NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1;
    attributes.Header.Size = NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1;
    attributes.MiniportAdapterContext = m_adapter;
    attributes.AttributeFlags = DriverNdisVersion() >= kNdisVersion630 ? kRegistrationFlags630 : kRegistrationFlags;
    attributes.CheckForHangTimeInSeconds =
        m_adapter->ResetAdapter != NULL ? m_adapter->ResetAdapter->GetCheckForHangTimeInSeconds() : 0;
    attributes.InterfaceType = NdisInterfacePci;
    return SetAttributes(&attributes, "Registration");
}

NDIS_STATUS Attributes::RegisterGeneralAttributes()
{
    // Despite its name this call also registers the record with NDIS, so on success the general
    // attributes are already set when the steps below run.
    NDIS_STATUS status = FillGeneralAttributes();
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    // Limited mode counts as success: the adapter stays registered with its general attributes and
    // announces no offloads, filters or switch.
    if (IsLimitedMode()) {
        return NDIS_STATUS_SUCCESS;
    }
    status = RegisterOffloadAttributes();
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    // A VF adapter must not reach the call below, or its hardware-assist attributes would be
    // registered a second time.
    if (DriverNdisVersion() >= kNdisVersion630 && m_adapter->Ask(LifecycleQuery::VfMiniport)) {
        return NDIS_STATUS_SUCCESS;  // registered early in initialisation
    }
    return RegisterHardwareAssistAttributes();
}

NDIS_STATUS Attributes::FillGeneralAttributes()
{
    AdapterContext* a = m_adapter;
    const ULONG ndisVersion = DriverNdisVersion();
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES attributes;
    RtlZeroMemory(&attributes, sizeof(attributes));
    attributes.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES;
    attributes.Header.Revision = NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2;
    attributes.Header.Size = NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2;
    attributes.MediaType = 0;
    // From 6.30 a VF reports 0, the unspecified medium, instead of 802.3.
    attributes.PhysicalMediumType =
        ndisVersion >= kNdisVersion630 && a->Ask(LifecycleQuery::VfMiniport) ? 0 : kPhysicalMedium802_3;
    // The jumbo setting counts the Ethernet header, the MTU does not: 1514 - 14 = 1500 with no
    // encapsulation overhead. Any overhead is added on top, so 50 bytes would give 1550.
    attributes.MtuSize = a->AdapterConfiguration->GetJumboPacket() - kEthernetHeaderSize +
                         a->AdapterConfiguration->GetEncapOverhead();
    attributes.LookaheadSize = attributes.MtuSize;
    attributes.MaxXmitLinkSpeed = a->ProductLink->GetMaxLinkSpeed();
    // The current speeds carry the maximum too, not a measured link speed. The connect and duplex
    // states below are 0, which means unknown, so this record makes no claim about the link.
    attributes.XmitLinkSpeed = a->ProductLink->GetMaxLinkSpeed();
    attributes.MaxRcvLinkSpeed = a->ProductLink->GetMaxLinkSpeed();
    attributes.RcvLinkSpeed = a->ProductLink->GetMaxLinkSpeed();
    attributes.MediaConnectState = 0;
    attributes.MediaDuplexState = 0;
    // Without a VLAN component the MAC options are derived from tag mode 0.
    attributes.MacOptions =
        ::AdapterConfiguration::GetNdisMacOptions(a->Vlan != NULL ? a->Vlan->GetPriorityVlanTagMode() : 0);
    attributes.SupportedPacketFilters = kSupportedPacketFilters;
    attributes.MaxMulticastListSize = kMaxMulticastListSize;
    attributes.MacAddressLength = kMacAddressLength;
    CopyMac(attributes.PermanentMacAddress, a->Subsystems->GetMacAddress(a, 1));
    CopyMac(attributes.CurrentMacAddress, a->Subsystems->GetMacAddress(a, 0));
    // Interface values as NDIS defines them: broadcast access, send and receive, a dedicated
    // connection, and interface type 6 for Ethernet.
    attributes.AccessType = 2;
    attributes.DirectionType = 0;
    attributes.ConnectionType = 1;
    attributes.IfType = 6;
    attributes.IfConnectorPresent = TRUE;

    // The step receives the address of this record to put the OID list into it, so it has to run
    // before the record is registered. A failure ends the method with nothing registered.
    NTSTATUS status = a->RunStep(LifecycleStep::FillSupportedOidList, reinterpret_cast<ULONG_PTR>(&attributes));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The PciPmc query below returns the word read last, so this read has to come first or the
    // decision would rest on an older value.
    status = a->RunStep(LifecycleStep::ReadPciPowerWords);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The power-management capabilities belong to the power component; the
    // device announces them only when it can signal PME from D3.
    NDIS_PM_CAPABILITIES pmCapabilities;
    RtlZeroMemory(&pmCapabilities, sizeof(pmCapabilities));
    // Either of the two top bits is enough: 0x4003 & 0xC000 is 0x4000 and the capabilities are
    // announced, while 0x0003 gives 0 and the pointer stays null.
    if ((a->Subsystems->Query(a, LifecycleQuery::PciPmc, 0) & kPmeFromD3) != 0 && a->Pwr != NULL) {
        a->Pwr->FillPmCapabilities(&pmCapabilities);
        attributes.PowerManagementCapabilitiesEx = &pmCapabilities;
    }
    // FillCapabilities gets this buffer without its size, so a larger receive-scale record needs a
    // larger buffer here. It is declared at method level because the attributes point to it until
    // SetAttributes returns.
    alignas(8) UCHAR rssCapabilities[64] = {};
    // The tests run from left to right, so the fill happens only with RSS enabled and outside
    // limited mode. If any of them fails, the pointer stays null and the registration continues
    // without RSS.
    if (a->RssConfiguration != NULL && a->RssConfiguration->IsRssEnabled() && !IsLimitedMode() &&
        a->Rss->FillCapabilities(reinterpret_cast<PNDIS_RECEIVE_SCALE_CAPABILITIES>(rssCapabilities))) {
        attributes.RecvScaleCapabilities = rssCapabilities;
    } else {
        KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_INIT,
                           "General attributes without receive-scale capabilities");
    }
    return SetAttributes(&attributes, "General");
}

// Builds two records of the same shape: `current` becomes the default configuration and `hardware`
// the capabilities. The configuration component fills the first, constants the second, and then
// the coalescing and encapsulation components add to both.
NDIS_STATUS Attributes::RegisterOffloadAttributes()
{
    AdapterContext* a = m_adapter;
    const ULONG ndisVersion = DriverNdisVersion();
    const HeaderShape shape = OffloadHeaderFor(ndisVersion);
    NDIS_OFFLOAD current;
    NDIS_OFFLOAD hardware;
    RtlZeroMemory(&current, sizeof(current));
    RtlZeroMemory(&hardware, sizeof(hardware));
    SetHeader(&current.Header, NDIS_OBJECT_TYPE_OFFLOAD, shape);
    SetHeader(&hardware.Header, NDIS_OBJECT_TYPE_OFFLOAD, shape);
    // Encapsulation state is reset before the same component is asked for the current offloads, so
    // they are not filled from an earlier state.
    a->OffloadConfiguration->ResetEncapsulation();
    a->OffloadConfiguration->FillCurrentOffload(&current);

    const ULONG ipv4Checksums = NDIS_CHECKSUM_IP_OPTIONS(kSupported) | NDIS_CHECKSUM_TCP_OPTIONS(kSupported) |
                                NDIS_CHECKSUM_TCP(kSupported) | NDIS_CHECKSUM_UDP(kSupported) |
                                NDIS_CHECKSUM_IP(kSupported);
    // IPv6 has no header checksum, so the IP and IP-options bits of the IPv4 set are left out.
    const ULONG ipv6Checksums =
        NDIS_CHECKSUM_TCP_OPTIONS(kSupported) | NDIS_CHECKSUM_TCP(kSupported) | NDIS_CHECKSUM_UDP(kSupported);
    hardware.Checksum.IPv4Transmit = {kOffloadEncapsulation, ipv4Checksums};
    hardware.Checksum.IPv4Receive = {kOffloadEncapsulation, ipv4Checksums};
    hardware.Checksum.IPv6Transmit = {kOffloadEncapsulation, ipv6Checksums};
    hardware.Checksum.IPv6Receive = {kOffloadEncapsulation, ipv6Checksums};
    // The last value packs two two-bit "supported" fields: 1 | 1 << 2 = 5 sets both. The IPv4
    // record of LsoV2 has no such fields and ends after the segment count.
    hardware.LsoV1.IPv4 = {kOffloadEncapsulation, kMaxOffloadSize, kMinSegmentCount, kSupported | kSupported << 2};
    hardware.LsoV2.IPv4 = {kOffloadEncapsulation, kMaxOffloadSize, kMinSegmentCount};
    hardware.LsoV2.IPv6 = {kOffloadEncapsulation, kMaxOffloadSize, kMinSegmentCount, kSupported | kSupported << 2};
    if (a->ProductCapabilities != NULL && a->ProductCapabilities->IsUsoRequested()) {
        // From 6.84 the word gains bit 0x40; earlier versions get 0x2 alone.
        const ULONG word = ndisVersion >= kNdisVersion684 ? 0x42 : 0x2;
        hardware.UdpSegmentation.IPv4.Encapsulation = kOffloadEncapsulation;
        hardware.UdpSegmentation.IPv4.MaxOffLoadSize = kMaxOffloadSize;
        hardware.UdpSegmentation.IPv4.Flags = word;
        hardware.UdpSegmentation.IPv6.Encapsulation = kOffloadEncapsulation;
        hardware.UdpSegmentation.IPv6.Flags = word;
        hardware.UdpSegmentation.Flags = 0x1;
    }
    // Both records have to be complete before the registration below, so coalescing and
    // encapsulation add their parts here. Without a coalescing component its part stays zero.
    if (a->Rsc != NULL) {
        a->Rsc->FillOffloadAttributes(NULL, &current, &hardware);
    }
    a->OffloadConfiguration->FillEncapsulationAttributes(&current, &hardware);

    NDIS_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES attributes;
    RtlZeroMemory(&attributes, sizeof(attributes));
    attributes.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES;
    attributes.Header.Revision = NDIS_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES_REVISION_1;
    attributes.Header.Size = NDIS_SIZEOF_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES_REVISION_1;
    attributes.DefaultOffloadConfiguration = &current;
    attributes.HardwareOffloadCapabilities = &hardware;
    const NDIS_STATUS status = SetAttributes(&attributes, "Offload");
    // A refused registration also trips the check, on top of the trace in SetAttributes, and the
    // status still goes to the caller.
    QEL_CHECK(status == NDIS_STATUS_SUCCESS);
    return status;
}

// Each helper either hangs its pair of records into `attributes` or leaves the pointers null,
// which is why their results can be ignored. The four capability records are not zeroed here; a
// helper clears its own pair before attaching it.
NDIS_STATUS Attributes::RegisterHardwareAssistAttributes()
{
    NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES attributes;
    NDIS_RECEIVE_FILTER_CAPABILITIES filterHardware;
    NDIS_RECEIVE_FILTER_CAPABILITIES filterCurrent;
    NDIS_NIC_SWITCH_CAPABILITIES switchHardware;
    NDIS_NIC_SWITCH_CAPABILITIES switchCurrent;
    RtlZeroMemory(&attributes, sizeof(attributes));
    SetHeader(&attributes.Header, NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES,
              HardwareAssistHeaderFor(DriverNdisVersion()));
    FillReceiveFilterCapabilities(&attributes, &filterHardware, &filterCurrent);
    FillNicSwitchCapabilities(&attributes, &switchHardware, &switchCurrent);
    m_adapter->HeaderSplitConfiguration->FillAttributes(&attributes);
    if (DriverNdisVersion() >= kNdisVersion630 && m_adapter->SrIov != NULL) {
        (void)m_adapter->SrIov->GetSriovCapabilities(&attributes);
    }
    const NDIS_STATUS status = SetAttributes(&attributes, "Hardware-assist");
    // The header-split setting is stored as current only once NDIS has accepted the record, so a
    // refusal leaves the stored one untouched.
    if (status == NDIS_STATUS_SUCCESS) {
        m_adapter->HeaderSplitConfiguration->StoreCurrentConfig(&attributes);
    }
    return status;
}

BOOLEAN Attributes::FillReceiveFilterCapabilities(NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES* attributes,
                                                  NDIS_RECEIVE_FILTER_CAPABILITIES* hardware,
                                                  NDIS_RECEIVE_FILTER_CAPABILITIES* current)
{
    AdapterContext* a = m_adapter;
    // Leaves before either record is touched; the pointers in `attributes` stay null and no
    // receive filtering is announced.
    if (a->VmqConfiguration == NULL || !a->VmqConfiguration->IsVmqSupported()) {
        return FALSE;
    }
    const ULONG ndisVersion = DriverNdisVersion();
    const HeaderShape shape = ReceiveFilterHeaderFor(ndisVersion);
    RtlZeroMemory(hardware, sizeof(*hardware));
    RtlZeroMemory(current, sizeof(*current));
    SetHeader(&hardware->Header, NDIS_OBJECT_TYPE_DEFAULT, shape);
    hardware->Flags = 1;
    hardware->EnabledFilterTypes = 1;
    hardware->EnabledQueueTypes = 1;
    const ULONG vPorts = a->Subsystems->Query(a, LifecycleQuery::DefaultSwitchVPorts, 0);
    // The default vPort is not counted as a queue: 64 vPorts give 63. The test for 0 keeps the
    // unsigned subtraction from wrapping to 0xFFFFFFFF, and with SR-IOV enabled the count is 0.
    hardware->NumQueues = a->Ask(LifecycleQuery::SriovEnabled) || vPorts == 0 ? 0 : vPorts - 1;
    hardware->SupportedQueueProperties = ndisVersion >= kNdisVersion630 ? 0x1B : 0x3;
    hardware->SupportedFilterTests = 1;
    hardware->SupportedHeaders = 1;
    hardware->SupportedMacHeaderFields = 9;
    hardware->MaxMacHeaderFilters = kVsiCapacity;
    hardware->MaxQueueGroups = 1;
    // The current record starts as a copy, so every hardware field has to be set above this point.
    // With VMQ off it carries just a header and zeros, while the hardware record still shows what
    // is possible.
    if (a->Ask(LifecycleQuery::VmqEnabled)) {
        *current = *hardware;
        // Without VLAN filtering the current fields go from 9 to 1, as 9 & ~8 = 1; the hardware
        // record keeps 9.
        if (!a->VmqConfiguration->IsVmqVlanFiltering()) {
            current->SupportedMacHeaderFields &= ~0x8u;
        }
    } else {
        SetHeader(&current->Header, NDIS_OBJECT_TYPE_DEFAULT, shape);
    }
    attributes->HardwareReceiveFilterCapabilities = hardware;
    attributes->CurrentReceiveFilterCapabilities = current;
    return TRUE;
}

BOOLEAN Attributes::FillNicSwitchCapabilities(NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES* attributes,
                                              NDIS_NIC_SWITCH_CAPABILITIES* hardware,
                                              NDIS_NIC_SWITCH_CAPABILITIES* current)
{
    AdapterContext* a = m_adapter;
    const DeviceResourceContext* device = a->m_deviceResourceContext;
    // A switch needs more than one interrupt message. With no resource context the count is
    // unknown and the switch is still announced.
    if (device != NULL && device->GetOfferedMessageCount() <= 1) {
        KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_INIT,
                           "One interrupt vector: no NIC switch");
        return FALSE;
    }
    const ULONG ndisVersion = DriverNdisVersion();
    const HeaderShape shape = NicSwitchHeaderFor(ndisVersion);
    RtlZeroMemory(hardware, sizeof(*hardware));
    RtlZeroMemory(current, sizeof(*current));
    SetHeader(&hardware->Header, NDIS_OBJECT_TYPE_DEFAULT, shape);
    const BOOLEAN vmq = a->Ask(LifecycleQuery::VmqEnabled);
    if (ndisVersion >= kNdisVersion630) {
        ULONG flags = kNicSwitchFlags;
        hardware->MaxNumSwitches = 1;
        hardware->MaxNumVPorts = a->Subsystems->Query(a, LifecycleQuery::DefaultSwitchVPorts, 0);
        hardware->MaxNumVFs = a->Subsystems->Query(a, LifecycleQuery::MaxNumVfs, 0);
        hardware->MaxNumQueuePairs = a->Subsystems->Query(a, LifecycleQuery::QueuePairCount, 0);
        // The FALSE asks for the per-VSI limit without RSS; the default vPort further down asks
        // with TRUE, so the two limits can differ.
        const ULONG perVPort = a->Subsystems->Query(a, LifecycleQuery::MaxQueuesPerVsi, FALSE);
        hardware->MaxNumQueuePairsPerNonDefaultVPort = perVPort;
        hardware->MaxNumMacAddresses = kVsiCapacity;
        hardware->MaxNumRssCapableNonDefaultPFVPorts = kMaxRssCapablePfVPorts;
        if (perVPort > 1) {
            flags |= 0x4;
            // The legacy RSS bit is added only below 6.80 and only when a vPort has more than one
            // queue.
            if (ndisVersion < kNdisVersion680 && a->Rss->IsLegacyRssMode()) {
                flags |= 0x1000;
            }
        }
        if (ndisVersion >= kNdisVersion660) {
            ULONG defaultQueues = a->Subsystems->Query(a, LifecycleQuery::MaxQueuesPerVsi, TRUE);
            const ULONG rssQueues = a->RssConfiguration != NULL ? a->RssConfiguration->GetNumRssQueues() : 1;
            // The smaller of the two counts wins: 16 RSS queues against a limit of 8 give 8, and 4
            // against 8 give 4. Without an RSS configuration the count is at most 1.
            defaultQueues = rssQueues < defaultQueues ? rssQueues : defaultQueues;
            hardware->MaxNumQueuePairsForDefaultVPort = defaultQueues;
            if (vmq) {
                flags |= 0x40;
            }
            // RSS on host vPorts also needs the indirection-table sizes, which equal the queue
            // limits just computed. With VMQ on and neither legacy bit nor other additions, the
            // flags become 0x1D | 0x40 | 0xFA0 = 0xFFD.
            if (a->RssConfiguration != NULL && a->RssConfiguration->IsRssOnHostVPorts()) {
                flags |= 0xFA0;
                hardware->NumberOfIndirectionTableEntriesForDefaultVPort = defaultQueues;
                hardware->NumberOfIndirectionTableEntriesPerNonDefaultPFVPort = perVPort;
            }
        }
        hardware->NicSwitchCapabilities = flags;
    } else {
        hardware->NumTotalMacAddresses = kVsiCapacity;
    }
    // Copied last, after the flags are stored, so that the current record has them as well. With
    // VMQ off it shows a header and no switch capabilities.
    if (vmq) {
        *current = *hardware;
    } else {
        SetHeader(&current->Header, NDIS_OBJECT_TYPE_DEFAULT, shape);
    }
    if (ndisVersion < kNdisVersion630 && !a->VmqConfiguration->IsVmqVlanFiltering()) {
        current->NumVlansPerPort = 0;
    }
    attributes->HardwareNicSwitchCapabilities = hardware;
    attributes->CurrentNicSwitchCapabilities = current;
    return TRUE;
}
