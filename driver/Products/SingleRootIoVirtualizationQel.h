// The product's SR-IOV object: the 256 VF records, the MSI-X vectors the PF
// lends to its VFs (64 to func_caps.num_msix - 1) with their moderation, the
// VF BAR layout and the VF device identity.
#pragma once

#include <ndis.h>

#include "HardwareLayer/qel_ctrlq.h"
#include "InterruptToVfMap.h"
#include "SingleRootIoVirtualization.h"
#include "Trace.h"
#include "VfDataQel.h"

class SingleRootIoVirtualizationQel : public SingleRootIoVirtualization {
public:
    // The configuration-space offset of the first VF BAR register of the
    // SR-IOV capability, and the VF BAR that holds the MSI-X table.
    static constexpr ULONG kVfBarConfigOffset = 0x184;
    static constexpr ULONG kVfMsixBarIndex = 3;
    // The PF keeps vectors 0 to 63 and lends the rest to its VFs.
    static constexpr ULONG kFirstVfVector = 64;
    // The VF PCI device id.
    static constexpr USHORT kVfDeviceId = 0x0AF0;
    // The VF BAR 0 layout word and the per-VF sizes it gives.
    static constexpr ULONG kVfBarLayout = 0x9DE74;
    static constexpr ULONG kVfMsixBarSize = 0x4000;
    static constexpr ULONG kVfBar0BaseSize = 0x10000;
    // The VF vector allocation register (bit 31 valid, first vector in bits
    // 0-10, last in bits 12-22) and the per-vector moderation register.
    static constexpr ULONG kVfVectorRun = 0x1D1000;
    static constexpr ULONG kVfVectorRunValid = 0x80000000u;
    static constexpr ULONG kVectorModeration = 0x15A000;

    explicit SingleRootIoVirtualizationQel(AdapterContext* adapter);
    ~SingleRootIoVirtualizationQel() override = default;

    NTSTATUS Reset() override { return ResetOfProduct(); }
    BOOLEAN IsSriovCapable() override { return IsSriovCapableOfProduct(); }
    void ComputeVfBarSizes() override { ComputeVfBarSizesOfProduct(); }
    USHORT GetVfDeviceId() override { return kVfDeviceId; }
    VfData* GetVfData(ULONG vfIndex) override { return GetVfRecord(vfIndex); }
    BOOLEAN IsVfMiniport() override { return IsVfMiniportOfProduct(); }
    void OnVfAllocated(ULONG vfIndex) override {}
    ULONG GetVfBarConfigOffset() override { return kVfBarConfigOffset; }
    ULONG GetVfMsixBarIndex() override { return kVfMsixBarIndex; }
    NTSTATUS ConfigureVfVectors(ULONG vfIndex) override { return ConfigureVfVectorsOfProduct(vfIndex); }
    NTSTATUS SetVfVsiSlot(ULONG vfIndex, ULONG vsiSlot) override { return SetVfVsiSlotOfProduct(vfIndex, vsiSlot); }
    void SetVfRequesterId(ULONG vfIndex, ULONG requesterId) override
    {
        SetVfRequesterIdOfProduct(vfIndex, requesterId);
    }
    void ClearVfMddCounters(ULONG vfIndex) override { ClearVfMddCountersOfProduct(vfIndex); }
    ULONG GetVfBar0Size() override { return VfBarSizeOfProduct(FALSE); }
    ULONG GetVfMsixBarSize() override { return VfBarSizeOfProduct(TRUE); }
    void ClearVfState(ULONG vfIndex) override { ClearVfStateOfProduct(vfIndex); }
    NTSTATUS RefreshVfStatistics(ULONG vfIndex) override { return RefreshVfStatisticsOfProduct(vfIndex); }

    // The product's record of a VF; null (a failed check) at kMaxVfs or above.
    VfDataQel* GetVfRecord(ULONG vfIndex);

    // The first vector the PF lends to VFs.
    virtual ULONG GetFirstVfVector() { return m_firstVfVector; }
    ULONG GetLastVfVector() const { return m_lastVfVector; }
    // The table of the vectors lent to VFs.
    virtual InterruptToVfMap* GetVfVectorMap() { return &m_vfVectorMap; }
    // The VF's vector count from its allocation register (0 when it is not
    // valid); *first: its first device vector (untouched when 0).
    USHORT GetVfVectorRange(ULONG vfIndex, PULONG first);

    // A message from a VF's driver, as the admin-queue work item received it
    // (VF number in the return-value field, message opcode in cookie high).
    // Stand-in: the VF mailbox protocol is not built yet, so the message is
    // traced and dropped without an answer.
    void HandleVfMessage(const qel_ctrlq_event* event)
    {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VF mailbox protocol not built: message %u of VF %u (%u bytes) dropped",
                  static_cast<unsigned>(event->desc.cookie_high), event->desc.retval, event->msg_len);
    }

private:
    // (The operations of the table are inline: the class has no key
    // function, so each user emits its own tables.)
    NTSTATUS ResetOfProduct();
    BOOLEAN IsSriovCapableOfProduct();
    void ComputeVfBarSizesOfProduct();
    BOOLEAN IsVfMiniportOfProduct();
    NTSTATUS ConfigureVfVectorsOfProduct(ULONG vfIndex);
    NTSTATUS SetVfVsiSlotOfProduct(ULONG vfIndex, ULONG vsiSlot);
    void SetVfRequesterIdOfProduct(ULONG vfIndex, ULONG requesterId);
    void ClearVfMddCountersOfProduct(ULONG vfIndex);
    ULONG VfBarSizeOfProduct(BOOLEAN msix);
    void ClearVfStateOfProduct(ULONG vfIndex);
    NTSTATUS RefreshVfStatisticsOfProduct(ULONG vfIndex);

    VfDataQel m_vfData[kMaxVfs];
    ULONG m_firstVfVector;
    ULONG m_lastVfVector;
    InterruptToVfMap m_vfVectorMap;
};
