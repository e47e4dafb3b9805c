// The adapter's SR-IOV component: the NIC switch NDIS creates on the
// adapter and its vPorts, the table of the VFs in use, the SR-IOV and
// NIC-switch OIDs and the operations the product SR-IOV object provides.
//
// The NIC-switch and vPort requests are served here: the switch is created
// on switch component 0 (with the PCI function's virtualisation when SR-IOV
// is in use), each vPort gets a VSI of the VSI table. Every request record
// is checked against the buffer and its own revision and size before a
// field of it is read. The VF requests are served here too: allocation and
// release on the VF use table, the VF reset, the VF's identity and BARs, and
// its configuration space, emulated over the VF's real one by a table of 15
// ranges. Every offset a request names inside its buffer is checked to lie,
// with its data, inside that buffer; a VF id must name an allocated VF.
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

// Which source serves a range of the emulated VF configuration space.
enum class VfConfigRangeKind : ULONG {
    FromHardware = 0,  // the VF's real configuration space
    Fabricated = 1,    // a value the PF makes up
    Unpopulated = 2,   // zeros
};

struct VfConfigRange {
    USHORT First;
    USHORT Last;
    VfConfigRangeKind Kind;
};

// The 15 ranges over the 4096 bytes of a VF's configuration space.
struct VfConfigSpaceLayout {
    static constexpr ULONG kRanges = 15;
    VfConfigRange Ranges[kRanges];
};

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
    // The maker's PCI vendor id.
    static constexpr USHORT kVendorId = 0x4B56;
    static constexpr ULONG kVfConfigSpaceSize = 4096;
    static constexpr ULONG kNoRange = 0xFFFFFFFF;

    explicit SingleRootIoVirtualization(AdapterContext* adapter);
    virtual ~SingleRootIoVirtualization() = default;

    SingleRootIoVirtualization(const SingleRootIoVirtualization&) = delete;
    SingleRootIoVirtualization& operator=(const SingleRootIoVirtualization&) = delete;

    // ---- the table of the product SR-IOV object
    // At every initialisation: no VF allocated; the configuration-space
    // layout when SR-IOV is in use. The VF use table and the VF records
    // survive it.
    virtual NTSTATUS Reset() { return ResetOfFramework(); }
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
    // The VSI slot of a VF's vPort in the VF's record (kNoVsiSlot: none);
    // the framework keeps no records and answers STATUS_NOT_SUPPORTED.
    // (Inline, as every operation of the table: the class has no key
    // function, so each user emits its own tables.)
    virtual NTSTATUS SetVfVsiSlot(ULONG vfIndex, ULONG vsiSlot) { return VfRecordsStandIn(vfIndex, vsiSlot); }
    // The VF record's requester id and the malicious-driver counters a
    // reset or release clears (the framework keeps no records).
    virtual void SetVfRequesterId(ULONG vfIndex, ULONG requesterId) {}
    virtual void ClearVfMddCounters(ULONG vfIndex) {}
    // The VF BAR record's per-VF sizes of BAR 0 and of the MSI-X BAR.
    virtual ULONG GetVfBar0Size() { return 0; }
    virtual ULONG GetVfMsixBarSize() { return 0; }
    // The queue pairs of the VF's VSI; FALSE when it has none.
    virtual BOOLEAN GetVfQueuePairCount(ULONG vfIndex, PUSHORT count) { return FindVfQueuePairCount(vfIndex, count); }

    // ---- the OIDs the request component hands over. Each settles the
    // byte counts of its request: BytesRead once the record was accepted,
    // BytesNeeded when it is too short.
    NDIS_STATUS HandleQueryOid(PNDIS_OID_REQUEST request, PVOID buffer, ULONG length, UINT& bytesWritten,
                               UINT& bytesNeeded);
    NDIS_STATUS HandleSetOid(PNDIS_OID_REQUEST request, PVOID buffer, ULONG length, UINT& bytesRead, UINT& bytesNeeded);
    NDIS_STATUS HandleMethodOid(PNDIS_OID_REQUEST request, PVOID buffer, ULONG inputLength, UINT& bytesRead,
                                UINT& bytesNeeded, UINT& bytesWritten);
    // Fills the hardware and current SR-IOV capabilities of the
    // hardware-assist attributes (they point into this object); FALSE when
    // the adapter offers no SR-IOV.
    BOOLEAN GetSriovCapabilities(NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES* attributes);
    // The VF's reset in the device. With wait, the reset's completion is
    // waited for (STATUS_UNSUCCESSFUL when the VF is not active again in
    // time) and the VF's malicious-driver counters are cleared; without,
    // the reset is only started and STATUS_PENDING answered: for a caller
    // that holds the VF's mutex, which the VF-reset work item takes to end
    // the reset.
    NTSTATUS ResetVf(ULONG vfIndex, BOOLEAN wait = TRUE);

    // ---- the VF requests (records already checked)
    NDIS_STATUS AllocateVf(NDIS_NIC_SWITCH_VF_PARAMETERS* parameters, UINT& bytesWritten);
    NDIS_STATUS FreeVf(const NDIS_NIC_SWITCH_FREE_VF_PARAMETERS* parameters);
    // The buffer of a probed-BARs query, of a BAR-resources request and of
    // the configuration-space requests, with the length NDIS gave.
    NDIS_STATUS QueryProbedBars(PVOID buffer, ULONG length, UINT& bytesWritten, UINT& bytesNeeded);
    NDIS_STATUS QueryBarResources(PVOID buffer, ULONG length, UINT& bytesWritten, UINT& bytesNeeded);
    NDIS_STATUS QueryVfVendorDeviceId(PVOID buffer, ULONG length, UINT& bytesWritten, UINT& bytesNeeded);
    NDIS_STATUS ReadVfConfigSpace(PVOID buffer, ULONG length, UINT& bytesWritten, UINT& bytesNeeded);
    NDIS_STATUS WriteVfConfigSpace(PVOID buffer, ULONG length, UINT& bytesRead, UINT& bytesNeeded);

    // ---- the emulated configuration space
    void BuildVfConfigLayout();
    const VfConfigSpaceLayout& GetVfConfigLayout() const { return m_vfConfigLayout; }
    // The entry holding the byte; kNoRange (a failed check) when none does.
    ULONG FindVfConfigRange(ULONG offset) const;
    // Copies `count` bytes of a fabricated range's value, from `within` on,
    // to data; *zero set when the range has no value of its own.
    NTSTATUS ReadVfConfigRegister(ULONG vfIndex, PUCHAR data, ULONG count, ULONG within, ULONG entry, PBOOLEAN zero);
    // The VF's BAR address: BAR 0 and the MSI-X BAR; 0 for every other.
    ULONG64 GetVfBarAddress(ULONG vfIndex, ULONG barIndex);

    // ---- lifecycle
    // Clears what a reset of the adapter ends for the VFs (vfIndex kMaxVfs:
    // all): their malicious-driver counters and report flags. The VF use
    // table survives.
    virtual void ClearVfState(ULONG vfIndex) {}
    // The watchdog's refresh of the statistics of a VF in use.
    virtual NTSTATUS RefreshVfStatistics(ULONG vfIndex) { return STATUS_SUCCESS; }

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
    BOOLEAN IsVfAllocated(ULONG vfIndex) const { return GetVfUse(vfIndex) != kVfFree ? TRUE : FALSE; }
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
    NTSTATUS VfRecordsStandIn(ULONG vfIndex, ULONG vsiSlot) const;

    NTSTATUS ResetOfFramework();
    BOOLEAN FindVfQueuePairCount(ULONG vfIndex, PUSHORT count);
    // A VF id of a request: below kMaxVfs and allocated.
    BOOLEAN IsRequestVfValid(ULONG vfIndex, const CHAR* request) const;
    ULONG MaxNumVfs() const;

    AdapterContext* m_adapter;
    PVOID m_buffer;
    BOOLEAN m_switchCreated;
    ULONG m_allocatedVfCount;
    ULONG m_vfUse[kMaxVfs];
    VfConfigSpaceLayout m_vfConfigLayout;
    NDIS_SRIOV_CAPABILITIES m_hardwareCapabilities;
    NDIS_SRIOV_CAPABILITIES m_currentCapabilities;
};
