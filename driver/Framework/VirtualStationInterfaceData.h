// One VSI of the VSI table: its kind and identities (slot index, hardware
// VSI number, vPort id, VF id), its receive filters, queue pairs and
// traffic-class map, its VM-queue parameters, its VLAN, loopback and
// security flags, its processors, its RDMA queue sets and its QoS
// scheduler queue.
//
// The framework keeps the state and the generic operations; the product
// (VirtualStationInterfaceDataQel) programs the device. The framework's
// hardware operations answer fixed values; those the product must replace
// report a failed check.
#pragma once

#include <ndis.h>

#include "CpuNumber.h"
#include "RssParameters.h"
#include "Trace.h"
#include "VsiInfoRecord.h"
#include "VsiType.h"

class AdapterContext;
class SchedulerQueue;
class VirtualStationInterfaceFilters;
class VirtualStationInterfaceQueues;
class VsiTrafficClassMap;

class VirtualStationInterfaceData {
public:
    static constexpr ULONG kNumTrafficClasses = 8;
    static constexpr ULONG kMaxMulticastAddresses = 128;
    static constexpr ULONG kMacAddressBytes = 6;
    // The per-queue processor table grows no further once it holds more
    // entries than this, and covers no index from kMaxProcessorTableEntries
    // on (the indirection table has no more entries).
    static constexpr ULONG kMaxProcessorTableGrowth = 64;
    static constexpr ULONG kMaxProcessorTableEntries = 128;
    // Pool tag of the per-queue processor table ("A010").
    static constexpr ULONG kProcessorTableTag = 0x30313041;
    // Pool tag of an entry of the pending RSS list ("KvRp").
    static constexpr ULONG kPendingRssEntryTag = 0x7052764B;
    // An RDMA queue-set node that is not there.
    static constexpr ULONG kNoRdmaQsetNode = 0xFFFF;
    // Members a scheduler queue takes when its parameters name no limit.
    static constexpr ULONG kDefaultSqMemberLimit = 8;
    // m_vPortState values.
    static constexpr ULONG kVPortCreated = 1;
    static constexpr ULONG kVPortActive = 2;

    // The companions are owned by the VSI table, which builds and frees them.
    VirtualStationInterfaceData(AdapterContext* adapter, VirtualStationInterfaceFilters* filters,
                                VirtualStationInterfaceQueues* queues, VsiTrafficClassMap* tcMap);
    // (Inline: the class has no key function, so each user emits its own
    // tables.)
    virtual ~VirtualStationInterfaceData() { ReleaseSlotState(); }

    VirtualStationInterfaceData(const VirtualStationInterfaceData&) = delete;
    VirtualStationInterfaceData& operator=(const VirtualStationInterfaceData&) = delete;

