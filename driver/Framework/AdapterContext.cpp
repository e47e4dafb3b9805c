#include "AdapterContext.h"

#include "EntryPoints/NdisEntryPoint/NdisEntryPoint.h"

#include "AdapterConfiguration.h"
#include "AdapterStateMachine.h"
#include "Attributes.h"
#include "ClassPool.h"
#include "ComponentTable.h"
#include "DataCenterBridging.h"
#include "DataCenterBridgingConfiguration.h"
#include "DeviceResourceContext.h"
#include "DriverGlobals.h"
#include "FirmwareRecoveryMode.h"
#include "FrameworkManager.h"
#include "HeaderDataSplitConfiguration.h"
#include "HwQualityOfService.h"
#include "Interrupt/Interrupt.h"
#include "KorvuMessages.h"
#include "Link.h"
#include "Message.h"
#include "MonitorMode.h"
#include "OffloadConfiguration.h"
#include "OsalTime.h"
#include "OsalUtilities.h"
#include "Pci.h"
#include "Power.h"
#include "Products/ProductGeneralQel.h"
#include "Products/ProductRdmaQel.h"
#include "QueuePairMgmt.h"
#include "RdmaConfiguration.h"
#include "RdmaMgmt.h"
#include "Receive.h"
#include "ReceiveConfiguration.h"
#include "ReceiveFilter.h"
#include "ReceiveSideCoalescing.h"
#include "ReceiveSideScaling.h"
#include "ReceiveSideScalingConfiguration.h"
#include "RegisterAccess.h"
#include "Request.h"
#include "ResetAdapter.h"
#include "SelectiveSuspendConfiguration.h"
#include "SingleRootIoVirtualization.h"
#include "SingleRootIoVirtualizationConfiguration.h"
#include "Statistics.h"
#include "SwitchMgmt.h"
#include "Timestamp.h"
#include "Trace.h"
#include "Transmit.h"
#include "TransmitConfiguration.h"
#include "VirtualStationInterfaceManagement.h"
#include "VlanConfiguration.h"
#include "VmdqOidHandler.h"
#include "VmqConfiguration.h"
#include "WakeOnLanConfiguration.h"

namespace {

// Reports a creation step that did not succeed and passes its status on.
NTSTATUS CreationFailed(const CHAR* step, NTSTATUS status, const CHAR* file, int line)
{
    TraceAssertionFailure(step, file, line);
    return status;
}

void WaitForMutex(PKMUTEX mutex) { KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, NULL); }

}  // namespace

// ---------------------------------------------------------------- construction

AdapterContext::AdapterContext(NDIS_HANDLE miniportAdapterHandle, NDIS_HANDLE configurationHandle,
                               DriverTagRecord* driverTagRecord, DeviceResourceContext* deviceResourceContext,
                               NTSTATUS* status)
    : m_adapterListEntry{},
      driverTag(NULL),
      InterruptCtrl(),
      TransmitConfiguration(NULL),
      SrIov(NULL),
      AdapterConfiguration(NULL),
      Attributes(NULL),
      Dcb(NULL),
      FirmwareRecoveryMode(NULL),
      FrameworkManager(NULL),
      HeaderSplitConfiguration(NULL),
      Interrupt(NULL),
      Link(NULL),
      Message(NULL),
      OffloadConfiguration(NULL),
      Pci(NULL),
      Pwr(NULL),
      WoL(NULL),
      SelectiveSuspend(NULL),
      QueuePairMgmt(NULL),
      ReceiveConfiguration(NULL),
      ReceiveFilter(NULL),
      MonitorMode(NULL),
      SrIovConfiguration(NULL),
      VmqConfiguration(NULL),
      VmdqOidHandler(NULL),
      RdmaMgmt(NULL),
      m_ifIndex(0),
      RdmaConfiguration(NULL),
      RegisterAccess(NULL),
      Request(NULL),
      ResetAdapter(NULL),
      Rsc(NULL),
      Rss(NULL),
      RssConfiguration(NULL),
      Receive(NULL),
      State(NULL),
      Statistics(NULL),
      ProductStatistics(NULL),
      SwitchMgmt(NULL),
      Transmit(NULL),
      Vlan(NULL),
      VsiMgmt(NULL),
      ProductCapabilities(NULL),
      ProductGeneral(NULL),
      ProductHwQos(NULL),
      ProductLink(NULL),
      ProductMonitorMode(NULL),
      ProductRdma(NULL),
      ProductRsc(NULL),
      ProductVlan(NULL),
      ProductRequest(NULL),
      ClassPool(NULL),
      Timestamp(NULL),
      DcbConfiguration(NULL),
      m_interruptHandle(NULL),
      m_interruptType(0),
      m_interruptMessageCount(0),
      m_messageInfoTable(NULL),
      m_deviceResourceContext(NULL),
      m_linkWorkItem(NULL),
      linkInitialized(FALSE),
      HwQos(NULL),
      m_resetDoneEvent{},
      m_miniportAdapterHandle(NULL),
      m_scatterGatherDmaHandle(NULL),
      m_configurationHandle(NULL),
      m_rdmaUsable(FALSE),
      m_restartInProgress(FALSE),
      m_hwOs{},
      m_linkState{},
      m_pciPowerWords{},
      Subsystems(AdapterSubsystems::ForNewAdapter()),
      m_pciRecord{},
      m_quiesceTimedOut(FALSE),
      m_parkedEntry{},
      m_standInsTraced{},
      m_environment(this)
{
    RtlZeroMemory(&m_hw, sizeof(m_hw));

    *status = STATUS_INSUFFICIENT_RESOURCES;
    m_configurationHandle = configurationHandle;
    driverTag = driverTagRecord;
    m_miniportAdapterHandle = miniportAdapterHandle;
    qel_os_adapter_init(&m_hwOs, miniportAdapterHandle, this, NULL);
    m_hw.adapter = &m_hwOs;
    m_deviceResourceContext = deviceResourceContext;

    DriverGlobals& globals = g_driverGlobals;
    WaitForMutex(&globals.adapterListMutex);
    m_adapterListEntry.adapter = this;
    InsertHeadList(&globals.adapterList, &m_adapterListEntry.links);
    KeReleaseMutex(&globals.adapterListMutex, FALSE);

    // One vLock and one enable state per planned message.
    InterruptCtrl.SetAdapter(this);
    if (!InterruptCtrl.AllocateVectorLocks() || !InterruptCtrl.AllocateVectorStates()) {
        *status = STATUS_UNSUCCESSFUL;
    } else {
        *status = ReadPciDeviceIds();
    }

    NdisInitializeEvent(&m_resetDoneEvent);
    NdisSetEvent(&m_resetDoneEvent);

    if (!NT_SUCCESS(*status)) {
        QEL_CHECK(NT_SUCCESS(*status));
        KORVU_TRACE_TAGGED(GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                           "Adapter construction failed: 0x%08X", *status);
    }
}

