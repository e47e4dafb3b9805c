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
#include "VfMailbox.h"

class VirtualStationInterfaceData;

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

    // ---- the VF mailbox protocol (SingleRootIoVirtualizationQelMailbox.cpp)
    // A message from a VF's driver, as the admin-queue work item received it
    // (VF number in the return-value field, message opcode in cookie high).
    void HandleVfMessage(const qel_ctrlq_event* event);
    // One message: checked, carried out under the VF's mutex and answered
    // with the same opcode and a status; a message of a VF this PF does not
    // have, or whose VSI is gone, is dropped unanswered. The status is only
    // traced by the caller.
    NTSTATUS HandleVfMessage(const VfMailboxMessage& message);
    // 0, vfmsg::kUnknownOpcode or vfmsg::kBadLength for a message of
    // `length` bytes from a VF that negotiated (major, minor).
    static LONG ValidateVfMessage(ULONG major, ULONG minor, ULONG opcode, const UCHAR* buffer, ULONG length);
    // The VF's negotiated version (0.0 for none).
    void GetVfVersion(ULONG vfNumber, PULONG major, PULONG minor);
    // The request handlers: the message bytes (checked by ValidateVfMessage)
    // and, for the opcodes that answer with a payload, the zeroed reply
    // buffer (vfmsg::kMaxReplyBytes) and its length.
    NTSTATUS OnVfVersion(ULONG vfNumber, const UCHAR* buffer, ULONG length, PUCHAR reply, PULONG replyLength);
    NTSTATUS OnVfGetResources(ULONG vfNumber, const UCHAR* buffer, ULONG length, PUCHAR reply, PULONG replyLength);
    NTSTATUS OnVfConfigTxQueue(ULONG vfNumber, const UCHAR* buffer, ULONG length);
    NTSTATUS OnVfConfigRxQueue(ULONG vfNumber, const UCHAR* buffer, ULONG length);
    NTSTATUS OnVfConfigQueuePairs(ULONG vfNumber, const UCHAR* buffer, ULONG length);
    NTSTATUS OnVfMapVectors(ULONG vfNumber, const UCHAR* buffer, ULONG length);
    NTSTATUS OnVfEnableQueues(ULONG vfNumber, const UCHAR* buffer, ULONG length);
    NTSTATUS OnVfDisableQueues(ULONG vfNumber, const UCHAR* buffer, ULONG length);
    NTSTATUS OnVfAddMac(ULONG vfNumber, const UCHAR* buffer, ULONG length);
    NTSTATUS OnVfDelMac(ULONG vfNumber, const UCHAR* buffer, ULONG length);
    NTSTATUS OnVfGetStats(ULONG vfNumber, const UCHAR* buffer, ULONG length, PUCHAR reply, PULONG replyLength);
    NTSTATUS OnVfMapRdmaVectors(ULONG vfNumber, const UCHAR* buffer, ULONG length);
    NTSTATUS OnVfUnmapRdmaVectors(ULONG vfNumber, const UCHAR* buffer, ULONG length);
    NTSTATUS OnVfSetRssKey(ULONG vfNumber, const UCHAR* buffer, ULONG length);
    NTSTATUS OnVfSetRssLut(ULONG vfNumber, const UCHAR* buffer, ULONG length);
    NTSTATUS OnVfGetHashCaps(ULONG vfNumber, const UCHAR* buffer, ULONG length);
    NTSTATUS OnVfSetHashTypes(ULONG vfNumber, const UCHAR* buffer, ULONG length);
    // The RDMA library's message to a VF (its device-wide number): opcode
    // VfMsgRdma with status 0. A number outside this PF's VFs or an empty or
    // oversized message is refused (STATUS_INVALID_PARAMETER); a failed send
    // is traced and answered success.
    NTSTATUS RdmaPeerSendToVf(ULONG deviceVfNumber, const UCHAR* message, ULONG length);
    // The link-event payload (vfmsg::kLinkEventBytes) for a port at
    // `speed` bits per second: the speed in Mb/s with `inMbps`, else its code.
    static void BuildVfLinkEvent(ULONG64 speed, BOOLEAN up, BOOLEAN inMbps, PUCHAR payload);
    // Sends the port's link state to one VF (the caller holds its mutex).
    void SendVfLinkEvent(ULONG vfNumber);

private:
    // The address lists of the add and delete messages, and one address.
    NTSTATUS OnVfMacList(ULONG vfNumber, const UCHAR* buffer, ULONG length, BOOLEAN add);
    NTSTATUS AddVfMac(ULONG vfNumber, VirtualStationInterfaceData* vsi, const UCHAR* mac);
    NTSTATUS RemoveVfMac(VirtualStationInterfaceData* vsi, const UCHAR* mac);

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
