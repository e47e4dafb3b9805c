#include "AdapterContextQel.h"

#include <new>

#include <ndis/ndis_device_property.h>

#include "DriverGlobals.h"
#include "Interrupt/SystemProcessorInfo.h"
#include "Message.h"
#include "Trace.h"
#include "TraceGlue.h"

namespace {

NTSTATUS CreationFailed(const CHAR* step, NTSTATUS status, const CHAR* file, int line)
{
    TraceAssertionFailure(step, file, line);
    return status;
}

#define KORVU_CREATE_PRODUCT(member, Type, ...)                                                                  \
    do {                                                                                                        \
        NTSTATUS createStatus = ::ClassPool::Create<Type>(m_classPoolLocal, this, &member __VA_OPT__(, ) __VA_ARGS__); \
        if (!NT_SUCCESS(createStatus)) {                                                                        \
            return CreationFailed("Create" #Type " (" #member ")", createStatus, __FILE__, __LINE__);           \
        }                                                                                                       \
    } while (0)

}  // namespace

AdapterContextQel::AdapterContextQel(NDIS_HANDLE miniportAdapterHandle, NDIS_HANDLE configurationHandle,
                                     DriverTagRecord* driverTag, DeviceResourceContext* deviceResourceContext,
                                     NTSTATUS* status)
    : AdapterContextQel(miniportAdapterHandle, configurationHandle, driverTag, deviceResourceContext, status,
                        kProductPoolSize)
{
}

AdapterContextQel::AdapterContextQel(NDIS_HANDLE miniportAdapterHandle, NDIS_HANDLE configurationHandle,
                                     DriverTagRecord* driverTag, DeviceResourceContext* deviceResourceContext,
                                     NTSTATUS* status, ULONG productPoolSize)
    : AdapterContext(miniportAdapterHandle, configurationHandle, driverTag, deviceResourceContext, status),
      AdminQueue(this),
      mddReportPermit(FALSE),
      m_classPoolLocal(NULL),
      CompletionRingFactory(NULL),
      m_productPoolSize(productPoolSize)
{
    const NTSTATUS baseStatus = *status;
    const NTSTATUS createStatus = CreateComponents();
    *status = NT_SUCCESS(baseStatus) ? createStatus : baseStatus;
    if (!NT_SUCCESS(*status)) {
        KORVU_TRACE_TAGGED(GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                           "Adapter object not complete: 0x%08X", *status);
    }
}

NTSTATUS AdapterContextQel::CreateAllComponents()
{
    NTSTATUS status = CreateProductComponents();
    // The hardware layer's removal latch is the adapter's own state word.
    if (State != NULL) {
        m_hwOs.state = reinterpret_cast<volatile int32_t*>(&State->m_adapterState);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return CreateFrameworkComponents();
}

NTSTATUS AdapterContextQel::CreateProductComponents()
{
    NTSTATUS status = STATUS_SUCCESS;
    m_classPoolLocal = ::ClassPool::Allocate(&status, m_miniportAdapterHandle, m_productPoolSize);
    if (m_classPoolLocal == NULL) {
        return CreationFailed("m_classPoolLocal != NULL", status, __FILE__, __LINE__);
    }
    ConfigurationEnvironment* environment = GetConfigurationEnvironment();
    NDIS_HANDLE configuration = m_configurationHandle;

    KORVU_CREATE_PRODUCT(ProductCapabilities, ProductCapabilitiesQel, this);
    KORVU_CREATE_PRODUCT(ProductGeneral, ProductGeneralQel, this);
    KORVU_CREATE_PRODUCT(CompletionRingFactory, CompletionRingFactoryQel, this);
    KORVU_CREATE_PRODUCT(ProductHwQos, ProductHwQualityOfServiceQel, this);
    KORVU_CREATE_PRODUCT(HwQos, HwQualityOfService, this, ProductHwQos, configuration);
    KORVU_CREATE_PRODUCT(ProductLink, ProductLinkQel, this, configuration);
    KORVU_CREATE_PRODUCT(ProductMonitorMode, ProductMonitorModeQel, this);
    KORVU_CREATE_PRODUCT(Dcb, DataCenterBridgingQel, this, ProductCapabilities);
    KORVU_CREATE_PRODUCT(Interrupt, InterruptQel, this);
    KORVU_CREATE_PRODUCT(Link, ::Link, this, ProductLink);
    KORVU_CREATE_PRODUCT(MonitorMode, ::MonitorMode, this, ProductMonitorMode, configuration);
    KORVU_CREATE_PRODUCT(Pwr, PowerQel, this);
    KORVU_CREATE_PRODUCT(QueuePairMgmt, ::QueuePairMgmt, this, CompletionRingFactory, ProductCapabilities);
    KORVU_CREATE_PRODUCT(WoL, WakeOnLanConfigurationQel, this, environment, configuration);
    KORVU_CREATE_PRODUCT(RdmaConfiguration, ::RdmaConfiguration, environment, configuration, FALSE);
    KORVU_CREATE_PRODUCT(ProductRdma, ProductRdmaQel, this, RdmaConfiguration);
    KORVU_CREATE_PRODUCT(RdmaMgmt, ::RdmaMgmt, this, ProductRdma);
    KORVU_CREATE_PRODUCT(ProductRequest, ProductRequestQel, this);
    KORVU_CREATE_PRODUCT(Request, ::Request, this, ProductRequest);
    KORVU_CREATE_PRODUCT(ResetAdapter, ResetAdapterQel, this, configuration);
    KORVU_CREATE_PRODUCT(ProductRsc, ProductReceiveSideCoalescingQel, this);
    KORVU_CREATE_PRODUCT(Rsc, ReceiveSideCoalescing, this, ProductRsc);
    KORVU_CREATE_PRODUCT(Rss, ReceiveSideScalingQel, this);
    KORVU_CREATE_PRODUCT(Receive, ReceiveQel, this);
    KORVU_CREATE_PRODUCT(ReceiveFilter, ReceiveFilterQel, this);
    KORVU_CREATE_PRODUCT(RegisterAccess, RegisterAccessQel, this);
    KORVU_CREATE_PRODUCT(SrIov, SingleRootIoVirtualizationQel, this);
    KORVU_CREATE_PRODUCT(State, AdapterStateMachine, this, ProductGeneral);
    KORVU_CREATE_PRODUCT(Transmit, TransmitQel, this);
    KORVU_CREATE_PRODUCT(Statistics, StatisticsQel, this);
    KORVU_CREATE_PRODUCT(ProductStatistics, StatisticsQel, this);
    KORVU_CREATE_PRODUCT(SwitchMgmt, SwitchMgmtQel, this);
    KORVU_CREATE_PRODUCT(VsiMgmt, VirtualStationInterfaceManagementQel, this);
    KORVU_CREATE_PRODUCT(ProductVlan, ProductVlanQel, this);
    KORVU_CREATE_PRODUCT(Vlan, VlanConfiguration, this, ProductVlan);
    KORVU_CREATE_PRODUCT(Timestamp, TimestampQel, this);

    if (!m_classPoolLocal->IsEmpty()) {
        QEL_CHECK(m_classPoolLocal->IsEmpty());
    }
    return STATUS_SUCCESS;
}

void AdapterContextQel::ReleaseProductComponents()
{
    using Pool = ::ClassPool;
    Pool* pool = m_classPoolLocal;
    Pool::Destroy(pool, &Vlan);
    Pool::Destroy(pool, &ProductVlan);
    Pool::Destroy(pool, &VsiMgmt);
    Pool::Destroy(pool, &Transmit);
    Pool::Destroy(pool, &SwitchMgmt);
    Pool::Destroy(pool, &ProductStatistics);
    Pool::Destroy(pool, &Statistics);
    // Register reads after this point find no state word of the adapter.
    m_hwOs.state = NULL;
    Pool::Destroy(pool, &State);
    if (SrIov != NULL) {
        SrIov->FreeBuffer();
    }
    Pool::Destroy(pool, &SrIov);
    Pool::Destroy(pool, &Rss);
    Pool::Destroy(pool, &Rsc);
    // The RDMA component and the product RDMA hook hold the RDMA
    // configuration: both go before it.
    Pool::Destroy(pool, &RdmaMgmt);
    Pool::Destroy(pool, &ProductRdma);
    Pool::Destroy(pool, &RdmaConfiguration);
    Pool::Destroy(pool, &ProductRequest);
    Pool::Destroy(pool, &Request);
    Pool::Destroy(pool, &RegisterAccess);
    Pool::Destroy(pool, &ReceiveFilter);
    Pool::Destroy(pool, &Receive);
    Pool::Destroy(pool, &ResetAdapter);
    Pool::Destroy(pool, &QueuePairMgmt);
    Pool::Destroy(pool, &WoL);
    Pool::Destroy(pool, &Pwr);
    Pool::Destroy(pool, &MonitorMode);
    Pool::Destroy(pool, &Link);
    Pool::Destroy(pool, &Interrupt);
    Pool::Destroy(pool, &Dcb);
    Pool::Destroy(pool, &Timestamp);
    Pool::Destroy(pool, &ProductLink);
    Pool::Destroy(pool, &ProductMonitorMode);
    Pool::Destroy(pool, &HwQos);
    Pool::Destroy(pool, &ProductHwQos);
    Pool::Destroy(pool, &CompletionRingFactory);
    Pool::Destroy(pool, &ProductGeneral);
    Pool::Destroy(pool, &ProductCapabilities);
    Pool::Destroy(pool, &ProductRsc);
    Pool::Free(pool);
    m_classPoolLocal = NULL;
}

// ---------------------------------------------------------------- the watchdog

void AdapterContextQel::RunWatchdogWork(AdapterContext* adapter)
{
    const ULONG maxVfs = adapter->Subsystems->Query(adapter, LifecycleQuery::MaxNumVfs, 0);
    for (ULONG vf = 0; vf < maxVfs; ++vf) {
        if (vf < kMaxVfIndexes && adapter->Subsystems->Query(adapter, LifecycleQuery::VfInUse, vf) != 0) {
            adapter->RunStep(LifecycleStep::RefreshVfStatistics, vf);
        }
    }
    adapter->RunStep(LifecycleStep::DcbPeriodicWork);
    if (!mddReportPermit) {
        mddReportPermit = TRUE;
    }
}

// ---------------------------------------------------------------- creation step

namespace {

// One four-byte property of the device; 0 when it cannot be read.
ULONG QueryDeviceProperty(PDEVICE_OBJECT physicalDeviceObject, DEVICE_REGISTRY_PROPERTY property)
{
    ULONG value = 0;
    ULONG length = 0;
    if (physicalDeviceObject == NULL) {
        return 0;
    }
    const NTSTATUS status = IoGetDeviceProperty(physicalDeviceObject, property, sizeof(value), &value, &length);
    if (!NT_SUCCESS(status) || length != sizeof(value)) {
        KORVU_TRACE(TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_INIT, "Device property %u not read: 0x%08X",
                    static_cast<ULONG>(property), status);
        return 0;
    }
    return value;
}

// Where the device sits on its bus, into the location record (cleared
// first); the adapter's messages name the place.
VOID ReadPciLocation(NDIS_HANDLE miniportAdapterHandle, AdapterContextQel* adapter)
{
    SystemPciLocation cleared = {};
    SystemProcessorInfo* processorInfo = adapter->GetSystemProcessorInfo();
    SystemPciLocation& location = processorInfo != NULL ? processorInfo->PciLocation() : cleared;
    location.uiNumber = 0;
    location.busNumber = 0;
    location.deviceNumber = 0;
    location.functionNumber = 0;

    PDEVICE_OBJECT physicalDeviceObject = NULL;
    NdisMGetDeviceProperty(miniportAdapterHandle, &physicalDeviceObject, NULL, NULL, NULL, NULL);
    location.uiNumber = QueryDeviceProperty(physicalDeviceObject, DevicePropertyUINumber);
    location.busNumber = QueryDeviceProperty(physicalDeviceObject, DevicePropertyBusNumber);
    const ULONG address = QueryDeviceProperty(physicalDeviceObject, DevicePropertyAddress);
    location.deviceNumber = address >> 16;
    location.functionNumber = address & 0xFFFF;

    // Nothing has been written yet: the component starts over with the
    // location in its name text.
    ::Message* message = adapter->Message;
    message->~Message();
    adapter->Message = ::new (static_cast<void*>(message))
        ::Message(miniportAdapterHandle, location.busNumber, location.deviceNumber, location.functionNumber);
    adapter->ProductGeneral->SetBusInfo();
}

}  // namespace

NTSTATUS CreateAdapter(NDIS_HANDLE miniportAdapterHandle, AdapterContext** adapterOut, ULONG deviceIndex,
                       DeviceResourceContext* deviceResourceContext)
{
    if (!QEL_CHECK(adapterOut != NULL)) {
        return STATUS_UNSUCCESSFUL;
    }
    DriverTagRecord* tag = static_cast<DriverTagRecord*>(
        OsalAllocatePool(sizeof(DriverTagRecord), kDriverTagTag, NormalPoolPriority, NonPagedPoolNx));
    if (tag == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    FormatDriverTag(tag->text, deviceIndex);
    tag->deviceIndex = deviceIndex;

    NDIS_HANDLE configuration = OpenAdapterConfiguration(miniportAdapterHandle);
    if (configuration == NULL) {
        OsalFreePool(tag);
        return STATUS_UNSUCCESSFUL;
    }

    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    AdapterContextQel* adapter = NULL;
    PVOID memory = OsalAllocatePool(sizeof(AdapterContextQel), kAdapterTag, NormalPoolPriority, NonPagedPoolNx);
    if (memory != NULL) {
        adapter = ::new (memory) AdapterContextQel(miniportAdapterHandle, configuration, tag, deviceResourceContext,
                                                   &status);
        if (NT_SUCCESS(status) && !adapter->ProductGeneral->IsAdapterUsable()) {
            status = STATUS_UNSUCCESSFUL;
        }
        if (NT_SUCCESS(status)) {
            adapter->State->m_ndisState = NdisState::Initializing;
            adapter->State->m_adapterState = AdapterState::Initializing;
            ReadPciLocation(miniportAdapterHandle, adapter);
            status = adapter->ReadConfiguration();
        }
        if (NT_SUCCESS(status)) {
            status = adapter->Rss->Initialize();
        }
    }
    if (!NT_SUCCESS(status)) {
        // Nothing of the adapter may outlive the failure: its object, its
        // tag record and the configuration it was given.
        if (adapter != NULL) {
            AdapterContext* base = adapter;
            base->~AdapterContext();
            OsalFreePool(memory);
        }
        NdisCloseConfiguration(configuration);
        OsalFreePool(tag);
        return status;
    }
    *adapterOut = adapter;
    return STATUS_SUCCESS;
}
