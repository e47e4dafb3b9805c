// The VF requests of the SR-IOV component: allocation and release on the VF
// use table, the VF reset, the VF's identity, probed BARs and BAR resources,
// the emulated VF configuration space, the SR-IOV capabilities and what a
// reset of the adapter ends for the VFs.
#include "SingleRootIoVirtualization.h"

#include "AdapterContext.h"
#include "DriverGlobals.h"
#include "FirmwareRecoveryMode.h"
#include "SingleRootIoVirtualizationConfiguration.h"
#include "SwitchComp.h"
#include "TraceGlue.h"
#include "VfData.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"

namespace {

constexpr ULONG kProbedBarCount = PCI_TYPE0_BAR_COUNT;
// One ULONG per base address register of a type 0 PCI header; QueryProbedBars uses it both for the
// space check and for the copy, so the two cannot drift apart.
constexpr ULONG kProbedBarBytes = kProbedBarCount * sizeof(ULONG);
constexpr ULONG kDescriptorSize = sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
// The start address is the first member of the descriptor's memory resource, so eight bytes
// written at the union set it.
constexpr ULONG kDescriptorStart = FIELD_OFFSET(CM_PARTIAL_RESOURCE_DESCRIPTOR, u);
// AllocateVf accepts a request only with this requester id, because the real one is an output that
// it fills in itself.
constexpr ULONG kRequesterNoId = 0xFFFFFFFF;
// The fabricated ranges' first bytes.
constexpr ULONG kSubsystemId = 0x0001;
// This and kQueuePairsFirst must equal the First values that BuildVfConfigLayout writes as plain
// numbers. If one side moves alone, ReadVfConfigRegister no longer recognises the range and
// reports it as having no value, so it reads as zeros.
constexpr ULONG kMacAddressFirst = 513;
constexpr ULONG kQueuePairsFirst = 519;
constexpr ULONG kMacAddressBytes = 6;
// At most this many bytes of a configuration-space read are traced.
constexpr ULONG kTracedBytes = 32;

// `bytes` at `offset` lie inside a buffer of `length` (computed without
// wrap); *needed: the buffer length that would hold them.
BOOLEAN FitsInBuffer(ULONG offset, ULONG bytes, ULONG length, UINT* needed)
{
    // The sum needs 64 bits: offset 0xFFFFFFF0 with 0x20 bytes ends at 0x100000010, which is
    // refused, while a 32-bit sum would give 0x10 and pass. *needed is then held at 0xFFFFFFFF. It
    // is set on success as well, and the callers use it as the byte count of a request that
    // worked.
    const ULONG64 end = static_cast<ULONG64>(offset) + bytes;
    *needed = end > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<UINT>(end);
    return end <= length ? TRUE : FALSE;
}

// A request record of `size` bytes at the start of the buffer.
BOOLEAN HasRecord(const VOID* buffer, ULONG length, ULONG size, UINT& bytesNeeded)
{
    // bytesNeeded is written only on refusal. A null buffer is treated like one that is too short,
    // whatever length came with it.
    if (buffer == NULL || length < size) {
        bytesNeeded = size;
        return FALSE;
    }
    return TRUE;
}

// Serves the trace line of ReadVfConfigSpace. A value outside the enumeration falls out of the
// switch and gets a name too, so the result is never null.
const CHAR* KindName(VfConfigRangeKind kind)
{
    switch (kind) {
    case VfConfigRangeKind::FromHardware: return "FromHardware";
    case VfConfigRangeKind::Fabricated: return "Fabricated";
    case VfConfigRangeKind::Unpopulated: return "Unpopulated";
    }
    return "Unknown";
}

}  // namespace

// ---------------------------------------------------------------- helpers

BOOLEAN SingleRootIoVirtualization::IsRequestVfValid(ULONG vfIndex, const CHAR* request) const
{
    // The bound comes first because it protects the table index. An attached VF passes as well as
    // an allocated one, since both differ from kVfFree.
    if (vfIndex < kMaxVfs && m_vfUse[vfIndex] != kVfFree) {
        return TRUE;
    }
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                       "%s refused: VF %u is not allocated", request, vfIndex);
    return FALSE;
}

