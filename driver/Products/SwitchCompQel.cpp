#include "SwitchCompQel.h"

#include "AdapterContext.h"
#include "Trace.h"

void SwitchCompQel::ComputeMaxNumVfs() { QEL_TRACE(TRACE_LEVEL_WARNING, "SwitchCompQel::ComputeMaxNumVfs: stand-in"); }

ULONG SwitchCompQel::GetNumAvailableVsis() { return 0; }

void SwitchCompQel::ComputeMaxNumVPorts() { SwitchComp::ComputeMaxNumVPorts(); }

NTSTATUS SwitchCompQel::DeleteSwitch() { return STATUS_NOT_SUPPORTED; }

NTSTATUS SwitchCompQel::DeleteHwSwitch(USHORT id) { return STATUS_NOT_SUPPORTED; }

ULONG SwitchCompQel::PortCount() const { return 1; }
