// The product's VSI management: the VSI objects of the table's 768 slots,
// the malicious-driver and VF-reset work items, the malicious-VF bitmap,
// the main VSI's default forwarding and the port's traffic classes.
#pragma once

#include <ndis.h>

#include "VirtualStationInterfaceManagement.h"

class VfDataQel;
class VirtualStationInterfaceDataQel;

class VirtualStationInterfaceManagementQel : public VirtualStationInterfaceManagement {
public:
    static constexpr USHORT kMaliciousVfBitmapBits = 256;
    // The pause of a traffic-class change before queues are stopped, in ms.
    static constexpr ULONG kTcChangeSettleMs = 10;
    static constexpr UCHAR kAllTrafficClasses = 0xFF;

    explicit VirtualStationInterfaceManagementQel(AdapterContext* adapter);
    ~VirtualStationInterfaceManagementQel() override;

    PULONG GetMaliciousVfBitmap() override { return m_maliciousVfBitmap; }
    USHORT GetMaliciousVfBitmapSize() override { return m_maliciousVfBitmapSize; }
    void ClearMaliciousVfBitmap() override;
    // The two work items, the bitmap, then the table.
    NTSTATUS Initialize() override;
    void Uninitialize() override;
    NTSTATUS AllocateVsis() override;
    void FreeVsis() override;
    VirtualStationInterfaceData* GetVsi(ULONG index) override;
    void GetVsiIndexRange(VsiType type, PULONG first, PULONG last) override;
    NTSTATUS SetDefaultVsiSwitching(ULONG index) override;
    BOOLEAN UseFrameworkVsiSetup() override { return FALSE; }
    NTSTATUS FreeVsi(ULONG index) override;
    // Bits 0-1 of every VF VSI's reset status: 2 (active) or 0, shown to
    // the VF drivers around a device reset.
    void SetVfResetStatus(BOOLEAN active) override;
    // The checkers' records and the VF flags (one event per VF per pass),
    // then the report when the watchdog permitted one since the last.
    void HandleMdd() override;
    void ReportMailboxFlood(ULONG vfId) override;
    void ClearVflrStatus(ULONG vfId) override;
    // Event-log messages of the VFs with a report flag set; the receive
    // report resets the VF when "MDDAutoResetVFs" is on.
    void ReportMddEvents();
    BOOLEAN IsVflrPending(ULONG vfId);
    // The VF-level reset under the VF's mutex: TRUE when the VF was handled,
    // FALSE when the device never finished the reset.
    BOOLEAN ResetVf(ULONG vfId);
    NTSTATUS ReconfigureTrafficClasses(ULONG indexOrAll, BOOLEAN onlyPending) override;
    UCHAR GetPortTcBitmap() override;
    ULONG GetVsiCapacity() override { return m_vsiCapacity; }

    // The malicious-driver-detection and VF-reset work items, queued by the
    // other-cause interrupt once the run-down gate admitted their purpose
    // (3 and 5); each routine leaves its purpose at its end.
    void QueueMddWorkItem();
    void QueueVflrWorkItem();
    static VOID MddWorkItem(PVOID context, NDIS_HANDLE workItem);
    static VOID VflrWorkItem(PVOID context, NDIS_HANDLE workItem);

    NDIS_HANDLE GetMddWorkItem() const { return m_mddWorkItem; }
    NDIS_HANDLE GetVflrWorkItem() const { return m_vflrWorkItem; }

    // The two phases of ReconfigureTrafficClasses over the VSIs of the range
    // (kAllVsis: every slot) that are candidates: with onlyPending those
    // whose traffic-class map waits for the change, otherwise every VSI in
    // use. The stop phase (always 0) stops them and gives their queue pairs
    // back; the restart phase maps and starts their new pairs.
    NTSTATUS StopVsisForTcChange(ULONG indexOrAll, BOOLEAN onlyPending);
    NTSTATUS RestartVsisAfterTcChange(ULONG indexOrAll, BOOLEAN onlyPending);

private:
    VfDataQel* VfRecord(ULONG vfId);
    // The next VF VSI in use from slot *index on, its slot left in *index.
    VirtualStationInterfaceData* NextVfVsi(PULONG index);
    // The first candidate from slot *index to `last` (inclusive), its slot
    // left in *index; null when there is none.
    VirtualStationInterfaceData* NextTcReconfigCandidate(PULONG index, ULONG last, BOOLEAN onlyPending);
    // RDMA back after the change, when NDK is on and RDMA is bound.
    void ResumeRdmaAfterTcChange();

    // The slot's object and its three companions; false when one could not
    // be had (nothing of the slot is left then).
    BOOLEAN BuildSlot(ULONG index);
    void DestroySlot(ULONG index);
    void FreeWorkItems();

    VirtualStationInterfaceDataQel* m_vsi[kMaxVsis];
    VirtualStationInterfaceDataQel* m_vsiPool;
    NDIS_HANDLE m_mddWorkItem;
    NDIS_HANDLE m_vflrWorkItem;
    ULONG m_maliciousVfBitmap[kMaliciousVfBitmapBits / 32];
    USHORT m_maliciousVfBitmapSize;
};