// The result bounds AllocateVf's walk over m_vfUse, so it is capped at the table's size: a
// component that reports 300 gives 256. Without a switch component it is 0, and then no VF can be
// allocated.
ULONG SingleRootIoVirtualization::MaxNumVfs() const
{
    const SwitchComp* component = DefaultSwitchComp();
    const ULONG maxVfs = component != NULL ? component->GetMaxNumVfs() : 0;
    return maxVfs < kMaxVfs ? maxVfs : kMaxVfs;
}

// On FALSE *count is left as it was, so a caller has to look at the result before using it. The
// VSI is looked up afresh on each call, and a VSI without queues counts as none.
BOOLEAN SingleRootIoVirtualization::FindVfQueuePairCount(ULONG vfIndex, PUSHORT count)
{
    VirtualStationInterfaceData* vsi = m_adapter->VsiMgmt != NULL ? m_adapter->VsiMgmt->GetVsiByVfId(vfIndex) : NULL;
    if (vsi == NULL || vsi->GetQueues() == NULL) {
        return FALSE;
    }
    *count = vsi->GetQueues()->GetNumQueuePairs();
    return TRUE;
}

NTSTATUS SingleRootIoVirtualization::ResetOfFramework()
{
    // Only the count restarts here; the entries of m_vfUse keep their values, so count and table
    // can differ after a reset. FreeVf allows for that when it counts down.
    m_allocatedVfCount = 0;
    // Without SR-IOV in use the layout is not rebuilt. Building it calls GetVfMsixBarIndex, whose
    // framework version is a failed check, so the product object has to provide that operation
    // before this runs with SR-IOV in use.
    if (IsSriovInUse()) {
        BuildVfConfigLayout();
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- allocation and release

NDIS_STATUS SingleRootIoVirtualization::AllocateVf(NDIS_NIC_SWITCH_VF_PARAMETERS* parameters, UINT& bytesWritten)
{
    // The VF id and the requester id are outputs of this request, so both must arrive as their
    // "none" values. A request that names a VF of its own choice is refused, as is one for a
    // switch other than the default.
    if (!m_switchCreated || parameters->SwitchId != NDIS_DEFAULT_SWITCH_ID ||
        parameters->VFId != NDIS_INVALID_VF_FUNCTION_ID || parameters->RequestorId != kRequesterNoId) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "VF not allocated: switch %s, switch id %u, VF id 0x%04X, requester id 0x%08X",
                           m_switchCreated ? "created" : "not created", parameters->SwitchId,
                           static_cast<ULONG>(parameters->VFId), parameters->RequestorId);
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG maxVfs = MaxNumVfs();
    ULONG vf = 0;
    // Takes the lowest free index: with VFs 0 and 2 in use the next one is VF 1. A full table ends
    // the walk with vf equal to maxVfs, which the next line turns into a null record instead of
    // indexing past the limit.
    while (vf < maxVfs && m_vfUse[vf] != kVfFree) {
        ++vf;
    }
    VfData* record = vf < maxVfs ? GetVfData(vf) : NULL;
    if (record == NULL) {
        // A full table and a missing VF record both end here, but the check fails only for the
        // full table.
        QEL_CHECK(vf < maxVfs);
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "VF not allocated: all %u VFs in use", maxVfs);
        return STATUS_UNSUCCESSFUL;
    }
    USHORT segment = 0;
    UCHAR bus = 0;
    UCHAR device = 0;
    UCHAR function = 0;
    // The location is asked for before the use table, the count or the record changes, so a
    // failure can return at once with nothing to undo.
    const NDIS_STATUS located = OptionalNdisMGetVirtualDeviceLocation(
        m_adapter->m_miniportAdapterHandle, static_cast<USHORT>(vf), &segment, &bus, &device, &function);
    if (located != NDIS_STATUS_SUCCESS) {
        // Nothing of the VF is kept.
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "VF %u not allocated: its place on the bus is unknown: 0x%08X", vf, located);
        return located;
    }
    m_vfUse[vf] = kVfAllocated;
    ++m_allocatedVfCount;
    record->SetData(parameters);
    const ULONG requester = (static_cast<ULONG>(segment) << 16) | (static_cast<ULONG>(bus) << 8) | function;
    parameters->VFId = static_cast<NDIS_SRIOV_FUNCTION_ID>(vf);
    parameters->RequestorId = requester;
    record->GetData()->RequestorId = requester;
    SetVfRequesterId(vf, requester);
    OnVfAllocated(vf);
    bytesWritten = VfData::kParametersSize;
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                       "VF %u allocated (requester id 0x%08X, %u VFs in use)", vf, requester, m_allocatedVfCount);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS SingleRootIoVirtualization::FreeVf(const NDIS_NIC_SWITCH_FREE_VF_PARAMETERS* parameters)
{
    // The id comes straight from the request. GetVfUse answers kVfFree for an index beyond the
    // table, so the lookup that follows is in bounds; the separate test of the index below lets
    // the trace tell an impossible id from a VF that is merely free.
    const ULONG vf = parameters->VFId;
    // A free VF would take the count below zero; a VF with its vPort still
    // attached would leave the vPort's VSI to a VF that no longer exists.
    const ULONG use = GetVfUse(vf);
    if (vf >= kMaxVfs || use != kVfAllocated) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "VF %u not freed: %s", vf,
                           vf >= kMaxVfs ? "no such VF" : (use == kVfFree ? "not allocated" : "its vPort exists"));
        return STATUS_INVALID_PARAMETER;
    }
    m_vfUse[vf] = kVfFree;
    // ResetOfFramework sets the count to 0 while the table keeps its entries, so a VF allocated
    // before a reset can be freed when the count is already 0. Without this test the unsigned
    // count would wrap to 0xFFFFFFFF.
    if (m_allocatedVfCount > 0) {
        --m_allocatedVfCount;
    }
    ClearVfMddCounters(vf);
    VfData* record = GetVfData(vf);
    if (record != NULL) {
        record->Clear();
    }
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                       "VF %u freed (%u VFs in use)", vf, m_allocatedVfCount);
    return NDIS_STATUS_SUCCESS;
}

