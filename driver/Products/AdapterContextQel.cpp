/*
 * Builds the product's adapter object in one allocation, fills it with components and takes it
 * apart again. CreateAdapter gathers the tag record and the configuration and constructs the
 * object in place; the constructor walks the table kRows, which creates the product components
 * from their own pool, and then lets the framework add its components. The table's order is the
 * order of creation, because later rows receive pointers to earlier components, while a separate
 * number in each row fixes the order of release. Only a completely created adapter goes on to its
 * bus location, its settings and the receive-side scaling setup.
 */
#include "AdapterContextQel.h"

#include <new>

#include <ndis/ndis_device_property.h>

#include "ComponentTable.h"
#include "DriverGlobals.h"
#include "Interrupt/SystemProcessorInfo.h"
#include "Message.h"
#include "Trace.h"
#include "TraceGlue.h"

namespace {

// Traces the failed step under the caller's file and line and hands the status back unchanged, so
// a failing path can report and return in one statement.
NTSTATUS CreationFailed(const CHAR* step, NTSTATUS status, const CHAR* file, int line)
{
    TraceAssertionFailure(step, file, line);
    return status;
}

}  // namespace

AdapterContextQel::AdapterContextQel(NDIS_HANDLE miniportAdapterHandle, NDIS_HANDLE configurationHandle,
                                     DriverTagRecord* driverTag, DeviceResourceContext* deviceResourceContext,
                                     NTSTATUS* status)
    : AdapterContextQel(miniportAdapterHandle, configurationHandle, driverTag, deviceResourceContext, status,
                        kProductPoolSize)
{
}

// The component creation runs even when the base construction failed, and the base failure then
// wins over its result. A constructor cannot return a status, so the caller must test *status
// before it uses any component.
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
    // During construction this virtual call reaches this class's own version, even if the object
    // is of a class derived from it.
    const NTSTATUS createStatus = CreateComponents();
    *status = NT_SUCCESS(baseStatus) ? createStatus : baseStatus;
    if (!NT_SUCCESS(*status)) {
        KORVU_TRACE_TAGGED(GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                           "Adapter object not complete: 0x%08X", *status);
    }
}

