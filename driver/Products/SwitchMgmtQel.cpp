#include "SwitchMgmtQel.h"

#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "HardwareLayer/qel_switch.h"
#include "HardwareLayer/qel_switch_rules.h"
#include "TraceGlue.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceFilters.h"
#include "VirtualStationInterfaceManagement.h"

#define SWITCH_TRACE(level, format, ...) \
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), (level), KORVU_TRACE_FLAG_INIT, format __VA_OPT__(, ) __VA_ARGS__)

namespace {

USHORT ReadWord(const UCHAR* at) { return static_cast<USHORT>(at[0] | (at[1] << 8)); }

// Resource types whose guaranteed count is kept.
bool IsGuaranteedCountKept(USHORT type) { return type <= 7 || (type >= 9 && type <= 12) || (type >= 32 && type <= 35); }

}  // namespace

SwitchCompQel* SwitchMgmtQel::GetSwitchComp(ULONG index)
{
    if (!QEL_CHECK(index < GetMaxNumSwitchesSupported())) {
        return NULL;
    }
    return &m_switchComp[index];
}

NTSTATUS SwitchMgmtQel::ReadSwitchConfig()
{
    qel_hw* hw = &m_adapter->m_hw;
    if (hw->port_info == NULL) {
        SWITCH_TRACE(TRACE_LEVEL_ERROR, "Switch configuration: no port record");
        return STATUS_UNSUCCESSFUL;
    }
    // Reading the configuration again changes no rule: the port keeps the
    // default VSIs its rules name.
    const uint16_t defaultRx = hw->port_info->default_rx_vsi;
    const uint16_t defaultTx = hw->port_info->default_tx_vsi;
    const int ret = qel_get_initial_sw_cfg(hw);
    hw->port_info->default_rx_vsi = defaultRx;
    hw->port_info->default_tx_vsi = defaultTx;
    if (ret != QEL_SUCCESS) {
        SWITCH_TRACE(TRACE_LEVEL_ERROR, "Switch configuration (0x%04X) not read: %d", QEL_AQC_GET_SW_CFG, ret);
        return STATUS_UNSUCCESSFUL;
    }
    m_switchId = hw->port_info->switch_id;
    return STATUS_SUCCESS;
}

