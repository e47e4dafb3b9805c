// The adapter's NIC switch management. The NIC switch is not part of the
// driver yet: no switch exists.
#pragma once

#include <ndis.h>

class AdapterContext;

class SwitchMgmt {
public:
    explicit SwitchMgmt(AdapterContext* adapter) : m_adapter(adapter) {}
    virtual ~SwitchMgmt() = default;

    SwitchMgmt(const SwitchMgmt&) = delete;
    SwitchMgmt& operator=(const SwitchMgmt&) = delete;

    virtual NTSTATUS Initialize() { return STATUS_SUCCESS; }
    virtual NTSTATUS ActivateSwitch(ULONG switchId) { return STATUS_NOT_SUPPORTED; }
    virtual NTSTATUS DeleteSwitch(ULONG switchId, BOOLEAN keep) { return STATUS_SUCCESS; }
    virtual void Reset() {}
    virtual USHORT GetNumGuaranteedVsis() { return 0; }

protected:
    AdapterContext* m_adapter;
};
