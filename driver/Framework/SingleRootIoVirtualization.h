// The adapter's SR-IOV component: the NIC switch NDIS creates on the
// adapter and its vPorts, the table of the VFs in use, the SR-IOV and
// NIC-switch OIDs and the operations the product SR-IOV object provides.
//
// The NIC-switch and vPort requests are served here: the switch is created
// on switch component 0 (with the PCI function's virtualisation when SR-IOV
// is in use), each vPort gets a VSI of the VSI table. Every request record
// is checked against the buffer and its own revision and size before a
// field of it is read. The VF requests (allocation, release, reset,
// configuration space, BARs) and the VF records are not part of the driver
// yet: those requests answer STATUS_NOT_SUPPORTED and say so in the trace.
//
// The VF use table and the switch-created flag change only under the
// adapter's request lock; the watchdog reads the table without it.
#pragma once

#include <ndis.h>
#include <ndis/ndis_oid.h>

#include "Trace.h"

class AdapterContext;
class SwitchComp;
class VfData;
class VirtualStationInterfaceData;

class SingleRootIoVirtualization {
public:
    static constexpr ULONG kMaxVfs = 256;
    // What the VF use table holds for a VF index.
    static constexpr ULONG kVfFree = 0;
    static constexpr ULONG kVfAllocated = 1;
    static constexpr ULONG kVfAttached = 2;
    // The queue pairs a VF's vPort may have (the VF queue tables' size).
    static constexpr ULONG kMaxVfQueuePairs = 16;
    // A VF record without a VSI.
    static constexpr ULONG kNoVsiSlot = 0xFFFF;
    // m_vPortState of a vPort VSI.
    static constexpr ULONG kVPortCreated = 1;
    static constexpr ULONG kVPortActivated = 2;
    static constexpr ULONG kVPortDeleting = 3;
    static constexpr ULONG kVPortDeleted = 4;
    // RdmaMgmt::OnNicSwitchChange.
    static constexpr ULONG kNicSwitchDeleted = 1;
    static constexpr ULONG kNicSwitchCreated = 2;

    explicit SingleRootIoVirtualization(AdapterContext* adapter);
    virtual ~SingleRootIoVirtualization() = default;

    SingleRootIoVirtualization(const SingleRootIoVirtualization&) = delete;
    SingleRootIoVirtualization& operator=(const SingleRootIoVirtualization&) = delete;

    // ---- the table of the product SR-IOV object
    virtual void Reset() {}
    virtual BOOLEAN IsSriovCapable() { return FALSE; }
    virtual void ComputeVfBarSizes() {}
    virtual USHORT GetVfDeviceId()
    {
        QEL_CHECK(FALSE);
        return 0;
    }
    virtual NTSTATUS WriteVfConfigBlock(ULONG vfId, ULONG blockId, PVOID buffer, ULONG length)
    {
        QEL_CHECK(FALSE);
        return STATUS_SUCCESS;
    }
    virtual NTSTATUS ReadVfConfigBlock(ULONG vfId, ULONG blockId, PVOID buffer, ULONG length)
    {
        QEL_CHECK(FALSE);
        return STATUS_SUCCESS;
    }
    virtual VfData* GetVfData(ULONG vfIndex)
    {
        QEL_CHECK(FALSE);
        return NULL;
    }
    virtual BOOLEAN IsVfMiniport() { return FALSE; }
    virtual void OnVfAllocated(ULONG vfIndex) {}
    virtual ULONG GetVfBarConfigOffset()
    {
        QEL_CHECK(FALSE);
        return 0;
    }
    virtual ULONG GetVfMsixBarIndex()
    {
        QEL_CHECK(FALSE);
        return FALSE;
    }
    // The interrupt moderation of the vectors a VF was lent.
    virtual NTSTATUS ConfigureVfVectors(ULONG vfIndex)
    {
        QEL_CHECK(FALSE);
        return STATUS_NOT_SUPPORTED;
    }
    virtual void OnVfFreed(ULONG vfIndex) {}
    virtual BOOLEAN ReservedOperation()
    {
        QEL_CHECK(FALSE);
        return FALSE;
    }
    // The VSI slot of a VF's vPort in the VF's record (kNoVsiSlot: none).
    // The VF records are not part of the driver yet: nothing is stored and
    // STATUS_NOT_SUPPORTED answered.
    // (Inline, as every operation of the table: the class has no key
    // function, so each user emits its own tables.)
    virtual NTSTATUS SetVfVsiSlot(ULONG vfIndex, ULONG vsiSlot) { return VfRecordsStandIn(vfIndex, vsiSlot); }