NTSTATUS SwitchMgmtQel::ReadSwitchResources()
{
    RtlZeroMemory(m_resources, sizeof(m_resources));
    USHORT count = 0;
    const int ret = qel_aq_get_res_alloc(&m_adapter->m_hw, &count, m_resources, static_cast<uint16_t>(kResourceBytes));
    if (ret != QEL_SUCCESS) {
        SWITCH_TRACE(TRACE_LEVEL_ERROR, "Resource allocation (0x%04X) not read: %d", QEL_AQC_GET_RES_ALLOC, ret);
        return STATUS_UNSUCCESSFUL;
    }
    // The hardware layer bounds the count by the bytes answered; the table
    // holds no more than its own bytes either.
    if (count > kResourceBytes / QEL_RES_ALLOC_ENTRY_SIZE) {
        count = static_cast<USHORT>(kResourceBytes / QEL_RES_ALLOC_ENTRY_SIZE);
    }
    m_resourceCount = count;
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR* entry = &m_resources[i * QEL_RES_ALLOC_ENTRY_SIZE];
        const USHORT type = ReadWord(entry);
        const USHORT capacity = ReadWord(entry + 2);
        const USHORT guaranteed = ReadWord(entry + 4);
        const USHORT free = ReadWord(entry + 8);
        if (IsGuaranteedCountKept(type)) {
            m_guaranteed[type] = guaranteed;
        } else if (type == kVsiResourceType) {
            m_guaranteedVsis = guaranteed;
            if (m_adapter->VsiMgmt != NULL) {
                m_adapter->VsiMgmt->SetNumFreeVsis(free);
            }
        } else if (type == kPoolResourceType) {
            m_poolCapacity = capacity;
            m_poolFree = free;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS SwitchMgmtQel::CreateHwSwitch(ULONG type, ULONG index)
{
    if (index == 0) {
        // The port's own switch: no firmware switch, the main VSI loops
        // traffic back when the switch bridges its VSIs.
        VirtualStationInterfaceData* mainVsi =
            m_adapter->VsiMgmt != NULL ? m_adapter->VsiMgmt->GetVsiByIndex(MAIN_VSI_ID) : NULL;
        if (mainVsi != NULL) {
            mainVsi->SetAllowLoopback(m_adapter->m_hw.veb_mode != 0 ? TRUE : FALSE);
        }
        return STATUS_SUCCESS;
    }
    SwitchCompQel* component = GetSwitchComp(index);
    if (component == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    USHORT id = 0;
    const int ret = qel_alloc_sw(&m_adapter->m_hw, false, false, &id, NULL);
    if (ret != QEL_SUCCESS) {
        SWITCH_TRACE(TRACE_LEVEL_ERROR, "Switch %u of type %u: no switch id: %d", index, type, ret);
        return STATUS_UNSUCCESSFUL;
    }
    component->SetHwSwitchId(id);
    return STATUS_SUCCESS;
}

NTSTATUS SwitchMgmtQel::RebuildAfterReset()
{
    if (m_adapter->State == NULL || m_adapter->State->m_adapterState != AdapterState::Resetting) {
        SWITCH_TRACE(TRACE_LEVEL_INFORMATION, "Switch rebuild: the adapter is not resetting");
        return STATUS_SUCCESS;
    }
    // A switch deleted to be made again, or one in use before the reset,
    // is active again afterwards.
    const BOOLEAN activate = IsSwitchPendingRecreate(0) || IsSwitchActive(0) ? TRUE : FALSE;
    // The rule records the reset kept for the replay go once the rebuild
    // ends, whichever way.
    NTSTATUS status = Initialize();
    if (!NT_SUCCESS(status)) {
        SWITCH_TRACE(TRACE_LEVEL_ERROR, "Switch rebuild: not initialised: 0x%08X", status);
        qel_replay_post(&m_adapter->m_hw);
        return status;
    }
    if (activate) {
        status = ActivateSwitch(kDefaultSwitchType, 0);
        if (!NT_SUCCESS(status)) {
            qel_replay_post(&m_adapter->m_hw);
            return status;
        }
    }
    VirtualStationInterfaceManagement* table = m_adapter->VsiMgmt;
    const ULONG slots = table != NULL ? table->GetMaxVsiSupport() : 0;
    for (ULONG index = 0; index < slots && NT_SUCCESS(status); ++index) {
        if (table->IsVsiInUse(index)) {
            status = RebuildVsi(index);
        }
    }
    qel_replay_post(&m_adapter->m_hw);
    return status;
}

NTSTATUS SwitchMgmtQel::RebuildVsi(ULONG index)
{
    VirtualStationInterfaceManagement* table = m_adapter->VsiMgmt;
    VirtualStationInterfaceData* vsi = table->GetVsiByIndex(index);
    if (vsi == NULL) {
        QEL_CHECK(vsi != NULL);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = vsi->AddToHardware();
    if (!NT_SUCCESS(status)) {
        SWITCH_TRACE(TRACE_LEVEL_ERROR, "VSI %u not added again after the reset: 0x%08X", index, status);
        return status;
    }
    const int ret = qel_replay_vsi(&m_adapter->m_hw, static_cast<uint16_t>(index));
    if (ret != QEL_SUCCESS) {
        SWITCH_TRACE(TRACE_LEVEL_ERROR, "Switch replay of VSI %u failed: %d", index, ret);
        return STATUS_UNSUCCESSFUL;
    }
    if (vsi->m_filters != NULL) {
        vsi->m_filters->ConfigureLldpRules(FALSE);
    }
    if (index != MAIN_VSI_ID) {
        // Listed in the component the VSI table detaches it from: the
        // default switch of the adapter's switch management.
        SwitchComp* component = m_adapter->SwitchMgmt != NULL ? m_adapter->SwitchMgmt->GetSwitchComp(0) : NULL;
        if (component == NULL) {
            QEL_CHECK(component != NULL);
            return STATUS_UNSUCCESSFUL;
        }
        component->MarkVsiAttached(index);
        return STATUS_SUCCESS;
    }
    status = vsi->UpdateFreeVsiCount();
    if (!NT_SUCCESS(status)) {
        SWITCH_TRACE(TRACE_LEVEL_WARNING, "Free VSI count not read after the reset: 0x%08X", status);
    }
    // The default-VSI rule of VM queues is kept in the port record, not
    // among the replayed rules: its owner sets it again once the main VSI
    // is back (nothing with VM queues off).
    status = table->SetDefaultVsiSwitching(MAIN_VSI_ID);
    if (!NT_SUCCESS(status)) {
        SWITCH_TRACE(TRACE_LEVEL_ERROR, "Default receive VSI not set again after the reset: 0x%08X", status);
    }
    return status;
}
