/*
 * Keeps the PF's record of each VF and the share of the MSI-X vectors it lends to them. A reset
 * fixes the range of lent vectors and allocates the map for it; with SR-IOV in use it also puts
 * the VF BAR sizes into the adapter's PCI record, from which later size queries are answered. The
 * VF records sit in one array, which the mailbox handlers use too, so an index is checked against
 * kMaxVfs before it is used. A VF's own vector range is not cached: it is read from the allocation
 * register on each request.
 */
#include "SingleRootIoVirtualizationQel.h"

#include "AdapterContext.h"
#include "SingleRootIoVirtualizationConfiguration.h"
#include "VirtualStationInterfaceDataQel.h"
#include "VirtualStationInterfaceManagement.h"
#include "qel_osdep.h"

namespace {

constexpr ULONG kBar0LayoutShift = 14;
constexpr ULONG kBar0LayoutMask = 0x3;
constexpr ULONG kBar0LayoutSmall = 1;       // 8 KB more
constexpr ULONG kBar0LayoutLarge = 2;       // 64 KB more
constexpr ULONG kBar0LayoutWide = 1u << 9;  // 128 KB more
constexpr ULONG kVectorFirstMask = 0x7FF;
constexpr ULONG kVectorLastShift = 12;
// The per-vector moderation: bit 6 and a 64-us interval in units of the
// device's granularity (16 x 4 us or 8 x 8 us).
constexpr ULONG kModerationFine = 0x50;
constexpr ULONG kModerationCoarse = 0x48;
constexpr UCHAR kFineGranularity = 4;

}  // namespace

SingleRootIoVirtualizationQel::SingleRootIoVirtualizationQel(AdapterContext* adapter)
    : SingleRootIoVirtualization(adapter), m_firstVfVector(kFirstVfVector), m_lastVfVector(0)
{
    for (ULONG vf = 0; vf < kMaxVfs; ++vf) {
        m_vfData[vf].SetAdapter(adapter);
        m_vfData[vf].m_vfIndex = vf;
    }
}

NTSTATUS SingleRootIoVirtualizationQel::ResetOfProduct()
{
    NTSTATUS status = ResetOfFramework();
    if (IsSriovInUse()) {
        // The VF BAR record's sizes for the BAR and configuration-space
        // requests, also before NDIS asks for the probed BARs.
        ComputeVfBarSizes();
    }
    const ULONG vectors = m_adapter->m_hw.func_caps.common_cap.num_msix;
    m_firstVfVector = kFirstVfVector;
    // With no more than the PF's own 64 vectors nothing is lent.
    const ULONG lent = vectors > kFirstVfVector ? vectors - kFirstVfVector : 0;
    // With 320 vectors, 256 are lent and the last is 319; with 64 or fewer both numbers are 0. A
    // lent vector is at least 64, so a last vector of 0 can only mean that nothing is lent.
    m_lastVfVector = lent != 0 ? vectors - 1 : 0;
    const NTSTATUS allocated = m_vfVectorMap.Allocate(lent, kFirstVfVector);
    if (allocated == STATUS_INSUFFICIENT_RESOURCES) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VF vector table of %u vectors not allocated", lent);
        QEL_CHECK(allocated != STATUS_INSUFFICIENT_RESOURCES);
    }
    // A framework failure takes precedence over the table's status, but the vector range is set
    // and the allocation tried in both cases.
    if (NT_SUCCESS(status)) {
        status = allocated;
    }
    return status;
}

BOOLEAN SingleRootIoVirtualizationQel::IsSriovCapableOfProduct()
{
    const SingleRootIoVirtualizationConfiguration* configuration = m_adapter->SrIovConfiguration;
    // A missing configuration, or an SR-IOV setting that was not read, counts as not capable
    // before the device's capability bit is looked at.
    if (configuration == NULL || configuration->GetSriovOutcome() != RegKeyOutcome::Read) {
        return FALSE;
    }
    return m_adapter->m_hw.func_caps.common_cap.sriov != 0 ? TRUE : FALSE;
}

BOOLEAN SingleRootIoVirtualizationQel::IsVfMiniportOfProduct()
{
    return qel_is_vf_device(&m_adapter->m_hw) ? TRUE : FALSE;
}

void SingleRootIoVirtualizationQel::ComputeVfBarSizesOfProduct()
{
    const ULONG layout = qel_reg_read32(&m_adapter->m_hw, kVfBarLayout);
    ULONG bar0 = kVfBar0BaseSize;
    // A layout of 0x4200 has kind 1 and the wide bit, so BAR 0 is 0x10000 + 0x2000 + 0x20000 =
    // 0x32000. Kinds 0 and 3 add nothing.
    const ULONG kind = (layout >> kBar0LayoutShift) & kBar0LayoutMask;
    if (kind == kBar0LayoutSmall) {
        bar0 += 0x2000;
    } else if (kind == kBar0LayoutLarge) {
        bar0 += 0x10000;
    }
    if ((layout & kBar0LayoutWide) != 0) {
        bar0 += 0x20000;
    }
    m_adapter->m_pciRecord.vfBar0Size = bar0;
    m_adapter->m_pciRecord.vfMsixBarSize = kVfMsixBarSize;
    QEL_TRACE(TRACE_LEVEL_INFORMATION, "VF BAR sizes: BAR 0 0x%X, MSI-X BAR 0x%X (layout 0x%08X)", bar0, kVfMsixBarSize,
              layout);
}

