// The product's VSI: the firmware VSI context, the VSI's add, update and
// free in the embedded switch, its VF queue and vector maps, its
// transmit-scheduler nodes and RDMA queue sets, the VSI reset of a vPort
// and the VSI's counters.
#pragma once

#include <ndis.h>

#include "HardwareLayer/qel_switch.h"
#include "SystemServices/Synchronization/SpinLock.h"
#include "VirtualStationInterfaceData.h"

class VirtualStationInterfaceDataQel : public VirtualStationInterfaceData {
public:
    static constexpr ULONG kExtendedParametersBytes = 36;
    static constexpr ULONG kNumCounters = 9;
    // The statistics block's revision, size and supported statistics.
    static constexpr UCHAR kStatisticsRevision = 1;
    static constexpr USHORT kStatisticsSize = 152;
    static constexpr ULONG kStatisticsSupported = 0x83DF;
    // Queue-map entries of a VSI context; queue pairs beyond them have no
    // place in the VF queue tables either.
    static constexpr ULONG kQueueMapEntries = 16;
    // The fewest vectors a VF gets.
    static constexpr ULONG kMinVfVectors = 5;
    // Hardware VSI numbers the per-VSI counter tables cover.
    static constexpr ULONG kMaxHardwareVsis = 768;

    VirtualStationInterfaceDataQel(AdapterContext* adapter, VirtualStationInterfaceFilters* filters,
                                   VirtualStationInterfaceQueues* queues, VsiTrafficClassMap* tcMap);
    ~VirtualStationInterfaceDataQel() override = default;

    // ---- virtual operations (their bodies follow below)
    NTSTATUS SetExtendedParameters(const VOID* block) override { return StoreExtendedParameters(block); }
    PVOID GetExtendedParameters() override { return m_extendedParameters; }
    NTSTATUS DisableVlanStripping() override { return SetVlanStripping(FALSE); }
    NTSTATUS EnableVlanStripping() override { return SetVlanStripping(TRUE); }
    void MarkVfActive() override { MarkActive(); }
    NTSTATUS ConfigureQueueCount(ULONG count) override { return ConfigureQueuePairCount(count); }
    void AssertUnsupported() override { QEL_CHECK(FALSE); }
    void MapVfQueueTable(ULONG vfId) override { MapVfQueues(vfId); }
    void SetAllowLoopback(BOOLEAN allow) override { TakeSwitchLoopback(allow); }
    NTSTATUS AddToHardware() override { return AddVsi(); }
    NTSTATUS UpdateInHardware() override { return UpdateVsi(); }
    NTSTATUS RemoveFromHardware() override { return RemoveVsi(); }
    NTSTATUS UpdateFreeVsiCount() override { return QueryFreeVsis(); }
    NTSTATUS WaitForQueuesStopped() override { return WaitForStoppedQueues(); }

    // ---- receive filters (VirtualStationInterfaceDataQelFilters.cpp)
    NTSTATUS AddVlanFilterList(const USHORT* vlanIds, ULONG count) override
    {
        return DoAddVlanFilterList(vlanIds, count);
    }
    NTSTATUS RemoveVlanFilterList(const USHORT* vlanIds, ULONG count) override
    {
        return DoRemoveVlanFilterList(vlanIds, count);
    }
    NTSTATUS AddMacFilterList(const UCHAR* macs, ULONG count, BOOLEAN toQueue, ULONG queue) override
    {
        return DoAddMacFilterList(macs, count, toQueue, queue);
    }
    NTSTATUS RemoveMacFilter(const UCHAR* macs, ULONG count) override { return DoRemoveMacFilter(macs, count); }
    NTSTATUS SetUnicastPromiscuous() override { return SetUnicastPromiscuousMode(TRUE); }
    NTSTATUS ClearUnicastPromiscuous() override { return SetUnicastPromiscuousMode(FALSE); }
    NTSTATUS SetMulticastPromiscuous() override { return DoSetMulticastPromiscuous(); }
    NTSTATUS ClearMulticastPromiscuous() override { return DoClearMulticastPromiscuous(); }
    NTSTATUS AddPortMacFilter() override { return DoAddPortMacFilter(); }
    NTSTATUS RemovePortMacFilter() override { return DoRemovePortMacFilter(); }
    NTSTATUS AddMulticastFilters() override { return DoAddMulticastFilters(); }
    NTSTATUS RemoveMulticastFilters() override { return DoRemoveMulticastFilters(); }
    NTSTATUS AddBroadcastFilter() override { return DoAddBroadcastFilter(); }
    NTSTATUS RemoveBroadcastFilter() override { return DoRemoveBroadcastFilter(); }
    // Building blocks: switch rules of this VSI (transmit lookups; MAC rules
    // forward to the VSI, or with `toQueue` to the 11-bit queue `queue`).
    NTSTATUS AddMacFilters(const UCHAR* macs, ULONG count, BOOLEAN toQueue, ULONG queue);
    NTSTATUS RemoveMacFilters(const UCHAR* macs, ULONG count);
    NTSTATUS AddMacVlanFilter(const UCHAR* mac, USHORT vlanId, BOOLEAN toQueue, ULONG queue);
    NTSTATUS RemoveMacVlanFilter(const UCHAR* mac, USHORT vlanId);
    NTSTATUS AddVlanFilters(const USHORT* vlanIds, ULONG count);
    NTSTATUS RemoveVlanFilters(const USHORT* vlanIds, ULONG count);
    // The inner destination MAC of encapsulated (NVGRE) frames.
    NTSTATUS AddAdvancedMacRule(const UCHAR* mac);
    NTSTATUS RemoveAdvancedMacRule(const UCHAR* mac);
    // The port's own MAC address, NULL before the device is up.
    const UCHAR* GetPortMac() const;

