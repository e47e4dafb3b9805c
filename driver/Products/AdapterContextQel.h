// The product's adapter object: the adapter context with the control-queue
// owner embedded and the product's own component pool. It creates the 36
// product components before the framework fills the remaining slots, and
// destroys them before the framework's.
//
// The whole object is one non-paged allocation made by CreateAdapter.
#pragma once

#include <ndis.h>

#include "ReadRegKey.h"
#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "ClassPool.h"
#include "HwQualityOfService.h"
#include "Link.h"
#include "MonitorMode.h"
#include "Products/AdminQueueQel.h"
#include "Products/CompletionRingFactoryQel.h"
#include "Products/DataCenterBridgingQel.h"
#include "Products/InterruptQel.h"
#include "Products/PowerQel.h"
#include "Products/ProductCapabilitiesQel.h"
#include "Products/ProductGeneralQel.h"
#include "Products/ProductHwQualityOfServiceQel.h"
#include "Products/ProductLinkQel.h"
#include "Products/ProductMonitorModeQel.h"
#include "Products/ProductRdmaQel.h"
#include "Products/ProductReceiveSideCoalescingQel.h"
#include "Products/ProductRequestQel.h"
#include "Products/ProductVlanQel.h"
#include "Products/ReceiveFilterQel.h"
#include "Products/ReceiveQel.h"
#include "Products/ReceiveSideScalingQel.h"
#include "Products/RegisterAccessQel.h"
#include "Products/ResetAdapterQel.h"
#include "Products/SingleRootIoVirtualizationQel.h"
#include "Products/StatisticsQel.h"
#include "Products/SwitchMgmtQel.h"
#include "Products/TimestampQel.h"
#include "Products/TransmitQel.h"
#include "Products/VirtualStationInterfaceManagementQel.h"
#include "Products/WakeOnLanConfigurationQel.h"
#include "QueuePairMgmt.h"
#include "RdmaConfiguration.h"
#include "RdmaMgmt.h"
#include "ReceiveSideCoalescing.h"
#include "Request.h"
#include "VlanConfiguration.h"

class AdapterContextQel : public AdapterContext {
public:
    // The product pool holds exactly the 36 product components (the
    // statistics object twice).
    static constexpr ULONG kProductPoolSize =
        ::ClassPool::SumOfSlots<ProductCapabilitiesQel, ProductGeneralQel, CompletionRingFactoryQel,
                                ProductHwQualityOfServiceQel, HwQualityOfService, ProductLinkQel, ProductMonitorModeQel,
                                DataCenterBridgingQel, InterruptQel, ::Link, ::MonitorMode, PowerQel, ::QueuePairMgmt,
                                WakeOnLanConfigurationQel, ::RdmaConfiguration, ProductRdmaQel, ::RdmaMgmt,
                                ProductRequestQel, ::Request, ResetAdapterQel, ProductReceiveSideCoalescingQel,
                                ReceiveSideCoalescing, ReceiveSideScalingQel, ReceiveQel, ReceiveFilterQel,
                                RegisterAccessQel, SingleRootIoVirtualizationQel, AdapterStateMachine, TransmitQel,
                                StatisticsQel, StatisticsQel, SwitchMgmtQel, VirtualStationInterfaceManagementQel,
                                ProductVlanQel, VlanConfiguration, TimestampQel>();
    static constexpr ULONG kProductComponentCount = 36;

    // Builds the adapter and creates every component. `status` receives the
    // base construction's failure when there is one, else the result of the
    // component creation; the object exists in any case and the caller
    // destroys it.
    AdapterContextQel(NDIS_HANDLE miniportAdapterHandle, NDIS_HANDLE configurationHandle, DriverTagRecord* driverTag,
                      DeviceResourceContext* deviceResourceContext, NTSTATUS* status);
    ~AdapterContextQel() override { ReleaseProductComponents(); }

    // The product components, then the framework's.
    NTSTATUS CreateComponents() override { return CreateAllComponents(); }
    // The product's periodic work of the watchdog: the statistics of the
    // VSIs of allocated VFs, the DCB periodic work, the permission for one
    // malicious-driver summary.
    void OnWatchdogTimer(AdapterContext* adapter) override { RunWatchdogWork(adapter); }
    void RunWatchdogWork(AdapterContext* adapter);

    // VF indexes of the VF use table.
    static constexpr ULONG kMaxVfIndexes = 256;

    ::AdminQueueQel AdminQueue;
    // Set by every watchdog tick, consumed by the malicious-driver report.
    BOOLEAN mddReportPermit;
    ::ClassPool* m_classPoolLocal;
    CompletionRingFactoryQel* CompletionRingFactory;

protected:
    // The same with a product pool of `productPoolSize` bytes: a pool that
    // does not fit the components makes their creation fail where they stop
    // fitting.
    AdapterContextQel(NDIS_HANDLE miniportAdapterHandle, NDIS_HANDLE configurationHandle, DriverTagRecord* driverTag,
                      DeviceResourceContext* deviceResourceContext, NTSTATUS* status, ULONG productPoolSize);

private:
    // The table of the product's components.
    friend struct AdapterContextQelComponents;

    NTSTATUS CreateAllComponents();
    NTSTATUS CreateProductComponents();
    void ReleaseProductComponents();

    ULONG m_productPoolSize;
};

// The creation step of InitializeEx: the trace tag record, the adapter's
// configuration, the adapter object with all its components. On success
// only, *adapter receives the adapter, which then owns the tag record and
// the configuration; on any failure nothing is left behind.
NTSTATUS CreateAdapter(NDIS_HANDLE miniportAdapterHandle, AdapterContext** adapter, ULONG deviceIndex,
                       DeviceResourceContext* deviceResourceContext);
