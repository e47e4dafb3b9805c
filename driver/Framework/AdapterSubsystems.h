// The adapter's way into the subsystems that initialisation, start, stop,
// halt and the watchdog drive but do not own: interrupts and queue maps,
// PCI, device bring-up and reset, VSI management, queue pairs, DCB, QoS,
// the switch, timestamps, power, RSS, statistics and RDMA.
//
// The lifecycle code names each operation by its step and asks its
// questions by their query; the default table (Default()) carries each one
// to the component that owns it. Another table can take its place for new
// adapters (SetForNewAdapters), so that the order of the steps can be
// followed and any one made to fail.
#pragma once

#include <ndis.h>

class AdapterContext;

enum class LifecycleStep : ULONG {
    // ---- initialisation
    AllocateQueueMaps,  // interrupt purpose ranges and per-message queue maps
    InitializePci,      // argument: the initialisation parameters
    EnableHwDebugMask,
    InitializeVsiManagement,  // result ignored
    InitHardware,             // device bring-up with the pipeline package
    InitializeRssTableSizes,
    BeforeMacAddress,
    ProgramMacAddress,
    ReadKeywords,  // offload, moderation, link, power, timestamp keywords
    ValidateConfiguration,
    PrepareInterrupts,
    AllocateResetWorkItem,
    ResetSriov,
    InitializeMsixAffinity,
    RegisterInterrupts,
    MapMessagesToCpus,
    InitializeQueuePairs,
    InitializeDcb,
    InitializeHwQos,
    InitializeSwitch,
    CreateMainVsi,
    InitializeTimestamps,
    ActivateSwitch,
    UpdateMainVsi,
    SetDefaultVsiSwitching,
    AssignQueuesToVectors,
    ReadStatistics,
    PostAttributeHook,
    RegisterNdk,
    EnableInterrupts,
    EnableDcbMibEvents,  // argument: TRUE on a reset (re-enable), FALSE initially
    StartRdma,
    InitControlQueues,
    IndicateLinkDown,
    // ---- start
    DisableInterrupts,
    ResetHardware,
    RdmaResetStart,
    ReinitAfterReset,
    ReinitializePower,
    StopAllQueues,
    DropPendingSends,
    BringUpHook,
    AddConfiguredVlans,
    ApplyMacConfig,
    ResetStatistics,
    ReapplyPacketFilter,
    RestoreRss,
    ClearVfState,
    ConfigureVectors,
    RestoreQueueAffinities,
    ConfigureSwitch,
    UpdateTunnelPorts,  // argument: TRUE on a reset
    StartHardware,
    StartAllQueues,
    ReapplyFilters,
    ReportDriverVersion,
    RdmaResetEnd,
    InitializeLink,
    ResumeReceive,
    DcbLinkChange,
    RdmaFatalError,
    // ---- stop, halt and shutdown
    StopFwLldp,
    RdmaShutdownBinding,
    AcquireDcbLockForGood,  // fails when the lock was not obtained
    DeleteSwitch,
    NotifyUnload,
    ResetWakeOnHalt,
    ClearNetDirectClassifications,
    RestoreFwLldpOnStop,
    CompletePendingSends,
    StopHardware,
    StoppedHook,
    SetLowPower,
    RdmaAdapterRemoved,
    CancelSriovTimer,
    // ---- release
    FreeLinkWorkItem,
    CloseConfiguration,
    FreeWakeUpPatterns,
    DeregisterInterrupt,
    ReleaseRss,
    ReleaseQueuePairsOfMainVsi,
    UninitializeVsiManagement,
    FreeResetWorkItem,
    CleanupDcb,
    CleanupInterrupt,
    CleanupTimestamps,
    UninitializeQueuePairs,
    ResetSwitch,
    ReleaseHardware,
    DeregisterScatterGatherDma,
    UnmapRegisters,
    FreeQueueMaps,
    // ---- the watchdog
    LinkWatchdogTick,
    RefreshVfStatistics,  // argument: the VF index
    DcbPeriodicWork,
    // ---- power changes
    RdmaPowerDown,  // the RDMA binding down for D3
    RdmaPowerUp,    // and back in D0 (StartRdma follows)
    // ---- attributes
    ReadPciPowerWords,     // the PCI power-management capabilities word
    FillSupportedOidList,  // argument: the general attributes
    Count
};

enum class LifecycleQuery : ULONG {
    RecoveryMode,         // argument: wait for a reset to finish; nonzero when in firmware recovery
    VfMiniport,           // the adapter is a VF device
    ProductVmqEnabled,    // the product reports VMQ enabled
    VmqEnabled,           // the VMQ configuration is enabled
    NdkEnabled,           // the product RDMA hook reports NDK enabled
    RdmaBound,            // the RDMA binding of the adapter is up
    MaxNumVfs,            // of switch component 0
    VfInUse,              // argument: the VF index; its entry in the VF use table is not 0
    PciPmc,               // the PCI power-management capabilities word read last
    DefaultSwitchVPorts,  // vPorts of the default switch
    QueuePairCount,       // of the queue-pair component
    MaxQueuesPerVsi,      // argument: with the RSS flag
    SriovEnabled,
    Count
};

class AdapterSubsystems {
public:
    typedef NTSTATUS (*RunRoutine)(PVOID context, AdapterContext* adapter, LifecycleStep step, ULONG_PTR argument);
    typedef ULONG (*QueryRoutine)(PVOID context, AdapterContext* adapter, LifecycleQuery query, ULONG argument);
    typedef UCHAR* (*MacAddressRoutine)(PVOID context, AdapterContext* adapter, ULONG type);

    constexpr AdapterSubsystems(RunRoutine run, QueryRoutine query, MacAddressRoutine macAddress, PVOID context)
        : m_run(run), m_query(query), m_macAddress(macAddress), m_context(context)
    {
    }

    AdapterSubsystems(const AdapterSubsystems&) = delete;
    AdapterSubsystems& operator=(const AdapterSubsystems&) = delete;

    // One step; its status (STATUS_SUCCESS for a step that has none).
    NTSTATUS Run(AdapterContext* adapter, LifecycleStep step, ULONG_PTR argument)
    {
        return m_run(m_context, adapter, step, argument);
    }
    ULONG Query(AdapterContext* adapter, LifecycleQuery query, ULONG argument)
    {
        return m_query(m_context, adapter, query, argument);
    }
    // The MAC address of `type` (0 current, 1 permanent); null when there is none.
    UCHAR* GetMacAddress(AdapterContext* adapter, ULONG type) { return m_macAddress(m_context, adapter, type); }

    // The table each component owner answers, and its routines.
    static AdapterSubsystems* Default();
    static NTSTATUS DefaultRun(PVOID context, AdapterContext* adapter, LifecycleStep step, ULONG_PTR argument);
    static ULONG DefaultQuery(PVOID context, AdapterContext* adapter, LifecycleQuery query, ULONG argument);
    static UCHAR* DefaultMacAddress(PVOID context, AdapterContext* adapter, ULONG type);
    // The table adapters created from now on use; null puts the default back.
    static void SetForNewAdapters(AdapterSubsystems* table);
    static AdapterSubsystems* ForNewAdapter();

    // The step's name, for traces.
    static const CHAR* NameOf(LifecycleStep step);

private:
    RunRoutine m_run;
    QueryRoutine m_query;
    MacAddressRoutine m_macAddress;
    PVOID m_context;
};