    // ---- virtual operations, in slot order
    // Records the switch component the VSI is attached to.
    virtual void AttachToSwitch(ULONG switchIndex) { m_switchIndex = switchIndex; }
    // The 36-byte block of the product (a VF's last resource reply).
    virtual NTSTATUS SetExtendedParameters(const VOID* block) { return STATUS_SUCCESS; }
    virtual PVOID GetExtendedParameters() { return NULL; }
    // Receive VLAN pruning of the main VSI while VM queues are off.
    virtual NTSTATUS DisableVlanStripping() { return STATUS_SUCCESS; }
    virtual NTSTATUS EnableVlanStripping() { return STATUS_SUCCESS; }
    // The VSI's queues run: vPort state active (a VF's reset status too).
    virtual void MarkVfActive() { QEL_CHECK(FALSE); }
    // Changes the VSI's queue-pair count to `count` (a power of two).
    virtual NTSTATUS ConfigureQueueCount(ULONG count)
    {
        QEL_CHECK(FALSE);
        return STATUS_NOT_SUPPORTED;
    }
    // An operation the product does not use.
    virtual void AssertUnsupported() {}
    // Maps a VF's queue pairs in the device's VF queue tables.
    virtual void MapVfQueueTable(ULONG vfId) { QEL_CHECK(FALSE); }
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
    // The filter operations; the framework has no switch. `macs` holds
    // `count` addresses of 6 bytes.
    virtual NTSTATUS AddVlanFilterList(const USHORT* vlanIds, ULONG count) { return STATUS_SUCCESS; }
    virtual NTSTATUS RemoveVlanFilterList(const USHORT* vlanIds, ULONG count) { return STATUS_SUCCESS; }
    virtual NTSTATUS AddMacFilterList(const UCHAR* macs, ULONG count, BOOLEAN toQueue, ULONG queue)
    {
        return STATUS_SUCCESS;
    }
    virtual NTSTATUS RemoveMacFilter(const UCHAR* macs, ULONG count) { return STATUS_SUCCESS; }
    virtual NTSTATUS SetUnicastPromiscuous() { return STATUS_SUCCESS; }
    virtual NTSTATUS ClearUnicastPromiscuous() { return STATUS_SUCCESS; }
    virtual NTSTATUS SetMulticastPromiscuous() { return STATUS_SUCCESS; }
    virtual NTSTATUS ClearMulticastPromiscuous() { return STATUS_SUCCESS; }
    virtual NTSTATUS AddPortMacFilter() { return STATUS_SUCCESS; }
    virtual NTSTATUS RemovePortMacFilter() { return STATUS_SUCCESS; }
    virtual NTSTATUS AddMulticastFilters() { return STATUS_SUCCESS; }
    virtual NTSTATUS RemoveMulticastFilters() { return STATUS_SUCCESS; }
    virtual NTSTATUS AddBroadcastFilter() { return STATUS_SUCCESS; }
    virtual NTSTATUS RemoveBroadcastFilter() { return STATUS_SUCCESS; }
    // Forgets what the VSI was (its slot is released).
    virtual void Clear() { ClearIdentity(); }
    // The VSI's record of the VSI-information diagnostic.
    virtual void GetVsiInfo(VsiInfoRecord* record) { FillVsiInfo(record); }
    // Waits until every queue pair of the VSI has stopped in the device.
    virtual NTSTATUS WaitForQueuesStopped() { return STATUS_SUCCESS; }

    // ---- set-up by the VSI table
    // The slot is taken: its index, type Invalid, hardware number invalid,
    // processor table emptied, no scheduler queue.
    void Initialize(ULONG index);
    // The initial VLAN-pruning and anti-spoofing flags of the VSI's type.
    void InitializeSecurityFlags();
    void SetVlanPruning(BOOLEAN prune) { m_vlanPruning = prune ? TRUE : FALSE; }
    // The main VSI's receive VLAN pruning: on unless VM queues are on or the
    // configured VLAN list is exactly {0}.
    void InitVlanPruning();
    // Each user priority whose traffic class got no queue goes to the
    // map's first traffic class.
    void RedirectEmptyTcPriorities();
    // The main VSI's receive-queue parameters back to the default queue.
    void ResetQueueParametersToDefault();

    // ---- VM queues and vPorts
    // Takes the NDIS receive-queue parameters once and configures the VSI's
    // free queue pairs from them.
    void SetReceiveQueueParameters(const NDIS_RECEIVE_QUEUE_PARAMETERS* params);
    // The header-data split of every receive queue of the VSI.
    void ConfigureQueueHeaderSplit();
    // Ring resources, processor affinity and start of the VSI's queues.
    NTSTATUS ActivateQueues(PVOID request);
    // Moves the VSI into the hardware QoS scheduler queue `sq`.
    NTSTATUS JoinSchedulerQueue(SchedulerQueue* sq, ULONG memberId, ULONG sqId);
    // Leaves the VSI's scheduler queue (member `memberId`), when it has one.
    void LeaveSchedulerQueue(ULONG memberId);
    // Tells NDIS the state of one of the VSI's receive queues.
    void IndicateReceiveQueueState(ULONG queueId, NDIS_RECEIVE_QUEUE_OPERATIONAL_STATE state);
    // Stores or clears a VF VSI's port VLAN; TRUE when a value was stored.
    BOOLEAN SetVfPortVlan(USHORT vlanId, BOOLEAN clear);