// The index must be below kMaxVfs and have a record; the use table is not consulted, so whether
// the VF is allocated is the caller's concern.
NTSTATUS SingleRootIoVirtualization::ResetVf(ULONG vfIndex, BOOLEAN wait)
{
    VfData* record = vfIndex < kMaxVfs ? GetVfData(vfIndex) : NULL;
    if (record == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // This path returns before the counters are cleared. STATUS_PENDING passes NT_SUCCESS, so a
    // caller that tests only for success cannot tell a started reset from a finished one.
    if (!wait) {
        record->StartReset();
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                           "VF %u: reset started, its completion is the VF-reset work's", vfIndex);
        return STATUS_PENDING;
    }
    // On a timeout the malicious-driver counters keep their values, as they are cleared only after
    // the reset is known to have finished.
    if (!record->TriggerReset()) {
        QEL_CHECK(FALSE);
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "VF %u did not finish its reset", vfIndex);
        return STATUS_UNSUCCESSFUL;
    }
    ClearVfMddCounters(vfIndex);
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL, "VF %u reset",
                       vfIndex);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- identity and BARs

ULONG64 SingleRootIoVirtualization::GetVfBarAddress(ULONG vfIndex, ULONG barIndex)
{
    const PciRecord& pci = m_adapter->m_pciRecord;
    const ULONG msixBar = GetVfMsixBarIndex();
    ULONG size = 0;
    BOOLEAN wide = FALSE;
    if (barIndex == 0) {
        size = GetVfBar0Size();
        wide = pci.vfBar0Is64Bit;
    } else if (barIndex == msixBar && msixBar < PciRecord::kBarCount) {
        size = GetVfMsixBarSize();
        wide = pci.vfMsixBarIs64Bit;
    } else {
        return 0;
    }
    // The low four bits of a memory BAR are type flags, not address bits.
    ULONG64 base = pci.vfBars[barIndex] & ~static_cast<ULONG64>(0xF);
    // A 64-bit BAR keeps its upper half in the next register. The last register has no successor,
    // so its upper half stays zero.
    if (wide && barIndex + 1 < PciRecord::kBarCount) {
        base |= static_cast<ULONG64>(pci.vfBars[barIndex + 1]) << 32;
    }
    return base + static_cast<ULONG64>(vfIndex) * size;
}

