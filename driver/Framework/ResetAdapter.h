// The adapter's hang detection and reset component: the CheckForHangEx and
// ResetEx bodies, the reset work item and the operations the product reset
// object provides.
//
// Hang detection and reset are not part of the driver yet: the adapter is
// never found hung, and a reset request is refused with NDIS_STATUS_FAILURE.
#pragma once

#include <ndis.h>

class AdapterContext;
class TxQ;

class ResetAdapter {
public:
    ResetAdapter(AdapterContext* adapter, NDIS_HANDLE configurationHandle)
        : m_adapter(adapter), m_configurationHandle(configurationHandle), m_workItem(NULL),
          m_hardwareResetSeen(FALSE), m_txStallsLinkUp(0), m_txStallsLinkDown(0)
    {
    }
    virtual ~ResetAdapter() = default;

    ResetAdapter(const ResetAdapter&) = delete;
    ResetAdapter& operator=(const ResetAdapter&) = delete;

    // ---- the table of the product reset object
    virtual ULONG64 GetQueuePauseDelta(TxQ* queue) { return 0; }
    virtual void ReadPauseCounters() {}
    virtual void SavePauseCounters() {}
    virtual void OnScheduleReset() {}
    virtual void OnHangDetected() {}
    virtual void OnResetHook() {}
    virtual void RequestDeviceReset() {}
    virtual void RequestShutdownReset() {}
    virtual NTSTATUS ResetDevice(BOOLEAN markSeen) { return STATUS_SUCCESS; }
    virtual void EscalateReset() { ResetDevice(FALSE); }
    virtual NTSTATUS WaitForResetDone() { return STATUS_SUCCESS; }
    virtual BOOLEAN IsHung() { return FALSE; }
    virtual void ProbeDevice() {}

    // The CheckForHangEx body.
    BOOLEAN CheckForHang() { return FALSE; }
    // The ResetEx body.
    NDIS_STATUS Reset(PBOOLEAN addressingReset)
    {
        if (addressingReset != NULL) {
            *addressingReset = FALSE;
        }
        return NDIS_STATUS_FAILURE;
    }

    NTSTATUS AllocateWorkItem() { return STATUS_SUCCESS; }
    void FreeWorkItem() {}
    void ReadRegistry() {}
    // "CheckForHangTime" for the registration attributes; 0 keeps the NDIS
    // default.
    ULONG GetCheckForHangTimeInSeconds() const { return 0; }
    ULONG GetTxStallCount() const { return m_txStallsLinkUp; }
    void SetHardwareResetDetected() { m_hardwareResetSeen = TRUE; }

protected:
    AdapterContext* m_adapter;
    NDIS_HANDLE m_configurationHandle;
    NDIS_HANDLE m_workItem;
    BOOLEAN m_hardwareResetSeen;
    ULONG m_txStallsLinkUp;
    ULONG m_txStallsLinkDown;
};
