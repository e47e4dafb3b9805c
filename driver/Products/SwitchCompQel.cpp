#include "SwitchCompQel.h"

#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "HardwareLayer/qel_switch.h"
#include "ProductGeneralQel.h"
#include "QueuePairMgmt.h"
#include "SingleRootIoVirtualizationConfiguration.h"
#include "SwitchMgmt.h"
#include "Trace.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"

ULONG SwitchCompQel::PortCount() const
{
    const ULONG ports =
        m_adapter != NULL && m_adapter->ProductGeneral != NULL ? m_adapter->ProductGeneral->PortCount() : 0;
    return ports != 0 ? ports : 1;
}

void SwitchCompQel::ComputeMaxNumVfs()
{
    ULONG vfs = m_adapter->SrIovConfiguration != NULL ? m_adapter->SrIovConfiguration->GetNumVfs() : 0;
    const ULONG deviceVfs = m_adapter->m_hw.func_caps.num_vfs;
    if (vfs > deviceVfs) {
        vfs = deviceVfs;
    }
    const ULONG vsis = VsiTableSize();
    if (vsis == 0) {
        // A VSI table that could not be set up has failed the initialisation
        // already (with its message): no VF.
        QEL_TRACE(TRACE_LEVEL_ERROR, "Switch %u: no VSI table: no VF", m_switchIndex);
        vfs = 0;
    } else if (vfs >= vsis) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "Switch %u: %u VFs leave no VSI for the PF: %u VFs", m_switchIndex, vfs,
                  vsis - 1);
        vfs = vsis - 1;
    }
    m_maxNumVfs = vfs;
    m_deviceMaxNumVfs = vfs;
}

void SwitchCompQel::ComputeMaxNumVPorts()
{
    const ULONG ports = PortCount();
    ULONG budget = kSharedVsis / ports + kVPortBase;
    budget = budget > 3 * ports ? budget - 3 * ports : 0;
    const ULONG freePairs = m_adapter->QueuePairMgmt != NULL ? m_adapter->QueuePairMgmt->GetNumFreeQueuePairs() : 0;
    m_maxNumVPorts = budget < freePairs ? budget : freePairs;
    QEL_TRACE(TRACE_LEVEL_INFORMATION, "Switch %u: %u vPorts (%u ports, %u free queue pairs)", m_switchIndex,
              m_maxNumVPorts, ports, freePairs);
}

ULONG SwitchCompQel::GetNumAvailableVsis()
{
    VirtualStationInterfaceManagement* table = m_adapter->VsiMgmt;
    if (table == NULL) {
        return 0;
    }
    VirtualStationInterfaceData* mainVsi = table->IsVsiInUse(MAIN_VSI_ID) ? table->GetVsiByIndex(MAIN_VSI_ID) : NULL;
    if (mainVsi != NULL) {
        // A failure keeps the count read last.
        mainVsi->UpdateFreeVsiCount();
    }
    const ULONG share = kSharedVsis / PortCount();
    const ULONG enabled = table->GetNumVsiEnabled();
    return table->GetNumFreeVsis() + (enabled <= share ? share + 1 - enabled : 0);
}

NTSTATUS SwitchCompQel::DeleteSwitch()
{
    QEL_CHECK(m_numVsiAttached == 0);
    return DeleteHwSwitch(m_hwSwitchId);
}

NTSTATUS SwitchCompQel::DeleteHwSwitch(USHORT id)
{
    SwitchComp* own = m_adapter->SwitchMgmt != NULL ? m_adapter->SwitchMgmt->GetSwitchComp(0) : NULL;
    if ((own != NULL && id == own->GetHwSwitchId()) ||
        (m_adapter->State != NULL && m_adapter->State->m_adapterState == AdapterState::Resetting)) {
        return STATUS_SUCCESS;
    }
    const int ret = qel_free_sw(&m_adapter->m_hw, id, 0);
    if (ret != QEL_SUCCESS) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "Switch %u: switch id %u not freed: %d", m_switchIndex, static_cast<ULONG>(id),
                  ret);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}