NDIS_STATUS SingleRootIoVirtualization::QueryVfVendorDeviceId(PVOID buffer, ULONG length, UINT& bytesWritten,
                                                              UINT& bytesNeeded)
{
    if (!HasRecord(buffer, length, NDIS_SIZEOF_SRIOV_VF_VENDOR_DEVICE_ID_INFO_REVISION_1, bytesNeeded)) {
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    auto* info = static_cast<NDIS_SRIOV_VF_VENDOR_DEVICE_ID_INFO*>(buffer);
    // Both ids come from the same sources as bytes 0 to 3 of the emulated configuration space, so
    // the guest finds the same identity by either way. A change here belongs in
    // ReadVfConfigRegister too.
    info->VendorId = kVendorId;
    info->DeviceId = GetVfDeviceId();
    bytesWritten = NDIS_SIZEOF_SRIOV_VF_VENDOR_DEVICE_ID_INFO_REVISION_1;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS SingleRootIoVirtualization::QueryProbedBars(PVOID buffer, ULONG length, UINT& bytesWritten,
                                                        UINT& bytesNeeded)
{
    bytesWritten = 0;
    if (!HasRecord(buffer, length, NDIS_SIZEOF_SRIOV_PROBED_BARS_INFO_REVISION_1, bytesNeeded)) {
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    // The caller chooses where the values go. The offset is read only after the record's size was
    // accepted, and the whole array must fit from there: with six BARs, offset 8 needs a buffer of
    // 32 bytes.
    const ULONG offset = static_cast<const NDIS_SRIOV_PROBED_BARS_INFO*>(buffer)->BaseRegisterValuesOffset;
    UINT needed = 0;
    if (!FitsInBuffer(offset, kProbedBarBytes, length, &needed)) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "Probed BARs at offset %u do not fit a buffer of %u bytes", offset, length);
        bytesNeeded = needed;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    // The values are read into a local array and then copied as bytes, so the caller's offset need
    // not be aligned for a ULONG.
    ULONG values[kProbedBarCount] = {};
    const NDIS_STATUS status = OptionalNdisMQueryProbedBars(m_adapter->m_miniportAdapterHandle, values);
    PUCHAR at = static_cast<PUCHAR>(buffer) + offset;
    if (status != NDIS_STATUS_SUCCESS) {
        // On failure the caller's array is zeroed and bytesWritten stays 0, so no earlier content
        // of the buffer can pass for BAR values.
        RtlZeroMemory(at, kProbedBarBytes);
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "Probed BARs not read: 0x%08X", status);
        return status;
    }
    RtlCopyMemory(at, values, kProbedBarBytes);
    bytesWritten =
        needed < NDIS_SIZEOF_SRIOV_PROBED_BARS_INFO_REVISION_1 ? NDIS_SIZEOF_SRIOV_PROBED_BARS_INFO_REVISION_1 : needed;
    ComputeVfBarSizes();
    for (ULONG i = 0; i < kProbedBarCount; ++i) {
        if (values[i] != 0) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                               "Probed BAR %u: 0x%08X", i, values[i]);
        }
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS SingleRootIoVirtualization::QueryBarResources(PVOID buffer, ULONG length, UINT& bytesWritten,
                                                          UINT& bytesNeeded)
{
    if (!HasRecord(buffer, length, NDIS_SIZEOF_SRIOV_BAR_RESOURCES_INFO_REVISION_1, bytesNeeded)) {
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    // The three fields are copied out before the descriptor is written into the same buffer.
    const auto* info = static_cast<const NDIS_SRIOV_BAR_RESOURCES_INFO*>(buffer);
    const ULONG vf = info->VFId;
    const ULONG bar = info->BarIndex;
    const ULONG offset = info->BarResourcesOffset;
    if (!IsRequestVfValid(vf, "BAR resources")) {
        return STATUS_INVALID_PARAMETER;
    }
    UINT needed = 0;
    if (!FitsInBuffer(offset, kDescriptorSize, length, &needed)) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "BAR resources of VF %u at offset %u do not fit a buffer of %u bytes", vf, offset, length);
        bytesNeeded = needed;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    const UCHAR type = CmResourceTypeMemory;
    // A BAR other than 0 and the MSI-X BAR is not refused: its start address is 0 and the request
    // succeeds.
    const ULONG64 start = GetVfBarAddress(vf, bar);
    PUCHAR descriptor = static_cast<PUCHAR>(buffer) + offset;
    // Byte copies again, because the descriptor sits at whatever offset the caller gave. Type and
    // start address are the fields written; the rest of the descriptor keeps what the buffer held.
    RtlCopyMemory(descriptor + FIELD_OFFSET(CM_PARTIAL_RESOURCE_DESCRIPTOR, Type), &type, sizeof(type));
    RtlCopyMemory(descriptor + kDescriptorStart, &start, sizeof(start));
    bytesWritten = needed;
    return NDIS_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- capabilities

BOOLEAN SingleRootIoVirtualization::GetSriovCapabilities(NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES* attributes)
{
    const CHAR* name = m_adapter->GetTraceName();
    if (m_adapter->m_interruptType == 2 && m_adapter->m_interruptMessageCount <= 1) {
        KORVU_TRACE_TAGGED(name, TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_INIT, "No SR-IOV: one interrupt message");
        return FALSE;
    }
    if (m_adapter->FirmwareRecoveryMode != NULL && m_adapter->FirmwareRecoveryMode->IsLimitedMode()) {
        KORVU_TRACE_TAGGED(name, TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_INIT,
                           "No SR-IOV in firmware recovery or safe mode");
        return FALSE;
    }
    const BOOLEAN capable = IsSriovCapable();
    const BOOLEAN vfMiniport = IsVfMiniport();
    // A VF miniport passes even though it is not SR-IOV capable itself; it reports the VF flag
    // where a physical function reports the PF flag.
    if (DriverNdisVersion() < kNdisVersion630 || (!capable && !vfMiniport)) {
        KORVU_TRACE_TAGGED(name, TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_INIT,
                           "No SR-IOV: capable %u, VF miniport %u", static_cast<ULONG>(capable),
                           static_cast<ULONG>(vfMiniport));
        return FALSE;
    }
    RtlZeroMemory(&m_hardwareCapabilities, sizeof(m_hardwareCapabilities));
    m_hardwareCapabilities.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    m_hardwareCapabilities.Header.Revision = NDIS_SRIOV_CAPABILITIES_REVISION_1;
    m_hardwareCapabilities.Header.Size = NDIS_SIZEOF_SRIOV_CAPABILITIES_REVISION_1;
    m_hardwareCapabilities.Flags = 0;
    m_hardwareCapabilities.SriovCapabilities =
        NDIS_SRIOV_CAPS_SRIOV_SUPPORTED | (vfMiniport ? NDIS_SRIOV_CAPS_VF_MINIPORT : NDIS_SRIOV_CAPS_PF_MINIPORT);
    RtlZeroMemory(&m_currentCapabilities, sizeof(m_currentCapabilities));
    m_currentCapabilities.Header = m_hardwareCapabilities.Header;
    // When SR-IOV is supported but not in use, the current block keeps its valid header with zero
    // capabilities, so NDIS sees a feature that is present but off. A VF miniport always reports
    // the two blocks alike.
    if (IsSriovInUse() || vfMiniport) {
        m_currentCapabilities.Flags = m_hardwareCapabilities.Flags;
        m_currentCapabilities.SriovCapabilities = m_hardwareCapabilities.SriovCapabilities;
    }
    attributes->HardwareSriovCapabilities = &m_hardwareCapabilities;
    attributes->CurrentSriovCapabilities = &m_currentCapabilities;
    return TRUE;
}

// ---------------------------------------------------------------- the emulated configuration space

void SingleRootIoVirtualization::BuildVfConfigLayout()
{
    // m is the configuration offset of the MSI-X BAR's register: BAR registers start at byte 16
    // and take 4 bytes each. Index 3 gives m = 28, so 24-27 are zeros, 28-35 the BAR and 36-43
    // zeros. Index 2 gives m = 24 and an empty range 24-23 before it; index 5 gives an empty range
    // 44-43 after it. An index from 2 to 5 keeps the table in order, without gaps or overlaps.
    const USHORT m = static_cast<USHORT>(16 + 4 * GetVfMsixBarIndex());
    const VfConfigRange ranges[VfConfigSpaceLayout::kRanges] = {
        {0, 1, VfConfigRangeKind::Fabricated},
        {2, 3, VfConfigRangeKind::Fabricated},
        {4, 15, VfConfigRangeKind::FromHardware},
        {16, 23, VfConfigRangeKind::Fabricated},
        {24, static_cast<USHORT>(m - 1), VfConfigRangeKind::Unpopulated},
        {m, static_cast<USHORT>(m + 7), VfConfigRangeKind::Fabricated},
        {static_cast<USHORT>(m + 8), 43, VfConfigRangeKind::Unpopulated},
        {44, 45, VfConfigRangeKind::Fabricated},
        {46, 47, VfConfigRangeKind::Fabricated},
        {48, 95, VfConfigRangeKind::FromHardware},
        {96, 97, VfConfigRangeKind::Fabricated},
        {98, 512, VfConfigRangeKind::FromHardware},
        {513, 518, VfConfigRangeKind::Fabricated},
        {519, 520, VfConfigRangeKind::Fabricated},
        {521, 4095, VfConfigRangeKind::FromHardware},
    };
    RtlCopyMemory(m_vfConfigLayout.Ranges, ranges, sizeof(ranges));
}

ULONG SingleRootIoVirtualization::FindVfConfigRange(ULONG offset) const
{
    for (ULONG i = 0; i < VfConfigSpaceLayout::kRanges; ++i) {
        const VfConfigRange& range = m_vfConfigLayout.Ranges[i];
        // An empty range, whose First is above its Last, matches no byte, so the search passes
        // over it to the entry that really holds the offset.
        if (range.First <= offset && offset <= range.Last && range.First <= range.Last) {
            return i;
        }
    }
    // Reached when the table does not cover the offset, for example before BuildVfConfigLayout has
    // run or with an offset of 4096 or more.
    QEL_CHECK(FALSE);
    return kNoRange;
}

NTSTATUS SingleRootIoVirtualization::ReadVfConfigRegister(ULONG vfIndex, PUCHAR data, ULONG count, ULONG within,
                                                          ULONG entry, PBOOLEAN zero)
{
    *zero = FALSE;
    // The range is recognised by its first byte, not by its place in the table, so these
    // comparisons and the numbers in BuildVfConfigLayout have to change together.
    const ULONG first = m_vfConfigLayout.Ranges[entry].First;
    const ULONG m = 16 + 4 * GetVfMsixBarIndex();
    // The value is built whole and then cut to the bytes asked for. Eight bytes hold the largest
    // one, a BAR address. Two bytes read at 515 arrive with within = 2 and get bytes 2 and 3 of
    // the MAC address.
    UCHAR value[8] = {};
    ULONG size = 0;
    if (first == 0 || first == 44) {
        const USHORT id = kVendorId;
        RtlCopyMemory(value, &id, sizeof(id));
        size = sizeof(id);
    } else if (first == 2) {
        const USHORT id = GetVfDeviceId();
        RtlCopyMemory(value, &id, sizeof(id));
        size = sizeof(id);
    } else if (first == 16 || first == m) {
        const ULONG64 address = GetVfBarAddress(vfIndex, first == 16 ? 0 : GetVfMsixBarIndex());
        RtlCopyMemory(value, &address, sizeof(address));
        size = sizeof(address);
    } else if (first == 46) {
        const USHORT id = kSubsystemId;
        RtlCopyMemory(value, &id, sizeof(id));
        size = sizeof(id);
    } else if (first == kMacAddressFirst) {
        VfData* record = GetVfData(vfIndex);
        // Without a record the MAC address reads as six zero bytes, not as an error.
        if (record != NULL) {
            RtlCopyMemory(value, record->GetData()->CurrentMacAddress, kMacAddressBytes);
        }
        size = kMacAddressBytes;
    } else if (first == kQueuePairsFirst) {
        USHORT pairs = 0;
        if (!GetVfQueuePairCount(vfIndex, &pairs)) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                               "VF %u has no VSI: no queue-pair count", vfIndex);
            return STATUS_UNSUCCESSFUL;
        }
        RtlCopyMemory(value, &pairs, sizeof(pairs));
        size = sizeof(pairs);
    } else {
        *zero = TRUE;
        return STATUS_SUCCESS;
    }
    // The order matters: size - within cannot wrap once within <= size holds. ReadVfConfigSpace
    // cuts its pieces at the range ends, and each range is as long as its value, so its calls
    // pass. A call that does not pass gets zeros and success.
    if (!QEL_CHECK(within <= size && count <= size - within)) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "VF %u: %u bytes from byte %u of a %u-byte value not copied", vfIndex, count, within, size);
        RtlZeroMemory(data, count);
        return STATUS_SUCCESS;
    }
    RtlCopyMemory(data, value + within, count);
    return STATUS_SUCCESS;
}

