// The per-adapter root object: NDIS's miniport adapter context for one port
// (one PCI physical function), the owner of every component of the adapter,
// and the holder of what the components share (the interrupt-control block,
// the hardware-layer context, timers, locks, handles).
//
// Components live in two pools (ClassPool): the product pool of the product
// subclass holds the product components, and the framework pool (ClassPool)
// the framework defaults for every slot the product left empty. The adapter
// is deleted only through its virtual destructor, which destroys every
// component and both pools.
//
// The members are public: the components read what they need of their
// adapter directly; the members that change while the adapter runs are
// guarded by the component that owns them.
#pragma once

#include <ndis.h>
#include <ndis/ndis_adapter.h>
#include <ndis/ndis_oid.h>

#include "AdapterSubsystems.h"
#include "AtomicCounter.h"
#include "ConfigurationEnvironment.h"
#include "Event.h"
#include "HardwareLayer/qel_hw.h"
#include "Interrupt/InterruptCtrl.h"
#include "LinkStateRecord.h"
#include "OffloadSettings.h"
#include "Pci.h"
#include "RunDownGate.h"
#include "SpinLock.h"
#include "TimedLock.h"
#include "TraceGlue.h"

class AdapterConfiguration;
class AdapterStateMachine;
class Attributes;
class ClassPool;
class DataCenterBridging;
class DataCenterBridgingConfiguration;
class DeviceResourceContext;
class FirmwareRecoveryMode;
class FrameworkManager;
class HeaderDataSplitConfiguration;
class HwQualityOfService;
class Interrupt;
class Link;
class Message;
class MonitorMode;
class OffloadConfiguration;
class Pci;
class Power;
class ProductCapabilitiesQel;
class ProductGeneralQel;
class ProductHwQualityOfServiceQel;
class ProductLinkQel;
class ProductMonitorModeQel;
class ProductRdmaQel;
class ProductReceiveSideCoalescingQel;
class ProductRequestQel;
class ProductVlanQel;
class QueuePairMgmt;
class RdmaConfiguration;
class RdmaMgmt;
class Receive;
class ReceiveConfiguration;
class ReceiveFilter;
class ReceiveSideCoalescing;
class ReceiveSideScaling;
class ReceiveSideScalingConfiguration;
class RegisterAccess;
class Request;
class ResetAdapter;
class SelectiveSuspendConfiguration;
class SingleRootIoVirtualization;
class SingleRootIoVirtualizationConfiguration;
class Statistics;
class SwitchMgmt;
class SystemProcessorInfo;
class Timestamp;
class Transmit;
class TransmitConfiguration;
class VirtualStationInterfaceManagement;
class VlanConfiguration;
class VmdqOidHandler;
class VmqConfiguration;
class WakeOnLanConfiguration;

// The device's trace tag of an adapter ("%s[%X]" of the driver file name and
// the device index). Allocated before the adapter and freed after it.
struct DriverTagRecord {
    CHAR text[kTraceTagLength];
    ULONG deviceIndex;
};

class AdapterContext;

// The adapter's link in the driver's adapter list.
struct AdapterListLink {
    LIST_ENTRY links;  // first: the list holds the address of the link
    AdapterContext* adapter;
};

// Pool tags of the adapter object and of its trace tag record.
constexpr ULONG kAdapterTag = OsalMakeTag('K', 'v', 'A', 'd');
constexpr ULONG kDriverTagTag = OsalMakeTag('K', 'v', 'T', 'g');

class AdapterContext {
public:
    // Shared-vector release: waits of 10 ms for a vector's DPC to see the
    // release, at most 11 of them.
    static constexpr ULONG kSharedVectorWaitMs = 10;
    static constexpr ULONG kSharedVectorWaits = 11;
    // Pause: the settle time after receive indications stop, and how long
    // sends and receives may take to drain.
    static constexpr ULONG kPauseSettleMs = 5;
    static constexpr ULONG kPauseDrainLimitMs = 10000;
    // How long a stop waits for the deferred work inside the run-down gate.
    static constexpr LONG kQuiesceTimeoutMs = 300000;
    // The watchdog's period.
    static constexpr ULONG kWatchdogPeriodMs = 1000;
    // The pause of a start before it touches the device.
    static constexpr ULONG kStartDelayMs = 10;
    // Scatter-gather DMA: the largest mapping, and the flags (64-bit
    // addresses, from NDIS 6.50 also the version-3 HAL interface).
    static constexpr ULONG kMaximumPhysicalMapping = 0xFAF0;
    static constexpr ULONG kScatterGatherFlags = 0x1;
    static constexpr ULONG kScatterGatherFlags650 = 0x3;

