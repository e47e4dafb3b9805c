// The PnP handlers of the miniport: AddDevice, FilterResourceRequirements,
// StartDevice and RemoveDevice.
#include "ReadRegKey.h"
#include "DeviceAdd.h"

#include <new>

#include "DriverGlobals.h"
#include "Interrupt/IoResourceRequirementsList.h"
#include "NdisEntryPoint.h"
#include "OsalMemory.h"
#include "Trace.h"
#include "TraceGlue.h"

namespace {

// A device-wide object in a pool block of its own.
template <class T, class... Args>
T* NewDeviceObject(Args... args)
{
    void* block = OsalAllocatePool(sizeof(T), kDeviceContextTag, NormalPoolPriority, NonPagedPoolNx);
    if (block == NULL) {
        return NULL;
    }
    return new (block) T(args...);
}

template <class T>
void DeleteDeviceObject(T* object)
{
    if (object != NULL) {
        object->~T();
        ExFreePoolWithTag(object, kDeviceContextTag);
    }
}

// The processor index of planned message `message` of the first
// alternative, by the message's purpose; undefined (a failed check) for a
// message outside every range and, below NDIS 6.30, for an RDMA message.
DefinedValue<ULONG> ProcessorIndexOfMessage(const InterruptRanges& ranges, ULONG message)
{
    switch (ranges.GetPurposeOfMessage(DefinedValue<ULONG>(message))) {
    case InterruptPurposeOtherCauses:
        return DefinedValue<ULONG>(0);
    case InterruptPurposeQueues:
        return DefinedValue<ULONG>(ranges.GetIndexInRange(InterruptPurposeQueues, message));
    case InterruptPurposeRdma:
        if (!QEL_CHECK(DriverNdisVersion() >= kNdisVersion630)) {
            return DefinedValue<ULONG>();
        }
        return DefinedValue<ULONG>(ranges.GetIndexInRange(InterruptPurposeRdma, message));
    default:
        QEL_CHECK(FALSE);
        return DefinedValue<ULONG>();
    }
}

// Binds every planned message of every alternative to its processor: in the
// first alternative by the message's purpose, in alternative t (t >= 1) to
// RSS processor t - 1. A message whose processor is undefined is a failed
// check and keeps the system's default affinity.
void SetMessageAffinities(const DeviceResourceContext& device, PIO_RESOURCE_REQUIREMENTS_LIST list)
{
    const InterruptRanges& ranges = device.GetInterruptRanges();
    const ULONG planned = ranges.GetTotalMsixMessages();
    const SystemProcessorInfo& processors = device.GetSystemProcessorInfo();
    for (ULONG t = 0; t < list->AlternativeLists; ++t) {
        PIO_RESOURCE_LIST alternative = IoResourceRequirementsList::GetResourceList(list, t);
        if (alternative == NULL) {
            break;
        }
        ULONG message = 0;
        for (ULONG i = 0; i < alternative->Count; ++i) {
            IO_RESOURCE_DESCRIPTOR& d = alternative->Descriptors[i];
            if (!IoResourceRequirementsList::IsMessageInterrupt(d)) {
                continue;
            }
            const ULONG number = message++;
            if (number >= planned) {
                continue;
            }
            const DefinedValue<ULONG> index =
                t == 0 ? ProcessorIndexOfMessage(ranges, number) : DefinedValue<ULONG>(t - 1);
            const CpuNumber cpu = index.Defined() ? processors.GetCpuNumber(index.Value()) : CpuNumber();
            if (!QEL_CHECK(cpu.Defined())) {
                continue;
            }
            d.Flags |= CM_RESOURCE_INTERRUPT_POLICY_INCLUDED;
            d.u.Interrupt.AffinityPolicy = IrqPolicySpecifiedProcessors;
            d.u.Interrupt.Group = cpu.Group();
            d.u.Interrupt.TargetedProcessors = static_cast<KAFFINITY>(1) << (cpu.Number() % 64);
        }
    }
}

}  // namespace

