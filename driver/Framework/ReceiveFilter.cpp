#include "ReceiveFilter.h"

#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "FirmwareRecoveryMode.h"
#include "MonitorMode.h"
#include "OffloadConfiguration.h"
#include "RdmaMgmt.h"
#include "Trace.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceFilters.h"
#include "VirtualStationInterfaceManagement.h"
#include "VsiType.h"

namespace {

using VsiOperation = NTSTATUS (VirtualStationInterfaceData::*)();

// One packet-type step: it acts when any of its bits changed (or always
// while the adapter is Initializing), enabling when any is set.
struct PacketTypeStep {
    ULONG bits;
    VsiOperation enable;
    VsiOperation disable;
    const char* what;
};

const PacketTypeStep kPacketTypeSteps[] = {
    {NDIS_PACKET_TYPE_DIRECTED, &VirtualStationInterfaceData::AddPortMacFilter,
     &VirtualStationInterfaceData::RemovePortMacFilter, "directed (port MAC rule)"},
    {NDIS_PACKET_TYPE_PROMISCUOUS, &VirtualStationInterfaceData::DisableVlanStripping,
     &VirtualStationInterfaceData::EnableVlanStripping, "promiscuous (VLAN stripping off)"},
    {NDIS_PACKET_TYPE_PROMISCUOUS, &VirtualStationInterfaceData::SetUnicastPromiscuous,
     &VirtualStationInterfaceData::ClearUnicastPromiscuous, "promiscuous (unicast)"},
    {NDIS_PACKET_TYPE_MULTICAST, &VirtualStationInterfaceData::AddMulticastFilters,
     &VirtualStationInterfaceData::RemoveMulticastFilters, "multicast (list rules)"},
    {NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_PROMISCUOUS,
     &VirtualStationInterfaceData::SetMulticastPromiscuous, &VirtualStationInterfaceData::ClearMulticastPromiscuous,
     "all multicast (multicast promiscuous)"},
    {NDIS_PACKET_TYPE_BROADCAST | NDIS_PACKET_TYPE_PROMISCUOUS, &VirtualStationInterfaceData::AddBroadcastFilter,
     &VirtualStationInterfaceData::RemoveBroadcastFilter, "broadcast (broadcast rule)"},
};

}  // namespace

NDIS_STATUS ReceiveFilter::SetPacketFilter(ULONG filter)
{
    if (m_adapter->FirmwareRecoveryMode != NULL && m_adapter->FirmwareRecoveryMode->IsRecoveryMode(FALSE)) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "packet filter 0x%08X not applied in firmware recovery mode", static_cast<unsigned>(filter));
        m_currentPacketFilter = 0;
        return NDIS_STATUS_SUCCESS;
    }
    if ((filter & ~kSupportedFilters) != 0) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "packet filter 0x%08X refused: types 0x%08X not supported", static_cast<unsigned>(filter),
                           static_cast<unsigned>(filter & ~kSupportedFilters));
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    const ULONG state = m_adapter->State != NULL ? m_adapter->State->m_adapterState : AdapterState::Removed;
    switch (state) {
    case AdapterState::Stopped:
    case AdapterState::StartFailed:
    case AdapterState::Resetting:
    case AdapterState::ResetRequested:
        // Kept for the data path bring-up, which programs it.
        m_currentPacketFilter = filter;
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                           "packet filter 0x%08X stored (adapter state %u)", static_cast<unsigned>(filter),
                           static_cast<unsigned>(state));
        return NDIS_STATUS_SUCCESS;
    case AdapterState::Failed:
        QEL_CHECK(FALSE);
        m_currentPacketFilter = 0;
        return NDIS_STATUS_SUCCESS;
    case AdapterState::Initializing:
    case AdapterState::Running: return ApplyPacketFilter(filter);
    default: return NDIS_STATUS_SUCCESS;
    }
}