    // ---- the firmware VSI context
    // The context of an add (add TRUE) or an update; `context` is zeroed
    // first.
    void BuildVsiContext(qel_vsi_ctx* context, BOOLEAN add);

    // ---- VF maps
    // A run of vectors for the VF and the vector registers that point to it.
    void AssignVfVectors(ULONG vfId);
    // Event 0xA0040073: too few MSI-X vectors for the VFs.
    void ReportVfVectorShortage(ULONG available, ULONG perVf, ULONG numVfs);

    // ---- transmit scheduler and RDMA
    NTSTATUS ConfigureTxSchedulerNodes(BOOLEAN remove);
    NTSTATUS AddRdmaQueueSet(ULONG trafficClass, USHORT qsetId);
    NTSTATUS RemoveRdmaQueueSet(ULONG trafficClass, USHORT qsetId);
    // The queue-set handle of one traffic class.
    void SetTcQsHandle(ULONG trafficClass, USHORT handle)
    {
        if (trafficClass < kNumTrafficClasses) {
            m_tcQsHandle[trafficClass] = handle;
        }
    }

    // ---- VSI reset of a vPort before it is freed
    NTSTATUS ResetVsi();
    void ClearVsiResetTrigger();

    // ---- statistics
    // Totals to 0 and the registers' present values as the baseline.
    void InitStatistics();
    // Adds what each counter advanced since the last read.
    void UpdateStatistics();
    // The same, and a copy of the totals it left, in one hold of the lock.
    void UpdateStatisticsInto(NDIS_STATISTICS_INFO* totals);
    const NDIS_STATISTICS_INFO& GetStatistics() const { return m_statistics; }

    // The TC map word of a class: its first-queue offset and, in bits 11 up,
    // n for the 2^n queues the class uses.
    static USHORT TcMapWord(USHORT offset, USHORT queueCount);

private:
    NTSTATUS StoreExtendedParameters(const VOID* block);
    NTSTATUS SetVlanStripping(BOOLEAN strip);
    void MarkActive();
    NTSTATUS ConfigureQueuePairCount(ULONG count);
    void MapVfQueues(ULONG vfId);
    void TakeSwitchLoopback(BOOLEAN allow);
    NTSTATUS AddVsi();
    NTSTATUS UpdateVsi();
    NTSTATUS RemoveVsi();
    NTSTATUS QueryFreeVsis();
    NTSTATUS WaitForStoppedQueues();
    void ReadCounters(ULONG64 values[kNumCounters]);
    BOOLEAN IsDeviceGone() const;
    BOOLEAN HasCounters() const;
    void ClearVfMailboxFlood(const CHAR* where);
    NTSTATUS SetUnicastPromiscuousMode(BOOLEAN set);
    NTSTATUS DoAddVlanFilterList(const USHORT* vlanIds, ULONG count);
    NTSTATUS DoRemoveVlanFilterList(const USHORT* vlanIds, ULONG count);
    NTSTATUS DoAddMacFilterList(const UCHAR* macs, ULONG count, BOOLEAN toQueue, ULONG queue);
    NTSTATUS DoRemoveMacFilter(const UCHAR* macs, ULONG count);
    NTSTATUS DoSetMulticastPromiscuous();
    NTSTATUS DoClearMulticastPromiscuous();
    NTSTATUS DoAddPortMacFilter();
    NTSTATUS DoRemovePortMacFilter();
    NTSTATUS DoAddMulticastFilters();
    NTSTATUS DoRemoveMulticastFilters();
    NTSTATUS DoAddBroadcastFilter();
    NTSTATUS DoRemoveBroadcastFilter();
    NTSTATUS MacRules(const UCHAR* macs, ULONG count, BOOLEAN toQueue, ULONG queue, BOOLEAN remove);
    NTSTATUS MacVlanRule(const UCHAR* mac, USHORT vlanId, BOOLEAN toQueue, ULONG queue, BOOLEAN remove);
    NTSTATUS VlanRules(const USHORT* vlanIds, ULONG count, BOOLEAN remove);
    int AdvancedMacRule(const UCHAR* mac, BOOLEAN remove);

    // The raw counter values of the last read, in the order of the
    // counter table.
    ULONG64 m_previousCounters[kNumCounters];
    NDIS_STATISTICS_INFO m_statistics;
    // Serialises UpdateStatistics (watchdog and VF mailbox).
    SpinLock m_statisticsLock;
    UCHAR m_extendedParameters[kExtendedParametersBytes];
};