NTSTATUS AdapterContext::ReadPciDeviceIds()
{
    ::Pci::Settings settings = {};
    settings.miniportHandle = m_miniportAdapterHandle;
    settings.hw = &m_hw;
    settings.ndisVersion = DriverNdisVersion();
    ::Pci reader(settings);
    return reader.ReadDeviceIds();
}

void AdapterContext::Teardown()
{
    DriverGlobals& globals = g_driverGlobals;
    WaitForMutex(&globals.adapterListMutex);
    RemoveEntryList(&m_adapterListEntry.links);
    KeReleaseMutex(&globals.adapterListMutex, FALSE);

    ReleaseFrameworkComponents();

    NdisResetEvent(&m_resetDoneEvent);
    m_runDownGate.Reset();
    InterruptCtrl.FreeVectorStates();
    InterruptCtrl.FreeVectorLocks();
    InterruptCtrl.m_msixAffinityManagement.FreeTables();
}

// ---------------------------------------------------------------- components

// The framework's rows in creation order; the number is each row's place in
// the release.
#define KORVU_ROW(release, member, Type, ...)                                                                 \
    Row { "Create" #Type " (" #member ")", ::ClassPool::SlotSizeOf<Type>(), release, FALSE,                   \
          [](const AdapterContext& a) -> const void* { return a.member; },                                    \
          [](AdapterContext& a, ::ClassPool* pool) { return ::ClassPool::Create<Type>(pool, &a, &a.member, __VA_ARGS__); }, \
          [](AdapterContext& a, ::ClassPool* pool) { ::ClassPool::Destroy(pool, &a.member); } }
#define KORVU_ROW_630(release, member, Type, ...)                                                             \
    Row { "Create" #Type " (" #member ")", ::ClassPool::SlotSizeOf<Type>(), release, TRUE,                    \
          [](const AdapterContext& a) -> const void* { return a.member; },                                    \
          [](AdapterContext& a, ::ClassPool* pool) { return ::ClassPool::Create<Type>(pool, &a, &a.member, __VA_ARGS__); }, \
          [](AdapterContext& a, ::ClassPool* pool) { ::ClassPool::Destroy(pool, &a.member); } }
#define KORVU_REQUIRED(member, fromNdis630)                                                                   \
    Row { #member " != NULL", 0, Row::kNotReleased, fromNdis630,                                              \
          [](const AdapterContext& a) -> const void* { return a.member; }, nullptr, nullptr }

struct AdapterContextComponents {
    using Row = ComponentRow<AdapterContext>;

    static ::Pci::Settings PciSettings(AdapterContext& a)
    {
        ::Pci::Settings settings = {};
        settings.miniportHandle = a.m_miniportAdapterHandle;
        settings.hw = &a.m_hw;
        settings.power = &a.m_pciPowerWords;
        settings.message = a.Message;
        settings.ndisVersion = DriverNdisVersion();
        settings.vfMiniport = a.SrIov != NULL ? a.SrIov->IsVfMiniport() : FALSE;
        settings.sriov = a.SrIovConfiguration;
        settings.vfBarOffset = ::Pci::kDefaultVfBarOffset;
        settings.vfMsixBarIndex = ::Pci::kDefaultVfMsixBarIndex;
        return settings;
    }

    static constexpr Row kRows[] = {
        KORVU_ROW(26, AdapterConfiguration, ::AdapterConfiguration, &a.m_environment, a.m_configurationHandle),
        KORVU_ROW(24, Attributes, ::Attributes, &a),
        KORVU_ROW(23, Dcb, DataCenterBridging, &a, a.ProductCapabilities),
        KORVU_ROW(22, DcbConfiguration, DataCenterBridgingConfiguration, &a.m_environment, a.m_configurationHandle),
        KORVU_ROW(21, FirmwareRecoveryMode, ::FirmwareRecoveryMode, &a),
        KORVU_ROW(20, FrameworkManager, ::FrameworkManager, &a),
        KORVU_ROW(19, HeaderSplitConfiguration, HeaderDataSplitConfiguration, &a),
        KORVU_ROW(25, Timestamp, ::Timestamp, &a),
        KORVU_REQUIRED(Interrupt, FALSE),
        KORVU_REQUIRED(Link, FALSE),
        KORVU_REQUIRED(MonitorMode, FALSE),
        KORVU_ROW(18, Message, ::Message, a.m_miniportAdapterHandle, 0, 0, 0),
        KORVU_ROW(17, OffloadConfiguration, ::OffloadConfiguration, &a, a.ProductCapabilities),
        KORVU_ROW(16, Pci, ::Pci, PciSettings(a)),
        KORVU_ROW(15, Pwr, Power, &a),
        KORVU_ROW(14, WoL, WakeOnLanConfiguration, &a.m_environment, a.m_configurationHandle),
        KORVU_ROW(13, SelectiveSuspend, SelectiveSuspendConfiguration, &a.m_environment, a.m_configurationHandle),
        KORVU_REQUIRED(QueuePairMgmt, FALSE),
        KORVU_REQUIRED(RdmaMgmt, TRUE),
        KORVU_REQUIRED(Receive, FALSE),
        KORVU_ROW(12, ReceiveConfiguration, ::ReceiveConfiguration, &a),
        KORVU_ROW(10, ReceiveFilter, ::ReceiveFilter, &a),
        KORVU_REQUIRED(Request, FALSE),
        KORVU_ROW(11, RegisterAccess, ::RegisterAccess, &a),
        KORVU_ROW(9, ResetAdapter, ::ResetAdapter, &a, a.m_configurationHandle),
        KORVU_ROW(8, Rsc, ReceiveSideCoalescing, &a, a.ProductRsc),
        KORVU_REQUIRED(Rss, FALSE),
        KORVU_ROW_630(6, SrIov, SingleRootIoVirtualization, &a),
        KORVU_REQUIRED(State, FALSE),
        KORVU_REQUIRED(Statistics, FALSE),
        KORVU_REQUIRED(ProductStatistics, FALSE),
        KORVU_ROW(4, SwitchMgmt, ::SwitchMgmt, &a),
        KORVU_REQUIRED(Transmit, FALSE),
        KORVU_ROW(3, TransmitConfiguration, ::TransmitConfiguration, &a),
        KORVU_ROW(0, VsiMgmt, VirtualStationInterfaceManagement, &a),
        KORVU_ROW_630(5, SrIovConfiguration, SingleRootIoVirtualizationConfiguration, &a.m_environment,
                      a.m_configurationHandle),
        KORVU_ROW(2, VmqConfiguration, ::VmqConfiguration, &a.m_environment, a.m_configurationHandle,
                  a.SrIovConfiguration),
        KORVU_ROW(7, RssConfiguration, ReceiveSideScalingConfiguration, &a.m_environment, a.m_configurationHandle,
                  a.VmqConfiguration),
        KORVU_ROW(1, VmdqOidHandler, ::VmdqOidHandler, &a),
        KORVU_REQUIRED(Vlan, FALSE),
        KORVU_REQUIRED(HwQos, FALSE),
    };
    static_assert(ReleasePositionsAreComplete(kRows), "every created component has its own place in the release");
};