    // ---- processors of the VSI and its queues
    // The per-queue processor table is read and replaced under the pending
    // RSS list's spin lock: the RSSv2 indirection-entry request sets entries
    // at DISPATCH_LEVEL without the adapter's request lock, while the slot's
    // release and other requests free or grow the table.
    //
    // The processor of the VSI's queue `index`; undefined beyond the table.
    CpuNumber GetQueueProcessor(ULONG index);
    // Grows the table to cover `index` and stores the processor; nothing is
    // stored when the table cannot cover it.
    void SetQueueProcessor(ULONG index, const CpuNumber& processor);
    // TRUE when the table covers `index` afterwards; an index from 128 on is
    // refused. A grown table repeats the old entries' pattern; the entries of
    // a first table are undefined.
    BOOLEAN EnsureProcessorTable(ULONG index);
    ULONG GetProcessorTableCount() const { return m_processorTableCount; }
    // The VSI's default processor (undefined: taken from the main VSI's RSS
    // default processor or the system's RSS base processor) handed to the
    // VSI's queues as their processor affinity, as far as the request's OID
    // and the IRQL allow; requests that may not move the queues are traced
    // and answered success. With vmmqEnabled the RSSv2 parameters request is
    // refused (NDIS_STATUS_INVALID_DATA) and the indirection-entry request
    // answered success, both without a change. An indirection-entry request
    // at DISPATCH_LEVEL whose queues can move only at PASSIVE_LEVEL is
    // answered NDIS_STATUS_NOT_ACCEPTED, and its repeat at PASSIVE_LEVEL (the
    // same processor) is served.
    NDIS_STATUS ApplyProcessorAffinity(PNDIS_OID_REQUEST request, const CpuNumber& processor, BOOLEAN vmmqEnabled);
    // The one-processor affinity of the processor; all zero when undefined.
    static GROUP_AFFINITY MakeGroupAffinity(const CpuNumber& processor);
    // The VSI's default processor (its queues' processor affinity).
    const CpuNumber& GetDefaultProcessor() const { return m_defaultProcessor; }
    void SetDefaultProcessor(const CpuNumber& processor) { m_defaultProcessor = processor; }
    // The default processor the RSS parameters named.
    const CpuNumber& GetRssDefaultProcessor() const { return m_rssDefaultProcessor; }
    void SetRssDefaultProcessor(const CpuNumber& processor) { m_rssDefaultProcessor = processor; }
    // The record kept for the RSS component.
    const CpuNumber& GetRssProcessor() const { return m_rssProcessor; }
    void SetRssProcessor(const CpuNumber& processor) { m_rssProcessor = processor; }
    // RSS with several queues on this vPort.
    BOOLEAN IsVmmqEnabled() const { return m_vmmqEnabled; }
    void SetVmmqEnabled(BOOLEAN enabled) { m_vmmqEnabled = enabled ? TRUE : FALSE; }
    // RSS off with one indirection-table entry and no per-queue processor
    // table (a vPort or the NIC switch was created).
    void ResetRssState()
    {
        m_vmmqEnabled = FALSE;
        m_numIndirectionEntries = 1;
        FreeProcessorTable();
    }
    // The indirection-table entries in use and the vPort's RSS queues.
    ULONG GetNumIndirectionEntries() const { return m_numIndirectionEntries; }
    void SetNumIndirectionEntries(ULONG count) { m_numIndirectionEntries = count; }
    ULONG GetNumRssQueues() const { return m_numRssQueues; }
    void SetNumRssQueues(ULONG count) { m_numRssQueues = count; }
    // The VSI's RSS state; its buffers go with the slot.
    RssParameters* GetRssParameters() { return &m_rssParameters; }
    // The hash-field set last programmed for the VSI.
    ULONG64 GetHashTypes() const { return m_hashTypes; }
    void SetHashTypes(ULONG64 hashTypes) { m_hashTypes = hashTypes; }
    // The vPort's RSS is on, and the processors its parameters named: the
    // primary processor and the processor of indirection entry 0.
    BOOLEAN IsRssEnabled() const { return m_rssEnabled; }
    void SetRssEnabled(BOOLEAN enabled) { m_rssEnabled = enabled ? TRUE : FALSE; }
    const CpuNumber& GetRssPrimaryProcessor() const { return m_rssPrimaryProcessor; }
    void SetRssPrimaryProcessor(const CpuNumber& processor) { m_rssPrimaryProcessor = processor; }
    const CpuNumber& GetRssEntry0Processor() const { return m_rssEntry0Processor; }
    void SetRssEntry0Processor(const CpuNumber& processor) { m_rssEntry0Processor = processor; }