    // Links the adapter into the driver's adapter list and allocates the
    // interrupt-control block's per-vector arrays. `status` receives the
    // outcome; the object exists in any case and the caller destroys it.
    AdapterContext(NDIS_HANDLE miniportAdapterHandle, NDIS_HANDLE configurationHandle, DriverTagRecord* driverTag,
                   DeviceResourceContext* deviceResourceContext, NTSTATUS* status);
    virtual ~AdapterContext() { Teardown(); }

    AdapterContext(const AdapterContext&) = delete;
    AdapterContext& operator=(const AdapterContext&) = delete;

    // ---- the table of virtual operations
    // The framework defaults for every slot still empty.
    virtual NTSTATUS CreateComponents() { return CreateFrameworkComponents(); }
    // The product's periodic work of the watchdog; nothing in the framework.
    virtual void OnWatchdogTimer(AdapterContext* adapter) {}

    // ---- initialisation and start
    // Reads the adapter keywords and validates them; always succeeds.
    NTSTATUS ReadConfiguration();
    NTSTATUS ValidateConfiguration();
    // The body of InitializeEx after the adapter was created, in its fixed
    // order; a failure ends it with its status (the caller unwinds).
    NTSTATUS Initialize(PNDIS_MINIPORT_INIT_PARAMETERS parameters, DeviceResourceContext* deviceResourceContext);
    // The limited bring-up of a device whose firmware is in recovery mode.
    NTSTATUS InitializeRecoveryMode(PNDIS_MINIPORT_INIT_PARAMETERS parameters);
    NTSTATUS RegisterScatterGatherDma();
    NTSTATUS ReadPermanentAddress();
    // The start sequence shared by initialisation (FALSE, 0), the reset work
    // item and the diagnostic restart; rdmaRelay 1 tells the RDMA library.
    NTSTATUS StartAdapter(BOOLEAN reset, ULONG rdmaRelay);
    NTSTATUS BringUpDataPath(BOOLEAN reset, ULONG rdmaRelay);
    void LogStarted(BOOLEAN reset, BOOLEAN notStopped, BOOLEAN wasResetting);
    NTSTATUS LogStartedInRecovery();
    // The watchdog (1000 ms, periodic); not armed here.
    void InitializeTimers();
    // One watchdog tick; the context is the adapter.
    static VOID WatchdogCallback(PVOID context, ::Event* event);
    // Adapters whose halt could not prove that their deferred work had
    // ended: freed here once that work has left the run-down gate.
    static void ReleaseParkedAdapters();

    // ---- pause and restart (the bodies of AdapterStateMachine's)
    NTSTATUS Pause();
    NTSTATUS Restart();

    // ---- stop, halt and release
    // Stops data path and hardware; flushSends completes the pending sends.
    void StopAdapter(BOOLEAN flushSends);
    void StopHardware(BOOLEAN flushSends);
    // The stop of an adapter in firmware recovery mode.
    NTSTATUS LogStopped();
    // Takes the run-down gate exclusively (up to 300 s) and releases it.
    void QuiesceDeferredWork();
    // Polls once per millisecond, up to limitMs, until sends and receives
    // have drained; the two outcomes.
    void WaitForIdle(ULONG limitMs, BOOLEAN* sendsDrained, BOOLEAN* receivesDrained);
    // Interrupts off, device reset and re-initialisation of the control
    // queues and tables.
    NTSTATUS ResetAndReinitializeHardware(ULONG rdmaRelay);
    // The body of MiniportHaltEx; the adapter no longer exists afterwards.
    void Halt();
    // The body of MiniportShutdownEx.
    void Shutdown();
    // Releases what the adapter set up and deletes it; each step skips what
    // was never set up. Serves halt and a failed initialisation.
    static void ReleaseResources(AdapterContext* adapter);

    // The RDMA library's request to release the vectors it shared with the
    // LAN side, from table entry 0 (includeFirstEntry) or 1.
    void ResetSharedVectorState(BOOLEAN includeFirstEntry);