#undef KORVU_ROW
#undef KORVU_ROW_630
#undef KORVU_REQUIRED

NTSTATUS AdapterContext::CreateFrameworkComponents()
{
    const BOOLEAN ndis630 = DriverNdisVersion() >= kNdisVersion630 ? TRUE : FALSE;
    using Pool = ::ClassPool;
    using Row = AdapterContextComponents::Row;

    ULONG size = 0;
    for (const Row& row : AdapterContextComponents::kRows) {
        if ((ndis630 || !row.fromNdis630) && row.get(*this) == NULL) {
            size += row.slotSize;
        }
    }

    NTSTATUS status = STATUS_SUCCESS;
    ClassPool = Pool::Allocate(&status, m_miniportAdapterHandle, size);
    if (ClassPool == NULL) {
        return CreationFailed("ClassPool != NULL", status, __FILE__, __LINE__);
    }

    for (const Row& row : AdapterContextComponents::kRows) {
        if ((!ndis630 && row.fromNdis630) || row.get(*this) != NULL) {
            continue;
        }
        status = row.create != NULL ? row.create(*this, ClassPool) : STATUS_UNSUCCESSFUL;
        if (!NT_SUCCESS(status)) {
            return CreationFailed(row.failure, status, __FILE__, __LINE__);
        }
    }

    if (!ClassPool->IsEmpty()) {
        QEL_CHECK(ClassPool->IsEmpty());
    }
    return STATUS_SUCCESS;
}

void AdapterContext::ReleaseFrameworkComponents()
{
    ReleaseComponents(AdapterContextComponents::kRows, *this, ClassPool);
    ::ClassPool::Free(ClassPool);
    ClassPool = NULL;
}

// ---------------------------------------------------------------- accessors

SystemProcessorInfo* AdapterContext::GetSystemProcessorInfo() const
{
    return m_deviceResourceContext != NULL ? &m_deviceResourceContext->GetSystemProcessorInfo() : NULL;
}

namespace {

BOOLEAN SameName(const CHAR* a, const CHAR* b)
{
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b ? TRUE : FALSE;
}

}  // namespace

void AdapterContext::TraceStandIn(const CHAR* what)
{
    // Each slot is claimed once, so a name is traced once even when two
    // paths reach the same stand-in together; past the last slot every
    // further stand-in is still traced.
    for (ULONG i = 0; i < kMaxStandIns; ++i) {
        const CHAR* seen = static_cast<const CHAR*>(m_standInsTraced[i]);
        if (seen == NULL) {
            seen = static_cast<const CHAR*>(
                InterlockedCompareExchangePointer(&m_standInsTraced[i], const_cast<CHAR*>(what), NULL));
            if (seen == NULL) {
                break;
            }
        }
        if (SameName(seen, what)) {
            return;
        }
    }
    KORVU_TRACE_TAGGED(GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_INIT, "%s: stand-in", what);
}

BOOLEAN AdapterContext::IsNdkEnabled() const { return ProductRdma != NULL && ProductRdma->IsNdkEnabled(); }

BOOLEAN AdapterContext::IsRdmaBound() const
{
    return DriverNdisVersion() >= kNdisVersion630 && RdmaMgmt != NULL && RdmaMgmt->IsBound() ? TRUE : FALSE;
}

ULONG AdapterContext::Environment::GetNdisVersion() const { return DriverNdisVersion(); }

ULONG AdapterContext::Environment::GetRssProcessorCount() const
{
    const SystemProcessorInfo* info = m_adapter->GetSystemProcessorInfo();
    return info != NULL ? info->GetRssProcessorCount() : 1;
}

ULONG AdapterContext::Environment::GetActiveProcessorCount() const
{
    const SystemProcessorInfo* info = m_adapter->GetSystemProcessorInfo();
    return info != NULL ? info->GetActiveProcessorCount() : 1;
}

ULONG AdapterContext::Environment::GetDeviceRssQueueCapacity() const
{
    return m_adapter->m_deviceResourceContext != NULL ? m_adapter->m_deviceResourceContext->GetNumRssQueues() : 1;
}

BOOLEAN AdapterContext::Environment::IsLimitedMode() const
{
    return m_adapter->FirmwareRecoveryMode != NULL && m_adapter->FirmwareRecoveryMode->IsLimitedMode();
}