    // ---- the pending RSS list: indirection entries the RSS component keeps
    // for the VSI until its RSS is enabled. Valid from the slot's take to its
    // release; the entries are changed only by interlocked list operations
    // under the list's spin lock.
    BOOLEAN IsPendingRssListValid() const { return m_pendingRssListValid; }
    // A copy of the entry at the list's end; FALSE (nothing queued) when the
    // list is not valid or no memory is left.
    BOOLEAN QueuePendingRssEntry(const NDIS_RSS_SET_INDIRECTION_ENTRY& entry);
    // The oldest entry, taken off the list into `entry`; FALSE when none.
    BOOLEAN TakePendingRssEntry(NDIS_RSS_SET_INDIRECTION_ENTRY* entry);
    // The list's lock, which also guards the per-queue processor table.
    PKSPIN_LOCK GetPendingRssLock() { return &m_pendingRssLock; }

    // ---- traffic-class reconfiguration
    // The slot is in use and either `all` or its traffic-class map waits for
    // a reconfiguration (state neither idle nor applied).
    BOOLEAN IsTcReconfigCandidate(BOOLEAN all) const;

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
    ULONG GetQueueId() const { return m_queueId; }
    void SetQueueId(ULONG id) { m_queueId = id; }
    const NDIS_RECEIVE_QUEUE_PARAMETERS& GetQueueParameters() const { return m_queueParameters; }
    BOOLEAN AreQueueParametersSet() const { return m_queueParametersSet; }
    ULONG GetVPortState() const { return m_vPortState; }
    void SetVPortState(ULONG state) { m_vPortState = state; }
    ULONG GetNdisVPortId() const { return m_ndisVPortId; }
    void SetNdisVPortId(ULONG id) { m_ndisVPortId = id; }
    USHORT GetPortVlanId() const { return m_portVlanId; }
    BOOLEAN IsMonitorMode() const { return m_monitorMode; }
    void SetMonitorMode(BOOLEAN on) { m_monitorMode = on ? TRUE : FALSE; }
    ULONG GetSwitchIndex() const { return m_switchIndex; }
    BOOLEAN IsLoopbackAllowed() const { return m_allowLoopback; }
    BOOLEAN IsMacAntiSpoof() const { return m_macAntiSpoof; }
    BOOLEAN IsVlanPruning() const { return m_vlanPruning; }
    BOOLEAN IsTxVlanPruning() const { return m_txVlanPruning; }
    BOOLEAN IsRdmaEnabled() const { return m_rdmaEnabled; }
    void SetRdmaEnabled(BOOLEAN enabled) { m_rdmaEnabled = enabled ? TRUE : FALSE; }
    UCHAR GetNumRdmaQsets() const { return m_numRdmaQsets; }
    ULONG GetRdmaQsetNode(ULONG trafficClass) const
    {
        return trafficClass < kNumTrafficClasses ? m_rdmaQsetNode[trafficClass] : kNoRdmaQsetNode;
    }
    // The state of the VSI's slot in the table.
    VsiState GetVsiState() const;
    USHORT GetTcQsHandle(ULONG trafficClass) const
    {
        return trafficClass < kNumTrafficClasses ? m_tcQsHandle[trafficClass] : static_cast<USHORT>(0xFFFF);
    }
    SchedulerQueue* GetSchedulerQueue() const { return m_schedulerQueue; }
    // The id of the VSI's scheduler queue, 0 when none.
    ULONG GetQosSqId() const;
    USHORT GetMulticastCount() const { return m_multicastCount; }
    // The stored addresses, GetMulticastCount() of 6 bytes each.
    const UCHAR* GetMulticastList() const { return &m_multicastList[0][0]; }
    // The adapter's multicast list, kept in the main VSI; more addresses
    // than the list holds are refused.
    NTSTATUS SetMulticastList(const UCHAR* macs, ULONG count);

