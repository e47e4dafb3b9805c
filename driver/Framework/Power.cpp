/*
 * Answers NDIS's questions about power capabilities and parameters from the adapter's power
 * settings, and keeps the table of ARP and NS offloads meant for the sleep state. The settings are
 * read first, then validated; the capability answers build on the result. Filling the PM
 * capabilities also sets how many offloads of each type may be added, so it has to come before the
 * first add. Adding and removing then go through SaveProtocolOffload, which the product object
 * overrides to reach the device, and the table and its in-use counts change only when that call
 * succeeds.
 */
#include "Power.h"

#include "AdapterContext.h"
#include "DriverGlobals.h"
#include "FirmwareRecoveryMode.h"
#include "TraceGlue.h"
#include "WakeOnLanConfiguration.h"

namespace {

constexpr ULONG kNdisVersion630 = (6u << 16) | 30u;

// Revision and size are chosen together, because the callers later copy exactly Header.Size bytes.
// Below NDIS 6.30 the caller therefore gets the revision 1 layout and nothing past it.
void SetPmHeader(NDIS_OBJECT_HEADER* header, UCHAR revision1, USHORT size1, UCHAR revision2, USHORT size2)
{
    header->Type = NDIS_OBJECT_TYPE_DEFAULT;
    const BOOLEAN from630 = DriverNdisVersion() >= kNdisVersion630 ? TRUE : FALSE;
    header->Revision = from630 ? revision2 : revision1;
    header->Size = from630 ? size2 : size1;
}

}  // namespace

void Power::ReadRegistry()
{
    m_settings.Read(m_adapter->GetConfigurationEnvironment(), m_adapter->GetConfigurationHandle());
}

// The order matters: PME is first set from its keyword, then the dependent features are switched
// off, and only then is the wake-on-LAN component asked, with the power-management state as it
// stands by then.
void Power::ValidateConfiguration()
{
    m_settings.SetPmeEnabled(m_settings.IsPmeKeywordSet());
    if (!m_settings.IsPowerManagementEnabled()) {
        if (!m_settings.IsPmeEnabled()) {
            m_settings.DisableWakeFromS5();
        }
        m_settings.DisableSleepOnDisconnect();
        m_settings.DisableModernStandby();
    }
    // A true result from the wake-on-LAN check turns power management off as a whole.
    if (m_adapter->WoL != NULL && m_adapter->WoL->ValidateWakeSettings(m_settings.IsPowerManagementEnabled())) {
        m_settings.DisablePowerManagement();
    }
    // This also covers the case the first block skips: power management enabled but the PME
    // keyword clear.
    if (!m_settings.IsPmeKeywordSet()) {
        m_settings.DisableWakeFromS5();
    }
}

void Power::FillPmCapabilities(NDIS_PM_CAPABILITIES* capabilities)
{
    // The answer is built in a full-size local, so later steps may fill revision 2 fields even
    // when only the revision 1 part is copied out.
    NDIS_PM_CAPABILITIES built;
    RtlZeroMemory(&built, sizeof(built));
    SetPmHeader(&built.Header, NDIS_PM_CAPABILITIES_REVISION_1, NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_1,
                NDIS_PM_CAPABILITIES_REVISION_2, NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_2);
    // Either D3 bit is enough: a PMC of 0x4000 passes the mask 0xC000. When the test fails the
    // caller still gets a valid header, followed by zeros.
    if ((m_adapter->Subsystems->Query(m_adapter, LifecycleQuery::PciPmc, 0) & kPmeFromD3) != 0 && m_settings.IsPowerManagementEnabled()) {
        if (m_adapter->WoL != NULL) {
            m_adapter->WoL->FillWakeCapabilities(&built, m_settings.IsDeviceSleepOnDisconnect());
        }
        // The product's hook runs after the wake-on-LAN part, so it sees those fields filled, but
        // before the offload fields are added.
        OnFillPmCapabilities(&built);
        if (m_settings.IsArpOffloadEnabled()) {
            built.SupportedProtocolOffloads |= NDIS_PM_PROTOCOL_OFFLOAD_ARP_SUPPORTED;
            built.NumArpOffloadIPv4Addresses = kArpOffloadCapacity;
            // The capacity starts at 0, and AddOneProtocolOffload refuses when the count in use
            // equals the capacity. Until this line has run, even the first ARP offload is answered
            // with "list full"; the NS capacity below works the same way.
            m_arpCapacity = kArpOffloadCapacity;
        }
        if (m_settings.IsNsOffloadEnabled()) {
            built.SupportedProtocolOffloads |= NDIS_PM_PROTOCOL_OFFLOAD_NS_SUPPORTED;
            built.NumNSOffloadIPv6Addresses = kNsOffloadCapacity;
            m_nsCapacity = kNsOffloadCapacity;
        }
        OnPmCapabilitiesDone();
    }
    RtlCopyMemory(capabilities, &built, built.Header.Size);
}