NDIS_STATUS SingleRootIoVirtualization::ReadVfConfigSpace(PVOID buffer, ULONG length, UINT& bytesWritten,
                                                          UINT& bytesNeeded)
{
    bytesWritten = 0;
    if (!HasRecord(buffer, length, NDIS_SIZEOF_SRIOV_READ_VF_CONFIG_SPACE_PARAMETERS_REVISION_1, bytesNeeded)) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto* p = static_cast<const NDIS_SRIOV_READ_VF_CONFIG_SPACE_PARAMETERS*>(buffer);
    // The fields are taken into locals before data goes into the same buffer, so the loop does not
    // depend on the record while it is being filled.
    const ULONG vf = p->VFId;
    const ULONG offset = p->Offset;
    const ULONG count = p->Length;
    const ULONG bufferOffset = p->BufferOffset;
    // The 64-bit sum keeps a large offset from wrapping. Since the whole span lies within 4096
    // bytes, the casts and sums further down stay in range, and a count of at least 1 makes the
    // last-byte number in the trace valid.
    if (count == 0 || static_cast<ULONG64>(offset) + count > kVfConfigSpaceSize) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "VF configuration read of %u bytes at %u refused", count, offset);
        return STATUS_INVALID_PARAMETER;
    }
    if (!IsRequestVfValid(vf, "VF configuration read")) {
        return STATUS_INVALID_PARAMETER;
    }
    UINT needed = 0;
    if (!FitsInBuffer(bufferOffset, count, length, &needed)) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "VF configuration read: %u bytes at buffer offset %u do not fit %u bytes", count,
                           bufferOffset, length);
        bytesNeeded = needed;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    PUCHAR data = static_cast<PUCHAR>(buffer) + bufferOffset;
    ULONG position = offset;
    ULONG done = 0;
    VfConfigRangeKind lastKind = VfConfigRangeKind::Unpopulated;
    // Each pass serves the part of the read that lies in one range. Eight bytes at 12 take two
    // passes: 12-15 from the hardware, then 16-19 as the low half of BAR 0's address. A failure in
    // a later pass leaves the earlier pieces in the buffer, but bytesWritten is still 0.
    while (done < count) {
        const ULONG entry = FindVfConfigRange(position);
        if (entry == kNoRange) {
            return STATUS_UNSUCCESSFUL;
        }
        const VfConfigRange& range = m_vfConfigLayout.Ranges[entry];
        // The bytes from position to the end of the range, inclusive. It is at least 1 because the
        // range holds position, so every pass advances and the loop ends.
        const ULONG toEnd = static_cast<ULONG>(range.Last) + 1 - position;
        const ULONG n = count - done < toEnd ? count - done : toEnd;
        PUCHAR at = data + (position - offset);
        lastKind = range.Kind;
        if (range.Kind == VfConfigRangeKind::FromHardware) {
            // The bus read goes straight into the caller's buffer and answers how many bytes it
            // delivered; fewer than asked for ends the whole request.
            const ULONG read = OptionalNdisMGetVirtualFunctionBusData(m_adapter->m_miniportAdapterHandle,
                                                                      static_cast<USHORT>(vf), at, position, n);
            if (read != n) {
                QEL_CHECK(read == n);
                KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                                   "VF %u: %u of %u configuration bytes at %u read", vf, read, n, position);
                return STATUS_INVALID_DEVICE_REQUEST;
            }
        } else if (range.Kind == VfConfigRangeKind::Fabricated) {
            BOOLEAN zero = FALSE;
            // The register reader gets the distance from the start of the range, so a read may
            // begin in the middle of a value.
            const NTSTATUS status = ReadVfConfigRegister(vf, at, n, position - range.First, entry, &zero);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            if (zero) {
                RtlZeroMemory(at, n);
            }
        } else {
            RtlZeroMemory(at, n);
        }
        position += n;
        done += n;
    }
    // Two hex digits per byte and the terminator: 32 bytes give 64 digits in 65 characters. The
    // kind in the trace is that of the last range only, even when the read crossed several.
    CHAR text[kTracedBytes * 2 + 1];
    ULONG traced = count < kTracedBytes ? count : kTracedBytes;
    static const CHAR kHex[] = "0123456789ABCDEF";
    for (ULONG i = 0; i < traced; ++i) {
        text[2 * i] = kHex[data[i] >> 4];
        text[2 * i + 1] = kHex[data[i] & 0xF];
    }
    text[2 * traced] = '\0';
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL,
                       "VF %u configuration bytes %u-%u: %s (%s)", vf, offset, offset + count - 1, text,
                       KindName(lastKind));
    // Counted from the start of the buffer: 4 bytes at buffer offset 32 give 36.
    bytesWritten = needed;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS SingleRootIoVirtualization::WriteVfConfigSpace(PVOID buffer, ULONG length, UINT& bytesRead,
                                                           UINT& bytesNeeded)
{
    if (!HasRecord(buffer, length, NDIS_SIZEOF_SRIOV_WRITE_VF_CONFIG_SPACE_PARAMETERS_REVISION_1, bytesNeeded)) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto* p = static_cast<const NDIS_SRIOV_WRITE_VF_CONFIG_SPACE_PARAMETERS*>(buffer);
    const ULONG vf = p->VFId;
    const ULONG offset = p->Offset;
    const ULONG count = p->Length;
    if (count == 0 || static_cast<ULONG64>(offset) + count > kVfConfigSpaceSize) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "VF configuration write of %u bytes at %u refused", count, offset);
        return STATUS_INVALID_PARAMETER;
    }
    if (!IsRequestVfValid(vf, "VF configuration write")) {
        return STATUS_INVALID_PARAMETER;
    }
    UINT needed = 0;
    if (!FitsInBuffer(p->BufferOffset, count, length, &needed)) {
        bytesNeeded = needed;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    // Unlike a read, a write does not consult the layout table: the bytes go to the VF's real
    // configuration space in one call, also at offsets where reads return fabricated values. Such
    // a write therefore does not change what a later read of those offsets shows.
    const ULONG written =
        OptionalNdisMSetVirtualFunctionBusData(m_adapter->m_miniportAdapterHandle, static_cast<USHORT>(vf),
                                               static_cast<PUCHAR>(buffer) + p->BufferOffset, offset, count);
    // A partial write fails the request and leaves bytesRead unset here, but the bytes already
    // written are not taken back.
    if (written != count) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "VF %u: %u of %u configuration bytes at %u written", vf, written, count, offset);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    bytesRead = needed;
    return NDIS_STATUS_SUCCESS;
}
