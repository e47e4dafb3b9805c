#include "VirtualStationInterfaceDataQel.h"

#include "AdapterContext.h"

namespace {

NTSTATUS NotInHardware(ULONG index, const CHAR* operation)
{
    QEL_TRACE(TRACE_LEVEL_WARNING, "VSI %u: %s not done (the VSI's hardware programming is not in the driver yet)",
              index, operation);
    return STATUS_NOT_SUPPORTED;
}

}  // namespace

VirtualStationInterfaceDataQel::VirtualStationInterfaceDataQel(AdapterContext* adapter,
                                                               VirtualStationInterfaceFilters* filters,
                                                               VirtualStationInterfaceQueues* queues,
                                                               VsiTrafficClassMap* tcMap)
    : VirtualStationInterfaceData(adapter, filters, queues, tcMap),
      m_previousCounters{},
      m_statistics{},
      m_statisticsLock(),
      m_extendedParameters{}
{
}

NTSTATUS VirtualStationInterfaceDataQel::StoreExtendedParameters(const VOID* block)
{
    if (block == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlCopyMemory(m_extendedParameters, block, sizeof(m_extendedParameters));
    return STATUS_SUCCESS;
}

NTSTATUS VirtualStationInterfaceDataQel::SetVlanStripping(BOOLEAN) { return NotInHardware(m_index, "VLAN stripping"); }
void VirtualStationInterfaceDataQel::MarkActive() { NotInHardware(m_index, "MarkVfActive"); }
NTSTATUS VirtualStationInterfaceDataQel::ConfigureQueuePairCount(ULONG) { return NotInHardware(m_index, "ConfigureQueueCount"); }
void VirtualStationInterfaceDataQel::MapVfQueues(ULONG) { NotInHardware(m_index, "MapVfQueueTable"); }
void VirtualStationInterfaceDataQel::TakeSwitchLoopback(BOOLEAN allow) { VirtualStationInterfaceData::SetAllowLoopback(allow); }
NTSTATUS VirtualStationInterfaceDataQel::AddVsi() { return NotInHardware(m_index, "AddToHardware"); }
NTSTATUS VirtualStationInterfaceDataQel::UpdateVsi() { return NotInHardware(m_index, "UpdateInHardware"); }
NTSTATUS VirtualStationInterfaceDataQel::RemoveVsi() { return NotInHardware(m_index, "RemoveFromHardware"); }
NTSTATUS VirtualStationInterfaceDataQel::QueryFreeVsis() { return NotInHardware(m_index, "UpdateFreeVsiCount"); }
NTSTATUS VirtualStationInterfaceDataQel::WaitForStoppedQueues() { return NotInHardware(m_index, "WaitForQueuesStopped"); }
void VirtualStationInterfaceDataQel::BuildVsiContext(qel_vsi_ctx* context, BOOLEAN) { RtlZeroMemory(context, sizeof(*context)); NotInHardware(m_index, "BuildVsiContext"); }
void VirtualStationInterfaceDataQel::AssignVfVectors(ULONG) { NotInHardware(m_index, "AssignVfVectors"); }
void VirtualStationInterfaceDataQel::ReportVfVectorShortage(ULONG, ULONG, ULONG) { NotInHardware(m_index, "ReportVfVectorShortage"); }
NTSTATUS VirtualStationInterfaceDataQel::ConfigureTxSchedulerNodes(BOOLEAN) { return NotInHardware(m_index, "ConfigureTxSchedulerNodes"); }
NTSTATUS VirtualStationInterfaceDataQel::AddRdmaQueueSet(ULONG, USHORT) { return NotInHardware(m_index, "AddRdmaQueueSet"); }
NTSTATUS VirtualStationInterfaceDataQel::RemoveRdmaQueueSet(ULONG, USHORT) { return NotInHardware(m_index, "RemoveRdmaQueueSet"); }
NTSTATUS VirtualStationInterfaceDataQel::ResetVsi() { return NotInHardware(m_index, "ResetVsi"); }
void VirtualStationInterfaceDataQel::ClearVsiResetTrigger() { NotInHardware(m_index, "ClearVsiResetTrigger"); }
void VirtualStationInterfaceDataQel::InitStatistics() { NotInHardware(m_index, "InitStatistics"); }
void VirtualStationInterfaceDataQel::UpdateStatistics() { NotInHardware(m_index, "UpdateStatistics"); }
USHORT VirtualStationInterfaceDataQel::TcMapWord(USHORT offset, USHORT) { return offset; }
void VirtualStationInterfaceDataQel::ReadCounters(ULONG64 values[kNumCounters]) { RtlZeroMemory(values, sizeof(ULONG64) * kNumCounters); }
BOOLEAN VirtualStationInterfaceDataQel::IsDeviceGone() const { return FALSE; }
void VirtualStationInterfaceDataQel::ClearVfMailboxFlood(const CHAR*) {}