void Power::QueryPnpCapabilities(NDIS_PNP_CAPABILITIES* capabilities)
{
    // Both early returns leave this zeroed structure as the answer, which tells NDIS that the
    // device cannot wake the system.
    RtlZeroMemory(capabilities, sizeof(*capabilities));
    if (m_adapter->FirmwareRecoveryMode != NULL && m_adapter->FirmwareRecoveryMode->IsFirmwareInRecoveryMode(FALSE)) {
        return;
    }
    if ((m_adapter->Subsystems->Query(m_adapter, LifecycleQuery::PciPmc, 0) & kPmeFromD3) == 0 || !m_settings.IsPowerManagementEnabled()) {
        return;
    }
    capabilities->Flags = NDIS_DEVICE_WAKE_UP_ENABLE;
    capabilities->WakeUpCapabilities.MinMagicPacketWakeUp = NdisDeviceStateD3;
    capabilities->WakeUpCapabilities.MinPatternWakeUp = NdisDeviceStateD3;
    // Only the value 1 counts as wake on link; otherwise the link-change state is reported as
    // unspecified while magic packet and pattern wake stay at D3.
    const BOOLEAN wakeOnLink = m_adapter->WoL != NULL && m_adapter->WoL->GetWakeOnLink() == 1;
    capabilities->WakeUpCapabilities.MinLinkChangeWakeUp =
        wakeOnLink ? NdisDeviceStateD3 : NdisDeviceStateUnspecified;
}

NTSTATUS Power::QueryPmParameters(NDIS_PM_PARAMETERS* parameters)
{
    NDIS_PM_PARAMETERS built;
    RtlZeroMemory(&built, sizeof(built));
    SetPmHeader(&built.Header, NDIS_PM_PARAMETERS_REVISION_1, NDIS_SIZEOF_NDIS_PM_PARAMETERS_REVISION_1,
                NDIS_PM_PARAMETERS_REVISION_2, NDIS_SIZEOF_NDIS_PM_PARAMETERS_REVISION_2);
    // The structure is copied out on failure too, so with power management disabled the caller
    // gets a header and zeros along with the error. In latched recovery mode the same empty answer
    // comes with success.
    NTSTATUS status = STATUS_SUCCESS;
    if (!m_settings.IsPowerManagementEnabled()) {
        status = STATUS_INVALID_PARAMETER;
    } else if (m_adapter->FirmwareRecoveryMode == NULL ||
               !m_adapter->FirmwareRecoveryMode->IsLatchedRecoveryMode(FALSE)) {
        const WakeOnLanConfiguration* wol = m_adapter->WoL;
        if (wol != NULL && wol->IsWakeOnMagicPacket()) {
            built.EnabledWoLPacketPatterns |= NDIS_PM_WOL_MAGIC_PACKET_ENABLED;
        }
        if (wol != NULL && wol->IsWakeOnPattern()) {
            built.EnabledWoLPacketPatterns |= NDIS_PM_WOL_BITMAP_PATTERN_ENABLED;
        }
        // Sleep on disconnect and modern standby share this one flag; either of them sets it.
        if (m_settings.IsDeviceSleepOnDisconnect() || m_settings.IsModernStandbyEnabled()) {
            built.WakeUpFlags |= NDIS_PM_WAKE_ON_LINK_CHANGE_ENABLED;
        }
        if (m_settings.IsArpOffloadEnabled()) {
            built.EnabledProtocolOffloads |= NDIS_PM_PROTOCOL_OFFLOAD_ARP_ENABLED;
        }
        if (m_settings.IsNsOffloadEnabled()) {
            built.EnabledProtocolOffloads |= NDIS_PM_PROTOCOL_OFFLOAD_NS_ENABLED;
        }
    }
    RtlCopyMemory(parameters, &built, built.Header.Size);
    return status;
}

