// The adapter's DCB component: the change lock that pause, restart, halt and
// traffic-class reconfiguration take, the flags other paths ask, and the
// operations the product DCB object provides.
//
// DCB itself (DCBX records, QoS parameters, the firmware LLDP agent) is not
// part of the driver yet: the operations for it answer as an adapter without
// DCB would. The defaults the product must replace report a failed check.
#pragma once

#include <ndis.h>
#include <ndis/ndis_oid.h>

#include "TimedLock.h"
#include "Trace.h"

class AdapterContext;
class ProductCapabilitiesQel;

class DataCenterBridging {
public:
    static constexpr ULONG kChangeLockTimeoutMs = 5000;
    static constexpr ULONG kMaxUserPriorities = 8;

    DataCenterBridging(AdapterContext* adapter, ProductCapabilitiesQel* capabilities);
    virtual ~DataCenterBridging() = default;

    DataCenterBridging(const DataCenterBridging&) = delete;
    DataCenterBridging& operator=(const DataCenterBridging&) = delete;

    // ---- operations of the product DCB object
    virtual NTSTATUS Initialize() { return STATUS_NOT_SUPPORTED; }
    virtual void Cleanup() {}
    // The traffic classes in use; without DCB the lowest class of the port.
    virtual UCHAR GetEnabledTcBitmap() { return 1; }
    virtual BOOLEAN IsDcbEnabled() { return FALSE; }
    virtual ULONG GetMaxTrafficClasses() { return 1; }
    virtual NTSTATUS SetFirmwareTcBitmap(UCHAR tcBitmap, BOOLEAN set) { return STATUS_NOT_SUPPORTED; }
    virtual void SetMibChangeEvents(BOOLEAN enable, BOOLEAN initial) {}
    virtual void OnLinkChange() {}
    virtual void HandleLldpMibChange(PVOID event, BOOLEAN fromEvent) {}
    virtual NTSTATUS ReinitializeAfterReset() { return STATUS_SUCCESS; }
    virtual void QueueWorkItem() {}
    virtual NTSTATUS ApplyQosParameters(PVOID parameters)
    {
        QEL_CHECK(FALSE);
        return STATUS_UNSUCCESSFUL;
    }
    virtual void StopFwLldp() {}
    virtual NTSTATUS ReservedOperation()
    {
        QEL_CHECK(FALSE);
        return STATUS_NOT_SUPPORTED;
    }
    virtual NTSTATUS ApplyQosParametersPended(PVOID parameters)
    {
        QEL_CHECK(FALSE);
        return STATUS_NOT_SUPPORTED;
    }
    virtual void RestoreFwLldpOnStop() {}
    // OID_QOS_PARAMETERS (method): NDIS_STATUS_PENDING leaves the request
    // pending until the request component completes it. Without DCB the
    // OID is not supported.
    virtual NDIS_STATUS HandleQosOid(PNDIS_OID_REQUEST request, PVOID buffer, ULONG inputLength, UINT& bytesRead,
                                     UINT& bytesNeeded)
    {
        return STATUS_NOT_SUPPORTED;
    }
    virtual BOOLEAN IsFwLldpStartPending() { return FALSE; }
    virtual void StartFwLldp() {}
    // The user-priority table of the port's local DCB configuration (entry p
    // = the traffic class of priority p). Without DCB every priority is on
    // traffic class 0.
    virtual void GetLocalPriorityTable(UCHAR table[kMaxUserPriorities])
    {
        RtlCopyMemory(table, m_priorityToTc, kMaxUserPriorities);
    }

    // ---- the change lock
    // Takes the change lock within 5000 ms.
    BOOLEAN AcquireChangeLock() { return m_changeLock.TryAcquire(kChangeLockTimeoutMs); }
    // Halt: makes the other waiters give up, takes the lock within 5000 ms
    // and keeps it.
    BOOLEAN AcquireChangeLockExclusive()
    {
        return m_changeLock.AcquireDraining(static_cast<LONG>(kChangeLockTimeoutMs), TRUE);
    }
    void ReleaseChangeLock() { m_changeLock.Release(); }

    // ---- flags
    BOOLEAN IsReconfigurationInProgress() const { return m_reconfigurationInProgress; }
    void SetReconfigurationInProgress(BOOLEAN inProgress) { m_reconfigurationInProgress = inProgress ? TRUE : FALSE; }
    // Traffic must carry a priority tag.
    BOOLEAN IsTrafficTagged() const { return m_trafficTagged; }
    BOOLEAN IsPfcEnabled() const { return m_pfcEnabledMask != 0; }
    // PFC is enabled for the priority and the priority maps to the class.
    BOOLEAN IsPfcEnabledForPriority(ULONG priority, ULONG trafficClass) const;
    // The mark taken before the diagnostic restart request.
    void MarkRestartPending() { m_restartPending = TRUE; }
    BOOLEAN IsRestartPending() const { return m_restartPending; }
    // The number of traffic classes in GetEnabledTcBitmap.
    UCHAR GetNumEnabledTcs();

    // ---- NDIS-facing parts
    // Fills the QoS capability blocks of the hardware-assist attributes.
    BOOLEAN GetQosCapabilities(PVOID hardwareAssistAttributes, PVOID hardwareBlock, PVOID currentBlock)
    {
        return FALSE;
    }
    // Frees the NetworkDirect classification table.
    void ClearNetDirectClassifications() {}

protected:
    AdapterContext* m_adapter;
    ProductCapabilitiesQel* m_capabilities;
    TimedLock m_changeLock;
    BOOLEAN m_reconfigurationInProgress;
    BOOLEAN m_trafficTagged;
    BOOLEAN m_restartPending;
    UCHAR m_pfcEnabledMask;  // one bit per user priority
    UCHAR m_priorityToTc[kMaxUserPriorities];
};