NTSTATUS CreateDeviceResourceContext(NDIS_HANDLE miniportHandle, DeviceResourceContext** context)
{
    if (!QEL_CHECK(context != NULL)) {
        return STATUS_UNSUCCESSFUL;
    }
    *context = NULL;

    NDIS_HANDLE config = OpenAdapterConfiguration(miniportHandle);
    if (config == NULL) {
        KORVU_TRACE(TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT, "AddDevice: the device's configuration was not opened");
        return STATUS_UNSUCCESSFUL;
    }

    BOOLEAN failed = FALSE;
    DeviceConfigurationEnvironment* environment = NewDeviceObject<DeviceConfigurationEnvironment>();
    SingleRootIoVirtualizationConfiguration* sriov = NULL;
    VmqConfiguration* vmq = NULL;
    ReceiveSideScalingConfiguration* rss = NULL;
    RdmaConfiguration* rdma = NULL;
    DeviceResourceContext* device = NULL;
    failed = environment == NULL;
    if (!failed && DriverNdisVersion() >= kNdisVersion630) {
        sriov = NewDeviceObject<SingleRootIoVirtualizationConfiguration>(
            static_cast<ConfigurationEnvironment*>(environment), config);
        failed = sriov == NULL;
    }
    if (!failed) {
        vmq = NewDeviceObject<VmqConfiguration>(static_cast<ConfigurationEnvironment*>(environment), config, sriov);
        failed = vmq == NULL;
    }
    if (!failed) {
        rss = NewDeviceObject<ReceiveSideScalingConfiguration>(static_cast<ConfigurationEnvironment*>(environment),
                                                               config, vmq);
        failed = rss == NULL;
    }
    if (!failed) {
        rdma = NewDeviceObject<RdmaConfiguration>(static_cast<ConfigurationEnvironment*>(environment), config,
                                                  static_cast<BOOLEAN>(FALSE));
        failed = rdma == NULL;
    }
    if (!failed) {
        device = NewDeviceObject<DeviceResourceContext>(miniportHandle, vmq, rss, rdma, environment);
        failed = device == NULL;
    }
    NdisCloseConfiguration(config);

    if (failed) {
        // Newest first; the VMQ object takes the SR-IOV object with it.
        DeleteDeviceObject(rdma);
        DeleteDeviceObject(rss);
        if (vmq != NULL) {
            vmq->ReleaseSriovConfiguration();
            sriov = NULL;
        }
        DeleteDeviceObject(vmq);
        DeleteDeviceObject(sriov);
        DeleteDeviceObject(environment);
        KORVU_TRACE(TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT, "AddDevice: no memory for the device record");
        return STATUS_UNSUCCESSFUL;
    }
    *context = device;
    return STATUS_SUCCESS;
}

VOID DestroyDeviceResourceContext(DeviceResourceContext* context)
{
    DeleteDeviceObject(context);
}

NDIS_STATUS MiniportAddDevice(NDIS_HANDLE NdisMiniportHandle, NDIS_HANDLE MiniportDriverContext)
{
    DeviceResourceContext* device = NULL;
    if (!NT_SUCCESS(CreateDeviceResourceContext(NdisMiniportHandle, &device))) {
        return STATUS_UNSUCCESSFUL;
    }

    NDIS_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES attributes;
    RtlZeroMemory(&attributes, sizeof(attributes));
    attributes.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES;
    attributes.Header.Revision = NDIS_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES_REVISION_1;
    attributes.Header.Size = NDIS_SIZEOF_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES_REVISION_1;
    attributes.MiniportAddDeviceContext = device;
    attributes.Flags = 0;
    NDIS_STATUS status = NdisMSetMiniportAttributes(
        NdisMiniportHandle, reinterpret_cast<PNDIS_MINIPORT_ADAPTER_ATTRIBUTES>(&attributes));
    if (status != NDIS_STATUS_SUCCESS) {
        KORVU_TRACE(TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT, "AddDevice: NdisMSetMiniportAttributes failed 0x%08X",
                    status);
        DestroyDeviceResourceContext(device);
        return STATUS_UNSUCCESSFUL;
    }

    const ULONG ordinal = static_cast<ULONG>(InterlockedExchangeAdd(&g_driverGlobals.deviceIndexCounter, 1));
    device->SetDeviceOrdinal(ordinal);
    status = device->GetSystemProcessorInfo().Initialize(NdisMiniportHandle, ordinal);
    if (!NT_SUCCESS(status)) {
        KORVU_TRACE(TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT, "AddDevice: processor information failed 0x%08X",
                    status);
        DestroyDeviceResourceContext(device);
        return STATUS_UNSUCCESSFUL;
    }
    KORVU_TRACE(TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_INIT, "AddDevice: device %u, %u RSS processors", ordinal,
                device->GetSystemProcessorInfo().GetRssProcessorCount());
    return STATUS_SUCCESS;
}

