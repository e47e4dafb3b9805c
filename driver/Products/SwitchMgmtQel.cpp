#include "SwitchMgmtQel.h"

#include "AdapterContext.h"

SwitchCompQel* SwitchMgmtQel::GetSwitchComp(ULONG index)
{
    if (!QEL_CHECK(index < GetMaxNumSwitchesSupported())) {
        return NULL;
    }
    return &m_switchComp[index];
}

NTSTATUS SwitchMgmtQel::ReadSwitchConfig()
{
    QEL_TRACE(TRACE_LEVEL_WARNING, "SwitchMgmtQel::ReadSwitchConfig: stand-in");
    return STATUS_SUCCESS;
}

NTSTATUS SwitchMgmtQel::ReadSwitchResources()
{
    QEL_TRACE(TRACE_LEVEL_WARNING, "SwitchMgmtQel::ReadSwitchResources: stand-in");
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS SwitchMgmtQel::CreateHwSwitch(ULONG type, ULONG index)
{
    QEL_TRACE(TRACE_LEVEL_WARNING, "SwitchMgmtQel::CreateHwSwitch: stand-in");
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS SwitchMgmtQel::RebuildAfterReset()
{
    QEL_TRACE(TRACE_LEVEL_WARNING, "SwitchMgmtQel::RebuildAfterReset: stand-in");
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS SwitchMgmtQel::RebuildVsi(ULONG index) { return STATUS_NOT_SUPPORTED; }