BOOLEAN AdapterContext::Environment::IsQosEnabled() const
{
    return m_adapter->DcbConfiguration != NULL && m_adapter->DcbConfiguration->GetQos() != 0;
}

BOOLEAN AdapterContext::Environment::IsTransmitSideScalingEnabled() const
{
    return m_adapter->TransmitConfiguration != NULL && m_adapter->TransmitConfiguration->GetEnableTss() != 0;
}

void AdapterContext::Environment::DisableLocklessTx()
{
    if (m_adapter->TransmitConfiguration != NULL) {
        m_adapter->TransmitConfiguration->DisableLocklessTx();
    }
}

void AdapterContext::Environment::MarkTransmitSideScalingInUse() { m_adapter->InterruptCtrl.MarkTransmitSideScalingInUse(); }

// ---------------------------------------------------------------- pause and restart

NTSTATUS AdapterContext::Pause()
{
    if (IsRdmaBound()) {
        RdmaMgmt->SuspendResumeAll(TRUE);
    }
    const BOOLEAN dcbLocked = Dcb->AcquireChangeLock();
    KORVU_TRACE_TAGGED(GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL, "Pause: DCB change lock %s",
                       dcbLocked ? "taken" : "not obtained");
    if (!State->internalPause) {
        State->m_ndisState = NdisState::Pausing;
    }
    Receive->OnPause();
    OsalDelayMs(kPauseSettleMs, TRUE);

    BOOLEAN sendsDrained = FALSE;
    BOOLEAN receivesDrained = FALSE;
    WaitForIdle(kPauseDrainLimitMs, &sendsDrained, &receivesDrained);
    if (!sendsDrained) {
        QEL_CHECK(sendsDrained);
        VsiMgmt->FlushPendingSends(TRUE);
    }
    if (!receivesDrained) {
        QEL_CHECK(receivesDrained);
        KORVU_TRACE_TAGGED(GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "Pause: NDIS still holds %u received packets", Receive->GetPacketsHeldByNdis());
    }
    if (!State->internalPause) {
        State->m_ndisState = NdisState::Paused;
    }
    if (dcbLocked) {
        Dcb->ReleaseChangeLock();
    }
    return STATUS_SUCCESS;
}

NTSTATUS AdapterContext::Restart()
{
    const BOOLEAN dcbLocked = Dcb->AcquireChangeLock();
    KORVU_TRACE_TAGGED(GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL, "Restart: DCB change lock %s",
                       dcbLocked ? "taken" : "not obtained");
    if (!State->internalRestart) {
        QEL_CHECK(State->m_ndisState == NdisState::Paused);
        State->m_ndisState = NdisState::Restarting;
    }
    if (State->m_adapterState == AdapterState::Running && !FirmwareRecoveryMode->IsRecoveryMode(FALSE) &&
        linkInitialized) {
        Receive->OnRestart();
    }
    if (!State->internalRestart) {
        State->m_ndisState = NdisState::Running;
    }
    if (dcbLocked) {
        Dcb->ReleaseChangeLock();
    }
    if (IsRdmaBound()) {
        RdmaMgmt->SuspendResumeAll(FALSE);
    }
    return STATUS_SUCCESS;
}

void AdapterContext::WaitForIdle(ULONG limitMs, BOOLEAN* sendsDrained, BOOLEAN* receivesDrained)
{
    const auto sendsIdle = [this]() {
        return Transmit->GetPendingNbCount(-1) == 0 && Transmit->GetDescriptorsInUse(-1) == 0 ? TRUE : FALSE;
    };
    const auto receivesIdle = [this]() { return Receive->GetPacketsHeldByNdis() == 0 ? TRUE : FALSE; };
    BOOLEAN sends = sendsIdle();
    BOOLEAN receives = receivesIdle();
    for (ULONG waitedMs = 0; !(sends && receives) && waitedMs < limitMs; ++waitedMs) {
        OsalDelayMs(1, TRUE);
        if (!sends) {
            sends = sendsIdle();
        }
        if (!receives) {
            receives = receivesIdle();
        }
    }
    *sendsDrained = sends;
    *receivesDrained = receives;
}

// ---------------------------------------------------------------- initialisation