    // ---- small accessors
    // One operation of a subsystem the lifecycle drives, and one question.
    NTSTATUS RunStep(LifecycleStep step, ULONG_PTR argument = 0) { return Subsystems->Run(this, step, argument); }
    BOOLEAN Ask(LifecycleQuery query, ULONG argument = 0)
    {
        return Subsystems->Query(this, query, argument) != 0 ? TRUE : FALSE;
    }
    const CHAR* GetTraceName() const { return driverTag != NULL ? driverTag->text : NULL; }
    // Work whose owner is not in the driver yet, named "Component::Operation":
    // traces "<what>: stand-in" the first time this adapter comes to it.
    void TraceStandIn(const CHAR* what);
    // The processor and PCI-location record of the device.
    SystemProcessorInfo* GetSystemProcessorInfo() const;
    ConfigurationEnvironment* GetConfigurationEnvironment() { return &m_environment; }
    NDIS_HANDLE GetConfigurationHandle() const { return m_configurationHandle; }
    // The product RDMA hook reports NDK enabled.
    BOOLEAN IsNdkEnabled() const;
    // From NDIS 6.30, the RDMA binding of this adapter is up.
    BOOLEAN IsRdmaBound() const;
    // NdisMIndicateStatusEx from this adapter: `code` with `size` bytes of
    // `buffer`.
    void IndicateStatus(NDIS_STATUS code, PVOID buffer, ULONG size);
    // The adapter of an entry of the driver's adapter list.
    static AdapterContext* FromListEntry(PLIST_ENTRY entry)
    {
        return entry != NULL ? reinterpret_cast<AdapterListLink*>(entry)->adapter : NULL;
    }
    // The adapter of an NDIS adapter context; null for null.
    static AdapterContext* FromHandle(NDIS_HANDLE miniportAdapterContext)
    {
        return static_cast<AdapterContext*>(miniportAdapterContext);
    }

