// The adapter's VSI management: the table of 768 virtual station interface
// slots (slot 0 is the main VSI, the physical function's default vPort),
// their allocation and release, the lookups by index, vPort id, VF id and
// receive-filter id, the main VSI's creation, the attachment of VSIs to the
// switch and the VSI-information diagnostic.
//
// The table takes no lock of its own: its writers (OID, initialisation,
// halt, reset and DCB-change paths) are serialised by their callers. Each
// VF has a guarded mutex, held by its mailbox handler, its reset and the
// deletion of its vPort.
//
// The virtual operations are the product's; the framework's defaults that
// the product must replace report a failed check.
#pragma once

#include <ndis.h>

#include "GuardedMutex.h"
#include "Trace.h"
#include "VsiType.h"

class AdapterContext;
class SwitchComp;
class VirtualStationInterfaceData;
struct QueuePairRecord;

class VirtualStationInterfaceManagement {
public:
    static constexpr ULONG kMaxVsis = 768;
    static constexpr ULONG kMaxVfs = 256;
    // GetVsiRange: every slot.
    static constexpr ULONG kAllVsis = 0xFFFFFFFE;
    // The VSI-information diagnostic command.
    static constexpr ULONG kVsiInfoCommand = 6;
    static constexpr ULONG kVsiInfoVersion = 1;
    // Bytes of the reply's data size per record, and its minimum buffer.
    static constexpr ULONG kVsiInfoBytesPerRecord = 20;

    explicit VirtualStationInterfaceManagement(AdapterContext* adapter);
    virtual ~VirtualStationInterfaceManagement() = default;

    VirtualStationInterfaceManagement(const VirtualStationInterfaceManagement&) = delete;
    VirtualStationInterfaceManagement& operator=(const VirtualStationInterfaceManagement&) = delete;

    // ---- the table of the product VSI management object
    virtual PULONG GetMaliciousVfBitmap() { return NULL; }
    virtual USHORT GetMaliciousVfBitmapSize() { return 0; }
    virtual void ClearMaliciousVfBitmap() { QEL_CHECK(FALSE); }
    // 768 slots, all Free, then AllocateVsis.
    virtual NTSTATUS Initialize() { return InitializeTable(); }
    // The main VSI released, then FreeVsis; nothing when never initialised.
    virtual void Uninitialize() { UninitializeTable(); }
    virtual NTSTATUS AllocateVsis()
    {
        QEL_CHECK(FALSE);
        return STATUS_UNSUCCESSFUL;
    }
    virtual void FreeVsis() { QEL_CHECK(FALSE); }
    virtual VirtualStationInterfaceData* GetVsi(ULONG index)
    {
        QEL_CHECK(FALSE);
        return NULL;
    }
    // [first, last) of the slots a VSI of the type may take.
    virtual void GetVsiIndexRange(VsiType type, PULONG first, PULONG last) {}
    virtual NTSTATUS SetDefaultVsiSwitching(ULONG index) { return STATUS_SUCCESS; }
    virtual BOOLEAN UseFrameworkVsiSetup() { return TRUE; }
    // Stops and detaches the VSI and releases its slot.
    virtual NTSTATUS FreeVsi(ULONG index) { return FreeVsiOfFramework(index); }
    virtual void SetVfResetStatus(BOOLEAN active) { QEL_CHECK(FALSE); }
    virtual void HandleMdd() { QEL_CHECK(FALSE); }
    virtual void ReportMailboxFlood(ULONG vfId) { QEL_CHECK(FALSE); }
    virtual void ClearVflrStatus(ULONG vfId) { QEL_CHECK(FALSE); }
    virtual NTSTATUS ReconfigureTrafficClasses(ULONG indexOrAll, BOOLEAN onlyPending)
    {
        QEL_CHECK(FALSE);
        return STATUS_UNSUCCESSFUL;
    }
    virtual UCHAR GetPortTcBitmap() { return 1; }
    virtual ULONG GetVsiCapacity() { return 0; }
    // Completes (TRUE) or drops the pending sends of every VSI in use.
    virtual void FlushPendingSends(BOOLEAN complete) { FlushPendingSendsOfVsis(complete); }

    // ---- slots
    // The lowest Free slot of the type's range with its queue pairs and
    // traffic classes; -1 when the table is full, no slot of the range is
    // Free or no queue pair can be had.
    LONG EnableVsi(USHORT maxQueuePairs, USHORT requestedQueuePairs, VsiType type, UCHAR tcBitmap);
    // Frees the slot, returns its queue pairs and clears the VSI.
    void ReleaseVsi(ULONG index);
    NTSTATUS CreateMainVsi();
    // Switch component 0 and the hardware.
    NTSTATUS AttachVsiToSwitch(ULONG index);
    NTSTATUS DetachVsiFromSwitch(ULONG index);
    // The VSI takes new queue pairs over its traffic classes.
    NTSTATUS ReassignVsiQueues(ULONG index);