VOID MiniportRemoveDevice(NDIS_HANDLE MiniportAddDeviceContext)
{
    auto* device = static_cast<DeviceResourceContext*>(MiniportAddDeviceContext);
    if (!QEL_CHECK(device != NULL)) {
        return;
    }
    device->GetFilterProcessorInfo().Release();
    device->GetSystemProcessorInfo().Release();
    device->FreeQueueMaps();
    DestroyDeviceResourceContext(device);
}

NDIS_STATUS MiniportFilterResourceRequirements(NDIS_HANDLE MiniportAddDeviceContext, struct _IRP* Irp)
{
    auto* device = static_cast<DeviceResourceContext*>(MiniportAddDeviceContext);
    if (!QEL_CHECK(device != NULL && Irp != NULL)) {
        return NDIS_STATUS_SUCCESS;
    }
    return FilterResourceRequirements(device, Irp);
}

// Nothing to do before InitializeEx.
NDIS_STATUS MiniportStartDevice(NDIS_HANDLE MiniportAddDeviceContext, struct _IRP* Irp)
{
    if (QEL_CHECK(MiniportAddDeviceContext != NULL)) {
        KORVU_TRACE(TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_INIT, "StartDevice");
    }
    return NDIS_STATUS_SUCCESS;
}

NTSTATUS FilterResourceRequirements(DeviceResourceContext* device, PIRP irp)
{
    auto* list = reinterpret_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(irp->IoStatus.Information);
    if (!QEL_CHECK(list != NULL)) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        list = stack != NULL ? stack->Parameters.FilterResourceRequirements.IoResourceRequirementList : NULL;
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
    }
    device->ResetFilterOutcome();

    NTSTATUS status = STATUS_SUCCESS;
    InterruptRanges& ranges = device->GetInterruptRanges();
    do {
        // Without requirements there is nothing to plan for.
        if (!QEL_CHECK(list != NULL)) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        const NTSTATUS query = device->GetFilterProcessorInfo().QueryProcessorInformation(device->GetMiniportHandle());
        if (!QEL_CHECK(NT_SUCCESS(query))) {
            device->SetFilterFailure(query);
            return STATUS_SUCCESS;
        }

        const ULONG offered = IoResourceRequirementsList::CountMessageInterrupts(list, 0, NULL, NULL);
        device->SetMsixMessageCount(offered);
        const BOOLEAN msix = offered > 1;
        if (msix) {
            ranges.Compute(*device);
        } else {
            ranges.SetSingleMessagePlan();
        }
        if (!device->AllocateQueueMaps()) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        if (!msix) {
            break;
        }

        PIO_RESOURCE_REQUIREMENTS_LIST rebuilt =
            IoResourceRequirementsList::SetMessageCount(*device, list, ranges.GetTotalMsixMessages());
        if (QEL_CHECK(rebuilt != NULL)) {
            ExFreePoolWithTag(list, 0);
            list = rebuilt;
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
        } else {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
        SetMessageAffinities(*device, list);
        KORVU_TRACE(TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_INIT,
                    "FilterResourceRequirements: %u messages offered, %u planned, %u table entries", offered,
                    ranges.GetTotalMsixMessages(), ranges.GetTotalTableEntries());
    } while (FALSE);

    irp->IoStatus.Status = status;
    if (!QEL_CHECK(NT_SUCCESS(status))) {
        device->SetFilterFailure(status);
    }
    return STATUS_SUCCESS;
}