NDIS_STATUS ReceiveFilter::ApplyPacketFilter(ULONG filter)
{
    // The rules go through the firmware under the VSI's filter mutex: not
    // from a request made above PASSIVE_LEVEL.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "packet filter 0x%08X: its rules need PASSIVE_LEVEL (IRQL %u)",
                           static_cast<unsigned>(filter), static_cast<unsigned>(KeGetCurrentIrql()));
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    VirtualStationInterfaceData* vsi =
        m_adapter->VsiMgmt != NULL ? m_adapter->VsiMgmt->GetVsiByIndex(MAIN_VSI_ID) : NULL;
    if (vsi == NULL) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "packet filter 0x%08X: no main VSI", static_cast<unsigned>(filter));
        return STATUS_DEVICE_NOT_READY;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (m_adapter->MonitorMode != NULL) {
        status = (filter & NDIS_PACKET_TYPE_PROMISCUOUS) != 0 ? m_adapter->MonitorMode->Enter()
                                                              : m_adapter->MonitorMode->Leave();
        if (!NT_SUCCESS(status)) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "packet filter 0x%08X: monitor mode not %s: 0x%08X", static_cast<unsigned>(filter),
                               (filter & NDIS_PACKET_TYPE_PROMISCUOUS) != 0 ? "entered" : "left",
                               static_cast<unsigned>(status));
            return status;
        }
    }
    status = (filter & NDIS_PACKET_TYPE_MULTICAST) != 0 ? OnMulticastOn() : OnMulticastOff();
    if (!NT_SUCCESS(status)) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "packet filter 0x%08X: multicast hook failed: 0x%08X", static_cast<unsigned>(filter),
                           static_cast<unsigned>(status));
        return status;
    }
    if (m_adapter->RdmaMgmt != NULL) {
        m_adapter->RdmaMgmt->UpdateL2TagsOverride(
            m_adapter->MonitorMode != NULL && m_adapter->MonitorMode->IsEnabled() ? TRUE : FALSE);
    }
    const BOOLEAN all = m_adapter->State->m_adapterState == AdapterState::Initializing ? TRUE : FALSE;
    status = ApplyPacketTypes(vsi, filter, all);
    if (NT_SUCCESS(status)) {
        m_currentPacketFilter = filter;
    }
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR,
                       KORVU_TRACE_FLAG_GENERAL, "packet filter 0x%08X %s: 0x%08X", static_cast<unsigned>(filter),
                       NT_SUCCESS(status) ? "applied" : "not applied, the stored one kept",
                       static_cast<unsigned>(status));
    return status;
}

NTSTATUS ReceiveFilter::ApplyPacketTypes(VirtualStationInterfaceData* vsi, ULONG filter, BOOLEAN all)
{
    NTSTATUS result = STATUS_SUCCESS;
    for (const PacketTypeStep& step : kPacketTypeSteps) {
        if (!all && ((filter ^ m_currentPacketFilter) & step.bits) == 0) {
            continue;
        }
        const BOOLEAN enable = (filter & step.bits) != 0 ? TRUE : FALSE;
        NTSTATUS status = (vsi->*(enable ? step.enable : step.disable))();
        // While the port's address is lent to a VM queue the main VSI has no
        // rule of its own for it, and needs none: the queue's rule takes the
        // frames.
        if (!NT_SUCCESS(status) && step.enable == &VirtualStationInterfaceData::AddPortMacFilter && enable &&
            vsi->m_filters != NULL && vsi->m_filters->IsPortMacRemoved()) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                               "directed reception: the port's address is held by a VM queue");
            status = STATUS_SUCCESS;
        }
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR,
                           KORVU_TRACE_FLAG_GENERAL, "packet filter 0x%08X: %s %s%s: 0x%08X",
                           static_cast<unsigned>(filter), step.what, NT_SUCCESS(status) ? "" : "not ",
                           enable ? "set" : "cleared", static_cast<unsigned>(status));
        if (!NT_SUCCESS(status)) {
            if (NT_SUCCESS(result)) {
                result = status;
            }
        }
    }
    return result;
}

NTSTATUS ReceiveFilter::ReapplyPacketFilter()
{
    const ULONG filter = m_currentPacketFilter;
    m_currentPacketFilter = 0;
    return SetPacketFilter(filter);
}

NTSTATUS ReceiveFilter::UpdateTunnelPorts(BOOLEAN afterReset)
{
    const OffloadSettings* settings =
        m_adapter->OffloadConfiguration != NULL ? &m_adapter->OffloadConfiguration->GetSettings() : NULL;
    if (settings == NULL || settings->vxlan.currentValue == 0) {
        RemoveAllTunnelPorts();
        return STATUS_SUCCESS;
    }
    if (afterReset) {
        ReplayTunnelPorts();
    }
    const USHORT port = static_cast<USHORT>(settings->vxlanUdpPort.currentValue);
    if (IsTunnelPortOpen(port)) {
        return STATUS_SUCCESS;
    }
    return AddTunnelPort(port);
}