    // ---- lookups
    VirtualStationInterfaceData* GetVsiByIndex(ULONG index) { return GetVsi(index); }
    // 768 when no slot in use is the VF's VSI.
    ULONG GetVsiIndexByVfId(ULONG vfId);
    VirtualStationInterfaceData* GetVsiByVfId(ULONG vfId);
    // The slot in use with the vPort id; 0 (the main VSI) when none. The
    // data path relies on this answer; a request that changes or frees a
    // VSI uses the strict form.
    ULONG GetVsiIndexFromVmVPortId(ULONG vPortId);
    VirtualStationInterfaceData* GetVsiFromVmVPortId(ULONG vPortId) { return GetVsi(GetVsiIndexFromVmVPortId(vPortId)); }
    // The strict form: kMaxVsis and null when no slot in use has the id.
    ULONG FindVsiIndexByVPortId(ULONG vPortId);
    VirtualStationInterfaceData* FindVsiByVPortId(ULONG vPortId);
    VirtualStationInterfaceData* FindVsiByFilterId(ULONG filterId);
    // Index kAllVsis: [0, m_maxVsis - 1]; otherwise the index alone.
    void GetVsiRange(ULONG index, PULONG first, PULONG last);

    // ---- every slot in use
    void ReapplyAllFilters();
    void MarkAllFiltersNotApplied();
    void StopAllQueues();
    void StartAllQueues();
    NTSTATUS ConfigureSwitch();

    // The VSI-information diagnostic: the request's generic header, then a
    // u32 record count and the records; bufferSize covers the data area.
    NDIS_STATUS DumpVsiTable(PVOID request, ULONG bufferSize);

    // ---- table state
    ULONG GetMaxVsiSupport() const { return m_maxVsis; }
    ULONG GetNumVsiEnabled() const { return m_numVsiEnabled; }
    VsiState GetVsiState(ULONG index) const { return index < kMaxVsis ? m_vsiState[index] : VsiState::Free; }
    void SetVsiState(ULONG index, VsiState state)
    {
        if (QEL_CHECK(index < kMaxVsis)) {
            m_vsiState[index] = state;
        }
    }
    BOOLEAN IsVsiInUse(ULONG index) const { return GetVsiState(index) != VsiState::Free ? TRUE : FALSE; }
    // The ids of the table; the vPort, VF and VM-queue paths write both
    // copies (table and VSI object).
    void SetVsiIds(ULONG index, USHORT vPortId, USHORT vfId);
    USHORT GetVsiVPortId(ULONG index) const { return index < kMaxVsis ? m_vsiVPortId[index] : kVsiNoId; }
    USHORT GetVsiVfId(ULONG index) const { return index < kMaxVsis ? m_vsiVfId[index] : kVsiNoId; }
    USHORT GetNumGuaranteedVsis() const { return m_numGuaranteedVsis; }
    USHORT GetNumFreeVsis() const { return m_numFreeVsis; }
    void SetNumFreeVsis(USHORT count) { m_numFreeVsis = count; }
    GuardedMutex* GetVfMutex(ULONG vfId) { return vfId < kMaxVfs ? &m_vfMutex[vfId] : NULL; }

protected:
    NTSTATUS InitializeTable();
    void UninitializeTable();
    NTSTATUS FreeVsiOfFramework(ULONG index);
    void FlushPendingSendsOfVsis(BOOLEAN complete);
    // Queue pairs for the VSI (main or other) and its traffic classes.
    // The list of pairs lent; null (traced) when none.
    QueuePairRecord* AssignVsiQueuePairs(VirtualStationInterfaceData* vsi, USHORT maxQueuePairs);
    void ApplyTrafficClasses(VirtualStationInterfaceData* vsi, QueuePairRecord* list);
    SwitchComp* GetDefaultSwitchComp();
    BOOLEAN IsLimitedMode() const;
    BOOLEAN IsRecoveryMode() const;

    GuardedMutex m_vfMutex[kMaxVfs];
    AdapterContext* m_adapter;
    // What setting the table up answered (its own or the product's
    // failure); the main VSI fails with it when there is no table.
    NTSTATUS m_tableStatus;
    ULONG m_maxVsis;
    ULONG m_numVsiEnabled;
    USHORT m_numGuaranteedVsis;
    USHORT m_numFreeVsis;
    ULONG m_vsiCapacity;
    VsiState m_vsiState[kMaxVsis];
    USHORT m_vsiVPortId[kMaxVsis];
    USHORT m_vsiVfId[kMaxVsis];
};
