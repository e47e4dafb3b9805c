#include "Pci.h"

#include "DriverGlobals.h"
#include "KorvuMessages.h"
#include "Message.h"
#include "SingleRootIoVirtualizationConfiguration.h"
#include "Trace.h"

namespace {

// Command-word bits.
constexpr USHORT PCI_CMD_MEMORY_SPACE = 0x0002;
constexpr USHORT PCI_CMD_BUS_PRIMARY = 0x0004;

constexpr ULONG kBarFlagsMask = 0xF;
constexpr ULONG kBar64Bit = 0x4;

ULONG64 BarAddress(const ULONG* bars, ULONG index)
{
    const ULONG low = bars[index];
    ULONG64 address = low & ~kBarFlagsMask;
    if ((low & kBar64Bit) != 0 && index + 1 < PciRecord::kBarCount) {
        address |= static_cast<ULONG64>(bars[index + 1]) << 32;
    }
    return address;
}

}  // namespace

Pci::Pci(const Settings& settings) : m_settings(settings), m_capabilityPointer(0) {}

BOOLEAN Pci::Read(ULONG offset, PVOID buffer, ULONG length)
{
    const ULONG read = NdisMGetBusData(m_settings.miniportHandle, PCI_WHICHSPACE_CONFIG, buffer, offset, length);
    if (read != length) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "configuration read of %u bytes at 0x%X returned %u", length, offset, read);
        return FALSE;
    }
    return TRUE;
}

