// The adapter's VSI management: the table of virtual station interfaces and
// the operations the product VSI management object provides.
//
// The VSI table is not part of the driver yet: it holds no VSI object, only
// the state word of each slot. The defaults the product must replace report
// a failed check.
#pragma once

#include <ndis.h>

#include "Trace.h"
#include "VirtualStationInterfaceData.h"

class AdapterContext;
class VirtualStationInterfaceData;

class VirtualStationInterfaceManagement {
public:
    // Slots of the table; slot 0 is the main VSI.
    static constexpr ULONG kMaxVsis = 768;

    explicit VirtualStationInterfaceManagement(AdapterContext* adapter) : m_adapter(adapter), m_maxVsis(0)
    {
        for (ULONG i = 0; i < kMaxVsis; ++i) {
            m_vsiState[i] = VsiState::Free;
        }
    }
    virtual ~VirtualStationInterfaceManagement() = default;

    VirtualStationInterfaceManagement(const VirtualStationInterfaceManagement&) = delete;
    VirtualStationInterfaceManagement& operator=(const VirtualStationInterfaceManagement&) = delete;

    // ---- the table of the product VSI management object
    virtual PULONG GetMaliciousVfBitmap() { return NULL; }
    virtual USHORT GetMaliciousVfBitmapSize() { return 0; }
    virtual void ClearMaliciousVfBitmap() { QEL_CHECK(FALSE); }
    virtual NTSTATUS Initialize() { return STATUS_NOT_SUPPORTED; }
    virtual void Uninitialize() {}
    virtual NTSTATUS AllocateVsis()
    {
        QEL_CHECK(FALSE);
        return STATUS_SUCCESS;
    }
    virtual void FreeVsis() { QEL_CHECK(FALSE); }
    virtual VirtualStationInterfaceData* GetVsi(ULONG index)
    {
        QEL_CHECK(FALSE);
        return NULL;
    }
    virtual void GetVsiIndexRange(ULONG index, PULONG first, PULONG last) {}
    virtual NTSTATUS SetDefaultVsiSwitching() { return STATUS_SUCCESS; }
    virtual BOOLEAN UseFrameworkVsiSetup() { return TRUE; }
    virtual NTSTATUS FreeVsi(ULONG index) { return STATUS_SUCCESS; }
    virtual void SetVfResetStatus(ULONG vfId) { QEL_CHECK(FALSE); }
    virtual void HandleMdd() { QEL_CHECK(FALSE); }
    virtual void ReportMailboxFlood(ULONG vfId) { QEL_CHECK(FALSE); }
    virtual void ClearVflrStatus(ULONG vfId) { QEL_CHECK(FALSE); }
    virtual NTSTATUS ReconfigureTrafficClasses()
    {
        QEL_CHECK(FALSE);
        return STATUS_SUCCESS;
    }
    virtual UCHAR GetPortTcBitmap() { return 1; }
    virtual ULONG GetVsiCapacity() { return 0; }
    // Completes (TRUE) or drops the pending sends of every VSI in use.
    virtual void FlushPendingSends(BOOLEAN complete) {}

    NTSTATUS CreateMainVsi() { return STATUS_NOT_SUPPORTED; }
    // The VSI object of a slot (0 = main VSI); null when there is none.
    VirtualStationInterfaceData* GetVsiByIndex(ULONG index) { return GetVsi(index); }
    // A slot's state; Free beyond the table.
    VsiState GetVsiState(ULONG index) const { return index < kMaxVsis ? m_vsiState[index] : VsiState::Free; }
    void SetVsiState(ULONG index, VsiState state)
    {
        if (QEL_CHECK(index < kMaxVsis)) {
            m_vsiState[index] = state;
        }
    }
    ULONG GetMaxVsiSupport() const { return m_maxVsis; }

protected:
    AdapterContext* m_adapter;
    ULONG m_maxVsis;
    VsiState m_vsiState[kMaxVsis];
};