NTSTATUS AdapterContextQel::CreateAllComponents()
{
    // The status is tested only after the latch below is set: State can exist although a later row
    // failed, and the hardware layer then still gets its state word.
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

// The product's rows in creation order; the number is each row's place in
// the release.
#define KORVU_PRODUCT_ROW(release, member, Type, ...)                                                         \
    Row { "Create" #Type " (" #member ")", ::ClassPool::SlotSizeOf<Type>(), release, FALSE,                   \
          [](const AdapterContextQel& a) -> const void* { return a.member; },                                 \
          [](AdapterContextQel& a, ::ClassPool* pool) {                                                       \
              return ::ClassPool::Create<Type>(pool, &a, &a.member, __VA_ARGS__);                             \
          },                                                                                                  \
          [](AdapterContextQel& a, ::ClassPool* pool) { ::ClassPool::Destroy(pool, &a.member); } }

// Ties each component's creation to its release. A row carries the failure text, the slot size,
// the release position and the functions that look at, create and destroy one member.
struct AdapterContextQelComponents {
    using Row = ComponentRow<AdapterContextQel>;

    // m_hwOs.state points into the State object, so it is cleared before the object is destroyed;
    // the other order would leave the hardware layer with a dangling pointer.
    static void ReleaseState(AdapterContextQel& a, ::ClassPool* pool)
    {
        // Register reads after this point find no state word of the adapter.
        a.m_hwOs.state = NULL;
        ::ClassPool::Destroy(pool, &a.State);
    }

    static void ReleaseSrIov(AdapterContextQel& a, ::ClassPool* pool)
    {
        // The buffer can be freed only while the object still exists. The pointer is NULL when
        // creation stopped before this row was reached.
        if (a.SrIov != NULL) {
            a.SrIov->FreeBuffer();
        }
        ::ClassPool::Destroy(pool, &a.SrIov);
    }

    // The arguments are evaluated when a row runs, so a row that passes a member must stand below
    // the row that creates it. RdmaConfiguration, ProductRdma and RdmaMgmt are created in this
    // order and released the other way round, at positions 13, 12 and 11. Moving a row therefore
    // means checking both its place here and its number.
    static constexpr Row kRows[] = {
        KORVU_PRODUCT_ROW(34, ProductCapabilities, ProductCapabilitiesQel, &a),
        KORVU_PRODUCT_ROW(33, ProductGeneral, ProductGeneralQel, &a),
        KORVU_PRODUCT_ROW(32, CompletionRingFactory, CompletionRingFactoryQel, &a),
        KORVU_PRODUCT_ROW(31, ProductHwQos, ProductHwQualityOfServiceQel, &a),
        KORVU_PRODUCT_ROW(30, HwQos, HwQualityOfService, &a, a.ProductHwQos, a.m_configurationHandle),
        KORVU_PRODUCT_ROW(28, ProductLink, ProductLinkQel, &a, a.m_configurationHandle),
        KORVU_PRODUCT_ROW(29, ProductMonitorMode, ProductMonitorModeQel, &a),
        KORVU_PRODUCT_ROW(26, Dcb, DataCenterBridgingQel, &a, a.ProductCapabilities),
        KORVU_PRODUCT_ROW(25, Interrupt, InterruptQel, &a),
        KORVU_PRODUCT_ROW(24, Link, ::Link, &a, a.ProductLink),
        KORVU_PRODUCT_ROW(23, MonitorMode, ::MonitorMode, &a, a.ProductMonitorMode, a.m_configurationHandle),
        KORVU_PRODUCT_ROW(22, Pwr, PowerQel, &a),
        KORVU_PRODUCT_ROW(20, QueuePairMgmt, ::QueuePairMgmt, &a, a.CompletionRingFactory, a.ProductCapabilities),
        KORVU_PRODUCT_ROW(21, WoL, WakeOnLanConfigurationQel, &a, a.GetConfigurationEnvironment(),
                          a.m_configurationHandle),
        // The RDMA component and the product RDMA hook hold the RDMA
        // configuration: both go before it.
        KORVU_PRODUCT_ROW(13, RdmaConfiguration, ::RdmaConfiguration, a.GetConfigurationEnvironment(),
                          a.m_configurationHandle, FALSE),
        KORVU_PRODUCT_ROW(12, ProductRdma, ProductRdmaQel, &a, a.RdmaConfiguration),
        KORVU_PRODUCT_ROW(11, RdmaMgmt, ::RdmaMgmt, &a, a.ProductRdma),
        KORVU_PRODUCT_ROW(14, ProductRequest, ProductRequestQel, &a),
        KORVU_PRODUCT_ROW(15, Request, ::Request, &a, a.ProductRequest),
        KORVU_PRODUCT_ROW(19, ResetAdapter, ResetAdapterQel, &a, a.m_configurationHandle),
        KORVU_PRODUCT_ROW(35, ProductRsc, ProductReceiveSideCoalescingQel, &a),
        KORVU_PRODUCT_ROW(10, Rsc, ReceiveSideCoalescing, &a, a.ProductRsc),
        KORVU_PRODUCT_ROW(9, Rss, ReceiveSideScalingQel, &a),
        KORVU_PRODUCT_ROW(18, Receive, ReceiveQel, &a),
        KORVU_PRODUCT_ROW(17, ReceiveFilter, ReceiveFilterQel, &a),
        KORVU_PRODUCT_ROW(16, RegisterAccess, RegisterAccessQel, &a),
        Row{"CreateSingleRootIoVirtualizationQel (SrIov)", ::ClassPool::SlotSizeOf<SingleRootIoVirtualizationQel>(), 8,
            FALSE, [](const AdapterContextQel& a) -> const void* { return a.SrIov; },
            [](AdapterContextQel& a, ::ClassPool* pool) {
                // Written out instead of using the macro because the release of this component has
                // to free its buffer first.
                return ::ClassPool::Create<SingleRootIoVirtualizationQel>(pool, &a, &a.SrIov, &a);
            },
            ReleaseSrIov},
        Row{"CreateAdapterStateMachine (State)", ::ClassPool::SlotSizeOf<AdapterStateMachine>(), 7, FALSE,
            [](const AdapterContextQel& a) -> const void* { return a.State; },
            [](AdapterContextQel& a, ::ClassPool* pool) {
                // ProductGeneral comes from the second row and is therefore set by now.
                return ::ClassPool::Create<AdapterStateMachine>(pool, &a, &a.State, &a, a.ProductGeneral);
            },
            ReleaseState},
        KORVU_PRODUCT_ROW(3, Transmit, TransmitQel, &a),
        KORVU_PRODUCT_ROW(6, Statistics, StatisticsQel, &a),
        KORVU_PRODUCT_ROW(5, ProductStatistics, StatisticsQel, &a),
        KORVU_PRODUCT_ROW(4, SwitchMgmt, SwitchMgmtQel, &a),
        KORVU_PRODUCT_ROW(2, VsiMgmt, VirtualStationInterfaceManagementQel, &a),
        KORVU_PRODUCT_ROW(1, ProductVlan, ProductVlanQel, &a),
        KORVU_PRODUCT_ROW(0, Vlan, VlanConfiguration, &a, a.ProductVlan, a.GetConfigurationEnvironment(),
                          a.m_configurationHandle),
        KORVU_PRODUCT_ROW(27, Timestamp, TimestampQel, &a),
    };
    static_assert(ReleasePositionsAreComplete(kRows), "every created component has its own place in the release");
    // A new component needs a row, a release number of its own, a higher kProductComponentCount
    // and an entry in the list of types behind kProductPoolSize.
    static_assert(sizeof(kRows) / sizeof(kRows[0]) == AdapterContextQel::kProductComponentCount);
};

#undef KORVU_PRODUCT_ROW

// Stops at the first failure and undoes nothing: the pool and the components created so far stay
// in the object until its destructor calls ReleaseProductComponents.
NTSTATUS AdapterContextQel::CreateProductComponents()
{
    NTSTATUS status = STATUS_SUCCESS;
    m_classPoolLocal = ::ClassPool::Allocate(&status, m_miniportAdapterHandle, m_productPoolSize);
    if (m_classPoolLocal == NULL) {
        return CreationFailed("m_classPoolLocal != NULL", status, __FILE__, __LINE__);
    }
    for (const AdapterContextQelComponents::Row& row : AdapterContextQelComponents::kRows) {
        status = row.create(*this, m_classPoolLocal);
        if (!NT_SUCCESS(status)) {
            return CreationFailed(row.failure, status, __FILE__, __LINE__);
        }
    }

    // The default pool size is the exact sum of the slots, so the last row should use the pool up.
    // Space left over is reported but does not fail the creation.
    if (!m_classPoolLocal->IsEmpty()) {
        QEL_CHECK(m_classPoolLocal->IsEmpty());
    }
    return STATUS_SUCCESS;
}

void AdapterContextQel::ReleaseProductComponents()
{
    // The components live in the pool's memory, so all of them are destroyed before the pool is
    // freed. The destructor calls this before the base destructor runs, which puts the product
    // components ahead of the framework's.
    ReleaseComponents(AdapterContextQelComponents::kRows, *this, m_classPoolLocal);
    ::ClassPool::Free(m_classPoolLocal);
    m_classPoolLocal = NULL;
}

// ---------------------------------------------------------------- the watchdog

void AdapterContextQel::RunWatchdogWork(AdapterContext* adapter)
{
    const ULONG maxVfs = adapter->Subsystems->Query(adapter, LifecycleQuery::MaxNumVfs, 0);
    for (ULONG vf = 0; vf < maxVfs; ++vf) {
        // The index is checked before the query, so a VF count above 256 cannot reach past the use
        // table: with 300 VFs, indexes 256 to 299 are skipped.
        if (vf < kMaxVfIndexes && adapter->Subsystems->Query(adapter, LifecycleQuery::VfInUse, vf) != 0) {
            adapter->RunStep(LifecycleStep::RefreshVfStatistics, vf);
        }
    }
    adapter->RunStep(LifecycleStep::DcbPeriodicWork);
    // The permit is a flag and not a count: ticks that pass without a report do not add up to
    // several permitted reports.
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
    // A property of another size counts as not read. The caller cannot tell a failure from a real
    // 0, which is a valid bus number, except by the trace.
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
    // Without the processor information the location is collected in the local record; the message
    // component below still gets the real numbers.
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
    // The address holds the device number in its upper and the function number in its lower 16
    // bits: 0x00020001 is device 2, function 1.
    location.deviceNumber = address >> 16;
    location.functionNumber = address & 0xFFFF;

    // Nothing has been written yet: the component starts over with the
    // location in its name text.
    ::Message* message = adapter->Message;
    // The component is destroyed and built again in the same memory, so this step needs no
    // allocation and cannot fail for lack of memory.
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

    // From here on there are two things to give back: a failed open frees the tag record alone,
    // while later failures go through the common cleanup at the end.
    NDIS_HANDLE configuration = OpenAdapterConfiguration(miniportAdapterHandle);
    if (configuration == NULL) {
        OsalFreePool(tag);
        return STATUS_UNSUCCESSFUL;
    }

    // This preset is the result when the allocation below fails; otherwise the constructor
    // overwrites it.
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    AdapterContextQel* adapter = NULL;
    PVOID memory = OsalAllocatePool(sizeof(AdapterContextQel), kAdapterTag, NormalPoolPriority, NonPagedPoolNx);
    if (memory != NULL) {
        adapter = ::new (memory) AdapterContextQel(miniportAdapterHandle, configuration, tag, deviceResourceContext,
                                                   &status);
        // The status is tested first because ProductGeneral may not exist after a failed
        // construction.
        if (NT_SUCCESS(status) && !adapter->ProductGeneral->IsAdapterUsable()) {
            status = STATUS_UNSUCCESSFUL;
        }
        if (NT_SUCCESS(status)) {
            adapter->State->m_ndisState = NdisState::Initializing;
            adapter->State->m_adapterState = AdapterState::Initializing;
            // Done before the configuration is read, so that messages logged from then on carry
            // the bus location.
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
            // The destructor is virtual, so the call through the base pointer still releases the
            // product components first. The memory came from the pool and not from operator new,
            // hence the explicit call and the separate free.
            AdapterContext* base = adapter;
            base->~AdapterContext();
            OsalFreePool(memory);
        }
        // Closed only after the destructor, since several components were given this handle when
        // they were created.
        NdisCloseConfiguration(configuration);
        OsalFreePool(tag);
        return status;
    }
    *adapterOut = adapter;
    return STATUS_SUCCESS;
}