NTSTATUS Pci::Initialize(const CM_PARTIAL_RESOURCE_LIST* grantedResources, PciRecord* record)
{
    if (record == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlZeroMemory(record, sizeof(*record));
    NTSTATUS status = ReadDeviceIds();
    if (NT_SUCCESS(status)) {
        status = ReadBars(record);
    }
    if (NT_SUCCESS(status)) {
        status = ReadPmCapability();
    }
    if (NT_SUCCESS(status)) {
        status = ReadPmControlStatus();
    }
    if (NT_SUCCESS(status)) {
        status = ParseResources(grantedResources, record);
    }
    if (NT_SUCCESS(status)) {
        status = CheckCommandWord();
    }
    if (NT_SUCCESS(status) && m_settings.ndisVersion >= kNdisVersion630) {
        status = ReadVfBars(record);
    }
    if (NT_SUCCESS(status)) {
        status = MapRegisters(record);
    }
    return status;
}

NTSTATUS Pci::ReadDeviceIds()
{
    USHORT vendorId = 0;
    USHORT deviceId = 0;
    USHORT subsystemVendorId = 0;
    USHORT subsystemId = 0;
    UCHAR revisionId = 0;
    if (!Read(kVendorIdOffset, &vendorId, sizeof(vendorId)) || !Read(kDeviceIdOffset, &deviceId, sizeof(deviceId)) ||
        !Read(kSubsystemVendorIdOffset, &subsystemVendorId, sizeof(subsystemVendorId)) ||
        !Read(kSubsystemIdOffset, &subsystemId, sizeof(subsystemId)) ||
        !Read(kRevisionIdOffset, &revisionId, sizeof(revisionId))) {
        return STATUS_UNSUCCESSFUL;
    }
    if (m_settings.hw != NULL) {
        m_settings.hw->vendor_id = vendorId;
        m_settings.hw->device_id = deviceId;
        m_settings.hw->subsystem_vendor_id = subsystemVendorId;
        m_settings.hw->subsystem_device_id = subsystemId;
        m_settings.hw->revision_id = revisionId;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Pci::ReadBars(PciRecord* record)
{
    for (ULONG i = 0; i < PciRecord::kBarCount; ++i) {
        if (!Read(kBar0Offset + 4 * i, &record->bars[i], sizeof(record->bars[i]))) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS Pci::ReadPmCapability()
{
    // The pointer is read as a word; its high byte is not part of it.
    USHORT pointer = 0;
    USHORT pmc = 0;
    if (!Read(kCapabilityPointerOffset, &pointer, sizeof(pointer))) {
        return STATUS_UNSUCCESSFUL;
    }
    m_capabilityPointer = pointer & 0xFF;
    if (!Read(m_capabilityPointer + kPmCapabilitiesOffset, &pmc, sizeof(pmc))) {
        return STATUS_UNSUCCESSFUL;
    }
    if (m_settings.power != NULL) {
        m_settings.power->pmc = pmc;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Pci::ReadPmControlStatus()
{
    USHORT pointer = 0;
    USHORT pmcsr = 0;
    if (!Read(kCapabilityPointerOffset, &pointer, sizeof(pointer))) {
        return STATUS_UNSUCCESSFUL;
    }
    m_capabilityPointer = pointer & 0xFF;
    if (!Read(m_capabilityPointer + kPmControlStatusOffset, &pmcsr, sizeof(pmcsr))) {
        return STATUS_UNSUCCESSFUL;
    }
    if (m_settings.power != NULL) {
        m_settings.power->pmcsr = pmcsr;
    }
    return STATUS_SUCCESS;
}

void Pci::GetBarAddresses(const PciRecord& record, ULONG64* bar0, ULONG64* following)
{
    *bar0 = BarAddress(record.bars, 0);
    const ULONG next = (record.bars[0] & kBar64Bit) != 0 ? 2 : 1;
    *following = BarAddress(record.bars, next);
}

void Pci::MatchResources(const CM_PARTIAL_RESOURCE_LIST* grantedResources, ULONG64 bar0, ULONG64 following,
                         PciRecord* record)
{
    BOOLEAN haveInterrupt = FALSE;
    for (ULONG i = 0; i < grantedResources->Count; ++i) {
        const CM_PARTIAL_RESOURCE_DESCRIPTOR& d = grantedResources->PartialDescriptors[i];
        switch (d.Type) {
        case CmResourceTypePort:
            record->ioPorts.start.QuadPart = d.u.Port.Start.QuadPart;
            record->ioPorts.length = d.u.Port.Length;
            break;
        case CmResourceTypeInterrupt:
            if (!haveInterrupt) {
                record->interruptValue = d.u.Interrupt.Level;
                haveInterrupt = TRUE;
            }
            break;
        case CmResourceTypeMemory: {
            const LONGLONG start = d.u.Memory.Start.QuadPart;
            if (static_cast<ULONG64>(start) == bar0) {
                record->registers.start.QuadPart = start;
                record->registers.length = d.u.Memory.Length;
            } else if (static_cast<ULONG64>(start) == following) {
                record->secondRange.start.QuadPart = start;
                record->secondRange.length = d.u.Memory.Length;
            }
            break;
        }
        default:
            break;
        }
    }
}

NTSTATUS Pci::ParseResources(const CM_PARTIAL_RESOURCE_LIST* grantedResources, PciRecord* record)
{
    if (grantedResources == NULL) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "no granted resources");
        return STATUS_UNSUCCESSFUL;
    }
    ULONG64 bar0 = 0;
    ULONG64 following = 0;
    GetBarAddresses(*record, &bar0, &following);
    MatchResources(grantedResources, bar0, following, record);
    if (record->registers.length == 0) {
        // The registers cannot be mapped: logged as a failed mapping.
        QEL_TRACE(TRACE_LEVEL_ERROR, "no granted memory resource at BAR 0 (0x%llX)", static_cast<unsigned long long>(bar0));
        LogMappingFailed();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Pci::CheckCommandWord()
{
    USHORT commandWord = 0;
    if (!Read(kCommandOffset, &commandWord, sizeof(commandWord))) {
        return STATUS_UNSUCCESSFUL;
    }
    if (m_settings.ndisVersion >= kNdisVersion630 && !m_settings.vfMiniport) {
        QEL_CHECK(commandWord & PCI_CMD_MEMORY_SPACE);
        QEL_CHECK(commandWord & PCI_CMD_BUS_PRIMARY);
    }
    return STATUS_SUCCESS;
}

NTSTATUS Pci::ReadVfBars(PciRecord* record)
{
    if (m_settings.sriov == NULL || !m_settings.sriov->IsSriovEnabled()) {
        return STATUS_SUCCESS;
    }
    for (ULONG i = 0; i < PciRecord::kBarCount; ++i) {
        if (!Read(m_settings.vfBarOffset + 4 * i, &record->vfBars[i], sizeof(record->vfBars[i]))) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    record->vfBar0Is64Bit = (record->vfBars[0] & kBar64Bit) != 0;
    if (m_settings.vfMsixBarIndex < PciRecord::kBarCount) {
        record->vfMsixBarIs64Bit = (record->vfBars[m_settings.vfMsixBarIndex] & kBar64Bit) != 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Pci::MapRegisters(PciRecord* record)
{
    if (!QEL_CHECK(record->registers.length != 0)) {
        return STATUS_UNSUCCESSFUL;
    }
    PVOID base = NULL;
    const NDIS_STATUS status =
        NdisMMapIoSpace(&base, m_settings.miniportHandle, record->registers.start, record->registers.length);
    if (status != NDIS_STATUS_SUCCESS) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "NdisMMapIoSpace of BAR 0 failed 0x%08X", status);
        LogMappingFailed();
        return status;
    }
    record->registerBase = base;
    if (m_settings.hw != NULL) {
        m_settings.hw->reg_base = static_cast<volatile uint8_t*>(base);
    }
    return STATUS_SUCCESS;
}

void Pci::LogMappingFailed()
{
    if (m_settings.message != NULL) {
        m_settings.message->LogEvent(static_cast<ULONG>(EVENT_MAP_REGISTERS_FAILED));
    }
}

void Pci::UnmapRegisters(PciRecord* record)
{
    if (record == NULL || record->registerBase == NULL) {
        return;
    }
    NdisMUnmapIoSpace(m_settings.miniportHandle, record->registerBase, record->registers.length);
    record->registerBase = NULL;
    if (m_settings.hw != NULL) {
        m_settings.hw->reg_base = NULL;
    }
}

USHORT Pci::ReadConfigWord(ULONG offset)
{
    USHORT word = 0;
    if (!Read(offset, &word, sizeof(word))) {
        QEL_CHECK(FALSE);
        return 0;
    }
    return word;
}

NTSTATUS Pci::ReadConfigWord172(PVOID buffer, ULONG length)
{
    if (buffer == NULL || length < sizeof(USHORT)) {
        return STATUS_UNSUCCESSFUL;
    }
    return Read(kDiagnosticWordOffset, buffer, sizeof(USHORT)) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
