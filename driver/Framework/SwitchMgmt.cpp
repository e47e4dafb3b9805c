#include "SwitchMgmt.h"

#include "AdapterContext.h"
#include "DataCenterBridging.h"
#include "DriverGlobals.h"
#include "FirmwareRecoveryMode.h"
#include "SingleRootIoVirtualization.h"
#include "SwitchComp.h"
#include "Trace.h"
#include "TraceGlue.h"

#define SWITCH_TRACE(level, format, ...)                                                                     \
    KORVU_TRACE_TAGGED(m_adapter != NULL ? m_adapter->GetTraceName() : NULL, (level), KORVU_TRACE_FLAG_INIT, \
                       format __VA_OPT__(, ) __VA_ARGS__)

void SwitchMgmt::FreeSwitchStates()
{
    if (m_switchState != NULL) {
        OsalFreePool(m_switchState);
        m_switchState = NULL;
    }
}

SwitchState SwitchMgmt::GetSwitchState(ULONG index) const
{
    return index < NumSwitchStates() ? m_switchState[index] : SwitchState::Free;
}

void SwitchMgmt::SetSwitchState(ULONG index, SwitchState state)
{
    if (QEL_CHECK(index < NumSwitchStates())) {
        m_switchState[index] = state;
    }
}

void SwitchMgmt::ClearSwitchStates()
{
    for (ULONG i = 0; i < NumSwitchStates(); ++i) {
        m_switchState[i] = SwitchState::Free;
    }
}

void SwitchMgmt::Reset()
{
    ClearSwitchStates();
    OnReset();
}

NTSTATUS SwitchMgmt::ReadAndTraceSwitchConfig()
{
    const NTSTATUS status = ReadSwitchConfig();
    if (!NT_SUCCESS(status)) {
        SWITCH_TRACE(TRACE_LEVEL_ERROR, "Switch configuration not read: 0x%08X", status);
    }
    return status;
}

NTSTATUS SwitchMgmt::Initialize()
{
    if (m_switchState == NULL) {
        const ULONG count = GetMaxNumSwitchesSupported();
        m_switchState = static_cast<SwitchState*>(
            OsalAllocatePool(count * sizeof(SwitchState), kStateTag, NormalPoolPriority, NonPagedPoolNx));
        if (m_switchState == NULL) {
            SWITCH_TRACE(TRACE_LEVEL_ERROR, "No memory for the states of %u switches", count);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        m_numSwitchStates = count;
    }
    ClearSwitchStates();
    NTSTATUS status = InitializeSwitchConfig();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ReadSwitchResources();
    if (!NT_SUCCESS(status)) {
        SWITCH_TRACE(TRACE_LEVEL_ERROR, "Switch resources not read: 0x%08X", status);
        return status;
    }
    if (!IsNicSwitchSupported()) {
        return STATUS_SUCCESS;
    }
    status = PrepareDefaultSwitch();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG index = 0;
    return CreateDefaultSwitch(kDefaultSwitchType, &index);
}

NTSTATUS SwitchMgmt::CreateDefaultSwitch(ULONG type, PULONG index)
{
    const UCHAR tcBitmap = m_adapter != NULL && m_adapter->Dcb != NULL ? m_adapter->Dcb->GetEnabledTcBitmap() : 0;
    if (tcBitmap == 0) {
        SWITCH_TRACE(TRACE_LEVEL_ERROR, "Default switch: no traffic class enabled");
        return STATUS_UNSUCCESSFUL;
    }
    for (ULONG i = 0; i < NumSwitchStates(); ++i) {
        if (m_switchState[i] == SwitchState::Free) {
            CreateSwitch(i, type, tcBitmap);
            if (index != NULL) {
                *index = i;
            }
            return STATUS_SUCCESS;
        }
    }
    SWITCH_TRACE(TRACE_LEVEL_ERROR, "Default switch: no free switch index");
    return STATUS_UNSUCCESSFUL;
}

void SwitchMgmt::CreateSwitch(ULONG index, ULONG type, UCHAR tcBitmap)
{
    SetSwitchState(index, SwitchState::Allocated);
    SwitchComp* component = GetSwitchComp(index);
    if (component == NULL) {
        return;
    }
    component->Setup(type, index, tcBitmap);
    if (component->GetDeviceMaxNumVfs() == 0) {
        component->ComputeMaxNumVfs();
    }
    component->ComputeMaxNumVPorts();
}

NTSTATUS SwitchMgmt::ActivateSwitch(ULONG type, ULONG index)
{
    SwitchComp* component = GetSwitchComp(index);
    if (component == NULL || component->GetSwitchType() != type) {
        SWITCH_TRACE(TRACE_LEVEL_ERROR, "Switch %u of type %u: no such switch to activate", index, type);
        return STATUS_UNSUCCESSFUL;
    }
    const NTSTATUS status = type == kBridgeSwitchType ? CreateHwBridgeSwitch(index) : CreateHwSwitch(type, index);
    if (!NT_SUCCESS(status)) {
        SWITCH_TRACE(TRACE_LEVEL_ERROR, "Switch %u: hardware part not created: 0x%08X", index, status);
        return status;
    }
    SetSwitchState(index, SwitchState::Active);
    component->OnActivate(1);
    return STATUS_SUCCESS;
}

NTSTATUS SwitchMgmt::DeleteSwitch(ULONG index, BOOLEAN keep)
{
    if (!IsSwitchActive(index)) {
        return STATUS_SUCCESS;
    }
    SwitchComp* component = GetSwitchComp(index);
    if (component == NULL) {
        SetSwitchState(index, SwitchState::Free);
        return STATUS_UNSUCCESSFUL;
    }
    const NTSTATUS detached = component->CheckNoVsiAttached();
    QEL_CHECK(NT_SUCCESS(detached));
    if (m_adapter != NULL && m_adapter->FirmwareRecoveryMode != NULL &&
        m_adapter->FirmwareRecoveryMode->IsRecoveryMode(FALSE)) {
        SetSwitchState(index, SwitchState::Free);
        return detached;
    }
    const NTSTATUS status = component->DeleteSwitch();
    if (!NT_SUCCESS(status)) {
        SWITCH_TRACE(TRACE_LEVEL_ERROR, "Switch %u not deleted: 0x%08X", index, status);
    }
    SetSwitchState(index, keep ? SwitchState::PendingRecreate : SwitchState::Free);
    return status;
}

BOOLEAN SwitchMgmt::IsNicSwitchCreated() const
{
    // NDIS creates the NIC switch through the SR-IOV object's requests.
    return DriverNdisVersion() >= kNdisVersion630 && m_adapter != NULL && m_adapter->SrIov != NULL &&
                   m_adapter->SrIov->IsSwitchCreated()
               ? TRUE
               : FALSE;
}