    // ---- the companions (public so that their owner can replace them)
    VirtualStationInterfaceFilters* m_filters;
    VirtualStationInterfaceQueues* m_queues;
    VsiTrafficClassMap* m_tcMap;

protected:
    void ClearIdentity();
    void FillVsiInfo(VsiInfoRecord* record) const;
    void FreeProcessorTable();
    // The pending RSS entries, the processor table and the RSS buffers.
    void ReleaseSlotState();
    // Marks the pending RSS list invalid and frees its entries.
    void DrainPendingRssList();
    // The buffers of the VSI's RSS state, through the RSS component.
    void ReleaseRssParameters();
    // TRUE, and the record cleared, when the processor's hand-off waits for
    // its repeat at PASSIVE_LEVEL.
    BOOLEAN TakeDeferredAffinity(const CpuNumber& processor);
    static void NotBuilt(const CHAR* operation)
    {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VSI: %s not done (not in the driver yet)", operation);
    }

    NDIS_RECEIVE_QUEUE_PARAMETERS m_queueParameters;
    ULONG m_queueId;
    BOOLEAN m_queueParametersSet;
    USHORT m_vPortId;
    USHORT m_vfId;
    BOOLEAN m_monitorMode;
    ULONG m_vPortState;
    ULONG m_ndisVPortId;
    USHORT m_portVlanId;
    BOOLEAN m_vmmqEnabled;
    BOOLEAN m_pendingRssListValid = FALSE;
    LIST_ENTRY m_pendingRssList = {};
    KSPIN_LOCK m_pendingRssLock = 0;
    CpuNumber m_defaultProcessor;
    CpuNumber m_rssDefaultProcessor;
    CpuNumber m_rssProcessor;
    ULONG m_numIndirectionEntries;
    ULONG m_numRssQueues;
    RssParameters m_rssParameters;
    BOOLEAN m_rssEnabled = FALSE;
    CpuNumber m_rssPrimaryProcessor;
    CpuNumber m_rssEntry0Processor;
    ULONG m_processorTableCount;
    CpuNumber* m_processorTable;
    ULONG64 m_hashTypes;
    ULONG m_rdmaQsetNode[kNumTrafficClasses];
    UCHAR m_numRdmaQsets;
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
    BOOLEAN m_switchSectionValid;
    BOOLEAN m_queueMapValid;
    BOOLEAN m_queueOptionsValid;
    USHORT m_tcQsHandle[kNumTrafficClasses];
    USHORT m_multicastCount;
    UCHAR m_multicastList[kMaxMulticastAddresses][kMacAddressBytes];
    SchedulerQueue* m_schedulerQueue;
    // The processor whose hand-off to the queues was not accepted at
    // DISPATCH_LEVEL and waits for the request's repeat at PASSIVE_LEVEL
    // (undefined: none); under the pending RSS list's lock.
    CpuNumber m_deferredAffinity;
};