    // ---- members, in their order
    AdapterListLink m_adapterListEntry;
    DriverTagRecord* driverTag;
    ::InterruptCtrl InterruptCtrl;
    ::TransmitConfiguration* TransmitConfiguration;
    ::SingleRootIoVirtualization* SrIov;
    ::AdapterConfiguration* AdapterConfiguration;
    ::Attributes* Attributes;
    ::DataCenterBridging* Dcb;
    ::FirmwareRecoveryMode* FirmwareRecoveryMode;
    ::FrameworkManager* FrameworkManager;
    ::HeaderDataSplitConfiguration* HeaderSplitConfiguration;
    ::Interrupt* Interrupt;
    ::Link* Link;
    ::Message* Message;
    ::OffloadConfiguration* OffloadConfiguration;
    ::Pci* Pci;
    ::Power* Pwr;
    ::WakeOnLanConfiguration* WoL;
    ::SelectiveSuspendConfiguration* SelectiveSuspend;
    ::QueuePairMgmt* QueuePairMgmt;
    ::ReceiveConfiguration* ReceiveConfiguration;
    ::ReceiveFilter* ReceiveFilter;
    ::MonitorMode* MonitorMode;
    ::SingleRootIoVirtualizationConfiguration* SrIovConfiguration;
    ::VmqConfiguration* VmqConfiguration;
    ::VmdqOidHandler* VmdqOidHandler;
    ::RdmaMgmt* RdmaMgmt;
    NET_IFINDEX m_ifIndex;  // kept from NDIS 6.30 for the RDMA library
    ::RdmaConfiguration* RdmaConfiguration;
    ::RegisterAccess* RegisterAccess;
    ::Request* Request;
    ::ResetAdapter* ResetAdapter;
    ::ReceiveSideCoalescing* Rsc;
    ::ReceiveSideScaling* Rss;
    ::ReceiveSideScalingConfiguration* RssConfiguration;
    ::Receive* Receive;
    AdapterStateMachine* State;
    ::Statistics* Statistics;
    ::Statistics* ProductStatistics;
    ::SwitchMgmt* SwitchMgmt;
    ::Transmit* Transmit;
    VlanConfiguration* Vlan;
    VirtualStationInterfaceManagement* VsiMgmt;
    ProductCapabilitiesQel* ProductCapabilities;
    ProductGeneralQel* ProductGeneral;
    ProductHwQualityOfServiceQel* ProductHwQos;
    ProductLinkQel* ProductLink;
    ProductMonitorModeQel* ProductMonitorMode;
    ProductRdmaQel* ProductRdma;
    ProductReceiveSideCoalescingQel* ProductRsc;
    ProductVlanQel* ProductVlan;
    ProductRequestQel* ProductRequest;
    ::ClassPool* ClassPool;
    ::Timestamp* Timestamp;
    DataCenterBridgingConfiguration* DcbConfiguration;
    NDIS_HANDLE m_interruptHandle;
    ULONG m_interruptType;                        // granted: 1 line-based, 2 message-based
    ULONG m_interruptMessageCount;                // of a message-based grant
    PIO_INTERRUPT_MESSAGE_INFO m_messageInfoTable;  // NDIS's, while registered
    DeviceResourceContext* m_deviceResourceContext;  // not owned
    NDIS_HANDLE m_linkWorkItem;
    SpinLock m_linkStateLock;
    BOOLEAN linkInitialized;
    SpinLock m_wakeLock;
    HwQualityOfService* HwQos;
    Event m_watchdog;
    AtomicCounter m_adminQueueWorkCount;
    AtomicCounter m_vfResetWorkCount;
    RunDownGate m_runDownGate;
    NDIS_EVENT m_resetDoneEvent;  // signalled unless a reset runs
    NDIS_HANDLE m_miniportAdapterHandle;
    NDIS_HANDLE m_scatterGatherDmaHandle;
    NDIS_HANDLE m_configurationHandle;
    BOOLEAN m_rdmaUsable;
    // Set when the data path came up, clear while it is down: the receive
    // path indicates nothing while it is clear.
    BOOLEAN m_dataPathEnabled;
    BOOLEAN m_restartInProgress;
    // Set while the RSS component steers the queues of a new table.
    BOOLEAN m_rssSteering;
    qel_hw m_hw;
    // ---- settings other components own
    qel_os_adapter m_hwOs;      // the OS record behind m_hw.adapter
    TimedLock m_requestLock;    // serialises set and method requests
    LinkStateRecord m_linkState;
    PciPowerWords m_pciPowerWords;  // PMC and PMCSR, read by the PCI component
    OffloadSettings m_offloadSettings;  // read and changed by OffloadConfiguration
    // ---- lifecycle
    AdapterSubsystems* Subsystems;  // the subsystems' operations (never null)
    PciRecord m_pciRecord;          // BARs and the register mapping
    // A stop found deferred work still inside the run-down gate after the
    // quiesce time-out: that work may still touch the adapter.
    BOOLEAN m_quiesceTimedOut;
    AdapterListLink m_parkedEntry;  // on the parked list while such work runs
    // The stand-ins this adapter has traced (TraceStandIn).
    static constexpr ULONG kMaxStandIns = 64;
    PVOID volatile m_standInsTraced[kMaxStandIns];

    // The table of the framework's components.
    friend struct AdapterContextComponents;

protected:
    // The framework defaults for every slot still empty.
    NTSTATUS CreateFrameworkComponents();
    // Destroys the framework components and frees the framework pool.
    void ReleaseFrameworkComponents();

private:
    // The destructor's work: off the adapter list, the framework
    // components, the synchronisation objects and the vector arrays.
    void Teardown();

    // What the configuration objects ask of their adapter.
    class Environment : public ConfigurationEnvironment {
    public:
        explicit Environment(AdapterContext* adapter) : m_adapter(adapter) {}

        const char* GetTraceName() const override { return m_adapter->GetTraceName(); }
        ULONG GetNdisVersion() const override;
        ULONG GetRssProcessorCount() const override;
        ULONG GetActiveProcessorCount() const override;
        ULONG GetDeviceRssQueueCapacity() const override;
        BOOLEAN IsLimitedMode() const override;
        BOOLEAN IsQosEnabled() const override;
        BOOLEAN IsTransmitSideScalingEnabled() const override;
        void DisableLocklessTx() override;
        void MarkTransmitSideScalingInUse() override;

    private:
        AdapterContext* m_adapter;
    };

    // Frees what the release of a halted adapter left (the object, its
    // components and pools, the trace tag) once nothing can touch it.
    static void DeleteAdapter(AdapterContext* adapter);

    // The identity words of the PCI configuration space into m_hw.
    NTSTATUS ReadPciDeviceIds();

    Environment m_environment;
};
