// The adapter's hang detection and reset component: the CheckForHangEx and
// ResetEx bodies, the reset work item, the transmit-stall check and the
// reset keywords. The product reset object (ResetAdapterQel) supplies the
// pause-frame accounting, the device resets and the escalation policy
// through the operations of its table; the framework's answers below stand
// for a product that has none.
//
// CheckForHang runs on NDIS's timer at PASSIVE_LEVEL and reads the queues'
// counts without a lock. A reset holds the adapter's transition flag from
// ResetEx to the end of its work item, which runs alone at PASSIVE_LEVEL.
#pragma once

#include <ndis.h>

#include "RegKeyValue.h"

class AdapterContext;
class ConfigurationEnvironment;
class TxQ;

class ResetAdapter {
public:
    // Restart attempts of one reset.
    static constexpr ULONG kResetAttempts = 4;
    // A stalled queue whose last descriptor the hardware completed waits
    // at least this long for its DPC.
    static constexpr ULONG kLastDescriptorDoneWaitSeconds = 30;
    // Priorities of the pause snapshot.
    static constexpr ULONG kPauseSnapshotSize = 8;

    // Reads the reset keywords.
    ResetAdapter(AdapterContext* adapter, NDIS_HANDLE configurationHandle);
    virtual ~ResetAdapter() = default;

    ResetAdapter(const ResetAdapter&) = delete;
    ResetAdapter& operator=(const ResetAdapter&) = delete;

    // ---- the table of the product reset object
    // Pause frames the queue's priorities received since the last snapshot.
    virtual ULONG64 GetQueuePauseDelta(TxQ* queue) { return 0; }
    virtual void ReadPauseCounters() {}
    virtual void SavePauseCounters() {}
    virtual void OnScheduleReset() {}
    virtual void OnHangDetected() {}
    virtual void OnResetHook() {}
    virtual void RequestDeviceReset() {}
    virtual void RequestShutdownReset() {}
    virtual NTSTATUS ResetDevice(BOOLEAN markSeen) { return STATUS_SUCCESS; }
    // What the next restart attempt does after a failed one.
    virtual void EscalateReset() { ResetDevice(FALSE); }
    virtual NTSTATUS WaitForResetDone() { return STATUS_SUCCESS; }
    virtual BOOLEAN IsHung() { return FALSE; }
    // A register read that lets the register path see a removed device.
    virtual void ProbeDevice() {}

    // The CheckForHangEx body: TRUE asks NDIS for a reset.
    BOOLEAN CheckForHang();
    // The ResetEx body, by the adapter's state.
    NDIS_STATUS Reset(PBOOLEAN addressingReset);
    // Takes the transition flag and queues the reset work item.
    NDIS_STATUS ScheduleReset(PBOOLEAN addressingReset);
    // The reset work item (NDIS_IO_WORKITEM_ROUTINE); the context is the adapter.
    static VOID ResetWorkItem(PVOID workItemContext, NDIS_HANDLE workItemHandle);
    // TRUE when an active transmit queue is stalled.
    BOOLEAN CheckTxQueueStall();
    // The stall verdict of one active transmit queue in a pass in which an
    // earlier queue was (`earlierStalled`) or was not stalled.
    BOOLEAN CheckQueueStall(TxQ* queue, BOOLEAN earlierStalled);
    // Writes the removal to the event log and asks NDIS to remove the
    // miniport once the device is found gone.
    void CheckSurpriseRemoval();

    NTSTATUS AllocateWorkItem();
    void FreeWorkItem();
    // The reset keywords through the adapter's configuration handle, or
    // through the given one.
    void ReadRegistry();
    void ReadRegistry(const ConfigurationEnvironment* environment, NDIS_HANDLE configurationHandle);
    // "CheckForHangTime" for the registration attributes; 0 keeps the NDIS
    // default.
    ULONG GetCheckForHangTimeInSeconds() const { return m_checkForHangTime.currentValue; }
    ULONG GetTxStallCount() const { return m_txStallsLinkUp; }
    ULONG GetTxStallCountLinkDown() const { return m_txStallsLinkDown; }
    BOOLEAN IsResetDisabled() const { return m_disableReset.currentValue != 0; }
    ULONG GetWaitForDpcSeconds() const { return m_waitForDpc.currentValue; }
    ULONG GetMaxPfResets() const { return m_maxPfResets.currentValue; }
    ULONG GetGlobalResetTime() const { return m_globalResetTime.currentValue; }
    BOOLEAN IsHungFlagSet() const { return m_hung; }
    void SetHardwareResetDetected() { m_hardwareResetSeen = TRUE; }
    BOOLEAN IsHardwareResetSeen() const { return m_hardwareResetSeen; }

protected:
    // The reset work item's body.
    void RunResetWork();
    // Stall verdict of a queue whose countdown ran out.
    BOOLEAN JudgeStalledQueue(TxQ* queue, BOOLEAN earlierStalled);

    AdapterContext* m_adapter;
    NDIS_HANDLE m_configurationHandle;
    RegKeyValueU8 m_disableReset;        // "DisableReset"
    RegKeyValueU32 m_checkForHangTime;   // "CheckForHangTime"
    RegKeyValueU32 m_waitForDpc;         // "CFHWaitforDpc"
    RegKeyValueU32 m_maxPfResets;        // "MaxPFResets", not consulted
    RegKeyValueU32 m_globalResetTime;    // "GlobalResetTime", not consulted
    BOOLEAN m_hardwareResetSeen;
    BOOLEAN m_hung;
    ULONG64 m_pauseSnapshot[kPauseSnapshotSize];
    NDIS_HANDLE m_workItem;
    ULONG m_txStallsLinkUp;
    ULONG m_txStallsLinkDown;
};