    // ---- the OIDs the request component hands over. Each settles the
    // byte counts of its request: BytesRead once the record was accepted,
    // BytesNeeded when it is too short.
    NDIS_STATUS HandleQueryOid(PNDIS_OID_REQUEST request, PVOID buffer, ULONG length, UINT& bytesWritten,
                               UINT& bytesNeeded);
    NDIS_STATUS HandleSetOid(PNDIS_OID_REQUEST request, PVOID buffer, ULONG length, UINT& bytesRead, UINT& bytesNeeded);
    NDIS_STATUS HandleMethodOid(PNDIS_OID_REQUEST request, PVOID buffer, ULONG inputLength, UINT& bytesRead,
                                UINT& bytesNeeded, UINT& bytesWritten);
    BOOLEAN GetSriovCapabilities(PVOID hardwareAssistAttributes) { return FALSE; }
    NTSTATUS ResetVf(ULONG vfIndex) { return STATUS_NOT_SUPPORTED; }

    // ---- the NIC switch and its vPorts (records already checked)
    NDIS_STATUS CreateSwitch(PNDIS_OID_REQUEST request, const NDIS_NIC_SWITCH_PARAMETERS* parameters);
    NDIS_STATUS SetSwitchParameters(const NDIS_NIC_SWITCH_PARAMETERS* parameters);
    NDIS_STATUS DeleteSwitch();
    NDIS_STATUS CreateVPort(const NDIS_NIC_SWITCH_VPORT_PARAMETERS* parameters, ULONG oid);
    NDIS_STATUS SetVPortParameters(PNDIS_OID_REQUEST request, const NDIS_NIC_SWITCH_VPORT_PARAMETERS* parameters,
                                   ULONG oid);
    NDIS_STATUS DeleteVPort(const NDIS_NIC_SWITCH_DELETE_VPORT_PARAMETERS* parameters, ULONG oid);
    // The vPort's VSI (vPort 0: the main VSI) takes `count` queue pairs; a
    // count of 0 or above QueuePairMgmt::GetMaxQueuesPerVsi is refused.
    NDIS_STATUS SetVPortQueuePairs(ULONG vPortId, ULONG count);

    // ---- state
    BOOLEAN IsSwitchCreated() const { return m_switchCreated; }
    ULONG GetAllocatedVfCount() const { return m_allocatedVfCount; }
    // kVfFree for an index of kMaxVfs or more.
    ULONG GetVfUse(ULONG vfIndex) const { return vfIndex < kMaxVfs ? m_vfUse[vfIndex] : kVfFree; }
    void SetVfUse(ULONG vfIndex, ULONG use)
    {
        if (QEL_CHECK(vfIndex < kMaxVfs)) {
            m_vfUse[vfIndex] = use;
        }
    }

    // Frees the one buffer the component allocates; its destruction runs
    // after this.
    void FreeBuffer();

protected:
    SwitchComp* DefaultSwitchComp() const;
    // The vPort's VSI: the main VSI for vPort 0, otherwise the slot in use
    // with that vPort id; null when there is none.
    VirtualStationInterfaceData* FindVPortVsi(ULONG vPortId) const;
    BOOLEAN IsSriovInUse() const;
    BOOLEAN IsRdmaVPortActive() const;
    // A VF's vPort failed or went away: its record loses the slot, its use
    // entry is 1 again.
    void DetachVfFromVPort(ULONG vfIndex);
    // The VSI of a vPort being created goes again, with what step 5 did.
    void UndoVPort(ULONG slot, ULONG vfIndex, BOOLEAN attached);
    NDIS_STATUS StandIn(const CHAR* operation, NDIS_STATUS status) const;
    NTSTATUS VfRecordsStandIn(ULONG vfIndex, ULONG vsiSlot) const;

    AdapterContext* m_adapter;
    PVOID m_buffer;
    BOOLEAN m_switchCreated;
    ULONG m_allocatedVfCount;
    ULONG m_vfUse[kMaxVfs];
};