ULONG SingleRootIoVirtualizationQel::VfBarSizeOfProduct(BOOLEAN msix)
{
    return msix ? m_adapter->m_pciRecord.vfMsixBarSize : m_adapter->m_pciRecord.vfBar0Size;
}

VfDataQel* SingleRootIoVirtualizationQel::GetVfRecord(ULONG vfIndex)
{
    if (!QEL_CHECK(vfIndex < kMaxVfs)) {
        return NULL;
    }
    return &m_vfData[vfIndex];
}

NTSTATUS SingleRootIoVirtualizationQel::SetVfVsiSlotOfProduct(ULONG vfIndex, ULONG vsiSlot)
{
    VfDataQel* record = GetVfRecord(vfIndex);
    if (record == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    record->m_vsiSlot = vsiSlot;
    return STATUS_SUCCESS;
}

void SingleRootIoVirtualizationQel::SetVfRequesterIdOfProduct(ULONG vfIndex, ULONG requesterId)
{
    VfDataQel* record = GetVfRecord(vfIndex);
    if (record != NULL) {
        record->m_vfIndex = vfIndex;
        record->m_requesterId = requesterId;
    }
}

void SingleRootIoVirtualizationQel::ClearVfMddCountersOfProduct(ULONG vfIndex)
{
    VfDataQel* record = GetVfRecord(vfIndex);
    if (record != NULL) {
        record->m_rxMddEvents = 0;
        record->m_txMddEvents = 0;
    }
}

void SingleRootIoVirtualizationQel::ClearVfStateOfProduct(ULONG vfIndex)
{
    // An index at or above kMaxVfs is not an error here: it selects the whole array, so one call
    // can clear every record.
    const ULONG first = vfIndex < kMaxVfs ? vfIndex : 0;
    const ULONG end = vfIndex < kMaxVfs ? vfIndex + 1 : kMaxVfs;
    for (ULONG vf = first; vf < end; ++vf) {
        ClearVfMddCounters(vf);
        m_vfData[vf].m_rxMddReport = 0;
        m_vfData[vf].m_txMddReport = 0;
        m_vfData[vf].ForgetVfRings();
    }
}

NTSTATUS SingleRootIoVirtualizationQel::RefreshVfStatisticsOfProduct(ULONG vfIndex)
{
    VfDataQel* record = vfIndex < kMaxVfs ? &m_vfData[vfIndex] : NULL;
    VirtualStationInterfaceManagement* table = m_adapter->VsiMgmt;
    // A VF without a VSI in use has nothing to refresh, which is a success. The slot is tested
    // before GetVsi because a record can hold kNoVsiSlot.
    if (record == NULL || table == NULL || record->m_vsiSlot == VfDataQel::kNoVsiSlot ||
        !table->IsVsiInUse(record->m_vsiSlot)) {
        return STATUS_SUCCESS;
    }
    VirtualStationInterfaceDataQel* vsi =
        static_cast<VirtualStationInterfaceDataQel*>(table->GetVsi(record->m_vsiSlot));
    if (vsi != NULL) {
        vsi->UpdateStatistics();
    }
    return STATUS_SUCCESS;
}

USHORT SingleRootIoVirtualizationQel::GetVfVectorRange(ULONG vfIndex, PULONG first)
{
    if (vfIndex >= kMaxVfs) {
        return 0;
    }
    const ULONG run = qel_reg_read32(&m_adapter->m_hw, kVfVectorRun + 4 * vfIndex);
    if ((run & kVfVectorRunValid) == 0) {
        return 0;
    }
    // Both ends are inclusive. 0x80050040 is valid with first vector 64 and last vector 80, which
    // gives 80 - 64 + 1 = 17 vectors.
    const ULONG low = run & kVectorFirstMask;
    const ULONG high = (run >> kVectorLastShift) & kVectorFirstMask;
    if (high < low) {
        return 0;
    }
    *first = low;
    return static_cast<USHORT>(high - low + 1);
}

NTSTATUS SingleRootIoVirtualizationQel::ConfigureVfVectorsOfProduct(ULONG vfIndex)
{
    if (!IsSriovInUse()) {
        return STATUS_SUCCESS;
    }
    qel_hw* hw = &m_adapter->m_hw;
    ULONG first = 0;
    const USHORT count = GetVfVectorRange(vfIndex, &first);
    // The run is in device vectors; the registers count from the PF's first.
    const ULONG pfFirst = hw->func_caps.common_cap.msix_first;
    if (count == 0 || first < pfFirst) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VF %u: no vectors to moderate", vfIndex);
        return STATUS_SUCCESS;
    }
    const ULONG value = hw->intr_rl_granularity == kFineGranularity ? kModerationFine : kModerationCoarse;
    // With a run starting at device vector 576, a PF starting at 512 and 17 vectors, registers 64
    // to 80 are written. The check that first is not below pfFirst keeps the unsigned subtraction
    // from wrapping.
    for (ULONG v = first - pfFirst; v < first - pfFirst + count; ++v) {
        qel_reg_write32(hw, kVectorModeration + 4 * v, value);
    }
    QEL_TRACE(TRACE_LEVEL_INFORMATION, "VF %u: vectors %u to %u moderated (0x%02X)", vfIndex, first - pfFirst,
              first - pfFirst + count - 1, value);
    return STATUS_SUCCESS;
}
