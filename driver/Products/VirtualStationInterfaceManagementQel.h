// The product's VSI management: the VSI objects of the table's 768 slots,
// the malicious-driver and VF-reset work items, the malicious-VF bitmap,
// the main VSI's default forwarding and the port's traffic classes.
#pragma once

#include <ndis.h>

#include "VirtualStationInterfaceManagement.h"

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
    void SetVfResetStatus(ULONG vfId) override;
    void HandleMdd() override;
    void ReportMailboxFlood(ULONG vfId) override;
    void ClearVflrStatus(ULONG vfId) override;
    NTSTATUS ReconfigureTrafficClasses(ULONG indexOrAll, BOOLEAN onlyPending) override;
    UCHAR GetPortTcBitmap() override;
    ULONG GetVsiCapacity() override { return m_vsiCapacity; }

    // The malicious-driver-detection and VF-reset work items, queued by the
    // other-cause interrupt once the run-down gate admitted their purpose
    // (3 and 5). Their routines are not in the driver yet: each stand-in says
    // so and gives its gate purpose (and the VF-reset counter) back.
    void QueueMddWorkItem();
    void QueueVflrWorkItem();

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