NDIS_STATUS Power::AddProtocolOffload(const UCHAR* buffer, ULONG length, ULONG* bytesNeeded)
{
    const ULONG size = sizeof(NDIS_PM_PROTOCOL_OFFLOAD);
    *bytesNeeded = 0;
    if (buffer == NULL || length < size) {
        *bytesNeeded = size;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // The walk first: each offload inside the buffer, and a list no longer
    // than the buffer can hold, so that a link back to an earlier offload
    // ends it.
    const ULONG maxOffloads = length / size;
    ULONG count = 0;
    ULONG offset = 0;
    for (;;) {
        // The subtraction cannot wrap, since length is at least size here. Writing the test as
        // offset + size > length could wrap for a huge offset taken from the buffer.
        if (offset > length - size) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "Protocol offload at %u lies beyond the %u-byte buffer", offset, length);
            return NDIS_STATUS_INVALID_DATA;
        }
        // Example: a buffer with room for 3 offloads whose second links back to the first is
        // counted 1, 2, 3, and the fourth step is refused.
        if (++count > maxOffloads) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "Protocol offload list loops (more than %u offloads in %u bytes)", maxOffloads,
                               length);
            return NDIS_STATUS_INVALID_DATA;
        }
        // The link is copied out rather than read through a pointer, because offsets come from the
        // caller and need not be aligned.
        ULONG next = 0;
        RtlCopyMemory(&next, buffer + offset + FIELD_OFFSET(NDIS_PM_PROTOCOL_OFFLOAD, NextProtocolOffloadOffset),
                      sizeof(next));
        if (next == 0) {
            break;
        }
        offset = next;
    }

    // Records the entries this call took, so that a later failure removes those and leaves
    // offloads from earlier requests alone.
    SavedProtocolOffload* added[kSavedOffloads] = {};
    ULONG addedCount = 0;
    offset = 0;
    // The count from the walk bounds this loop; the last offload's link of 0 is stored in offset
    // but not used again.
    for (ULONG i = 0; i < count; ++i) {
        NDIS_PM_PROTOCOL_OFFLOAD offload;
        RtlCopyMemory(&offload, buffer + offset, size);
        SavedProtocolOffload* entry = NULL;
        const NDIS_STATUS status = AddOneProtocolOffload(offload, &entry);
        if (status != NDIS_STATUS_SUCCESS) {
            // Nothing of a refused list stays behind.
            while (addedCount > 0) {
                // Entries are taken back newest first. One that the device does not give up stays
                // in the table and in the count, so the table keeps matching the device.
                SavedProtocolOffload* back = added[--addedCount];
                if (SaveProtocolOffload(back, NULL)) {
                    ReleaseEntry(back);
                }
            }
            return status;
        }
        // A duplicate succeeds with a null entry and is not recorded: the entry it matched must
        // survive a rollback.
        if (entry != NULL && addedCount < kSavedOffloads) {
            added[addedCount++] = entry;
        }
        offset = offload.NextProtocolOffloadOffset;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Power::AddOneProtocolOffload(const NDIS_PM_PROTOCOL_OFFLOAD& offload, SavedProtocolOffload** added)
{
    *added = NULL;
    const UCHAR* address;
    ULONG addressLength;
    ULONG* inUse;
    switch (offload.ProtocolOffloadType) {
    case NdisPMProtocolOffloadIdIPv4ARP:
        if (m_arpInUse == m_arpCapacity) {
            return NDIS_STATUS_PM_PROTOCOL_OFFLOAD_LIST_FULL;
        }
        address = offload.ProtocolOffloadParameters.IPv4ARPParameters.HostIPv4Address;
        addressLength = sizeof(m_lastArpAddress);
        inUse = &m_arpInUse;
        break;
    case NdisPMProtocolOffloadIdIPv6NS:
        if (m_nsInUse == m_nsCapacity) {
            return NDIS_STATUS_PM_PROTOCOL_OFFLOAD_LIST_FULL;
        }
        // The two 16-byte targets lie next to each other, so the 32 bytes copied from here cover
        // both.
        address = &offload.ProtocolOffloadParameters.IPv6NSParameters.TargetIPv6Addresses[0][0];
        addressLength = sizeof(m_lastNsAddresses);
        inUse = &m_nsInUse;
        break;
    default:
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "Protocol offload of type %u not supported", offload.ProtocolOffloadType);
        return STATUS_UNSUCCESSFUL;
    }
    // An NS offload is the same as a saved one when its first target is.
    const ULONG compared = offload.ProtocolOffloadType == NdisPMProtocolOffloadIdIPv6NS ? 16 : addressLength;
    SavedProtocolOffload* free = NULL;
    // The scan goes on after finding a free slot, since a duplicate may sit behind the gap a
    // removal left.
    for (SavedProtocolOffload& saved : m_saved) {
        if (!saved.inUse) {
            if (free == NULL) {
                free = &saved;
            }
            continue;
        }
        // RtlCompareMemory returns the number of equal leading bytes, so only a full match equals
        // the length compared. Testing the type as well keeps a 4-byte ARP address from matching
        // the start of an NS target.
        if (saved.type == static_cast<ULONG>(offload.ProtocolOffloadType) &&
            RtlCompareMemory(saved.address, address, compared) == compared) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                               "Protocol offload %u duplicates offload %u: ignored", offload.ProtocolOffloadId,
                               saved.offloadId);
            return NDIS_STATUS_SUCCESS;
        }
    }
    if (offload.ProtocolOffloadType == NdisPMProtocolOffloadIdIPv4ARP) {
        RtlCopyMemory(m_lastArpAddress, address, addressLength);
    } else {
        RtlCopyMemory(m_lastNsAddresses, address, addressLength);
    }
    if (free == NULL) {
        return NDIS_STATUS_PM_PROTOCOL_OFFLOAD_LIST_FULL;
    }
    // The device comes first: the slot is marked in use only after it accepted the offload, so a
    // refusal leaves the slot free. The base class refuses every offload.
    if (!SaveProtocolOffload(free, &offload)) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "Protocol offload %u not saved", offload.ProtocolOffloadId);
        return STATUS_UNSUCCESSFUL;
    }
    free->inUse = TRUE;
    free->type = static_cast<ULONG>(offload.ProtocolOffloadType);
    free->offloadId = offload.ProtocolOffloadId;
    // An ARP address fills only 4 of the 32 bytes; clearing first leaves the rest zero.
    RtlZeroMemory(free->address, sizeof(free->address));
    RtlCopyMemory(free->address, address, addressLength);
    ++*inUse;
    *added = free;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Power::RemoveProtocolOffload(ULONG offloadId)
{
    for (SavedProtocolOffload& saved : m_saved) {
        if (!saved.inUse || saved.offloadId != offloadId) {
            continue;
        }
        // When the device refuses, the entry stays held, so the same identifier can be removed
        // again later.
        if (!SaveProtocolOffload(&saved, NULL)) {
            return STATUS_UNSUCCESSFUL;
        }
        ReleaseEntry(&saved);
        return NDIS_STATUS_SUCCESS;
    }
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                       "Protocol offload %u is not held", offloadId);
    return STATUS_UNSUCCESSFUL;
}

void Power::ReleaseEntry(SavedProtocolOffload* entry)
{
    // The type has to be read before the entry is cleared below, as it selects the counter to
    // lower.
    ULONG* inUse = entry->type == NdisPMProtocolOffloadIdIPv6NS ? &m_nsInUse : &m_arpInUse;
    // The counts are unsigned: lowering 0 would wrap to a huge value that no longer equals the
    // capacity, and the limit would stop working.
    if (QEL_CHECK(*inUse > 0)) {
        --*inUse;
    }
    RtlZeroMemory(entry, sizeof(*entry));
}

void Power::ResetWakeOnHalt()
{
    if (!m_settings.IsPowerManagementEnabled() || m_adapter->WoL == NULL) {
        return;
    }
    // The wake lock is held across the whole sequence, so other holders of the lock never see wake
    // half reset. Each hook called here runs under it and must not take it again unless the lock
    // allows that.
    m_adapter->m_wakeLock.Lock();
    m_adapter->WoL->DisarmWake();
    m_adapter->WoL->CopyWakeStatusToControl();
    OnPmCapabilitiesDone();
    OnWakeReset();
    m_adapter->m_wakeLock.Unlock();
}