namespace {

// Traces a failed step of the lifecycle and passes its status on.
NTSTATUS StepFailed(AdapterContext* adapter, const CHAR* what, NTSTATUS status)
{
    KORVU_TRACE_TAGGED(adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT, "%s failed: 0x%08X", what,
                       status);
    return status;
}

#define KORVU_STEP(step)                                                           \
    do {                                                                           \
        const NTSTATUS stepStatus = RunStep(LifecycleStep::step);                  \
        if (stepStatus != STATUS_SUCCESS) {                                           \
            return StepFailed(this, #step, stepStatus);                            \
        }                                                                          \
    } while (0)

#define KORVU_CALL(expression, what)                                               \
    do {                                                                           \
        const NTSTATUS callStatus = (expression);                                  \
        if (callStatus != STATUS_SUCCESS) {                                           \
            return StepFailed(this, what, callStatus);                             \
        }                                                                          \
    } while (0)

// The driver-wide list of adapters whose release waits for deferred work.
LIST_ENTRY g_parkedAdapters;

PLIST_ENTRY ParkedAdapters()
{
    if (g_parkedAdapters.Flink == NULL) {
        InitializeListHead(&g_parkedAdapters);
    }
    return &g_parkedAdapters;
}

}  // namespace

NTSTATUS AdapterContext::ReadConfiguration()
{
    Message->ReadAdapterName(m_configurationHandle);
    Message->ReadEventFilter(&m_environment, m_configurationHandle);
    RunStep(LifecycleStep::ReadKeywords);
    return ValidateConfiguration();
}

NTSTATUS AdapterContext::ValidateConfiguration()
{
    RunStep(LifecycleStep::ValidateConfiguration);
    return STATUS_SUCCESS;
}

NTSTATUS AdapterContext::Initialize(PNDIS_MINIPORT_INIT_PARAMETERS parameters,
                                    DeviceResourceContext* deviceResourceContext)
{
    const ULONG ndisVersion = DriverNdisVersion();
    m_deviceResourceContext = deviceResourceContext;

    KORVU_STEP(AllocateQueueMaps);
    KORVU_CALL(RunStep(LifecycleStep::InitializePci, reinterpret_cast<ULONG_PTR>(parameters)), "InitializePci");
    KORVU_STEP(EnableHwDebugMask);
    KORVU_CALL(Attributes->RegisterRegistrationAttributes(), "RegisterRegistrationAttributes");
    KORVU_CALL(RegisterScatterGatherDma(), "RegisterScatterGatherDma");

    if (Ask(LifecycleQuery::RecoveryMode, TRUE)) {
        return InitializeRecoveryMode(parameters);
    }

    RunStep(LifecycleStep::InitializeVsiManagement);  // its result does not matter here
    if (ndisVersion >= kNdisVersion630 && Ask(LifecycleQuery::VfMiniport)) {
        const NTSTATUS status = Attributes->RegisterHardwareAssistAttributes();
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    KORVU_STEP(InitHardware);
    RunStep(LifecycleStep::InitializeRssTableSizes);
    {
        const NTSTATUS status = ReadPermanentAddress();
        if (!NT_SUCCESS(status)) {
            Message->LogEvent(static_cast<ULONG>(EVENT_INVALID_MAC_ADDRESS));
            return StepFailed(this, "ReadPermanentAddress", status);
        }
    }
    ValidateConfiguration();
    InitializeTimers();
    RunStep(LifecycleStep::PrepareInterrupts);
    KORVU_STEP(AllocateResetWorkItem);
    if (ndisVersion >= kNdisVersion630) {
        RunStep(LifecycleStep::ResetSriov);
    }
    m_deviceResourceContext =
        parameters != NULL ? static_cast<DeviceResourceContext*>(parameters->MiniportAddDeviceContext) : deviceResourceContext;
    KORVU_STEP(InitializeMsixAffinity);
    KORVU_STEP(RegisterInterrupts);
    RunStep(LifecycleStep::MapMessagesToCpus);
    KORVU_STEP(InitializeQueuePairs);
    KORVU_STEP(InitializeDcb);
    KORVU_STEP(InitializeHwQos);
    KORVU_STEP(InitializeSwitch);
    KORVU_STEP(CreateMainVsi);
    KORVU_STEP(InitializeTimestamps);
    if (Ask(LifecycleQuery::ProductVmqEnabled)) {
        KORVU_STEP(ActivateSwitch);
        RunStep(LifecycleStep::UpdateMainVsi);
        KORVU_STEP(SetDefaultVsiSwitching);
    }
    KORVU_CALL(Attributes->RegisterGeneralAttributes(), "RegisterGeneralAttributes");
    RunStep(LifecycleStep::AssignQueuesToVectors);
    KORVU_STEP(ReadStatistics);
    KORVU_STEP(PostAttributeHook);
    KORVU_CALL(StartAdapter(FALSE, 0), "StartAdapter");

    NTSTATUS rdmaStatus = STATUS_NOT_SUPPORTED;
    if (ndisVersion >= kNdisVersion630) {
        m_ifIndex = parameters != NULL ? parameters->IfIndex : 0;
        rdmaStatus = RunStep(LifecycleStep::RegisterNdk);
        if (!NT_SUCCESS(rdmaStatus)) {
            KORVU_TRACE_TAGGED(GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_INIT,
                               "RDMA registration failed: 0x%08X", rdmaStatus);
        }
    }
    State->m_ndisState = NdisState::Paused;
    RunStep(LifecycleStep::EnableInterrupts);
    RunStep(LifecycleStep::EnableDcbMibEvents, FALSE);
    if (NT_SUCCESS(rdmaStatus) && Ask(LifecycleQuery::NdkEnabled)) {
        RunStep(LifecycleStep::StartRdma);
    }
    m_watchdog.StartTimer();
    return STATUS_SUCCESS;
}

NTSTATUS AdapterContext::InitializeRecoveryMode(PNDIS_MINIPORT_INIT_PARAMETERS parameters)
{
    RunStep(LifecycleStep::InitializeVsiManagement);
    KORVU_STEP(InitControlQueues);
    Message->LogEvent(static_cast<ULONG>(EVENT_FW_RECOVERY_MODE));
    if (parameters != NULL) {
        m_deviceResourceContext = static_cast<DeviceResourceContext*>(parameters->MiniportAddDeviceContext);
    }
    KORVU_STEP(InitializeMsixAffinity);
    KORVU_STEP(RegisterInterrupts);
    RunStep(LifecycleStep::MapMessagesToCpus);
    KORVU_STEP(InitializeQueuePairs);
    KORVU_CALL(Attributes->RegisterGeneralAttributes(), "RegisterGeneralAttributes");
    KORVU_STEP(AllocateResetWorkItem);
    KORVU_STEP(ConfigureVectors);
    State->m_adapterState = AdapterState::Running;
    RunStep(LifecycleStep::EnableInterrupts);
    RunStep(LifecycleStep::IndicateLinkDown);
    State->m_ndisState = NdisState::Paused;
    FirmwareRecoveryMode->LatchRecoveryMode();
    return STATUS_SUCCESS;
}

NTSTATUS AdapterContext::RegisterScatterGatherDma()
{
    NDIS_SG_DMA_DESCRIPTION description;
    RtlZeroMemory(&description, sizeof(description));
    description.Header.Type = NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION;
    description.Header.Revision = NDIS_SG_DMA_DESCRIPTION_REVISION_1;
    description.Header.Size = NDIS_SIZEOF_SG_DMA_DESCRIPTION_REVISION_1;
    description.Flags = DriverNdisVersion() >= kNdisVersion650 ? kScatterGatherFlags650 : kScatterGatherFlags;
    description.MaximumPhysicalMapping = kMaximumPhysicalMapping;
    description.ProcessSGListHandler = MiniportProcessSgList;
    description.SharedMemAllocateCompleteHandler = NULL;
    NDIS_HANDLE handle = NULL;
    const NDIS_STATUS status = NdisMRegisterScatterGatherDma(m_miniportAdapterHandle, &description, &handle);
    if (status != NDIS_STATUS_SUCCESS) {
        Message->LogEvent(static_cast<ULONG>(EVENT_SCATTER_GATHER_FAILED));
        return status;
    }
    m_scatterGatherDmaHandle = handle;
    return STATUS_SUCCESS;
}

NTSTATUS AdapterContext::ReadPermanentAddress()
{
    RunStep(LifecycleStep::BeforeMacAddress);
    const UCHAR* permanent = Subsystems->GetMacAddress(this, ProductGeneralQel::MacAddressPermanent);
    if (permanent == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (!IsValidUnicastMac(permanent) && !AdapterConfiguration->IsLaaTestMode()) {
        KORVU_TRACE_TAGGED(GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                           "Permanent address %02X-%02X-%02X-%02X-%02X-%02X is not a unicast address", permanent[0],
                           permanent[1], permanent[2], permanent[3], permanent[4], permanent[5]);
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR* current = Subsystems->GetMacAddress(this, ProductGeneralQel::MacAddressCurrent);
    if (!QEL_CHECK(current != NULL)) {
        return STATUS_UNSUCCESSFUL;
    }
    const UCHAR* override = AdapterConfiguration->GetNetworkAddressOverride();
    if (override != NULL && IsValidUnicastMac(override)) {
        RtlCopyMemory(current, override, 6);
        if (!NT_SUCCESS(RunStep(LifecycleStep::ProgramMacAddress))) {
            return STATUS_UNSUCCESSFUL;
        }
    } else if (current != permanent) {
        RtlCopyMemory(current, permanent, 6);
    }
    if (!IsValidUnicastMac(current)) {
        QEL_CHECK(IsValidUnicastMac(current));
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- start

NTSTATUS AdapterContext::StartAdapter(BOOLEAN reset, ULONG rdmaRelay)
{
    if (Ask(LifecycleQuery::RecoveryMode, FALSE) || FirmwareRecoveryMode->IsRecoveryModeLatched()) {
        return LogStartedInRecovery();
    }
    const ULONG state = State->m_adapterState;
    const BOOLEAN notStopped = state != AdapterState::Stopped ? TRUE : FALSE;
    const BOOLEAN wasResetting = state == AdapterState::Resetting ? TRUE : FALSE;
    if (state == AdapterState::Stopped || state == AdapterState::Resetting) {
        m_restartInProgress = TRUE;
    }
    if (state == AdapterState::Running) {
        return STATUS_SUCCESS;
    }
    OsalDelayMs(kStartDelayMs, TRUE);
    NTSTATUS status = STATUS_SUCCESS;
    if (reset) {
        State->m_adapterState = AdapterState::Resetting;
        status = ResetAndReinitializeHardware(rdmaRelay);
    }
    if (NT_SUCCESS(status)) {
        status = BringUpDataPath(reset, rdmaRelay);
    }
    if (NT_SUCCESS(status)) {
        LogStarted(reset, notStopped, wasResetting);
    } else {
        if (rdmaRelay == 1) {
            RunStep(LifecycleStep::RdmaFatalError);
        }
        State->m_adapterState = AdapterState::StartFailed;
    }
    m_restartInProgress = FALSE;
    return status;
}

NTSTATUS AdapterContext::ResetAndReinitializeHardware(ULONG rdmaRelay)
{
    RunStep(LifecycleStep::DisableInterrupts);
    State->hardwareResetInProgress = TRUE;
    KORVU_STEP(ResetHardware);
    if (rdmaRelay == 1) {
        RunStep(LifecycleStep::RdmaResetStart);
    }
    KORVU_STEP(ReinitAfterReset);
    return STATUS_SUCCESS;
}

NTSTATUS AdapterContext::BringUpDataPath(BOOLEAN reset, ULONG rdmaRelay)
{
    const ULONG ndisVersion = DriverNdisVersion();
    // The run-down gate is open again here: the quiesce of a stop releases
    // it at once. It is not reset, so that deferred work that entered since
    // keeps its purpose and no purpose runs twice at once.
    State->m_adapterState = AdapterState::Initializing;
    KORVU_STEP(ReinitializePower);
    if (reset) {
        RunStep(LifecycleStep::StopAllQueues);
    }
    RunStep(LifecycleStep::DropPendingSends);
    if (RunStep(LifecycleStep::BringUpHook) == STATUS_UNSUCCESSFUL) {
        return StepFailed(this, "BringUpHook", STATUS_UNSUCCESSFUL);
    }
    RunStep(LifecycleStep::AddConfiguredVlans);
    RunStep(LifecycleStep::ApplyMacConfig);
    RunStep(LifecycleStep::ResetStatistics);
    KORVU_STEP(ReapplyPacketFilter);
    RunStep(LifecycleStep::RestoreRss);
    if (ndisVersion >= kNdisVersion630) {
        RunStep(LifecycleStep::ClearVfState);
    }
    KORVU_STEP(ConfigureVectors);
    const BOOLEAN vmq = Ask(LifecycleQuery::VmqEnabled);
    if (vmq) {
        RunStep(LifecycleStep::RestoreQueueAffinities);
    }
    KORVU_STEP(ConfigureSwitch);
    if (ndisVersion >= kNdisVersion650) {
        RunStep(LifecycleStep::UpdateTunnelPorts);
    }
    KORVU_STEP(StartHardware);
    RunStep(LifecycleStep::StartAllQueues);
    if (vmq) {
        RunStep(LifecycleStep::ReapplyFilters);
    }
    KORVU_STEP(ReportDriverVersion);
    if (rdmaRelay == 1 && reset) {
        const NTSTATUS status = RunStep(LifecycleStep::RdmaResetEnd);
        if (!NT_SUCCESS(status)) {
            StepFailed(this, "RdmaResetEnd", status);
        }
    }
    m_rdmaUsable = RdmaConfiguration != NULL && vmq && Ask(LifecycleQuery::NdkEnabled) ? TRUE : FALSE;
    const NTSTATUS linkStatus = RunStep(LifecycleStep::InitializeLink);
    linkInitialized = NT_SUCCESS(linkStatus) ? TRUE : FALSE;
    if (!linkInitialized) {
        StepFailed(this, "InitializeLink", linkStatus);
        QEL_CHECK(NT_SUCCESS(linkStatus));
    }
    return STATUS_SUCCESS;
}

void AdapterContext::LogStarted(BOOLEAN reset, BOOLEAN notStopped, BOOLEAN wasResetting)
{
    State->m_adapterState = AdapterState::Running;
    if (State->m_ndisState != NdisState::Initializing) {
        RunStep(LifecycleStep::EnableInterrupts);
    }
    State->hardwareResetInProgress = FALSE;
    if (State->m_ndisState == NdisState::Running && linkInitialized) {
        RunStep(LifecycleStep::ResumeReceive);
    }
    Message->LogEvent(static_cast<ULONG>(EVENT_DRIVER_STARTED));
    if (reset) {
        RunStep(LifecycleStep::EnableDcbMibEvents, wasResetting ? TRUE : FALSE);
        RunStep(LifecycleStep::DcbLinkChange);
    }
}

NTSTATUS AdapterContext::LogStartedInRecovery()
{
    State->m_adapterState = AdapterState::Running;
    RunStep(LifecycleStep::IndicateLinkDown);
    Message->LogEvent(static_cast<ULONG>(EVENT_DRIVER_STARTED));
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- the watchdog

void AdapterContext::InitializeTimers()
{
    m_watchdog.InitializeTimer(WatchdogCallback, kWatchdogPeriodMs, this, m_miniportAdapterHandle, 1);
}

VOID AdapterContext::WatchdogCallback(PVOID context, ::Event* event)
{
    AdapterContext* adapter = FromHandle(context);
    if (adapter == NULL || adapter->State->m_adapterState != AdapterState::Running) {
        return;
    }
    if (!adapter->m_runDownGate.Enter(RunDownGate::PurposeWatchdog, 0)) {
        return;
    }
    adapter->RunStep(LifecycleStep::LinkWatchdogTick);
    adapter->OnWatchdogTimer(adapter);
    adapter->m_runDownGate.Leave(RunDownGate::PurposeWatchdog);
}

// ---------------------------------------------------------------- stop and halt

void AdapterContext::StopAdapter(BOOLEAN flushSends)
{
    if (FirmwareRecoveryMode->IsRecoveryModeLatched() || Ask(LifecycleQuery::RecoveryMode, FALSE)) {
        LogStopped();
        return;
    }
    RunStep(LifecycleStep::ClearNetDirectClassifications);
    RunStep(LifecycleStep::RestoreFwLldpOnStop);
    const ULONG state = State->m_adapterState;
    if (state == AdapterState::Stopped) {
        return;
    }
    if (state == AdapterState::Removed) {
        // The device is gone: nothing may touch it.
        RunStep(LifecycleStep::IndicateLinkDown);
        RunStep(LifecycleStep::CompletePendingSends);
        return;
    }
    StopHardware(flushSends);
}

void AdapterContext::StopHardware(BOOLEAN flushSends)
{
    State->m_adapterState = AdapterState::Stopped;
    QuiesceDeferredWork();
    RunStep(LifecycleStep::IndicateLinkDown);
    if (flushSends) {
        RunStep(LifecycleStep::CompletePendingSends);
    }
    RunStep(LifecycleStep::StopHardware);
    NTSTATUS status = ResetAndReinitializeHardware(0);
    if (!NT_SUCCESS(status)) {
        KORVU_TRACE_TAGGED(GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "Stop: hardware reset and re-initialisation failed: 0x%08X", status);
    }
    Message->LogEvent(static_cast<ULONG>(EVENT_DRIVER_STOPPED));
}

NTSTATUS AdapterContext::LogStopped()
{
    QuiesceDeferredWork();
    RunStep(LifecycleStep::IndicateLinkDown);
    State->m_adapterState = AdapterState::Stopped;
    Message->LogEvent(static_cast<ULONG>(EVENT_DRIVER_STOPPED));
    NTSTATUS status = RunStep(LifecycleStep::StoppedHook);
    if (!NT_SUCCESS(status)) {
        KORVU_TRACE_TAGGED(GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "Stop in recovery mode: product hook failed: 0x%08X", status);
    }
    return status;
}

void AdapterContext::QuiesceDeferredWork()
{
    if (m_runDownGate.AcquireExclusive(kQuiesceTimeoutMs, FALSE)) {
        return;
    }
    // The work still inside may touch the adapter: the release keeps what
    // it may touch until it has left.
    m_quiesceTimedOut = TRUE;
    KORVU_TRACE_TAGGED(GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                       "Deferred work still running after %d ms", kQuiesceTimeoutMs);
}

void AdapterContext::Halt()
{
    RunStep(LifecycleStep::StopFwLldp);
    if (DriverNdisVersion() >= kNdisVersion630 && Ask(LifecycleQuery::RdmaBound)) {
        RunStep(LifecycleStep::RdmaShutdownBinding);
    }
    // Taken for good: the adapter is destroyed below.
    const NTSTATUS dcbLock = RunStep(LifecycleStep::AcquireDcbLockForGood);
    KORVU_TRACE_TAGGED(GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL, "Halt: DCB change lock %s",
                       NT_SUCCESS(dcbLock) ? "taken" : "not obtained");
    QEL_CHECK(State->m_ndisState == NdisState::Paused);
    State->m_ndisState = NdisState::Halted;
    if (Ask(LifecycleQuery::VmqEnabled)) {
        RunStep(LifecycleStep::DeleteSwitch);
    }
    if (State->m_adapterState != AdapterState::Removed) {
        RunStep(LifecycleStep::NotifyUnload);
        RunStep(LifecycleStep::ResetWakeOnHalt);
    }
    StopAdapter(TRUE);
    m_watchdog.CancelTimer();
    if (DriverNdisVersion() >= kNdisVersion630) {
        RunStep(LifecycleStep::CancelSriovTimer);
    }
    ReleaseResources(this);
}

void AdapterContext::Shutdown()
{
    QEL_CHECK(State->m_ndisState >= NdisState::Paused);
    State->m_ndisState = NdisState::ShutDown;
    RunStep(LifecycleStep::SetLowPower);
    StopAdapter(FALSE);
    if (Ask(LifecycleQuery::NdkEnabled)) {
        RunStep(LifecycleStep::RdmaAdapterRemoved);
    }
}

void AdapterContext::ReleaseResources(AdapterContext* adapter)
{
    if (adapter == NULL) {
        return;
    }
    if (!adapter->m_quiesceTimedOut || adapter->m_runDownGate.TryAcquireExclusive(0)) {
        DeleteAdapter(adapter);
        return;
    }
    // Deferred work is still inside the gate. What NDIS takes back when
    // halt returns goes now; everything the work may touch (components,
    // work items, the object itself) stays until it has left.
    KORVU_TRACE_TAGGED(adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                       "Halt: adapter kept until its deferred work has ended");
    adapter->RunStep(LifecycleStep::CloseConfiguration);
    adapter->RunStep(LifecycleStep::DeregisterInterrupt);
    adapter->RunStep(LifecycleStep::DeregisterScatterGatherDma);
    DriverGlobals& globals = g_driverGlobals;
    WaitForMutex(&globals.adapterListMutex);
    RemoveEntryList(&adapter->m_adapterListEntry.links);
    InitializeListHead(&adapter->m_adapterListEntry.links);
    adapter->m_parkedEntry.adapter = adapter;
    InsertTailList(ParkedAdapters(), &adapter->m_parkedEntry.links);
    KeReleaseMutex(&globals.adapterListMutex, FALSE);
}

void AdapterContext::ReleaseParkedAdapters()
{
    DriverGlobals& globals = g_driverGlobals;
    for (;;) {
        AdapterContext* done = NULL;
        WaitForMutex(&globals.adapterListMutex);
        PLIST_ENTRY head = ParkedAdapters();
        for (PLIST_ENTRY entry = head->Flink; entry != head; entry = entry->Flink) {
            AdapterContext* adapter = FromListEntry(entry);
            if (adapter->m_runDownGate.TryAcquireExclusive(0)) {
                RemoveEntryList(entry);
                done = adapter;
                break;
            }
        }
        KeReleaseMutex(&globals.adapterListMutex, FALSE);
        if (done == NULL) {
            return;
        }
        DeleteAdapter(done);
    }
}

void AdapterContext::DeleteAdapter(AdapterContext* adapter)
{
    // The tag record outlives the adapter object.
    DriverTagRecord* tag = adapter->driverTag;
    // The releases in their order; a component release runs only when the
    // creation made every component it reaches.
    struct Release {
        LifecycleStep step;
        bool component;
    };
    static const Release kReleases[] = {
        {LifecycleStep::FreeLinkWorkItem, false},
        {LifecycleStep::CloseConfiguration, false},
        {LifecycleStep::FreeWakeUpPatterns, false},
        {LifecycleStep::DeregisterInterrupt, false},
        {LifecycleStep::ReleaseRss, true},
        {LifecycleStep::ReleaseQueuePairsOfMainVsi, true},
        {LifecycleStep::UninitializeVsiManagement, true},
        {LifecycleStep::FreeResetWorkItem, true},
        {LifecycleStep::CleanupDcb, true},
        {LifecycleStep::CleanupInterrupt, true},
        {LifecycleStep::CleanupTimestamps, true},
        {LifecycleStep::UninitializeQueuePairs, true},
        {LifecycleStep::ResetSwitch, true},
        {LifecycleStep::ReleaseHardware, true},
        {LifecycleStep::DeregisterScatterGatherDma, false},
        {LifecycleStep::UnmapRegisters, false},
        {LifecycleStep::FreeQueueMaps, false},
    };
    // A failed creation leaves components out; their releases are skipped.
    const BOOLEAN complete = adapter->State != NULL && adapter->VsiMgmt != NULL && adapter->Dcb != NULL &&
                                     adapter->QueuePairMgmt != NULL && adapter->SwitchMgmt != NULL &&
                                     adapter->ProductGeneral != NULL && adapter->Rss != NULL &&
                                     adapter->ResetAdapter != NULL && adapter->Timestamp != NULL
                                 ? TRUE
                                 : FALSE;
    for (const Release& release : kReleases) {
        if (complete || !release.component) {
            adapter->RunStep(release.step);
        }
    }
    adapter->~AdapterContext();
    OsalFreePool(adapter);
    OsalFreePool(tag);
}
// ---------------------------------------------------------------- shared vectors

void AdapterContext::ResetSharedVectorState(BOOLEAN includeFirstEntry)
{
    if (m_deviceResourceContext == NULL) {
        return;
    }
    const ULONG entries = m_deviceResourceContext->GetInterruptRanges().GetTotalTableEntries();
    for (ULONG entry = includeFirstEntry ? 0 : 1; entry < entries; ++entry) {
        RdmaVectorUsage* usage = InterruptCtrl.GetRdmaUsage(entry);
        if (usage == NULL || usage->rdmaUsed == 0) {
            continue;
        }
        usage->ResetUsage();
        InterlockedExchange(&usage->releaseRequested, 1);
        Interrupt->TriggerSoftwareInterrupt(entry, TRUE, TRUE);
        const ULONG state = State->m_adapterState;
        if (state == AdapterState::Initializing || state == AdapterState::Running) {
            ULONG waits = 0;
            while (InterlockedCompareExchange(&usage->acknowledgements, 0, 0) == 0) {
                if (waits == kSharedVectorWaits) {
                    KORVU_TRACE_TAGGED(GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                                       "Vector %u: no acknowledgement of the RDMA release", entry);
                    break;
                }
                OsalDelayMs(kSharedVectorWaitMs, TRUE);
                waits++;
            }
        }
        InterlockedExchange(&usage->rdmaUsed, 0);
        InterlockedExchange(&usage->releaseRequested, 0);
        InterlockedAnd(&usage->acknowledgements, 0);
    }
}
