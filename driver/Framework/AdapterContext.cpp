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
    : m_adapterListEntry{}, driverTag(NULL), InterruptCtrl(), TransmitConfiguration(NULL), SrIov(NULL),
      AdapterConfiguration(NULL), Attributes(NULL), Dcb(NULL), FirmwareRecoveryMode(NULL), FrameworkManager(NULL),
      HeaderSplitConfiguration(NULL), Interrupt(NULL), Link(NULL), Message(NULL), OffloadConfiguration(NULL), Pci(NULL),
      Pwr(NULL), WoL(NULL), SelectiveSuspend(NULL), QueuePairMgmt(NULL), ReceiveConfiguration(NULL),
      ReceiveFilter(NULL), MonitorMode(NULL), SrIovConfiguration(NULL), VmqConfiguration(NULL), VmdqOidHandler(NULL),
      RdmaMgmt(NULL), m_ifIndex(0), RdmaConfiguration(NULL), RegisterAccess(NULL), Request(NULL), ResetAdapter(NULL),
      Rsc(NULL), Rss(NULL), RssConfiguration(NULL), Receive(NULL), State(NULL), Statistics(NULL),
      ProductStatistics(NULL), SwitchMgmt(NULL), Transmit(NULL), Vlan(NULL), VsiMgmt(NULL), ProductCapabilities(NULL),
      ProductGeneral(NULL), ProductHwQos(NULL), ProductLink(NULL), ProductMonitorMode(NULL), ProductRdma(NULL),
      ProductRsc(NULL), ProductVlan(NULL), ProductRequest(NULL), ClassPool(NULL), Timestamp(NULL),
      DcbConfiguration(NULL), m_interruptHandle(NULL), m_interruptType(0), m_interruptMessageCount(0),
      m_messageInfoTable(NULL), m_deviceResourceContext(NULL), m_linkWorkItem(NULL), linkInitialized(FALSE),
      HwQos(NULL), m_resetDoneEvent{}, m_miniportAdapterHandle(NULL), m_scatterGatherDmaHandle(NULL),
      m_configurationHandle(NULL), m_rdmaUsable(FALSE), m_dataPathEnabled(FALSE), m_restartInProgress(FALSE),
      m_rssSteering(FALSE), m_hwOs{}, m_linkState{}, m_pciPowerWords{},
      Subsystems(AdapterSubsystems::ForNewAdapter()), m_pciRecord{},
      m_quiesceTimedOut(FALSE), m_parkedEntry{}, m_standInsTraced{}, m_environment(this)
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
        KORVU_ROW(12, ReceiveConfiguration, ::ReceiveConfiguration, &a.m_environment, a.m_configurationHandle),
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

    const CHAR* failedRow = NULL;
    status = CreateComponentRows(AdapterContextComponents::kRows, *this, ClassPool, ndis630, &failedRow);
    if (!NT_SUCCESS(status)) {
        return CreationFailed(failedRow, status, __FILE__, __LINE__);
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

void AdapterContext::IndicateStatus(NDIS_STATUS code, PVOID buffer, ULONG size)
{
    NDIS_STATUS_INDICATION indication;
    RtlZeroMemory(&indication, sizeof(indication));
    indication.Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
    indication.Header.Revision = NDIS_STATUS_INDICATION_REVISION_1;
    indication.Header.Size = NDIS_SIZEOF_STATUS_INDICATION_REVISION_1;
    indication.SourceHandle = m_miniportAdapterHandle;
    indication.StatusCode = code;
    indication.StatusBuffer = buffer;
    indication.StatusBufferSize = size;
    NdisMIndicateStatusEx(m_miniportAdapterHandle, &indication);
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
