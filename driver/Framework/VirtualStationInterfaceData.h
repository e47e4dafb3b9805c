// One VSI of the VSI table: its kind and identities (slot index, hardware
// VSI number, vPort id, VF id), its receive filters, queue pairs and
// traffic-class map, and its flags.
//
// The VSI's hardware programming is the product's (VirtualStationInterfaceDataQel);
// of the framework part only the identities, flags and companions the VSI
// table uses are part of the driver yet.
#pragma once

#include <ndis.h>

#include "Trace.h"
#include "VsiInfoRecord.h"
#include "VsiType.h"

class AdapterContext;
class VirtualStationInterfaceFilters;
class VirtualStationInterfaceQueues;
class VsiTrafficClassMap;

class VirtualStationInterfaceData {
public:
    static constexpr ULONG kNumTrafficClasses = 8;

    // The companions are owned by the VSI table, which builds and frees them.
    VirtualStationInterfaceData(AdapterContext* adapter, VirtualStationInterfaceFilters* filters,
                                VirtualStationInterfaceQueues* queues, VsiTrafficClassMap* tcMap);
    virtual ~VirtualStationInterfaceData() = default;

    VirtualStationInterfaceData(const VirtualStationInterfaceData&) = delete;
    VirtualStationInterfaceData& operator=(const VirtualStationInterfaceData&) = delete;

    // ---- virtual operations
    // Records the switch component the VSI is attached to.
    virtual void AttachToSwitch(ULONG switchIndex) { m_switchIndex = switchIndex; }
    virtual void SetAllowLoopback(BOOLEAN allow) { m_allowLoopback = allow ? TRUE : FALSE; }
    // Adds the VSI to the embedded switch; the framework has no hardware.
    virtual NTSTATUS AddToHardware()
    {
        QEL_CHECK(FALSE);
        return STATUS_NOT_SUPPORTED;
    }
    virtual NTSTATUS UpdateInHardware() { return STATUS_SUCCESS; }
    virtual NTSTATUS RemoveFromHardware() { return STATUS_SUCCESS; }
    // Reads the VSI back and keeps the device's free-VSI count.
    virtual NTSTATUS UpdateFreeVsiCount() { return STATUS_SUCCESS; }
    // Forgets what the VSI was (its slot is released).
    virtual void Clear() { ClearIdentity(); }
    // The VSI's record of the VSI-information diagnostic.
    virtual void GetVsiInfo(VsiInfoRecord* record) { FillVsiInfo(record); }

    // ---- set-up by the VSI table
    // The slot is taken: its index, type Invalid, hardware number invalid.
    void Initialize(ULONG index);
    // The initial VLAN-pruning and anti-spoofing flags of the VSI's type.
    void InitializeSecurityFlags();
    // Each user priority whose traffic class got no queue goes to the
    // map's first traffic class.
    void RedirectEmptyTcPriorities();
    // The main VSI's receive-queue parameters back to the default queue.
    void ResetQueueParametersToDefault() { NotBuilt("ResetQueueParametersToDefault"); }
    // The header-data split of every receive queue of the VSI.
    void ConfigureQueueHeaderSplit() { NotBuilt("ConfigureQueueHeaderSplit"); }

    // ---- accessors
    VirtualStationInterfaceQueues* GetQueues() const { return m_queues; }
    VsiTrafficClassMap* GetTcMap() const { return m_tcMap; }
    USHORT GetIndex() const { return m_index; }
    VsiType GetType() const { return m_type; }
    void SetType(VsiType type) { m_type = type; }
    BOOLEAN IsMainVsi() const { return m_index == MAIN_VSI_ID ? TRUE : FALSE; }
    USHORT GetHwNumber() const { return m_hwNumber; }
    // GetMaxVsiSupport() + 1; 0xFFFF without an adapter.
    USHORT GetInvalidHardwareNumber() const;
    USHORT GetVPortId() const { return m_vPortId; }
    void SetVPortId(USHORT id) { m_vPortId = id; }
    USHORT GetVfId() const { return m_vfId; }
    void SetVfId(USHORT id) { m_vfId = id; }
    ULONG GetSwitchIndex() const { return m_switchIndex; }
    BOOLEAN IsLoopbackAllowed() const { return m_allowLoopback; }
    BOOLEAN IsMacAntiSpoof() const { return m_macAntiSpoof; }
    BOOLEAN IsVlanPruning() const { return m_vlanPruning; }
    BOOLEAN IsRdmaEnabled() const { return m_rdmaEnabled; }
    void SetRdmaEnabled(BOOLEAN enabled) { m_rdmaEnabled = enabled ? TRUE : FALSE; }
    // The state of the VSI's slot in the table.
    VsiState GetVsiState() const;
    USHORT GetTcQsHandle(ULONG trafficClass) const
    {
        return trafficClass < kNumTrafficClasses ? m_tcQsHandle[trafficClass] : static_cast<USHORT>(0xFFFF);
    }

    // ---- the companions (public so that their owner can replace them)
    VirtualStationInterfaceFilters* m_filters;
    VirtualStationInterfaceQueues* m_queues;
    VsiTrafficClassMap* m_tcMap;

protected:
    void ClearIdentity();
    void FillVsiInfo(VsiInfoRecord* record) const;
    static void NotBuilt(const CHAR* operation)
    {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VSI: %s not done (the VSI object is not in the driver yet)", operation);
    }

    ULONG m_queueId;
    USHORT m_vPortId;
    USHORT m_vfId;
    ULONG m_vPortState;
    ULONG m_ndisVPortId;
    AdapterContext* m_adapter;
    ULONG m_switchIndex;
    USHORT m_index;
    USHORT m_hwNumber;
    VsiType m_type;
    BOOLEAN m_allowLoopback;
    BOOLEAN m_txVlanPruning;
    BOOLEAN m_vlanPruning;
    BOOLEAN m_macAntiSpoof;
    BOOLEAN m_rdmaEnabled;
    USHORT m_tcQsHandle[kNumTrafficClasses];
};
