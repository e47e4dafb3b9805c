// The adapter's NIC switch management. The NIC switch is not part of the
// driver yet: no switch exists.
#pragma once

#include <ndis.h>

class AdapterContext;
class SwitchComp;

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
    // The component of a switch; the framework has none.
    virtual SwitchComp* GetSwitchComp(ULONG index) { return NULL; }
    // The switch configuration (ReadSwitchConfig); a failure is returned.
    virtual NTSTATUS InitializeSwitchConfig() { return ReadSwitchConfig(); }
    virtual NTSTATUS ReadSwitchConfig() { return STATUS_SUCCESS; }
    // NDIS 6.30 or later and a NIC switch created: none is.
    BOOLEAN IsNicSwitchCreated() const { return FALSE; }

protected:
    AdapterContext* m_adapter;
};
